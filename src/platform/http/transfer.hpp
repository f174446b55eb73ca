// Internal: one transfer shared between the curl thread and its reader.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <curl/curl.h>

#include "http/client.hpp"

namespace qv::http::detail {

// The body buffer pauses the transfer above the high mark and resumes it
// once the reader has brought it under the low mark.
inline constexpr std::size_t kHighWater = std::size_t{1} << 20;
inline constexpr std::size_t kLowWater = std::size_t{256} << 10;

// What curl holds at most for a paused transfer (its pause buffer): with
// a content coding, one network read may decode to that much at once.
inline constexpr std::size_t kPauseHold = std::size_t{64} << 20;

// The reply's body travels in a content coding (curl decodes it).
bool coded_reply(const Headers& headers);

struct Shard;

// Received bytes in arrival order. A deque would allocate over half a
// kilobyte up front for every transfer in flight; most replies come in one
// or two pieces.
class ChunkQueue {
 public:
  bool empty() const noexcept { return head_ == items_.size(); }
  void push(const char* data, std::size_t len) { items_.emplace_back(data, len); }
  std::string pop() {
    std::string out = std::move(items_[head_++]);
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= 32 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return out;
  }

 private:
  std::vector<std::string> items_;
  std::size_t head_ = 0;
};

struct Transfer {
  Transfer() = default;
  ~Transfer();

  // Owned by the curl thread once submitted.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::string request_body;
  std::string scrub;  // URL query text kept out of error texts
  std::optional<std::chrono::steady_clock::time_point> deadline;
  long timeout_ms = 0;
  bool follow_redirects = false;
  Headers pending_headers;  // the head being received
  char errbuf[CURL_ERROR_SIZE] = {};

  std::size_t max_body_bytes = 0;

  // The shard the transfer was handed to: its unpause and abort go there.
  std::atomic<Shard*> shard{nullptr};

  // Shared with the reader, under `mutex`.
  std::mutex mutex;
  bool head_done = false;
  int status = 0;
  Headers headers;
  Headers trailers;  // guarded by mutex
  ChunkQueue chunks;
  std::size_t buffered = 0;
  bool paused = false;
  bool unpause_requested = false;
  bool finished = false;
  bool abandoned = false;
  std::optional<HttpError> error;

  // The reader parked until the state changes (at most one), or a signal
  // that arrived while none was parked. The reader rechecks the state after
  // every wake-up, so one pending signal is enough.
  std::optional<boost::asio::any_completion_handler<void(boost::system::error_code)>> waiter;
  boost::asio::any_io_executor waiter_executor;
  bool signalled = false;

  // Wakes the parked reader, from any thread; takes `mutex`.
  void notify();
};

// Parks the calling coroutine until notify(); throws qv::Error::cancelled()
// when the coroutine is cancelled meanwhile.
boost::asio::awaitable<void> wait_for_signal(std::shared_ptr<Transfer> t);

// Marks a thread that runs an event loop of its own (not block_on's) for a
// scope: transfers it starts wait for that loop to drive them (drive_or_wait),
// and the curl thread takes over what the loop leaves behind.
class PrivateLoop {
 public:
  PrivateLoop() noexcept;
  ~PrivateLoop();
  PrivateLoop(const PrivateLoop&) = delete;
  PrivateLoop& operator=(const PrivateLoop&) = delete;
};

// Inside a PrivateLoop: drives the transfers on the calling thread until
// `ready()` holds after a pass (it may run the loop's ready handlers), none
// is left or `until` passes. While another thread drives them, or there is
// nothing to drive, runs `wait` instead (the loop sleeps until posted to);
// a driver that lets go meanwhile hands what is left to the curl thread at
// once rather than after the takeover delay.
void drive_or_wait(std::chrono::steady_clock::time_point until, const std::function<bool()>& ready,
                   const std::function<void()>& wait);

// Passes over the transfers made by the curl threads and by threads waiting
// in block_on (for tests).
struct DriveCounts {
  std::uint64_t engine = 0;
  std::uint64_t borrowed = 0;
  // The curl thread woke and went back to sleep without driving.
  std::uint64_t idle_wakes = 0;
};
DriveCounts drive_counts() noexcept;

// A few shards, each a multi handle with a curl thread of its own: one
// thread cannot open thousands of connections at once. The first shard is
// the one threads waiting in block_on drive themselves; transfers handed
// over by other threads go to the shard with the fewest in flight, the
// first one on a tie (so sequential calls keep reusing its connections).
class Engine {
 public:
  // Started on first use; throws HttpError Build when curl cannot start.
  static Engine& instance();

  void submit(std::shared_ptr<Transfer> transfer);
  void unpause(std::shared_ptr<Transfer> transfer);
  void abort(std::shared_ptr<Transfer> transfer);

  std::size_t shard_count() const noexcept;

 private:
  Engine();
  struct Impl;
  friend struct EngineAccess;
  Impl* impl_;
};

}  // namespace qv::http::detail
