#include "text/unicode.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/rbbi.h>
#include <unicode/uchar.h>
#include <unicode/ubidi.h>
#include <unicode/ucasemap.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace qv::text {

// ---- Properties ----

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_numeric(char32_t c) {
  const int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }
bool is_lowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }
bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool is_control(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR; }
bool is_punctuation_or_symbol(char32_t c) {
  constexpr std::uint32_t kMask = U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & kMask) != 0;
}
bool is_space_separator(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

// ---- UTF-8 ----

namespace {

// Length of the valid sequence starting at s[pos], or 0 when invalid; `bad`
// receives the length of the maximal invalid subpart (>= 1).
std::size_t sequence_length(std::string_view s, std::size_t pos, char32_t& cp, std::size_t& bad,
                            bool* truncated = nullptr) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(pos);
  const std::size_t avail = s.size() - pos;
  bad = 1;
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    need = 2;
    cp = c0 & 0x1f;
  } else if (c0 >= 0xe0 && c0 <= 0xef) {
    need = 3;
    cp = c0 & 0x0f;
    if (c0 == 0xe0) lo = 0xa0;
    if (c0 == 0xed) hi = 0x9f;
  } else if (c0 >= 0xf0 && c0 <= 0xf4) {
    need = 4;
    cp = c0 & 0x07;
    if (c0 == 0xf0) lo = 0x90;
    if (c0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= avail) {
      bad = i;
      if (truncated) *truncated = true;
      return 0;
    }
    const unsigned char ci = b(pos + i);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xbf;
    if (ci < l || ci > h) {
      bad = i;
      return 0;
    }
    cp = (cp << 6) | (ci & 0x3f);
  }
  return need;
}

// Where the run of whole eight-byte ASCII words from i ends: runs of ASCII
// go a word at a time.
std::size_t ascii_words_end(std::string_view s, std::size_t i) noexcept {
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  return i;
}

std::size_t utf8_length(char32_t c) noexcept { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Writes a scalar value's UTF-8 bytes at dst; returns the end.
char* put_utf8(char* dst, char32_t c) noexcept {
  if (c < 0x80) {
    *dst++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *dst++ = static_cast<char>(0xc0 | (c >> 6));
    *dst++ = static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    *dst++ = static_cast<char>(0xe0 | (c >> 12));
    *dst++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    *dst++ = static_cast<char>(0x80 | (c & 0x3f));
  } else {
    *dst++ = static_cast<char>(0xf0 | (c >> 18));
    *dst++ = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    *dst++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    *dst++ = static_cast<char>(0x80 | (c & 0x3f));
  }
  return dst;
}

}  // namespace

Decoded decode_utf8(std::string_view s, std::size_t pos) {
  char32_t cp = 0;
  std::size_t bad = 1;
  const std::size_t n = sequence_length(s, pos, cp, bad);
  if (n == 0) return {kReplacementChar, bad, false};
  return {cp, n, true};
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) cp = kReplacementChar;
  char buf[4];
  out.append(buf, static_cast<std::size_t>(put_utf8(buf, cp) - buf));
}

std::string encode_utf8(char32_t cp) {
  std::string s;
  append_utf8(s, cp);
  return s;
}

std::string Utf8Error::message() const {
  if (error_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", error_len, valid_up_to);
}

namespace {

static_assert(std::endian::native == std::endian::little, "the ASCII scan reads words low byte first");

inline bool continuation(unsigned char c) noexcept { return (c & 0xc0) == 0x80; }

}  // namespace

std::optional<Utf8Error> validate_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII goes eight bytes at a time, straight to the first byte that is not.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      const std::uint64_t high = w & 0x8080808080808080ull;
      if (high != 0) {
        i += static_cast<std::size_t>(__builtin_ctzll(high) / 8);  // low byte first
        break;
      }
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c0 = p[i];
    if (c0 < 0x80) {
      ++i;
      continue;
    }
    // Two- and three-byte forms without range exceptions in the second byte
    // are checked here; every other lead byte and every fault goes the long way.
    if (c0 >= 0xc2 && c0 <= 0xdf && i + 1 < n && continuation(p[i + 1])) {
      i += 2;
      continue;
    }
    if (c0 >= 0xe1 && c0 <= 0xef && c0 != 0xed && i + 2 < n && continuation(p[i + 1]) && continuation(p[i + 2])) {
      i += 3;
      continue;
    }
    char32_t cp;
    std::size_t bad;
    bool truncated = false;
    const std::size_t len = sequence_length(s, i, cp, bad, &truncated);
    if (len == 0) return Utf8Error{i, truncated ? 0 : bad};
    i += len;
  }
  return std::nullopt;
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decode_utf8(s, i);
    if (d.valid) out.append(s.data() + i, d.size);
    else out += "\xEF\xBF\xBD";
    i += d.size;
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decode_utf8(s, i).size;
  return n;
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode_utf8(s, i);
    out.push_back(d.cp);
    i += d.size;
  }
  return out;
}

std::string from_code_points(const std::vector<char32_t>& cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

std::size_t byte_offset_of_char(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (n > 0 && i < s.size()) {
    i += decode_utf8(s, i).size;
    --n;
  }
  return i;
}

bool is_char_boundary(std::string_view s, std::size_t i) {
  if (i == 0 || i == s.size()) return true;
  if (i > s.size()) return false;
  return (static_cast<unsigned char>(s[i]) & 0xc0) != 0x80;
}

std::size_t floor_char_boundary(std::string_view s, std::size_t i) {
  if (i >= s.size()) return s.size();
  while (i > 0 && !is_char_boundary(s, i)) --i;
  return i;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decode_utf8(s, i);
    if (!d.valid || !is_white_space(d.cp)) break;
    i += d.size;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && end - start < 4) --start;
    const Decoded d = decode_utf8(s, start);
    if (!d.valid || start + d.size != end || !is_white_space(d.cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

namespace {

bool needs_unicode_escape(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != U' ';
    default:
      return false;
  }
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode_utf8(text, i);
    const char32_t c = d.cp;
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (c < 0x80 && c >= 0x20 && c != 0x7f) {
          out.push_back(static_cast<char>(c));
        } else if (needs_unicode_escape(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          append_utf8(out, c);
        }
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

// ---- Case mapping and normalisation ----

namespace {

std::string valid_or_lossy(std::string_view s) { return is_valid_utf8(s) ? std::string(s) : to_utf8_lossy(s); }

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string case_map(std::string_view in, CaseFn fn) {
  const std::string src = valid_or_lossy(in);
  if (src.empty()) return {};
  UErrorCode err = U_ZERO_ERROR;
  // One map per thread: UCaseMap is not meant to be shared across threads.
  thread_local std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map(ucasemap_open("", 0, &err), ucasemap_close);
  if (!map) throw std::runtime_error("ICU case map unavailable");
  std::string out(src.size() + src.size() / 2 + 8, '\0');
  err = U_ZERO_ERROR;
  int32_t n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), src.data(),
                 static_cast<int32_t>(src.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    err = U_ZERO_ERROR;
    n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), src.data(),
           static_cast<int32_t>(src.size()), &err);
  }
  if (U_FAILURE(err)) throw std::runtime_error(fmt::format("ICU case mapping failed: {}", u_errorName(err)));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

enum class Form { Nfc, Nfkc, Nfd, Nfkd };

std::string normalize(std::string_view in, Form form) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case Form::Nfc: n = icu::Normalizer2::getNFCInstance(err); break;
    case Form::Nfkc: n = icu::Normalizer2::getNFKCInstance(err); break;
    case Form::Nfd: n = icu::Normalizer2::getNFDInstance(err); break;
    case Form::Nfkd: n = icu::Normalizer2::getNFKDInstance(err); break;
  }
  if (U_FAILURE(err) || n == nullptr) throw std::runtime_error("ICU normalizer unavailable");
  const std::string src = valid_or_lossy(in);
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  n->normalizeUTF8(0, icu::StringPiece(src.data(), static_cast<int32_t>(src.size())), sink, nullptr, err);
  if (U_FAILURE(err)) throw std::runtime_error(fmt::format("ICU normalization failed: {}", u_errorName(err)));
  return out;
}

}  // namespace

namespace {

bool is_cased(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED); }
bool is_case_ignorable(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE); }

bool is_continuation(unsigned char b) noexcept { return (b & 0xc0) == 0x80; }

// The code point that ends at byte `end`, read the way decode_utf8 reads
// forwards: every non-continuation byte starts a unit, and a continuation
// byte that no unit takes in is one of its own.
Decoded decode_before(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
  if (!is_continuation(static_cast<unsigned char>(s[start]))) {
    const Decoded d = decode_utf8(s, start);
    if (start + d.size == end) return d;
  }
  return {kReplacementChar, 1, false};
}

// decode_utf8 with the common two- and three-byte shapes read inline.
Decoded decode_fast(std::string_view s, std::size_t i) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(i);
  if (c0 >= 0xc2 && c0 <= 0xdf && i + 1 < s.size() && is_continuation(b(i + 1)))
    return {static_cast<char32_t>((c0 & 0x1f) << 6 | (b(i + 1) & 0x3f)), 2, true};
  // E0 and ED narrow their second byte's range: left to the full decoder.
  if (c0 >= 0xe1 && c0 <= 0xef && c0 != 0xed && i + 2 < s.size() && is_continuation(b(i + 1)) &&
      is_continuation(b(i + 2)))
    return {static_cast<char32_t>((c0 & 0x0f) << 12 | (b(i + 1) & 0x3f) << 6 | (b(i + 2) & 0x3f)), 3, true};
  return decode_utf8(s, i);
}

// The simple lower cases of U+0000..U+07FF (Latin, Greek, Cyrillic,
// Armenian, ...), read from ICU once.
const std::array<char32_t, 0x800>& two_byte_lower() {
  static const std::array<char32_t, 0x800> table = [] {
    std::array<char32_t, 0x800> t{};
    for (char32_t c = 0; c < t.size(); ++c) t[c] = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    return t;
  }();
  return table;
}

// Blocks without a cased letter, so without a lower-case mapping: kana,
// CJK ideographs, Yi, Lisu, Vai, Hangul syllables.
bool caseless_block(char32_t c) noexcept { return (c >= 0x3040 && c < 0xa640) || (c >= 0xac00 && c < 0xd800); }

// Capital sigma at [pos, pos + 2) is final when a cased letter comes before
// it and none after it, case-ignorable characters skipped on both sides.
bool sigma_is_final(std::string_view s, std::size_t pos) {
  std::size_t i = pos;
  bool cased_before = false;
  while (i > 0) {
    const Decoded d = decode_before(s, i);
    if (!is_case_ignorable(d.cp)) {
      cased_before = is_cased(d.cp);
      break;
    }
    i -= d.size;
  }
  if (!cased_before) return false;
  for (i = pos + 2; i < s.size();) {
    const Decoded d = decode_utf8(s, i);
    if (!is_case_ignorable(d.cp)) return !is_cased(d.cp);
    i += d.size;
  }
  return true;
}

}  // namespace

// The full lower-case mapping of a code point is its simple one except for
// U+0130 (two code points) and capital sigma (by context); the rest of the
// special cases belong to Lithuanian, Turkish and Azeri only.
void append_lower(std::string& out, std::string_view s) {
  const std::size_t base = out.size();
  out.resize(base + s.size());
  char* dst = out.data() + base;
  std::size_t i = 0;
  while (i < s.size()) {
    for (const std::size_t run = ascii_words_end(s, i); i < run; i += 8, dst += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      w = ascii_lower_word(w);
      std::memcpy(dst, &w, 8);
    }
    if (i >= s.size()) break;
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      *dst++ = static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      ++i;
      continue;
    }
    const Decoded d = decode_fast(s, i);
    char32_t lower = d.cp;
    if (d.cp == 0x130) {
      lower = 0;
    } else if (d.cp == 0x3a3) {
      lower = sigma_is_final(s, i) ? 0x3c2 : 0x3c3;
    } else if (d.valid && d.size == 2) {
      lower = two_byte_lower()[d.cp];
    } else if (d.valid && !caseless_block(d.cp)) {
      lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.cp)));
    }
    if (d.valid && lower == d.cp) {
      std::memcpy(dst, s.data() + i, d.size);
      dst += d.size;
    } else if (d.valid && lower != 0 && utf8_length(lower) == d.size) {
      dst = put_utf8(dst, lower);
    } else {
      // The mapping is longer than its source (U+0130, U+FFFD for a lone
      // byte, a few two-byte letters with three-byte lower cases).
      std::size_t at = static_cast<std::size_t>(dst - out.data());
      out.resize(at);
      if (d.cp == 0x130) out += "i\xcc\x87";
      else append_utf8(out, lower);
      at = out.size();
      out.resize(at + (s.size() - i - d.size));
      dst = out.data() + at;
    }
    i += d.size;
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
}

std::string to_lower(std::string_view s) {
  std::string out;
  append_lower(out, s);
  return out;
}
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string to_upper(std::string_view s) { return case_map(s, ucasemap_utf8ToUpper); }
std::string nfc(std::string_view s) { return normalize(s, Form::Nfc); }

// ---- Bidirectional text ----

bool has_strong_rtl(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t bad = 1;
    const std::size_t n = sequence_length(s, i, cp, bad);
    if (n == 0) {
      i += bad;
      continue;
    }
    const UCharDirection d = u_charDirection(static_cast<UChar32>(cp));
    if (d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC) return true;
    i += n;
  }
  return false;
}

std::string visual_to_logical(std::string_view line) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<int32_t>(line.size())));
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UBiDi, void (*)(UBiDi*)> bidi(ubidi_openSized(u.length(), 0, &err), ubidi_close);
  if (U_FAILURE(err) || !bidi) return std::string(line);
  ubidi_setReorderingMode(bidi.get(), UBIDI_REORDER_INVERSE_NUMBERS_AS_L);
  ubidi_setPara(bidi.get(), u.getBuffer(), u.length(), UBIDI_DEFAULT_LTR, nullptr, &err);
  if (U_FAILURE(err)) return std::string(line);
  std::u16string out(static_cast<std::size_t>(u.length()) * 2 + 8, u'\0');
  const int32_t n = ubidi_writeReordered(bidi.get(), reinterpret_cast<UChar*>(out.data()),
                                         static_cast<int32_t>(out.size()), UBIDI_REMOVE_BIDI_CONTROLS, &err);
  if (U_FAILURE(err)) return std::string(line);
  std::string result;
  icu::UnicodeString(reinterpret_cast<const UChar*>(out.data()), n).toUTF8String(result);
  return result;
}
std::string nfkc(std::string_view s) { return normalize(s, Form::Nfkc); }
std::string nfd(std::string_view s) { return normalize(s, Form::Nfd); }
std::string nfkd(std::string_view s) { return normalize(s, Form::Nfkd); }

// ---- Segmentation ----

namespace {

enum class Unit { Word, Sentence, Grapheme };

// A prototype iterator per unit, built once. The root word rules carry
// tailorings beyond UAX #29 (runs of kana and ideographs kept together for a
// dictionary, '@' as a letter, ':' not joining letters); they are rewritten
// to the plain rules so that no dictionary is ever consulted and ideographs
// break one by one.
std::unique_ptr<icu::BreakIterator> make_prototype(Unit unit) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> base;
  switch (unit) {
    case Unit::Word: base.reset(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), err)); break;
    case Unit::Sentence:
      base.reset(icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), err));
      break;
    case Unit::Grapheme:
      base.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), err));
      break;
  }
  if (U_FAILURE(err) || !base) throw std::runtime_error("ICU break iterator unavailable");
  auto* rbbi = dynamic_cast<icu::RuleBasedBreakIterator*>(base.get());
  if (rbbi == nullptr || unit != Unit::Word) return base;
  icu::UnicodeString rules = rbbi->getRules();
  const char16_t* edits[][2] = {
      {u"$ALetter=[\\p{Word_Break=ALetter}@];", u"$ALetter=[\\p{Word_Break=ALetter}];"},
      {u"$MidLetter=[\\p{Word_Break=MidLetter}-[\\:\\uFE55\\uFF1A]];", u"$MidLetter=[\\p{Word_Break=MidLetter}];"},
      {u"$Extend=[\\p{Word_Break=Extend}-$Han];", u"$Extend=[\\p{Word_Break=Extend}];"},
      {u"$ALetterPlus=[$ALetter-$dictionaryCJK[$ComplexContext-$Extend-$Control]];", u"$ALetterPlus=[$ALetter];"},
      {u"$HangulSyllable$HangulSyllable{200};", u""},
      {u"$KanaKanji$KanaKanji{400};", u""},
      // A variable of this name marks dictionary characters.
      {u"$dictionary", u"$nodictionary"},
  };
  for (const auto& e : edits) rules.findAndReplace(icu::UnicodeString(e[0]), icu::UnicodeString(e[1]));
  UParseError perr;
  err = U_ZERO_ERROR;
  auto plain = std::make_unique<icu::RuleBasedBreakIterator>(rules, perr, err);
  if (U_FAILURE(err)) return base;
  return plain;
}

icu::BreakIterator& iterator_for(Unit unit) {
  static std::once_flag once[3];
  static std::unique_ptr<icu::BreakIterator> protos[3];
  const int i = static_cast<int>(unit);
  std::call_once(once[i], [&] { protos[i] = make_prototype(unit); });
  thread_local std::unique_ptr<icu::BreakIterator> mine[3];
  if (!mine[i]) mine[i].reset(protos[i]->clone());
  return *mine[i];
}

std::vector<std::size_t> boundaries(std::string_view in, Unit unit) {
  std::vector<std::size_t> out{0};
  if (in.empty()) return out;
  const std::string lossy = is_valid_utf8(in) ? std::string() : to_utf8_lossy(in);
  // Invalid input is segmented as its lossy form; offsets then refer to it
  // only when they coincide, so map through the valid text.
  const std::string_view s = lossy.empty() ? in : std::string_view(lossy);
  UErrorCode err = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &err);
  if (U_FAILURE(err)) throw std::runtime_error("ICU text open failed");
  icu::BreakIterator& it = iterator_for(unit);
  it.setText(ut, err);
  if (U_FAILURE(err)) {
    utext_close(ut);
    throw std::runtime_error("ICU break iterator setText failed");
  }
  for (int32_t b = it.next(); b != icu::BreakIterator::DONE; b = it.next()) {
    out.push_back(static_cast<std::size_t>(b));
  }
  // Detach before the text goes away.
  it.setText(icu::UnicodeString());
  utext_close(ut);
  if (out.back() != s.size()) out.push_back(s.size());
  if (!lossy.empty()) {
    // Offsets into the lossy text: map back by walking both texts.
    std::vector<std::size_t> mapped;
    mapped.reserve(out.size());
    std::size_t i = 0, j = 0, k = 0;
    while (k < out.size()) {
      if (out[k] <= j) {
        mapped.push_back(i);
        ++k;
        continue;
      }
      const Decoded d = decode_utf8(in, i);
      j += d.valid ? d.size : 3;
      i += d.size;
    }
    return mapped;
  }
  return out;
}

}  // namespace

std::vector<std::size_t> word_boundaries(std::string_view s) { return boundaries(s, Unit::Word); }
std::vector<std::size_t> sentence_boundaries(std::string_view s) { return boundaries(s, Unit::Sentence); }
std::vector<std::size_t> grapheme_boundaries(std::string_view s) { return boundaries(s, Unit::Grapheme); }

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  const auto b = word_boundaries(s);
  for (std::size_t k = 1; k < b.size(); ++k) {
    const std::string_view seg = s.substr(b[k - 1], b[k] - b[k - 1]);
    for (std::size_t i = 0; i < seg.size();) {
      const Decoded d = decode_utf8(seg, i);
      if (d.valid && is_alphanumeric(d.cp)) {
        out.push_back(seg);
        break;
      }
      i += d.size;
    }
  }
  return out;
}

std::vector<std::string_view> sentences(std::string_view s) {
  std::vector<std::string_view> out;
  const auto b = sentence_boundaries(s);
  for (std::size_t k = 1; k < b.size(); ++k) out.push_back(s.substr(b[k - 1], b[k] - b[k - 1]));
  return out;
}

}  // namespace qv::text
