// Interpreter exit: it waits for the calls under way, but not for those of a
// thread that came back once it had begun, and parked there for good. Apart
// from the other frame tests: the exit cannot be undone in the process.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "py/frame/ref.hpp"

namespace {

using namespace std::chrono_literals;

TEST(InterpreterExit, WaitsNotForTheCallsOfAThreadParkedOnItsWayBack) {
  Py_InitializeEx(0);
  PyThreadState* main_state = PyEval_SaveThread();

  // A callback (a call into Python) waiting in a call out of it, as a graph
  // node's nested call does; its wait ends only once the exit has begun.
  std::promise<void> inside;
  std::future<void> entered = inside.get_future();
  std::thread([inside = std::move(inside)]() mutable {
    qv::py::PythonCall call;
    qv::py::Gil gil;
    qv::py::GilRelease unlocked;
    inside.set_value();
    while (!qv::py::PythonCall::refused()) std::this_thread::sleep_for(1ms);
  }).detach();  // it parks as it takes the lock back
  entered.wait();

  PyEval_RestoreThread(main_state);
  const auto bound = 60s;
  const auto start = std::chrono::steady_clock::now();
  qv::py::begin_interpreter_exit(static_cast<int>(std::chrono::milliseconds(bound).count()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, bound) << "the exit waited out its bound";
}

}  // namespace
