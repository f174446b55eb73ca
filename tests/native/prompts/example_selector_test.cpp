#include "core/example_selector.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "../core/run_util.hpp"

namespace {

using namespace qv::core;
using qv::testing::run;

// Vectors by text from a table; counts its calls; can answer short.
class FakeEmbeddings final : public Embeddings {
 public:
  std::map<std::string, Vector> table;
  mutable std::atomic<int> document_calls{0}, query_calls{0};
  mutable std::vector<std::string> last_texts;
  std::size_t drop = 0;  // vectors left out of the next document answer

  std::string_view name() const noexcept override { return "fake"; }
  std::size_t dimensions() const noexcept override { return 3; }
  boost::asio::awaitable<Vector> embed_query(std::string text) const override {
    ++query_calls;
    co_return table.at(text);
  }
  boost::asio::awaitable<std::vector<Vector>> embed_documents(std::vector<std::string> texts) const override {
    ++document_calls;
    last_texts = texts;
    std::vector<Vector> out;
    for (const auto& t : texts) out.push_back(table.at(t));
    out.resize(out.size() - std::min(drop, out.size()));
    co_return out;
  }
};

std::vector<Json> pool_of(std::initializer_list<const char*> inputs) {
  std::vector<Json> pool;
  for (const char* in : inputs) pool.push_back(Json{{"input", in}, {"output", std::string("o-") + in}});
  return pool;
}

std::vector<std::string> inputs(const std::vector<Json>& picked) {
  std::vector<std::string> out;
  for (const auto& p : picked) out.push_back(p["input"].get<std::string>());
  return out;
}

TEST(SemanticSelector, EmbedsPoolOnceAndRanksByCosine) {
  auto emb = std::make_shared<FakeEmbeddings>();
  emb->table = {{"cat", {1, 0, 0}}, {"dog", {0.9f, 0.1f, 0}}, {"car", {0, 1, 0}}, {"tie", {1, 0, 0}},
                {"q", {1, 0.05f}}, {"zero", {0, 0, 0}}};
  SemanticSelector s(pool_of({"car", "cat", "tie", "dog"}), emb, "input");
  // Scored on the query's two components; equal scores keep pool order.
  EXPECT_EQ(inputs(run(s.select("q", 3))), (std::vector<std::string>{"cat", "tie", "dog"}));
  EXPECT_EQ(emb->last_texts, (std::vector<std::string>{"car", "cat", "tie", "dog"}));
  EXPECT_EQ(inputs(run(s.select("zero", 10))), (std::vector<std::string>{"car", "cat", "tie", "dog"}));
  EXPECT_EQ(emb->document_calls, 1);
  EXPECT_EQ(emb->query_calls, 2);
  EXPECT_TRUE(run(s.select("q", 0)).empty());
  EXPECT_EQ(emb->query_calls, 2);
}

TEST(SemanticSelector, BadPoolsAndShortAnswersLeaveItUnready) {
  auto emb = std::make_shared<FakeEmbeddings>();
  emb->table = {{"a", {1, 0, 0}}, {"b", {0, 1, 0}}, {"c", {0, 0, 1}}, {"q", {0, 0, 1}}};

  SemanticSelector empty({}, emb, "input");
  run(empty.embed_example_pool());
  EXPECT_EQ(emb->document_calls, 0);

  std::vector<Json> missing = pool_of({"a"});
  missing.push_back(Json{{"other", "x"}});
  SemanticSelector m(missing, emb, "input");
  try {
    run(m.embed_example_pool());
    FAIL();
  } catch (const qv::Error& e) {
    EXPECT_STREQ(e.what(), "invalid input: example 1 missing field `input` (key_field for selector)");
  }
  SemanticSelector num({Json{{"input", 3}}}, emb, "input");
  EXPECT_THROW(run(num.embed_example_pool()), qv::Error);
  EXPECT_EQ(emb->document_calls, 0);

  SemanticSelector s(pool_of({"a", "b", "c"}), emb, "input");
  emb->drop = 1;
  try {
    run(s.select("q", 1));
    FAIL();
  } catch (const qv::Error& e) {
    EXPECT_STREQ(e.what(), "other: embeddings provider returned 2 vectors for 3 pool entries");
  }
  EXPECT_EQ(emb->query_calls, 0);
  emb->drop = 0;
  EXPECT_EQ(inputs(run(s.select("q", 1))), (std::vector<std::string>{"c"}));
  EXPECT_EQ(emb->document_calls, 2);
}

}  // namespace
