// SSE parsing throughput on one thread: the stream is fed in the chunk
// sizes the script chose (random splits), events are collected and counted.
#include <iostream>

#include "common.hpp"
#include "http/sse.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_sse <stream-file> <chunk-lengths-file>\n";
    return 2;
  }
  const std::string data = bench::read_file(argv[1]);
  const auto lengths = bench::read_u32s(argv[2]);
  std::vector<std::string_view> chunks;
  std::size_t pos = 0;
  for (auto n : lengths) {
    chunks.emplace_back(data.data() + pos, n);
    pos += n;
  }
  if (pos != data.size()) {
    std::cerr << "chunk lengths do not cover the stream\n";
    return 1;
  }

  std::size_t events = 0, data_bytes = 0;
  std::vector<qv::http::SseEvent> out;
  out.reserve(64);
  double t = bench::best_round(
      [&] {
        qv::http::SseParser parser;
        events = data_bytes = 0;
        for (auto c : chunks) {
          out.clear();
          parser.feed(c, out);
          events += out.size();
          for (auto& e : out) data_bytes += e.data.size();
        }
        parser.finish();
      },
      1.0, 3);
  nlohmann::json r = {{"bytes", data.size()},
                      {"chunks", chunks.size()},
                      {"events", events},
                      {"data_bytes", data_bytes},
                      {"mbps", data.size() / 1e6 / t}};
  std::cout << r.dump() << std::endl;
  return 0;
}
