// AWS event-stream decoding throughput: the body is fed in the chunk sizes
// the script chose, and every complete frame is taken out after each chunk.
#include <iostream>

#include "common.hpp"
#include "providers-bedrock/event_stream.hpp"

namespace bedrock = qv::providers::bedrock;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_eventstream <body-file> <chunk-lengths-file>\n";
    return 2;
  }
  std::string data;
  const std::vector<std::string_view> chunks = bench::load_chunks(argv[1], argv[2], data);

  std::size_t frames = 0, payload_bytes = 0;
  bool failed = false;
  double t = bench::best_round(
      [&] {
        bedrock::EventStreamDecoder decoder;
        frames = payload_bytes = 0;
        for (auto c : chunks) {
          decoder.feed(c);
          for (;;) {
            auto item = decoder.next();
            if (auto* f = std::get_if<bedrock::EventStreamFrame>(&item)) {
              ++frames;
              payload_bytes += f->payload.size();
              if (!f->header(":event-type")) failed = true;
            } else {
              if (std::holds_alternative<bedrock::EventStreamDecodeError>(item)) failed = true;
              break;
            }
          }
        }
        if (decoder.finish()) failed = true;
      },
      1.0, 3);
  if (failed) {
    std::cerr << "decoding failed\n";
    return 1;
  }
  nlohmann::json r = {{"bytes", data.size()},
                      {"chunks", chunks.size()},
                      {"frames", frames},
                      {"payload_bytes", payload_bytes},
                      {"mbps", data.size() / 1e6 / t}};
  std::cout << r.dump() << std::endl;
  return 0;
}
