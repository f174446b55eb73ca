// Every use of qpdf, built as C++17 (see pdf_reader.hpp).
#include "loaders/pdf_reader.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/InputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <zlib.h>

#include "loaders/pdf_std_widths.hpp"
#include "text/unicode.hpp"

namespace qv::loaders {

namespace {

constexpr int kMaxFormDepth = 12;

// A page whose text cannot be told: never an empty page.
struct PageFailure {
  std::string why;
};

// The longest target a character map may give one code, in UTF-16 bytes
// (character maps themselves allow no more).
constexpr std::size_t kMaxMapTarget = 512;
// Codes one font's map may hold: a font has at most 65,536 glyphs.
constexpr std::size_t kMaxMapCodes = std::size_t{1} << 17;
// What a damaged file's repair may read, against its size: an honest repair
// reads the file a few times over; hostile damage makes it re-read the rest
// of the file at every line.
constexpr std::size_t kRepairReadsPerByte = 16;
constexpr std::size_t kRepairReadsFloor = std::size_t{8} << 20;
// And how many warnings it may raise: an honest repair raises a handful;
// unterminated trailers raise one per repeated key, each kept in memory.
constexpr std::size_t kRepairWarnings = 2000;

// Makes room for `extra` more bytes in `s`, never letting its capacity pass
// `limit` (a doubling string would reserve twice the limit and hold the old
// and the new copy at once); false when the bytes would pass the limit.
bool make_room(std::string& s, std::size_t extra, std::size_t limit) {
  if (extra > limit || s.size() > limit - extra) return false;
  const std::size_t need = s.size() + extra;
  if (need <= s.capacity()) return true;
  // A fresh string reserves exactly what it is asked for.
  std::string grown;
  grown.reserve(std::min(limit, std::max(need, s.capacity() * 2)));
  grown.append(s);
  s.swap(grown);
  return true;
}

void append_within(std::string& s, std::string_view more, std::size_t limit, const char* why) {
  if (!make_room(s, more.size(), limit)) throw PageFailure{why};
  s.append(more);
}

// Collects decoded bytes and refuses more than the cap.
class CappedSink final : public Pipeline {
 public:
  explicit CappedSink(std::string& out) : Pipeline("capped sink", nullptr), out_(out) {}
  void write(unsigned char const* data, size_t len) override {
    if (!make_room(out_, len, kPdfStreamLimit)) {
      over_ = true;
      throw std::length_error("decoded stream exceeds the limit");
    }
    out_.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}
  bool over() const noexcept { return over_; }

 private:
  std::string& out_;
  bool over_ = false;
};

// Inflates through the cap; the stream must end cleanly with its checksum,
// which qpdf's own decoder does not insist on.
std::string inflate_checked(std::string_view raw) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw PageFailure{"zlib init failed"};
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  std::string out;
  char buf[64 * 1024];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    append_within(out, std::string_view(buf, sizeof buf - z.avail_out), kPdfStreamLimit,
                  "decoded stream exceeds the limit");
    if (rc == Z_STREAM_END) return out;
    if (rc != Z_OK) throw PageFailure{std::string("flate data damaged: ") + (z.msg ? z.msg : "")};
    if (z.avail_in == 0 && z.avail_out != 0) throw PageFailure{"flate data ends early"};
  }
}

// The decoded data of one stream; undecodable, unknown-filter or oversized
// data fails the page rather than passing raw bytes on as content.
std::string decode_stream(QPDFObjectHandle stream) {
  QPDFObjectHandle dict = stream.getDict();
  QPDFObjectHandle filter = dict.getKey("/Filter");
  if (filter.isArray() && filter.getArrayNItems() == 1) filter = filter.getArrayItem(0);
  if (filter.isName() && filter.getName() == "/FlateDecode" && !dict.hasKey("/DecodeParms")) {
    std::shared_ptr<Buffer> raw;
    try {
      raw = stream.getRawStreamData();
    } catch (const std::exception& e) {
      throw PageFailure{e.what()};
    }
    return inflate_checked(std::string_view(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize()));
  }
  std::string data;
  CappedSink sink(data);
  bool attempted = false;
  bool ok = false;
  // A damaged filter shows as a warning even when qpdf reports success.
  QPDF* owner = stream.getOwningQPDF();
  const std::size_t warnings_before = owner ? owner->numWarnings() : 0;
  try {
    ok = stream.pipeStreamData(&sink, &attempted, 0, qpdf_dl_specialized, false, true);
  } catch (const std::exception& e) {
    throw PageFailure{e.what()};
  }
  if (sink.over()) throw PageFailure{"decoded stream exceeds the limit"};
  const bool has_filter = stream.getDict().hasKey("/Filter");
  const bool warned = owner && owner->numWarnings() > warnings_before;
  if (!ok || warned || (has_filter && !attempted)) throw PageFailure{"undecodable stream"};
  return data;
}

// ---- Character maps ----

const char32_t kWinAnsiHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

char32_t win_ansi(unsigned char c) {
  if (c >= 0x80 && c < 0xA0) return kWinAnsiHigh[c - 0x80];
  return c;
}

char32_t standard(unsigned char c) {
  if (c == 0x27) return 0x2019;
  if (c == 0x60) return 0x2018;
  if (c < 0x80) return c;
  return win_ansi(c);
}

// Glyph names to Unicode: the common Latin set and the uniXXXX / uXXXX forms.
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

// Advance widths by code range, for a Type 0 font's /W.
struct WidthRange {
  std::uint32_t first, last;
  double width;
};

// Codes lo..hi mapped to `first` (UTF-16BE) for lo, its last byte counting
// up from there.
struct MapRange {
  std::uint32_t lo, hi;
  std::string first;
};

struct Font {
  bool two_byte = false;
  std::map<std::uint32_t, std::string> to_unicode;
  std::vector<MapRange> map_ranges;  // sorted by lo once the map is read
  bool ranges_overlap = false;
  char32_t simple[256] = {};
  bool has_simple = false;
  // Advances in text space per unit of font size; unknown when false, and
  // then only positioning operators tell where words part.
  bool widths_known = false;
  double simple_widths[256] = {};
  std::vector<WidthRange> cid_widths;  // sorted by first
  double default_width = 1.0;
  // The width of the font's space glyph, 0 when it has none.
  double space_width = 0;
  // A one-byte font's text by code, as append gives it.
  std::vector<std::string> simple_text;

  std::uint32_t code_at(std::string_view bytes, std::size_t i) const {
    std::uint32_t code = static_cast<unsigned char>(bytes[i]);
    if (two_byte) code = (code << 8) | static_cast<unsigned char>(bytes[i + 1]);
    return code;
  }

  double width(std::uint32_t code) const {
    if (!two_byte) return code < 256 ? simple_widths[code] : 0;
    auto it = std::upper_bound(cid_widths.begin(), cid_widths.end(), code,
                               [](std::uint32_t c, const WidthRange& r) { return c < r.first; });
    if (it != cid_widths.begin() && code <= std::prev(it)->last) return std::prev(it)->width;
    return default_width;
  }

  void sort_ranges() {
    std::stable_sort(map_ranges.begin(), map_ranges.end(),
                     [](const MapRange& a, const MapRange& b) { return a.lo < b.lo; });
    for (std::size_t k = 1; k < map_ranges.size(); ++k)
      if (map_ranges[k].lo <= map_ranges[k - 1].hi) ranges_overlap = true;
  }

  const MapRange* range_of(std::uint32_t code) const {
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

  static std::string range_target(const MapRange& r, std::uint32_t code) {
    std::string dst = r.first;
    if (!dst.empty()) dst.back() = static_cast<char>(static_cast<unsigned char>(dst.back()) + (code - r.lo));
    return utf16be(dst);
  }

  void append(std::string& out, std::uint32_t code, std::size_t limit) const {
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
};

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

double finite_or_zero(double v) { return std::isfinite(v) && std::fabs(v) < 1e6 ? v : 0.0; }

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

Font load_font(QPDFObjectHandle dict) {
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

// PDF's row-vector matrices: [a b c d e f] takes (x, y) to (ax + cy + e, bx + dy + f).
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  // This transform, then `n`.
  Matrix then(const Matrix& n) const {
    return {a * n.a + b * n.c, a * n.b + b * n.d, c * n.a + d * n.c,
            c * n.b + d * n.d, e * n.a + f * n.c + n.e, e * n.b + f * n.d + n.f};
  }
  double x(double u, double v) const { return a * u + c * v + e; }
  double y(double u, double v) const { return b * u + d * v + f; }
};

// The part of the graphics state that text depends on, as q and Q save it.
struct TextState {
  Matrix ctm;
  Font* font = nullptr;
  double size = 0, char_space = 0, word_space = 0, scale = 1, leading = 0, rise = 0;
};

// Where the page's last glyph went, in device space, and how its lines so far
// were drawn; a page and the forms it draws share one.
struct Pen {
  bool have = false;       // a glyph has been placed
  bool end_known = false;  // its font gave its width
  bool moved = false;      // a positioning operator came since
  double sx = 0, sy = 0, ex = 0, ey = 0;  // its start and end on the baseline
  double ux = 1, uy = 0;                  // unit vector along that baseline
  double size = 0;                        // its font size
  // Byte offset where each line starts, and whether its glyphs went right to left.
  std::vector<std::pair<std::size_t, bool>> lines{{0, false}};
  int forward = 0, backward = 0;
};

// A baseline moved across by more than this part of the font size starts a
// new line; raised letters and superscripts stay on theirs.
constexpr double kLineMove = 0.75;
// A gap along the baseline wider than half the space's width, or than this
// part of the font size, is a word gap.
constexpr double kGapOfSize = 0.15;
// Arrays and dictionaries nested deeper than this fail the page; content
// streams need a few levels, and parsing costs grow with each.
constexpr int kMaxContentNesting = 64;
// Graphics states saved at once; saves past it are counted, not kept.
constexpr std::size_t kMaxSavedStates = 1024;

// Byte classes of PDF's syntax: 1 white space, 2 delimiter, 0 regular.
constexpr std::array<unsigned char, 256> kPdfClass = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned char c : {0, 9, 10, 12, 13, 32}) t[c] = 1;
  for (unsigned char c : {'(', ')', '<', '>', '[', ']', '{', '}', '/', '%'}) t[c] = 2;
  return t;
}();
bool is_pdf_space(unsigned char c) { return kPdfClass[c] == 1; }
bool is_pdf_delimiter(unsigned char c) { return kPdfClass[c] == 2; }

// Refuses a content stream whose arrays and dictionaries nest too deeply,
// before qpdf builds them; strings, comments and inline image data are skipped.
void check_nesting(std::string_view s) {
  int depth = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const unsigned char c = s[i];
    if (c == '%') {
      while (i < n && s[i] != '\n' && s[i] != '\r') ++i;
    } else if (c == '(') {
      int parens = 1;
      for (++i; i < n && parens > 0; ++i) {
        if (s[i] == '\\') {
          ++i;
        } else if (s[i] == '(') {
          ++parens;
        } else if (s[i] == ')') {
          --parens;
        }
      }
    } else if (c == '<' && i + 1 < n && s[i + 1] == '<') {
      if (++depth > kMaxContentNesting) throw PageFailure{"content nested too deeply"};
      i += 2;
    } else if (c == '<') {
      while (i < n && s[i] != '>') ++i;
      ++i;
    } else if (c == '>' && i + 1 < n && s[i + 1] == '>') {
      depth = std::max(depth - 1, 0);
      i += 2;
    } else if (c == '[') {
      if (++depth > kMaxContentNesting) throw PageFailure{"content nested too deeply"};
      ++i;
    } else if (c == ']') {
      depth = std::max(depth - 1, 0);
      ++i;
    } else if (is_pdf_space(c) || is_pdf_delimiter(c)) {
      ++i;
    } else {
      const std::size_t start = i;
      while (i < n && !is_pdf_space(static_cast<unsigned char>(s[i])) &&
             !is_pdf_delimiter(static_cast<unsigned char>(s[i])))
        ++i;
      // An inline image's data runs to "EI" between blanks.
      if (s.substr(start, i - start) == "ID") {
        for (++i; i + 1 < n; ++i) {
          if (s[i] == 'E' && s[i + 1] == 'I' && is_pdf_space(static_cast<unsigned char>(s[i - 1])) &&
              (i + 2 == n || is_pdf_space(static_cast<unsigned char>(s[i + 2])))) {
            i += 2;
            break;
          }
        }
      }
    }
  }
}

// Walks a content stream's operators and writes the shown text: a line break
// where the baseline moves to another line, a blank where the gap between
// glyphs, as the font's widths place them, is a word gap.
class Extractor final : public QPDFObjectHandle::ParserCallbacks {
 public:
  // `text_limit`: the most text the page may give.
  Extractor(QPDF& pdf, std::string& out, Pen& pen, const TextState& state, std::set<QPDFObjGen>& visiting,
            int depth, std::map<QPDFObjGen, Font>& fonts, std::size_t text_limit)
      : pdf_(pdf),
        out_(out),
        pen_(pen),
        gs_(state),
        visiting_(visiting),
        depth_(depth),
        fonts_(fonts),
        text_limit_(text_limit) {}

  void run(QPDFObjectHandle resources, std::string content) {
    resources_ = resources;
    check_nesting(content);
    QPDFObjectHandle s = QPDFObjectHandle::newStream(&pdf_, std::move(content));
    // The stream is the reader's object until it is replaced: kept, it would
    // hold every page's decoded content to the end of the file.
    struct Drop {
      QPDF& pdf;
      QPDFObjGen id;
      ~Drop() {
        try {
          pdf.replaceObject(id, QPDFObjectHandle::newNull());
        } catch (const std::exception&) {
        }
      }
    } drop{pdf_, s.getObjGen()};
    try {
      QPDFObjectHandle::parseContentStream(s, this);
    } catch (const PageFailure&) {
      throw;
    } catch (const std::exception& e) {
      throw PageFailure{e.what()};
    }
  }

  void handleObject(QPDFObjectHandle obj, size_t, size_t) override {
    if (!obj.isOperator()) {
      operands_.push_back(obj);
      return;
    }
    op(obj.getOperatorValue());
    operands_.clear();
  }
  void handleEOF() override {}

 private:
  double num(std::size_t i) {
    return i < operands_.size() && operands_[i].isNumber() ? finite_or_zero(operands_[i].getNumericValue()) : 0.0;
  }

  Matrix matrix_operands() { return {num(0), num(1), num(2), num(3), num(4), num(5)}; }

  void line_to(const Matrix& m) {
    tlm_ = m;
    tm_ = m;
    pen_.moved = true;
  }
  void next_line(double tx, double ty) { line_to(Matrix{1, 0, 0, 1, tx, ty}.then(tlm_)); }

  // The page's text is held to the stream limit like its content.
  void put(char c) {
    if (!make_room(out_, 1, text_limit_)) throw PageFailure{"page text exceeds the limit"};
    out_.push_back(c);
  }

  void new_line() {
    if (out_.empty() || out_.back() == '\n') return;
    pen_.lines.back().second = pen_.backward > pen_.forward;
    put('\n');
    pen_.lines.emplace_back(out_.size(), false);
    pen_.forward = pen_.backward = 0;
  }

  void word_gap() {
    if (!out_.empty() && out_.back() != ' ' && out_.back() != '\n') put(' ');
  }

  // What stays the same for every glyph of one shown string.
  struct Run {
    Matrix m;  // text space, before the string's own advances, to device space
    double ux, uy, size, wide;
    bool known;
    // Each glyph after the first runs on from the one before, so only the
    // first needs placing against the pen.
    bool runs_on;
  };

  Run run_state() const {
    Run r;
    r.m = tm_.then(gs_.ctm);
    const double xlen = std::sqrt(r.m.a * r.m.a + r.m.b * r.m.b);
    r.ux = xlen > 0 ? r.m.a / xlen : 1;
    r.uy = xlen > 0 ? r.m.b / xlen : 0;
    r.size = std::fabs(gs_.size) * std::sqrt(r.m.c * r.m.c + r.m.d * r.m.d);
    const double space = gs_.font ? gs_.font->space_width : 0;
    const double em = std::fabs(gs_.size * gs_.scale) * xlen;
    r.wide = (space > 0 ? std::min(0.5 * space, kGapOfSize) : kGapOfSize) * em;
    r.known = gs_.font && gs_.font->widths_known;
    // Character spacing within a word gap, word spacing only after a space's
    // own blank, and advances that run forward keep a string's glyphs joined.
    r.runs_on = r.known && gs_.size * gs_.scale > 0 && std::fabs(gs_.char_space * gs_.scale) * xlen <= r.wide &&
                (gs_.word_space == 0 || gs_.font->two_byte ||
                 (!gs_.font->simple_text.empty() && gs_.font->simple_text[32] == " "));
    return r;
  }

  // Places one glyph, `dx` into the string and `extent` wide (both in text
  // space): a line break or word gap before it as the pen tells, then its text.
  void glyph(const Run& r, double dx, double extent, std::string_view text) {
    const double sx = r.m.x(dx, gs_.rise), sy = r.m.y(dx, gs_.rise);
    const double ex = r.m.x(dx + extent, gs_.rise), ey = r.m.y(dx + extent, gs_.rise);
    const bool blank = !text.empty() && text[0] == ' ';
    if (pen_.have) {
      const double across = pen_.ux * (sy - pen_.sy) - pen_.uy * (sx - pen_.sx);
      const double turn = pen_.ux * r.ux + pen_.uy * r.uy;
      if (turn < 0.9 || std::fabs(across) > kLineMove * std::max(pen_.size, r.size)) {
        new_line();
      } else if (pen_.end_known && r.known) {
        const auto along = [&](double x, double y) { return pen_.ux * x + pen_.uy * y; };
        const double p0 = along(pen_.sx, pen_.sy), p1 = along(pen_.ex, pen_.ey);
        const double c0 = along(sx, sy), c1 = along(ex, ey);
        const double ahead = std::min(c0, c1) - std::max(p0, p1);
        const double behind = std::min(p0, p1) - std::max(c0, c1);
        const double gap = std::max(ahead, behind);
        if (gap > -r.wide) ++(ahead >= behind ? pen_.forward : pen_.backward);
        if (gap > r.wide && !blank) word_gap();
      } else if (pen_.moved && !blank) {
        word_gap();
      }
    }
    if (!make_room(out_, text.size(), text_limit_)) throw PageFailure{"page text exceeds the limit"};
    out_ += text;
    pen_.have = true;
    pen_.end_known = r.known;
    pen_.moved = false;
    pen_.sx = sx;
    pen_.sy = sy;
    pen_.ex = ex;
    pen_.ey = ey;
    pen_.ux = r.ux;
    pen_.uy = r.uy;
    pen_.size = r.size;
  }

  void advance(double tx) {
    tm_.e += tx * tm_.a;
    tm_.f += tx * tm_.b;
  }

  void show(std::string_view bytes) {
    const Font* f = gs_.font;
    const Run r = run_state();
    const std::size_t step = f && f->two_byte ? 2 : 1;
    double dx = 0, last_dx = 0, last_extent = 0;
    bool placed = false;
    for (std::size_t i = 0; i + step <= bytes.size(); i += step) {
      const std::uint32_t code = f ? f->code_at(bytes, i) : static_cast<unsigned char>(bytes[i]);
      std::string_view text;
      // A simple font whose map reads two-byte codes has no table for them.
      if (f && !f->two_byte && !f->simple_text.empty()) {
        text = f->simple_text[code];
      } else {
        glyph_.clear();
        if (f) {
          f->append(glyph_, code, kMaxMapTarget * 3);
        } else {
          text::append_utf8(glyph_, win_ansi(static_cast<unsigned char>(code)));
        }
        text = glyph_;
      }
      const double width = r.known ? f->width(code) : 0;
      const double extent = width * gs_.size * gs_.scale;
      if (r.runs_on && placed) {
        if (!make_room(out_, text.size(), text_limit_)) throw PageFailure{"page text exceeds the limit"};
        out_ += text;
        ++pen_.forward;
      } else {
        glyph(r, dx, extent, text);
        placed = true;
      }
      last_dx = dx;
      last_extent = extent;
      if (r.known) dx += (width * gs_.size + gs_.char_space + (step == 1 && code == 32 ? gs_.word_space : 0)) * gs_.scale;
    }
    if (r.runs_on && placed) {
      pen_.sx = r.m.x(last_dx, gs_.rise);
      pen_.sy = r.m.y(last_dx, gs_.rise);
      pen_.ex = r.m.x(last_dx + last_extent, gs_.rise);
      pen_.ey = r.m.y(last_dx + last_extent, gs_.rise);
    }
    advance(dx);
  }

  void op(const std::string& o) {
    if (o == "BT") {
      tm_ = tlm_ = Matrix{};
      pen_.moved = false;
    } else if (o == "Tf") {
      gs_.font = nullptr;
      if (!operands_.empty() && operands_[0].isName()) gs_.font = font(operands_[0].getName());
      gs_.size = num(1);
    } else if (o == "Tc") {
      gs_.char_space = num(0);
    } else if (o == "Tw") {
      gs_.word_space = num(0);
    } else if (o == "Tz") {
      gs_.scale = num(0) / 100;
    } else if (o == "TL") {
      gs_.leading = num(0);
    } else if (o == "Ts") {
      gs_.rise = num(0);
    } else if (o == "Td") {
      next_line(num(0), num(1));
    } else if (o == "TD") {
      gs_.leading = -num(1);
      next_line(num(0), num(1));
    } else if (o == "Tm") {
      line_to(matrix_operands());
    } else if (o == "T*") {
      next_line(0, -gs_.leading);
    } else if (o == "Tj") {
      if (!operands_.empty() && operands_[0].isString()) show(operands_[0].getStringValue());
    } else if (o == "'" || o == "\"") {
      if (o == "\"" && operands_.size() == 3) {
        gs_.word_space = num(0);
        gs_.char_space = num(1);
      }
      next_line(0, -gs_.leading);
      if (!operands_.empty() && operands_.back().isString()) show(operands_.back().getStringValue());
    } else if (o == "TJ") {
      if (operands_.empty() || !operands_[0].isArray()) return;
      QPDFObjectHandle arr = operands_[0];
      const bool known = gs_.font && gs_.font->widths_known;
      for (int k = 0; k < arr.getArrayNItems(); ++k) {
        QPDFObjectHandle item = arr.getArrayItem(k);
        if (item.isString()) {
          show(item.getStringValue());
        } else if (item.isNumber() && known) {
          advance(-finite_or_zero(item.getNumericValue()) / 1000 * gs_.size * gs_.scale);
        } else if (item.isNumber() && item.getNumericValue() < -250) {
          // Without widths only the adjustment can tell a word gap.
          word_gap();
        }
      }
    } else if (o == "cm") {
      gs_.ctm = matrix_operands().then(gs_.ctm);
    } else if (o == "q") {
      if (saved_.size() < kMaxSavedStates) {
        saved_.push_back(gs_);
      } else {
        ++unsaved_;
      }
    } else if (o == "Q") {
      if (unsaved_) {
        --unsaved_;
      } else if (!saved_.empty()) {
        gs_ = saved_.back();
        saved_.pop_back();
      }
    } else if (o == "Do") {
      if (!operands_.empty() && operands_[0].isName()) form(operands_[0].getName());
    }
  }

  Font* font(const std::string& name) {
    if (!resources_.isDictionary()) return nullptr;
    QPDFObjectHandle dict = resources_.getKey("/Font");
    if (!dict.isDictionary()) return nullptr;
    QPDFObjectHandle f = dict.getKey(name);
    if (!f.isDictionary()) return nullptr;
    const QPDFObjGen id = f.getObjGen();
    auto it = fonts_.find(id);
    if (it == fonts_.end() || id.getObj() == 0) it = fonts_.insert_or_assign(id, load_font(f)).first;
    return &it->second;
  }

  void form(const std::string& name) {
    if (!resources_.isDictionary()) return;
    QPDFObjectHandle xobjects = resources_.getKey("/XObject");
    if (!xobjects.isDictionary()) return;
    QPDFObjectHandle x = xobjects.getKey(name);
    if (!x.isStream()) return;
    QPDFObjectHandle dict = x.getDict();
    if (!dict.getKey("/Subtype").isName() || dict.getKey("/Subtype").getName() != "/Form") return;
    const QPDFObjGen id = x.getObjGen();
    // A form that draws itself (directly or through others), or forms nested
    // past the limit, make the page's text unknowable: the page fails.
    if (visiting_.count(id)) throw PageFailure{"form draws itself"};
    if (depth_ >= kMaxFormDepth) throw PageFailure{"forms nested too deeply"};
    visiting_.insert(id);
    new_line();
    QPDFObjectHandle res = dict.getKey("/Resources");
    TextState inner_state = gs_;
    QPDFObjectHandle m = dict.getKey("/Matrix");
    if (m.isArray() && m.getArrayNItems() == 6) {
      double v[6] = {1, 0, 0, 1, 0, 0};
      for (int k = 0; k < 6; ++k)
        if (m.getArrayItem(k).isNumber()) v[k] = finite_or_zero(m.getArrayItem(k).getNumericValue());
      inner_state.ctm = Matrix{v[0], v[1], v[2], v[3], v[4], v[5]}.then(gs_.ctm);
    }
    std::string data = decode_stream(x);
    Extractor inner(pdf_, out_, pen_, inner_state, visiting_, depth_ + 1, fonts_, text_limit_);
    inner.run(res.isDictionary() ? res : resources_, std::move(data));
    visiting_.erase(id);
    pen_.moved = true;
  }

  QPDF& pdf_;
  std::string& out_;
  Pen& pen_;
  TextState gs_;
  std::vector<TextState> saved_;
  std::size_t unsaved_ = 0;
  Matrix tm_, tlm_;
  std::set<QPDFObjGen>& visiting_;
  int depth_;
  std::map<QPDFObjGen, Font>& fonts_;
  std::size_t text_limit_;
  QPDFObjectHandle resources_;
  std::vector<QPDFObjectHandle> operands_;
  std::string glyph_;
};

// Lines whose right-to-left script was drawn left to right, in display
// order, as most writers draw them, are put in reading order; lines drawn
// glyph by glyph from the right are in reading order already.
std::string reading_order(std::string text, Pen& pen) {
  if (!text::has_strong_rtl(text)) return text;
  pen.lines.back().second = pen.backward > pen.forward;
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < pen.lines.size(); ++k) {
    const std::size_t start = pen.lines[k].first;
    const std::size_t end = k + 1 < pen.lines.size() ? pen.lines[k + 1].first - 1 : text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    if (!pen.lines[k].second && text::has_strong_rtl(line)) {
      out += text::visual_to_logical(line);
    } else {
      out += line;
    }
    if (end < text.size()) out.push_back(text[end]);
  }
  return out;
}

std::string page_text(QPDF& pdf, QPDFPageObjectHelper& page, std::map<QPDFObjGen, Font>& fonts,
                      std::size_t text_limit) {
  QPDFObjectHandle resources = page.getAttribute("/Resources", false);
  QPDFObjectHandle contents = page.getObjectHandle().getKey("/Contents");
  std::string data;
  // Streams are joined by a line break; the first one is taken as it is.
  bool first = true;
  auto add = [&](QPDFObjectHandle s) {
    if (!s.isStream()) return;
    std::string decoded = decode_stream(s);
    if (first) {
      data = std::move(decoded);
      first = false;
      return;
    }
    append_within(data, "\n", kPdfStreamLimit, "decoded stream exceeds the limit");
    append_within(data, decoded, kPdfStreamLimit, "decoded stream exceeds the limit");
  };
  if (contents.isArray()) {
    for (int k = 0; k < contents.getArrayNItems(); ++k) add(contents.getArrayItem(k));
  } else {
    add(contents);
  }
  std::string out;
  std::set<QPDFObjGen> visiting;
  Pen pen;
  Extractor ex(pdf, out, pen, TextState{}, visiting, 0, fonts, text_limit);
  ex.run(resources, std::move(data));
  std::string ordered = reading_order(std::move(out), pen);
  if (ordered.size() > text_limit) throw PageFailure{"page text exceeds the limit"};
  return ordered;
}

// The file's bytes as qpdf reads them, counting what it reads. Past the
// budget the file reads as ended, so whatever loop qpdf is in runs out of
// input at once; the caller then refuses the file.
class BudgetedSource final : public InputSource {
 public:
  BudgetedSource(const std::string& name, std::string_view bytes, std::size_t budget, const QPDF& reader)
      : buffer_(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())), bytes.size()),
        inner_(name, &buffer_, false),
        size_(static_cast<qpdf_offset_t>(bytes.size())),
        budget_(budget),
        reader_(reader) {}

  bool exhausted() const noexcept { return exhausted_; }

  qpdf_offset_t findAndSkipNextEOL() override {
    if (spend(0)) {
      inner_.seek(0, SEEK_END);
      return size_;
    }
    const qpdf_offset_t before = inner_.tell();
    const qpdf_offset_t at = inner_.findAndSkipNextEOL();
    spend(static_cast<std::size_t>(std::max<qpdf_offset_t>(inner_.tell() - before, 0)));
    return at;
  }
  std::string const& getName() const override { return inner_.getName(); }
  qpdf_offset_t tell() override { return inner_.tell(); }
  void seek(qpdf_offset_t offset, int whence) override { inner_.seek(offset, whence); }
  void rewind() override { inner_.rewind(); }
  size_t read(char* buffer, size_t length) override {
    if (spend(0)) {
      last_offset = inner_.tell();
      return 0;
    }
    const size_t n = inner_.read(buffer, length);
    last_offset = inner_.getLastOffset();
    spend(n);
    return n;
  }
  void unreadCh(char ch) override { inner_.unreadCh(ch); }

 private:
  // True once the budget is spent.
  bool spend(std::size_t n) {
    spent_ += n;
    if (spent_ > budget_ || reader_.numWarnings() > kRepairWarnings) exhausted_ = true;
    return exhausted_;
  }

  Buffer buffer_;  // borrows the bytes
  BufferInputSource inner_;
  qpdf_offset_t size_;
  std::size_t budget_;
  const QPDF& reader_;
  std::size_t spent_ = 0;
  bool exhausted_ = false;
};

void report_warnings(QPDF& pdf, pdf_reader::Listener& to) {
  for (const QPDFExc& w : pdf.getWarnings()) to.warning(w.what());
}

}  // namespace

namespace pdf_reader {

Result read(std::string_view bytes, const std::string& source, Listener& to) {
  // An intact file opens without repair. A damaged one is opened again with
  // qpdf's repair, which on hostile damage costs time and memory far beyond
  // the file's size, so it reads under a budget and the file is refused once
  // that is spent. Pages of an intact file that point at broken objects fail
  // on their own instead of starting a repair.
  auto pdf = std::make_unique<QPDF>();
  pdf->setSuppressWarnings(true);
  pdf->setAttemptRecovery(false);
  std::shared_ptr<BudgetedSource> budgeted;
  std::vector<QPDFPageObjectHelper> pages;
  try {
    pdf->processMemoryFile(source.c_str(), bytes.data(), bytes.size());
    pages = QPDFPageDocumentHelper(*pdf).getAllPages();
  } catch (const std::exception&) {
    pages.clear();
    pdf = std::make_unique<QPDF>();
    pdf->setSuppressWarnings(true);
    budgeted = std::make_shared<BudgetedSource>(
        source, bytes, std::max(kRepairReadsFloor, kRepairReadsPerByte * bytes.size()), *pdf);
    try {
      pdf->processInputSource(budgeted);
      pages = QPDFPageDocumentHelper(*pdf).getAllPages();
    } catch (const std::exception& e) {
      report_warnings(*pdf, to);
      if (budgeted->exhausted()) return Result{Outcome::Unrepairable, {}};
      return Result{Outcome::Failed, e.what()};
    }
    if (budgeted->exhausted()) {
      report_warnings(*pdf, to);
      return Result{Outcome::Unrepairable, {}};
    }
  }
  to.pages(pages.size());
  if (pages.empty()) return Result{};
  std::map<QPDFObjGen, Font> fonts;
  // Pages may share one content stream, so the whole file's text is held to
  // the stream limit too; a page past what is left fails.
  std::size_t text_left = kPdfStreamLimit;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::string text;
    std::string why;
    bool ok = false;
    bool known = false;
    try {
      text = page_text(*pdf, pages[i], fonts, text_left);
      text_left -= text.size();
      ok = true;
    } catch (const PageFailure& f) {
      why = f.why;
      known = true;
    } catch (const std::exception&) {
    }
    to.page(i, ok ? &text : nullptr, known ? &why : nullptr);
  }
  report_warnings(*pdf, to);
  // A repaired file reads its pages under the same budget: pages cut short
  // by it are no partial success, the file is refused.
  if (budgeted && budgeted->exhausted()) return Result{Outcome::Unrepairable, {}};
  return Result{};
}

}  // namespace pdf_reader
}  // namespace qv::loaders
