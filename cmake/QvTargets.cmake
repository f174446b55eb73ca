# qv_library(<name> SOURCES ... [DEPS ...]) builds the static library qv_<name>.
# Sources include each other as "<folder>/<file>.hpp" from src/ (or src/platform/).
set(QV_SRC_ROOT ${CMAKE_SOURCE_DIR}/src)

# One shared precompiled header for the heavy headers; every library reuses it.
add_library(qv_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_compile_definitions(qv_pch PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT=1 Py_LIMITED_API=0x030b0000)
target_include_directories(qv_pch PUBLIC ${QV_SRC_ROOT} ${QV_SRC_ROOT}/platform)
target_link_libraries(qv_pch PUBLIC Boost::headers nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
target_compile_options(qv_pch PUBLIC -Wall -Wextra -Wno-unused-parameter)
# clang before 17 may keep a thread_local's address across a coroutine's
# suspension (llvm-project#63022), so a coroutine resumed on another thread
# takes coroutine frames and handler blocks from the first thread's
# recycling cache while that thread uses it too. Without a cache, every
# block comes from the heap. (Asio's pthread_getspecific lookup instead
# would fail at exit: the key dies while the runtime's threads still run.)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
  target_compile_definitions(qv_pch PUBLIC BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=0)
endif()
target_precompile_headers(qv_pch PUBLIC ${CMAKE_SOURCE_DIR}/cmake/pch.hpp)

function(qv_library name)
  cmake_parse_arguments(QV "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qv_${name} STATIC ${QV_SOURCES})
  target_link_libraries(qv_${name} PUBLIC qv_pch ${QV_DEPS})
  target_precompile_headers(qv_${name} REUSE_FROM qv_pch)
  set_property(GLOBAL APPEND PROPERTY QV_LIBRARIES qv_${name})
endfunction()

# qv_native_test(<name> SOURCES ... DEPS ...) adds one gtest binary registered with ctest.
function(qv_native_test name)
  cmake_parse_arguments(QV "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${name} ${QV_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${QV_DEPS} GTest::gtest GTest::gtest_main)
  # Compiled like the libraries (-fPIC, not -fPIE) so the shared PCH applies.
  set_target_properties(test_${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(test_${name} PRIVATE -fPIC)
  target_precompile_headers(test_${name} REUSE_FROM qv_pch)
  include(GoogleTest)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# qv_bench(<name> SOURCES ... DEPS ...) adds one native benchmark program bench_<name>.
function(qv_bench name)
  cmake_parse_arguments(QV "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${QV_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${QV_DEPS})
  set_target_properties(bench_${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_compile_options(bench_${name} PRIVATE -fPIC)
  target_precompile_headers(bench_${name} REUSE_FROM qv_pch)
endfunction()
