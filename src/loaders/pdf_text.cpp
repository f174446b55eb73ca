#include "loaders/pdf_text.hpp"

#include <cmath>

#include "loaders/pdf_common.hpp"
#include "loaders/pdf_lexer.hpp"
#include "text/unicode.hpp"

namespace qv::loaders::pdf {

namespace {

// A baseline moved across by more than this part of the font size starts a
// new line; raised letters and superscripts stay on theirs.
constexpr double kLineMove = 0.75;
// A gap along the baseline wider than half the space's width, or than this
// part of the font size, is a word gap.
constexpr double kGapOfSize = 0.15;
// Graphics states saved at once; saves past it are counted, not kept.
constexpr std::size_t kMaxSavedStates = 1024;

// The operators text depends on, told apart without comparing strings one by one.
enum class Op { None, BT, Tf, Tc, Tw, Tz, TL, Ts, Td, TD, Tm, TStar, Tj, Quote, DoubleQuote, TJ, cm, q, Q, Do };

Op op_of(std::string_view o) {
  if (o.size() == 1) {
    switch (o[0]) {
      case 'q': return Op::q;
      case 'Q': return Op::Q;
      case '\'': return Op::Quote;
      case '"': return Op::DoubleQuote;
      default: return Op::None;
    }
  }
  if (o.size() != 2) return Op::None;
  if (o[0] == 'T') {
    switch (o[1]) {
      case 'f': return Op::Tf;
      case 'c': return Op::Tc;
      case 'w': return Op::Tw;
      case 'z': return Op::Tz;
      case 'L': return Op::TL;
      case 's': return Op::Ts;
      case 'd': return Op::Td;
      case 'D': return Op::TD;
      case 'm': return Op::Tm;
      case '*': return Op::TStar;
      case 'j': return Op::Tj;
      case 'J': return Op::TJ;
      default: return Op::None;
    }
  }
  if (o == "BT") return Op::BT;
  if (o == "cm") return Op::cm;
  if (o == "Do") return Op::Do;
  return Op::None;
}

// Walks a content stream's operators and writes the shown text: a line break
// where the baseline moves to another line, a blank where the gap between
// glyphs, as the font's widths place them, is a word gap.
class Extractor {
 public:
  Extractor(std::string_view content, const TextState& state, Resources& resources, PageText& page)
      : lex_(content), gs_(state), resources_(resources), page_(page), pen_(page.pen) {}

  void run() {
    while (lex_.next()) op(op_of(lex_.op()));
  }

 private:
  using Kind = Operand::Kind;

  double num(std::size_t i) const {
    const auto ops = lex_.operands();
    return i < ops.size() && ops[i].kind == Kind::Number ? finite_or_zero(ops[i].number) : 0.0;
  }

  Matrix matrix_operands() const { return {num(0), num(1), num(2), num(3), num(4), num(5)}; }

  void line_to(const Matrix& m) {
    tlm_ = m;
    tm_ = m;
    pen_.moved = true;
  }
  void next_line(double tx, double ty) { line_to(Matrix{1, 0, 0, 1, tx, ty}.then(tlm_)); }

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
        page_.new_line();
      } else if (pen_.end_known && r.known) {
        const auto along = [&](double x, double y) { return pen_.ux * x + pen_.uy * y; };
        const double p0 = along(pen_.sx, pen_.sy), p1 = along(pen_.ex, pen_.ey);
        const double c0 = along(sx, sy), c1 = along(ex, ey);
        const double ahead = std::min(c0, c1) - std::max(p0, p1);
        const double behind = std::min(p0, p1) - std::max(c0, c1);
        const double gap = std::max(ahead, behind);
        if (gap > -r.wide) ++(ahead >= behind ? pen_.forward : pen_.backward);
        if (gap > r.wide && !blank) page_.word_gap();
      } else if (pen_.moved && !blank) {
        page_.word_gap();
      }
    }
    page_.put(text);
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
        page_.put(text);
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

  void op(Op o) {
    const auto ops = lex_.operands();
    switch (o) {
      case Op::None:
        return;
      case Op::BT:
        tm_ = tlm_ = Matrix{};
        pen_.moved = false;
        return;
      case Op::Tf:
        gs_.font = !ops.empty() && ops[0].kind == Kind::Name ? resources_.font(lex_.bytes(ops[0])) : nullptr;
        gs_.size = num(1);
        return;
      case Op::Tc:
        gs_.char_space = num(0);
        return;
      case Op::Tw:
        gs_.word_space = num(0);
        return;
      case Op::Tz:
        gs_.scale = num(0) / 100;
        return;
      case Op::TL:
        gs_.leading = num(0);
        return;
      case Op::Ts:
        gs_.rise = num(0);
        return;
      case Op::Td:
        next_line(num(0), num(1));
        return;
      case Op::TD:
        gs_.leading = -num(1);
        next_line(num(0), num(1));
        return;
      case Op::Tm:
        line_to(matrix_operands());
        return;
      case Op::TStar:
        next_line(0, -gs_.leading);
        return;
      case Op::Tj:
        if (!ops.empty() && ops[0].kind == Kind::String) show(lex_.bytes(ops[0]));
        return;
      case Op::Quote:
      case Op::DoubleQuote:
        if (o == Op::DoubleQuote && ops.size() == 3) {
          gs_.word_space = num(0);
          gs_.char_space = num(1);
        }
        next_line(0, -gs_.leading);
        if (!ops.empty() && ops.back().kind == Kind::String) show(lex_.bytes(ops.back()));
        return;
      case Op::TJ: {
        if (ops.empty() || ops[0].kind != Kind::Array) return;
        const bool known = gs_.font && gs_.font->widths_known;
        for (const Operand& item : lex_.items(ops[0])) {
          if (item.kind == Kind::String) {
            show(lex_.bytes(item));
          } else if (item.kind == Kind::Number && known) {
            advance(-finite_or_zero(item.number) / 1000 * gs_.size * gs_.scale);
          } else if (item.kind == Kind::Number && item.number < -250) {
            // Without widths only the adjustment can tell a word gap.
            page_.word_gap();
          }
        }
        return;
      }
      case Op::cm:
        gs_.ctm = matrix_operands().then(gs_.ctm);
        return;
      case Op::q:
        if (saved_.size() < kMaxSavedStates) {
          saved_.push_back(gs_);
        } else {
          ++unsaved_;
        }
        return;
      case Op::Q:
        if (unsaved_) {
          --unsaved_;
        } else if (!saved_.empty()) {
          gs_ = saved_.back();
          saved_.pop_back();
        }
        return;
      case Op::Do:
        if (!ops.empty() && ops[0].kind == Kind::Name) resources_.form(lex_.bytes(ops[0]), gs_, page_);
        return;
    }
  }

  ContentLexer lex_;
  TextState gs_;
  std::vector<TextState> saved_;
  std::size_t unsaved_ = 0;
  Matrix tm_, tlm_;
  Resources& resources_;
  PageText& page_;
  Pen& pen_;
  std::string glyph_;
};

}  // namespace

// The page's text is held to its limit like its content.
void PageText::put(char c) {
  if (!make_room(out, 1, limit)) throw PageFailure{"page text exceeds the limit"};
  out.push_back(c);
}

void PageText::put(std::string_view text) {
  if (!make_room(out, text.size(), limit)) throw PageFailure{"page text exceeds the limit"};
  out += text;
}

void PageText::new_line() {
  if (out.empty() || out.back() == '\n') return;
  pen.lines.back().second = pen.backward > pen.forward;
  put('\n');
  pen.lines.emplace_back(out.size(), false);
  pen.forward = pen.backward = 0;
}

void PageText::word_gap() {
  if (!out.empty() && out.back() != ' ' && out.back() != '\n') put(' ');
}

void show_content(std::string_view content, const TextState& state, Resources& resources, PageText& page) {
  try {
    Extractor(content, state, resources, page).run();
  } catch (const ContentLimit& e) {
    throw PageFailure{e.why};
  }
}

}  // namespace qv::loaders::pdf
