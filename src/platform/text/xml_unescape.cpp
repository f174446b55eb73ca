#include "text/xml_unescape.hpp"

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace qv::text {

namespace {

char32_t char_reference(std::string_view body) {
  // body is what stands between "&#" and ";".
  const bool hex = !body.empty() && body[0] == 'x';
  const std::string_view digits = hex ? body.substr(1) : body;
  if (digits.empty()) throw XmlUnescapeError(fmt::format("invalid character reference `&#{};`", body));
  std::uint32_t v = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = unsigned(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      d = unsigned(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      d = unsigned(c - 'A' + 10);
    } else {
      throw XmlUnescapeError(fmt::format("invalid character reference `&#{};`", body));
    }
    v = v * (hex ? 16 : 10) + d;
    if (v > 0x10FFFF) throw XmlUnescapeError(fmt::format("invalid character reference `&#{};`", body));
  }
  // XML 1.0 Char: tab, LF, CR, and the ranges outside controls and surrogates.
  const bool allowed = v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) ||
                       (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
  if (!allowed) throw XmlUnescapeError(fmt::format("invalid character reference `&#{};`", body));
  return static_cast<char32_t>(v);
}

}  // namespace

std::string xml_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(s.substr(i, amp - i));
    const std::size_t semi = s.find(';', amp + 1);
    if (semi == std::string_view::npos) {
      throw XmlUnescapeError(fmt::format("unterminated entity reference at byte {}", amp));
    }
    const std::string_view name = s.substr(amp + 1, semi - amp - 1);
    if (name == "amp") {
      out.push_back('&');
    } else if (name == "lt") {
      out.push_back('<');
    } else if (name == "gt") {
      out.push_back('>');
    } else if (name == "quot") {
      out.push_back('"');
    } else if (name == "apos") {
      out.push_back('\'');
    } else if (!name.empty() && name[0] == '#') {
      append_utf8(out, char_reference(name.substr(1)));
    } else {
      throw XmlUnescapeError(fmt::format("unrecognized entity `{}`", name));
    }
    i = semi + 1;
  }
  out.append(s.substr(i));
  return out;
}

}  // namespace qv::text
