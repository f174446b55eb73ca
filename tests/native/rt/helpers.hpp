#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "rt/rt.hpp"

// ASSERT_* cannot be used inside coroutines (they `return`).
#define CO_ASSERT_TRUE(cond)          \
  do {                                \
    if (!(cond)) {                    \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                      \
    }                                 \
  } while (0)

namespace rt_test {

namespace asio = boost::asio;
namespace rt = qv::rt;
using namespace std::chrono_literals;

// Lets the other coroutines of this strand run once.
inline asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Yields until `pred` holds (bounded, so a fault fails instead of hanging).
template <class P>
asio::awaitable<bool> yield_until(P pred, int rounds = 5000000) {
  for (int i = 0; i < rounds; ++i) {
    if (pred()) co_return true;
    co_await yield();
  }
  co_return pred();
}

// The text of whatever `f` throws, or "" when it returns.
template <class F>
std::string thrown_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Waits on a future with a generous bound, so that a deadlock fails the test
// instead of hanging the suite.
template <class T>
bool ready_within(std::future<T>& f, std::chrono::seconds bound = std::chrono::seconds(60)) {
  return f.wait_for(bound) == std::future_status::ready;
}

inline bool is_cancelled_error(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const qv::Error& x) {
    return x.kind() == qv::ErrorKind::Cancelled;
  } catch (...) {
    return false;
  }
}

}  // namespace rt_test
