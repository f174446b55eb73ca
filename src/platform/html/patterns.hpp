// The fixed regular expressions of the loaders: each is compiled once, on
// first use, and then shared read-only by every thread.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "text/regex.hpp"

namespace qv::html {

class FixedPattern {
 public:
  // `guard`: text every match contains (ASCII case ignored). A pass stops
  // once it no longer occurs ahead, which keeps hostile input from making
  // the engine rescan the rest of the text from every start.
  constexpr FixedPattern(const char* source, const char* guard) : source_(source), guard_(guard) {}
  FixedPattern(const FixedPattern&) = delete;
  FixedPattern& operator=(const FixedPattern&) = delete;

  // Compiles on first use; a pattern that does not compile is an internal fault.
  const text::Regex& get() const;
  const text::Regex& operator*() const { return get(); }
  const text::Regex* operator->() const { return &get(); }
  std::string_view source() const noexcept { return source_; }
  std::string_view guard() const noexcept { return guard_; }

 private:
  const char* source_;
  const char* guard_;
  mutable std::once_flag once_;
  mutable const text::Regex* regex_ = nullptr;  // never freed
};

namespace patterns {
// HTML furniture removed by both conversions.
extern const FixedPattern script, style, comment, nav, header, footer, aside;
// A tag opens only where a letter, "/", "!" or "?" follows "<", as HTML reads
// it; any other "<" is text.
extern const FixedPattern any_tag;  // "<[A-Za-z/!?][^>]*>"
extern const FixedPattern numeric_reference;
extern const FixedPattern title;
// Listing and sitemap readers.
extern const FixedPattern s3_contents, s3_continuation_token, s3_is_truncated, sitemap_loc;
// Markdown conversion. An attribute's value (link address, image source and
// alternative text) is one of groups 1 to 3: in double quotes, in single
// quotes or unquoted, as HTML reads it; a link's content is group 4.
extern const FixedPattern md_pre, md_bold, md_italic, md_code, md_link, md_img, md_img_src,
    md_img_alt, md_hr, md_br, md_p_open, md_p_close, md_div, md_span, md_li_open,
    md_list_tag, md_blockquote_tag;
extern const FixedPattern md_heading[6];
// Every fixed pattern, for checks that they all compile onto the JIT.
std::span<const FixedPattern* const> all();
}  // namespace patterns

// Offset just past the last occurrence of `needle` (ASCII case ignored), or
// 0 when it does not occur.
std::size_t end_of_last(std::string_view subject, std::string_view needle);

// Whether a match can still start at or after `pos`. A guard that opens a
// closing tag ("</a") must also lie beyond the first '>' ahead, where every
// such pattern's opening tag ends.
bool may_match_from(std::string_view subject, std::string_view guard, std::size_t guard_end, std::size_t pos);

// Replaces every match left to right with fn(match, subject) into `out`;
// false when no match ends past the start (the text stays as it is, and
// `out` holds nothing of use). A pass that hits the
// engine's backtracking limit stops there and keeps the rest as it was, so
// hostile markup degrades to text instead of failing.
template <typename Fn>
bool replace_all_into(const text::Regex& re, std::string_view guard, std::string_view subject, Fn&& fn,
                      std::string& out) {
  const std::size_t guard_end = end_of_last(subject, guard);
  std::size_t pos = 0;
  std::size_t copied = 0;
  while (pos <= subject.size() && may_match_from(subject, guard, guard_end, pos)) {
    std::optional<text::Match> m;
    try {
      m = re.find(subject, pos);
    } catch (const text::RegexError&) {
      break;
    }
    if (!m) break;
    if (copied == 0 && out.empty()) out.reserve(subject.size());
    out.append(subject.substr(copied, m->start() - copied));
    out.append(fn(*m, subject));
    copied = m->end();
    pos = m->end() > m->start() ? m->end() : m->end() + 1;
  }
  if (copied == 0) return false;
  if (copied < subject.size()) out.append(subject.substr(copied));
  return true;
}

template <typename Fn>
std::string replace_all_with(const text::Regex& re, std::string_view guard, std::string_view subject, Fn&& fn) {
  std::string out;
  if (!replace_all_into(re, guard, subject, std::forward<Fn>(fn), out)) return std::string(subject);
  return out;
}

template <typename Fn>
std::string replace_all_with(const FixedPattern& p, std::string_view subject, Fn&& fn) {
  return replace_all_with(p.get(), p.guard(), subject, std::forward<Fn>(fn));
}

// The same in place: a text the pattern does not match is not copied.
template <typename Fn>
void replace_all_with_in_place(const FixedPattern& p, std::string& s, Fn&& fn) {
  std::string out;
  if (replace_all_into(p.get(), p.guard(), s, std::forward<Fn>(fn), out)) s = std::move(out);
}
void replace_all_in_place(const FixedPattern& p, std::string& s, std::string_view with);

// The same with a fixed replacement text.
std::string replace_all(const text::Regex& re, std::string_view guard, std::string_view subject,
                        std::string_view with);
std::string replace_all(const FixedPattern& p, std::string_view subject, std::string_view with);

// Searches of one pattern through one text: where the guard last occurs is
// found once, not again for every search, which would cost the length of
// the text after that place each time.
class Finder {
 public:
  Finder(const FixedPattern& p, std::string_view subject)
      : p_(p), subject_(subject), guard_end_(end_of_last(subject, p.guard())) {}
  // The first match at or after `from`; none also when the engine gives up.
  std::optional<text::Match> find(std::size_t from) const;

 private:
  const FixedPattern& p_;
  std::string_view subject_;
  std::size_t guard_end_;
};

// Calls fn(match) for every match, left to right, not overlapping; the scan
// ends where the guard rules out further matches or the engine gives up.
template <typename Fn>
void for_each_match(const FixedPattern& p, std::string_view subject, Fn&& fn) {
  const Finder finder(p, subject);
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    const std::optional<text::Match> m = finder.find(pos);
    if (!m) return;
    fn(*m);
    pos = m->end() > m->start() ? m->end() : m->end() + 1;
  }
}

// The first match at or after `from`; none also when the engine gives up.
std::optional<text::Match> find_first(const FixedPattern& p, std::string_view subject, std::size_t from = 0);

}  // namespace qv::html
