// The one failure value of the shared interfaces. Thrown as a C++ exception;
// what() is the display text a Python caller finally sees.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace qv {

enum class ErrorKind : std::uint8_t {
  Provider,
  RateLimited,
  Timeout,
  InvalidInput,
  Template,
  Serialization,
  ToolNotFound,
  ToolFailed,
  Parse,
  Cancelled,
  Other,
};

// Where a provider failure arose, when the transport knows it. Retry and
// fallback trust this over the text; Unknown leaves them to the text.
enum class ProviderFailure : std::uint8_t { Unknown, Connection, Timeout, Status, Request, Decode };

class Error : public std::exception {
 public:
  static Error provider(std::string text) { return {ErrorKind::Provider, std::move(text)}; }
  // `status` is the HTTP status for ProviderFailure::Status.
  static Error provider(std::string text, ProviderFailure failure, std::uint16_t status = 0);
  static Error rate_limited(std::optional<std::uint64_t> retry_after_ms = std::nullopt);
  static Error timeout() { return {ErrorKind::Timeout, {}}; }
  static Error invalid_input(std::string text) { return {ErrorKind::InvalidInput, std::move(text)}; }
  // `message` is the template engine's own message.
  static Error template_error(std::string message) { return {ErrorKind::Template, std::move(message)}; }
  // `message` is the JSON facility's own message, position suffix included.
  static Error serialization(std::string message) { return {ErrorKind::Serialization, std::move(message)}; }
  static Error tool_not_found(std::string name);
  static Error tool_failed(std::string name, std::string cause);
  static Error parse(std::string text) { return {ErrorKind::Parse, std::move(text)}; }
  static Error cancelled() { return {ErrorKind::Cancelled, {}}; }
  static Error other(std::string text) { return {ErrorKind::Other, std::move(text)}; }

  ErrorKind kind() const noexcept { return kind_; }
  // The payload text (provider text, input text, tool name, …); empty for
  // variants without one.
  const std::string& detail() const noexcept { return detail_; }
  // ToolFailed: the cause's message.
  const std::string& cause() const noexcept { return cause_; }
  std::optional<std::uint64_t> retry_after_ms() const noexcept { return retry_after_ms_; }
  ProviderFailure provider_failure() const noexcept { return failure_; }
  std::uint16_t http_status() const noexcept { return status_; }

  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }

 private:
  Error(ErrorKind kind, std::string detail);
  void render();

  ErrorKind kind_;
  std::string detail_;
  std::string cause_;
  std::optional<std::uint64_t> retry_after_ms_;
  ProviderFailure failure_ = ProviderFailure::Unknown;
  std::uint16_t status_ = 0;
  std::string display_;
};

// A broken invariant inside the module. Never an expected outcome: the Python
// boundary raises it as the internal-fault exception, which derives from
// BaseException.
class InternalFault : public std::exception {
 public:
  explicit InternalFault(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace qv
