#include "tracing/provider.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <iostream>

#include <fmt/format.h>

#include "core/error.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace qv::tracing {

namespace {

std::optional<std::uint64_t> env_u64(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0' || v[0] == '-') return std::nullopt;
  return n;
}

class BatchProcessor final : public SpanProcessor, public std::enable_shared_from_this<BatchProcessor> {
 public:
  BatchProcessor(std::shared_ptr<SpanExporter> exporter, BatchConfig config, std::shared_ptr<const Resource> resource)
      : exporter_(std::move(exporter)), config_(config), resource_(std::move(resource)) {
    if (config_.max_export_batch == 0) config_.max_export_batch = 1;
    if (config_.max_export_batch > config_.max_queue) config_.max_export_batch = config_.max_queue;
  }

  void start() { rt::spawn(worker(shared_from_this())); }

  void on_end(SpanData span) override {
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      if (queue_.size() >= config_.max_queue) {
        ++dropped_;
        return;
      }
      queue_.push_back(std::move(span));
      wake = queue_.size() == config_.max_export_batch;
    }
    if (wake) wake_.notify_all();
  }

  asio::awaitable<void> force_flush() override {
    std::uint64_t want;
    {
      std::lock_guard lk(mu_);
      if (finished_) co_return;
      want = ++flush_requested_;
    }
    auto flushed = [this, want] { return flush_done_ >= want || finished_; };
    co_await wait_done(std::move(flushed));
  }

  asio::awaitable<void> shutdown() override {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    co_await wait_done([this] { return finished_; });
  }

 private:
  template <class Pred>
  asio::awaitable<void> wait_done(Pred pred) {
    for (;;) {
      auto ticket = done_.ticket();
      {
        std::lock_guard lk(mu_);
        if (pred()) co_return;
      }
      wake_.notify_all();
      co_await done_.wait(ticket);
    }
  }

  std::vector<SpanData> take_batch() {
    std::lock_guard lk(mu_);
    std::vector<SpanData> batch;
    const std::size_t n = std::min(queue_.size(), config_.max_export_batch);
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    return batch;
  }

  asio::awaitable<void> export_batch(std::vector<SpanData> batch) {
    if (batch.empty()) co_return;
    try {
      auto work = exporter_->export_spans(std::move(batch), *resource_);
      co_await rt::with_deadline(std::chrono::duration_cast<rt::Clock::duration>(config_.export_timeout),
                                 std::move(work));
    } catch (const std::exception& e) {
      report_trace_error(e.what());
    }
  }

  static asio::awaitable<void> worker(std::shared_ptr<BatchProcessor> self) {
    auto deadline = rt::now() + self->config_.schedule_delay;
    for (;;) {
      auto ticket = self->wake_.ticket();
      bool stop, flush, full;
      std::uint64_t requested;
      {
        std::lock_guard lk(self->mu_);
        stop = self->stopping_;
        requested = self->flush_requested_;
        flush = requested != self->flush_done_;
        full = self->queue_.size() >= self->config_.max_export_batch;
      }
      if (stop || flush) {
        for (;;) {
          auto batch = self->take_batch();
          if (batch.empty()) break;
          co_await self->export_batch(std::move(batch));
        }
        {
          std::lock_guard lk(self->mu_);
          self->flush_done_ = requested;
          if (stop) self->finished_ = true;
        }
        self->done_.notify_all();
        if (stop) co_return;
        continue;
      }
      if (full) {
        co_await self->export_batch(self->take_batch());
        continue;
      }
      auto timer = rt::sleep_until(deadline);
      auto woken = self->wake_.wait(ticket);
      auto raced = co_await rt::race(std::move(timer), std::move(woken));
      if (raced.index == 0) {
        co_await self->export_batch(self->take_batch());
        deadline = rt::now() + self->config_.schedule_delay;
      }
    }
  }

  std::shared_ptr<SpanExporter> exporter_;
  BatchConfig config_;
  std::shared_ptr<const Resource> resource_;
  std::mutex mu_;
  std::deque<SpanData> queue_;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
  std::uint64_t flush_requested_ = 0;
  std::uint64_t flush_done_ = 0;
  rt::Notifier wake_;
  rt::Notifier done_;
};

std::string utc_time(std::uint64_t unix_nano) {
  const std::time_t secs = static_cast<std::time_t>(unix_nano / 1'000'000'000ULL);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:06}", buf, (unix_nano % 1'000'000'000ULL) / 1000);
}

const char* status_text(const SpanData& s) {
  switch (s.status) {
    case StatusCode::Ok:
      return "Ok";
    case StatusCode::Error:
      return "Error";
    default:
      return "Unset";
  }
}

class ConsoleProcessor final : public SpanProcessor {
 public:
  explicit ConsoleProcessor(std::shared_ptr<const Resource> resource) : resource_(std::move(resource)) {}

  void on_end(SpanData s) override {
    std::string out = "Spans\n";
    std::lock_guard lk(mu_);
    if (stopped_) return;
    if (first_) {
      first_ = false;
      out += "Resource\n";
      for (const auto& kv : resource_->attributes) out += fmt::format("\t ->  {}={}\n", kv.key, attr_text(kv.value));
    }
    out += "Span #0\n";
    out += "\tInstrumentation Scope\n";
    out += fmt::format("\t\tName         : {}\n", kScopeName);
    out += "\n";
    out += fmt::format("\tName        : {}\n", s.name);
    out += fmt::format("\tTraceId     : {}\n", hex(s.trace_id.data(), s.trace_id.size()));
    out += fmt::format("\tSpanId      : {}\n", hex(s.span_id.data(), s.span_id.size()));
    out += fmt::format("\tParentSpanId: {}\n", hex(s.parent_span_id.data(), s.parent_span_id.size()));
    out += "\tKind        : Internal\n";
    out += fmt::format("\tStart time: {}\n", utc_time(s.start_unix_nano));
    out += fmt::format("\tEnd time: {}\n", utc_time(s.end_unix_nano));
    out += fmt::format("\tStatus: {}\n", status_text(s));
    if (!s.attributes.empty()) {
      out += "\tAttributes:\n";
      for (const auto& kv : s.attributes) out += fmt::format("\t\t ->  {}: {}\n", kv.key, attr_text(kv.value));
    }
    if (!s.events.empty()) {
      out += "\tEvents:\n";
      for (std::size_t i = 0; i < s.events.size(); ++i) {
        const auto& e = s.events[i];
        out += fmt::format("\tEvent #{}\n", i);
        out += fmt::format("\tName      : {}\n", e.name);
        out += fmt::format("\tTimestamp : {}\n", utc_time(e.time_unix_nano));
        for (const auto& kv : e.attributes) out += fmt::format("\t\t ->  {}: {}\n", kv.key, attr_text(kv.value));
      }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }

  asio::awaitable<void> force_flush() override { co_return; }
  asio::awaitable<void> shutdown() override {
    std::lock_guard lk(mu_);
    stopped_ = true;
    co_return;
  }

 private:
  std::shared_ptr<const Resource> resource_;
  std::mutex mu_;
  bool first_ = true;
  bool stopped_ = false;
};

}  // namespace

void report_trace_error(const std::string& text) {
  std::string line = "OpenTelemetry trace error occurred. " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

BatchConfig batch_config_from_env() {
  BatchConfig c;
  if (auto v = env_u64("OTEL_BSP_MAX_QUEUE_SIZE"); v && *v > 0) c.max_queue = *v;
  if (auto v = env_u64("OTEL_BSP_SCHEDULE_DELAY")) c.schedule_delay = std::chrono::milliseconds(*v);
  if (auto v = env_u64("OTEL_BSP_MAX_EXPORT_BATCH_SIZE"); v && *v > 0) c.max_export_batch = *v;
  if (auto v = env_u64("OTEL_BSP_EXPORT_TIMEOUT")) c.export_timeout = std::chrono::milliseconds(*v);
  return c;
}

std::shared_ptr<SpanProcessor> make_batch_processor(std::shared_ptr<SpanExporter> exporter, BatchConfig config,
                                                    std::shared_ptr<const Resource> resource) {
  auto p = std::make_shared<BatchProcessor>(std::move(exporter), config, std::move(resource));
  p->start();
  return p;
}

std::shared_ptr<SpanProcessor> make_console_processor(std::shared_ptr<const Resource> resource) {
  return std::make_shared<ConsoleProcessor>(std::move(resource));
}

void TracerProvider::on_end(SpanData span) { processor_->on_end(std::move(span)); }

asio::awaitable<void> TracerProvider::force_flush() { co_await processor_->force_flush(); }

asio::awaitable<void> TracerProvider::shutdown() {
  {
    std::lock_guard lk(mu_);
    if (std::exchange(shut_down_, true)) throw qv::Error::other("tracer provider already shut down");
  }
  co_await processor_->shutdown();
}

}  // namespace qv::tracing
