// Reference releases from threads without the interpreter lock are queued and
// applied at the next lock acquisition: the count never moves unlocked.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include "py/frame/ref.hpp"

namespace {

using qv::py::Gil;
using qv::py::GilRelease;
using qv::py::PyEntry;
using qv::py::Ref;

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    Py_InitializeEx(0);
    saved_ = PyEval_SaveThread();  // tests take the lock as they need it
  }
  void TearDown() override { PyEval_RestoreThread(saved_); }

 private:
  PyThreadState* saved_ = nullptr;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Interpreter);

Py_ssize_t refcount(PyObject* o) { return Py_REFCNT(o); }

TEST(DeferredRelease, DropWithoutLockIsQueuedUntilTheLockIsTaken) {
  Gil gil;
  PyObject* obj = PyList_New(0);
  Ref extra = Ref::borrow(obj);
  ASSERT_EQ(refcount(obj), 2);

  std::thread([r = std::move(extra)]() mutable { r = nullptr; }).join();
  EXPECT_EQ(refcount(obj), 2) << "released without the lock";

  qv::py::gil::drain();
  EXPECT_EQ(refcount(obj), 1);
  Py_DECREF(obj);
}

TEST(DeferredRelease, LockedDropIsImmediate) {
  Gil gil;
  PyObject* obj = PyList_New(0);
  { Ref extra = Ref::borrow(obj); }
  EXPECT_EQ(refcount(obj), 1);
  Py_DECREF(obj);
}

TEST(DeferredRelease, ReleasedRegionDefersAndReacquireDrains) {
  Gil gil;
  PyObject* obj = PyList_New(0);
  Ref extra = Ref::borrow(obj);
  {
    GilRelease unlocked;
    EXPECT_FALSE(qv::py::gil::held());
    extra = nullptr;  // queued: this thread does not hold the lock here
  }
  EXPECT_TRUE(qv::py::gil::held());
  EXPECT_EQ(refcount(obj), 1) << "taking the lock back applies queued releases";
  Py_DECREF(obj);
}

TEST(DeferredRelease, ManyThreadsAllReleasesApplied) {
  Gil gil;
  PyObject* obj = PyList_New(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    std::vector<Ref> refs;
    for (int i = 0; i < 100; ++i) refs.push_back(Ref::borrow(obj));
    threads.emplace_back([r = std::move(refs)]() mutable { r.clear(); });
  }
  {
    GilRelease unlocked;
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(refcount(obj), 1);
  Py_DECREF(obj);
}

// Threads queue releases all the time; a fork may copy the queue's lock
// held by one of them. The child, whose only thread is the forking one,
// must still be able to queue its own.
TEST(DeferredRelease, AForkedChildQueuesWhateverTheOtherThreadsDidAtTheFork) {
  constexpr int kThreads = 3, kBatch = 256, kForks = 150;
  PyObject* obj = nullptr;
  {
    Gil gil;
    obj = PyList_New(0);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        {
          Gil gil;  // applies the queued releases
          for (int k = 0; k < kBatch; ++k) Py_INCREF(obj);
        }
        for (int k = 0; k < kBatch; ++k) qv::py::release_ref(obj);
      }
    });
  }
  int hung = 0, failed = 0;  // hung: the fork whose child hung
  for (int i = 0; i < kForks; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(10);  // a child that cannot take the lock hangs
      qv::py::release_ref(obj);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      hung = i + 1;
      break;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(hung, 0) << "the child of fork " << hung << " hung on the queue's lock";
  EXPECT_EQ(failed, 0);
  Gil gil;
  EXPECT_EQ(refcount(obj), 1);
  Py_DECREF(obj);
}

}  // namespace
