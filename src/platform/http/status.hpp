// Standard reason phrases of HTTP status codes.
#pragma once

#include <string>
#include <string_view>

namespace qv::http {

// The registered reason phrase of `status` ("Not Found" for 404), or
// "<unknown status code>" for a code without one.
std::string_view reason_phrase(int status) noexcept;

// "{status} {reason}", e.g. "500 Internal Server Error", "599 <unknown status code>".
std::string status_line(int status);

}  // namespace qv::http
