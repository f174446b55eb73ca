#include "html/patterns.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "error/error.hpp"

namespace qv::html {

const text::Regex& FixedPattern::get() const {
  std::call_once(once_, [this] {
    try {
      regex_ = new text::Regex(source_);
    } catch (const text::RegexError& e) {
      throw InternalFault(fmt::format("fixed pattern {:?} does not compile: {}", source_, e.what()));
    }
  });
  return *regex_;
}

namespace {

// The last `c` in [data, data + n), searched in windows that start small and
// double. A sanitizer checks the whole range memrchr is given, not the bytes
// it read, so one call over the rest of the text per hit would make a text
// dense with hits quadratic under it; this way each call checks about what
// it reads.
const char* last_of(const char* data, char c, std::size_t n) noexcept {
  std::size_t window = 64;
  while (n > 0) {
    const std::size_t w = std::min(window, n);
    if (const void* hit = ::memrchr(data + n - w, c, w)) return static_cast<const char*>(hit);
    n -= w;
    window *= 2;
  }
  return nullptr;
}

}  // namespace

std::size_t end_of_last(std::string_view subject, std::string_view needle) {
  if (needle.empty()) return subject.size();
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const char first = needle[0];
  const bool letter = lower(first) != first || (first >= 'a' && first <= 'z');
  std::size_t limit = subject.size();
  while (limit >= needle.size()) {
    std::size_t at;
    if (letter) {
      at = limit - needle.size();
      if (lower(subject[at]) != lower(first)) {
        --limit;
        continue;
      }
    } else {
      // Most guards start with punctuation: jump between its occurrences.
      const char* hit = last_of(subject.data(), first, limit - needle.size() + 1);
      if (hit == nullptr) return 0;
      at = static_cast<std::size_t>(hit - subject.data());
    }
    bool eq = true;
    for (std::size_t k = 1; k < needle.size() && eq; ++k) eq = lower(subject[at + k]) == lower(needle[k]);
    if (eq) return at + needle.size();
    limit = at + needle.size() - 1;
  }
  return 0;
}

bool may_match_from(std::string_view subject, std::string_view guard, std::size_t guard_end, std::size_t pos) {
  std::size_t earliest = pos;
  if (guard.starts_with("</")) {
    const std::size_t gt = subject.find('>', pos);
    if (gt == std::string_view::npos) return false;
    earliest = gt + 1;
  }
  return earliest + guard.size() <= guard_end;
}

std::string replace_all(const text::Regex& re, std::string_view guard, std::string_view subject,
                        std::string_view with) {
  return replace_all_with(re, guard, subject, [with](const text::Match&, std::string_view) { return with; });
}

std::string replace_all(const FixedPattern& p, std::string_view subject, std::string_view with) {
  return replace_all(p.get(), p.guard(), subject, with);
}

std::optional<text::Match> Finder::find(std::size_t from) const {
  if (from > subject_.size() || !may_match_from(subject_, p_.guard(), guard_end_, from)) return std::nullopt;
  try {
    return p_->find(subject_, from);
  } catch (const text::RegexError&) {
    return std::nullopt;
  }
}

std::optional<text::Match> find_first(const FixedPattern& p, std::string_view subject, std::size_t from) {
  return Finder(p, subject).find(from);
}

namespace patterns {

const FixedPattern script("(?is)<script\\b[^>]*>.*?</script\\s*>", "</script");
const FixedPattern style("(?is)<style\\b[^>]*>.*?</style\\s*>", "</style");
const FixedPattern comment("(?s)<!--.*?-->", "-->");
const FixedPattern nav("(?is)<nav\\b[^>]*>.*?</nav\\s*>", "</nav");
const FixedPattern header("(?is)<header\\b[^>]*>.*?</header\\s*>", "</header");
const FixedPattern footer("(?is)<footer\\b[^>]*>.*?</footer\\s*>", "</footer");
const FixedPattern aside("(?is)<aside\\b[^>]*>.*?</aside\\s*>", "</aside");
const FixedPattern any_tag("<[^>]+>", ">");
const FixedPattern numeric_reference("&#(?:(?P<dec>\\d+)|x(?P<hex>[0-9a-fA-F]+));", ";");
const FixedPattern title("(?is)<title\\b[^>]*>(.*?)</title\\s*>", "</title");

const FixedPattern s3_contents("(?s)<Contents>(.*?)</Contents>", "</Contents>");
const FixedPattern s3_continuation_token("(?s)<NextContinuationToken>(.*?)</NextContinuationToken>", "</NextContinuationToken>");
const FixedPattern s3_is_truncated("(?s)<IsTruncated>(.*?)</IsTruncated>", "</IsTruncated>");
const FixedPattern sitemap_loc("(?is)<loc[^>]*>\\s*([^<]+?)\\s*</loc>", "</loc>");

const FixedPattern md_pre("(?is)<pre\\b[^>]*>(.*?)</pre\\s*>", "</pre");
const FixedPattern md_heading[6] = {
    FixedPattern("(?is)<h1\\b[^>]*>(.*?)</h1\\s*>", "</h1"), FixedPattern("(?is)<h2\\b[^>]*>(.*?)</h2\\s*>", "</h2"),
    FixedPattern("(?is)<h3\\b[^>]*>(.*?)</h3\\s*>", "</h3"), FixedPattern("(?is)<h4\\b[^>]*>(.*?)</h4\\s*>", "</h4"),
    FixedPattern("(?is)<h5\\b[^>]*>(.*?)</h5\\s*>", "</h5"), FixedPattern("(?is)<h6\\b[^>]*>(.*?)</h6\\s*>", "</h6"),
};
const FixedPattern md_ol("(?is)<ol\\b[^>]*>(.*?)</ol\\s*>", "</ol");
const FixedPattern md_ul("(?is)<ul\\b[^>]*>(.*?)</ul\\s*>", "</ul");
const FixedPattern md_bold("(?is)<(?:strong|b)\\b[^>]*>(.*?)</(?:strong|b)\\s*>", "</");
const FixedPattern md_italic("(?is)<(?:em|i)\\b[^>]*>(.*?)</(?:em|i)\\s*>", "</");
const FixedPattern md_code("(?is)<code\\b[^>]*>(.*?)</code\\s*>", "</code");
const FixedPattern md_link("(?is)<a\\b[^>]*?href\\s*=\\s*[\"']([^\"']*)[\"'][^>]*>(.*?)</a\\s*>", "</a");
const FixedPattern md_img("(?is)<img\\b([^>]*)/?>", ">");
const FixedPattern md_img_src("(?i)src\\s*=\\s*[\"']([^\"']*)[\"']", "src");
const FixedPattern md_img_alt("(?i)alt\\s*=\\s*[\"']([^\"']*)[\"']", "alt");
const FixedPattern md_blockquote("(?is)<blockquote\\b[^>]*>(.*?)</blockquote\\s*>", "</blockquote");
const FixedPattern md_hr("(?i)<hr\\b[^>]*/?>", ">");
const FixedPattern md_br("(?i)<br\\b[^>]*/?>", ">");
const FixedPattern md_p_open("(?i)<p\\b[^>]*>", ">");
const FixedPattern md_p_close("(?i)</p\\s*>", ">");
const FixedPattern md_div("(?i)</?div\\b[^>]*>", ">");
const FixedPattern md_span("(?i)</?span\\b[^>]*>", ">");
const FixedPattern md_li_open("(?is)<li\\b[^>]*>", ">");
const FixedPattern md_li_close("(?i)</li\\s*>", ">");

std::span<const FixedPattern* const> all() {
  static const FixedPattern* const list[] = {
      &script, &style, &comment, &nav, &header, &footer, &aside, &any_tag, &numeric_reference, &title,
      &s3_contents, &s3_continuation_token, &s3_is_truncated, &sitemap_loc, &md_pre, &md_heading[0],
      &md_heading[1], &md_heading[2], &md_heading[3], &md_heading[4], &md_heading[5], &md_ol, &md_ul,
      &md_bold, &md_italic, &md_code, &md_link, &md_img, &md_img_src, &md_img_alt, &md_blockquote, &md_hr,
      &md_br, &md_p_open, &md_p_close, &md_div, &md_span, &md_li_open, &md_li_close,
  };
  return list;
}

}  // namespace patterns
}  // namespace qv::html
