#include "redis/resp.hpp"

#include <charconv>

#include "redis/error.hpp"

namespace qv::redis {

namespace {

struct Parser {
  std::string_view data;
  std::size_t pos = 0;

  // One line without its CRLF, or nullopt when it is not complete yet.
  std::optional<std::string_view> line() {
    const std::size_t end = data.find("\r\n", pos);
    if (end == std::string_view::npos) {
      // A header line never gets long; an endless one is a violation.
      if (data.size() - pos > 64 * 1024) throw parse_error("line too long");
      return std::nullopt;
    }
    std::string_view l = data.substr(pos, end - pos);
    pos = end + 2;
    return l;
  }

  static std::int64_t number(std::string_view s) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) throw parse_error("bad length or integer");
    return v;
  }

  std::optional<std::string> blob(std::int64_t n) {
    if (n < 0) throw parse_error("negative length");
    if (static_cast<std::uint64_t>(n) > kMaxBulk) throw parse_error("bulk string over 512 MiB");
    const auto len = static_cast<std::size_t>(n);
    if (data.size() - pos < len + 2) return std::nullopt;
    if (data.substr(pos + len, 2) != "\r\n") throw parse_error("bulk string not ended by CRLF");
    std::string s(data.substr(pos, len));
    pos += len + 2;
    return s;
  }

  // nullopt: incomplete.
  std::optional<Reply> value(std::size_t depth) {
    if (depth > kMaxDepth) throw parse_error("nesting too deep");
    if (pos >= data.size()) return std::nullopt;
    const char tag = data[pos++];
    auto l = line();
    if (!l) return std::nullopt;
    Reply r;
    switch (tag) {
      case '+':
        r.type = Reply::Type::Status;
        r.text = std::string(*l);
        return r;
      case '-':
        r.type = Reply::Type::Error;
        r.text = std::string(*l);
        return r;
      case ':':
        r.type = Reply::Type::Integer;
        r.integer = number(*l);
        return r;
      case '_':
        return r;
      case ',':
        r.type = Reply::Type::Double;
        r.text = std::string(*l);
        return r;
      case '(':
        r.type = Reply::Type::BigNumber;
        r.text = std::string(*l);
        return r;
      case '#':
        if (*l != "t" && *l != "f") throw parse_error("bad boolean");
        r.type = Reply::Type::Boolean;
        r.integer = *l == "t";
        return r;
      case '$':
      case '!':
      case '=': {
        const std::int64_t n = number(*l);
        if (tag == '$' && n == -1) return r;  // RESP2 nil
        auto s = blob(n);
        if (!s) return std::nullopt;
        r.type = tag == '$' ? Reply::Type::Bulk : tag == '!' ? Reply::Type::Error : Reply::Type::Verbatim;
        // Verbatim strings start with a three-letter format and a colon.
        if (tag == '=') r.text = s->size() >= 4 ? s->substr(4) : std::string();
        else r.text = std::move(*s);
        return r;
      }
      case '*':
      case '~':
      case '>':
      case '%':
      case '|': {
        const std::int64_t n = number(*l);
        if (tag == '*' && n == -1) return r;  // RESP2 nil array
        if (n < 0) throw parse_error("negative length");
        const bool pairs = tag == '%' || tag == '|';
        const auto count = static_cast<std::uint64_t>(n) * (pairs ? 2 : 1);
        if (static_cast<std::uint64_t>(n) > kMaxElements) throw parse_error("aggregate over a million elements");
        r.type = tag == '*' ? Reply::Type::Array : tag == '~' ? Reply::Type::Set
               : tag == '>' ? Reply::Type::Push : Reply::Type::Map;
        // Reserve no more than a little: the count is the peer's word only.
        r.elements.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1024)));
        for (std::uint64_t i = 0; i < count; ++i) {
          auto e = value(depth + 1);
          if (!e) return std::nullopt;
          r.elements.push_back(std::move(*e));
        }
        if (tag == '|') return value(depth);  // attributes precede the reply they describe
        return r;
      }
      default:
        throw parse_error("unknown reply type");
    }
  }
};

}  // namespace

std::optional<Reply> parse_reply(std::string_view data, std::size_t& consumed) {
  Parser p{data};
  std::optional<Reply> r = p.value(0);
  if (r) consumed = p.pos;
  return r;
}

std::string encode_command(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const std::string& a : args) {
    out += "$" + std::to_string(a.size()) + "\r\n";
    out += a;
    out += "\r\n";
  }
  return out;
}

}  // namespace qv::redis
