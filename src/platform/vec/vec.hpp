// Packed f32 vectors and the scoring every exact search shares: rows stored
// back to back with their norms and int8 codes kept, a cosine kernel over
// the common prefix of two widths, top-k selection, and an exact best-k
// scan that reads the floats only of rows the codes cannot rule out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "vec/coarse.hpp"

namespace qv::vec {

// Dot product and squared norm of `e` over the first min(|q|, |e|) components.
struct DotNorm {
  float dot = 0.0f;
  float ee = 0.0f;
};
DotNorm dot_norm(std::span<const float> q, std::span<const float> e) noexcept;
// dot_norm(q, e).dot alone, in the same lanes and so with the same bits: for
// passes that keep the norms and need one read of each row.
float dot_norm_dot(std::span<const float> q, std::span<const float> e) noexcept;
// dot_norm_dot of q with four rows each exactly as wide as q, into out[0..3]:
// four independent sums in flight instead of one dependent chain.
void dot_norm_dot4(std::span<const float> q, const float* const rows[4], float out[4]) noexcept;

float norm(std::span<const float> v) noexcept;
// norm() of four rows of n components each, into out[0..3], with the same
// bits: four independent sums in flight instead of one dependent chain.
void norm4(const float* const rows[4], std::size_t n, float out[4]) noexcept;

// Dot product over the first min(|a|, |b|) components (the HNSW distance's
// kernel; its lanes differ from dot_norm's, so its bits may too).
float dot(std::span<const float> a, std::span<const float> b) noexcept;

// Dot product and both squared norms over the first min(|a|, |b|) components.
struct DotNorms {
  float dot = 0.0f;
  float aa = 0.0f;
  float bb = 0.0f;
};
DotNorms dot_norms(std::span<const float> a, std::span<const float> b) noexcept;

// As dot_norms, but each sum runs one component at a time in index order,
// for scores whose bits are fixed that way (no lanes, no fused multiply-add).
DotNorms dot_norms_in_order(std::span<const float> a, std::span<const float> b) noexcept;

// Cosine of a and b with both norms over their common prefix, summed in
// index order: dot / (sqrt(bb) * sqrt(aa)); 0 when the prefix is empty or
// either prefix norm is 0.
float common_prefix_cosine_in_order(std::span<const float> a, std::span<const float> b) noexcept;

// Cosine of q and e over their common prefix; `q_norm` covers all of q, the
// norm of e only the prefix. 0 when either norm is 0.
float prefix_cosine(std::span<const float> q, float q_norm, std::span<const float> e) noexcept;
inline float prefix_cosine(std::span<const float> q, std::span<const float> e) noexcept {
  return prefix_cosine(q, norm(q), e);
}

// Rows of any width packed end to end, as a batch arrives in one block: row
// i is values[ends[i - 1], ends[i]), the first row starting at 0. norms[i]
// is norm(row(i)) for the first norms.size() rows: taken while the rows
// are still in cache, every few rows as they are closed.
struct FloatRows {
  std::vector<float> values;
  std::vector<std::size_t> ends;
  std::vector<float> norms;

  std::size_t size() const noexcept { return ends.size(); }
  std::span<const float> row(std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return {values.data() + begin, ends[i] - begin};
  }
  // Closes the row made of the values appended since the last one.
  void end_row();
  // Norms every row not normed yet.
  void norm_all();
  // Norms rows [from, to) into norms[from, to), which are there already:
  // ranges apart may be normed on different threads at once.
  void norm_range(std::size_t from, std::size_t to) noexcept;
  // Rows of `rows` pushed back in order, norms taken; an empty block takes
  // theirs as its own. Room grows at least twice over, so many small
  // batches stay linear.
  void append(std::span<const std::vector<float>> rows);
  void append(FloatRows&& block);
  // Keeps, in order and in place, the rows i for which keep(i) holds.
  template <class Keep>
  void retain(const Keep& keep) {
    std::size_t kept = 0, floats = 0;
    for (std::size_t i = 0; i < size(); ++i) {
      if (!keep(i)) continue;
      const std::span<const float> r = row(i);
      if (kept != i) {
        std::copy(r.begin(), r.end(), values.begin() + static_cast<std::ptrdiff_t>(floats));
        if (i < norms.size()) norms[kept] = norms[i];
      }
      floats += r.size();
      ends[kept++] = floats;
    }
    values.resize(floats);
    ends.resize(kept);
    norms.resize(std::min(norms.size(), kept));
  }
};

// An allocator that leaves new elements of trivial types uninitialised:
// room that is written right after it is made is not cleared first.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() noexcept = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

// Rows of any width, stored contiguously; removal moves the last row into the
// hole so the storage stays dense. Each row also keeps its int8 coding
// (CoarseRows::code), laid out as the floats are, so a scan can bound every
// row's cosine from a quarter of the bytes.
class PackedVectors {
 public:
  std::size_t size() const noexcept { return offsets_.size(); }
  std::span<const float> row(std::size_t i) const noexcept {
    return {data_.data() + offsets_[i], widths_[i]};
  }
  float row_norm(std::size_t i) const noexcept { return norms_[i]; }
  const std::int8_t* row_codes(std::size_t i) const noexcept { return codes_.data() + offsets_[i]; }
  CoarseRows::Code row_code(std::size_t i) const noexcept { return coarse_[i]; }

  // Room for `rows` more rows of `floats` more components in all.
  void reserve(std::size_t rows, std::size_t floats);
  void push_back(std::span<const float> v);
  // Every row of `rows` pushed back in order; an empty store takes their
  // block as its own instead of copying it.
  void append(FloatRows&& rows);
  void replace(std::size_t i, std::span<const float> v);
  // Moves the last row to `i`; returns the index it came from.
  std::size_t swap_remove(std::size_t i);

 private:
  void compact_if_sparse();

  void code_row(std::size_t i) noexcept;

  std::vector<float> data_;
  std::vector<std::int8_t, UninitAllocator<std::int8_t>> codes_;  // as long as data_, at the same offsets
  std::vector<std::size_t> offsets_;
  std::vector<std::uint32_t> widths_;
  std::vector<float> norms_;
  std::vector<CoarseRows::Code> coarse_;
  std::size_t dead_ = 0;  // floats no row refers to any more
};

// The cosine of a query with a row over their common prefix, in f32:
// dot / (sqrt(ee) * q_norm), 0 when either norm is 0, NaN when a value it
// meets is not finite (a component, a norm, the quotient). `q_norm` covers
// all of the query.
float row_cosine(const PackedVectors& rows, std::size_t r, std::span<const float> query, float q_norm) noexcept;

// row_cosine of `query` against the listed rows, in their order, scored in
// parallel blocks.
std::vector<float> cosine_scores(const PackedVectors& rows, std::span<const std::size_t> which,
                                 std::span<const float> query);

// A candidate picked by a search: its position among the candidates, its score.
struct Scored {
  std::size_t at;
  float score;
};

// What top_k(cosine_scores(rows, which, query), k) picks, with the scores,
// but reading a row's floats only where its coding cannot rule it out. The
// candidates are the listed rows in their order, or every row in order. A
// query that is not finite (a component, or its norm in f32) picks nothing.
std::vector<Scored> best_cosine(const PackedVectors& rows, std::span<const std::size_t> which,
                                std::span<const float> query, std::size_t k);
std::vector<Scored> best_cosine(const PackedVectors& rows, std::span<const float> query, std::size_t k);

// Positions of the best min(k, |scores|) scores, highest first; equal scores
// keep their order, NaN goes last.
std::vector<std::size_t> top_k(std::span<const float> scores, std::size_t k);

}  // namespace qv::vec
