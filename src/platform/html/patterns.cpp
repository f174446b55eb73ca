#include "html/patterns.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

inline char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool letter(char c) noexcept { return lower(c) >= 'a' && lower(c) <= 'z'; }

// Whether `needle` (ASCII case ignored) starts at `at`.
bool matches_at(std::string_view subject, std::string_view needle, std::size_t at) noexcept {
  for (std::size_t k = 0; k < needle.size(); ++k)
    if (lower(subject[at + k]) != lower(needle[k])) return false;
  return true;
}

}  // namespace

// Backwards over the text, thirty-two candidate starts at a time: a start is
// looked at closely only when two bytes of the needle (its first and third,
// or as many as it has) are there, so the brackets most guards open with
// cost nothing on their own. Every load stays inside the text, so a
// sanitizer checks only what is read and no search windows are needed.
std::size_t end_of_last(std::string_view subject, std::string_view needle) {
  if (needle.empty()) return subject.size();
  if (needle.size() > subject.size()) return 0;
  std::size_t starts = subject.size() - needle.size() + 1;  // candidate starts: [0, starts)
#if defined(__SSE2__)
  const std::size_t second = std::min<std::size_t>(needle.size() - 1, 2);
  // A letter compares with its 0x20 bit set, which folds exactly its two cases.
  auto want = [](char c) { return _mm_set1_epi8(letter(c) ? lower(c) : c); };
  auto fold = [](char c) { return _mm_set1_epi8(letter(c) ? 0x20 : 0); };
  const __m128i want0 = want(needle[0]), fold0 = fold(needle[0]);
  const __m128i want1 = want(needle[second]), fold1 = fold(needle[second]);
  const char* const data = subject.data();
  auto block = [&](std::size_t x) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + x + second));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, fold0), want0), _mm_cmpeq_epi8(_mm_or_si128(b, fold1), want1))));
  };
  while (starts >= 16) {
    const std::size_t x = starts >= 32 ? starts - 32 : starts - 16;
    std::uint32_t bits = starts >= 32 ? (block(x + 16) << 16) | block(x) : block(x);
    while (bits != 0) {
      const unsigned j = 31u - static_cast<unsigned>(__builtin_clz(bits));
      if (matches_at(subject, needle, x + j)) return x + j + needle.size();
      bits &= ~(std::uint32_t{1} << j);
    }
    starts = x;
  }
#endif
  while (starts > 0) {
    --starts;
    if (matches_at(subject, needle, starts)) return starts + needle.size();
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

void replace_all_in_place(const FixedPattern& p, std::string& s, std::string_view with) {
  replace_all_with_in_place(p, s, [with](const text::Match&, std::string_view) { return with; });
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
const FixedPattern any_tag("<[A-Za-z/!?][^>]*>", ">");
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
const FixedPattern md_bold("(?is)<(?:strong|b)\\b[^>]*>(.*?)</(?:strong|b)\\s*>", "</");
const FixedPattern md_italic("(?is)<(?:em|i)\\b[^>]*>(.*?)</(?:em|i)\\s*>", "</");
const FixedPattern md_code("(?is)<code\\b[^>]*>(.*?)</code\\s*>", "</code");
const FixedPattern md_link("(?is)<a\\b[^>]*?href\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s\"'=<>`]+))[^>]*>(.*?)</a\\s*>", "</a");
const FixedPattern md_img("(?is)<img\\b([^>]*)/?>", ">");
const FixedPattern md_img_src("(?i)src\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s\"'=<>`]+))", "src");
const FixedPattern md_img_alt("(?i)alt\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s\"'=<>`]+))", "alt");
const FixedPattern md_hr("(?i)<hr\\b[^>]*/?>", ">");
const FixedPattern md_br("(?i)<br\\b[^>]*/?>\\s*", ">");
const FixedPattern md_p_open("(?i)<p\\b[^>]*>", ">");
const FixedPattern md_p_close("(?i)</p\\s*>", ">");
const FixedPattern md_div("(?i)</?div\\b[^>]*>", ">");
const FixedPattern md_span("(?i)</?span\\b[^>]*>", ">");
const FixedPattern md_li_open("(?is)<li\\b[^>]*>", ">");
const FixedPattern md_list_tag("(?i)</?(?:ul|ol)\\b[^>]*>", ">");
const FixedPattern md_blockquote_tag("(?i)</?blockquote\\b[^>]*>", ">");

std::span<const FixedPattern* const> all() {
  static const FixedPattern* const list[] = {
      &script, &style, &comment, &nav, &header, &footer, &aside, &any_tag, &numeric_reference, &title,
      &s3_contents, &s3_continuation_token, &s3_is_truncated, &sitemap_loc, &md_pre, &md_heading[0],
      &md_heading[1], &md_heading[2], &md_heading[3], &md_heading[4], &md_heading[5],
      &md_bold, &md_italic, &md_code, &md_link, &md_img, &md_img_src, &md_img_alt, &md_hr,
      &md_br, &md_p_open, &md_p_close, &md_div, &md_span, &md_li_open,
      &md_list_tag, &md_blockquote_tag,
  };
  return list;
}

}  // namespace patterns
}  // namespace qv::html
