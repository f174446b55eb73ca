#include "fs/glob.hpp"

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace qv::fs {

GlobError::GlobError(std::size_t position, std::string_view reason)
    : std::runtime_error(fmt::format("Pattern syntax error near position {}: {}", position, reason)),
      position_(position) {}

namespace {

constexpr std::string_view kWildcards = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view kRecursive = "recursive wildcards must form a single path component";
constexpr std::string_view kRange = "invalid range pattern";

std::vector<std::pair<char32_t, char32_t>> parse_class(const std::vector<char32_t>& body) {
  std::vector<std::pair<char32_t, char32_t>> out;
  for (std::size_t k = 0; k < body.size(); ++k) {
    if (k + 2 < body.size() && body[k + 1] == U'-') {
      out.emplace_back(body[k], body[k + 2]);
      k += 2;
    } else {
      out.emplace_back(body[k], body[k]);
    }
  }
  return out;
}

}  // namespace

Glob::Glob(std::string_view pattern) {
  const std::vector<char32_t> c = text::code_points(pattern);
  std::size_t i = 0;
  while (i < c.size()) {
    if (c[i] == U'?') {
      tokens_.emplace_back(Token::AnyChar);
      ++i;
    } else if (c[i] == U'*') {
      const std::size_t start = i;
      while (i < c.size() && c[i] == U'*') ++i;
      const std::size_t count = i - start;
      if (count > 2) throw GlobError(start + 2, kWildcards);
      if (count == 1) {
        tokens_.emplace_back(Token::AnySequence);
        continue;
      }
      if (start != 0 && c[start - 1] != U'/') throw GlobError(start - 1, kRecursive);
      if (i < c.size() && c[i] != U'/') throw GlobError(i, kRecursive);
      if (i == c.size()) {
        // A final `**` takes everything below.
        tokens_.emplace_back(Token::AnySequence);
        continue;
      }
      ++i;  // the separator belongs to the recursive token
      if (tokens_.empty() || tokens_.back().kind != Token::AnyRecursive) tokens_.emplace_back(Token::AnyRecursive);
    } else if (c[i] == U'[') {
      // The first character of a class is always a member, so "[]]" holds ']'.
      const bool negated = i + 1 < c.size() && c[i + 1] == U'!';
      const std::size_t first = i + (negated ? 2 : 1);
      std::size_t close = std::string::npos;
      for (std::size_t k = first + 1; k < c.size(); ++k) {
        if (c[k] == U']') {
          close = k;
          break;
        }
      }
      if (first >= c.size() || close == std::string::npos) throw GlobError(i, kRange);
      Token t(Token::Class);
      t.negated = negated;
      t.ranges = parse_class(std::vector<char32_t>(c.begin() + first, c.begin() + close));
      tokens_.push_back(std::move(t));
      i = close + 1;
    } else {
      tokens_.emplace_back(Token::Char, c[i]);
      ++i;
    }
  }
}

bool Glob::matches(std::string_view path) const {
  const std::vector<char32_t> s = text::code_points(path);
  const std::size_t n = s.size();
  // reach[j]: the tokens so far can consume exactly the first j characters.
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  for (const Token& t : tokens_) {
    std::fill(next.begin(), next.end(), 0);
    switch (t.kind) {
      case Token::AnySequence: {
        bool on = false;
        for (std::size_t j = 0; j <= n; ++j) {
          on = on || reach[j];
          next[j] = on;
        }
        break;
      }
      case Token::AnyRecursive: {
        // Nothing, or any text up to and including a separator.
        bool on = false;
        for (std::size_t j = 0; j <= n; ++j) {
          if (reach[j]) next[j] = 1;
          if (on && j > 0 && s[j - 1] == U'/') next[j] = 1;
          on = on || reach[j];
        }
        break;
      }
      default:
        for (std::size_t j = 0; j < n; ++j) {
          if (!reach[j]) continue;
          bool ok = false;
          if (t.kind == Token::AnyChar) {
            ok = true;
          } else if (t.kind == Token::Char) {
            ok = s[j] == t.ch;
          } else {
            bool in = false;
            for (auto [lo, hi] : t.ranges) in = in || (s[j] >= lo && s[j] <= hi);
            ok = in != t.negated;
          }
          if (ok) next[j + 1] = 1;
        }
    }
    reach.swap(next);
  }
  return reach[n] != 0;
}

}  // namespace qv::fs
