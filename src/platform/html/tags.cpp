#include "html/tags.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "text/regex.hpp"

namespace qv::html {

namespace {

using enum Separator;

constexpr SeparatingTag kTags[] = {
    {"br", LineBreak},      {"p", LineBreak},       {"div", LineBreak},        {"li", LineBreak},
    {"h1", LineBreak},      {"h2", LineBreak},      {"h3", LineBreak},         {"h4", LineBreak},
    {"h5", LineBreak},      {"h6", LineBreak},      {"tr", LineBreak},         {"section", LineBreak},
    {"article", LineBreak}, {"table", LineBreak},   {"caption", LineBreak},    {"thead", LineBreak},
    {"tbody", LineBreak},   {"tfoot", LineBreak},   {"dt", LineBreak},         {"dd", LineBreak},
    {"option", LineBreak},  {"figure", LineBreak},  {"figcaption", LineBreak}, {"address", LineBreak},
    {"main", LineBreak},    {"form", LineBreak},    {"fieldset", LineBreak},   {"legend", LineBreak},
    {"details", LineBreak}, {"summary", LineBreak}, {"td", Blank},             {"th", Blank},
};

// First letters of the names: most tags are ruled out by their first byte.
constexpr std::uint32_t kFirstLetters = [] {
  std::uint32_t bits = 0;
  for (const SeparatingTag& t : kTags) bits |= std::uint32_t{1} << (t.name[0] - 'a');
  return bits;
}();

inline char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool ascii_word(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
inline bool non_ascii(char c) noexcept { return static_cast<unsigned char>(c) >= 0x80; }

// Opening and closing pattern of every row, in table order; built once.
const std::vector<std::array<text::Regex, 2>>& tag_patterns() {
  static const auto all = [] {
    std::vector<std::array<text::Regex, 2>> out;
    for (const SeparatingTag& t : kTags)
      out.push_back({text::Regex(fmt::format("(?i)<{}\\b[^>]*>", t.name)),
                     text::Regex(fmt::format("(?i)</{}\\s*>", t.name))});
    return out;
  }();
  return all;
}

}  // namespace

std::span<const SeparatingTag> separating_tags() { return kTags; }

std::optional<Separator> quick_separator_of(std::string_view t, bool headings) {
  const std::size_t end = t.size() - 1;  // the '>'
  const bool closing = end > 1 && t[1] == '/';
  const std::size_t name = closing ? 2 : 1;
  if (name >= end) return None;
  if (non_ascii(t[name])) return std::nullopt;
  const char first = ascii_lower(t[name]);
  if (first < 'a' || first > 'z' || (kFirstLetters >> (first - 'a') & 1) == 0) return None;
  for (const SeparatingTag& tag : kTags) {
    if (tag.name[0] != first || (!headings && is_heading(tag.name))) continue;
    if (name + tag.name.size() > end) {
      for (std::size_t i = name; i < end; ++i)
        if (non_ascii(t[i])) return std::nullopt;
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < tag.name.size() && same; ++i) {
      if (non_ascii(t[name + i])) return std::nullopt;
      same = ascii_lower(t[name + i]) == tag.name[i];
    }
    if (!same) continue;
    const std::size_t after = name + tag.name.size();
    if (!closing) {
      // "<tag\b[^>]*>": a word boundary after the name.
      if (after == end) return tag.separator;
      if (non_ascii(t[after])) return std::nullopt;
      if (!ascii_word(t[after])) return tag.separator;
      continue;
    }
    // "</tag\s*>": only blanks up to the '>'.
    std::size_t i = after;
    for (; i < end; ++i) {
      const char c = t[i];
      if (non_ascii(c)) return std::nullopt;
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') break;
    }
    if (i == end) return tag.separator;
  }
  return None;
}

Separator separator_of(std::string_view t, bool headings) {
  if (const std::optional<Separator> quick = quick_separator_of(t, headings)) return *quick;
  const auto& patterns = tag_patterns();
  for (std::size_t k = 0; k < std::size(kTags); ++k) {
    if (!headings && is_heading(kTags[k].name)) continue;
    try {
      if (patterns[k][0].full_match(t) || patterns[k][1].full_match(t)) return kTags[k].separator;
    } catch (const text::RegexError&) {
      return None;
    }
  }
  return None;
}

}  // namespace qv::html
