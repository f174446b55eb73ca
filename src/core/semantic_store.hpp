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

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/embeddings.hpp"
#include "core/store.hpp"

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

// Long-term memory with recall by meaning over a key-value store: each item
// is stored as {"_emb": vector, "_text": text, "value": payload}. Both handles
// are shared; the record never changes.
struct SemanticStore {
  StorePtr store;
  EmbeddingsPtr embedder;
};

struct SemanticHit {
  Namespace ns;
  std::string key;
  std::string text;
  nlohmann::json value;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  float score = 0.0f;
};

// Embeds `text` as a query (one request) and stores the wrapper; an embedder
// error stores nothing.
boost::asio::awaitable<void> semantic_put(SemanticStore s, Namespace ns, std::string key, std::string text,
                                          nlohmann::json value, std::optional<std::uint64_t> ttl_ms);
// (text, payload); Other "SemanticStore: item at [..]/key not in semantic
// shape" for an item stored otherwise.
boost::asio::awaitable<std::optional<std::pair<std::string, nlohmann::json>>> semantic_get(SemanticStore s,
                                                                                           Namespace ns,
                                                                                           std::string key);
boost::asio::awaitable<bool> semantic_delete(SemanticStore s, Namespace ns, std::string key);
// Cosine top-k over every live item under the prefix `ns`, best first; equal
// scores keep the store's latest-update-first order. k = 0 asks nothing.
boost::asio::awaitable<std::vector<SemanticHit>> semantic_search(SemanticStore s, Namespace ns, std::string query,
                                                                 std::uint64_t k);

}  // namespace qv::core
