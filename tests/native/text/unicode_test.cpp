// UTF-8 helpers, properties, case mapping, normalisation and segmentation.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <optional>
#include <random>

#include "text/unicode.hpp"

namespace text = qv::text;

namespace {

std::vector<std::string> pieces(std::string_view s, const std::vector<std::size_t>& b) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < b.size(); ++i) out.emplace_back(s.substr(b[i - 1], b[i] - b[i - 1]));
  return out;
}

TEST(Utf8, DecodeAndEncode) {
  const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  EXPECT_EQ(text::code_points(s), (std::vector<char32_t>{U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}));
  EXPECT_EQ(text::from_code_points(text::code_points(s)), s);
  EXPECT_EQ(text::char_count(s), 4u);
  EXPECT_EQ(text::byte_offset_of_char(s, 2), 3u);
  EXPECT_EQ(text::byte_offset_of_char(s, 9), s.size());
  EXPECT_EQ(text::encode_utf8(0xd800), "\xef\xbf\xbd");
  EXPECT_EQ(text::floor_char_boundary(s, 5), 3u);
  EXPECT_TRUE(text::is_char_boundary(s, 6));
  EXPECT_FALSE(text::is_char_boundary(s, 7));
}

TEST(Utf8, Validation) {
  const struct {
    std::string in;
    const char* message;  // nullptr: valid
  } cases[] = {
      {"plain \xc3\xa9", nullptr},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"ab\xc3", "incomplete utf-8 byte sequence from index 2"},
      {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    const auto err = text::validate_utf8(c.in);
    if (c.message == nullptr) {
      EXPECT_FALSE(err.has_value()) << c.in;
    } else {
      ASSERT_TRUE(err.has_value()) << c.in;
      EXPECT_EQ(err->message(), c.message);
    }
  }
  EXPECT_EQ(text::to_utf8_lossy("a\xff" "b\xe2\x82"), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
  EXPECT_EQ(text::char_count("a\xff" "b"), 3u);
}

TEST(Properties, WhiteSpaceAndClasses) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\u000b', U'\u0085', U'\u00a0', U'\u2003', U'\u2028', U'\u3000'}) {
    EXPECT_TRUE(text::is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U'a', U'\u200b', U'\u180e', U'\ufeff'}) EXPECT_FALSE(text::is_white_space(c));
  EXPECT_TRUE(text::is_alphanumeric(U'\u00e9'));
  EXPECT_TRUE(text::is_alphanumeric(U'\u0663'));  // Arabic-Indic three
  EXPECT_TRUE(text::is_numeric(U'\u00bd'));
  EXPECT_FALSE(text::is_alphanumeric(U'_'));
  EXPECT_TRUE(text::is_uppercase(U'\u00c9'));
  EXPECT_TRUE(text::is_lowercase(U'\u00df'));
  EXPECT_TRUE(text::is_control(U'\u007f'));
  // Punctuation or symbol (P*, S*) and space separators (Zs).
  for (char32_t c : {U'!', U'_', U'$', U'+', U'\u201c', U'\u00a7', U'\u20ac', U'\u2014'})
    EXPECT_TRUE(text::is_punctuation_or_symbol(c)) << static_cast<std::uint32_t>(c);
  for (char32_t c : {U'a', U'1', U' ', U'\u00e9'}) EXPECT_FALSE(text::is_punctuation_or_symbol(c));
  EXPECT_TRUE(text::is_space_separator(U'\u00a0'));
  EXPECT_TRUE(text::is_space_separator(U'\u3000'));
  EXPECT_FALSE(text::is_space_separator(U'\t'));
  EXPECT_FALSE(text::is_space_separator(U'\u2028'));
}

TEST(Trim, UnicodeWhiteSpace) {
  EXPECT_EQ(text::trim("\u3000\t hi there \u00a0\n"), "hi there");
  EXPECT_EQ(text::trim_start("  x "), "x ");
  EXPECT_EQ(text::trim_end("  x \u2029"), "  x");
  EXPECT_EQ(text::trim("\u200bx\u200b"), "\u200bx\u200b");
  EXPECT_EQ(text::trim(" \t "), "");
}

TEST(Case, FullMappings) {
  const struct {
    const char* in;
    const char* lower;
    const char* upper;
  } cases[] = {
      {"Hello World", "hello world", "HELLO WORLD"},
      {"stra\u00dfe", "stra\u00dfe", "STRASSE"},
      {"\u0130stanbul", "i\u0307stanbul", "\u0130STANBUL"},
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2", "\u039f\u0394\u039f\u03a3"},
      {"\ufb01", "\ufb01", "FI"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::to_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(text::to_upper(c.in), c.upper) << c.in;
  }
}

TEST(Normalization, Forms) {
  const std::string composed = "\u00e9";
  const std::string decomposed = "e\u0301";
  EXPECT_EQ(text::nfc(decomposed), composed);
  EXPECT_EQ(text::nfd(composed), decomposed);
  EXPECT_EQ(text::nfkc("\ufb01\u2460"), "fi1");
  EXPECT_EQ(text::nfkd("\u00e9\ufb01"), "e\u0301fi");
  EXPECT_EQ(text::nfc("plain"), "plain");
}

TEST(Segmentation, Words) {
  const std::string s = "Hello, world! It's 3.5 e\u0301t\u00e9s.";
  EXPECT_EQ(pieces(s, text::word_boundaries(s)),
            (std::vector<std::string>{"Hello", ",", " ", "world", "!", " ", "It's", " ", "3.5", " ",
                                      "e\u0301t\u00e9s", "."}));
  std::vector<std::string> words;
  for (auto w : text::words(s)) words.emplace_back(w);
  EXPECT_EQ(words, (std::vector<std::string>{"Hello", "world", "It's", "3.5", "e\u0301t\u00e9s"}));
  EXPECT_EQ(text::word_boundaries(""), (std::vector<std::size_t>{0}));
}

TEST(Segmentation, NoDictionary) {
  // Without a dictionary, ideographs break one by one.
  const std::string han = "\u4f60\u597d\u4e16\u754c";
  EXPECT_EQ(text::word_boundaries(han), (std::vector<std::size_t>{0, 3, 6, 9, 12}));
  // Plain rules: '@' is no letter, ':' joins letters, kana runs split.
  const std::string mail = "user@example.com a:b";
  EXPECT_EQ(pieces(mail, text::word_boundaries(mail)),
            (std::vector<std::string>{"user", "@", "example.com", " ", "a:b"}));
  const std::string kana = "\u3072\u3089\u304c\u306a";
  EXPECT_EQ(text::word_boundaries(kana).size(), 5u);
}

TEST(Segmentation, SentencesAndGraphemes) {
  const std::string s = "One. Two? Three!  Four";
  std::vector<std::string> got;
  for (auto p : text::sentences(s)) got.emplace_back(p);
  EXPECT_EQ(got, (std::vector<std::string>{"One. ", "Two? ", "Three!  ", "Four"}));
  const std::string g = "e\u0301\U0001F1FA\U0001F1F8x";
  EXPECT_EQ(text::grapheme_boundaries(g), (std::vector<std::size_t>{0, 3, 11, 12}));
}

TEST(Segmentation, InvalidBytesKeepOffsetsIntoInput) {
  const std::string s = "ab \xff cd";
  const auto b = text::word_boundaries(s);
  EXPECT_EQ(b.front(), 0u);
  EXPECT_EQ(b.back(), s.size());
  for (std::size_t x : b) EXPECT_LE(x, s.size());
  EXPECT_EQ(pieces(s, b).front(), "ab");
}

}  // namespace

TEST(Utf8, ValidationFindsTheFirstBadByteInLongAsciiRuns) {
  for (std::size_t at : {0u, 7u, 8u, 9u, 15u, 16u, 63u, 100u}) {
    std::string s(120, 'a');
    s[at] = '\xff';
    const auto err = qv::text::validate_utf8(s);
    ASSERT_TRUE(err.has_value()) << at;
    EXPECT_EQ(err->valid_up_to, at);
    EXPECT_EQ(err->error_len, 1u);
  }
  std::string cut(40, 'b');
  cut += "\xe2\x82";
  EXPECT_EQ(qv::text::validate_utf8(cut)->error_len, 0u);
  std::string ok(64, 'c');
  ok += "\xe2\x82\xac";
  ok.append(9, 'd');
  EXPECT_FALSE(qv::text::validate_utf8(ok).has_value());
}

namespace {

// Where the well-formed byte sequences table first fails: the offset and the
// length of the maximal bad subpart there, 0 when the text ends inside it.
std::optional<std::pair<std::size_t, std::size_t>> first_fault(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c0 = static_cast<unsigned char>(s[i]);
    if (c0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c0 >= 0xc2 && c0 <= 0xdf) need = 2;
    else if (c0 == 0xe0) need = 3, lo = 0xa0;
    else if (c0 == 0xed) need = 3, hi = 0x9f;
    else if (c0 >= 0xe1 && c0 <= 0xef) need = 3;
    else if (c0 == 0xf0) need = 4, lo = 0x90;
    else if (c0 == 0xf4) need = 4, hi = 0x8f;
    else if (c0 >= 0xf1 && c0 <= 0xf3) need = 4;
    else return std::pair{i, std::size_t{1}};
    for (std::size_t k = 1; k < need; ++k) {
      if (i + k >= s.size()) return std::pair{i, std::size_t{0}};
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xbf)) return std::pair{i, k};
    }
    i += need;
  }
  return std::nullopt;
}

}  // namespace

// ICU's own UTF-8 case mapping over the lossy text: the reference the
// per-code-point lowering has to reproduce byte for byte.
namespace {

std::string icu_lower(std::string_view in) {
  const std::string src = qv::text::to_utf8_lossy(in);
  if (src.empty()) return {};
  UErrorCode err = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &err);
  std::string out(src.size() * 3 + 8, '\0');
  const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), src.data(),
                                         static_cast<int32_t>(src.size()), &err);
  ucasemap_close(map);
  EXPECT_TRUE(U_SUCCESS(err)) << u_errorName(err);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

// Bytes drawn around every range edge of the table, among ASCII runs long
// enough for the word-at-a-time scan.
TEST(Utf8, ValidationAgreesWithTheTableOnRandomBytes) {
  const unsigned char bytes[] = {'a',  ' ',  0x00, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2,
                                 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  std::mt19937 rng(11);
  for (int round = 0; round < 200000; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      if (rng() % 4 == 0) s.append(rng() % 12, 'x');
      else s.push_back(static_cast<char>(bytes[rng() % std::size(bytes)]));
    }
    const auto want = first_fault(s);
    const auto got = qv::text::validate_utf8(s);
    ASSERT_EQ(got.has_value(), want.has_value()) << testing::PrintToString(s);
    if (got) {
      ASSERT_EQ(got->valid_up_to, want->first) << testing::PrintToString(s);
      ASSERT_EQ(got->error_len, want->second) << testing::PrintToString(s);
    }
  }
}

TEST(Case, LowerMatchesIcuOnEveryCodePoint) {
  for (char32_t c = 0; c <= 0x10ffff; ++c) {
    if (c >= 0xd800 && c <= 0xdfff) continue;
    const std::string s = qv::text::encode_utf8(c);
    ASSERT_EQ(qv::text::to_lower(s), icu_lower(s)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(Case, LowerMatchesIcuOnRandomTexts) {
  // Sigma beside cased, uncased and case-ignorable neighbours, mappings that
  // grow (U+0130, U+023A), invalid and truncated sequences, ASCII runs long
  // enough for the eight-byte path.
  const std::vector<std::string> pieces = {
      "\xce\xa3", "\xce\xa3", "A", "a", " ", "'", ".", ":", "\xcc\x81", "\xc2\xad", "\xca\xb0", "1",
      "\xe4\xb8\xad", "\xc4\xb0", "\xc8\xba", "\xe1\x8e\xa0", "\xf0\x9f\x98\x80", "\xff", "\x80", "\xe2\x82",
      "\xf0\x90\x80", "\xed\xa0\x80", "\xc0\xaf", "HELLO WORLD ", "\xe2\x80\x83", "\xce\x91", "\xc3\x89",
  };
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) s += pieces[rng() % pieces.size()];
    ASSERT_EQ(qv::text::to_lower(s), icu_lower(s)) << qv::text::quoted(s);
    std::string out = "kept";
    qv::text::append_lower(out, s);
    ASSERT_EQ(out, "kept" + icu_lower(s));
  }
}

TEST(Properties, WhiteSpaceMatchesIcuOnEveryCodePoint) {
  for (char32_t c = 0; c <= 0x10ffff; ++c)
    ASSERT_EQ(qv::text::is_white_space(c), static_cast<bool>(u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE)))
        << std::hex << static_cast<std::uint32_t>(c);
}

TEST(Bidi, DisplayOrderLinesReadInLogicalOrder) {
  // "salam alaykum" in reading order, and as a left-to-right drawing shows it.
  const std::string logical = "\u0633\u0644\u0627\u0645 \u0639\u0644\u064a\u0643\u0645";
  const std::string display = "\u0645\u0643\u064a\u0644\u0639 \u0645\u0627\u0644\u0633";
  struct Case {
    std::string display, logical;
  };
  const Case cases[] = {
      {display, logical},
      {"Title: " + display, "Title: " + logical},
      {"2024 " + display, logical + " 2024"},
      {"plain latin", "plain latin"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::visual_to_logical(c.display), c.logical) << c.display;
  EXPECT_TRUE(text::has_strong_rtl(display));
  EXPECT_TRUE(text::has_strong_rtl("x \u05d0"));
  EXPECT_FALSE(text::has_strong_rtl("caf\u00e9 \u2014 \xff"));
}
