// Cancellation tokens: cancelling a token cancels all its children (and
// theirs); cancelling a child leaves the parent alone.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace qv::rt {

namespace asio = boost::asio;

namespace detail {
class CancelState;
}

// A handle: copies share one token.
class CancelToken {
 public:
  CancelToken();
  // Copies share the token; a "move" copies too, so no handle is ever empty.
  CancelToken(const CancelToken&) = default;
  CancelToken& operator=(const CancelToken&) = default;

  // Cancels this token and every child; idempotent.
  void cancel() const;
  bool is_cancelled() const;

  // A new token cancelled together with this one (at once when this one
  // already is).
  CancelToken child() const;

  // Completes when the token is cancelled (at once when it already is).
  // Throws qv::Error::cancelled() when the wait itself is cancelled.
  asio::awaitable<void> cancelled() const { return wait_on(state_); }

  // Throws qv::Error::cancelled() when the token is cancelled.
  void throw_if_cancelled() const;

 private:
  explicit CancelToken(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  static asio::awaitable<void> wait_on(std::shared_ptr<detail::CancelState> s);
  std::shared_ptr<detail::CancelState> state_;
};

// Synchronous code run on behalf of an operation (a Python callback, a graph
// router) has no coroutine of its own to cancel: the waits it makes ask the
// token in scope on their thread instead. Scopes nest; the innermost wins.
class StopScope {
 public:
  explicit StopScope(CancelToken token) noexcept;
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  CancelToken token_;
  const CancelToken* saved_;
};

// The innermost StopScope's token on this thread; null outside any.
const CancelToken* current_stop() noexcept;

// Cancels its token when it goes, however the scope ends: a coroutine that
// hands work to another thread stops that work when it is cancelled.
class CancelOnExit {
 public:
  explicit CancelOnExit(CancelToken token) noexcept : token_(std::move(token)) {}
  ~CancelOnExit() { token_.cancel(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  CancelToken token_;
};

}  // namespace qv::rt
