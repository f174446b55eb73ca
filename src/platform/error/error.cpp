#include "error/error.hpp"

#include <fmt/format.h>

namespace qv {

Error::Error(ErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) { render(); }

Error Error::rate_limited(std::optional<std::uint64_t> retry_after_ms) {
  Error e{ErrorKind::RateLimited, {}};
  e.retry_after_ms_ = retry_after_ms;
  e.render();
  return e;
}

Error Error::provider(std::string text, ProviderFailure failure, std::uint16_t status) {
  Error e{ErrorKind::Provider, std::move(text)};
  e.failure_ = failure;
  e.status_ = failure == ProviderFailure::Status ? status : 0;
  return e;
}

Error Error::tool_not_found(std::string name) { return {ErrorKind::ToolNotFound, std::move(name)}; }

Error Error::tool_failed(std::string name, std::string cause) {
  Error e{ErrorKind::ToolFailed, std::move(name)};
  e.cause_ = std::move(cause);
  e.render();
  return e;
}

void Error::render() {
  switch (kind_) {
    case ErrorKind::Provider: display_ = "provider error: " + detail_; break;
    case ErrorKind::RateLimited:
      // The services give no hint on a 429; the text then says just that.
      display_ = retry_after_ms_ ? fmt::format("rate limited (retry after {}ms)", *retry_after_ms_)
                                 : std::string("rate limited");
      break;
    case ErrorKind::Timeout: display_ = "request timed out"; break;
    case ErrorKind::InvalidInput: display_ = "invalid input: " + detail_; break;
    case ErrorKind::Template: display_ = "template error: " + detail_; break;
    case ErrorKind::Serialization: display_ = "serialization error: " + detail_; break;
    case ErrorKind::ToolNotFound: display_ = fmt::format("tool `{}` not found", detail_); break;
    case ErrorKind::ToolFailed: display_ = fmt::format("tool `{}` failed: {}", detail_, cause_); break;
    case ErrorKind::Parse: display_ = "parse error: " + detail_; break;
    case ErrorKind::Cancelled: display_ = "cancelled"; break;
    case ErrorKind::Other: display_ = "other: " + detail_; break;
  }
}

}  // namespace qv
