#include "tokenizers/bpe.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "tokenizers/tokens.hpp"

namespace {

using namespace qv::tokenizers;

// Published token ids of well-known strings.
TEST(Bpe, KnownTokenIds) {
  const Encoder* cl = shared_encoder(Encoding::Cl100kBase);
  ASSERT_NE(cl, nullptr);
  EXPECT_EQ(cl->encode("hello world"), (std::vector<std::uint32_t>{15339, 1917}));
  EXPECT_EQ(cl->encode("<|endoftext|>"), (std::vector<std::uint32_t>{100257}));
  const Encoder* r50 = shared_encoder(Encoding::R50kBase);
  ASSERT_NE(r50, nullptr);
  EXPECT_EQ(r50->encode("hello world"), (std::vector<std::uint32_t>{31373, 995}));
  for (Encoding e : {Encoding::O200kBase, Encoding::P50kBase, Encoding::P50kEdit}) {
    const Encoder* enc = shared_encoder(e);
    ASSERT_NE(enc, nullptr) << encoding_name(e);
    EXPECT_EQ(enc->count(""), 0u);
  }
}

// The heap merge of long pieces must give exactly the scan's tokens,
// including on ties between equal ranks.
TEST(Bpe, HeapMergeAgreesWithScan) {
  const Encoder* cl = shared_encoder(Encoding::Cl100kBase);
  ASSERT_NE(cl, nullptr);
  RankTable ranks;
  // A private table with many equal-rank chances: pairs of two letters.
  const std::string alphabet = "abcd";
  std::uint32_t rank = 0;
  for (char c : alphabet) ranks.insert(std::string(1, c), rank++);
  for (char a : alphabet)
    for (char b : alphabet) ranks.insert(std::string{a, b}, rank++ / 3);
  ranks.insert("abab", rank++);
  ranks.insert("aaaa", rank++);
  ranks.insert("dcba", rank++);
  std::mt19937 gen(7);
  for (int round = 0; round < 300; ++round) {
    std::string piece;
    const std::size_t n = 1 + gen() % 200;
    for (std::size_t i = 0; i < n; ++i) piece.push_back(alphabet[gen() % (round % 2 ? 1 : 4)]);
    EXPECT_EQ(merge_piece(ranks, piece, true), merge_piece(ranks, piece, false)) << piece;
  }
}

TEST(Bpe, LongRunsAndCountsMatchEncode) {
  const Encoder* o200 = shared_encoder(Encoding::O200kBase);
  ASSERT_NE(o200, nullptr);
  std::vector<std::string> inputs = {std::string(5000, 'a'), std::string(3000, ' '), "don't STOP'LL 12345 \r\n\r\n",
                                     "日本語のテキスト <|endofprompt|> ok"};
  inputs[1].push_back('x');
  for (const auto& s : inputs) EXPECT_EQ(o200->count(s), o200->encode(s).size());
}

TEST(Bpe, ConcurrentFirstUseBuildsOneEncoder) {
  std::vector<const Encoder*> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = shared_encoder(Encoding::P50kEdit); });
  for (auto& t : threads) t.join();
  for (const Encoder* e : seen) EXPECT_EQ(e, seen[0]);
}

}  // namespace
