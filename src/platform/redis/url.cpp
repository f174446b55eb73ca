#include "redis/url.hpp"

#include <charconv>

#include "redis/error.hpp"

namespace qv::redis {

namespace {

[[noreturn]] void did_not_parse() { throw config_error("Redis URL did not parse"); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed escapes stay as written, as WHATWG percent-decoding does.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

bool scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

RedisUrl parse_url(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) did_not_parse();
  for (std::size_t i = 0; i < colon; ++i)
    if (!scheme_char(url[i], i == 0)) did_not_parse();
  const std::string scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (scheme == "unix" || scheme == "redis+unix") throw config_error("Unix sockets are not available on this platform.");
  if (scheme != "redis" && scheme != "rediss") did_not_parse();
  RedisUrl out;
  out.tls = scheme == "rediss";
  if (rest.substr(0, 2) != "//") throw config_error("Missing hostname");
  rest.remove_prefix(2);
  // The fragment goes first, then the query, then the path.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view path;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash);
    rest = rest.substr(0, slash);
  }
  std::string_view authority = rest;
  std::string_view userinfo;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) did_not_parse();
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') did_not_parse();
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) throw config_error("Missing hostname");
  for (char c : host)
    if (c == ' ' || c == '<' || c == '>' || c == '%' || c == '\\' || c == '^' || c == '|' || c == '"')
      did_not_parse();
  out.host = lower(host);
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || p != port.data() + port.size() || value > 65535) did_not_parse();
    out.port = static_cast<std::uint16_t>(value);
  }
  if (!userinfo.empty()) {
    std::string_view user = userinfo, pass;
    bool has_pass = false;
    if (auto c = userinfo.find(':'); c != std::string_view::npos) {
      user = userinfo.substr(0, c);
      pass = userinfo.substr(c + 1);
      has_pass = true;
    }
    if (!user.empty()) {
      std::string u = percent_decode(user);
      if (!valid_utf8(u)) throw config_error("Username is not valid UTF-8 string");
      out.username = std::move(u);
    }
    if (has_pass) {
      std::string p = percent_decode(pass);
      if (!valid_utf8(p)) throw config_error("Password is not valid UTF-8 string");
      out.password = std::move(p);
    }
  }
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (!path.empty()) {
    std::string_view digits = path;
    if (digits.front() == '+') digits.remove_prefix(1);
    std::int64_t db = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), db);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size())
      throw config_error("Invalid database number");
    out.db = db;
  }
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query = pair.size() < query.size() ? query.substr(pair.size() + 1) : std::string_view{};
    std::string_view name = pair.substr(0, pair.find('='));
    std::string_view value = name.size() < pair.size() ? pair.substr(name.size() + 1) : std::string_view{};
    if (percent_decode(name) != "protocol") continue;
    const std::string v = percent_decode(value);
    if (v == "2" || v == "resp2") {
      out.protocol = 2;
    } else if (v == "3" || v == "resp3") {
      out.protocol = 3;
    } else {
      throw config_error("Invalid protocol version", v);
    }
  }
  return out;
}

}  // namespace qv::redis
