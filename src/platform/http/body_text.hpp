// Turning reply bytes into text.
#pragma once

#include <string>
#include <string_view>

namespace qv::http {

// Decodes `bytes` as UTF-8, each malformed sequence replaced by U+FFFD
// (maximal-subpart rule).
std::string utf8_lossy(std::string_view bytes);

// Decodes a body by the charset its Content-Type declares: UTF-8 by default
// and for unknown charsets, windows-1252 for the latin-1/ascii labels;
// malformed sequences replaced.
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace qv::http
