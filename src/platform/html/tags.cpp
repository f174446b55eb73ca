#include "html/tags.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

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

constexpr std::size_t kLongestName = 10;  // figcaption

// The names hashed on their first eight bytes and their length (which tell
// the rows apart), so one probe or two find a name.
static_assert(std::endian::native == std::endian::little, "keys are read from memory in name_key's order");
constexpr std::uint64_t name_key(const char* name, std::size_t len) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < len && i < 8; ++i) key |= std::uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
  return key;
}
constexpr std::size_t slot_of(std::uint64_t key, std::size_t len) {
  return static_cast<std::size_t>(((key ^ len) * 0x9E3779B97F4A7C15ull) >> 58);  // 64 slots
}
struct Slot {
  std::uint64_t key = 0;
  std::uint8_t len = 0;  // 0: empty
  std::uint8_t row = 0;
};
constexpr auto kSlots = [] {
  std::array<Slot, 64> slots{};
  for (std::size_t row = 0; row < std::size(kTags); ++row) {
    const std::string_view name = kTags[row].name;
    if (name.size() > kLongestName) throw "name longer than kLongestName";
    const std::uint64_t key = name_key(name.data(), name.size());
    std::size_t at = slot_of(key, name.size());
    while (slots[at].len != 0) at = (at + 1) % slots.size();
    slots[at] = {key, static_cast<std::uint8_t>(name.size()), static_cast<std::uint8_t>(row)};
  }
  return slots;
}();
static_assert(std::size(kTags) < 48, "the name table keeps a quarter of its slots free");

inline char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool ascii_word(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
inline bool non_ascii(char c) noexcept { return static_cast<unsigned char>(c) >= 0x80; }

}  // namespace

std::span<const SeparatingTag> separating_tags() { return kTags; }

std::span<const std::array<text::Regex, 2>> tag_patterns() {
  static const auto all = [] {
    std::vector<std::array<text::Regex, 2>> out;
    for (const SeparatingTag& t : kTags)
      out.push_back({text::Regex(fmt::format("(?i)<{}\\b[^>]*>", t.name)),
                     text::Regex(fmt::format("(?i)</{}\\s*>", t.name))});
    return out;
  }();
  return all;
}

// The name is the run of ASCII word bytes after "<" or "</": "\b" after a
// table name holds only where that run ends, and a closing tag allows only
// blanks after it. A non-ASCII byte right after the run may continue the
// word or be a Unicode blank, and one that starts the name may fold onto an
// ASCII letter; both are left to the patterns where a table name is at stake.
std::optional<Separator> quick_separator_of(std::string_view t, bool headings) {
  const std::size_t end = t.size() - 1;  // the '>'
  const bool closing = end > 1 && t[1] == '/';
  std::size_t i = closing ? 2 : 1;
  if (i < end && non_ascii(t[i])) return std::nullopt;
  char name[kLongestName] = {};
  std::size_t len = 0;
  for (; i < end && ascii_word(t[i]); ++i, ++len)
    if (len < kLongestName) name[len] = ascii_lower(t[i]);
  if (len == 0 || len > kLongestName) return None;
  const std::string_view run(name, len);
  if (i < end && non_ascii(t[i])) {
    for (const SeparatingTag& tag : kTags)
      if (tag.name.starts_with(run)) return std::nullopt;
    return None;
  }
  if (closing) {
    for (; i < end; ++i) {
      const char c = t[i];
      if (non_ascii(c)) return std::nullopt;
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return None;
    }
  }
  std::uint64_t key = 0;
  std::memcpy(&key, name, std::min<std::size_t>(len, 8));  // little-endian, as name_key packs
  for (std::size_t at = slot_of(key, len); kSlots[at].len != 0; at = (at + 1) % kSlots.size()) {
    const SeparatingTag& tag = kTags[kSlots[at].row];
    if (kSlots[at].len == len && kSlots[at].key == key && (len <= 8 || run.substr(8) == tag.name.substr(8))) {
      return !headings && is_heading(tag.name) ? None : tag.separator;
    }
  }
  return None;
}

Separator separator_of(std::string_view t, bool headings) {
  if (const std::optional<Separator> quick = quick_separator_of(t, headings)) return *quick;
  const std::span<const std::array<text::Regex, 2>> patterns = tag_patterns();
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
