#include "loaders/patterns.hpp"

#include <fmt/format.h>

#include "core/error.hpp"

namespace qv::loaders {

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

std::string replace_all(const text::Regex& re, std::string_view subject, std::string_view with) {
  return replace_all_with(re, subject, [with](const text::Match&, std::string_view) { return with; });
}

namespace patterns {

const FixedPattern script("(?is)<script\\b[^>]*>.*?</script\\s*>");
const FixedPattern style("(?is)<style\\b[^>]*>.*?</style\\s*>");
const FixedPattern comment("(?s)<!--.*?-->");
const FixedPattern nav("(?is)<nav\\b[^>]*>.*?</nav\\s*>");
const FixedPattern header("(?is)<header\\b[^>]*>.*?</header\\s*>");
const FixedPattern footer("(?is)<footer\\b[^>]*>.*?</footer\\s*>");
const FixedPattern aside("(?is)<aside\\b[^>]*>.*?</aside\\s*>");
const FixedPattern any_tag("<[^>]+>");
const FixedPattern numeric_reference("&#(?:(?P<dec>\\d+)|x(?P<hex>[0-9a-fA-F]+));");
const FixedPattern title("(?is)<title\\b[^>]*>(.*?)</title\\s*>");

const FixedPattern s3_contents("(?s)<Contents>(.*?)</Contents>");
const FixedPattern s3_continuation_token("(?s)<NextContinuationToken>(.*?)</NextContinuationToken>");
const FixedPattern s3_is_truncated("(?s)<IsTruncated>(.*?)</IsTruncated>");
const FixedPattern sitemap_loc("(?is)<loc[^>]*>\\s*([^<]+?)\\s*</loc>");

const FixedPattern md_pre("(?is)<pre\\b[^>]*>(.*?)</pre\\s*>");
const FixedPattern md_heading[6] = {
    FixedPattern("(?is)<h1\\b[^>]*>(.*?)</h1\\s*>"), FixedPattern("(?is)<h2\\b[^>]*>(.*?)</h2\\s*>"),
    FixedPattern("(?is)<h3\\b[^>]*>(.*?)</h3\\s*>"), FixedPattern("(?is)<h4\\b[^>]*>(.*?)</h4\\s*>"),
    FixedPattern("(?is)<h5\\b[^>]*>(.*?)</h5\\s*>"), FixedPattern("(?is)<h6\\b[^>]*>(.*?)</h6\\s*>"),
};
const FixedPattern md_ol("(?is)<ol\\b[^>]*>(.*?)</ol\\s*>");
const FixedPattern md_ul("(?is)<ul\\b[^>]*>(.*?)</ul\\s*>");
const FixedPattern md_bold("(?is)<(?:strong|b)\\b[^>]*>(.*?)</(?:strong|b)\\s*>");
const FixedPattern md_italic("(?is)<(?:em|i)\\b[^>]*>(.*?)</(?:em|i)\\s*>");
const FixedPattern md_code("(?is)<code\\b[^>]*>(.*?)</code\\s*>");
const FixedPattern md_link("(?is)<a\\b[^>]*?href\\s*=\\s*[\"']([^\"']*)[\"'][^>]*>(.*?)</a\\s*>");
const FixedPattern md_img("(?is)<img\\b([^>]*)/?>");
const FixedPattern md_img_src("(?i)src\\s*=\\s*[\"']([^\"']*)[\"']");
const FixedPattern md_img_alt("(?i)alt\\s*=\\s*[\"']([^\"']*)[\"']");
const FixedPattern md_blockquote("(?is)<blockquote\\b[^>]*>(.*?)</blockquote\\s*>");
const FixedPattern md_hr("(?i)<hr\\b[^>]*/?>");
const FixedPattern md_br("(?i)<br\\b[^>]*/?>");
const FixedPattern md_p_open("(?i)<p\\b[^>]*>");
const FixedPattern md_p_close("(?i)</p\\s*>");
const FixedPattern md_div("(?i)</?div\\b[^>]*>");
const FixedPattern md_span("(?i)</?span\\b[^>]*>");
const FixedPattern md_li_open("(?is)<li\\b[^>]*>");
const FixedPattern md_li_close("(?i)</li\\s*>");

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
}  // namespace qv::loaders
