// Every use of qpdf, built as C++17 (see pdf_reader.hpp).
#include "loaders/pdf_reader.hpp"

#include <algorithm>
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

struct Font {
  bool two_byte = false;
  std::map<std::uint32_t, std::string> to_unicode;
  char32_t simple[256] = {};
  bool has_simple = false;

  void append(std::string& out, std::string_view bytes, std::size_t limit) const {
    const std::size_t step = two_byte ? 2 : 1;
    for (std::size_t i = 0; i + step <= bytes.size(); i += step) {
      std::uint32_t code = static_cast<unsigned char>(bytes[i]);
      if (two_byte) code = (code << 8) | static_cast<unsigned char>(bytes[i + 1]);
      // Room for the longest a code can give: a mapped target, or one character.
      const auto it = to_unicode.find(code);
      if (!make_room(out, it != to_unicode.end() ? it->second.size() : 4, limit))
        throw PageFailure{"page text exceeds the limit"};
      if (it != to_unicode.end()) {
        out += it->second;
      } else if (!two_byte && has_simple) {
        if (simple[code]) text::append_utf8(out, simple[code]);
      } else if (to_unicode.empty() && code >= 0x20) {
        // Identity without a map: the code is the best guess there is.
        text::append_utf8(out, code);
      }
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
  if (font.to_unicode.size() >= kMaxMapCodes && !font.to_unicode.count(code))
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
        std::string dst = operands[2].substr(0, kMaxMapTarget);
        for (std::uint32_t c = lo; c <= hi && c - lo < 65536; ++c) {
          set_mapping(font, c, utf16be(dst));
          if (!dst.empty()) dst.back() = static_cast<char>(static_cast<unsigned char>(dst.back()) + 1);
        }
        operands.clear();
      }
    }
  }
}

Font load_font(QPDFObjectHandle dict) {
  Font f;
  if (!dict.isDictionary()) return f;
  const std::string subtype = dict.getKey("/Subtype").isName() ? dict.getKey("/Subtype").getName() : "";
  if (subtype == "/Type0") f.two_byte = true;
  QPDFObjectHandle tu = dict.getKey("/ToUnicode");
  if (tu.isStream()) parse_cmap(decode_stream(tu), f);
  if (subtype == "/Type0") return f;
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
  return f;
}

// Walks a content stream's operators and writes the shown text, with line
// breaks where the text line moves vertically and blanks where it jumps.
class Extractor final : public QPDFObjectHandle::ParserCallbacks {
 public:
  // `text_limit`: the most text the page may give.
  Extractor(QPDF& pdf, std::string& out, std::set<QPDFObjGen>& visiting, int depth,
            std::map<QPDFObjGen, Font>& fonts, std::size_t text_limit)
      : pdf_(pdf), out_(out), visiting_(visiting), depth_(depth), fonts_(fonts), text_limit_(text_limit) {}

  void run(QPDFObjectHandle resources, std::string content) {
    resources_ = resources;
    QPDFObjectHandle s = QPDFObjectHandle::newStream(&pdf_, std::move(content));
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
    return i < operands_.size() && operands_[i].isNumber() ? operands_[i].getNumericValue() : 0.0;
  }

  void moved_to(double x, double y) {
    line_x_ = x;
    line_y_ = y;
    moved_ = true;
  }

  // The page's text is held to the stream limit like its content.
  void put(char c) {
    if (!make_room(out_, 1, text_limit_)) throw PageFailure{"page text exceeds the limit"};
    out_.push_back(c);
  }

  void show(std::string_view bytes) {
    if (have_last_ && std::fabs(line_y_ - last_y_) > 0.5) {
      put('\n');
    } else if (moved_ && have_last_ && !out_.empty() && out_.back() != ' ' && out_.back() != '\n') {
      put(' ');
    }
    moved_ = false;
    have_last_ = true;
    last_y_ = line_y_;
    if (font_) {
      font_->append(out_, bytes, text_limit_);
    } else {
      if (!make_room(out_, 3 * bytes.size(), text_limit_)) throw PageFailure{"page text exceeds the limit"};
      for (unsigned char c : bytes) text::append_utf8(out_, win_ansi(c));
    }
  }

  void op(const std::string& o) {
    if (o == "BT") {
      moved_to(0, 0);
      moved_ = false;
    } else if (o == "Tf") {
      font_ = nullptr;
      if (!operands_.empty() && operands_[0].isName()) font_ = font(operands_[0].getName());
    } else if (o == "Td") {
      moved_to(line_x_ + num(0), line_y_ + num(1));
    } else if (o == "TD") {
      leading_ = -num(1);
      moved_to(line_x_ + num(0), line_y_ + num(1));
    } else if (o == "TL") {
      leading_ = num(0);
    } else if (o == "Tm") {
      moved_to(num(4), num(5));
    } else if (o == "T*") {
      moved_to(line_x_, line_y_ - leading_);
    } else if (o == "Tj") {
      if (!operands_.empty() && operands_[0].isString()) show(operands_[0].getStringValue());
    } else if (o == "'" || o == "\"") {
      moved_to(line_x_, line_y_ - leading_);
      if (!operands_.empty() && operands_.back().isString()) show(operands_.back().getStringValue());
    } else if (o == "TJ") {
      if (operands_.empty() || !operands_[0].isArray()) return;
      QPDFObjectHandle arr = operands_[0];
      for (int k = 0; k < arr.getArrayNItems(); ++k) {
        QPDFObjectHandle item = arr.getArrayItem(k);
        if (item.isString()) {
          show(item.getStringValue());
        } else if (item.isNumber() && item.getNumericValue() < -250 && !out_.empty() && out_.back() != ' ') {
          put(' ');
        }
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
    if (!out_.empty() && out_.back() != '\n') put('\n');
    QPDFObjectHandle res = dict.getKey("/Resources");
    std::string data = decode_stream(x);
    Extractor inner(pdf_, out_, visiting_, depth_ + 1, fonts_, text_limit_);
    inner.run(res.isDictionary() ? res : resources_, std::move(data));
    visiting_.erase(id);
    moved_ = true;
  }

  QPDF& pdf_;
  std::string& out_;
  std::set<QPDFObjGen>& visiting_;
  int depth_;
  std::map<QPDFObjGen, Font>& fonts_;
  std::size_t text_limit_;
  QPDFObjectHandle resources_;
  std::vector<QPDFObjectHandle> operands_;
  Font* font_ = nullptr;
  double line_x_ = 0, line_y_ = 0, leading_ = 0, last_y_ = 0;
  bool moved_ = false, have_last_ = false;
};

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
  Extractor ex(pdf, out, visiting, 0, fonts, text_limit);
  ex.run(resources, std::move(data));
  return out;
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
