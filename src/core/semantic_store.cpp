#include "core/semantic_store.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "par/pool.hpp"

#include "core/error.hpp"
#include "json/writer.hpp"
#include "rt/blocking.hpp"
#include "vec/vec.hpp"

namespace qv::core {
namespace {

std::optional<CosineHit> score_one(const nlohmann::json& value, std::span<const float> query) {
  if (!value.is_object()) return std::nullopt;
  auto emb = value.find("_emb");
  if (emb == value.end() || !emb->is_array()) return std::nullopt;

  CosineHit hit;
  if (auto t = value.find("_text"); t != value.end() && t->is_string()) hit.text = t->get_ref<const std::string&>();

  // Non-numbers are skipped, not counted: the numbers pair with the query in order.
  std::vector<float> v;
  v.reserve(std::min(emb->size(), query.size()));
  for (const auto& el : *emb) {
    if (v.size() >= query.size()) break;
    if (el.is_number_unsigned()) v.push_back(static_cast<float>(static_cast<double>(el.get<std::uint64_t>())));
    else if (el.is_number_integer()) v.push_back(static_cast<float>(static_cast<double>(el.get<std::int64_t>())));
    else if (el.is_number_float()) v.push_back(static_cast<float>(el.get<double>()));
  }
  if (v.empty()) return hit;  // no common component: score 0
  const vec::DotNorms d = vec::dot_norms_in_order(query.first(v.size()), v);
  const float r = std::sqrt(d.bb) * std::sqrt(d.aa);
  if (r == 0.0f) return hit;
  const float s = d.dot / r;
  if (!std::isfinite(s)) return std::nullopt;
  hit.score = s;
  return hit;
}

}  // namespace

std::vector<std::optional<CosineHit>> cosine_score_values(const std::vector<const nlohmann::json*>& values,
                                                          std::span<const float> query) {
  std::vector<std::optional<CosineHit>> out(values.size());
  if (values.empty()) return out;
  // Each slot is written by exactly one piece, so the result is in input
  // order however the pool divides the work.
  par::for_each_index(values.size(), 1, [&](std::size_t i) { out[i] = score_one(*values[i], query); });
  return out;
}

boost::asio::awaitable<void> semantic_put(SemanticStore s, Namespace ns, std::string key, std::string text,
                                          nlohmann::json value, std::optional<std::uint64_t> ttl_ms) {
  auto embedding = s.embedder->embed_query(text);
  const Vector vector = co_await std::move(embedding);
  nlohmann::json emb = nlohmann::json::array();
  for (float c : vector) emb.push_back(json::f32_value(c));
  nlohmann::json stored = nlohmann::json::object();
  stored["_emb"] = std::move(emb);
  stored["_text"] = std::move(text);
  stored["value"] = std::move(value);
  auto put = s.store->put(ns, key, stored, ttl_ms);
  co_await std::move(put);
}

boost::asio::awaitable<std::optional<std::pair<std::string, nlohmann::json>>> semantic_get(SemanticStore s,
                                                                                           Namespace ns,
                                                                                           std::string key) {
  auto get = s.store->get(ns, key);
  std::optional<StoreItem> item = co_await std::move(get);
  if (!item) co_return std::nullopt;
  auto unwrapped = semantic_value_unwrap(item->value);
  if (!unwrapped)
    throw Error::other("SemanticStore: item at " + namespace_text(ns) + "/" + key + " not in semantic shape");
  co_return unwrapped;
}

boost::asio::awaitable<bool> semantic_delete(SemanticStore s, Namespace ns, std::string key) {
  auto remove = s.store->remove(ns, key);
  co_return co_await std::move(remove);
}

boost::asio::awaitable<std::vector<SemanticHit>> semantic_search(SemanticStore s, Namespace ns, std::string query,
                                                                 std::uint64_t k) {
  if (k == 0) co_return std::vector<SemanticHit>{};
  auto embedding = s.embedder->embed_query(query);
  const Vector q = co_await std::move(embedding);
  SearchQuery everything;
  everything.limit = std::numeric_limits<std::size_t>::max();
  auto search = s.store->search(ns, everything);
  std::vector<StoreItem> candidates = co_await std::move(search);
  // Scoring and sorting run off the runtime's workers.
  auto rank = [candidates = std::move(candidates), q, k]() mutable {
    auto scored = semantic_store_score_items(std::move(candidates), q);
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });
    if (scored.size() > k) scored.resize(static_cast<std::size_t>(k));
    std::vector<SemanticHit> hits;
    hits.reserve(scored.size());
    for (auto& sc : scored) {
      SemanticHit h;
      h.ns = std::move(sc.item.ns);
      h.key = std::move(sc.item.key);
      h.text = std::move(sc.text);
      if (auto v = sc.item.value.find("value"); v != sc.item.value.end()) h.value = std::move(*v);
      h.created_at_ms = sc.item.created_at_ms;
      h.updated_at_ms = sc.item.updated_at_ms;
      h.score = sc.score;
      hits.push_back(std::move(h));
    }
    return hits;
  };
  auto ranked = rt::blocking(std::move(rank));
  co_return co_await std::move(ranked);
}

}  // namespace qv::core
