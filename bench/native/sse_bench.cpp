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
  std::string data;
  const std::vector<std::string_view> chunks = bench::load_chunks(argv[1], argv[2], data);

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
