// Tags whose removal leaves a separator. One table for the plain-text and the
// Markdown conversion, so both keep apart the same words.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "text/regex.hpp"

namespace qv::html {

enum class Separator { None, Blank, LineBreak };

struct SeparatingTag {
  std::string_view name;  // lower case
  Separator separator;    // cells part by a blank, rows and blocks by a line break
};

// In the order the plain-text conversion runs its line-break passes.
std::span<const SeparatingTag> separating_tags();

// The opening and closing pattern of each row, "(?i)<{}\b[^>]*>" and
// "(?i)</{}\s*>", in row order; compiled once, on first use.
std::span<const std::array<text::Regex, 2>> tag_patterns();

inline bool is_heading(std::string_view name) noexcept {
  return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6';
}

// The separator one tag calls for, as "(?i)<{}\b[^>]*>" and "(?i)</{}\s*>"
// judge it. `tag` is the text of one tag: "<...>" with its only '>' at the
// end. Without `headings` h1 to h6 separate nothing.
Separator separator_of(std::string_view tag, bool headings = true);

// The same from the ASCII bytes alone; nullopt where a non-ASCII byte stands
// where a name, a word boundary or a blank run is read (Unicode case folding
// and classes apply there, so only the patterns can judge).
std::optional<Separator> quick_separator_of(std::string_view tag, bool headings);

}  // namespace qv::html
