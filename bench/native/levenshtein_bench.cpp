// Edit distance of text pairs (the evaluation metric). Input file: UTF-8
// texts separated by NUL bytes, taken two at a time. Prints the distances
// and the best time of a pass over all pairs.
#include <iostream>

#include "common.hpp"
#include "core/evaluators.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_levenshtein <pairs-file>\n";
    return 2;
  }
  const std::string raw = bench::read_file(argv[1]);
  const std::vector<std::string_view> texts = bench::nul_separated(raw);
  const std::size_t pairs = texts.size() / 2;
  std::vector<std::size_t> distances(pairs);
  const double best = bench::best_round([&] {
    for (std::size_t i = 0; i < pairs; ++i) distances[i] = qv::core::levenshtein(texts[2 * i], texts[2 * i + 1]);
  });
  std::cout << "{\"best_s\":" << best << ",\"distances\":[";
  for (std::size_t i = 0; i < pairs; ++i) std::cout << (i ? "," : "") << distances[i];
  std::cout << "]}\n";
}
