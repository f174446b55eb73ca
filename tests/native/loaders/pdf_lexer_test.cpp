#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "loaders/pdf_lexer.hpp"

namespace qv::loaders::pdf {
namespace {

std::string show(const ContentLexer& lex, const Operand& o) {
  switch (o.kind) {
    case Operand::Kind::Number: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%g", o.number);
      return buf;
    }
    case Operand::Kind::Name:
      return std::string(lex.bytes(o));
    case Operand::Kind::String:
      return "(" + std::string(lex.bytes(o)) + ")";
    case Operand::Kind::Array: {
      std::string out = "[";
      for (const Operand& item : lex.items(o)) out += (out.size() > 1 ? " " : "") + show(lex, item);
      return out + "]";
    }
    case Operand::Kind::Other:
      return "?";
  }
  return "";
}

// Each operator with its operands, one line each.
std::vector<std::string> read(std::string_view content) {
  ContentLexer lex(content);
  std::vector<std::string> out;
  while (lex.next()) {
    std::string line(lex.op());
    for (const Operand& o : lex.operands()) line += " " + show(lex, o);
    out.push_back(line);
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(PdfLexer, OperandsAsTheOperatorsSeeThem) {
  EXPECT_EQ(read("/F1 12 Tf 72 700 Td"), (Lines{"Tf /F1 12", "Td 72 700"}));
  EXPECT_EQ(read("(a\\)b (c)\\\\) Tj <414> Tj"), (Lines{"Tj (a)b (c)\\)", "Tj (A@)"}));
  EXPECT_EQ(read("(\\101\\60\\0601\\q\r\nx\\\r\ny) Tj"), (Lines{"Tj (A001q\nxy)"}));
  // A TJ array keeps its own items; nested arrays and dictionaries are one item each.
  EXPECT_EQ(read("[(a) -250 (b) [1 (c)] << /K [2] >> kw] TJ"), (Lines{"TJ [(a) -250 (b) ? ? ?]"}));
  EXPECT_EQ(read("/A#42#4 true null << /D (x) >> BDC"), (Lines{"BDC /AB#4 ? ? ?"}));
  // Numbers as PDF writes them; a word like one that is not is an operator.
  EXPECT_EQ(read("-.5 +3 4. 007 123456789012345678901234 1.5.5"),
            (Lines{"1.5.5 -0.5 3 4 7 1.23457e+23"}));
  EXPECT_EQ(read("% (x) Tj\r1 0 0 1 0 0 cm%c\nQ"), (Lines{"cm 1 0 0 1 0 0", "Q"}));
  // Operands left without an operator are dropped; stray closers are no values.
  EXPECT_EQ(read(") > ] } q 1 2"), (Lines{"q"}));
}

TEST(PdfLexer, InlineImageDataIsPassedOver) {
  // The data ends at an EI with a blank before it and no regular byte after.
  EXPECT_EQ(read("BI /W 2 /H 1 ID ((xEI EIx\xff EI\n(after) Tj"), (Lines{"BI", "ID /W 2 /H 1", "Tj (after)"}));
  EXPECT_EQ(read("BI ID (data without an end"), (Lines{"BI", "ID"}));
}

TEST(PdfLexer, NestingPastTheLimitIsRefused) {
  const auto nested = [](const char* open, const char* close, int depth) {
    std::string s;
    for (int k = 0; k < depth; ++k) s += open;
    for (int k = 0; k < depth; ++k) s += close;
    return s + " op";
  };
  EXPECT_EQ(read(nested("[", "]", kMaxContentNesting)).size(), 1u);
  EXPECT_EQ(read(nested("<<", ">>", kMaxContentNesting)).size(), 1u);
  EXPECT_THROW(read(nested("[", "]", kMaxContentNesting + 1)), ContentLimit);
  EXPECT_THROW(read(nested("[<<", ">>]", kMaxContentNesting / 2 + 1)), ContentLimit);
}

}  // namespace
}  // namespace qv::loaders::pdf
