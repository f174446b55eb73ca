#include <gtest/gtest.h>

#include <cmath>

#include "llm_fakes.hpp"
#include "core/embeddings.hpp"
#include "crypto/blake3.hpp"
#include "retrieval/compression.hpp"
#include "retrieval/concurrent.hpp"
#include "retrieval/hyde.hpp"
#include "retrieval/multi_query.hpp"
#include "retrieval/self_query.hpp"
#include "rt/runtime.hpp"
#include "stores-memory/memory_store.hpp"
#include "trace/trace.hpp"

namespace qv {
namespace {

using namespace retrieval;
using testing::doc;
using testing::FnModel;
using testing::TableRetriever;
namespace asio = boost::asio;

class Warnings : public trace::Subscriber {
 public:
  bool enabled(trace::Level level, std::string_view) const override { return level == trace::Level::Warn; }
  void on_event(const trace::Event&) override { ++count; }
  std::atomic<int> count{0};
};

std::vector<std::string> contents(const std::vector<core::Document>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.id ? *d.id : d.content);
  return out;
}

std::shared_ptr<FnModel> model(std::function<std::string(const std::string&)> f) {
  auto m = std::make_shared<FnModel>();
  m->reply = std::move(f);
  return m;
}

TEST(Hyde, RequestMergeSortAndCut) {
  auto base = std::make_shared<TableRetriever>();
  base->table["the passage"].docs = {doc("a", "A", 0.5f), doc("same"), doc("b", "B", 0.2f)};
  base->table["q?"].docs = {doc("other", "A", 0.99f), doc("same", std::nullopt, 0.9f), doc("c", "C", 0.7f),
                            doc("n")};
  auto llm = model([](const std::string&) { return "  the passage\n"; });
  HydeRetriever hyde(base, llm, true);
  auto out = rt::block_on(hyde.retrieve("q?", 4));
  // A keeps the passage copy (0.5); "same" keeps its unscored first copy (0).
  EXPECT_EQ(contents(out), (std::vector<std::string>{"C", "A", "B", "same"}));
  EXPECT_FLOAT_EQ(*out[1].score, 0.5f);
  ASSERT_EQ(llm->calls.size(), 1u);
  const auto& call = llm->calls[0];
  ASSERT_EQ(call.messages.size(), 2u);
  EXPECT_EQ(core::message_text(call.messages[0]), kDefaultHydePrompt);
  EXPECT_EQ(kDefaultHydePrompt.size(), 373u);
  EXPECT_EQ(core::message_text(call.messages[1]), "Question: q?");
  core::ChatOptions want;
  want.temperature = 0.0f;
  want.max_tokens = 256;
  EXPECT_EQ(call.options, want);
  EXPECT_EQ(base->calls.size(), 2u);
  EXPECT_EQ(base->calls[0].first, "the passage");

  HydeRetriever passage_only(base, llm, false, std::string());
  EXPECT_EQ(contents(rt::block_on(passage_only.retrieve("q?", 0))), std::vector<std::string>{});
  EXPECT_EQ(core::message_text(llm->calls.back().messages[0]), "");
}

TEST(Hyde, FailuresAreFatal) {
  auto base = std::make_shared<TableRetriever>();
  base->table["p"].docs = {doc("a")};
  base->table["q"].error = Error::timeout();
  auto bad_llm = model([](const std::string&) { return "!err down"; });
  EXPECT_THROW(rt::block_on(HydeRetriever(base, bad_llm, true).retrieve("q", 3)), Error);
  EXPECT_TRUE(base->calls.empty());
  auto llm = model([](const std::string&) { return "p"; });
  try {
    rt::block_on(HydeRetriever(base, llm, true).retrieve("q", 3));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), Error::timeout().what());
  }
  EXPECT_EQ(rt::block_on(HydeRetriever(base, llm, false).retrieve("q", 3)).size(), 1u);
}

TEST(Hyde, NanScoresSortLast) {
  auto base = std::make_shared<TableRetriever>();
  base->table["p"].docs = {doc("x", "x", NAN), doc("y", "y", -1.0f), doc("z", "z", 2.0f), doc("w", "w")};
  auto llm = model([](const std::string&) { return "p"; });
  auto out = rt::block_on(HydeRetriever(base, llm, false).retrieve("q", 10));
  EXPECT_EQ(contents(out), (std::vector<std::string>{"z", "w", "y", "x"}));
}

TEST(MultiQuery, ParseTable) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"1. alpha\n2) beta\n\n- alpha\n* gamma\n\u2022 delta\r\n  beta  ", {"alpha", "beta", "gamma", "delta"}},
      {"- \n2024 plans\n3.14\n42", {"-", "2024 plans", "3.14", "42"}},
      {"- 1. word\n1. - dash", {"word", "- dash"}},
      {"1.x\n7. \n", {"1.x", "7."}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query_variations(c.text), c.want) << c.text;
}

TEST(MultiQuery, UnionInCompletionOrderAndFallback) {
  auto base = std::make_shared<TableRetriever>();
  base->table["q"] = {{doc("d1", "1"), doc("same text")}, std::nullopt, 60};
  base->table["fast"] = {{doc("d1", "1", 0.1f), doc("same text"), doc("d2", "2")}, std::nullopt, 0};
  auto llm = model([](const std::string&) { return "fast\nq\n"; });
  MultiQueryRetriever mq(base, llm, 0, true);
  auto out = rt::block_on(mq.retrieve("q", 10));
  EXPECT_EQ(contents(out), (std::vector<std::string>{"1", "same text", "2"}));
  EXPECT_FLOAT_EQ(*out[0].score, 0.1f);
  EXPECT_EQ(base->calls.size(), 2u);
  EXPECT_NE(base->calls[0].first, base->calls[1].first);
  EXPECT_EQ(core::message_text(llm->calls[0].messages[1]),
            "Rewrite the following query into 1 alternative phrasings.\n\nQuery: q");
  EXPECT_EQ(kDefaultMultiQueryPrompt.size(), 322u);
  EXPECT_EQ(*llm->calls[0].options.max_tokens, 512u);
  EXPECT_EQ(rt::block_on(mq.retrieve("q", 1)).size(), 1u);

  auto bad = model([](const std::string&) { return "!err no"; });
  base->calls.clear();
  EXPECT_EQ(rt::block_on(MultiQueryRetriever(base, bad, 3, false).retrieve("q", 10)).size(), 2u);
  ASSERT_EQ(base->calls.size(), 1u);
  try {
    rt::block_on(MultiQueryRetriever(base, bad, 3, false).generate_queries("q"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "other: multi_query llm: other: no");
  }
}

TEST(MultiQuery, AllFailedAndBound) {
  auto base = std::make_shared<TableRetriever>();
  base->table["a"].error = Error::other("a broke");
  base->table["b"].error = Error::other("b broke");
  base->table["c"].docs = {};
  auto llm = model([](const std::string&) { return "a\nb\nc"; });
  try {
    rt::block_on(MultiQueryRetriever(base, llm, 3, false).retrieve("q", 5));
    FAIL();
  } catch (const Error& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("other: multi_query: all 2 branches failed (first: other: ", 0), 0u) << what;
  }
  // A reply of many lines never has more than num_variations + 1 searches in flight.
  auto wide = std::make_shared<TableRetriever>();
  std::string lines;
  for (int i = 0; i < 12; ++i) {
    lines += "v" + std::to_string(i) + "\n";
    wide->table["v" + std::to_string(i)] = {{doc("d" + std::to_string(i))}, std::nullopt, 20};
  }
  auto chatty = model([&](const std::string&) { return lines; });
  auto out = rt::block_on(MultiQueryRetriever(wide, chatty, 2, true).retrieve("q", 100));
  EXPECT_EQ(out.size(), 12u);
  EXPECT_EQ(wide->calls.size(), 13u);
  EXPECT_LE(wide->flight.peak.load(), 3);
}

TEST(MultiQuery, FaultIsReportedAsJoin) {
  auto base = std::make_shared<TableRetriever>();
  base->table["q"].fault = true;
  auto llm = model([](const std::string&) { return ""; });
  try {
    rt::block_on(MultiQueryRetriever(base, llm, 1, true).retrieve("q", 5));
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("(first: join: task "), std::string::npos) << e.what();
  }
}

TEST(Extract, NoOutputTableOrderAndFailures) {
  struct Case {
    std::string reply;
    std::optional<std::string> kept;
  } cases[] = {{"NO_OUTPUT", {}},        {"no_output", {}},      {"\n\nNo_Output\n", {}}, {"NO_OUTPUT.", "NO_OUTPUT."},
               {"NO OUTPUT", "NO OUTPUT"}, {"   \n", {}},          {"\n keep this \n", "keep this"}};
  for (const auto& c : cases) {
    auto llm = model([&](const std::string&) { return c.reply; });
    LlmExtractCompressor x(llm, std::nullopt, 8);
    core::Document d = doc("body", "id1", 0.3f);
    d.metadata["m"] = "v";
    auto out = rt::block_on(x.compress("q", {d}));
    if (!c.kept) {
      EXPECT_TRUE(out.empty()) << c.reply;
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].content, *c.kept);
    EXPECT_EQ(out[0].id, d.id);
    EXPECT_EQ(out[0].score, d.score);
    EXPECT_EQ(out[0].metadata, d.metadata);
  }
  EXPECT_EQ(kDefaultExtractPrompt.size(), 231u);

  // Later documents answer first; the second fails: input order, no error.
  auto llm = model([](const std::string& user) {
    if (user.find("two") != std::string::npos) return std::string("!err nope");
    if (user.find("one") != std::string::npos) return std::string("!sleep 40 ONE");
    return std::string("THREE");
  });
  LlmExtractCompressor x(llm, std::string("sys"), 1);
  auto warnings = std::make_shared<Warnings>();
  std::vector<core::Document> out;
  {
    trace::ScopedSubscriber scope(warnings);
    out = rt::block_on(x.compress("q", {doc("one"), doc("two"), doc("three")}));
  }
  EXPECT_EQ(warnings->count.load(), 1);
  EXPECT_EQ(contents(out), (std::vector<std::string>{"ONE", "THREE"}));
  EXPECT_EQ(llm->flight.peak.load(), 1);
  std::vector<std::string> users;
  for (const auto& c : llm->calls) users.push_back(core::message_text(c.messages[1]));
  EXPECT_NE(std::find(users.begin(), users.end(), "Query: q\n\nDocument:\none"), users.end());
  EXPECT_EQ(*llm->calls[0].options.max_tokens, 1024u);

  auto dead = model([](const std::string& user) { return "!err dead " + user.substr(user.size() - 1); });
  try {
    rt::block_on(LlmExtractCompressor(dead, std::nullopt, 4).compress("q", {doc("a"), doc("b")}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "other: dead a");
  }
  EXPECT_TRUE(rt::block_on(LlmExtractCompressor(dead, std::nullopt, 4).compress("q", {})).empty());
}

TEST(Extract, DyingTaskFailsTheCompression) {
  auto llm = model([](const std::string& user) { return user.back() == 'b' ? "!fault" : "kept"; });
  try {
    rt::block_on(LlmExtractCompressor(llm, std::nullopt, 2).compress("q", {doc("a"), doc("b")}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("other: compress join: task ", 0), 0u) << e.what();
  }
}

TEST(Extract, HugeConcurrencyIsClamped) {
  auto llm = model([](const std::string&) { return "ok"; });
  LlmExtractCompressor x(llm, std::nullopt, ~std::uint64_t{0});
  EXPECT_EQ(rt::block_on(x.compress("q", {doc("a"), doc("b")})).size(), 2u);
}

class VecEmbeddings : public core::Embeddings {
 public:
  std::map<std::string, core::Vector> table;
  mutable std::atomic<int> calls{0};
  std::string_view name() const noexcept override { return "vec"; }
  std::size_t dimensions() const noexcept override { return 2; }
  asio::awaitable<core::Vector> embed_query(std::string text) const override {
    ++calls;
    co_return table.at(text);
  }
  asio::awaitable<std::vector<core::Vector>> embed_documents(std::vector<std::string> texts) const override {
    ++calls;
    std::vector<core::Vector> out;
    for (auto& t : texts) out.push_back(table.at(t));
    co_return out;
  }
};

TEST(EmbeddingsFilter, ThresholdSortAndEdges) {
  auto e = std::make_shared<VecEmbeddings>();
  e->table = {{"q", {1, 0}}, {"same", {2, 0}}, {"diag", {1, 1}}, {"zero", {0, 0}}, {"away", {-1, 0}},
              {"long", {1, 0, 5}}, {"same2", {3, 0}}};
  auto run = [&](float t) {
    EmbeddingsFilterCompressor f(e, t);
    return contents(rt::block_on(
        f.compress("q", {doc("diag"), doc("same"), doc("zero"), doc("away"), doc("long"), doc("same2")})));
  };
  EXPECT_EQ(run(0.0f), (std::vector<std::string>{"same", "long", "same2", "diag", "zero"}));
  EXPECT_EQ(run(2.0f), std::vector<std::string>{});
  EXPECT_EQ(run(-2.0f).size(), 6u);
  EXPECT_EQ(run(NAN), std::vector<std::string>{});
  e->calls = 0;
  EXPECT_TRUE(rt::block_on(EmbeddingsFilterCompressor(e, 0.0f).compress("q", {})).empty());
  EXPECT_EQ(e->calls.load(), 0);
}

class ShortEmbeddings : public VecEmbeddings {
 public:
  asio::awaitable<std::vector<core::Vector>> embed_documents(std::vector<std::string> texts) const override {
    co_return std::vector<core::Vector>(texts.size() - 1, core::Vector{1, 0});
  }
};

TEST(EmbeddingsFilter, TooFewVectorsIsAnError) {
  auto e = std::make_shared<ShortEmbeddings>();
  e->table = {{"q", {1, 0}}};
  try {
    rt::block_on(EmbeddingsFilterCompressor(e, 0.0f).compress("q", {doc("a"), doc("b")}));
    FAIL();
  } catch (const Error& err) {
    EXPECT_STREQ(err.what(), "other: embeddings filter: expected 2 embeddings, got 1");
  }
}

class RecordingCompressor : public Compressor {
 public:
  std::size_t keep;
  mutable int calls = 0;
  explicit RecordingCompressor(std::size_t k) : keep(k) {}
  asio::awaitable<std::vector<core::Document>> compress(std::string_view,
                                                        std::vector<core::Document> docs) const override {
    ++calls;
    if (docs.size() > keep) docs.resize(keep);
    co_return docs;
  }
};

TEST(Pipeline, StopsOnEmptyAndContextualCuts) {
  auto first = std::make_shared<RecordingCompressor>(0);
  auto second = std::make_shared<RecordingCompressor>(5);
  PipelineCompressor p({first, second});
  EXPECT_TRUE(rt::block_on(p.compress("q", {doc("a")})).empty());
  EXPECT_EQ(second->calls, 0);
  EXPECT_EQ(rt::block_on(PipelineCompressor({}).compress("q", {doc("a")})).size(), 1u);

  auto base = std::make_shared<TableRetriever>();
  base->table["q"].docs = {doc("a"), doc("b"), doc("c"), doc("d"), doc("e")};
  ContextualCompressionRetriever r(base, second, 2);
  EXPECT_EQ(contents(rt::block_on(r.retrieve("q", 3))), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(base->calls.back().second, 6u);
  rt::block_on(ContextualCompressionRetriever(base, second, 0).retrieve("q", 3));
  EXPECT_EQ(base->calls.back().second, 3u);
  rt::block_on(ContextualCompressionRetriever(base, second, 2).retrieve("q", std::uint64_t{1} << 63));
  EXPECT_EQ(base->calls.back().second, ~std::uint64_t{0});
}

TEST(SelfQuery, PromptSchemaAndFilter) {
  auto e = std::make_shared<VecEmbeddings>();
  e->table = {{"pump manuals", {1, 0}}, {"Q?", {0, 1}}};
  auto store = stores::make_memory_store();
  core::Document d2024 = doc("m2024", "a");
  d2024.metadata["year"] = "2024";  // as Python metadata arrives: str() text
  d2024.metadata["draft"] = "True";
  core::Document d2023 = doc("m2023", "b");
  d2023.metadata["year"] = "2023";
  rt::block_on(store->add({d2024, d2023}, {{1, 0}, {1, 0}}));
  std::string reply;
  auto llm = model([&](const std::string&) { return reply; });
  SelfQueryRetriever sq(e, store, llm, "manuals", {{"year", "publication year", "integer"}, {"draft", "d", "boolean"}},
                        std::string(kDefaultSelfQueryPrompt));
  EXPECT_EQ(kDefaultSelfQueryPrompt.size(), 481u);
  EXPECT_EQ(sq.build_prompt("Q?"),
            "Document contents: manuals\n\nAttributes:\n  - year (integer): publication year\n"
            "  - draft (boolean): d\n\nUser question: Q?");

  reply = R"({"query": "pump manuals", "filter": {"year": 2024, "draft": true, "bogus": 1, "x": null}})";
  auto extracted = rt::block_on(sq.extract_query_and_filter("Q?"));
  EXPECT_EQ(extracted.first, "pump manuals");
  EXPECT_EQ(extracted.second, (MetadataFilter{{"year", 2024}, {"draft", true}}));
  EXPECT_EQ(contents(rt::block_on(sq.retrieve("Q?", 5))), std::vector<std::string>{"a"});
  const auto& opts = llm->calls.back().options;
  ASSERT_TRUE(opts.response_format.has_value());
  EXPECT_EQ((*opts.response_format)["json_schema"]["name"], "SelfQueryExtraction");
  EXPECT_EQ(*opts.max_tokens, 512u);

  for (std::string r : {std::string(R"([1, 2])"), std::string(R"("text")"),
                        std::string(R"({"query": " ", "filter": {"year": null}})")}) {
    reply = r;
    EXPECT_EQ(rt::block_on(sq.retrieve("Q?", 5)).size(), 2u) << r;
  }
  reply = "";
  try {
    rt::block_on(sq.retrieve("Q?", 5));
    FAIL();
  } catch (const Error& err) {
    EXPECT_STREQ(err.what(), "other: structured output: model returned empty content for schema `SelfQueryExtraction`");
  }
  EXPECT_EQ(self_query_schema({})["properties"]["filter"]["properties"], nlohmann::json::object());
  EXPECT_EQ(filter_as_metadata_text({{"f", 2.5}, {"g", 3.0}, {"s", "x"}}),
            (MetadataFilter{{"f", "2.5"}, {"g", "3.0"}, {"s", "x"}}));
}

TEST(Concurrent, PositionsErrorsAndFaults) {
  auto base = std::make_shared<TableRetriever>();
  base->table["slow"] = {{doc("s")}, std::nullopt, 50};
  base->table["bad"].error = Error::other("bad one");
  base->table["dies"].fault = true;
  base->table["fast"].docs = {doc("f")};
  auto out = rt::block_on(retrieve_concurrent(base, {"slow", "bad", "fast", "dies", "fast"}, 3, 0));
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(contents(std::get<0>(out[0])), std::vector<std::string>{"s"});
  EXPECT_STREQ(std::get<1>(out[1]).what(), "other: bad one");
  EXPECT_EQ(contents(std::get<0>(out[2])), std::vector<std::string>{"f"});
  EXPECT_EQ(std::string(std::get<1>(out[3]).what()).rfind("other: retrieve task join: task ", 0), 0u);
  EXPECT_EQ(contents(std::get<0>(out[4])), std::vector<std::string>{"f"});
  EXPECT_EQ(base->flight.peak.load(), 1);
  EXPECT_TRUE(rt::block_on(retrieve_concurrent(base, {}, 3, ~std::uint64_t{0})).empty());
  EXPECT_EQ(rt::block_on(retrieve_concurrent(base, {"fast"}, 3, ~std::uint64_t{0})).size(), 1u);
}

}  // namespace
}  // namespace qv
