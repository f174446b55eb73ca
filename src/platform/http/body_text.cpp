#include "http/body_text.hpp"

#include <cstdint>
#include <cstring>

#include "text/unicode.hpp"

namespace qv::http {

namespace {

// windows-1252 for 0x80..0x9F; 0 marks the five unassigned bytes, which
// decode to the C1 control of the same value.
constexpr std::uint16_t kCp1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::string lower_trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '"')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '"')) --e;
  std::string out;
  for (char c : s.substr(b, e - b)) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
  return out;
}

std::string charset_of(std::string_view content_type) {
  std::size_t pos = 0;
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    ++pos;
    std::size_t end = content_type.find(';', pos);
    std::string_view param = content_type.substr(pos, end == std::string_view::npos ? end : end - pos);
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && lower_trim(param.substr(0, eq)) == "charset")
      return lower_trim(param.substr(eq + 1));
  }
  return {};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto d = text::decode_utf8(bytes, i);
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) { return text::to_utf8_lossy(bytes); }

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
  std::string cs = charset_of(content_type);
  if (cs == "iso-8859-1" || cs == "latin1" || cs == "l1" || cs == "iso_8859-1" || cs == "windows-1252" ||
      cs == "cp1252" || cs == "us-ascii" || cs == "ascii" || cs == "iso8859-1") {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
      std::uint32_t cp = c;
      if (c >= 0x80 && c <= 0x9F && kCp1252[c - 0x80] != 0) cp = kCp1252[c - 0x80];
      text::append_utf8(out, cp);
    }
    return out;
  }
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return utf8_lossy(bytes);
}

}  // namespace qv::http
