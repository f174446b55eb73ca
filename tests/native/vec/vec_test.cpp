#include "vec/vec.hpp"
#include "vec/coarse.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace qv::vec {
namespace {

// Double-precision cosine under the same common-prefix rule.
double reference_cosine(const std::vector<float>& q, const std::vector<float>& e) {
  const std::size_t n = std::min(q.size(), e.size());
  double dot = 0, ee = 0, qq = 0;
  for (float x : q) qq += double(x) * x;
  for (std::size_t i = 0; i < n; ++i) {
    dot += double(q[i]) * e[i];
    ee += double(e[i]) * e[i];
  }
  if (ee == 0 || qq == 0) return 0;
  return dot / (std::sqrt(ee) * std::sqrt(qq));
}

std::vector<float> random_vector(std::mt19937& rng, std::size_t n) {
  std::normal_distribution<float> d;
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// The distance an HNSW graph measures between rows of one width.
float graph_distance(const std::vector<float>& a, const std::vector<float>& b) {
  float p = norm(a) * norm(b);
  if (std::isnan(p) || p < 1e-12f) p = 1e-12f;
  return 1.0f - dot(a, b) / p;
}

// The coarse floor never passes the exact distance, whatever the rows:
// gaussian, scaled far up or down (subnormal included), one spike among
// small values, sparse, zero, not finite, and near copies of the query or
// of its opposite, where the floor sits closest to the distance. On plain
// rows it stays close enough to turn points away.
TEST(Coarse, FloorNeverPassesTheExactDistance) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> exponent(-75, 75), pick(0, 9);
  for (std::size_t width : {1u, 7u, 32u, 37u, 384u, 1000u}) {
    std::vector<std::vector<float>> queries;
    for (int i = 0; i < 12; ++i) queries.push_back(random_vector(rng, width));
    for (float& x : queries[1]) x = std::ldexp(x, -70);
    for (float& x : queries[2]) x = std::ldexp(x, 70);
    std::vector<std::vector<float>> rows;
    for (int i = 0; i < 300; ++i) {
      std::vector<float> r = random_vector(rng, width);
      const auto& q = queries[static_cast<std::size_t>(i) % queries.size()];
      switch (pick(rng)) {
        case 0: for (float& x : r) x = std::ldexp(x, exponent(rng)); break;
        case 1: r[static_cast<std::size_t>(i) % width] = 1e6f; break;
        case 2: for (std::size_t k = 0; k < width; ++k) if (k % 5) r[k] = 0.0f; break;
        case 3: std::fill(r.begin(), r.end(), 0.0f); break;
        case 4: r[0] = i % 2 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN(); break;
        case 5: for (std::size_t k = 0; k < width; ++k) r[k] = q[k] * (1.0f + 1e-3f * r[k]); break;
        case 6: for (std::size_t k = 0; k < width; ++k) r[k] = -q[k] * 3.0f + 1e-4f * r[k]; break;
        default: break;
      }
      rows.push_back(std::move(r));
    }
    CoarseRows coarse(rows.size(), width);
    for (std::size_t i = 0; i < rows.size(); ++i) coarse.write(i, rows[i], norm(rows[i]));
    double gap = 0;
    std::size_t plain = 0;
    for (std::size_t qi = 0; qi < queries.size(); ++qi) {
      const auto& q = queries[qi];
      CoarseRows::Query cq;
      CoarseRows::prepare(cq, q, norm(q));
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const float f = coarse.floor(cq, i), d = graph_distance(q, rows[i]);
        EXPECT_FALSE(f > d) << width << " query " << qi << " row " << i << ": " << f << " > " << d;
        if (qi == 0 && std::isfinite(f) && width >= 32) {
          gap += d - f;
          ++plain;
        }
      }
    }
    if (width >= 32) {
      ASSERT_GT(plain, rows.size() / 3) << width;
      EXPECT_LT(gap / double(plain), 0.05) << width;
    }
  }
}

TEST(Coarse, NoFloorAcrossWidthsOrUnderTheDistanceFloor) {
  CoarseRows coarse(2, 8);
  const std::vector<float> a{1, 2, 3, 4, 5, 6, 7, 8}, b{1, 2, 3, 4};
  coarse.write(0, a, norm(a));
  coarse.write(1, b, norm(b));
  CoarseRows::Query q;
  CoarseRows::prepare(q, a, norm(a));
  EXPECT_LE(coarse.floor(q, 0), graph_distance(a, a));
  EXPECT_GT(coarse.floor(q, 0), -1.0f);
  EXPECT_EQ(coarse.floor(q, 1), -std::numeric_limits<float>::infinity());
  const std::vector<float> zero(8, 0.0f);
  CoarseRows::prepare(q, zero, norm(zero));
  EXPECT_FALSE(q.usable);
}

// A vector its codes of at most `top` give exactly (no residual), on a
// scale whose products with another such vector are not exact in f32: its
// bounds rest on the rounding margin alone.
std::vector<float> exactly_coded(std::mt19937& rng, std::size_t width, int top) {
  std::uniform_int_distribution<int> code(-top, top), odd(32, 127);
  const float scale = std::ldexp(static_cast<float>(2 * odd(rng) + 1), -12);
  std::vector<float> v(width);
  for (float& x : v) x = scale * static_cast<float>(code(rng));
  v[rng() % width] = scale * static_cast<float>(top);
  return v;
}

// Rows of every kind the coding meets: gaussian, scaled far up or down
// (subnormal components, norms that overflow), one spike among small
// values, sparse, zero, not finite, and near copies of `q` or of its
// opposite, where the bounds sit closest to the cosine.
std::vector<float> awkward_row(std::mt19937& rng, const std::vector<float>& q, int kind) {
  const std::size_t width = q.size();
  std::uniform_int_distribution<int> exponent(-75, 75);
  std::vector<float> r = random_vector(rng, width);
  switch (kind) {
    case 0: for (float& x : r) x = std::ldexp(x, exponent(rng)); break;
    case 1: r[rng() % width] = 1e6f; break;
    case 2: for (std::size_t k = 0; k < width; ++k) if (k % 5) r[k] = 0.0f; break;
    case 3: std::fill(r.begin(), r.end(), 0.0f); break;
    case 4: r[0] = rng() % 2 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN(); break;
    case 5: for (std::size_t k = 0; k < width; ++k) r[k] = q[k] * (1.0f + 1e-3f * r[k]); break;
    case 6: for (std::size_t k = 0; k < width; ++k) r[k] = -q[k] * 3.0f + 1e-4f * r[k]; break;
    case 7: std::fill(r.begin(), r.end(), 3e19f); break;
    case 8: r = exactly_coded(rng, width, 127); break;
    default: break;
  }
  return r;
}

// The bounds hold the exact f32 cosine (dot / (|q| |r|) with the kept norms,
// the dot summed in any of the orders the kernels use) from both sides,
// whatever the rows and queries, and a row coded on its own bounds exactly
// as the same row in a table. On plain rows they are narrow enough to rule
// rows out.
TEST(Coarse, BoundsHoldTheExactCosineOnBothSides) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> pick(0, 12);
  const float inf = std::numeric_limits<float>::infinity();
  for (std::size_t width : {1u, 7u, 32u, 37u, 384u, 1000u}) {
    std::vector<std::vector<float>> queries;
    for (int i = 0; i < 10; ++i) queries.push_back(random_vector(rng, width));
    // Too small to code (no bounds at all), small and large but codable.
    for (float& x : queries[1]) x = std::ldexp(x, -70);
    for (float& x : queries[2]) x = std::ldexp(x, -50);
    for (float& x : queries[3]) x = std::ldexp(x, 50);
    queries[4][0] = 1e6f;
    queries[5] = exactly_coded(rng, width, 16383);
    std::vector<std::vector<float>> rows;
    for (int i = 0; i < 300; ++i) rows.push_back(awkward_row(rng, queries[i % queries.size()], pick(rng)));
    // Narrower rows in the table and a wider one on its own: no bound across widths.
    rows.push_back(random_vector(rng, width - 1));
    const auto wider = random_vector(rng, width + 1);
    CoarseRows table(rows.size(), width);
    std::vector<std::vector<std::int8_t>> codes;
    std::vector<CoarseRows::Code> coded;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      table.write(i, rows[i], norm(rows[i]));
      codes.emplace_back(rows[i].size());
      coded.push_back(CoarseRows::code(rows[i], norm(rows[i]), codes.back().data()));
    }
    std::vector<std::int8_t> wider_codes(wider.size());
    const CoarseRows::Code wider_code = CoarseRows::code(wider, norm(wider), wider_codes.data());
    ASSERT_TRUE(wider_code.covered());
    double spread = 0;
    std::size_t plain = 0, bounded = 0;
    for (std::size_t qi = 0; qi < queries.size(); ++qi) {
      const auto& q = queries[qi];
      const float qn = norm(q);
      CoarseRows::Query cq;
      CoarseRows::prepare(cq, q, qn);
      ASSERT_EQ(cq.usable, qi != 1) << qi;
      const auto across = CoarseRows::bounds(cq, wider_codes.data(), wider_code, norm(wider), wider.size());
      EXPECT_EQ(across.low, -inf);
      EXPECT_EQ(across.high, inf);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto b = table.bounds(cq, i);
        const auto loose = CoarseRows::bounds(cq, codes[i].data(), coded[i], norm(rows[i]), rows[i].size());
        ASSERT_EQ(std::bit_cast<std::uint64_t>(b.low), std::bit_cast<std::uint64_t>(loose.low)) << width << " " << i;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(b.high), std::bit_cast<std::uint64_t>(loose.high)) << width << " " << i;
        if (rows[i].size() != width) EXPECT_EQ(b.low, -inf) << width << " row " << i;
        if (b.low == -inf) {
          EXPECT_EQ(b.high, inf);
          continue;
        }
        ++bounded;
        const float p = qn * norm(rows[i]);
        for (float dot_any : {dot_norm_dot(q, rows[i]), dot(q, rows[i]), dot_norms_in_order(q, rows[i]).dot}) {
          const float s = dot_any / p;
          EXPECT_TRUE(b.low <= s && s <= b.high)
              << width << " query " << qi << " row " << i << ": " << s << " not in [" << b.low << ", " << b.high << "]";
        }
        if (qi == 0 && width >= 32) {
          spread += double(b.high) - b.low;
          ++plain;
        }
      }
    }
    EXPECT_GT(bounded, rows.size() * queries.size() / 3) << width;
    if (width >= 32) {
      ASSERT_GT(plain, rows.size() / 3) << width;
      EXPECT_LT(spread / double(plain), 0.05) << width;
    }
  }
}

TEST(Vec, CosineMatchesReferenceAcrossWidths) {
  std::mt19937 rng(7);
  const std::size_t widths[] = {0, 1, 3, 7, 8, 9, 17, 64, 384, 385};
  for (std::size_t qw : widths) {
    for (std::size_t ew : widths) {
      auto q = random_vector(rng, qw), e = random_vector(rng, ew);
      EXPECT_NEAR(prefix_cosine(q, e), reference_cosine(q, e), 1e-5) << qw << "x" << ew;
    }
  }
}

// Passes that keep norms and call dot_norm_dot or dot_norm_dot4 must score
// as dot_norm did.
TEST(Vec, DotAloneHasTheBitsOfDotNorm) {
  std::mt19937 rng(11);
  auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
  for (std::size_t qw : {0, 1, 7, 8, 9, 15, 16, 17, 100, 768, 769}) {
    const auto q = random_vector(rng, qw);
    for (std::size_t ew : {qw, qw + 3, qw / 2}) {
      const auto e = random_vector(rng, ew);
      EXPECT_EQ(bits(dot_norm_dot(q, e)), bits(dot_norm(q, e).dot)) << qw << "x" << ew;
    }
    std::vector<std::vector<float>> rows;
    for (int r = 0; r < 4; ++r) rows.push_back(random_vector(rng, qw));
    const float* ptrs[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
    float four[4];
    dot_norm_dot4(q, ptrs, four);
    for (int r = 0; r < 4; ++r) EXPECT_EQ(bits(four[r]), bits(dot_norm(q, rows[r]).dot)) << qw << " row " << r;
  }
}

TEST(Vec, PrefixRule) {
  struct Case {
    std::vector<float> q, e;
    float want;
  } cases[] = {
      {{1, 0, 5}, {1, 0}, 1.0f / std::sqrt(26.0f)},  // extra query components count in its norm only
      {{1, 0}, {1, 0, 5}, 1.0f},                     // the stored norm covers the common prefix
      {{1, 2}, {0, 0}, 0.0f},
      {{0, 0}, {1, 2}, 0.0f},
      {{1, 2}, {}, 0.0f},
      {{1, 2}, {-1, -2}, -1.0f},
      {{1, 0}, {0, 3}, 0.0f},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(prefix_cosine(c.q, c.e), c.want, 1e-6);
    // The packed pass, which reuses kept norms where it can, agrees.
    PackedVectors rows;
    rows.push_back(c.e);
    const std::size_t all[] = {0};
    EXPECT_NEAR(cosine_scores(rows, all, c.q)[0], c.want, 1e-6);
  }
}

// Row i's kept codes are those a fresh coding of its floats gives.
void expect_coded_as_fresh(const PackedVectors& rows, std::size_t i) {
  const auto r = rows.row(i);
  std::vector<std::int8_t> fresh(r.size());
  const CoarseRows::Code want = CoarseRows::code(r, rows.row_norm(i), fresh.data());
  const CoarseRows::Code got = rows.row_code(i);
  ASSERT_EQ(got.covered(), want.covered()) << i;
  if (!want.covered()) return;
  EXPECT_EQ(std::bit_cast<std::uint32_t>(got.scale), std::bit_cast<std::uint32_t>(want.scale)) << i;
  EXPECT_EQ(std::bit_cast<std::uint32_t>(got.slack), std::bit_cast<std::uint32_t>(want.slack)) << i;
  EXPECT_EQ(std::vector<std::int8_t>(rows.row_codes(i), rows.row_codes(i) + r.size()), fresh) << i;
}

TEST(Vec, PackedRowsSurviveReplaceRemoveAndCompaction) {
  std::mt19937 rng(3);
  PackedVectors rows;
  std::vector<std::vector<float>> model;
  std::uniform_int_distribution<int> op(0, 2), width(0, 12);
  for (int step = 0; step < 3000; ++step) {
    const int o = model.empty() ? 0 : op(rng);
    if (o == 0) {
      model.push_back(random_vector(rng, static_cast<std::size_t>(width(rng))));
      rows.push_back(model.back());
    } else {
      const std::size_t i = std::uniform_int_distribution<std::size_t>(0, model.size() - 1)(rng);
      if (o == 1) {
        model[i] = random_vector(rng, static_cast<std::size_t>(width(rng)));
        rows.replace(i, model[i]);
      } else {
        ASSERT_EQ(rows.swap_remove(i), model.size() - 1);
        model[i] = model.back();
        model.pop_back();
      }
    }
    ASSERT_EQ(rows.size(), model.size());
  }
  for (std::size_t i = 0; i < model.size(); ++i) {
    auto r = rows.row(i);
    ASSERT_EQ(std::vector<float>(r.begin(), r.end()), model[i]);
    EXPECT_FLOAT_EQ(rows.row_norm(i), norm(model[i]));
    expect_coded_as_fresh(rows, i);
  }
}

// Batches packed in one block land as rows pushed one at a time would, norms
// to the bit, whether the store is empty (it takes the block) or not, and
// whatever mix of widths breaks the runs normed four at a time.
TEST(Vec, AppendedBlocksMatchRowsPushedOneByOne) {
  std::mt19937 rng(5);
  auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
  const std::vector<std::vector<std::size_t>> batches = {
      {384, 384, 384, 384, 384, 384, 384}, {0, 0, 0, 0, 1}, {9, 9, 9, 8, 9, 9, 9, 9}, {17}, {}, {769, 769, 769, 769}};
  PackedVectors packed, one_by_one;
  for (const auto& widths : batches) {
    FloatRows block;
    for (std::size_t w : widths) {
      const auto v = random_vector(rng, w);
      block.values.insert(block.values.end(), v.begin(), v.end());
      block.end_row();
      one_by_one.push_back(v);
    }
    ASSERT_LE(block.norms.size(), block.size());
    packed.append(std::move(block));
    ASSERT_EQ(packed.size(), one_by_one.size());
  }
  for (std::size_t i = 0; i < packed.size(); ++i) {
    const auto a = packed.row(i), b = one_by_one.row(i);
    ASSERT_EQ(std::vector<float>(a.begin(), a.end()), std::vector<float>(b.begin(), b.end())) << i;
    EXPECT_EQ(bits(packed.row_norm(i)), bits(one_by_one.row_norm(i))) << i;
    expect_coded_as_fresh(packed, i);
    expect_coded_as_fresh(one_by_one, i);
  }
  // The rows stay usable: removal and replacement after a block.
  packed.replace(1, random_vector(rng, 3));
  const std::size_t moved = packed.swap_remove(0);
  EXPECT_EQ(moved, packed.size());
  EXPECT_EQ(packed.row(1).size(), 3u);
}

TEST(Vec, ParallelPassScoresEveryListedRow) {
  std::mt19937 rng(11);
  PackedVectors rows;
  std::vector<std::vector<float>> model;
  for (int i = 0; i < 10000; ++i) {
    model.push_back(random_vector(rng, 16));
    rows.push_back(model.back());
  }
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < model.size(); i += 3) which.push_back(i);
  const auto q = random_vector(rng, 16);
  const auto scores = cosine_scores(rows, which, q);
  ASSERT_EQ(scores.size(), which.size());
  for (std::size_t c = 0; c < which.size(); ++c) ASSERT_NEAR(scores[c], reference_cosine(q, model[which[c]]), 1e-5);
}

// A value that is not finite anywhere in the scored prefix, or a norm that
// overflows, gives NaN rather than a made-up finite score; a zero row still
// scores 0, and what lies beyond the prefix never counts.
TEST(Vec, NotFiniteScoresNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::vector<float> q8(8, 0.25f);
  struct Case {
    const char* name;
    std::vector<float> q, e;
    float want;  // NaN: the score must be NaN
  } cases[] = {
      {"nan component", q8, {0.25f, 0.25f, 0.25f, nan, 0.25f, 0.25f, 0.25f, 0.25f}, nan},
      {"inf component", q8, {inf, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f}, nan},
      {"-inf component", q8, {0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, -inf}, nan},
      {"sum of squares overflows", q8, std::vector<float>(8, 3e19f), nan},
      {"all nan", q8, std::vector<float>(8, nan), nan},
      {"large but finite", std::vector<float>(2, 1e19f), std::vector<float>(2, 1e19f), 1.0f},
      {"nan beyond the prefix", {1.0f, 0.0f}, {1.0f, 0.0f, nan}, 1.0f},
      {"zero row", q8, std::vector<float>(8, 0.0f), 0.0f},
      {"empty row", q8, {}, 0.0f},
      {"zero query", std::vector<float>(8, 0.0f), q8, 0.0f},
      {"zero query, overflowing row", std::vector<float>(8, 0.0f), std::vector<float>(8, 3e19f), nan},
      {"nan query", {nan, 1.0f}, {1.0f, 1.0f}, nan},
      {"query norm overflows", std::vector<float>(8, 3e19f), q8, nan},
      {"plain", {1.0f, 0.0f}, {2.0f, 0.0f}, 1.0f},
  };
  for (const auto& c : cases) {
    PackedVectors rows;
    rows.push_back(c.e);
    const std::size_t all[] = {0};
    const float got = cosine_scores(rows, all, c.q)[0];
    if (std::isnan(c.want)) EXPECT_TRUE(std::isnan(got)) << c.name << ": " << got;
    else EXPECT_EQ(got, c.want) << c.name;
  }
}

// best_cosine picks what top_k over the full pass picks, scores to the bit
// and ties in candidate order, whatever the candidates: many copies of a
// few rows (ties at the top and on the bar), rows of other widths, rows
// that are not finite or overflow, zero rows, a listed subset, candidates
// nearly all NaN, and any k on either side of where the scan switches to a
// full pass. A query that is not finite picks nothing.
TEST(Vec, BestCosinePicksWhatTheFullPassPicks) {
  std::mt19937 rng(17);
  const std::size_t width = 48;
  std::vector<std::vector<float>> few;
  for (int i = 0; i < 40; ++i) few.push_back(random_vector(rng, width));
  PackedVectors rows;
  std::vector<std::size_t> bad;
  for (int i = 0; i < 6000; ++i) {
    std::vector<float> r;
    switch (i % 10) {
      case 0: case 1: case 2: r = few[rng() % few.size()]; break;
      case 3: r = random_vector(rng, i % 3 ? width + 5 : width - 1); break;
      case 4: r = awkward_row(rng, few[0], static_cast<int>(rng() % 9)); break;
      case 5: r.assign(width, 0.0f); break;
      default: r = random_vector(rng, width); break;
    }
    for (float x : r) if (!std::isfinite(x) || std::fabs(x) > 1e18f) { bad.push_back(rows.size()); break; }
    rows.push_back(r);
  }
  ASSERT_GT(bad.size(), 100u);
  std::vector<std::size_t> every(rows.size()), some, mostly_bad = bad;
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
  for (std::size_t i = 0; i < every.size(); i += 1 + rng() % 3) some.push_back(i);
  for (std::size_t i = 0; i < 7; ++i) mostly_bad.push_back(i * 11);
  std::sort(mostly_bad.begin(), mostly_bad.end());

  std::vector<std::vector<float>> queries = {few[0], few[7], random_vector(rng, width), random_vector(rng, width + 5),
                                             random_vector(rng, width - 1), std::vector<float>(width, 0.0f)};
  queries.push_back(few[3]);
  for (float& x : queries.back()) x *= -1.0f;
  const std::vector<std::vector<float>> not_finite = {
      {std::numeric_limits<float>::quiet_NaN()}, std::vector<float>(width, 3e19f)};
  auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
  for (const auto* which : {&every, &some, &mostly_bad}) {
    for (std::size_t qi = 0; qi < queries.size(); ++qi) {
      const auto& q = queries[qi];
      const std::vector<float> scores = cosine_scores(rows, *which, q);
      for (std::size_t k : {std::size_t{1}, std::size_t{7}, std::size_t{10}, std::size_t{64}, which->size() / 16,
                            which->size() / 16 + 1, which->size() - 1, which->size() + 3}) {
        const std::vector<std::size_t> want = top_k(scores, k);
        const std::vector<Scored> got =
            which == &every ? best_cosine(rows, q, k) : best_cosine(rows, *which, q, k);
        ASSERT_EQ(got.size(), want.size()) << which->size() << " q" << qi << " k" << k;
        for (std::size_t j = 0; j < want.size(); ++j) {
          ASSERT_EQ(got[j].at, want[j]) << which->size() << " q" << qi << " k" << k << " #" << j;
          ASSERT_EQ(bits(got[j].score), bits(scores[want[j]])) << which->size() << " q" << qi << " k" << k;
        }
      }
    }
    for (const auto& q : not_finite) {
      EXPECT_TRUE(best_cosine(rows, *which, q, 10).empty());
      EXPECT_TRUE(best_cosine(rows, q, 10).empty());
    }
  }
  EXPECT_TRUE(best_cosine(rows, few[0], 0).empty());
  EXPECT_TRUE(best_cosine(rows, std::span<const std::size_t>{}, few[0], 5).empty());
}

TEST(Vec, TopKOrdersHighestFirstKeepsTiesAndPutsNanLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> scores;
    std::size_t k;
    std::vector<std::size_t> want;
  } cases[] = {
      {{}, 3, {}},
      {{0.5f, 0.9f, 0.1f}, 0, {}},
      {{0.5f, 0.9f, 0.1f}, 10, {1, 0, 2}},
      {{0.2f, 0.7f, 0.2f, 0.7f, 0.2f}, 3, {1, 3, 0}},
      {{nan, 0.1f, nan, -1.0f}, 4, {1, 3, 0, 2}},
      {{0, 0, 0}, 2, {0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(top_k(c.scores, c.k), c.want);
}

}  // namespace
}  // namespace qv::vec
