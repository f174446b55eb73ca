// Shared bits of the tool tests: running a call on the runtime, catching
// the qv::Error it ends with, temporary directories.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/tool.hpp"
#include "rt/runtime.hpp"

#include "../providers/support.hpp"

namespace qv::tools::testing {

using Json = nlohmann::json;
namespace fs = std::filesystem;

inline Json call(const core::Tool& tool, Json args) { return rt::block_on(tool.call(std::move(args))); }

// The qv::Error `f()` throws; fails the test when it throws none.
template <class F>
qv::Error error_of(F&& f) {
  return providers::testing::thrown(std::forward<F>(f));
}

inline qv::Error call_error(const core::Tool& tool, Json args) {
  return error_of([&] { call(tool, std::move(args)); });
}

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qv-tools-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qv::tools::testing
