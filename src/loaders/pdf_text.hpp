// A page's text from its content streams: the text state the operators set,
// where each glyph lands, and the line breaks and word gaps those places
// tell; then the page's lines in reading order. Free of qpdf's types: what
// the content's names stand for is asked of a Resources.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loaders/pdf_fonts.hpp"

namespace qv::loaders::pdf {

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
  const Font* font = nullptr;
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

// The text of one page as it is written, held to `limit` bytes.
struct PageText {
  explicit PageText(std::size_t limit) : limit(limit) {}
  std::string out;
  Pen pen;
  std::size_t limit;

  void put(char c);
  void put(std::string_view text);
  // A line break, unless the text is empty or ends in one.
  void new_line();
  // A blank, unless the text is empty or ends in a blank or line break.
  void word_gap();
};

// What a content stream's resource names stand for.
class Resources {
 public:
  virtual ~Resources() = default;
  // The font named `name` (with its '/'), null when there is none.
  virtual const Font* font(std::string_view name) = 0;
  // Draws the form XObject `name` into `page` under the text state `at`;
  // nothing when the name is no form.
  virtual void form(std::string_view name, const TextState& at, PageText& page) = 0;
};

// Writes the text `content` shows into `page`, starting from `state`.
// Content past the lexer's bounds fails the page (PageFailure).
void show_content(std::string_view content, const TextState& state, Resources& resources, PageText& page);

// Lines whose right-to-left script was drawn left to right, in display
// order, as most writers draw them, are put in reading order.
std::string reading_order(std::string text, Pen& pen);

}  // namespace qv::loaders::pdf
