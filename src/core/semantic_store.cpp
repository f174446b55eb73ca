#include "core/semantic_store.hpp"

#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace qv::core {
namespace {

std::optional<CosineHit> score_one(const nlohmann::json& value, std::span<const float> query) {
  if (!value.is_object()) return std::nullopt;
  auto emb = value.find("_emb");
  if (emb == value.end() || !emb->is_array()) return std::nullopt;

  CosineHit hit;
  if (auto t = value.find("_text"); t != value.end() && t->is_string()) hit.text = t->get_ref<const std::string&>();

  float dot = 0.0f, vv = 0.0f, qq = 0.0f;
  std::size_t i = 0;
  for (const auto& el : *emb) {
    if (i >= query.size()) break;
    double d;
    if (el.is_number_unsigned()) d = static_cast<double>(el.get<std::uint64_t>());
    else if (el.is_number_integer()) d = static_cast<double>(el.get<std::int64_t>());
    else if (el.is_number_float()) d = el.get<double>();
    else continue;  // non-numbers are skipped, not counted
    const float v = static_cast<float>(d);
    const float q = query[i];
    dot += q * v;
    vv += v * v;
    qq += q * q;
    ++i;
  }
  if (i == 0) return hit;  // no common component: score 0
  const float r = std::sqrt(vv) * std::sqrt(qq);
  if (r == 0.0f) return hit;
  const float s = dot / r;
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
