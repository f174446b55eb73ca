#include "core/semantic_store.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using qv::core::semantic_store_score_items;
using Json = nlohmann::json;

// Stands in for a store item: only `value` is read, the rest must move through.
struct Item {
  std::string key;
  Json value;
};

struct Case {
  const char* label;
  Json value;
  std::vector<float> query;
  bool kept;
  float score;
  const char* text;
};

TEST(CosineScoring, TableOfItems) {
  const Case cases[] = {
      {"parallel", Json::parse(R"({"_emb":[1,0],"_text":"a"})"), {1, 0}, true, 1.0f, "a"},
      {"orthogonal", Json::parse(R"({"_emb":[1,0],"_text":"a"})"), {0, 1}, true, 0.0f, "a"},
      {"longer item", Json::parse(R"({"_emb":[1,2,3]})"), {1, 2}, true, 1.0f, ""},
      {"empty emb", Json::parse(R"({"_emb":[]})"), {1, 2}, true, 0.0f, ""},
      {"no numbers", Json::parse(R"({"_emb":["x","y"]})"), {1, 2}, true, 0.0f, ""},
      {"empty query", Json::parse(R"({"_emb":[1,2]})"), {}, true, 0.0f, ""},
      {"zero norm", Json::parse(R"({"_emb":[0,0],"_text":"z"})"), {3, 4}, true, 0.0f, "z"},
      {"non-number skipped", Json::parse(R"({"_emb":[1,"x",0]})"), {1, 0}, true, 1.0f, ""},
      {"negative ints", Json::parse(R"({"_emb":[-1,0]})"), {1, 0}, true, -1.0f, ""},
      {"overflow drops", Json::parse(R"({"_emb":[1e39,0]})"), {1, 0}, false, 0, ""},
      {"text not string", Json::parse(R"({"_emb":[1],"_text":5})"), {1}, true, 1.0f, ""},
      {"value is string", Json("x"), {1}, false, 0, ""},
      {"no emb", Json::parse(R"({"emb":[1]})"), {1}, false, 0, ""},
      {"emb is string", Json::parse(R"({"_emb":"1,2"})"), {1}, false, 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<Item> items{{"k", c.value}};
    auto out = semantic_store_score_items(std::move(items), c.query);
    if (!c.kept) {
      EXPECT_TRUE(out.empty()) << c.label;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.label;
    EXPECT_EQ(out[0].score, c.score) << c.label;
    EXPECT_EQ(out[0].text, c.text) << c.label;
    EXPECT_EQ(out[0].item.key, "k") << c.label;
  }
}

TEST(CosineScoring, FloatArithmeticMatchesTheDefinedOrder) {
  std::vector<float> q{0.1f, 0.7f, -0.3f};
  Json emb = Json::array({0.25, 0.5, 2.0, 9.0});
  float d = 0, vv = 0, qq = 0;
  for (int i = 0; i < 3; ++i) {
    float v = static_cast<float>(emb[i].get<double>());
    d += q[i] * v;
    vv += v * v;
    qq += q[i] * q[i];
  }
  float expected = d / (std::sqrt(vv) * std::sqrt(qq));
  auto out = semantic_store_score_items(std::vector<Item>{{"k", Json{{"_emb", emb}}}}, q);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].score, expected);  // bit-identical
}

TEST(CosineScoring, KeepsInputOrderOfSurvivorsAcrossManyItems) {
  std::vector<Item> items;
  const int n = 5000;
  for (int i = 0; i < n; ++i) {
    if (i % 3 == 1) items.push_back({std::to_string(i), Json("dropped")});
    else items.push_back({std::to_string(i), Json{{"_emb", {1.0, double(i % 7)}}, {"_text", std::to_string(i)}}});
  }
  auto out = semantic_store_score_items(std::move(items), std::vector<float>{1, 1});
  std::vector<std::string> keys;
  for (auto& s : out) {
    EXPECT_EQ(s.item.key, s.text);
    keys.push_back(s.item.key);
  }
  std::vector<std::string> expected;
  for (int i = 0; i < n; ++i)
    if (i % 3 != 1) expected.push_back(std::to_string(i));
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(semantic_store_score_items(std::vector<Item>{}, std::vector<float>{1}).empty());
}

}  // namespace
