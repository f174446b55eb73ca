// Message JSON text: compact write, strict typed read, and the strict generic
// parser, in MB/s over one conversation corpus. The texts are written to the
// given file (one per line) so the script can time Python's json on them.
#include <fstream>
#include <iostream>

#include "common.hpp"
#include "core/model_json.hpp"
#include "corpus.hpp"
#include "json/doc.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_json <texts-out> <messages>\n";
    return 2;
  }
  const std::size_t count = std::stoul(argv[2]);
  auto messages = bench::conversation(count);

  std::vector<std::string> texts(messages.size());
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    texts[i] = qv::core::message_to_json(messages[i]);
    bytes += texts[i].size();
  }
  // Every text must read back to the same message.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!(qv::core::message_from_json(texts[i]) == messages[i])) {
      std::cerr << "round trip mismatch at " << i << "\n";
      return 1;
    }
  }

  double t_write = bench::best_round([&] {
    for (auto& m : messages) {
      auto s = qv::core::message_to_json(m);
      bench::keep(s);
    }
  });
  double t_read = bench::best_round([&] {
    for (auto& t : texts) {
      auto m = qv::core::message_from_json(t);
      bench::keep(m);
    }
  });
  double t_parse = bench::best_round([&] {
    for (auto& t : texts) {
      auto v = qv::json::parse(t);
      bench::keep(v);
    }
  });
  // One reply of at least 10 MB: the messages again and again.
  std::string big = "[";
  for (std::size_t i = 0; big.size() < 10'000'000; ++i) {
    if (i) big.push_back(',');
    big += texts[i % texts.size()];
  }
  big.push_back(']');
  double t_big = bench::best_round([&] {
    auto v = qv::json::parse(big);
    bench::keep(v);
  });

  // The flat value: the same reader, one cell array instead of a tree.
  {
    const auto doc = qv::json::Doc::parse(big);
    std::string a, b;
    doc.root().append_compact(a);
    qv::json::append_compact(b, qv::json::parse(big));
    if (a != b) {
      std::cerr << "flat value and tree differ\n";
      return 1;
    }
  }
  double t_big_doc = bench::best_round([&] {
    auto d = qv::json::Doc::parse(big);
    bench::keep(d);
  });

  // The same parse with the value freed off the clock: what the reader
  // costs apart from tearing down the ordered-map tree.
  double t_big_kept = 1e300;
  for (int round = 0; round < 5; ++round) {
    const double t0 = bench::now_s();
    auto v = qv::json::parse(big);
    t_big_kept = std::min(t_big_kept, bench::now_s() - t0);
    bench::keep(v);
  }

  // The reader alone: the same text handed to a sink that only counts, so
  // no value is built or freed.
  struct Counter final : qv::json::Sink {
    std::size_t n = 0;
    void null() override { ++n; }
    void boolean(bool) override { ++n; }
    void unsigned_number(std::uint64_t) override { ++n; }
    void signed_number(std::int64_t) override { ++n; }
    void float_number(double) override { ++n; }
    void discarded() override { ++n; }
    void string(std::string_view s) override { n += s.size(); }
    void begin_array() override { ++n; }
    void end_array() override { ++n; }
    void begin_object() override { ++n; }
    void key(std::string_view k) override { n += k.size(); }
    void end_object() override { ++n; }
  };
  double t_big_events = bench::best_round([&] {
    Counter c;
    qv::json::parse_into(big, c);
    bench::keep(c.n);
  });

  std::ofstream out(argv[1], std::ios::binary);
  for (auto& t : texts) out << t << '\n';

  const double mb = bytes / 1e6;
  nlohmann::json r = {{"messages", messages.size()},
                      {"bytes", bytes},
                      {"write_mbps", mb / t_write},
                      {"read_mbps", mb / t_read},
                      {"parse_mbps", mb / t_parse},
                      {"parse_big_mbps", big.size() / 1e6 / t_big},
                      {"parse_big_doc_mbps", big.size() / 1e6 / t_big_doc},
                      {"parse_big_kept_mbps", big.size() / 1e6 / t_big_kept},
                      {"parse_big_events_mbps", big.size() / 1e6 / t_big_events},
                      {"big_bytes", big.size()}};
  std::cout << r.dump() << std::endl;
  return 0;
}
