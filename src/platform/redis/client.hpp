// One multiplexed, reconnecting Redis connection on the shared runtime.
// Requests from any number of tasks are pipelined on one socket and each gets
// its own reply in order. A dropped connection fails the requests in flight
// (no hang) and the next request opens a new one, with one attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "redis/error.hpp"
#include "redis/resp.hpp"
#include "redis/url.hpp"

namespace qv::redis {

namespace asio = boost::asio;

// Opening is retried `retries` times; the first wait is `first_wait`, each
// later one `factor` times the previous, capped at `max_wait`, and each is
// stretched by a random factor in [1, 2). The whole opening, attempts and
// waits, ends within `budget`: a refused port or a server that accepts and
// never answers fails the connect in seconds, not minutes.
struct RetryPolicy {
  unsigned retries = 6;
  std::chrono::milliseconds first_wait{100};
  unsigned factor = 2;
  std::chrono::milliseconds max_wait{1000};
  std::chrono::milliseconds budget{5000};

  // The waits before each retry, without the random stretch.
  std::vector<std::chrono::milliseconds> waits() const;
};

class Connection {
 public:
  // Parses the URL (a rejection fails at once) and opens the connection
  // under the policy. Throws RedisError.
  static asio::awaitable<std::shared_ptr<Connection>> connect(std::string url, RetryPolicy policy = {});

  // Sends one command and waits for its reply. A server error reply is
  // returned as a Reply of type Error, not thrown. Throws RedisError when the
  // connection fails or the reply breaks the protocol.
  asio::awaitable<Reply> request(std::vector<std::string> args) const;

  ~Connection();

  struct State;

 private:
  explicit Connection(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qv::redis
