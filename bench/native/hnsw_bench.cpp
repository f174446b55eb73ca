// HNSW graphs over the same rows, each swept over an ef grid: ours
// (vec::HnswIndex) beside hnswlib's own index from the header we build on
// (inner product over unit rows, as its cosine space does). Each repetition
// builds a fresh graph per side (the two builds alternate which goes first)
// and sweeps both, so a figure carries the build-to-build spread of both
// graphs rather than the luck of one. Searches are timed on the thread's
// CPU clock, builds (many threads) on the wall clock.
// Inputs (little-endian): rows n x dim f32, queries nq x dim f32, the true
// k nearest of each query as nq x k u32. Prints one JSON object whose
// figures are lists, one entry per repetition.
#include <atomic>
#include <cmath>
#include <iostream>
#include <memory>
#include <thread>

// The header defines globals that our index's object also holds: this copy
// gets names of its own.
#define hnswlib hnswlib_reference
#define cpuid reference_cpuid
#define xgetbv reference_xgetbv
#define AVXCapable reference_avx
#define AVX512Capable reference_avx512
#include <hnswlib/hnswlib.h>
#undef hnswlib
namespace hnswlib = hnswlib_reference;
#include <nlohmann/json.hpp>
#include <oneapi/tbb/global_control.h>

#include "common.hpp"
#include "vec/hnsw.hpp"

namespace {

std::vector<float> read_f32s(const std::string& path, std::size_t count) {
  const std::string raw = bench::read_file(path);
  if (raw.size() != count * 4) throw std::runtime_error(path + " has the wrong size");
  std::vector<float> out(count);
  std::copy_n(raw.data(), raw.size(), reinterpret_cast<char*>(out.data()));
  return out;
}

std::vector<float> unit(const float* v, std::size_t dim) {
  double s = 0;
  for (std::size_t i = 0; i < dim; ++i) s += double(v[i]) * v[i];
  const float inv = s > 0 ? float(1 / std::sqrt(s)) : 0.0f;
  std::vector<float> out(v, v + dim);
  for (float& x : out) x *= inv;
  return out;
}

double recall(const std::vector<std::vector<std::size_t>>& found, const std::vector<std::uint32_t>& truth,
              std::size_t k) {
  double sum = 0;
  for (std::size_t q = 0; q < found.size(); ++q) {
    std::size_t hit = 0;
    for (std::size_t id : found[q])
      for (std::size_t j = 0; j < k; ++j) hit += truth[q * k + j] == id;
    sum += double(hit) / double(k);
  }
  return sum / double(found.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 11) {
    std::cerr << "usage: bench_hnsw <rows> <queries> <truth> <n> <nq> <dim> <k> <threads> <reps> <ef>...\n";
    return 2;
  }
  const std::size_t n = std::stoul(argv[4]), nq = std::stoul(argv[5]), dim = std::stoul(argv[6]),
                    k = std::stoul(argv[7]), threads = std::stoul(argv[8]), reps = std::stoul(argv[9]);
  std::vector<std::size_t> grid;
  for (int i = 10; i < argc; ++i) grid.push_back(std::stoul(argv[i]));
  const std::vector<float> data = read_f32s(argv[1], n * dim), queries = read_f32s(argv[2], nq * dim);
  const std::vector<std::uint32_t> truth = bench::read_u32s(argv[3]);
  if (truth.size() != nq * k) throw std::runtime_error("truth has the wrong size");

  std::vector<std::vector<float>> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i].assign(data.begin() + i * dim, data.begin() + (i + 1) * dim);
  std::vector<std::vector<float>> qrows(nq);
  for (std::size_t i = 0; i < nq; ++i) qrows[i].assign(queries.begin() + i * dim, queries.begin() + (i + 1) * dim);

  // Every build on `threads` threads, each timed alone.
  const tbb::global_control width(tbb::global_control::max_allowed_parallelism, threads);
  hnswlib::InnerProductSpace space(dim);
  auto build_ours = [&] { return std::make_unique<qv::vec::HnswIndex>(rows, 200, 64, 1); };
  auto build_ref = [&] {
    auto ref = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, n, 16, 200, 1);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < n;) {
          const std::vector<float> u = unit(data.data() + i * dim, dim);
          ref->addPoint(u.data(), i);
        }
      });
    for (auto& th : pool) th.join();
    return ref;
  };

  nlohmann::json out = {{"n", n}, {"dim", dim}, {"nq", nq}, {"k", k}, {"threads", threads}, {"reps", reps}};
  std::vector<std::vector<std::size_t>> found(nq);
  for (std::size_t rep = 0; rep < reps; ++rep) {
    std::unique_ptr<qv::vec::HnswIndex> ours;
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> ref;
    double ours_build = 0, ref_build = 0;
    // Which side builds first alternates: the load drifts over a minute.
    for (int side = 0; side < 2; ++side) {
      const double t0 = bench::now_s();
      if ((side == 0) == (rep % 2 == 0)) {
        ours = build_ours();
        ours_build = bench::now_s() - t0;
      } else {
        ref = build_ref();
        ref_build = bench::now_s() - t0;
      }
    }
    out["build_s"]["ours"].push_back(ours_build);
    out["build_s"]["hnswlib"].push_back(ref_build);

    auto ours_at = [&](std::size_t ef, std::vector<std::vector<std::size_t>>* found) {
      for (std::size_t q = 0; q < nq; ++q) {
        const auto hits = ours->search(qrows[q], k, ef);
        if (found) {
          (*found)[q].clear();
          for (const auto& h : hits) (*found)[q].push_back(h.first);
        }
        bench::keep(hits);
      }
    };
    // A query is made unit per call, as the cosine space does.
    auto ref_at = [&](std::size_t ef, std::vector<std::vector<std::size_t>>* found) {
      ref->setEf(ef);
      for (std::size_t q = 0; q < nq; ++q) {
        const std::vector<float> u = unit(queries.data() + q * dim, dim);
        auto hits = ref->searchKnn(u.data(), k);
        if (found) {
          (*found)[q].clear();
          for (; !hits.empty(); hits.pop()) (*found)[q].push_back(hits.top().second);
        }
        bench::keep(hits);
      }
    };
    for (std::size_t ef : grid) {
      const std::string key = std::to_string(ef);
      ours_at(ef, &found);
      out["recall"]["ours"][key].push_back(recall(found, truth, k));
      ref_at(ef, &found);
      out["recall"]["hnswlib"][key].push_back(recall(found, truth, k));
      // Both sides at one ef one after the other, each on this thread's
      // CPU clock: the machine is shared, and a round of a second is often
      // left waiting for a core.
      out["seconds"]["ours"][key].push_back(
          bench::best_round([&] { ours_at(ef, nullptr); }, 0.3, 3, bench::thread_cpu_s) / double(nq));
      out["seconds"]["hnswlib"][key].push_back(
          bench::best_round([&] { ref_at(ef, nullptr); }, 0.3, 3, bench::thread_cpu_s) / double(nq));
    }
  }
  std::cout << out.dump() << "\n";
  return 0;
}
