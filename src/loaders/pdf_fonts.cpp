// Fonts: character maps, encodings and glyph names, advance widths. Built as
// C++17 with the rest of what includes qpdf (see pdf_reader.hpp).
#include "loaders/pdf_fonts.hpp"

#include <cctype>
#include <optional>
#include <unordered_map>

#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDFObjectHandle.hh>

#include "loaders/pdf_common.hpp"
#include "loaders/pdf_std_widths.hpp"
#include "text/unicode.hpp"

namespace qv::loaders::pdf {

namespace {

const char32_t kWinAnsiHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

char32_t standard(unsigned char c) {
  if (c == 0x27) return 0x2019;
  if (c == 0x60) return 0x2018;
  if (c < 0x80) return c;
  return win_ansi(c);
}

std::optional<char32_t> glyph_unicode(std::string_view name) {
  static const std::unordered_map<std::string_view, char32_t> table = [] {
    std::unordered_map<std::string_view, char32_t> t = {
        {"space", 0x20},        {"exclam", 0x21},       {"quotedbl", 0x22},    {"numbersign", 0x23},
        {"dollar", 0x24},       {"percent", 0x25},      {"ampersand", 0x26},   {"quotesingle", 0x27},
        {"quoteright", 0x2019}, {"parenleft", 0x28},    {"parenright", 0x29},  {"asterisk", 0x2A},
        {"plus", 0x2B},         {"comma", 0x2C},        {"hyphen", 0x2D},      {"period", 0x2E},
        {"slash", 0x2F},        {"zero", 0x30},         {"one", 0x31},         {"two", 0x32},
        {"three", 0x33},        {"four", 0x34},         {"five", 0x35},        {"six", 0x36},
        {"seven", 0x37},        {"eight", 0x38},        {"nine", 0x39},        {"colon", 0x3A},
        {"semicolon", 0x3B},    {"less", 0x3C},         {"equal", 0x3D},       {"greater", 0x3E},
        {"question", 0x3F},     {"at", 0x40},           {"bracketleft", 0x5B}, {"backslash", 0x5C},
        {"bracketright", 0x5D}, {"asciicircum", 0x5E},  {"underscore", 0x5F},  {"grave", 0x60},
        {"quoteleft", 0x2018},  {"braceleft", 0x7B},    {"bar", 0x7C},         {"braceright", 0x7D},
        {"asciitilde", 0x7E},   {"bullet", 0x2022},     {"endash", 0x2013},    {"emdash", 0x2014},
        {"quotedblleft", 0x201C}, {"quotedblright", 0x201D}, {"quotesinglbase", 0x201A},
        {"quotedblbase", 0x201E}, {"ellipsis", 0x2026}, {"dagger", 0x2020},    {"daggerdbl", 0x2021},
        {"Euro", 0x20AC},       {"trademark", 0x2122},  {"copyright", 0xA9},   {"registered", 0xAE},
        {"degree", 0xB0},       {"fi", 0xFB01},         {"fl", 0xFB02},        {"minus", 0x2212},
        {"nbspace", 0xA0},      {"section", 0xA7},      {"paragraph", 0xB6},   {"periodcentered", 0xB7},
        {"eacute", 0xE9},       {"egrave", 0xE8},       {"agrave", 0xE0},      {"aacute", 0xE1},
        {"ccedilla", 0xE7},     {"udieresis", 0xFC},    {"odieresis", 0xF6},   {"adieresis", 0xE4},
        {"germandbls", 0xDF},   {"ntilde", 0xF1},       {"Eacute", 0xC9},      {"oacute", 0xF3},
    };
    static const std::string letters[52] = {
        "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R",
        "S", "T", "U", "V", "W", "X", "Y", "Z", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j",
        "k", "l", "m", "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z"};
    for (const std::string& l : letters) t.emplace(l, static_cast<char32_t>(l[0]));
    return t;
  }();
  if (auto it = table.find(name); it != table.end()) return it->second;
  auto hex = [](std::string_view h) -> std::optional<char32_t> {
    if (h.empty() || h.size() > 6) return std::nullopt;
    char32_t v = 0;
    for (char c : h) {
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
  };
  if (name.substr(0, 3) == "uni" && name.size() == 7) return hex(name.substr(3));
  if (name.substr(0, 1) == "u" && name.size() >= 5 && name.size() <= 7) return hex(name.substr(1));
  return std::nullopt;
}

// A UTF-16BE byte string as UTF-8.
std::string utf16be(std::string_view b) {
  std::string out;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    char32_t u = (static_cast<unsigned char>(b[i]) << 8) | static_cast<unsigned char>(b[i + 1]);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
      const char32_t lo = (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
      if (lo >= 0xDC00 && lo < 0xE000) {
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    text::append_utf8(out, u);
  }
  return out;
}

// Hex strings and numbers of a CMap, token by token.
struct CMapTokens {
  std::string_view s;
  std::size_t i = 0;
  // Next token; hex strings come back decoded with is_hex set.
  bool next(std::string& tok, bool& is_hex) {
    while (i < s.size() && (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == '%')) {
      if (s[i] == '%') {
        while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
      } else {
        ++i;
      }
    }
    if (i >= s.size()) return false;
    tok.clear();
    is_hex = false;
    if (s[i] == '<' && (i + 1 >= s.size() || s[i + 1] != '<')) {
      ++i;
      std::string digits;
      while (i < s.size() && s[i] != '>') {
        if (std::isxdigit(static_cast<unsigned char>(s[i]))) digits.push_back(s[i]);
        ++i;
      }
      ++i;
      if (digits.size() % 2) digits.push_back('0');
      for (std::size_t k = 0; k < digits.size(); k += 2) {
        tok.push_back(static_cast<char>(std::stoi(digits.substr(k, 2), nullptr, 16)));
      }
      is_hex = true;
      return true;
    }
    if (s[i] == '[' || s[i] == ']') {
      tok.push_back(s[i++]);
      return true;
    }
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '<' && s[i] != '[' &&
           s[i] != ']') {
      tok.push_back(s[i++]);
    }
    if (tok.empty()) tok.push_back(s[i++]);
    return true;
  }
};

std::uint32_t code_of(std::string_view b) {
  std::uint32_t v = 0;
  for (unsigned char c : b.substr(0, 4)) v = (v << 8) | c;
  return v;
}

// A map target as UTF-8, cut to the longest a map may give.
std::string map_target(std::string_view utf16) {
  return utf16be(utf16.substr(0, kMaxMapTarget));
}

void set_mapping(Font& font, std::uint32_t code, std::string target) {
  if (font.to_unicode.size() + font.map_ranges.size() >= kMaxMapCodes && !font.to_unicode.count(code))
    throw PageFailure{"character map too large"};
  font.to_unicode[code] = std::move(target);
}

void parse_cmap(std::string_view data, Font& font) {
  CMapTokens t{data};
  std::string tok;
  bool hex = false;
  std::vector<std::pair<std::string, bool>> pending;
  enum { None, Char, Range, Space } mode = None;
  std::vector<std::string> operands;
  std::size_t guard = 0;
  while (t.next(tok, hex)) {
    if (++guard > 4'000'000) break;
    if (!hex && tok == "beginbfchar") {
      mode = Char;
      operands.clear();
    } else if (!hex && tok == "beginbfrange") {
      mode = Range;
      operands.clear();
    } else if (!hex && tok == "begincodespacerange") {
      mode = Space;
      operands.clear();
    } else if (!hex && (tok == "endbfchar" || tok == "endbfrange" || tok == "endcodespacerange")) {
      mode = None;
    } else if (mode == Space && hex) {
      operands.push_back(tok);
      if (operands.size() == 2) {
        if (operands[0].size() >= 2) font.two_byte = true;
        operands.clear();
      }
    } else if (mode == Char && hex) {
      operands.push_back(tok);
      if (operands.size() == 2) {
        if (operands[0].size() >= 2) font.two_byte = true;
        set_mapping(font, code_of(operands[0]), map_target(operands[1]));
        operands.clear();
      }
    } else if (mode == Range) {
      if (hex) {
        operands.push_back(tok);
      } else if (tok == "[") {
        operands.push_back("[");
      } else if (tok == "]") {
        // lo hi [ d0 d1 ... ]
        if (operands.size() >= 3 && operands[2] == "[") {
          const std::uint32_t lo = code_of(operands[0]);
          if (operands[0].size() >= 2) font.two_byte = true;
          for (std::size_t k = 3; k < operands.size() && k - 3 < 65536; ++k)
            set_mapping(font, lo + static_cast<std::uint32_t>(k - 3), map_target(operands[k]));
        }
        operands.clear();
        continue;
      }
      if (operands.size() == 3 && operands[2] != "[") {
        const std::uint32_t lo = code_of(operands[0]), hi = code_of(operands[1]);
        if (operands[0].size() >= 2) font.two_byte = true;
        // Kept as a range: spelled out, a map over the whole code space
        // costs megabytes per font, for the life of the file.
        if (lo <= hi) {
          if (font.to_unicode.size() + font.map_ranges.size() >= kMaxMapCodes)
            throw PageFailure{"character map too large"};
          font.map_ranges.push_back({lo, std::min(hi, lo + 65535), operands[2].substr(0, kMaxMapTarget)});
        }
        operands.clear();
      }
    }
  }
}

// The standard face a font without widths names: an index into
// kStandardWidths, kCourier, or -1 for none known.
constexpr int kCourier = 6;
int standard_face(std::string name) {
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  // A subset's tag ("ABCDEF+") is no part of the face's name.
  if (name.size() > 7 && name[6] == '+') name.erase(0, 7);
  const auto starts = [&](const char* p) { return name.rfind(p, 0) == 0; };
  const auto has = [&](const char* w) { return name.find(w) != std::string::npos; };
  const bool bold = has("Bold");
  const bool italic = has("Italic") || has("Oblique");
  if (starts("Courier")) return kCourier;
  if (starts("Helvetica") || starts("Arial")) return bold ? 1 : 0;
  if (starts("Times")) return bold ? (italic ? 5 : 3) : (italic ? 4 : 2);
  return -1;
}

int win_ansi_code(char32_t u) {
  if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) return static_cast<int>(u);
  for (int k = 0; k < 32; ++k)
    if (kWinAnsiHigh[k] == u) return 0x80 + k;
  return -1;
}

void load_cid_widths(QPDFObjectHandle dict, Font& f) {
  QPDFObjectHandle enc = dict.getKey("/Encoding");
  // Only under the identity encodings is a code its glyph's number.
  if (!enc.isName() || (enc.getName() != "/Identity-H" && enc.getName() != "/Identity-V")) return;
  QPDFObjectHandle kids = dict.getKey("/DescendantFonts");
  if (!kids.isArray() || kids.getArrayNItems() < 1) return;
  QPDFObjectHandle cid = kids.getArrayItem(0);
  if (!cid.isDictionary()) return;
  if (cid.getKey("/DW").isNumber()) f.default_width = finite_or_zero(cid.getKey("/DW").getNumericValue()) / 1000;
  QPDFObjectHandle w = cid.getKey("/W");
  const int n = w.isArray() ? w.getArrayNItems() : 0;
  for (int k = 0; k + 1 < n && f.cid_widths.size() < kMaxMapCodes;) {
    QPDFObjectHandle first = w.getArrayItem(k), next = w.getArrayItem(k + 1);
    if (!first.isInteger() || first.getIntValue() < 0 || first.getIntValue() > 0xFFFFFFFFLL) break;
    const auto lo = static_cast<std::uint32_t>(first.getIntValue());
    if (next.isArray()) {
      const int m = next.getArrayNItems();
      for (int j = 0; j < m && f.cid_widths.size() < kMaxMapCodes; ++j) {
        QPDFObjectHandle v = next.getArrayItem(j);
        const double width = v.isNumber() ? finite_or_zero(v.getNumericValue()) / 1000 : f.default_width;
        f.cid_widths.push_back({lo + static_cast<std::uint32_t>(j), lo + static_cast<std::uint32_t>(j), width});
      }
      k += 2;
    } else if (next.isInteger() && k + 2 < n && w.getArrayItem(k + 2).isNumber()) {
      const long long hi = next.getIntValue();
      if (hi >= lo && hi <= 0xFFFFFFFFLL)
        f.cid_widths.push_back(
            {lo, static_cast<std::uint32_t>(hi), finite_or_zero(w.getArrayItem(k + 2).getNumericValue()) / 1000});
      k += 3;
    } else {
      break;
    }
  }
  std::stable_sort(f.cid_widths.begin(), f.cid_widths.end(),
                   [](const WidthRange& x, const WidthRange& y) { return x.first < y.first; });
  f.widths_known = true;
  for (const auto& [code, target] : f.to_unicode) {
    if (target == " ") {
      f.space_width = f.width(code);
      return;
    }
  }
  for (const MapRange& r : f.map_ranges) {
    if (r.first.size() != 2 || r.first[0] != 0 || static_cast<unsigned char>(r.first[1]) > 0x20) continue;
    const std::uint32_t code = r.lo + (0x20u - static_cast<unsigned char>(r.first[1]));
    if (code >= r.lo && code <= r.hi && !f.to_unicode.count(code) && f.range_of(code) == &r) {
      f.space_width = f.width(code);
      return;
    }
  }
}

void load_simple_widths(QPDFObjectHandle dict, const std::string& subtype, Font& f) {
  double scale = 0.001;
  if (subtype == "/Type3") {
    QPDFObjectHandle m = dict.getKey("/FontMatrix");
    if (!m.isArray() || m.getArrayNItems() != 6 || !m.getArrayItem(0).isNumber()) return;
    scale = finite_or_zero(m.getArrayItem(0).getNumericValue());
  }
  QPDFObjectHandle widths = dict.getKey("/Widths");
  if (widths.isArray()) {
    QPDFObjectHandle first = dict.getKey("/FirstChar");
    const long long lo = first.isInteger() ? first.getIntValue() : 0;
    QPDFObjectHandle desc = dict.getKey("/FontDescriptor");
    double missing = 0;
    if (desc.isDictionary() && desc.getKey("/MissingWidth").isNumber())
      missing = finite_or_zero(desc.getKey("/MissingWidth").getNumericValue()) * scale;
    std::fill(std::begin(f.simple_widths), std::end(f.simple_widths), missing);
    const int n = widths.getArrayNItems();
    for (int k = 0; k < n && lo + k < 256; ++k) {
      if (lo + k < 0) continue;
      QPDFObjectHandle v = widths.getArrayItem(k);
      if (v.isNumber()) f.simple_widths[lo + k] = finite_or_zero(v.getNumericValue()) * scale;
    }
    f.widths_known = true;
  } else if (subtype != "/Type3") {
    QPDFObjectHandle base = dict.getKey("/BaseFont");
    const int face = base.isName() ? standard_face(base.getName()) : -1;
    if (face < 0) return;
    for (int c = 0; c < 256; ++c) {
      const int w = win_ansi_code(f.simple[c]);
      f.simple_widths[c] = face == kCourier ? 0.6 : w >= 32 && w < 256 ? kStandardWidths[face][w - 32] / 1000.0 : 0;
    }
    f.widths_known = true;
  }
  if (f.simple_text[32] == " ") f.space_width = f.simple_widths[32];
}

}  // namespace

char32_t win_ansi(unsigned char c) {
  if (c >= 0x80 && c < 0xA0) return kWinAnsiHigh[c - 0x80];
  return c;
}

void Font::sort_ranges() {
  std::stable_sort(map_ranges.begin(), map_ranges.end(),
                   [](const MapRange& a, const MapRange& b) { return a.lo < b.lo; });
  for (std::size_t k = 1; k < map_ranges.size(); ++k)
    if (map_ranges[k].lo <= map_ranges[k - 1].hi) ranges_overlap = true;
}

const MapRange* Font::range_of(std::uint32_t code) const {
  if (ranges_overlap) {
    for (auto it = map_ranges.rbegin(); it != map_ranges.rend(); ++it)
      if (it->lo <= code && code <= it->hi) return &*it;
    return nullptr;
  }
  auto it = std::upper_bound(map_ranges.begin(), map_ranges.end(), code,
                             [](std::uint32_t c, const MapRange& r) { return c < r.lo; });
  if (it == map_ranges.begin() || code > std::prev(it)->hi) return nullptr;
  return &*std::prev(it);
}

namespace {

std::string range_target(const MapRange& r, std::uint32_t code) {
  std::string dst = r.first;
  if (!dst.empty()) dst.back() = static_cast<char>(static_cast<unsigned char>(dst.back()) + (code - r.lo));
  return utf16be(dst);
}

}  // namespace

void Font::append(std::string& out, std::uint32_t code, std::size_t limit) const {
  // Room for the longest a code can give: a mapped target, or one character.
  const auto it = to_unicode.find(code);
  const MapRange* range = it == to_unicode.end() ? range_of(code) : nullptr;
  const std::size_t most = it != to_unicode.end() ? it->second.size() : range ? range->first.size() * 2 + 4 : 4;
  if (!make_room(out, most, limit)) throw PageFailure{"page text exceeds the limit"};
  if (it != to_unicode.end()) {
    out += it->second;
  } else if (range) {
    out += range_target(*range, code);
  } else if (!two_byte && has_simple) {
    if (simple[code]) text::append_utf8(out, simple[code]);
  } else if (to_unicode.empty() && map_ranges.empty() && code >= 0x20) {
    // Identity without a map: the code is the best guess there is.
    text::append_utf8(out, code);
  }
}

Font load_font(const QPDFObjectHandle& font) {
  QPDFObjectHandle dict = font;
  Font f;
  if (!dict.isDictionary()) return f;
  const std::string subtype = dict.getKey("/Subtype").isName() ? dict.getKey("/Subtype").getName() : "";
  if (subtype == "/Type0") f.two_byte = true;
  QPDFObjectHandle tu = dict.getKey("/ToUnicode");
  if (tu.isStream()) parse_cmap(decode_stream(tu), f);
  f.sort_ranges();
  if (subtype == "/Type0") {
    load_cid_widths(dict, f);
    return f;
  }
  f.has_simple = true;
  QPDFObjectHandle enc = dict.getKey("/Encoding");
  std::string base = enc.isName() ? enc.getName() : "";
  if (enc.isDictionary() && enc.getKey("/BaseEncoding").isName()) base = enc.getKey("/BaseEncoding").getName();
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    f.simple[c] = base == "/WinAnsiEncoding" || base == "/MacRomanEncoding" || base.empty() ? win_ansi(b) : standard(b);
    if (base == "/StandardEncoding") f.simple[c] = standard(b);
  }
  if (enc.isDictionary()) {
    QPDFObjectHandle diffs = enc.getKey("/Differences");
    if (diffs.isArray()) {
      int code = 0;
      for (int k = 0; k < diffs.getArrayNItems(); ++k) {
        QPDFObjectHandle item = diffs.getArrayItem(k);
        if (item.isInteger()) {
          code = static_cast<int>(item.getIntValue());
        } else if (item.isName() && code >= 0 && code < 256) {
          const std::string name = item.getName().substr(1);
          if (auto u = glyph_unicode(name)) f.simple[code] = *u;
          ++code;
        }
      }
    }
  }
  f.simple_text.resize(256);
  for (std::uint32_t c = 0; c < 256; ++c) f.append(f.simple_text[c], c, kMaxMapTarget * 3);
  load_simple_widths(dict, subtype, f);
  return f;
}

}  // namespace qv::loaders::pdf
