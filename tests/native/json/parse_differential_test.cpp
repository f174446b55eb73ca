// The whole-value parser against the pull reader's buffered path (the members
// and elements of a tagged record), on seeded random and mutated texts: equal
// values or equal error texts. And the string scan against a small model of
// raw runs, at every alignment.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json/doc.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "text/unicode.hpp"

namespace json = qv::json;

namespace {

std::string outcome_of_parse(const std::string& text, bool drop_tag = false) {
  try {
    json::Value v = json::parse(text);
    if (drop_tag) v.erase("t");
    return "OK " + json::dump_compact(v);
  } catch (const json::JsonError& e) {
    return std::string("ERR ") + e.what();
  }
}

// The same text read as the member "v" of a tagged record, whose other
// members are buffered and handed back as a value.
std::string outcome_of_buffered(const std::string& wrapped) {
  try {
    json::TextReader r(wrapped);
    json::Value rest;
    r.tagged("t", {"a"}, "tagged", [&](std::size_t, json::Reader& content) { rest = content.value(); });
    r.finish();
    return "OK " + json::dump_compact(rest);
  } catch (const json::JsonError& e) {
    return std::string("ERR ") + e.what();
  }
}

// Rebuilds the tree from parse_into's events: the sink's view of a value
// must be the one parse() builds (a repeated key keeps its last value). As a
// part sink it takes everything.
class TreeSink final : public json::PartSink {
 public:
  json::Value take() { return std::move(stack_.back().v); }
  bool want(json::Kind) override { return true; }
  void null() override { put(nullptr); }
  void boolean(bool b) override { put(b); }
  void unsigned_number(std::uint64_t u) override { put(u); }
  void signed_number(std::int64_t i) override { put(i); }
  void float_number(double f) override { put(f); }
  void discarded() override { put(json::Value(json::Value::value_t::discarded)); }
  void string(std::string_view s) override { put(std::string(s)); }
  void begin_array() override { stack_.push_back({json::Value::array(), {}}); }
  void begin_object() override { stack_.push_back({json::Value::object(), {}}); }
  void key(std::string_view k) override { stack_.back().key = std::string(k); }
  void end_array() override { close(); }
  void end_object() override { close(); }

 private:
  struct Open {
    json::Value v;
    std::string key;
  };
  void close() {
    Open done = std::move(stack_.back());
    stack_.pop_back();
    put(std::move(done.v));
  }
  void put(json::Value v) {
    if (stack_.empty()) {
      stack_.push_back({std::move(v), {}});
    } else if (stack_.back().v.is_array()) {
      stack_.back().v.push_back(std::move(v));
    } else {
      stack_.back().v[stack_.back().key] = std::move(v);
    }
  }
  std::vector<Open> stack_;
};

// Through parse_into, or through parse_parts taking every part.
std::string outcome_of_sink(const std::string& text, json::ParseOptions options = {}, bool parts = false) {
  try {
    TreeSink sink;
    if (parts)
      json::parse_parts(text, sink, options);
    else
      json::parse_into(text, sink, options);
    return "OK " + json::dump_compact(sink.take());
  } catch (const json::JsonError& e) {
    return std::string("ERR ") + e.what();
  }
}

// A part sink that takes nothing: the text is only skipped over.
struct NoPartSink final : json::PartSink {
  bool want(json::Kind) override { return false; }
  void null() override {}
  void boolean(bool) override {}
  void unsigned_number(std::uint64_t) override {}
  void signed_number(std::int64_t) override {}
  void float_number(double) override {}
  void discarded() override {}
  void string(std::string_view) override {}
  void begin_array() override {}
  void end_array() override {}
  void begin_object() override {}
  void key(std::string_view) override {}
  void end_object() override {}
};

std::string outcome_of_skip(const std::string& text, bool parts) {
  try {
    if (parts) {
      NoPartSink sink;
      json::parse_parts(text, sink);
    } else {
      json::TextReader r(text);
      r.skip();
      r.finish();
    }
    return "OK";
  } catch (const json::JsonError& e) {
    return std::string("ERR ") + e.what();
  }
}

std::string outcome_of_parse_with(const std::string& text, json::ParseOptions options) {
  try {
    return "OK " + json::dump_compact(json::parse(text, options));
  } catch (const json::JsonError& e) {
    return std::string("ERR ") + e.what();
  }
}

// The flat value read from the same text: its tree, its own compact text and
// its member lookups must all be parse()'s.
std::string outcome_of_doc(const std::string& text, json::ParseOptions options = {}) {
  json::Doc doc;
  try {
    doc = json::Doc::parse(text, options);
  } catch (const json::JsonError& e) {
    return std::string("ERR ") + e.what();
  }
  const json::Value tree = doc.root().to_value();
  std::string written;
  doc.root().append_compact(written);
  const std::string dumped = json::dump_compact(tree);
  if (written != dumped) return "MISMATCH written " + written + " tree " + dumped;
  if (tree.is_object()) {
    for (auto it = tree.begin(); it != tree.end(); ++it) {
      auto found = doc.root().find(it.key());
      if (!found || json::dump_compact(found->to_value()) != json::dump_compact(it.value())) {
        return "MISMATCH find " + it.key();
      }
    }
    if (doc.root().find("\x01" "absent")) return "MISMATCH found an absent key";
  }
  if (doc.root().size() != (tree.is_array() || tree.is_object() ? tree.size() : 0)) return "MISMATCH size";
  return "OK " + dumped;
}

class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string ws() {
    static const char* const kWs[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
    return kWs[below(7)];
  }

  std::string string_body() {
    static const char* const kPieces[] = {
        "a", "key", "long plain text run", "\xc3\xa9", "\xe6\x9d\xb1", "\xf0\x9f\x98\x80", "\\n", "\\\"",
        "\\\\", "\\u00e9", "\\ud83d\\ude00", "\\u0000", "\x7f", " ",
        // Rarely: faults the parser must report.
        "\xff", "\xc3", "\x01", "\\x", "\\ud800"};
    std::string out;
    const std::size_t n = below(6);
    for (std::size_t k = 0; k < n; ++k) out += kPieces[below(100) < 95 ? below(14) : 14 + below(5)];
    return out;
  }

  std::string number() {
    static const char* const kNumbers[] = {"0",    "-0",   "7",      "-12",   "1.5",  "-0.25", "1e3",
                                           "2E-2", "1e+9", "123456789012345678901234", "18446744073709551616",
                                           "-9223372036854775809", "1e400", "0.1"};
    return kNumbers[below(14)];
  }

  std::string value(int depth) {
    const std::size_t pick = below(depth > 6 ? 6 : 9);
    switch (pick) {
      case 0: return "null";
      case 1: return below(2) ? "true" : "false";
      case 2:
      case 3: return number();
      case 4:
      case 5: return "\"" + string_body() + "\"";
      case 6:
      case 7: {
        std::string out = "[" + ws();
        const std::size_t n = below(5);
        for (std::size_t k = 0; k < n; ++k) out += (k ? "," + ws() : "") + value(depth + 1) + ws();
        return out + "]";
      }
      default: {
        static const char* const kKeys[] = {"a", "b", "id", "a", "name", "\xc3\xa9t\xc3\xa9", "k\\u0041", ""};
        std::string out = "{" + ws();
        const std::size_t n = below(5);
        for (std::size_t k = 0; k < n; ++k) {
          out += (k ? "," + ws() : "") + "\"" + kKeys[below(8)] + "\"" + ws() + ":" + ws() + value(depth + 1) + ws();
        }
        return out + "}";
      }
    }
  }

  // A few bytes changed, dropped, inserted or the text cut short.
  std::string mutate(std::string text) {
    static const char kBytes[] = "[]{},:\"\\ 0123456789-+.eEtfnu\x01\x80\xc3";
    const std::size_t n = 1 + below(3);
    for (std::size_t k = 0; k < n && !text.empty(); ++k) {
      const std::size_t at = below(text.size());
      switch (below(4)) {
        case 0: text[at] = kBytes[below(sizeof kBytes - 1)]; break;
        case 1: text.erase(at, 1); break;
        case 2: text.insert(at, 1, kBytes[below(sizeof kBytes - 1)]); break;
        default: text.resize(at); break;
      }
    }
    return text;
  }

 private:
  std::mt19937 rng_;
};

TEST(ParseDifferential, RandomAndMutatedTextsAgreeWithBufferedReader) {
  Gen g(20240611);
  int errors = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string v = g.value(0);
    if (round % 2) v = g.mutate(v);
    const std::string wrapped = "{\"t\":\"a\",\"v\":" + v + "}";
    const std::string direct = outcome_of_parse(wrapped, true);
    ASSERT_EQ(direct, outcome_of_buffered(wrapped)) << "text: " << wrapped;
    errors += direct.rfind("ERR", 0) == 0;
  }
  // Both outcomes are exercised.
  EXPECT_GT(errors, 2000);
  EXPECT_LT(errors, 18000);
}

TEST(ParseDifferential, SinkEventsRebuildWhatParseBuilds) {
  Gen g(20260101);
  json::ParseOptions small;
  small.build_budget = 600;
  small.depth_limit = 4;
  int errors = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string v = g.value(0);
    if (round % 2) v = g.mutate(v);
    ASSERT_EQ(outcome_of_parse_with(v, {}), outcome_of_sink(v)) << "text: " << v;
    ASSERT_EQ(outcome_of_parse_with(v, small), outcome_of_sink(v, small)) << "text: " << v;
    ASSERT_EQ(outcome_of_parse_with(v, {}), outcome_of_doc(v)) << "text: " << v;
    ASSERT_EQ(outcome_of_parse_with(v, small), outcome_of_doc(v, small)) << "text: " << v;
    ASSERT_EQ(outcome_of_parse_with(v, {}), outcome_of_sink(v, {}, true)) << "text: " << v;
    ASSERT_EQ(outcome_of_parse_with(v, small), outcome_of_sink(v, small, true)) << "text: " << v;
    ASSERT_EQ(outcome_of_skip(v, false), outcome_of_skip(v, true)) << "text: " << v;
    errors += outcome_of_sink(v).rfind("ERR", 0) == 0;
  }
  EXPECT_GT(errors, 2000);
  EXPECT_LT(errors, 18000);
}

TEST(ParseDifferential, SinkSeesDiscardedNumbersWhereParseDoes) {
  json::ParseOptions keep;
  keep.discard_out_of_range = true;
  for (const char* text : {"1e400", "[1, -1e999, {\"a\": 2e400}]", "{\"a\": 1e400, \"b\": [1e-400]}"}) {
    EXPECT_EQ(outcome_of_parse_with(text, keep), outcome_of_sink(text, keep)) << text;
    EXPECT_EQ(outcome_of_parse_with(text, {}), outcome_of_sink(text)) << text;
    EXPECT_EQ(outcome_of_parse_with(text, keep), outcome_of_doc(text, keep)) << text;
  }
}

// A string of raw bytes (no escape) as a value and as a key: the first
// control character fails right after it, else invalid UTF-8 fails after
// the closing quote, else the bytes come back unchanged.
std::string model(const std::string& raw, std::size_t lead) {
  for (std::size_t k = 0; k < raw.size(); ++k) {
    if (static_cast<unsigned char>(raw[k]) < 0x20) {
      return "ERR control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
             std::to_string(lead + k + 2);
    }
  }
  if (!qv::text::is_valid_utf8(raw)) {
    return "ERR invalid unicode code point at line 1 column " + std::to_string(lead + raw.size() + 2);
  }
  return "OK";
}

TEST(ParseDifferential, StringScanMatchesModelAtEveryAlignment) {
  // A whole, a cut or a lone character and a stop byte at each place of
  // the first blocks the scan takes at once, and across their edges.
  for (const char* piece : {"\xc3\xa9", "\xe6\x9d\xb1", "\xc3", "\xff", "\x01", "\\n", "\x7f"}) {
    for (std::size_t at = 0; at <= 40; ++at) {
      for (std::size_t tail : {0, 1, 15, 16, 17, 33}) {
        const std::string raw = std::string(at, 'a') + piece + std::string(tail, 'b');
        const std::string got = outcome_of_parse("\"" + raw + "\"");
        if (raw.find('\\') != std::string::npos) {
          ASSERT_EQ(got, "OK " + json::dump_compact(json::Value(std::string(at, 'a') + "\n" + std::string(tail, 'b'))));
          continue;
        }
        const std::string want = model(raw, 0);
        ASSERT_EQ(got, want == "OK" ? "OK " + json::dump_compact(json::Value(raw)) : want) << at << " " << tail;
      }
    }
  }
  static const char kBytes[] = {'a', ' ', '~', '\x7f', '\x01', '\x1f', '\t', '\xc3', '\xa9', '\xe6', '\x9d', '\xb1',
                                '\xff', '\xed', '\xa0', '\x80'};
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    const std::size_t len = rng() % 40;
    std::string raw;
    for (std::size_t k = 0; k < len; ++k) {
      // Mostly clean runs, so the faults land at varied offsets.
      raw.push_back(rng() % 8 ? kBytes[rng() % 4] : kBytes[rng() % sizeof kBytes]);
    }
    const std::string as_value = "\"" + raw + "\"";
    const std::string want = model(raw, 0);
    const std::string got = outcome_of_parse(as_value);
    if (want == "OK") {
      ASSERT_EQ(got, "OK " + json::dump_compact(json::Value(raw)));
    } else {
      ASSERT_EQ(got, want) << round;
    }
    const std::string key_want = model(raw, 1);
    const std::string key_got = outcome_of_parse("{" + as_value + ":0}");
    if (key_want == "OK") {
      ASSERT_EQ(key_got, "OK {" + json::dump_compact(json::Value(raw)) + ":0}");
    } else {
      ASSERT_EQ(key_got, key_want) << round;
    }
    // An escape splits the run: each side is checked on its own, and the
    // error still waits for the closing quote.
    const std::size_t cut = len ? rng() % len : 0;
    const std::string left = raw.substr(0, cut), right = raw.substr(cut);
    const std::string split = "\"" + left + "\\n" + right + "\"";
    const std::string split_got = outcome_of_parse(split);
    const std::string joined = left + "\n" + right;
    bool control = false;
    for (char c : raw) control |= static_cast<unsigned char>(c) < 0x20;
    if (control) {
      ASSERT_EQ(split_got.rfind("ERR control character", 0), 0u) << split_got;
    } else if (!qv::text::is_valid_utf8(left) || !qv::text::is_valid_utf8(right)) {
      ASSERT_EQ(split_got, "ERR invalid unicode code point at line 1 column " + std::to_string(split.size()));
    } else {
      ASSERT_EQ(split_got, "OK " + json::dump_compact(json::Value(joined)));
    }
  }
}

}  // namespace
