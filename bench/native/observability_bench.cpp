// Native halves of bench/tracing_bench.py and bench/cost_tracker_bench.py.
//   observability_bench spans <traces-url> <count>
//   observability_bench events <threads> <count>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common.hpp"
#include "observability/callback.hpp"
#include "observability/cost_tracker.hpp"
#include "rt/rt.hpp"
#include "trace/trace.hpp"
#include "tracing/setup.hpp"

namespace {

namespace obs = qv::observability;

int spans(const std::string& url, long count) {
  auto provider = qv::tracing::build_otlp_http_provider(url, "bench", {});
  const double t0 = bench::now_s();
  for (long i = 0; i < count; ++i) {
    qv::trace::Span span(qv::trace::Level::Info, "bench", "work", {{"i", i}, {"kind", "bench"}});
  }
  const double made = bench::now_s() - t0;
  qv::rt::block_on(provider->shutdown());
  const double t = bench::now_s() - t0;
  std::printf("{\"spans\": %ld, \"seconds\": %.6f, \"spans_per_s\": %.1f, \"made_s\": %.6f}\n", count, t,
              count / t, made);
  return 0;
}

int events(int threads, long count) {
  auto tracker = std::make_shared<obs::CostTracker>(obs::default_price_table());
  obs::CallbackDispatcher d;
  d.subscribe(tracker);
  auto sender = obs::instrument_chat_model(d);
  const long per = count / threads;
  const double t0 = bench::now_s();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([sender, per] {
      for (long i = 0; i < per; ++i) {
        obs::CallbackEvent e;
        e.phase = obs::CallbackPhase::End;
        e.model = "gpt-4o-mini";
        e.usage = qv::core::TokenUsage{100, 50, 150, 0, 0};
        sender.send(std::move(e));
      }
    });
  }
  for (auto& t : pool) t.join();
  const double sent = bench::now_s() - t0;
  { auto gone = std::move(sender); }
  const long want = per * threads;
  while (tracker->snapshot().calls < static_cast<std::uint64_t>(want))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double t = bench::now_s() - t0;
  const auto s = tracker->snapshot();
  std::printf("{\"events\": %ld, \"seconds\": %.6f, \"sent_s\": %.6f, \"calls\": %llu, \"usd\": %.17g}\n", want,
              t, sent, static_cast<unsigned long long>(s.calls), s.usd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "spans") return spans(argv[2], std::stol(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "events") return events(std::stoi(argv[2]), std::stol(argv[3]));
  std::fprintf(stderr, "usage: observability_bench spans <url> <count> | events <threads> <count>\n");
  return 2;
}
