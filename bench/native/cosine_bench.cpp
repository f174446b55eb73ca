// Parallel cosine scoring of JSON-held vectors (the semantic store's pass).
// Input file: the query (dim f32) then n rows of dim f32, little-endian.
#include <cmath>
#include <iostream>

#include "common.hpp"
#include "core/semantic_store.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: bench_cosine <matrix-file> <n> <dim>\n";
    return 2;
  }
  const std::size_t n = std::stoul(argv[2]);
  const std::size_t dim = std::stoul(argv[3]);
  std::string raw = bench::read_file(argv[1]);
  if (raw.size() != (n + 1) * dim * 4) {
    std::cerr << "matrix file has the wrong size\n";
    return 1;
  }
  const float* f = reinterpret_cast<const float*>(raw.data());
  std::vector<float> query(f, f + dim);
  const float* rows = f + dim;

  double t0 = bench::now_s();
  std::vector<nlohmann::json> items(n);
  for (std::size_t i = 0; i < n; ++i) {
    nlohmann::json emb = nlohmann::json::array();
    emb.get_ref<nlohmann::json::array_t&>().reserve(dim);
    for (std::size_t k = 0; k < dim; ++k) emb.push_back(static_cast<double>(rows[i * dim + k]));
    items[i] = {{"_emb", std::move(emb)}, {"_text", "item " + std::to_string(i)}};
  }
  std::vector<const nlohmann::json*> ptrs;
  ptrs.reserve(n);
  for (auto& it : items) ptrs.push_back(&it);
  double build_s = bench::now_s() - t0;

  std::vector<double> times;
  std::vector<std::optional<qv::core::CosineHit>> hits;
  for (int r = 0; r < 7; ++r) {
    double s = bench::now_s();
    hits = qv::core::cosine_score_values(ptrs, query);
    times.push_back(bench::now_s() - s);
  }
  std::sort(times.begin(), times.end());

  // The same arithmetic over contiguous floats on one thread, to show what
  // reading the vectors out of JSON values costs.
  std::vector<float> scores(n);
  double plain = bench::best_round(
      [&] {
        float qn = 0;
        for (std::size_t k = 0; k < dim; ++k) qn += query[k] * query[k];
        for (std::size_t i = 0; i < n; ++i) {
          const float* v = rows + i * dim;
          float dot = 0, vn = 0;
          for (std::size_t k = 0; k < dim; ++k) {
            dot += v[k] * query[k];
            vn += v[k] * v[k];
          }
          scores[i] = dot / (std::sqrt(vn) * std::sqrt(qn));
        }
        bench::keep(scores);
      },
      0.3, 3);

  nlohmann::json sample = nlohmann::json::array();
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!hits[i]) ++dropped;
    if (i % (n / 16 ? n / 16 : 1) == 0) sample.push_back({i, hits[i] ? hits[i]->score : NAN});
  }
  nlohmann::json r = {{"n", n},
                      {"dim", dim},
                      {"build_json_s", build_s},
                      {"best_s", times.front()},
                      {"median_s", times[times.size() / 2]},
                      {"plain_1thread_s", plain},
                      {"dropped", dropped},
                      {"sample", sample}};
  std::cout << r.dump() << std::endl;
  return 0;
}
