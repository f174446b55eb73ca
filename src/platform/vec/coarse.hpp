// A coarse copy of f32 rows: each row as int8 codes on one scale, with a
// bound on how far the row lies from them. A quarter of the bytes give a
// floor under the exact cosine distance (1 - dot / (|q| |r|), in f32 with
// the rows' kept norms), so a graph walk can turn away a point it would
// reject anyway without reading its row: every choice stays the one the
// exact distance makes. The same codes bound the exact cosine from both
// sides, for a scan that reads rows only where the bounds cannot decide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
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

  // The coding write() gives a row, for tables that keep codes of their own
  // (rows of any width, growing): `codes` takes |row| codes, valid when the
  // result is covered().
  struct Code {
    float scale = 0.0f;  // row ~ scale * codes
    float slack = std::numeric_limits<float>::infinity();  // |row - scale * codes|, rounded up; infinite: no bound
    bool covered() const noexcept { return slack < std::numeric_limits<float>::infinity(); }
  };
  static Code code(std::span<const float> row, float norm, std::int8_t* codes) noexcept;

  // low <= dot / (q.norm * norm) <= high for the exact f32 cosine of the
  // query with a row (dot in any order of summation, the product of norms
  // rounded once, then the division), or -inf and +inf where no bound is
  // known, as floor() has none. For row i of this table, or for a row coded
  // by code() into `codes` of `width` components with kept norm `norm`.
  struct Bounds {
    double low;
    double high;
  };
  Bounds bounds(const Query& q, std::size_t i) const noexcept;
  static Bounds bounds(const Query& q, const std::int8_t* codes, Code c, float norm, std::size_t width) noexcept;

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
