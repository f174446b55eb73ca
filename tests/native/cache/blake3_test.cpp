#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <span>
#include <string>
#include <vector>

#include "crypto/blake3.hpp"

namespace {

std::string input_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// The published vector file (tests/data/test_vectors.json): every case's
// hash-mode output, whose first 32 bytes are the default-length digest. Each
// input is also fed in two pieces at many split points, which exercises the
// block and chunk boundaries of the incremental state. The keyed and
// derive-key modes are not built, so their outputs are not read.
// Both kinds of whole-chunk lanes (the wide ones where the processor has
// them) give the published digests.
class Blake3Lanes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { qv::crypto::testing::use_portable_lanes(GetParam()); }
  void TearDown() override { qv::crypto::testing::use_portable_lanes(false); }
};

INSTANTIATE_TEST_SUITE_P(Both, Blake3Lanes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "portable" : "widest"; });

TEST_P(Blake3Lanes, MatchesPublishedVectorsAtEverySplit) {
  std::ifstream f(QV_SOURCE_DIR "/tests/data/test_vectors.json");
  ASSERT_TRUE(f) << "missing vectors";
  std::stringstream ss;
  ss << f.rdbuf();
  auto doc = nlohmann::json::parse(ss.str());
  ASSERT_EQ(doc["cases"].size(), 35u);
  for (const auto& c : doc["cases"]) {
    const std::size_t n = c["input_len"].get<std::size_t>();
    const std::string extended = c["hash"].get<std::string>();
    ASSERT_GT(extended.size(), 64u) << n;
    const std::string want = extended.substr(0, 64);
    const std::string in = input_of(n);
    qv::crypto::Blake3 whole;
    whole.update(in);
    EXPECT_EQ(whole.hex(), want) << n;
    const std::size_t step = n <= 2100 ? 1 : 61;
    for (std::size_t cut = 0; cut <= n; cut += step) {
      qv::crypto::Blake3 h;
      h.update(std::string_view(in).substr(0, cut));
      h.update(std::string_view(in).substr(cut));
      ASSERT_EQ(h.hex(), want) << n << " split at " << cut;
    }
  }
}

// Many messages at once equal the hasher's digest of each: the published
// inputs of up to two chunks, every length from 0 to 1100 behind heads
// across a block edge, in groups that leave one to four lanes filled.
TEST_P(Blake3Lanes, EachOfManyMessagesMatchesTheHasher) {
  const std::string in = input_of(2100);
  for (std::size_t head_len : {0u, 1u, 12u, 63u, 64u, 65u, 1024u, 1025u}) {
    const std::string_view head = std::string_view(in).substr(0, head_len);
    std::vector<std::string_view> tails;
    for (std::size_t n = 0; n <= 1100; ++n) tails.push_back(std::string_view(in).substr(n % 7, n));
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 1101u}) {
      const std::span<const std::string_view> some(tails.data() + (tails.size() - n) / 2, n);
      std::vector<std::array<std::uint8_t, 32>> got(n);
      qv::crypto::blake3_each(head, some, got.data());
      for (std::size_t i = 0; i < n; ++i) {
        qv::crypto::Blake3 h;
        h.update(head);
        h.update(some[i]);
        ASSERT_EQ(got[i], h.digest()) << head_len << " + " << some[i].size();
      }
    }
  }
  std::array<std::uint8_t, 32> none{};
  qv::crypto::blake3_each("x", {}, &none);
  EXPECT_EQ(none, (std::array<std::uint8_t, 32>{}));
}

TEST(Blake3, DigestLeavesTheHasherUsable) {
  qv::crypto::Blake3 h;
  EXPECT_EQ(h.hex(), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  h.update("a");
  h.update(std::string_view("\0bc", 3));
  EXPECT_EQ(h.hex(), "d534e7c8f3e570e9547f899d5880dcd38ee0054ff7877549b8982df745c8495a");
  EXPECT_EQ(h.hex(), h.hex());
}

}  // namespace
