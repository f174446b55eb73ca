// The semantic store's brute-force cosine scoring pass.
//
// An item is usable when its value is a JSON object whose "_emb" is an array.
// Its vector is the numeric elements of "_emb" (others skipped), each read as
// a double and narrowed to float; its text is "_text" when that is a string,
// else "". Over the first n = min(|query|, |vector|) components, in float
// arithmetic accumulated from component 0 up: score = dot / (|v| * |q|);
// n == 0 or a norm product of exactly 0 gives 0; a non-finite score drops
// the item. Unusable items are dropped too.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::core {

struct CosineHit {
  float score = 0.0f;
  std::string text;
};

// Scores every value on the data-parallel pool; entry i answers values[i]
// (nullopt when dropped). The caller waits (and helps, when it is a pool
// thread). Pointers must be non-null.
std::vector<std::optional<CosineHit>> cosine_score_values(const std::vector<const nlohmann::json*>& values,
                                                          std::span<const float> query);

template <class Item>
struct ScoredItem {
  Item item;
  float score = 0.0f;
  std::string text;
};

// Scores store items (only `item.value`, a JSON value, is read) against
// `query`. The items move unchanged into the output, which keeps the input
// order of the items that survive. Cannot fail.
template <class Item>
std::vector<ScoredItem<Item>> semantic_store_score_items(std::vector<Item> items, std::span<const float> query) {
  std::vector<const nlohmann::json*> values;
  values.reserve(items.size());
  for (const Item& it : items) values.push_back(&it.value);
  auto hits = cosine_score_values(values, query);
  std::vector<ScoredItem<Item>> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!hits[i]) continue;
    out.push_back(ScoredItem<Item>{std::move(items[i]), hits[i]->score, std::move(hits[i]->text)});
  }
  return out;
}

}  // namespace qv::core
