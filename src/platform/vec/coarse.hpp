// A coarse copy of f32 rows: each row as int8 codes on one scale, with a
// bound on how far the row lies from them. A quarter of the bytes give a
// floor under the exact cosine distance (1 - dot / (|q| |r|), in f32 with
// the rows' kept norms), so a graph walk can turn away a point it would
// reject anyway without reading its row: every choice stays the one the
// exact distance makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qv::vec {

class CoarseRows {
 public:
  // Room for `n` rows of at most `width` components.
  CoarseRows(std::size_t n, std::size_t width);

  // Codes row i from `row` (at most `width` wide), whose kept norm is `norm`.
  // Rows the floor cannot cover (not finite, zero, or of extreme magnitude)
  // are marked so that floor() never turns them away. Rows apart may be
  // written from different threads at once.
  void write(std::size_t i, std::span<const float> row, float norm) noexcept;

  // A query coded for floor(): int16 codes on one scale (finer than the
  // rows', so they add little to the floor's slack), with its kept norm.
  // Kept by the caller and prepared again for each query, reusing room.
  struct Query {
    std::vector<std::int16_t> codes;
    double scale = 0.0;  // query ~ scale * codes
    double slack = 0.0;  // |query - scale * codes|, rounded up
    std::uint32_t width = 0;
    float norm = 0.0f;
    bool usable = false;
  };
  static void prepare(Query& q, std::span<const float> data, float norm);

  // A value no larger than the exact distance from `q` to row i, or -inf
  // where no floor is known (other widths, rows marked as uncovered, a
  // product of norms under the distance's floor).
  float floor(const Query& q, std::size_t i) const noexcept;

  // Loads row i's codes and its head ahead of floor(). Always inlined: a
  // call made only of prefetches is dropped as free of effects.
  __attribute__((always_inline)) void prefetch(std::size_t i) const noexcept {
    const char* p = reinterpret_cast<const char*>(codes_.get()) + i * stride_;
    for (std::size_t l = 0; l < lines_; ++l) __builtin_prefetch(p + 64 * l, 0, 3);
    __builtin_prefetch(&heads_[i], 0, 3);
  }

 private:
  struct Head {
    float scale;  // row ~ scale * codes
    float slack;  // |row - scale * codes|, rounded up; infinite: no floor
    float norm;   // the row's kept norm
    std::uint32_t width;
  };
  struct Free {
    void operator()(void* p) const noexcept;
  };

  std::size_t stride_;  // bytes per row of codes, whole cache lines
  std::size_t lines_;
  std::unique_ptr<std::int8_t, Free> codes_;
  std::unique_ptr<Head[]> heads_;
};

}  // namespace qv::vec
