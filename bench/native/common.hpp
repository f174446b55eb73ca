// Small helpers shared by the benchmark programs: clocks, input files,
// resident memory. Every program prints one JSON object on stdout.
#pragma once

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

inline double now_s() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Little-endian u32 array (the split lengths the scripts write).
inline std::vector<std::uint32_t> read_u32s(const std::string& path) {
  std::string raw = read_file(path);
  std::vector<std::uint32_t> out(raw.size() / 4);
  std::copy_n(raw.data(), out.size() * 4, reinterpret_cast<char*>(out.data()));
  return out;
}

// The calling thread's CPU seconds. A one-thread round timed by it leaves
// out the time the thread waited for a core, which on a machine busier than
// its cores can be most of a round.
inline double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs `round` (one pass over the data) until `min_seconds` have passed and
// at least `min_rounds` were done; returns the fastest round in seconds, as
// `clock` counts them.
template <class F>
double best_round(F&& round, double min_seconds = 0.5, int min_rounds = 3, double (*clock)() = now_s) {
  double best = 1e300;
  double start = clock();
  int rounds = 0;
  while (rounds < min_rounds || clock() - start < min_seconds) {
    double t0 = clock();
    round();
    best = std::min(best, clock() - t0);
    ++rounds;
  }
  return best;
}

inline long peak_rss_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

inline long current_rss_kb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The texts of a file that separates them with NUL bytes.
inline std::vector<std::string_view> nul_separated(const std::string& raw) {
  std::vector<std::string_view> texts;
  for (std::size_t start = 0; start <= raw.size();) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    texts.emplace_back(raw.data() + start, end - start);
    start = end + 1;
  }
  return texts;
}

// Keeps the optimiser from dropping a computed value.
template <class T>
inline void keep(const T& v) {
  asm volatile("" : : "g"(&v) : "memory");
}

// The body in `body_path` cut into the chunk lengths in `lengths_path`;
// throws when the lengths do not cover the body exactly.
inline std::vector<std::string_view> load_chunks(const std::string& body_path, const std::string& lengths_path,
                                                 std::string& body) {
  body = read_file(body_path);
  std::vector<std::string_view> chunks;
  std::size_t pos = 0;
  for (auto n : read_u32s(lengths_path)) {
    if (pos + n > body.size()) throw std::runtime_error("chunk lengths run past the body");
    chunks.emplace_back(body.data() + pos, n);
    pos += n;
  }
  if (pos != body.size()) throw std::runtime_error("chunk lengths do not cover the body");
  return chunks;
}

}  // namespace bench
