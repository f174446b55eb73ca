#include "loaders/html_to_markdown.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "html/html.hpp"
#include "html/patterns.hpp"
#include "html/tags.hpp"
#include "text/unicode.hpp"

namespace qv::loaders {

using namespace qv::html;

namespace {

using text::Match;

// Marks the passes write for Markdown syntax: control bytes, so that the last
// step tells the conversion's own syntax from page text that merely looks
// like it and escapes only the latter. The input's own bytes of this range
// become U+FFFD before the first pass.
namespace mark {
constexpr char kEmOpen = '\x01';
constexpr char kEmClose = '\x02';
constexpr char kStrongOpen = '\x03';
constexpr char kStrongClose = '\x04';
constexpr char kCodeOpen = '\x05';
constexpr char kCodeClose = '\x06';
constexpr char kLinkOpen = '\x07';    // "["
constexpr char kLabelEnd = '\x08';    // "](", then the address, already in its Markdown form
constexpr char kAddressEnd = '\x0e';  // ")"
constexpr char kImageOpen = '\x0f';   // "!["
constexpr char kBreak = '\x10';       // a hard line break: "\" before the line end
constexpr char kHeading = '\x11';     // one "#" of a heading's marker
constexpr char kBullet = '\x12';      // "-"
constexpr char kOrdinal = '\x13';     // its digits and "." follow
constexpr char kRule = '\x14';        // "---"
constexpr char kLine = '\x15';        // a line end inside a list still being built
constexpr char kIndent = '\x16';      // one column of a list item's indentation
constexpr char kQuote = '\x17';       // ">"

constexpr bool is_mark(char c) noexcept { return (c >= '\x01' && c <= '\x08') || (c >= '\x0e' && c <= '\x17'); }
constexpr bool is_emphasis(char c) noexcept { return c >= kEmOpen && c <= kStrongClose; }
constexpr bool is_structural(char c) noexcept { return c >= kHeading && c <= kQuote && c != kLine; }
}  // namespace mark

// The input with bytes that would read as marks replaced by U+FFFD, and NUL
// too, which opens a code block's placeholder (a Markdown reader shows U+FFFD
// for it anyway).
std::string without_marks(std::string_view html) {
  auto replaced = [](char c) { return c == '\0' || mark::is_mark(c); };
  std::size_t n = 0;
  for (char c : html) n += replaced(c) ? 1 : 0;
  if (n == 0) return std::string(html);
  std::string out;
  out.reserve(html.size() + 2 * n);
  for (char c : html) {
    if (replaced(c)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The size of the white-space character at `i`, or 0 when another stands there.
inline std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return text::is_white_space(c) ? 1 : 0;
  const auto d = text::decode_utf8(s, i);
  return text::is_white_space(d.cp) ? d.size : 0;
}

std::string join_words(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Skip a run of white space.
    for (std::size_t n; i < s.size() && (n = white_space_at(s, i)) != 0;) i += n;
    if (i >= s.size()) break;
    const std::size_t start = i;
    while (i < s.size() && white_space_at(s, i) == 0) {
      const auto c = static_cast<unsigned char>(s[i]);
      i += c < 0x80 ? 1 : text::decode_utf8(s, i).size;
    }
    if (!out.empty()) out.push_back(' ');
    out.append(s.substr(start, i - start));
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

std::string placeholder(std::size_t n) { return fmt::format("{}PRE_BLOCK_{}{}", '\0', n, '\0'); }

// Every placeholder of block `first` or later becomes its block, in one scan.
// Replacing block by block in list order would also reach placeholders that
// an earlier block's own text holds, so a block's text is expanded the same
// way for the blocks after it. On the page (`own_lines`) a block always
// stands on lines of its own with a blank line before and after: a fence
// that shares a line with text (a list item's, a heading's) does not close,
// and everything after it would read as code.
std::string put_blocks_back(std::string_view s, const std::vector<std::string>& blocks, std::size_t first,
                            bool own_lines) {
  constexpr std::string_view kTag = "PRE_BLOCK_";
  std::string out;
  out.reserve(s.size());
  std::size_t from = 0;
  for (std::size_t at; (at = s.find('\0', from)) != std::string_view::npos;) {
    std::size_t n = 0, k = at + 1 + kTag.size();
    bool ok = s.substr(at + 1).starts_with(kTag) && k < s.size() && s[k] >= '0' && s[k] <= '9' &&
              !(s[k] == '0' && k + 1 < s.size() && s[k + 1] != '\0');
    for (; ok && k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
      n = n * 10 + static_cast<std::size_t>(s[k] - '0');
      if (n >= blocks.size()) ok = false;
    }
    ok = ok && k < s.size() && s[k] == '\0' && n >= first;
    if (!ok) {
      out.append(s, from, at + 1 - from);
      from = at + 1;
      continue;
    }
    out.append(s, from, at - from);
    from = k + 1;
    if (own_lines && !out.empty() && out.back() != '\n') {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      out += "\n\n";
    }
    out += put_blocks_back(blocks[n], blocks, n + 1, false);
    if (own_lines && from < s.size() && s[from] != '\n') {
      while (from < s.size() && (s[from] == ' ' || s[from] == '\t')) ++from;
      if (from < s.size() && s[from] != '\n') out += "\n\n";
    }
  }
  out.append(s, from, std::string_view::npos);
  return out;
}

// Longest run of backticks in `s`.
std::size_t longest_backtick_run(std::string_view s) {
  std::size_t longest = 0, run = 0;
  for (char c : s) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// Code of one pre element: the inner code element's text when it has one.
// The fence is longer than any run of backticks in the code, so none closes it.
std::string code_block(std::string_view inner) {
  std::string_view t = text::trim_start(inner);
  std::string_view code = inner;
  if (t.starts_with("<code")) {
    const std::size_t gt = t.find('>');
    if (gt != std::string_view::npos) {
      const std::string_view after = t.substr(gt + 1);
      // Last "</code>", ASCII case ignored.
      std::size_t last = std::string_view::npos;
      for (std::size_t i = 0; i + 7 <= after.size(); ++i) {
        bool eq = true;
        constexpr std::string_view kClose = "</code>";
        for (std::size_t k = 0; k < 7 && eq; ++k) {
          char c = after[i + k];
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          eq = c == kClose[k];
        }
        if (eq) last = i;
      }
      if (last != std::string_view::npos) code = after.substr(0, last);
    }
  }
  std::string decoded = decode_html_entities(code);
  while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
  while (!decoded.empty() && decoded.back() == ' ') decoded.pop_back();
  const std::string fence(std::max<std::size_t>(3, longest_backtick_run(decoded) + 1), '`');
  return fmt::format("{}\n{}\n{}", fence, decoded, fence);
}

// '&', '<' and '>' as references again, so that the tag removal cannot take
// a decoded '<' for markup and the decoding of the whole text gives the text
// back unchanged.
std::string escape_references(std::string_view decoded) {
  std::string out;
  out.reserve(decoded.size());
  for (char c : decoded) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

inline bool ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
inline bool ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
inline bool ascii_hex(char c) noexcept { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool ascii_punct(char c) noexcept {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// Whether the '&' at `at` opens what a Markdown reader takes for a
// character reference: "&name;", "&#digits;" or "&#xhex;".
bool opens_reference(std::string_view s, std::size_t at) {
  std::size_t i = at + 1;
  if (i < s.size() && s[i] == '#') {
    ++i;
    const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    const std::size_t from = i;
    while (i < s.size() && i - from < 8 && (hex ? ascii_hex(s[i]) : ascii_digit(s[i]))) ++i;
    return i > from && i < s.size() && s[i] == ';';
  }
  const std::size_t from = i;
  while (i < s.size() && i - from < 32 && ascii_alnum(s[i])) ++i;
  return i > from && i < s.size() && s[i] == ';';
}

// An address (decoded) in the form a link destination takes: white space and
// control characters percent-encoded (tabs and line feeds dropped, as URL
// parsers do), brackets, parentheses, backslashes and reference-like '&'
// escaped; then references again for the later passes.
std::string address(std::string_view url) {
  std::string out;
  out.reserve(url.size() + 8);
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    const auto u = static_cast<unsigned char>(c);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (u <= 0x20 || u == 0x7f) {
      out += fmt::format("%{:02X}", u);
    } else if (c == '(' || c == ')' || c == '<' || c == '>' || c == '\\' || (c == '&' && opens_reference(url, i))) {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return escape_references(out);
}

// An attribute's value: whichever of groups `first` to `first` + 2 (double
// quotes, single quotes, none) took part in the match.
std::string_view attribute(const Match& m, std::string_view subj, std::size_t first) {
  for (std::size_t g = first; g < first + 3; ++g)
    if (m.groups.at(g).matched()) return m.str(subj, g);
  return {};
}

std::string first_attribute(const FixedPattern& p, std::string_view s) {
  auto m = find_first(p, s);
  return m ? std::string(attribute(*m, s, 1)) : std::string();
}

std::string image(const Match& m, std::string_view subj) {
  const std::string_view attrs = m.str(subj, 1);
  std::string out(1, mark::kImageOpen);
  out += escape_references(join_words(decode_html_attribute(first_attribute(patterns::md_img_alt, attrs))));
  out.push_back(mark::kLabelEnd);
  out += address(decode_html_attribute(first_attribute(patterns::md_img_src, attrs)));
  out.push_back(mark::kAddressEnd);
  return out;
}

// Bold or italic: the marks go around the content without its edge blanks,
// which stay outside, so neighbouring words stay apart; an empty mark
// writes nothing.
std::string emphasis(std::string_view inner, char open, char close) {
  const std::string_view t = text::trim(inner);
  if (t.empty()) return inner.empty() ? std::string() : std::string(" ");
  std::string out;
  if (t.data() != inner.data()) out.push_back(' ');
  out.push_back(open);
  out.append(t);
  out.push_back(close);
  if (t.data() + t.size() != inner.data() + inner.size()) out.push_back(' ');
  return out;
}

// Every remaining tag goes. One that ends a cell leaves a blank, one that
// ends a row or a block a line break, unless the text already has one there,
// so no two words touch that stood apart on the page.
std::string drop_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;
  for_each_match(patterns::any_tag, s, [&](const Match& m) {
    out.append(s.substr(copied, m.start() - copied));
    copied = m.end();
    const Separator sep = separator_of(m.str(s, 0));
    const char last = out.empty() ? '\n' : out.back();
    if (sep == Separator::Blank && last != ' ' && last != '\t' && last != '\n') out.push_back(' ');
    if (sep == Separator::LineBreak && last != '\n') out.push_back('\n');
  });
  out.append(s.substr(copied));
  return out;
}

// Rules, line breaks, paragraphs, divisions, spans, the title, then every
// other tag: what is left of a text after the inline passes.
std::string finish_block_tags(std::string s) {
  static const std::string rule = fmt::format("\n\n{}\n\n", mark::kRule);
  static const std::string line_break = fmt::format("{}\n", mark::kBreak);
  replace_all_in_place(patterns::md_hr, s, rule);
  // A break swallows the white space after it: the page's own line end
  // after a <br> is no second break.
  replace_all_in_place(patterns::md_br, s, line_break);
  replace_all_in_place(patterns::md_p_open, s, "\n\n");
  replace_all_in_place(patterns::md_p_close, s, "\n\n");
  replace_all_in_place(patterns::md_div, s, "\n");
  replace_all_in_place(patterns::md_span, s, "");
  replace_all_in_place(patterns::title, s, "");
  return drop_tags(s);
}

inline char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `tag` ("<...>") is a paragraph's opening or closing tag.
bool is_paragraph_tag(std::string_view tag) {
  const std::size_t at = tag.size() > 2 && tag[1] == '/' ? 2 : 1;
  if (at >= tag.size() || ascii_lower(tag[at]) != 'p') return false;
  const char next = tag[at + 1];
  if (at == 2) return text::trim(tag.substr(3, tag.size() - 4)).empty();
  return next == '>' || (static_cast<unsigned char>(next) < 0x80 && !ascii_alnum(next) && next != '_');
}

// The lines of one list item: tags gone (paragraph tags part paragraphs,
// other separating tags leave a blank), white space collapsed in each line,
// at most one empty line in a row and none at either end. The nested lists
// already rendered in it are lines of their own.
std::vector<std::string> item_lines(std::string_view body) {
  std::string flat;
  flat.reserve(body.size());
  std::size_t copied = 0;
  for_each_match(patterns::any_tag, body, [&](const Match& m) {
    flat.append(body.substr(copied, m.start() - copied));
    copied = m.end();
    const std::string_view tag = m.str(body, 0);
    if (is_paragraph_tag(tag)) {
      flat += {mark::kLine, mark::kLine};
    } else if (separator_of(tag) != Separator::None) {
      flat.push_back(' ');
    }
  });
  flat.append(body.substr(copied));
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from <= flat.size()) {
    std::size_t end = flat.find(mark::kLine, from);
    if (end == std::string::npos) end = flat.size();
    std::string line = join_words(std::string_view(flat).substr(from, end - from));
    if (!line.empty() || (!lines.empty() && !lines.back().empty())) lines.push_back(std::move(line));
    from = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Items of one list, as lines joined by kLine with one before, and an empty
// line after so that text following a nested list does not continue its last
// item. An item runs from its opening tag to the next one (or the end), so
// text after a closing tag stays with its item, and text before the first
// item is an item of its own. Item text is plain: the inline passes come
// later. Continuation lines are indented to the item's text, as Markdown
// needs for them to stay in the item.
std::string render_list_items(std::string_view inner, bool ordered) {
  std::string out(1, mark::kLine);
  std::int32_t counter = 1;
  const Finder opens(patterns::md_li_open, inner);
  std::size_t from = 0, body_from = 0;
  while (from <= inner.size()) {
    const std::optional<Match> next = opens.find(from);
    const std::size_t end = next ? next->start() : inner.size();
    const std::vector<std::string> lines = item_lines(inner.substr(body_from, end - body_from));
    if (!lines.empty()) {
      std::string marker;
      if (ordered) {
        marker = fmt::format("{}{}.", mark::kOrdinal, counter);
        ++counter;
      } else {
        marker = std::string(1, mark::kBullet);
      }
      const std::size_t width = ordered ? marker.size() : 2;  // the marker, its blank
      out += marker;
      out.push_back(' ');
      out += lines[0];
      out.push_back(mark::kLine);
      for (std::size_t k = 1; k < lines.size(); ++k) {
        if (!lines[k].empty()) out.append(width, mark::kIndent).append(lines[k]);
        out.push_back(mark::kLine);
      }
    }
    if (!next) break;
    body_from = next->end();
    from = next->end() > next->start() ? next->end() : next->end() + 1;
  }
  out.push_back(mark::kLine);
  return out;
}

// Deeper nesting is left as text: each level indents every line inside it,
// so unbounded depth would grow the output with the square of the input.
constexpr std::size_t kMaxNesting = 16;

// Elements that nest (lists, quotations), innermost first, in one scan:
// `kind_of` gives a tag's kind (< 0: not one of them) and whether it closes;
// `render(kind, inner, outermost)` replaces an element whose closing tag
// comes. A closing tag also closes the open elements inside its own; one
// without an open element of its kind stays as text, and so does an element
// never closed.
template <typename KindOf, typename Render>
std::string render_innermost_first(std::string_view s, const FixedPattern& tags, KindOf kind_of, Render render) {
  struct Open {
    int kind;
    std::size_t tag_at, inner_at;
  };
  std::vector<Open> open;
  std::vector<std::size_t> too_deep;  // per kind: opened beyond the limit, not yet closed
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;
  auto close = [&](std::size_t k) {
    while (open.size() > k) {
      const Open o = open.back();
      open.pop_back();
      std::string done = render(o.kind, std::string_view(out).substr(o.inner_at), open.empty());
      out.resize(o.tag_at);
      out += done;
    }
  };
  for_each_match(tags, s, [&](const Match& m) {
    const std::string_view tag = m.str(s, 0);
    const auto [kind, closing] = kind_of(tag);
    out.append(s.substr(copied, m.start() - copied));
    copied = m.end();
    if (kind < 0) {
      out.append(tag);
      return;
    }
    if (too_deep.size() <= static_cast<std::size_t>(kind)) too_deep.resize(static_cast<std::size_t>(kind) + 1);
    if (!closing) {
      if (open.size() >= kMaxNesting) {
        ++too_deep[static_cast<std::size_t>(kind)];
      } else {
        open.push_back({kind, out.size(), out.size() + tag.size()});
      }
      out.append(tag);
      return;
    }
    if (too_deep[static_cast<std::size_t>(kind)] > 0) {
      --too_deep[static_cast<std::size_t>(kind)];
      out.append(tag);
      return;
    }
    std::size_t k = open.size();
    while (k > 0 && open[k - 1].kind != kind) --k;
    if (k == 0) {
      out.append(tag);
      return;
    }
    close(k - 1);
  });
  out.append(s.substr(copied));
  // Lists rendered inside an element never closed are lines of the page.
  if (!open.empty()) std::replace(out.begin(), out.end(), mark::kLine, '\n');
  return out;
}

// A closing tag counts only in the form "</name>" with blanks before '>'.
bool closes_cleanly(std::string_view tag, std::size_t name_end) {
  return text::trim(tag.substr(name_end, tag.size() - 1 - name_end)).empty();
}

std::pair<int, bool> list_kind(std::string_view tag) {
  const bool closing = tag[1] == '/';
  const std::size_t at = closing ? 2 : 1;
  const int kind = ascii_lower(tag[at]) == 'o' ? 1 : 0;
  if (closing && !closes_cleanly(tag, at + 2)) return {-1, false};
  return {kind, closing};
}

std::pair<int, bool> quotation_kind(std::string_view tag) {
  const bool closing = tag[1] == '/';
  if (closing && !closes_cleanly(tag, 12)) return {-1, false};
  return {0, closing};
}

std::string list(int kind, std::string_view inner, bool outermost) {
  std::string items = render_list_items(inner, kind == 1);
  if (!outermost) return items;
  std::replace(items.begin(), items.end(), mark::kLine, '\n');
  return "\n\n" + items + "\n";
}

// A quotation's content with the later passes done, each line behind "> "
// and its empty lines behind ">", so all of it stays inside.
std::string quotation(std::string_view inner) {
  const std::string t = finish_block_tags(std::string(inner));
  std::string out = "\n\n";
  bool any = false, gap = false;
  for (std::string_view line : split_lines(t)) {
    const std::string_view l = text::trim(line);
    if (l.empty()) {
      gap = any;
      continue;
    }
    if (gap) {
      out.push_back(mark::kQuote);
      out.push_back('\n');
      gap = false;
    }
    out.push_back(mark::kQuote);
    out.push_back(' ');
    out.append(l);
    out.push_back('\n');
    any = true;
  }
  out.push_back('\n');
  return out;
}

// ---------------------------------------------------------------------------
// The last step: marks become Markdown, and page text is escaped where a
// Markdown reader would take it for syntax (and only there, so prose stays
// plain); code is never escaped.

enum class CharClass { Space, Punctuation, Other };

CharClass class_of(char32_t c) {
  if (c < 0x80) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return CharClass::Space;
    return ascii_punct(static_cast<char>(c)) ? CharClass::Punctuation : CharClass::Other;
  }
  if (text::is_space_separator(c)) return CharClass::Space;
  return text::is_punctuation_or_symbol(c) ? CharClass::Punctuation : CharClass::Other;
}

// The character a mark shows next to its neighbour after it (`forward`) or
// before it.
char mark_char(char m, bool forward) {
  switch (m) {
    case mark::kEmOpen: case mark::kEmClose: case mark::kStrongOpen: case mark::kStrongClose: return '*';
    case mark::kCodeOpen: case mark::kCodeClose: return '`';
    case mark::kLinkOpen: return '[';
    case mark::kLabelEnd: return forward ? ']' : '(';
    case mark::kAddressEnd: return ')';
    case mark::kImageOpen: return forward ? '!' : '[';
    case mark::kBreak: return '\\';
    case mark::kQuote: return '>';
    case mark::kHeading: return '#';
    case mark::kBullet: case mark::kRule: return '-';
    default: return ' ';
  }
}

class MarkdownWriter {
 public:
  explicit MarkdownWriter(std::string_view s) : s_(s) { pair_emphasis(); }
  std::string write();

 private:
  // The class of what stands after `pos` (or before it); `skip` passes over
  // emphasis marks, which join into one run with a mark at `pos`.
  CharClass after(std::size_t pos, bool skip) const;
  CharClass before(std::size_t pos, bool skip) const;
  bool left_flanking(CharClass prev, CharClass next) const {
    return next != CharClass::Space && (next != CharClass::Punctuation || prev != CharClass::Other);
  }
  bool right_flanking(CharClass prev, CharClass next) const {
    return prev != CharClass::Space && (prev != CharClass::Punctuation || next != CharClass::Other);
  }
  void pair_emphasis();
  struct Content {
    bool shows = false, splits = false;
  };
  Content content(std::size_t from, std::size_t to) const;
  std::size_t prefix(std::size_t i);
  std::size_t line_start_escape(std::size_t i) const;
  std::size_t text_char(std::size_t i);
  void write_mark(char m);
  void write_code_span();

  std::string_view s_;
  std::string out_;
  std::vector<char> keep_;  // per emphasis mark, in text order: written or dropped
  std::size_t emphasis_seen_ = 0;
  std::string code_;
  bool in_code_ = false, in_address_ = false, skip_address_ = false, heading_ = false;
  bool line_has_text_ = false;
  int labels_ = 0;
  std::size_t escape_at_ = std::string_view::npos;
  std::size_t pending_break_ = std::string::npos;  // where a written "\" waits for the next line
  std::pair<int, int> container_{0, 0}, break_container_{0, 0};
};

CharClass MarkdownWriter::after(std::size_t pos, bool skip) const {
  std::size_t i = pos;
  while (skip && i < s_.size() && mark::is_emphasis(s_[i])) ++i;
  if (i >= s_.size() || s_[i] == '\0') return CharClass::Space;
  if (mark::is_mark(s_[i])) return class_of(static_cast<unsigned char>(mark_char(s_[i], true)));
  return class_of(text::decode_utf8(s_, i).cp);
}

CharClass MarkdownWriter::before(std::size_t pos, bool skip) const {
  std::size_t i = pos;
  while (skip && i > 0 && mark::is_emphasis(s_[i - 1])) --i;
  if (i == 0 || s_[i - 1] == '\0') return CharClass::Space;
  const char c = s_[i - 1];
  if (mark::is_mark(c)) return class_of(static_cast<unsigned char>(mark_char(c, false)));
  if (static_cast<unsigned char>(c) < 0x80) return class_of(static_cast<unsigned char>(c));
  std::size_t start = i - 1;
  while (start > 0 && i - start < 4 && (static_cast<unsigned char>(s_[start]) & 0xC0) == 0x80) --start;
  return class_of(text::decode_utf8(s_, start).cp);
}

// Which bold and italic marks are written. A pair is written when its
// content shows something, stays inside one block and one label or code
// span, and a reader would take its opening and closing runs for emphasis;
// otherwise both marks go and the text stays. A pair that crosses another
// is dropped. Where a pair opens right where another closes, the two runs
// would read as one: two pairs of one kind become one (`**a****b**` reads as
// neither), and otherwise the later pair goes.
// What [from, to) holds: whether it shows something, and whether a block
// ends in it (an empty line, a line that starts a block of its own).
MarkdownWriter::Content MarkdownWriter::content(std::size_t from, std::size_t to) const {
  Content c;
  for (std::size_t i = from; i < to; ++i) {
    const char b = s_[i];
    if (b == '\n') {
      const char next = i + 1 < s_.size() ? s_[i + 1] : '\n';
      if (next == '\n' || next == '\0' || mark::is_structural(next)) c.splits = true;
    } else if (b != ' ' && b != '\t' && !mark::is_emphasis(b)) {
      c.shows = true;
    }
  }
  return c;
}

void MarkdownWriter::pair_emphasis() {
  struct Open {
    std::size_t pos, index;
    char kind;
    int region;
    bool dead;
    std::size_t scan_from;  // content before it is summed up in `seen`
    Content seen;
  };
  std::vector<Open> open;
  std::vector<int> regions;
  int region = 0, regions_made = 0;
  bool in_code = false, in_address = false;
  std::size_t last_close_pos = std::string_view::npos, last_close_index = 0;
  Open last_close_opener{};
  bool closed_in_run = false;  // a written closing mark stands in the run of marks at hand
  for (std::size_t i = 0; i < s_.size(); ++i) {
    const char c = s_[i];
    if (!mark::is_emphasis(c)) closed_in_run = false;
    if (!mark::is_mark(c)) continue;
    switch (c) {
      case mark::kCodeOpen: case mark::kLinkOpen: case mark::kImageOpen:
        regions.push_back(region);
        region = ++regions_made;
        in_code = in_code || c == mark::kCodeOpen;
        continue;
      case mark::kCodeClose: case mark::kLabelEnd:
        if (!regions.empty()) {
          region = regions.back();
          regions.pop_back();
        }
        if (c == mark::kCodeClose) in_code = false;
        if (c == mark::kLabelEnd) in_address = true;
        continue;
      case mark::kAddressEnd:
        in_address = false;
        continue;
      default:
        break;
    }
    if (!mark::is_emphasis(c)) continue;
    const std::size_t index = keep_.size();
    keep_.push_back(0);
    if (in_code || in_address) continue;
    const bool strong = c == mark::kStrongOpen || c == mark::kStrongClose;
    const char kind = strong ? 's' : 'e';
    if (c == mark::kEmOpen || c == mark::kStrongOpen) {
      const bool after_close = i > 0 && (s_[i - 1] == mark::kEmClose || s_[i - 1] == mark::kStrongClose);
      const bool run_of_two = (i < 2 || !mark::is_emphasis(s_[i - 2])) &&
                              (i + 1 >= s_.size() || !mark::is_emphasis(s_[i + 1]));
      if (after_close && run_of_two && last_close_pos + 1 == i && last_close_opener.kind == kind &&
          last_close_opener.region == region) {
        // Touching pairs of one kind: the earlier opener stays open.
        keep_[last_close_opener.index] = keep_[last_close_index] = 0;
        last_close_opener.scan_from = i + 1;
        open.push_back(last_close_opener);
        last_close_pos = std::string_view::npos;
        continue;
      }
      open.push_back({i, index, kind, region, closed_in_run, i + 1, {}});
      continue;
    }
    std::size_t k = open.size();
    while (k > 0 && !(open[k - 1].kind == kind && open[k - 1].region == region)) --k;
    if (k == 0) continue;
    Open o = open[k - 1];
    open.erase(open.begin() + static_cast<std::ptrdiff_t>(k - 1));
    if (k != open.size() + 1) continue;  // crossed another pair
    const Content more = content(o.scan_from, i);
    o.seen = {o.seen.shows || more.shows, o.seen.splits || more.splits};
    const bool ok = !o.dead && o.seen.shows && !o.seen.splits &&
                    left_flanking(before(o.pos, true), after(o.pos + 1, true)) &&
                    right_flanking(before(i, true), after(i + 1, true));
    keep_[o.index] = keep_[index] = ok ? 1 : 0;
    closed_in_run = closed_in_run || ok;
    last_close_pos = i;
    last_close_index = index;
    last_close_opener = o;
  }
}

// A line's containers and block marker: quotation marks, list indentation,
// a list item's marker, a heading's or a rule. Returns where the line's text
// starts and settles a hard break the line before left pending: it stays only
// when this line goes on with text in the same containers.
std::size_t MarkdownWriter::prefix(std::size_t i) {
  int quotes = 0, indents = 0;
  bool block = false;
  heading_ = false;
  auto blank_then_space = [&] {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t')) ++i;
    if (i < s_.size() && s_[i] != '\n') out_.push_back(' ');
  };
  while (i < s_.size()) {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t')) ++i;
    if (i >= s_.size()) break;
    const char c = s_[i];
    if (c == mark::kIndent) {
      out_.push_back(' ');
      ++indents;
      ++i;
    } else if (c == mark::kQuote) {
      out_.push_back('>');
      ++quotes;
      ++i;
      blank_then_space();
    } else if (c == mark::kBullet) {
      out_.push_back('-');
      block = true;
      ++i;
      blank_then_space();
    } else if (c == mark::kOrdinal) {
      ++i;
      while (i < s_.size() && ascii_digit(s_[i])) out_.push_back(s_[i++]);
      if (i < s_.size() && s_[i] == '.') out_.push_back(s_[i++]);
      block = true;
      blank_then_space();
    } else if (c == mark::kHeading) {
      while (i < s_.size() && s_[i] == mark::kHeading) {
        out_.push_back('#');
        ++i;
      }
      block = heading_ = true;
      blank_then_space();
      break;
    } else if (c == mark::kRule) {
      out_ += "---";
      block = true;
      ++i;
      break;
    } else {
      break;
    }
  }
  container_ = {quotes, indents};
  if (pending_break_ != std::string::npos) {
    const bool goes_on = i < s_.size() && s_[i] != '\n' && !block && container_ == break_container_;
    if (!goes_on) out_.erase(pending_break_, 1);
    pending_break_ = std::string::npos;
  }
  return i;
}

// Where, in the line whose text starts at `i`, one character needs an escape
// so that the line does not open a block: a heading, a list item, a
// quotation, a rule, a fence, a setext underline or a table's delimiter row.
std::size_t MarkdownWriter::line_start_escape(std::size_t i) const {
  constexpr std::size_t kNone = std::string_view::npos;
  // Emphasis marks may go unwritten, so the text after them may start the line.
  while (i < s_.size() && mark::is_emphasis(s_[i])) ++i;
  if (i >= s_.size()) return kNone;
  std::size_t eol = s_.find('\n', i);
  if (eol == std::string_view::npos) eol = s_.size();
  const std::string_view line = s_.substr(i, eol - i);
  auto ends_or_blank = [&](std::size_t k) { return k >= line.size() || line[k] == ' ' || line[k] == '\t'; };
  auto only = [&](std::string_view chars) { return line.find_first_not_of(chars) == std::string_view::npos; };
  const char c = line[0];
  switch (c) {
    case '#': {
      std::size_t k = 0;
      while (k < line.size() && line[k] == '#') ++k;
      return k <= 6 && ends_or_blank(k) ? i : kNone;
    }
    case '>': return i;
    case '+': return ends_or_blank(1) ? i : kNone;
    case '*': case '_': case '-': {
      if ((c != '_' && ends_or_blank(1)) || (only(std::string(1, c) + " \t") && std::count(line.begin(), line.end(), c) >= 3))
        return i;
      break;
    }
    case '=': return only("= \t") ? i : kNone;
    case '~': return line.starts_with("~~~") ? i : kNone;
    default: break;
  }
  if (ascii_digit(c)) {
    std::size_t k = 0;
    while (k < line.size() && ascii_digit(line[k])) ++k;
    if (k <= 9 && k < line.size() && (line[k] == '.' || line[k] == ')') && ends_or_blank(k + 1)) return i + k;
  }
  // A setext underline or a table's delimiter row: dashes, colons, pipes.
  if ((c == '-' || c == ':' || c == '|') && only("-:| \t")) {
    const std::size_t dash = line.find('-');
    if (dash != std::string_view::npos) return i + dash;
  }
  return kNone;
}

void MarkdownWriter::write_code_span() {
  if (code_.empty()) return;
  const std::string fence(longest_backtick_run(code_) + 1, '`');
  const bool all_spaces = code_.find_first_not_of(' ') == std::string::npos;
  const bool pad = code_.front() == '`' || code_.back() == '`' ||
                   (code_.front() == ' ' && code_.back() == ' ' && !all_spaces);
  out_ += fence;
  if (pad) out_.push_back(' ');
  out_ += code_;
  if (pad) out_.push_back(' ');
  out_ += fence;
  line_has_text_ = true;
}

void MarkdownWriter::write_mark(char m) {
  if (mark::is_emphasis(m)) {
    const bool keep = emphasis_seen_ < keep_.size() && keep_[emphasis_seen_] != 0;
    ++emphasis_seen_;
    if (keep && !in_code_ && !in_address_) {
      out_ += (m == mark::kStrongOpen || m == mark::kStrongClose) ? "**" : "*";
      line_has_text_ = true;
    }
    return;
  }
  if (in_code_) {
    // Inside code only the text shows: a link's address goes.
    if (m == mark::kCodeClose) {
      write_code_span();
      in_code_ = false;
    } else if (m == mark::kLabelEnd) {
      skip_address_ = true;
    } else if (m == mark::kAddressEnd) {
      skip_address_ = false;
    }
    return;
  }
  switch (m) {
    case mark::kCodeOpen:
      in_code_ = true;
      code_.clear();
      break;
    case mark::kLinkOpen:
      out_.push_back('[');
      ++labels_;
      line_has_text_ = true;
      break;
    case mark::kImageOpen:
      out_ += "![";
      ++labels_;
      line_has_text_ = true;
      break;
    case mark::kLabelEnd:
      out_ += "](";
      labels_ = std::max(0, labels_ - 1);
      in_address_ = true;
      break;
    case mark::kAddressEnd:
      out_.push_back(')');
      in_address_ = false;
      break;
    case mark::kBreak:
      if (line_has_text_) {
        out_.push_back('\\');
        pending_break_ = out_.size() - 1;
        break_container_ = container_;
      }
      break;
    default:
      break;  // a block marker amid a line shows nothing
  }
}

// One character of page text (or a run of '*' or '_'), escaped as needed.
std::size_t MarkdownWriter::text_char(std::size_t i) {
  const char c = s_[i];
  line_has_text_ = true;
  if (i == escape_at_) {
    out_.push_back('\\');
    out_.push_back(c);
    return i + 1;
  }
  const char next = i + 1 < s_.size() ? s_[i + 1] : '\n';
  bool escape = false;
  switch (c) {
    case '\\': escape = next == '\n' || ascii_punct(next) || mark::is_mark(next); break;
    case '`': escape = true; break;
    case '*': case '_': {
      std::size_t end = i;
      while (end < s_.size() && s_[end] == c) ++end;
      const CharClass prev = before(i, false), after_run = after(end, false);
      const bool left = left_flanking(prev, after_run), right = right_flanking(prev, after_run);
      const bool acts = c == '*' ? (left || right)
                                 : ((left && (!right || prev == CharClass::Punctuation)) ||
                                    (right && (!left || after_run == CharClass::Punctuation)));
      for (std::size_t k = i; k < end; ++k) {
        if (acts || k == escape_at_) out_.push_back('\\');
        out_.push_back(c);
      }
      return end;
    }
    case '[': escape = labels_ > 0; break;
    case ']': escape = labels_ > 0 || next == '(' || next == ':'; break;
    case '!': escape = next == mark::kLinkOpen; break;
    case '<': escape = next != '\n' && next != ' ' && next != '\t'; break;
    case '&': escape = opens_reference(s_, i); break;
    case '#':
      if (heading_) {
        // A closing run of '#' at the heading's end would be taken away.
        std::size_t end = i;
        while (end < s_.size() && s_[end] == '#') ++end;
        const bool at_end = end >= s_.size() || s_[end] == '\n';
        const char prev = i > 0 ? s_[i - 1] : ' ';
        escape = at_end && (prev == ' ' || prev == '\t');
      }
      break;
    default: break;
  }
  if (escape) out_.push_back('\\');
  out_.push_back(c);
  return i + 1;
}

std::string MarkdownWriter::write() {
  // Bytes that need a look: marks, line ends and the punctuation that can act.
  static const auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0; c < 256; ++c) plain[static_cast<std::size_t>(c)] = true;
    for (unsigned char c : std::string_view("\n\\`*_[]!<&#\0", 12)) plain[c] = false;
    for (int c = 1; c < 0x20; ++c)
      if (mark::is_mark(static_cast<char>(c))) plain[static_cast<std::size_t>(c)] = false;
    return plain;
  }();
  out_.reserve(s_.size() + s_.size() / 16);
  std::size_t i = 0;
  bool line_start = true;
  while (i < s_.size()) {
    if (line_start) {
      line_start = false;
      line_has_text_ = false;
      i = prefix(i);
      escape_at_ = heading_ || in_code_ ? std::string_view::npos : line_start_escape(i);
      continue;
    }
    const char c = s_[i];
    if (skip_address_ && c != mark::kAddressEnd) {
      ++i;
      continue;
    }
    if (c == '\n') {
      ++i;
      if (in_code_) {
        // A code span goes on past the line end, which it reads as a blank.
        code_.push_back(' ');
        while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == mark::kQuote || s_[i] == mark::kIndent))
          ++i;
        continue;
      }
      out_.push_back('\n');
      line_start = true;
      continue;
    }
    if (c == mark::kCodeClose && in_code_) {
      // Code right after code (unwritten marks between): two spans would
      // touch and read as neither, so the first goes on.
      std::size_t j = i + 1, seen = emphasis_seen_;
      while (j < s_.size() && mark::is_emphasis(s_[j]) && seen < keep_.size() && keep_[seen] == 0) ++j, ++seen;
      if (j < s_.size() && s_[j] == mark::kCodeOpen) {
        emphasis_seen_ = seen;
        i = j + 1;
        continue;
      }
    }
    if (mark::is_mark(c)) {
      write_mark(c);
      ++i;
      continue;
    }
    if (in_code_ || in_address_) {
      (in_code_ ? code_ : out_).push_back(c);
      ++i;
      continue;
    }
    if (c == '\0') {
      // A code block's placeholder stays as it is; any other NUL is text.
      constexpr std::string_view kTag = "PRE_BLOCK_";
      std::size_t to = i + 1;
      if (s_.substr(i + 1).starts_with(kTag)) {
        std::size_t k = i + 1 + kTag.size();
        while (k < s_.size() && ascii_digit(s_[k])) ++k;
        if (k < s_.size() && s_[k] == '\0' && k > i + 1 + kTag.size()) to = k + 1;
      }
      out_.append(s_.substr(i, to - i));
      line_has_text_ = true;
      i = to;
      continue;
    }
    if (kPlain[static_cast<unsigned char>(c)] && i != escape_at_) {
      std::size_t end = i + 1;
      while (end < s_.size() && kPlain[static_cast<unsigned char>(s_[end])] && end != escape_at_) ++end;
      out_.append(s_.substr(i, end - i));
      line_has_text_ = true;
      i = end;
      continue;
    }
    i = text_char(i);
  }
  if (in_code_) write_code_span();
  if (pending_break_ != std::string::npos) out_.erase(pending_break_, 1);
  return std::move(out_);
}

}  // namespace

// Tags removed (a separating one leaves a blank, so the words around it stay
// apart) and white space collapsed to single blanks.
std::string clean_inline_text(std::string_view s) { return join_words(drop_tags(s)); }

std::optional<std::string> extract_html_title(std::string_view html) {
  auto m = find_first(patterns::title, html);
  if (!m) return std::nullopt;
  return decode_html_entities(join_words(m->str(html, 1)));
}

std::string html_to_markdown(std::string_view html, bool strip_boilerplate) {
  std::string s = without_marks(html);
  replace_all_in_place(patterns::script, s, "");
  replace_all_in_place(patterns::style, s, "");
  replace_all_in_place(patterns::comment, s, "");
  if (strip_boilerplate) {
    for (const FixedPattern* p : {&patterns::nav, &patterns::header, &patterns::footer, &patterns::aside}) {
      replace_all_in_place(*p, s, "");
    }
  }
  std::vector<std::string> blocks;
  replace_all_with_in_place(patterns::md_pre, s, [&](const Match& m, std::string_view subj) {
    blocks.push_back(code_block(m.str(subj, 1)));
    return fmt::format("\n\n{}\n\n", placeholder(blocks.size() - 1));
  });
  for (int level = 1; level <= 6; ++level) {
    replace_all_with_in_place(patterns::md_heading[level - 1], s, [level](const Match& m, std::string_view subj) {
      return fmt::format("\n\n{} {}\n\n", std::string(static_cast<std::size_t>(level), mark::kHeading),
                         trimmed(clean_inline_text(m.str(subj, 1))));
    });
  }
  s = render_innermost_first(s, patterns::md_list_tag, list_kind, list);
  replace_all_with_in_place(patterns::md_bold, s, [](const Match& m, std::string_view subj) {
    return emphasis(m.str(subj, 1), mark::kStrongOpen, mark::kStrongClose);
  });
  replace_all_with_in_place(patterns::md_italic, s, [](const Match& m, std::string_view subj) {
    return emphasis(m.str(subj, 1), mark::kEmOpen, mark::kEmClose);
  });
  replace_all_with_in_place(patterns::md_code, s, [](const Match& m, std::string_view subj) {
    const std::string_view code = m.str(subj, 1);
    return code.empty() ? std::string() : fmt::format("{}{}{}", mark::kCodeOpen, code, mark::kCodeClose);
  });
  replace_all_with_in_place(patterns::md_link, s, [](const Match& m, std::string_view subj) {
    const std::string href = decode_html_attribute(attribute(m, subj, 1));
    // An image inside the link is its label.
    const std::string label_html = replace_all_with(patterns::md_img, m.str(subj, 4), image);
    std::string label = trimmed(clean_inline_text(label_html));
    if (label.empty()) label = escape_references(href);
    return fmt::format("{}{}{}{}{}", mark::kLinkOpen, label, mark::kLabelEnd, address(href), mark::kAddressEnd);
  });
  replace_all_with_in_place(patterns::md_img, s, image);
  s = render_innermost_first(s, patterns::md_blockquote_tag, quotation_kind,
                             [](int, std::string_view inner, bool) { return quotation(inner); });
  s = finish_block_tags(std::move(s));
  s = decode_html_entities(s);
  // Runs of blanks, then line ends trimmed, then at most one empty line.
  s = tidy_lines(s, false);
  s = MarkdownWriter(s).write();
  s = put_blocks_back(s, blocks, 0, true);
  return trimmed(s);
}

core::Document HtmlToMarkdownTransformer::transform_document(core::Document doc) const {
  const std::optional<std::string> title = extract_html_title(doc.content);
  core::Document out;
  out.content = html_to_markdown(doc.content, strip_boilerplate_);
  out.id = std::move(doc.id);
  if (keep_metadata_) out.metadata = std::move(doc.metadata);
  if (title && !title->empty()) out.metadata["title"] = *title;
  return out;
}

std::vector<core::Document> HtmlToMarkdownTransformer::transform(std::vector<core::Document> docs) const {
  for (core::Document& d : docs) d = transform_document(std::move(d));
  return docs;
}

}  // namespace qv::loaders
