// One live MCP connection: numbered requests, each waiting for its response
// under the per-request timeout; incoming messages routed by id; the
// initialize handshake and tools/list over any transport.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mcp/message.hpp"
#include "rt/oneshot.hpp"
#include "sync/fork_lock.hpp"

namespace qv::mcp {

namespace asio = boost::asio;

using Outcome = std::variant<Json, McpError>;

// The requests waiting for a response, behind a short-held lock that a
// fork() child can take (its request is then refused by the transport).
struct Pending {
  sync::Mutex mu;
  std::unordered_map<std::uint64_t, rt::OneshotSender<Outcome>> waiting;
  std::uint64_t next_id = 1;
};

// Routes one incoming message. A response (an object without "method"
// whose "id" is a non-negative 64-bit integer) completes its waiting
// request; `delivered` then holds that id. A request of the server ("method"
// and "id") is answered: the reply to send back is returned ("ping" gets {},
// anything else -32601). Everything else is a notification, ignored.
std::optional<Json> route_message(Pending& pending, Json message, std::optional<std::uint64_t>* delivered = nullptr);

// Completes every waiting request with a copy of `error`.
void fail_pending(Pending& pending, const McpError& error);

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one serialised message (`id` set for a request). `limit` bounds
  // the whole exchange (none: unbounded); running past it throws
  // McpFailure{timeout}. Other failures throw McpFailure.
  virtual asio::awaitable<void> send(std::string message, std::optional<std::uint64_t> id,
                                     std::optional<std::chrono::nanoseconds> limit) = 0;
};

class Client {
 public:
  Client(std::unique_ptr<Transport> transport, std::shared_ptr<Pending> pending)
      : transport_(std::move(transport)), pending_(std::move(pending)) {}

  void set_timeout_seconds(std::uint64_t seconds) noexcept { timeout_s_.store(seconds); }

  // The response's result; throws McpFailure. A cancelled request is
  // withdrawn: the server gets notifications/cancelled with its id.
  asio::awaitable<Json> request(std::string method, Json params);
  asio::awaitable<void> notify(std::string method, Json params);
  // initialize, then notifications/initialized; throws McpFailure.
  asio::awaitable<void> initialize();
  // Every page of tools/list; throws qv::Error.
  asio::awaitable<std::vector<ToolDescriptor>> list_tools();

  const std::shared_ptr<Pending>& pending() const noexcept { return pending_; }

 private:
  // The timeout, or none when it is too large for a deadline.
  std::optional<std::chrono::nanoseconds> timeout() const noexcept;
  std::chrono::nanoseconds timeout_for_text() const noexcept;
  // request's exchange; `id` is set once the request is numbered.
  asio::awaitable<Json> numbered_request(std::string method, Json params, std::uint64_t& id);
  // Tells the server that request `id` is no longer awaited.
  asio::awaitable<void> withdraw(std::uint64_t id);

  std::unique_ptr<Transport> transport_;
  std::shared_ptr<Pending> pending_;
  std::atomic<std::uint64_t> timeout_s_{30};
};
using ClientPtr = std::shared_ptr<Client>;

inline constexpr std::size_t kMaxToolPages = 1000;

}  // namespace qv::mcp
