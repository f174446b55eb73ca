#include "core/semantic_store.hpp"

#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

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
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, values.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) out[i] = score_one(*values[i], query);
  });
  return out;
}

}  // namespace qv::core
