#include "splitters/semantic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../core/run_util.hpp"

namespace {

using namespace qv::splitters;
using qv::core::Vector;
using qv::testing::run;

qv::core::Document doc(std::string content) {
  qv::core::Document d;
  d.content = std::move(content);
  return d;
}

// Answers with scripted vectors, records the windows, can fail or answer short.
class ScriptedEmbeddings final : public qv::core::Embeddings {
 public:
  std::vector<Vector> answer;
  mutable std::vector<std::vector<std::string>> calls;
  bool fail = false;

  std::string_view name() const noexcept override { return "scripted"; }
  std::size_t dimensions() const noexcept override { return 2; }
  boost::asio::awaitable<Vector> embed_query(std::string) const override { co_return Vector{}; }
  boost::asio::awaitable<std::vector<Vector>> embed_documents(std::vector<std::string> texts) const override {
    calls.push_back(texts);
    if (fail) throw qv::Error::other("provider down");
    co_return answer;
  }
};

// Unit vectors whose consecutive cosine distances are the given ones.
std::vector<Vector> with_distances(std::vector<double> distances) {
  std::vector<Vector> out{{1.0f, 0.0f}};
  double angle = 0;
  for (double d : distances) {
    angle += std::acos(1.0 - d);
    out.push_back({static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))});
  }
  return out;
}

struct Fixture {
  std::shared_ptr<ScriptedEmbeddings> fake = std::make_shared<ScriptedEmbeddings>();
  SemanticChunker chunker(std::uint64_t buffer = 1, double p = 95, std::uint64_t min = 1) {
    return SemanticChunker::make(fake, buffer, p, min);
  }
};

TEST(SemanticChunker, WindowsSentAndDistanceBreaks) {
  Fixture f;
  f.fake->answer = with_distances({0.1, 0.9, 0.2});
  auto chunks = run(semantic_split_text(f.chunker(1, 50), "One a.  Two b.\nThree c. Four d."));
  EXPECT_EQ(chunks, (std::vector<std::string>{"One a. Two b.", "Three c. Four d."}));
  ASSERT_EQ(f.fake->calls.size(), 1u);
  EXPECT_EQ(f.fake->calls[0], (std::vector<std::string>{"One a. Two b.", "One a. Two b. Three c.",
                                                         "Two b. Three c. Four d.", "Three c. Four d."}));
  f.fake->calls.clear();
  run(semantic_split_text(f.chunker(0, 50), "One a. Two b. Three c. Four d."));
  EXPECT_EQ(f.fake->calls[0], (std::vector<std::string>{"One a.", "Two b.", "Three c.", "Four d."}));
  f.fake->calls.clear();
  run(semantic_split_text(f.chunker(std::numeric_limits<std::uint64_t>::max(), 50), "One a. Two b. Three c. Four d."));
  EXPECT_EQ(f.fake->calls[0], std::vector<std::string>(4, "One a. Two b. Three c. Four d."));
}

TEST(SemanticChunker, PercentileCases) {
  EXPECT_NEAR(percentile({0.5, 0.1, 0.3, 0.2, 0.4}, 95), 0.8 * 0.5 + 0.2 * 0.4, 1e-12);
  EXPECT_DOUBLE_EQ(percentile({0.1, 0.9, 0.2}, 50), 0.2);
  EXPECT_DOUBLE_EQ(percentile({0.7}, 3), 0.7);
  EXPECT_DOUBLE_EQ(percentile({0.3, 0.1}, 0), 0.1);
  EXPECT_DOUBLE_EQ(percentile({0.3, 0.1}, 100), 0.3);
  // A NaN percentile gives a NaN threshold: no distance lies above it.
  EXPECT_TRUE(std::isnan(percentile({0.3, 0.1}, std::nan(""))));
  // NaN distances sort last instead of breaking the ordering.
  const double nan = std::nan("");
  EXPECT_DOUBLE_EQ(percentile({nan, 0.2, nan, 0.1, nan}, 0), 0.1);
  EXPECT_DOUBLE_EQ(percentile({nan, 0.2, nan, 0.1, nan}, 12.5), 0.15);
}

TEST(SemanticChunker, GroupingRules) {
  Fixture f;
  const std::string text = "A a. B b. C c. D d. E e.";
  f.fake->answer = with_distances({0.1, 0.2, 0.3, 0.4});
  auto c = run(semantic_split_text(f.chunker(1, 0), text));
  // Breaks follow every distance above the smallest one.
  EXPECT_EQ(c, (std::vector<std::string>{"A a. B b.", "C c.", "D d.", "E e."}));
  c = run(semantic_split_text(f.chunker(1, 0, 2), text));
  EXPECT_EQ(c, (std::vector<std::string>{"A a. B b.", "C c. D d.", "E e."}));
  c = run(semantic_split_text(f.chunker(1, 0, 0), text));  // 0 behaves as 1
  EXPECT_EQ(c.size(), 4u);
  c = run(semantic_split_text(f.chunker(1, 100), text));
  EXPECT_EQ(c, (std::vector<std::string>{text}));
  c = run(semantic_split_text(f.chunker(1, std::nan("")), text));
  EXPECT_EQ(c.size(), 1u);
  f.fake->answer = with_distances({0.5});
  EXPECT_EQ(run(semantic_split_text(f.chunker(), "Two x.\n\nSentences y.")), (std::vector<std::string>{"Two x. Sentences y."}));
}

TEST(SemanticChunker, FewSentencesSkipTheProvider) {
  Fixture f;
  EXPECT_TRUE(run(semantic_split_text(f.chunker(), "")).empty());
  EXPECT_TRUE(run(semantic_split_text(f.chunker(), " \n\t ")).empty());
  EXPECT_EQ(run(semantic_split_text(f.chunker(), "... !!! ?")), (std::vector<std::string>{"... !!! ?"}));
  EXPECT_EQ(run(semantic_split_text(f.chunker(), "  One sentence.\n")), (std::vector<std::string>{"  One sentence.\n"}));
  EXPECT_TRUE(f.fake->calls.empty());
}

TEST(SemanticChunker, ProviderFailuresAndCountMismatch) {
  Fixture f;
  f.fake->answer = with_distances({0.1});  // two vectors for three windows
  try {
    run(semantic_split_text(f.chunker(), "A a. B b. C c."));
    FAIL();
  } catch (const qv::Error& e) {
    EXPECT_STREQ(e.what(), "other: embeddings count mismatch: got 2, expected 3");
  }
  f.fake->fail = true;
  try {
    run(semantic_split_documents(f.chunker(), {doc("A a. B b.")}));
    FAIL();
  } catch (const qv::Error& e) {
    EXPECT_STREQ(e.what(), "other: provider down");
  }
}

TEST(SemanticChunker, DocumentsOneAfterAnother) {
  Fixture f;
  f.fake->answer = with_distances({0.9});
  qv::core::Document a = doc("First x. Second y."), b = doc("   "), c = doc("Only one");
  a.id = "a";
  a.metadata["chunk_index"] = "old";
  a.score = 0.5f;
  auto out = run(semantic_split_documents(f.chunker(), {a, b, c}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "a#0");
  EXPECT_EQ(out[0].metadata.at("chunk_index"), 0);
  EXPECT_EQ(out[0].metadata.at("source_id"), "a");
  EXPECT_FALSE(out[0].score);
  EXPECT_EQ(out[1].content, "Only one");
  EXPECT_FALSE(out[1].id);
  EXPECT_EQ(f.fake->calls.size(), 1u);
}

TEST(SemanticChunker, CosineDistance) {
  EXPECT_DOUBLE_EQ(cosine_distance({1, 0}, {1, 0}), 0.0);
  EXPECT_DOUBLE_EQ(cosine_distance({1, 0}, {0, 1}), 1.0);
  EXPECT_DOUBLE_EQ(cosine_distance({1, 0}, {-1, 0}), 2.0);
  EXPECT_DOUBLE_EQ(cosine_distance({0, 0}, {1, 0}), 1.0);
  EXPECT_DOUBLE_EQ(cosine_distance({}, {1, 0}), 1.0);
  EXPECT_DOUBLE_EQ(cosine_distance({1, 0, 5}, {1, 0}), 0.0);  // common leading components only
}

}  // namespace
