#include "resilience/transient.hpp"

#include <array>
#include <string>
#include <string_view>

namespace qv::resilience {

namespace {

bool transient_text(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::string_view, 8> kMarks = {
      "500 ", "502 ", "503 ", "504 ", "connection reset", "connection closed", "connect error", "send: "};
  for (std::string_view m : kMarks)
    if (lower.find(m) != std::string::npos) return true;
  return false;
}

}  // namespace

bool is_transient_error(const qv::Error& error) noexcept {
  switch (error.kind()) {
    case ErrorKind::RateLimited:
    case ErrorKind::Timeout: return true;
    case ErrorKind::Provider: break;
    default: return false;
  }
  switch (error.provider_failure()) {
    case ProviderFailure::Connection:
    case ProviderFailure::Timeout: return true;
    case ProviderFailure::Status: {
      const auto s = error.http_status();
      return s == 500 || s == 502 || s == 503 || s == 504;
    }
    case ProviderFailure::Request:
    case ProviderFailure::Decode: return false;
    case ProviderFailure::Unknown: break;
  }
  try {
    return transient_text(error.detail());
  } catch (...) {
    return false;  // out of memory while lower-casing: not worth a retry
  }
}

}  // namespace qv::resilience
