// HTML to plain text by a fixed sequence of pattern replacements (no DOM).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::html {

// Drops scripts, styles, comments and (with `drop_boilerplate`) nav, header,
// footer and aside elements; the line-break tags of the shared table
// (tags.hpp) become line breaks, other tags spaces; white space is tidied.
// Character references are left as written.
std::string html_to_text(std::string_view html, bool drop_boilerplate);

// Replaces the HTML5 named references (the longest name that matches, the
// legacy forms without a semicolon included; &nbsp; as a plain space) and
// decimal/hex numeric references in one left-to-right pass, so escaped text
// is decoded once only. A numeric reference that names no Unicode scalar
// value stays as written.
std::string decode_html_entities(std::string_view text);
// The same for an attribute's value, where a legacy name followed by '=' or
// a letter or digit stays as written ("?a=1&copy=2" keeps its "&copy").
std::string decode_html_attribute(std::string_view text);

// Text of one section for the HTML header splitter: as html_to_text without
// boilerplate removal, but headings are not line breaks and only the six
// named references &amp; &lt; &gt; &quot; &apos; &nbsp; are decoded (numeric
// ones stay as written).
std::string html_section_to_text(std::string_view html);

// Collapses runs of spaces and tabs, trims every line, keeps at most one
// blank line in a row and trims the whole text.
std::string normalize_whitespace(std::string_view text);

// Pieces of the white-space tidying, shared with the Markdown conversion.
// Lines cut at LF, a CR before it dropped; a final LF opens no empty line.
std::vector<std::string_view> split_lines(std::string_view text);
// Blank runs collapsed, every line trimmed (or only its end), at most one
// empty line in a row.
std::string tidy_lines(std::string_view text, bool trim_line_starts);

}  // namespace qv::html
