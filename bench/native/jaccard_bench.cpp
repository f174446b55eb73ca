// Token-set Jaccard similarity of text pairs (the evaluation metric), beside
// two plain passes over the same pairs for scale: one that walks the bytes
// one at a time (each non-ASCII code point decoded) and finds the white-space
// separated tokens, and that pass plus a hash of each token. Input file: UTF-8 texts separated by NUL bytes, taken two at a time.
// Prints the similarities and the best thread-CPU time of each pass.
#include <cstring>
#include <iomanip>
#include <iostream>

#include "common.hpp"
#include "core/evaluators.hpp"
#include "text/unicode.hpp"

namespace {

// Token starts of a text: white space decoded per code point, every other
// byte only looked at.
template <class OnToken>
void split(std::string_view s, OnToken&& on_token) {
  std::size_t i = 0, start = 0;
  bool in_token = false;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t size = 1;
    bool space;
    if (b < 0x80) {
      space = b == ' ' || (b >= '\t' && b <= '\r');
    } else {
      const auto d = qv::text::decode_utf8(s, i);
      size = d.size;
      space = d.valid && qv::text::is_white_space(d.cp);
    }
    if (space && in_token) on_token(s.substr(start, i - start));
    if (!space && !in_token) start = i;
    in_token = !space;
    i += size;
  }
  if (in_token) on_token(s.substr(start));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_jaccard <pairs-file>\n";
    return 2;
  }
  const std::string raw = bench::read_file(argv[1]);
  const std::vector<std::string_view> texts = bench::nul_separated(raw);
  const std::size_t pairs = texts.size() / 2;
  std::vector<float> sims(pairs);
  const double best = bench::best_round(
      [&] {
        for (std::size_t i = 0; i < pairs; ++i) sims[i] = qv::core::jaccard_similarity(texts[2 * i], texts[2 * i + 1]);
      },
      0.5, 3, bench::thread_cpu_s);
  std::size_t tokens = 0;
  const double split_s = bench::best_round(
      [&] {
        tokens = 0;
        for (auto t : texts) split(t, [&](std::string_view) { ++tokens; });
        bench::keep(tokens);
      },
      0.5, 3, bench::thread_cpu_s);
  std::uint64_t acc = 0;
  const double hash_s = bench::best_round(
      [&] {
        for (auto t : texts)
          split(t, [&](std::string_view tok) {
            std::uint64_t h = tok.size();
            for (std::size_t k = 0; k < tok.size(); k += 8) {
              std::uint64_t w = 0;
              std::memcpy(&w, tok.data() + k, std::min<std::size_t>(8, tok.size() - k));
              h = (h ^ w) * 0x9E3779B97F4A7C15ull;
            }
            acc += h;
          });
        bench::keep(acc);
      },
      0.5, 3, bench::thread_cpu_s);
  std::cout << "{\"best_s\":" << best << ",\"split_s\":" << split_s << ",\"split_hash_s\":" << hash_s
            << ",\"tokens\":" << tokens << ",\"similarities\":[";
  std::cout << std::setprecision(9);
  for (std::size_t i = 0; i < pairs; ++i) std::cout << (i ? "," : "") << sims[i];
  std::cout << "]}\n";
}
