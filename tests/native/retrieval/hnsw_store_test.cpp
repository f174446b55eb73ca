#include "stores-hnsw/hnsw_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <oneapi/tbb/task_arena.h>

#include "rt/runtime.hpp"
#include "trace/trace.hpp"
#include "vec/hnsw.hpp"
#include "vec/vec.hpp"

namespace qv {
namespace {

using core::Document;

struct Recorder final : trace::Subscriber {
  bool enabled(trace::Level level, std::string_view target) const override {
    return target == "quorvane_stores_hnsw";
  }
  void on_event(const trace::Event& e) override {
    std::lock_guard lock(mu);
    std::string line(e.message);
    for (const auto& f : e.fields) line += " " + f.name + "=" + trace::field_text(f.value);
    lines.push_back(line + " @" + std::string(trace::level_name(e.level)));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

std::vector<Document> docs(std::size_t n) {
  std::vector<Document> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(Document{"c" + std::to_string(i), std::nullopt, {}, std::nullopt});
  return out;
}

TEST(HnswStore, RebuildsOncePerChangeAndTracesTheCount) {
  auto rec = std::make_shared<Recorder>();
  trace::ScopedSubscriber scope(rec);
  auto store = stores::make_hnsw_store();
  const std::vector<float> q{1, 0};
  EXPECT_TRUE(rt::block_on(store->similarity_search(q, 4, nullptr)).empty());
  EXPECT_TRUE(rec->take().empty());  // nothing to index, nothing rebuilt

  const auto ids = rt::block_on(store->add(docs(3), {{1, 0}, {0, 1}, {1, 1}}));
  EXPECT_EQ(rt::block_on(store->similarity_search(q, 4, nullptr)).size(), 3u);
  EXPECT_EQ(rec->take(), std::vector<std::string>{"hnsw index rebuilt n=3 @DEBUG"});
  rt::block_on(store->similarity_search(q, 4, nullptr));
  EXPECT_TRUE(rec->take().empty());

  const std::vector<std::string> unknown{"never"};
  rt::block_on(store->remove(unknown));
  rt::block_on(store->similarity_search(q, 4, nullptr));
  EXPECT_EQ(rec->take(), std::vector<std::string>{"hnsw index rebuilt n=3 @DEBUG"});

  rt::block_on(store->remove(ids));
  EXPECT_TRUE(rt::block_on(store->similarity_search(q, 4, nullptr)).empty());
  EXPECT_TRUE(rec->take().empty());  // the index is dropped, not rebuilt
}

TEST(HnswIndex, DistanceOverTheCommonPrefixWithAFloor) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> a, b;
    float want;
  } cases[] = {
      {{1, 0}, {1, 0}, 0.0f},
      {{1, 0}, {-1, 0}, 2.0f},
      {{0, 0}, {1, 2}, 1.0f},
      {{}, {1, 2}, 1.0f},
      {{1, 0, 5}, {1, 0}, 0.0f},  // components past the shorter width are ignored, norms too
      {{3, 4}, {4, 3}, 1.0f - 24.0f / 25.0f},
      {{nan, 1}, {1, 1}, nan},
  };
  for (const auto& c : cases) {
    const float d = vec::prefix_cosine_distance(c.a, c.b);
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(d));
    } else {
      EXPECT_NEAR(d, c.want, 1e-6);
    }
  }
}

// Whichever clone the CPU picks must give the bits of the plain lane order:
// 32 lanes, then blocks of 8 into the first eight, the rest in order, the
// lanes folded pairwise and the tail added last.
TEST(HnswIndex, DotKernelBitsMatchTheLaneOrder) {
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<std::int32_t>(seed >> 8) - (1 << 23)) / 3e6f;
  };
  for (std::size_t n : {0u, 5u, 8u, 16u, 37u, 48u, 128u, 384u, 1000u}) {
    std::vector<float> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = next(), b[i] = next();
    volatile float lanes[32] = {};
    auto add = [&](std::size_t lane, std::size_t i) {
      volatile float p = a[i] * b[i];  // rounded before the add
      lanes[lane] = lanes[lane] + p;
    };
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32)
      for (std::size_t j = 0; j < 32; ++j) add(j, i + j);
    for (; i + 8 <= n; i += 8)
      for (std::size_t j = 0; j < 8; ++j) add(j, i + j);
    volatile float tail = 0.0f;
    for (; i < n; ++i) {
      volatile float p = a[i] * b[i];
      tail = tail + p;
    }
    volatile float s[8], h[4];
    for (std::size_t j = 0; j < 8; ++j) {
      volatile float x = lanes[j] + lanes[j + 8], y = lanes[j + 16] + lanes[j + 24];
      s[j] = x + y;
    }
    for (std::size_t j = 0; j < 4; ++j) h[j] = s[j] + s[j + 4];
    volatile float even = h[0] + h[2], odd = h[1] + h[3];
    volatile float folded = even + odd;
    const float want = tail + folded;
    EXPECT_EQ(vec::dot(a, b), want) << n;
  }
}

TEST(HnswIndex, MixedWidthsShareOneGraph) {
  std::vector<std::vector<float>> rows{{1, 0}, {0, 1, 9}, {1, 1}, {-1}};
  vec::HnswIndex index(rows, 16, 8, 7);
  const std::vector<float> q{0, 1};
  const auto hits = index.search(q);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].first, 1u);
  EXPECT_NEAR(hits[0].second, 0.0f, 1e-6);
  EXPECT_EQ(vec::HnswIndex::kMaxPoints, 4294967294ULL);
}

std::vector<std::vector<float>> random_rows(std::size_t n, std::size_t width, std::uint32_t seed) {
  std::vector<std::vector<float>> rows(n, std::vector<float>(width));
  for (auto& r : rows)
    for (auto& x : r) {
      seed = seed * 1664525u + 1013904223u;
      x = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    }
  return rows;
}

// The bits every layout must give: equal widths use the 16-lane dot and the
// two norms kept per point, other widths the common-prefix kernel.
float index_distance(const std::vector<float>& q, const std::vector<float>& r) {
  if (q.size() != r.size()) return vec::prefix_cosine_distance(q, r);
  float p = vec::norm(q) * vec::norm(r);
  if (std::isnan(p) || p < 1e-12f) p = 1e-12f;
  return 1.0f - vec::dot(q, r) / p;
}

// An index whose points insert on one thread: concurrent insertion makes the
// graph depend on the scheduling, and about one graph in 300 built that way
// misses the true nearest point of one of the queries below.
std::unique_ptr<vec::HnswIndex> one_thread_index(const std::vector<std::vector<float>>& rows, std::size_t ef_construction,
                                                 std::size_t ef_search, std::uint64_t seed,
                                                 vec::HnswIndex::Coarse coarse = vec::HnswIndex::Coarse::automatic,
                                                 vec::HnswIndex::Walk walk = vec::HnswIndex::Walk::automatic) {
  std::unique_ptr<vec::HnswIndex> index;
  tbb::task_arena one(1);
  one.execute([&] { index = std::make_unique<vec::HnswIndex>(rows, ef_construction, ef_search, seed, coarse, walk); });
  return index;
}

vec::FloatRows packed(const std::vector<std::vector<float>>& rows) {
  vec::FloatRows out;
  out.append(rows);
  return out;
}

// Every layout must report exactly those bits, nearest first, and find the
// true nearest point: inline slots of one width (whole 16-lane blocks, a
// tail, or both), inline slots of a few widths (some rows unlike the query
// inside a group of distances), and rows kept apart when one row is far
// wider than the rest. A walk on codes ranks its candidates by the same
// exact bits.
TEST(HnswIndex, EveryLayoutReportsExactDistancesNearestFirst) {
  struct Case {
    const char* name;
    std::size_t width;
    std::vector<std::pair<std::size_t, std::size_t>> odd_rows;  // (row, width)
    // Random rows of 128 lose the true nearest at a small ef: there the
    // list holds every point.
    std::size_t ef = 40;
  } cases[] = {
      {"one width with a tail", 24, {}},
      {"whole blocks", 128, {}, 600},
      {"blocks and a tail", 37, {}},
      {"a few widths", 24, {{3, 20}, {4, 30}, {9, 16}, {10, 25}, {11, 8}, {40, 0}}},
      {"one far wider row", 24, {{17, 4000}}},
  };
  for (const auto& c : cases)
  for (auto walk : {vec::HnswIndex::Walk::exact, vec::HnswIndex::Walk::coded}) {
    auto rows = random_rows(600, c.width, 99);
    for (const auto& [row, width] : c.odd_rows) rows[row] = random_rows(1, width, 5 + static_cast<std::uint32_t>(row))[0];
    const auto built = one_thread_index(rows, 64, c.ef, 3, vec::HnswIndex::Coarse::automatic, walk);
    const vec::HnswIndex& index = *built;
    for (const auto& q : random_rows(20, c.width, 7)) {
      const auto hits = index.search(q, 10);
      ASSERT_EQ(hits.size(), 10u) << c.name;
      std::vector<float> exact;
      for (const auto& r : rows) exact.push_back(index_distance(q, r));
      std::vector<float> sorted = exact;
      std::sort(sorted.begin(), sorted.end());
      for (std::size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i].second, exact[hits[i].first]) << c.name;
        if (i > 0) {
          EXPECT_LE(hits[i - 1].second, hits[i].second) << c.name;
        }
      }
      // A small graph at this ef finds the true nearest point.
      EXPECT_EQ(hits[0].second, sorted[0]) << c.name;
    }
    // Queries as wide as the odd rows meet slots of other widths in every group.
    for (const auto& [row, width] : c.odd_rows) {
      const auto hits = index.search(rows[row]);
      ASSERT_FALSE(hits.empty()) << c.name;
      for (const auto& [pos, dist] : hits) EXPECT_EQ(dist, index_distance(rows[row], rows[pos])) << c.name << " " << width;
    }
  }
}

// A limit cuts the answer to the first entries of the full ef list.
TEST(HnswIndex, LimitKeepsThePrefixOfTheFullAnswer) {
  const auto rows = random_rows(400, 16, 11);
  const vec::HnswIndex index(rows, 32, 24, 9);
  for (const auto& q : random_rows(10, 16, 13)) {
    const auto full = index.search(q);
    ASSERT_EQ(full.size(), 24u);
    for (std::size_t limit : {0u, 1u, 5u, 24u, 100u}) {
      const auto cut = index.search(q, limit);
      ASSERT_EQ(cut.size(), std::min<std::size_t>(limit, 24));
      for (std::size_t i = 0; i < cut.size(); ++i) EXPECT_EQ(cut[i], full[i]);
    }
  }
}

// A walk given its own ef answers as an index fixed at that ef: ef_search
// plays no part in the build, so one-thread builds with one seed agree.
TEST(HnswIndex, PerCallEfAnswersAsAnIndexFixedAtIt) {
  const auto rows = random_rows(400, 16, 11);
  const auto index = one_thread_index(rows, 32, 24, 9);
  for (std::size_t ef : {1u, 7u, 24u, 60u, 500u}) {
    const auto fixed = one_thread_index(rows, 32, ef, 9);
    for (const auto& q : random_rows(10, 16, 13)) {
      EXPECT_EQ(index->search(q, SIZE_MAX, ef), fixed->search(q)) << ef;
      EXPECT_EQ(index->search(q, 5, ef), fixed->search(q, 5)) << ef;
      EXPECT_EQ(index->search(q, SIZE_MAX, 0), index->search(q)) << ef;
    }
  }
}

// A one-thread build is fixed by its rows, settings and seed, so its answers
// are too: these digests were taken from the build before the neighbour
// choice learnt to skip lists it had chosen already (then moved to the
// 32-lane distance's bits, then to an insertion order that deals the rows
// out in stretches; the mixed case's again once equal rows, its zero and
// empty ones, were linked once, and once its bottom layer was made strongly
// connected, which brought 14 of its points back within reach), and any
// change to the graph a build makes shows here. Wide random rows keep most
// links, so most full lists that take a newcomer were chosen before; mixed
// widths and zero rows take the odd paths of the choice, and rows with NaN
// stay out of it (taken again when they were left out of the graph).
TEST(HnswIndex, OneThreadBuildsMakeTheRecordedGraphs) {
  struct Case {
    const char* name;
    std::size_t n, width, ef_construction;
    std::uint64_t digest;
  } cases[] = {
      {"wide rows", 3000, 128, 200, 4975314636080523694ull},
      {"wide rows, small ef", 3000, 64, 16, 14783564604344394471ull},
      {"narrow rows", 3000, 4, 64, 5838880061989918030ull},
      {"mixed widths, zeros and NaN", 3000, 24, 64, 459193480619615076ull},
  };
  for (const auto& c : cases) {
    auto rows = random_rows(c.n, c.width, 17);
    if (std::string_view(c.name).starts_with("mixed")) {
      for (std::size_t i = 0; i < rows.size(); i += 7) rows[i].resize(i % 30);
      for (std::size_t i = 3; i < rows.size(); i += 97) std::fill(rows[i].begin(), rows[i].end(), 0.0f);
      for (std::size_t i = 5; i < rows.size(); i += 131)
        if (!rows[i].empty()) rows[i][0] = std::numeric_limits<float>::quiet_NaN();
    }
    // The coarse rows change no link and no answer.
    for (auto coarse : {vec::HnswIndex::Coarse::never, vec::HnswIndex::Coarse::always}) {
      const auto index = one_thread_index(rows, c.ef_construction, 48, 23, coarse);
      std::uint64_t digest = 1469598103934665603ull;
      auto mix = [&](std::uint64_t v) { digest = (digest ^ v) * 1099511628211ull; };
      for (const auto& q : random_rows(40, c.width, 29))
        for (const auto& [pos, dist] : index->search(q)) {
          mix(pos);
          mix(std::bit_cast<std::uint32_t>(dist));
        }
      EXPECT_EQ(digest, c.digest) << c.name << (coarse == vec::HnswIndex::Coarse::always ? " coarse" : "");
    }
  }
}

// Rows the coarse floor must step around: one huge component among small
// ones, tiny and subnormal rows, zero rows (the distance's floor), rows
// of infinities and NaN, and queries wider or narrower than the rows. Each
// search at every ef answers the same with the coarse rows as without.
TEST(HnswIndex, CoarseRowsChangeNoAnswer) {
  auto rows = random_rows(2500, 40, 31);
  for (std::size_t i = 0; i < rows.size(); i += 53) rows[i][i % 40] = 1e30f;
  for (std::size_t i = 1; i < rows.size(); i += 61)
    for (float& x : rows[i]) x *= 1e-40f;
  for (std::size_t i = 2; i < rows.size(); i += 67) std::fill(rows[i].begin(), rows[i].end(), 0.0f);
  for (std::size_t i = 3; i < rows.size(); i += 71) rows[i][5] = std::numeric_limits<float>::infinity();
  for (std::size_t i = 4; i < rows.size(); i += 73) rows[i][7] = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t i = 5; i < rows.size(); i += 79) rows[i].resize(33);
  // Near copies of other rows put exact ties and near ties beside the bound.
  for (std::size_t i = 6; i < rows.size(); i += 11) {
    rows[i] = rows[i - 6];
    rows[i][0] += 1e-6f;
  }
  const auto plain = one_thread_index(rows, 48, 16, 41, vec::HnswIndex::Coarse::never);
  const auto coarse = one_thread_index(rows, 48, 16, 41, vec::HnswIndex::Coarse::always);
  auto queries = random_rows(60, 40, 43);
  queries[0].assign(40, 0.0f);
  queries[1].resize(33);
  queries[2].resize(64, 0.25f);
  for (float& x : queries[3]) x *= 1e-30f;
  queries[4] = rows[6];
  // By bits: rows with NaN answer NaN distances.
  auto bits = [](const std::vector<std::pair<std::size_t, float>>& hits) {
    std::vector<std::pair<std::size_t, std::uint32_t>> out;
    for (const auto& [pos, dist] : hits) out.emplace_back(pos, std::bit_cast<std::uint32_t>(dist));
    return out;
  };
  for (const auto& q : queries)
    for (std::size_t ef : {1u, 10u, 50u, 300u})
      EXPECT_EQ(bits(coarse->search(q, SIZE_MAX, ef)), bits(plain->search(q, SIZE_MAX, ef))) << ef;
}

// Layers come from the seed in point order, not from whichever insertion
// drew next: two parallel builds with one seed agree point by point, and
// about one point in M (16) reaches layer 1.
TEST(HnswIndex, LayersDependOnTheSeedAlone) {
  const auto rows = random_rows(20000, 8, 21);
  const vec::HnswIndex a(rows, 16, 16, 42), b(rows, 16, 16, 42), other(rows, 16, 16, 43);
  const auto layers = a.layers();
  ASSERT_EQ(layers.size(), rows.size());
  EXPECT_EQ(b.layers(), layers);
  EXPECT_NE(other.layers(), layers);
  const auto upper = std::count_if(layers.begin(), layers.end(), [](int l) { return l > 0; });
  EXPECT_GT(upper, 1000);
  EXPECT_LT(upper, 1600);
  EXPECT_TRUE(std::all_of(layers.begin(), layers.end(), [](int l) { return l >= 0 && l < 12; }));
}

// A parallel build links every point: searched with its own row, nearly
// every point finds itself first. A point whose insertion met lists not yet
// written ends up with few links and is lost.
TEST(HnswIndex, ParallelBuildFindsEveryPointByItsOwnRow) {
  const auto rows = random_rows(4000, 24, 3);
  const vec::HnswIndex index(rows, 64, 16, 5);
  std::size_t lost = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto hits = index.search(rows[i], 1);
    ASSERT_EQ(hits.size(), 1u);
    lost += hits[0].first != i;
  }
  EXPECT_LE(lost, 3u);
}

// Rows whose distances to each other sit at the float's rounding (near
// parallel, or all but equal) make the neighbour choice turn points away
// from every list, or leave groups linked only among themselves. However
// the graph came out, a walk that keeps every point must find every point,
// from wherever it starts.
TEST(HnswIndex, AWalkKeepingEveryPointFindsEveryPoint) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> rows;
    std::size_t ef_construction = 64;
  };
  std::vector<Case> cases(5);
  cases[0].name = "near parallel rows and one beside their end";
  for (int i = 0; i < 1000; i += 2) cases[0].rows.push_back({1.0f, float(i)});
  cases[0].rows.push_back({0.0f, 1.0f});
  cases[1].name = "distances all at the rounding";
  for (int i = 0; i < 400; ++i) cases[1].rows.push_back({1.0f, 1e5f + float(i)});
  cases[2].name = "a tight group beside spread rows";
  cases[2].rows = cases[1].rows;
  for (int i = 0; i < 400; ++i) cases[2].rows.push_back({1.0f, float(i)});
  cases[3].name = "zero rows and shorter ones among random ones";
  cases[3].rows = random_rows(3000, 24, 17);
  for (std::size_t i = 0; i < cases[3].rows.size(); i += 7) cases[3].rows[i].resize(i % 30);
  for (std::size_t i = 3; i < cases[3].rows.size(); i += 97) std::fill(cases[3].rows[i].begin(), cases[3].rows[i].end(), 0.0f);
  // Every list full of points at distance 0: no room for another link.
  cases[4].name = "one direction at many lengths, a narrow build";
  for (int i = 0; i < 500; ++i) cases[4].rows.push_back({float(i + 1)});
  cases[4].ef_construction = 16;
  for (const auto& c : cases) {
    const std::size_t n = c.rows.size();
    const auto one_thread = one_thread_index(c.rows, c.ef_construction, 64, 23);
    const vec::HnswIndex parallel(c.rows, c.ef_construction, 64, 23);
    for (const vec::HnswIndex* index : {static_cast<const vec::HnswIndex*>(one_thread.get()), &parallel}) {
      std::size_t short_answers = 0;
      for (std::size_t q = 0; q < n; q += 13) short_answers += index->search(c.rows[q], SIZE_MAX, n + 1).size() != n;
      EXPECT_EQ(short_answers, 0u) << c.name << (index == &parallel ? ", parallel" : "");
    }
  }
}

// Rows that come in runs of near copies (8 copies of each row at cosine
// about 0.997, one after another), built on eight workers: copies inserted
// at once cannot link to each other, so the build must not insert a run's
// copies together. Queries are further copies; their true 10 nearest are
// those of a brute-force scan.
TEST(HnswIndex, RunsOfNearCopiesBuiltInParallelAreAllFound) {
  constexpr std::size_t kBases = 1500, kCopies = 8, kWidth = 64, kQueries = 200;
  const auto bases = random_rows(kBases, kWidth, 41), noise = random_rows(kBases * kCopies + kQueries, kWidth, 43);
  auto copy_of = [&](std::size_t base, std::size_t draw) {
    std::vector<float> v(kWidth);
    for (std::size_t d = 0; d < kWidth; ++d) v[d] = bases[base][d] + 0.0777f * noise[draw][d];
    return v;
  };
  std::vector<std::vector<float>> rows;
  for (std::size_t b = 0; b < kBases; ++b)
    for (std::size_t c = 0; c < kCopies; ++c) rows.push_back(copy_of(b, rows.size()));
  std::unique_ptr<vec::HnswIndex> index;
  tbb::task_arena eight(8);
  eight.execute([&] { index = std::make_unique<vec::HnswIndex>(rows, 200, 64, 7); });
  std::size_t found = 0;
  for (std::size_t q = 0; q < kQueries; ++q) {
    const auto query = copy_of(q * 7 % kBases, rows.size() + q);
    std::vector<std::pair<float, std::size_t>> all;
    for (std::size_t i = 0; i < rows.size(); ++i) all.emplace_back(vec::prefix_cosine_distance(query, rows[i]), i);
    std::partial_sort(all.begin(), all.begin() + 10, all.end());
    for (const auto& [pos, dist] : index->search(query, 10))
      found += std::any_of(all.begin(), all.begin() + 10, [&](const auto& t) { return t.second == pos; });
  }
  EXPECT_GE(static_cast<double>(found) / (10.0 * kQueries), 0.999);
}

// Rows stored more than once, bit for bit, wherever the copies stand: the
// graph is the one built over the distinct rows alone (same seed, one
// thread), so a search answers as that graph does, each row's copies right
// after it at its distance, cut at the limit.
TEST(HnswIndex, CopiesOfRowsAnswerAsTheDistinctRowsWithTheCopiesBesideThem) {
  struct Case {
    const char* name;
    std::size_t width, copies, every;  // `copies` more of every `every`-th row
    vec::HnswIndex::Walk walk;
  } cases[] = {
      {"each row twice, rows walked", 32, 1, 1, vec::HnswIndex::Walk::exact},
      {"each row twice, codes walked", 96, 1, 1, vec::HnswIndex::Walk::coded},
      {"every third row four times", 32, 3, 3, vec::HnswIndex::Walk::exact},
      {"every third row four times, codes", 96, 3, 3, vec::HnswIndex::Walk::coded},
  };
  constexpr std::size_t kRows = 1200;
  for (const auto& c : cases) {
    const auto distinct = random_rows(kRows, c.width, 71);
    auto rows = distinct;
    std::vector<std::vector<std::size_t>> copies_of(kRows);
    for (std::size_t k = 0; k < c.copies; ++k)
      for (std::size_t i = 0; i < kRows; i += c.every) {
        copies_of[i].push_back(rows.size());
        rows.push_back(distinct[i]);
      }
    const auto alone = one_thread_index(distinct, 64, 24, 5, vec::HnswIndex::Coarse::automatic, c.walk);
    const auto with = one_thread_index(rows, 64, 24, 5, vec::HnswIndex::Coarse::automatic, c.walk);
    const vec::FloatRows block = packed(rows);
    std::unique_ptr<vec::HnswIndex> borrowed;
    tbb::task_arena one(1);
    one.execute([&] { borrowed = std::make_unique<vec::HnswIndex>(block, 64, 24, 5, vec::HnswIndex::Coarse::automatic, c.walk); });
    const auto layers = with->layers(), alone_layers = alone->layers();
    for (std::size_t i = 0; i < kRows; ++i)
      for (std::size_t copy : copies_of[i]) EXPECT_EQ(layers[copy], alone_layers[i]) << c.name;
    for (const auto& q : random_rows(30, c.width, 73))
      for (std::size_t limit : {1u, 5u, 10u, 24u}) {
        std::vector<std::pair<std::size_t, float>> expected;
        for (const auto& hit : alone->search(q, limit)) {
          expected.push_back(hit);
          for (std::size_t copy : copies_of[hit.first]) expected.emplace_back(copy, hit.second);
        }
        if (expected.size() > limit) expected.resize(limit);
        EXPECT_EQ(with->search(q, limit), expected) << c.name << " " << limit;
        EXPECT_EQ(borrowed->search(q, limit), expected) << c.name << " " << limit;
      }
  }
}

// A graph walked on codes is built as the exact one is, so one-thread builds
// with one seed share their links: its answers match the exact walk's but
// for a near tie now and then, every distance has the exact bits, and the
// caller's rows serve it as well as a copy of its own. Rows left out of the
// graph and queries of another width take the same paths as in an exact
// walk.
// Rows near an 8-dimensional subspace, whose neighbours are well apart.
std::vector<std::vector<float>> subspace_rows(std::size_t n, std::size_t width, std::uint32_t seed) {
  const auto basis = random_rows(8, width, 1), latent = random_rows(n, 8, seed), noise = random_rows(n, width, seed + 1);
  std::vector<std::vector<float>> rows(n, std::vector<float>(width));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t d = 0; d < width; ++d) {
      float x = 0.05f * noise[i][d];
      for (std::size_t j = 0; j < 8; ++j) x += latent[i][j] * basis[j][d];
      rows[i][d] = x;
    }
  return rows;
}

TEST(HnswIndex, ACodedWalkAnswersAsTheExactWalk) {
  auto rows = subspace_rows(3000, 96, 51);
  rows[10][3] = std::numeric_limits<float>::quiet_NaN();
  rows[20].assign(96, 3e19f);
  const auto exact = one_thread_index(rows, 64, 32, 7, vec::HnswIndex::Coarse::never, vec::HnswIndex::Walk::exact);
  const auto coded = one_thread_index(rows, 64, 32, 7, vec::HnswIndex::Coarse::never, vec::HnswIndex::Walk::coded);
  const vec::FloatRows block = packed(rows);
  std::unique_ptr<vec::HnswIndex> borrowed;
  tbb::task_arena one(1);
  one.execute([&] {
    borrowed = std::make_unique<vec::HnswIndex>(block, 64, 32, 7, vec::HnswIndex::Coarse::never,
                                                vec::HnswIndex::Walk::coded);
  });
  EXPECT_EQ(coded->layers(), exact->layers());
  EXPECT_EQ(coded->layers()[10], -1);
  std::size_t same = 0, total = 0;
  const auto queries = subspace_rows(60, 96, 53);
  for (const auto& q : queries) {
    const auto a = exact->search(q, 10), b = coded->search(q, 10);
    ASSERT_EQ(b.size(), 10u);
    EXPECT_EQ(borrowed->search(q, 10), b);
    for (std::size_t i = 0; i < b.size(); ++i) {
      EXPECT_EQ(b[i].second, index_distance(q, rows[b[i].first]));
      if (i > 0) EXPECT_LE(b[i - 1].second, b[i].second);
      EXPECT_NE(b[i].first, 10u);
      EXPECT_NE(b[i].first, 20u);
    }
    for (const auto& h : a) same += std::count(b.begin(), b.end(), h);
    total += a.size();
    // A narrower query walks on the rows, over their common prefix.
    const std::vector<float> narrow(q.begin(), q.begin() + 50);
    const auto n = coded->search(narrow, 5);
    ASSERT_EQ(n.size(), 5u);
    for (const auto& [pos, dist] : n) EXPECT_EQ(dist, index_distance(narrow, rows[pos]));
  }
  EXPECT_GE(static_cast<double>(same) / static_cast<double>(total), 0.97);
  // A tiny graph: the rows left out follow every linked one, unscored.
  const std::vector<std::vector<float>> few = {{1, 0}, {std::nanf(""), 1}, {0, 1}};
  const vec::HnswIndex small(few, 16, 8, 1, vec::HnswIndex::Coarse::never, vec::HnswIndex::Walk::coded);
  const auto hits = small.search(std::vector<float>{1, 0.1f}, 5);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].first, 0u);
  EXPECT_EQ(hits[1].first, 2u);
  EXPECT_EQ(hits[2].first, 1u);
  EXPECT_TRUE(std::isnan(hits[2].second));
  EXPECT_TRUE(small.search(std::vector<float>{std::numeric_limits<float>::infinity(), 0}, 5).empty());
}

// Rows of 128 floats, a graph too large for the cache: walked on codes
// where they tell neighbours apart, on the rows where the rows lie in
// clusters tighter than the codes resolve (there a coded walk is slower
// and misses more). One-thread builds with one seed share their graph, so
// the automatic walk answers exactly as the walk it should have chosen.
TEST(HnswIndex, NarrowRowsAreWalkedOnCodesOnlyWhereCodesTellThemApart) {
  constexpr std::size_t kRows = 14000, kWidth = 128;
  const auto centres = random_rows(20, kWidth, 81), noise = random_rows(kRows + 40, kWidth, 83);
  auto tight = [&](std::size_t i) {
    std::vector<float> v(kWidth);
    for (std::size_t d = 0; d < kWidth; ++d) v[d] = 10.0f * centres[i % centres.size()][d] + noise[i][d];
    return v;
  };
  std::vector<std::vector<float>> clustered;
  for (std::size_t i = 0; i < kRows + 40; ++i) clustered.push_back(tight(i));
  const std::vector<std::vector<float>> tight_queries(clustered.end() - 40, clustered.end());
  clustered.resize(kRows);
  struct Case {
    const char* name;
    std::vector<std::vector<float>> rows, queries;
    vec::HnswIndex::Walk expected;
  } cases[] = {
      {"tight clusters", clustered, tight_queries, vec::HnswIndex::Walk::exact},
      {"near a subspace", subspace_rows(kRows, kWidth, 85), subspace_rows(40, kWidth, 87), vec::HnswIndex::Walk::coded},
  };
  for (const auto& c : cases) {
    const auto chosen = one_thread_index(c.rows, 32, 64, 3);
    const auto expected = one_thread_index(c.rows, 32, 64, 3, vec::HnswIndex::Coarse::automatic, c.expected);
    for (const auto& q : c.queries) EXPECT_EQ(chosen->search(q, 10), expected->search(q, 10)) << c.name;
  }
}

}  // namespace
}  // namespace qv
