// The vocabulary the MCP client and server share: JSON-RPC 2.0 messages,
// the protocol version, the tool descriptor a server lists, and McpError,
// the error of all client code.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "error/error.hpp"

namespace qv::mcp {

using Json = nlohmann::json;

inline constexpr const char* kProtocolVersion = "2024-11-05";
inline constexpr const char* kClientName = "quorvane-mcp";
inline constexpr const char* kClientVersion = "0.1.1";
inline constexpr const char* kTraceTarget = "quorvane_mcp";

class McpError {
 public:
  enum class Kind : std::uint8_t { Transport, Protocol, Server, Timeout };

  static McpError transport(std::string text) { return McpError(Kind::Transport, std::move(text)); }
  static McpError protocol(std::string text) { return McpError(Kind::Protocol, std::move(text)); }
  static McpError server(std::int64_t code, std::string message);
  static McpError timeout(std::chrono::nanoseconds after);

  Kind kind() const noexcept { return kind_; }
  std::int64_t code() const noexcept { return code_; }
  const std::string& text() const noexcept { return text_; }
  // "transport: {}", "protocol: {}", "server error {}: {}", "timeout after {}".
  std::string display() const;
  // The shared error's "other" variant holding display().
  Error to_error() const { return Error::other(display()); }

 private:
  McpError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::int64_t code_ = 0;
  std::string text_;  // the message of a Server error; the duration text of a Timeout
};

// Thrown through the client's coroutines; callers convert at their edge.
struct McpFailure {
  McpError error;
};

// "30s", "1.5s", "250ms", "0ns": a duration's short form.
std::string short_duration(std::chrono::nanoseconds d);

struct ToolDescriptor {
  std::string name;
  std::optional<std::string> description;
  Json input_schema;
};

// The descriptor, or the reason it cannot be read.
std::variant<ToolDescriptor, std::string> read_descriptor(const Json& value);

// {"id","jsonrpc","method","params"}; without an id a notification.
Json make_request(std::optional<std::uint64_t> id, const char* method, Json params);

// The outcome a response carries: "error" first, then "result" (null when absent).
std::variant<Json, McpError> decode_outcome(const Json& message);

}  // namespace qv::mcp
