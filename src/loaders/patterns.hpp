// The fixed regular expressions of the loaders: each is compiled once, on
// first use, and then shared read-only by every thread.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "text/regex.hpp"

namespace qv::loaders {

class FixedPattern {
 public:
  explicit constexpr FixedPattern(const char* source) : source_(source) {}
  FixedPattern(const FixedPattern&) = delete;
  FixedPattern& operator=(const FixedPattern&) = delete;

  // Compiles on first use; a pattern that does not compile is an internal fault.
  const text::Regex& get() const;
  const text::Regex& operator*() const { return get(); }
  const text::Regex* operator->() const { return &get(); }
  std::string_view source() const noexcept { return source_; }

 private:
  const char* source_;
  mutable std::once_flag once_;
  mutable const text::Regex* regex_ = nullptr;  // never freed
};

namespace patterns {
// HTML furniture removed by both conversions.
extern const FixedPattern script, style, comment, nav, header, footer, aside;
extern const FixedPattern any_tag;  // "<[^>]+>"
extern const FixedPattern numeric_reference;
extern const FixedPattern title;
// Listing and sitemap readers.
extern const FixedPattern s3_contents, s3_continuation_token, s3_is_truncated, sitemap_loc;
// Markdown conversion.
extern const FixedPattern md_pre, md_ol, md_ul, md_bold, md_italic, md_code, md_link, md_img, md_img_src,
    md_img_alt, md_blockquote, md_hr, md_br, md_p_open, md_p_close, md_div, md_span, md_li_open, md_li_close;
extern const FixedPattern md_heading[6];
// Every fixed pattern, for checks that they all compile onto the JIT.
std::span<const FixedPattern* const> all();
}  // namespace patterns

// Replaces every match left to right by `with`. A pass that hits the
// engine's backtracking limit stops there and keeps the rest as it was, so
// hostile markup degrades to text instead of failing.
std::string replace_all(const text::Regex& re, std::string_view subject, std::string_view with);

// The same with a computed replacement.
template <typename Fn>
std::string replace_all_with(const text::Regex& re, std::string_view subject, Fn&& fn) {
  std::string out;
  out.reserve(subject.size());
  std::size_t pos = 0;
  std::size_t copied = 0;
  while (pos <= subject.size()) {
    std::optional<text::Match> m;
    try {
      m = re.find(subject, pos);
    } catch (const text::RegexError&) {
      break;
    }
    if (!m) break;
    out.append(subject.substr(copied, m->start() - copied));
    out.append(fn(*m, subject));
    copied = m->end();
    pos = m->end() > m->start() ? m->end() : m->end() + 1;
  }
  if (copied < subject.size()) out.append(subject.substr(copied));
  return out;
}

}  // namespace qv::loaders
