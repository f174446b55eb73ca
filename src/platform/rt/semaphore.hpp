// A fair counting semaphore: permits are granted strictly in request order
// (a waiter asking for many holds back those behind it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace qv::rt {

namespace asio = boost::asio;

namespace detail {
class SemaphoreState;
}
class Permit;
namespace detail {
asio::awaitable<Permit> semaphore_acquire(std::shared_ptr<SemaphoreState> s, std::size_t n);
}

class Semaphore;

// Owned permits; given back when the Permit is destroyed or released.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  // Number of permits held (0 for an empty or released Permit).
  std::size_t count() const noexcept { return count_; }
  explicit operator bool() const noexcept { return count_ != 0; }

  // Gives the permits back now.
  void release() noexcept;
  // Drops the permits without giving them back (the semaphore shrinks).
  void forget() noexcept;

 private:
  friend class Semaphore;
  friend asio::awaitable<Permit> detail::semaphore_acquire(std::shared_ptr<detail::SemaphoreState>, std::size_t);
  Permit(std::shared_ptr<detail::SemaphoreState> s, std::size_t n, std::uint64_t generation) noexcept
      : state_(std::move(s)), count_(n), generation_(generation) {}
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
  std::uint64_t generation_ = 0;  // the fork generation it was handed out in
};

// A handle: copies share one semaphore.
class Semaphore {
 public:
  // Largest permit count a semaphore may hold: 2^61 - 1.
  static constexpr std::size_t kMaxPermits = (std::size_t{1} << 61) - 1;

  // Throws qv::InternalFault("a semaphore may not have more than MAX_PERMITS
  // permits (2305843009213693951)") when `permits` exceeds kMaxPermits.
  explicit Semaphore(std::size_t permits);
  // Copies share the semaphore; a "move" copies too, so no handle is ever
  // left empty.
  Semaphore(const Semaphore&) = default;
  Semaphore& operator=(const Semaphore&) = default;

  // Waits in turn for `n` permits (n >= 1). Throws qv::Error::other("semaphore
  // closed") once the semaphore is closed and qv::Error::cancelled() when the
  // wait is cancelled (the place in the queue is given up).
  // The wait holds its own reference: the handle may go away meanwhile.
  asio::awaitable<Permit> acquire(std::size_t n = 1) const { return detail::semaphore_acquire(state_, n); }
  // As acquire, but a closed semaphore gives nullopt instead of an error
  // (cancellation still throws).
  asio::awaitable<std::optional<Permit>> acquire_unless_closed(std::size_t n = 1) const;

  // `n` permits at once, or nothing when they are not free, when others wait
  // ahead, or when the semaphore is closed.
  std::optional<Permit> try_acquire(std::size_t n = 1) const;

  // Free permits right now.
  std::size_t available() const;

  // Adds permits (woken waiters get them first, in order). Throws
  // qv::InternalFault when the total would exceed kMaxPermits.
  void add_permits(std::size_t n) const;

  // Fails every waiting and later acquire. Permits held stay valid.
  void close() const;
  bool is_closed() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace qv::rt
