#include "core/list_parser.hpp"

#include <algorithm>
#include <array>

#include "core/error.hpp"
#include "text/unicode.hpp"

namespace qv::core {
namespace {

bool is_word_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Length of an apostrophe (' or U+2019) at `i`, or 0.
std::size_t apostrophe_at(std::string_view s, std::size_t i) noexcept {
  if (s[i] == '\'') return 1;
  if (s.substr(i, 3) == "\xE2\x80\x99") return 3;
  return 0;
}

void push_cleaned_rest(std::vector<std::string>& out, std::string_view rest) {
  rest = text::trim(rest);
  if (!rest.empty()) out.push_back(clean_list_item(rest));
}

}  // namespace

std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

std::string clean_list_item(std::string_view item) {
  item = text::trim(item);
  if (item.size() >= 2 && item.front() == item.back() && (item.front() == '\'' || item.front() == '"'))
    item = item.substr(1, item.size() - 2);
  return std::string(item);
}

std::vector<std::string> parse_comma_list(std::string_view text) {
  auto lines = split_text_lines(text);
  std::string_view line;
  std::size_t best = 0;
  for (std::string_view l : lines) {
    std::size_t n = static_cast<std::size_t>(std::count(l.begin(), l.end(), ','));
    if (n >= best) {
      best = n;
      line = l;
    }
  }
  line = text::trim(line);
  std::vector<std::string> out;
  if (line.find(',') == std::string_view::npos) {
    while (!line.empty() && (line.back() == '.' || line.back() == '!')) line.remove_suffix(1);
    std::string item = clean_list_item(line);
    if (!item.empty()) out.push_back(std::move(item));
    return out;
  }
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t comma = line.find(',', start);
    pieces.push_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (auto colon = pieces.front().rfind(':'); colon != std::string_view::npos)
    pieces.front() = pieces.front().substr(colon + 1);
  // A sentence after the list starts at a terminator followed by white space;
  // a point inside the item ("3.5 kg") is kept.
  std::string_view& last = pieces.back();
  for (std::size_t i = 0; i < last.size(); ++i) {
    char c = last[i];
    if ((c == '.' || c == '!' || c == '?') && i + 1 < last.size() &&
        text::is_white_space(text::decode_utf8(last, i + 1).cp)) {
      last = last.substr(0, i);
      break;
    }
  }
  last = text::trim_end(last);
  while (!last.empty() && (last.back() == '.' || last.back() == '!' || last.back() == '?')) last.remove_suffix(1);
  for (std::string_view p : pieces) {
    std::string item = clean_list_item(p);
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

std::vector<std::string> parse_markdown_list(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : split_text_lines(text)) {
    line = text::trim_start(line);
    std::size_t marker = 0;
    if (line.size() >= 2 && (line[0] == '-' || line[0] == '*' || line[0] == '+')) {
      marker = 1;
    } else if (line.substr(0, 3) == "\xE2\x80\xA2") {
      marker = 3;
    }
    if (marker == 0 || line.size() <= marker || line[marker] != ' ') continue;
    push_cleaned_rest(out, line.substr(marker + 1));
  }
  return out;
}

std::vector<std::string> parse_numbered_list(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : split_text_lines(text)) {
    line = text::trim_start(line);
    std::size_t i = 0;
    while (i < line.size() && is_digit(line[i])) ++i;
    if (i == 0 || i == line.size()) continue;
    std::size_t delim = 0;
    std::string_view after = line.substr(i);
    if (after[0] == '.' || after[0] == ')' || after[0] == ':') {
      delim = 1;
    } else if (after.substr(0, 2) == " -") {
      delim = 2;
    } else if (after.substr(0, 4) == " \xE2\x80\x93") {
      delim = 4;
    }
    if (delim == 0) continue;
    push_cleaned_rest(out, after.substr(delim));
  }
  return out;
}

bool parse_boolean(std::string_view text) {
  static constexpr std::array<std::string_view, 8> kYes{"yes", "y", "true", "t", "1", "affirmative", "correct",
                                                        "right"};
  static constexpr std::array<std::string_view, 8> kNo{"no", "n", "false", "f", "0", "negative", "incorrect",
                                                       "wrong"};
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_word_byte(text[i])) {
      ++i;
      continue;
    }
    std::string token;
    while (i < text.size()) {
      if (is_word_byte(text[i])) {
        char c = text[i++];
        token.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
        continue;
      }
      // An apostrophe inside a word joins it, so "don't" never votes "t".
      std::size_t a = apostrophe_at(text, i);
      if (a == 0 || i + a >= text.size() || !is_word_byte(text[i + a])) break;
      token.append(text.substr(i, a));
      i += a;
    }
    if (std::find(kYes.begin(), kYes.end(), token) != kYes.end()) return true;
    if (std::find(kNo.begin(), kNo.end(), token) != kNo.end()) return false;
  }
  throw Error::parse("parse_boolean: no yes/no token found in " + text::quoted(text));
}

}  // namespace qv::core
