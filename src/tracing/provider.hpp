// Tracer providers: one span processor over one exporter, a resource, and a
// shut-down flag. Export failures go to the error handler, never to callers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tracing/span.hpp"

namespace qv::tracing {

namespace asio = boost::asio;

// Writes "OpenTelemetry trace error occurred. {text}" to standard error.
void report_trace_error(const std::string& text);

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Throws on failure; the text must hold no secret.
  virtual asio::awaitable<void> export_spans(std::vector<SpanData> spans, const Resource& resource) = 0;
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void on_end(SpanData span) = 0;
  // Exports everything queued, then returns.
  virtual asio::awaitable<void> force_flush() = 0;
  // Flushes and stops; later spans are dropped.
  virtual asio::awaitable<void> shutdown() = 0;
};

struct BatchConfig {
  std::size_t max_queue = 2048;
  std::chrono::milliseconds schedule_delay{5000};
  std::size_t max_export_batch = 512;
  std::chrono::milliseconds export_timeout{30000};
};

// OTEL_BSP_* over the defaults above; unparsable values are passed over.
BatchConfig batch_config_from_env();

// Queues spans and exports them from a task on the shared runtime, started here.
std::shared_ptr<SpanProcessor> make_batch_processor(std::shared_ptr<SpanExporter> exporter, BatchConfig config,
                                                    std::shared_ptr<const Resource> resource);

// Prints each span on the thread that ends it, one export at a time.
std::shared_ptr<SpanProcessor> make_console_processor(std::shared_ptr<const Resource> resource);

class TracerProvider {
 public:
  TracerProvider(std::shared_ptr<SpanProcessor> processor, std::shared_ptr<const Resource> resource)
      : processor_(std::move(processor)), resource_(std::move(resource)) {}

  void on_end(SpanData span);
  const Resource& resource() const { return *resource_; }
  asio::awaitable<void> force_flush();
  // Throws qv::Error Other "tracer provider already shut down" the second time.
  asio::awaitable<void> shutdown();

 private:
  std::shared_ptr<SpanProcessor> processor_;
  std::shared_ptr<const Resource> resource_;
  std::mutex mu_;
  bool shut_down_ = false;
};
using TracerProviderPtr = std::shared_ptr<TracerProvider>;

}  // namespace qv::tracing
