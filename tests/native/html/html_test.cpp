#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "html/html.hpp"
#include "html/patterns.hpp"
#include "html/tags.hpp"
#include "text/unicode.hpp"

namespace qv::html {
namespace {

struct Case {
  const char* in;
  bool boilerplate;
  const char* out;
};

TEST(HtmlToText, Table) {
  const Case cases[] = {
      {"", false, ""},
      {"<p>a</p><p>b</p>", false, "a\n\nb"},
      {"<div><div><div>x</div></div></div>", false, "x"},
      {"a<br>b", false, "a\nb"},
      {"a<br/>b", false, "a\nb"},
      {"a<BR class=x>b", false, "a\nb"},
      {"a<pre>b", false, "a b"},
      {"a<link rel=x>b", false, "a b"},
      {"<script>var x = 1;</script>t", false, "t"},
      {"<SCRIPT type=x>a\nb</script >t", false, "t"},
      {"<script>alert(1)", false, "alert(1)"},
      {"<style>p{}</style>t", false, "t"},
      {"a<!-- c\nd -->b", false, "a b"},
      {"<nav>m</nav>body", true, "body"},
      {"<nav>m</nav>body", false, "m body"},
      {"<navbar>m</navbar>body", true, "m body"},
      {"<aside>1<aside>2</aside>3</aside>x", true, "3 x"},
      {"<header>h</header><footer>f</footer><aside>s</aside>b", true, "b"},
      // A "<" opens a tag only before a letter, "/", "!" or "?"; any other is text.
      {"1 < 2 and 3 > 2", false, "1 < 2 and 3 > 2"},
      {"a <b and c> d", false, "a d"},
      {"x <3 <= y >= z", false, "x <3 <= y >= z"},
      {"1 < 2", false, "1 < 2"},
      {"AT&amp;T", false, "AT&amp;T"},
      {"<!DOCTYPE html><html><body><h1>T</h1><p>x  \t y</p></body></html>", false, "T\n\nx y"},
      {"<ul><li>a</li><li>b</li></ul>", false, "a\n\nb"},
      {"<table><tr><td>1</td><td>2</td></tr></table>", false, "1 2"},
      {"<dl><dt>a</dt><dd>b</dd></dl>", false, "a\n\nb"},
      {"<select><option>a<option>b</select>", false, "a\nb"},
      {"<summary>a</summary>b<tdx>c", false, "a\nb c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(html_to_text(c.in, c.boilerplate), c.out) << c.in;
  }
}

TEST(NormalizeWhitespace, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\tb", "a\tb"},
      {"a \tb", "a b"},
      {"a\n\n\n\n\nb", "a\n\nb"},
      {"a\n \n \n \nb", "a\n\nb"},
      {"  a  \r\n  b  \n", "a\nb"},
      {"\u00a0a\u2003", "a"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_whitespace(in), out) << in;
}

// White-space tidying as three whole-text passes (blank runs, then every
// line trimmed, then empty-line runs): the oracle of the one-pass form.
std::string tidy_by_passes(std::string_view in, bool trim_starts) {
  std::string collapsed;
  for (std::size_t i = 0; i < in.size();) {
    std::size_t j = i;
    while (j < in.size() && (in[j] == ' ' || in[j] == '\t')) ++j;
    if (j - i >= 2) {
      collapsed.push_back(' ');
      i = j;
    } else {
      collapsed.push_back(in[i++]);
    }
  }
  std::string joined;
  bool first = true;
  for (std::string_view line : split_lines(collapsed)) {
    if (!first) joined.push_back('\n');
    first = false;
    joined.append(trim_starts ? text::trim(line) : text::trim_end(line));
  }
  std::string out;
  for (std::size_t i = 0; i < joined.size();) {
    std::size_t j = i;
    while (j < joined.size() && joined[j] == '\n') ++j;
    if (j > i) {
      out.append(std::min<std::size_t>(j - i, 2), '\n');
      i = j;
    } else {
      out.push_back(joined[i++]);
    }
  }
  return out;
}

// Every ASCII and Unicode blank, CR in and out of CRLF, control bytes that
// are not White_Space, invalid and cut-off UTF-8 beside the blanks, and long
// blank-free stretches for the word-at-a-time copy.
TEST(TidyLines, AgreesWithTheThreePasses) {
  using namespace std::string_view_literals;
  const std::string_view pieces[] = {" "sv, "  "sv, "\t"sv, " \t "sv, "\n"sv, "\n\n\n"sv, "\r"sv, "\r\n"sv, "\v"sv,
                                     "\f"sv, "\x1c"sv, "\x1f"sv, "\xc2\x85"sv, "\xc2\xa0"sv, "\xe2\x80\x83"sv,
                                     "\xe3\x80\x80"sv, "\xe2\x80\xa8"sv, "\xff"sv, "\x80"sv, "\xe2\x80"sv, "\xc3"sv,
                                     "a"sv, "\xc3\xa9"sv, "word"sv, "0123456789abcdef"sv, "\0"sv, "x y"sv,
                                     "x\ty"sv};
  std::mt19937 rng(7);
  for (int round = 0; round < 40000; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % (round % 8 == 0 ? 200 : 30));
    for (int i = 0; i < n; ++i) {
      s.append(pieces[rng() % std::size(pieces)]);
    }
    for (bool starts : {true, false}) ASSERT_EQ(tidy_lines(s, starts), tidy_by_passes(s, starts)) << s;
    ASSERT_EQ(normalize_whitespace(s), std::string(text::trim(tidy_by_passes(s, true)))) << s;
  }
}

TEST(DecodeHtmlEntities, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"&#60;&#x3c;&#x3C;", "<<<"},
      {"&#X3C;", "&#X3C;"},
      {"&#60", "&#60"},
      {"&AMP;", "&"},
      {"&Amp;", "&Amp;"},
      {"&copy;", "\u00a9"},
      // The longest name that matches; legacy names also without a semicolon.
      {"&notin;", "\u2209"},
      {"&notit;", "\u00acit;"},
      {"&copy2024", "\u00a92024"},
      {"&amp", "&"},
      {"&ampx;", "&x;"},
      {"&fjlig;", "fj"},
      {"&nbsp&nbsp;", "  "},
      {"&NonBreakingSpace;", "\u00a0"},
      {"&CounterClockwiseContourIntegral;", "\u2233"},
      {"&CounterClockwiseContourIntegralx;", "&CounterClockwiseContourIntegralx;"},
      {"&unknown;", "&unknown;"},
      {"&;&#;&#x;", "&;&#;&#x;"},
      {"&\xc3\xa9;", "&\xc3\xa9;"},
      {"&#xD800;", "&#xD800;"},
      {"&#1114112;", "&#1114112;"},
      {"&#4294967296;", "&#4294967296;"},
      {"&#00000000000065;", "A"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      // Escaped text is decoded once only.
      {"&amp;lt;", "&lt;"},
      {"&amp;#65;", "&#65;"},
      {"&amp;amp;", "&amp;"},
      {"a&nbsp;&nbsp;b", "a  b"},
      {"&quot;x&apos;", "\"x'"},
      {"&&amp;&", "&&&"},
      {"&#\xd9\xa1;", "&#\xd9\xa1;"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_html_entities(in), out) << in;
  EXPECT_EQ(decode_html_entities("&#0;"), std::string(1, '\0'));
}

TEST(DecodeHtmlAttribute, LegacyNamesBeforeEqualsOrAlphanumericsStay) {
  const std::pair<const char*, const char*> cases[] = {
      {"?a=1&copy=2", "?a=1&copy=2"},
      {"&copyx", "&copyx"},
      {"&copy9", "&copy9"},
      {"&copy.", "\u00a9."},
      {"&copy", "\u00a9"},
      {"&copy;x", "\u00a9x"},
      {"&notit;", "&notit;"},
      {"&amp;lt;", "&lt;"},
      {"&#65;=", "A="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_html_attribute(in), out) << in;
}

TEST(SeparatorOf, Table) {
  const std::pair<const char*, Separator> cases[] = {
      {"<td>", Separator::Blank},
      {"</TH >", Separator::Blank},
      {"<tr class=x>", Separator::LineBreak},
      {"</dd\n>", Separator::LineBreak},
      {"<figcaption/>", Separator::LineBreak},
      {"<tdx>", Separator::None},
      {"<figcaptiox>", Separator::None},
      {"<FIGCAPTION>", Separator::LineBreak},
      {"<figcaptions>", Separator::None},
      {"</td x>", Separator::None},
      {"<b>", Separator::None},
      {"<>", Separator::None},
      {"</>", Separator::None},
      {"<1td>", Separator::None},
      // Non-ASCII after the name: Unicode word and blank classes decide.
      {"<td\xe2\x80\x83x>", Separator::Blank},
      {"<td\xc3\xa9>", Separator::None},
      {"</td\xe2\x80\x83>", Separator::Blank},
  };
  for (const auto& [in, sep] : cases) EXPECT_EQ(separator_of(in), sep) << in;
  EXPECT_EQ(separator_of("<h2>"), Separator::LineBreak);
  EXPECT_EQ(separator_of("<h2>", false), Separator::None);
}

TEST(FixedPatterns, AllCompileOntoTheJit) {
  for (const FixedPattern* p : patterns::all()) {
    EXPECT_TRUE(p->get().jit_compiled()) << p->source();
  }
}

TEST(Passes, BacktrackingLimitEndsThePassAndKeepsTheRest) {
  text::RegexOptions tight;
  tight.match_limit = 50;
  tight.jit = false;
  const text::Regex re("<(?:a|aa)*x>", tight);
  const std::string subject = "<x> <x> <" + std::string(200, 'a') + "y> <x>";
  std::string out;
  EXPECT_NO_THROW(out = replace_all(re, ">", subject, "T"));
  // Both early tags are replaced; the pass gives up at the hostile one.
  EXPECT_EQ(out, "T T <" + std::string(200, 'a') + "y> <x>");
}

TEST(Passes, StopWhenTheGuardIsNotAhead) {
  // No closing tag after the last opener: nothing is scanned past it.
  EXPECT_EQ(html_to_text("<script>a</script>b<script>c", false), "b c");
  EXPECT_EQ(end_of_last("xx</A>yy", "</a"), 5u);
  EXPECT_EQ(end_of_last("no match", "</a"), 0u);
  EXPECT_EQ(end_of_last(">a>b", ">"), 3u);
}

// The backward search reads the text a window at a time: one match at every
// offset (so on both sides of each window's edge), none at all, and text
// dense in the guard's first character, against a plain case-folding
// reverse search.
TEST(Passes, LastGuardAcrossSearchWindows) {
  auto lower = [](std::string s) {
    for (char& c : s) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return s;
  };
  auto oracle = [&](const std::string& subject, const std::string& needle) -> std::size_t {
    const std::size_t at = lower(subject).rfind(lower(needle));
    return at == std::string::npos ? 0 : at + needle.size();
  };
  std::mt19937 rng(7);
  const std::string needles[] = {"</SCRIPT", ">", "-->", "</", "src"};
  const char alphabet[] = {'<', '<', '<', '/', 's', 'S', 'c', 'r', 'i', 'p', 't', '-', '>', 'x'};
  std::string random(1300, ' ');
  for (char& c : random) c = alphabet[rng() % sizeof alphabet];
  for (const std::string& filler : {std::string(1300, '<'), std::string(1300, 'x'), random}) {
    for (const std::string& needle : needles) {
      EXPECT_EQ(end_of_last(filler, needle), oracle(filler, needle)) << needle;
      for (std::size_t at = 0; at <= filler.size(); ++at) {
        std::string s = filler;
        s.insert(at, needle);
        EXPECT_EQ(end_of_last(s, needle), oracle(s, needle)) << needle << " at " << at;
      }
    }
  }
}

TEST(Passes, LastGuardIsFoundAcrossTheSearchWindows) {
  // The backward search reads in growing windows; a guard on either side of
  // any window edge, or only at the very start, is still the last one.
  for (std::size_t at : {0u, 1u, 62u, 63u, 64u, 65u, 190u, 191u, 192u, 193u, 4095u, 70000u}) {
    for (std::size_t after : {0u, 1u, 63u, 64u, 500u}) {
      std::string s(at, 'x');
      s += "</b";
      s += std::string(after, 'y');
      EXPECT_EQ(end_of_last(s, "</b"), at + 3) << at << " " << after;
      s[at] = '!';
      EXPECT_EQ(end_of_last(s, "</b"), 0u) << at << " " << after;
    }
  }
  // Openers dense up to the end with no guard among them.
  std::string openers(100000, '<');
  EXPECT_EQ(end_of_last(openers, "</script"), 0u);
  openers.append("/script");
  EXPECT_EQ(end_of_last(openers, "</script"), openers.size());
}

// The tag replacement as the documented sequence of passes, one pattern
// after another over the whole text: the oracle of the one-scan form.
std::string tags_by_passes(std::string s, bool headings) {
  for (const SeparatingTag& tag : separating_tags()) {
    if (tag.separator != Separator::LineBreak || (!headings && is_heading(tag.name))) continue;
    const std::string name(tag.name);
    s = replace_all(text::Regex("(?i)<" + name + "\\b[^>]*>"), ">", s, "\n");
    s = replace_all(text::Regex("(?i)</" + name + "\\s*>"), ">", s, "\n");
  }
  return normalize_whitespace(replace_all(patterns::any_tag, s, " "));
}

// Markup built to sit on every edge of the one-scan form: stray brackets,
// tags inside tags, names that only start like a block tag, upper case,
// non-ASCII names and blanks (Unicode case folding and classes), invalid
// UTF-8.
TEST(HtmlToText, TagScanAgreesWithTheSequentialPasses) {
  const char* pieces[] = {"<", ">", "</", "/", "p", "P", "pre", "br", "BR", "div", "h1", "h7", "tr", "track",
                          "li", "section", "Article", " ", "\t", "\n", "\v", "x", "_", "1", "=\"a>b\"",
                          "\xc3\xa9", "\xc5\xbf", "\xe2\x80\x83", "\xc2\xa0", "\xff", "<p>", "</p >",
                          "<b>", "<>", "a < b", "td", "dd", "table", "\xc5\xbf" "ection", "\xe2\x84\xaa", "summary"};
  std::mt19937 rng(31);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int n = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    const bool headings = (round & 1) != 0;
    // No script, style, comment or boilerplate element: only the tag passes act.
    if (headings) {
      EXPECT_EQ(html_to_text(s, false), tags_by_passes(s, true)) << s;
    } else {
      EXPECT_EQ(html_section_to_text(s), tags_by_passes(s, false)) << s;
    }
  }
}

TEST(HtmlToText, RandomMarkupNeverThrows) {
  const char* pieces[] = {"<", ">", "</", "p", "script", "nav", "&", "#", ";", "x", " ", "\n", "<!--", "-->",
                          "\"", "'", "li", "br", "\xc3\xa9", "&#65;", "&amp;"};
  std::mt19937 rng(24);
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    EXPECT_NO_THROW({
      const std::string t = html_to_text(s, (round & 1) != 0);
      decode_html_entities(t);
    });
  }
}

}  // namespace
}  // namespace qv::html
