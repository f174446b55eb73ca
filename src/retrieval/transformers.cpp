#include "retrieval/transformers.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <span>

#include "par/pool.hpp"

#include "error/error.hpp"
#include "vec/vec.hpp"

namespace qv::retrieval {

namespace {

// Small lists are scored inline; the pool pays off only for wide passes.
constexpr std::size_t kGrain = 64;

template <class F>
void parallel_each(std::size_t n, F&& f) {
  par::for_each_index(n, kGrain, f);
}

// Summed element by element from the first on: the redundancy threshold is
// compared with this exact value ([1, 1] against itself is 1.0000001).
float sequential_cosine(const std::vector<float>& a, const std::vector<float>& b) noexcept {
  float d = 0.0f, aa = 0.0f, bb = 0.0f;
  for (std::size_t k = 0; k < a.size(); ++k) {
    d += a[k] * b[k];
    aa += a[k] * a[k];
    bb += b[k] * b[k];
  }
  if (aa == 0.0f || bb == 0.0f) return 0.0f;
  return d / (std::sqrt(bb) * std::sqrt(aa));
}

}  // namespace

float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0.0f;
  const std::span<const float> pa(a.data(), n);
  const std::span<const float> pb(b.data(), n);
  const vec::DotNorm ab = vec::dot_norm(pa, pb);  // dot and |b|^2
  const float na = vec::dot_norm(pa, pa).ee;
  if (na == 0.0f || ab.ee == 0.0f) return 0.0f;
  return ab.dot / (std::sqrt(na) * std::sqrt(ab.ee));
}

std::vector<core::Document> mmr_select(const std::vector<float>& query_embedding,
                                       const std::vector<core::Document>& candidates,
                                       const std::vector<std::vector<float>>& candidate_embeddings, std::uint64_t k,
                                       float lambda_mult) {
  const std::vector<std::span<const float>> rows(candidate_embeddings.begin(), candidate_embeddings.end());
  return mmr_select(query_embedding, candidates, rows, k, lambda_mult);
}

std::vector<core::Document> mmr_select(std::span<const float> query_embedding,
                                       const std::vector<core::Document>& candidates,
                                       std::span<const std::span<const float>> candidate_embeddings, std::uint64_t k,
                                       float lambda_mult) {
  if (candidates.size() != candidate_embeddings.size())
    throw InternalFault("candidates and candidate_embeddings must be same length");
  float lambda = lambda_mult;
  if (lambda < 0.0f) lambda = 0.0f;
  if (lambda > 1.0f) lambda = 1.0f;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(k, candidates.size()));
  std::vector<core::Document> out;
  if (n == 0) return out;
  std::vector<std::size_t> remaining;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (candidate_embeddings[i].size() == query_embedding.size()) remaining.push_back(i);
  if (remaining.empty()) return out;

  // Each eligible row's norm once, so a cosine is one dot pass over the
  // two rows; the division is cosine_similarity's, so are the bits.
  const float q_root = vec::norm(query_embedding);
  std::vector<float> root(candidates.size(), 0.0f);
  std::vector<float> rel(candidates.size(), 0.0f);
  parallel_each(remaining.size(), [&](std::size_t j) {
    const std::size_t i = remaining[j];
    // One pass: the row's squared norm here has the bits of norm()'s.
    const vec::DotNorm dn = vec::dot_norm(query_embedding, candidate_embeddings[i]);
    root[i] = std::sqrt(dn.ee);
    rel[i] = q_root == 0.0f || root[i] == 0.0f ? 0.0f : dn.dot / (q_root * root[i]);
  });
  // The largest similarity of each remaining candidate to the selected ones,
  // grown by one selected embedding per step (same maximum as recomputing).
  std::vector<float> red(candidates.size(), 0.0f);
  // Bytes, not std::vector<bool>: the parallel pass writes neighbouring
  // flags from different threads, and packed bits would share a word.
  std::vector<unsigned char> has_red(candidates.size(), 0);
  std::vector<float> scores(remaining.size());
  std::vector<std::size_t> selected;
  while (selected.size() < n && !remaining.empty()) {
    const bool first = selected.empty();
    const std::size_t last = first ? 0 : selected.back();
    // Similarity to the newest selected row, from its dot (four rows per
    // kernel call, each summed exactly as one call would).
    auto absorb = [&](std::size_t i, float dot) {
      const float s = root[i] == 0.0f || root[last] == 0.0f ? 0.0f : dot / (root[i] * root[last]);
      if (!std::isnan(s) && (!has_red[i] || s > red[i])) {
        red[i] = s;
        has_red[i] = 1;
      }
    };
    par::for_each_range(remaining.size(), kGrain,
                      [&](std::size_t range_begin, std::size_t range_end) {
                        if (!first) {
                          const std::span<const float> anchor(candidate_embeddings[last]);
                          std::size_t j = range_begin;
                          for (; j + 4 <= range_end; j += 4) {
                            const float* rows[4];
                            for (std::size_t r = 0; r < 4; ++r) rows[r] = candidate_embeddings[remaining[j + r]].data();
                            float dots[4];
                            vec::dot_norm_dot4(anchor, rows, dots);
                            for (std::size_t r = 0; r < 4; ++r) absorb(remaining[j + r], dots[r]);
                          }
                          for (; j < range_end; ++j)
                            absorb(remaining[j], vec::dot_norm_dot(anchor, candidate_embeddings[remaining[j]]));
                        }
                        for (std::size_t j = range_begin; j < range_end; ++j) {
                          const std::size_t i = remaining[j];
                          const float r = has_red[i] ? red[i] : 0.0f;
                          scores[j] = lambda * rel[i] - (1.0f - lambda) * r;
                        }
                      });
    std::size_t best = 0;
    for (std::size_t j = 1; j < remaining.size(); ++j)
      if (scores[j] > scores[best]) best = j;
    selected.push_back(remaining[best]);
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(best));
    scores.resize(remaining.size());
  }
  out.reserve(selected.size());
  for (std::size_t s : selected) out.push_back(candidates[s]);
  return out;
}

std::vector<core::Document> long_context_reorder(const std::vector<core::Document>& docs) {
  const std::size_t n = docs.size();
  std::vector<core::Document> out(n);
  std::size_t front = 0, back = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      out[front++] = docs[i];
    } else {
      out[--back] = docs[i];
    }
  }
  return out;
}

std::vector<core::Document> embedding_redundant_filter(const std::vector<core::Document>& candidates,
                                                       const std::vector<std::vector<float>>& embeddings,
                                                       float threshold) {
  if (candidates.size() != embeddings.size()) throw InternalFault("candidates and embeddings must be same length");
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::atomic<bool> redundant{false};
    parallel_each(kept.size(), [&](std::size_t j) {
      if (redundant.load(std::memory_order_relaxed)) return;
      const auto& other = embeddings[kept[j]];
      if (other.size() != embeddings[i].size()) return;
      if (sequential_cosine(embeddings[i], other) >= threshold) redundant.store(true, std::memory_order_relaxed);
    });
    if (!redundant) kept.push_back(i);
  }
  std::vector<core::Document> out;
  out.reserve(kept.size());
  for (std::size_t i : kept) out.push_back(candidates[i]);
  return out;
}

}  // namespace qv::retrieval
