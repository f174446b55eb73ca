// An HNSW graph over f32 rows of any width (hnswlib underneath). Each point
// carries its width and norm, and distances use the common prefix of two
// widths, so rows of mixed widths share one graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace qv::vec {

struct FloatRows;

// 1 - dot / max(|a| |b|, 1e-12) over the first min(|a|, |b|) components,
// norms included; a NaN product counts as the floor.
float prefix_cosine_distance(std::span<const float> a, std::span<const float> b) noexcept;

class HnswIndex {
 public:
  // Point numbers are 32-bit and one value is reserved.
  static constexpr std::uint64_t kMaxPoints = 4'294'967'294ULL;

  // Builds over `rows`; point i carries the value i. Rows equal bit for
  // bit are linked once: a search hands out the later ones right after the
  // first, at its distance. Insertion runs in parallel on the data-parallel
  // pool, so equal seeds give equal layers but not always equal links.
  // Throws std::length_error past kMaxPoints.
  //
  // A graph of wide rows (over 256 floats) too large for the cache keeps
  // its rows coarsely (a quarter of their bytes) while it is built, to skip
  // reading the rows an insertion would turn away anyway: links are the
  // same either way. `coarse` overrides that choice (and with `Walk::exact`
  // keeps them for searches, whose answers they do not change either).
  enum class Coarse { automatic, always, never };
  // A graph of rows all of one width, over 256 floats or (from 64) too
  // large for the cache where the codes resolve its neighbourhoods, is then
  // walked on byte codes of its rows (a quarter of their bytes) in place of
  // its rows, and a search ranks its final candidates by their exact
  // distances from the rows: its answers may differ from an exact walk's,
  // its distances never. `walk` overrides that choice.
  enum class Walk { automatic, exact, coded };
  HnswIndex(std::span<const std::vector<float>> rows, std::size_t ef_construction, std::size_t ef_search,
            std::uint64_t seed, Coarse coarse = Coarse::automatic, Walk walk = Walk::automatic);
  // The first form keeps what it needs of the rows (inline copies, or a
  // packed copy for a coded graph to rank with). This one reads the rows
  // the caller keeps instead once coded (norms taken, as FloatRows::append
  // takes them): they must then outlive its searches unchanged, and no
  // other copy of them is kept.
  HnswIndex(const FloatRows& rows, std::size_t ef_construction, std::size_t ef_search, std::uint64_t seed,
            Coarse coarse = Coarse::automatic, Walk walk = Walk::automatic);
  ~HnswIndex();
  HnswIndex(const HnswIndex&) = delete;
  HnswIndex& operator=(const HnswIndex&) = delete;

  std::size_t size() const noexcept { return count_; }
  // Each point's top layer, by value (-1: not linked). A build draws them
  // from its seed in point order, so they depend on the seed alone.
  std::vector<int> layers() const;

  // At most min(limit, ef) (value, distance) pairs, nearest first: the
  // first ones of the full answer of a walk keeping `ef` candidates (0: the
  // index's ef_search). A walk keeping at least size() candidates answers
  // every point. Rows that are not finite (a NaN or an infinity, or a norm
  // that overflows) are never linked: they follow every linked point, with
  // a NaN distance, where the answer has room. A query that is not finite
  // finds nothing. Safe to call from several threads at once.
  std::vector<std::pair<std::size_t, float>> search(std::span<const float> query, std::size_t limit = SIZE_MAX,
                                                    std::size_t ef = 0) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t count_ = 0;
};

}  // namespace qv::vec
