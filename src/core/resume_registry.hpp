// Pairs paused work with a value that arrives later from outside: work
// registers under a thread id and waits; another party resumes that id with
// a JSON value, which the waiter then yields. An id is pending at most once
// at a time, and each registration is resumed at most once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace qv::core {

namespace asio = boost::asio;

// The receiving side of one registration. Movable, not copyable.
class ResumeWaiter {
 public:
  struct State;
  explicit ResumeWaiter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ResumeWaiter(ResumeWaiter&&) noexcept = default;
  ResumeWaiter& operator=(ResumeWaiter&&) noexcept = default;
  ~ResumeWaiter();

  // Yields the value given to resume(), or nullopt when the registration was
  // cancelled or the registry released while it was pending. May be awaited
  // on any thread; await it at most once. Honours cancellation.
  asio::awaitable<std::optional<nlohmann::json>> wait();

 private:
  std::shared_ptr<State> state_;
};

// Thread-safe; share it through std::shared_ptr. Every operation is
// synchronous and never waits on a waiter. Dropping a waiter leaves its id
// pending until resumed or cancelled. Releasing the registry closes every
// pending registration (their waiters yield nullopt).
class ResumeRegistry {
 public:
  ResumeRegistry();
  ~ResumeRegistry();
  ResumeRegistry(const ResumeRegistry&) = delete;
  ResumeRegistry& operator=(const ResumeRegistry&) = delete;

  // Throws Other "thread `{id}` is already pending a resume" when the id is
  // pending (the existing registration is kept), or Other "resume registry
  // poisoned".
  ResumeWaiter register_(std::string_view thread_id);

  // Delivers `value` and removes the entry. Throws Other "no pending resume
  // for `{id}`" when nothing is pending, or Other "resume registry poisoned".
  // A value for a waiter already dropped is discarded (still a success).
  void resume(std::string_view thread_id, nlohmann::json value);

  // True when an entry was removed (its waiter then yields nullopt); false
  // when nothing was pending or the registry is poisoned.
  bool cancel(std::string_view thread_id);

  std::size_t pending_count() const;        // 0 when poisoned
  std::vector<std::string> pending_ids() const;  // any order; empty when poisoned

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
using ResumeRegistryPtr = std::shared_ptr<ResumeRegistry>;

}  // namespace qv::core
