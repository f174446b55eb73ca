#include <gtest/gtest.h>

#include <random>

#include "text/xml_unescape.hpp"
#include "xml/reader.hpp"

namespace qv::xml {
namespace {

std::string trace(std::string_view doc) {
  Reader r(doc);
  std::string out;
  for (;;) {
    const Event e = r.next();
    switch (e.kind) {
      case EventKind::Start: out += "S(" + std::string(e.name) + ")"; break;
      case EventKind::End: out += "E(" + std::string(e.name) + ")"; break;
      case EventKind::Empty: out += "M(" + std::string(e.name) + ")"; break;
      case EventKind::Text: out += "T(" + std::string(e.text) + ")"; break;
      case EventKind::CData: out += "C(" + std::string(e.text) + ")"; break;
      case EventKind::Comment: out += "!"; break;
      case EventKind::Declaration: out += "?"; break;
      case EventKind::ProcessingInstruction: out += "P"; break;
      case EventKind::DocType: out += "D"; break;
      case EventKind::Eof: return out;
    }
  }
}

TEST(XmlReader, Events) {
  const std::pair<const char*, const char*> cases[] = {
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?><a>x</a>", "?S(a)T(x)E(a)"},
      {"<w:p a='1>2'><w:t> sp </w:t><w:br/></w:p>", "S(w:p)S(w:t)T( sp )E(w:t)M(w:br)E(w:p)"},
      {"<!DOCTYPE d [<!ENTITY e '>'>]><d><![CDATA[<x>]]><!-- c --><?pi x?></d >", "DS(d)C(<x>)!PE(d)"},
      {"<a>&amp;</a>\n", "S(a)T(&amp;)E(a)T(\n)"},
  };
  for (const auto& [doc, want] : cases) EXPECT_EQ(trace(doc), want) << doc;
}

TEST(XmlReader, Malformed) {
  for (const char* doc : {"<a></b>", "</a>", "<a>", "<a", "<a><!-- x", "<>", "<![CDATA[x"}) {
    EXPECT_THROW(trace(doc), XmlError) << doc;
  }
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "<a>";
  EXPECT_THROW(trace(deep), XmlError);
}

TEST(XmlReader, RandomInputNeverCrashes) {
  const char* pieces[] = {"<", ">", "/", "a", "w:t", "'", "\"", "!--", "-->", "<![CDATA[", "]]>", "?", "&", " "};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    try {
      trace(s);
    } catch (const XmlError&) {
    }
  }
}

TEST(XmlUnescape, Table) {
  EXPECT_EQ(text::xml_unescape("a&lt;b&gt;&amp;&quot;&apos;&#65;&#x42;&#x1F600;"), "a<b>&\"'AB\xF0\x9F\x98\x80");
  for (const char* bad : {"&nbsp;", "&amp", "&#;", "&#x;", "&#0;", "&#xD800;", "&#1114112;", "&#12a;"}) {
    EXPECT_THROW(text::xml_unescape(bad), text::XmlUnescapeError) << bad;
  }
}

}  // namespace
}  // namespace qv::xml
