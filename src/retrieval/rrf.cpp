#include "retrieval/rrf.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

namespace qv::retrieval {

namespace {

struct Fused {
  float score;
  const core::Document* doc;
};

// Higher first, NaN after every number: a strict weak order on any floats.
bool score_before(float a, float b) noexcept {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

std::vector<core::Document> fuse(const std::vector<const std::vector<core::Document>*>& lists,
                                 const std::vector<float>& weights, float rrf_k, std::uint64_t k) {
  std::vector<Fused> fused;
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t l = 0; l < lists.size(); ++l) {
    const float weight = weights[l];
    if (weight == 0.0f) continue;
    const std::vector<core::Document>& list = *lists[l];
    for (std::size_t r = 0; r < list.size(); ++r) {
      const core::Document& doc = list[r];
      const float contribution = weight / ((static_cast<float>(r) + 1.0f) + rrf_k);
      const std::string_view key = doc.id ? std::string_view(*doc.id) : std::string_view(doc.content);
      auto [it, inserted] = index.try_emplace(key, fused.size());
      if (inserted) {
        fused.push_back({contribution, &doc});
      } else {
        fused[it->second].score += contribution;
      }
    }
  }
  std::stable_sort(fused.begin(), fused.end(), [](const Fused& a, const Fused& b) { return score_before(a.score, b.score); });
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(k, fused.size()));
  std::vector<core::Document> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    core::Document doc = *fused[i].doc;
    doc.score = fused[i].score;
    out.push_back(std::move(doc));
  }
  return out;
}

}  // namespace

std::vector<core::Document> weighted_rrf_fuse(const std::vector<std::pair<std::vector<core::Document>, float>>& lists,
                                              float rrf_k, std::uint64_t k) {
  std::vector<const std::vector<core::Document>*> views;
  std::vector<float> weights;
  for (const auto& [list, weight] : lists) {
    views.push_back(&list);
    weights.push_back(weight);
  }
  return fuse(views, weights, rrf_k, k);
}

std::vector<core::Document> rrf_fuse(const std::vector<std::vector<core::Document>>& lists, float rrf_k,
                                     std::uint64_t k) {
  std::vector<const std::vector<core::Document>*> views;
  for (const auto& list : lists) views.push_back(&list);
  return fuse(views, std::vector<float>(lists.size(), 1.0f), rrf_k, k);
}

void sort_by_score(std::vector<core::Document>& docs) {
  std::stable_sort(docs.begin(), docs.end(), [](const core::Document& a, const core::Document& b) {
    const float sa = a.score.value_or(0.0f);
    const float sb = b.score.value_or(0.0f);
    return score_before(sa, sb);
  });
}

}  // namespace qv::retrieval
