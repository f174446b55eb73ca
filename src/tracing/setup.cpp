#include "tracing/setup.hpp"

#include <atomic>
#include <cstdlib>
#include <pthread.h>
#include <random>
#include <unordered_map>

#include <zlib.h>

#include <fmt/format.h>

#include "core/error.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "text/unicode.hpp"
#include "trace/trace.hpp"

namespace qv::tracing {

namespace {

const char* kind_prefix(TracingInitError::Kind k) {
  switch (k) {
    case TracingInitError::Kind::ExporterBuild:
      return "otlp exporter build: ";
    case TracingInitError::Kind::ProviderBuild:
      return "tracer provider build: ";
    default:
      return "subscriber init: ";
  }
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::uint64_t unix_nano_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void random_bytes(std::uint8_t* out, std::size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}() ^ (std::uint64_t{std::random_device{}()} << 32)};
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t r = gen();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
  }
  bool zero = true;
  for (std::size_t i = 0; i < n; ++i) zero = zero && out[i] == 0;
  if (zero) out[0] = 1;  // an all-zero id is invalid
}

AttrValue attr_of(const trace::FieldValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<std::int64_t>(*u);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return std::get<bool>(v);
}

// Sampler: OTEL_TRACES_SAMPLER as the SDK reads it, parent-based always-on
// by default.
struct Sampler {
  enum class Root { On, Off, Ratio } root = Root::On;
  bool parent_based = true;
  double ratio = 1.0;

  static Sampler from_env() {
    Sampler s;
    auto name = env_text("OTEL_TRACES_SAMPLER").value_or("parentbased_always_on");
    double arg = 1.0;
    if (auto a = env_text("OTEL_TRACES_SAMPLER_ARG")) {
      char* end = nullptr;
      double d = std::strtod(a->c_str(), &end);
      if (end && *end == '\0' && d >= 0.0 && d <= 1.0) arg = d;
    }
    if (name == "always_on") {
      s.parent_based = false;
    } else if (name == "always_off") {
      s.parent_based = false;
      s.root = Root::Off;
    } else if (name == "traceidratio") {
      s.parent_based = false;
      s.root = Root::Ratio;
      s.ratio = arg;
    } else if (name == "parentbased_always_off") {
      s.root = Root::Off;
    } else if (name == "parentbased_traceidratio") {
      s.root = Root::Ratio;
      s.ratio = arg;
    }
    return s;
  }

  bool sample(const std::array<std::uint8_t, 16>& trace_id, std::optional<bool> parent) const {
    if (parent_based && parent) return *parent;
    switch (root) {
      case Root::Off:
        return false;
      case Root::Ratio: {
        std::uint64_t low = 0;
        for (int i = 8; i < 16; ++i) low = (low << 8) | trace_id[i];
        return static_cast<double>(low >> 1) < ratio * static_cast<double>(std::uint64_t{1} << 63);
      }
      default:
        return true;
    }
  }
};

std::size_t env_limit(const char* name) {
  if (auto v = env_text(name)) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(v->c_str(), &end, 10);
    if (end && *end == '\0' && !v->empty()) return n;
  }
  return 128;
}

std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}
TracerProviderPtr& slot_provider() {
  static TracerProviderPtr p;
  return p;
}

// Turns facade spans into OTLP spans and hands each finished one to the
// provider current at that moment.
class BridgeSubscriber final : public trace::Subscriber {
 public:
  explicit BridgeSubscriber(trace::LevelFilter filter)
      : filter_(std::move(filter)),
        sampler_(Sampler::from_env()),
        attribute_limit_(env_limit("OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT")),
        event_limit_(env_limit("OTEL_SPAN_EVENT_COUNT_LIMIT")) {}

  bool enabled(trace::Level level, std::string_view target) const override { return filter_.enabled(level, target); }

  void on_event(const trace::Event& e) override {
    if (e.span_id == 0) return;  // only events inside spans are exported
    std::lock_guard lk(mu_);
    auto it = open_.find(e.span_id);
    if (it == open_.end() || !it->second.sampled) return;
    auto& s = it->second.data;
    if (s.events.size() >= event_limit_) {
      ++s.dropped_events;
      return;
    }
    SpanEvent ev;
    ev.name = std::string(e.message);
    ev.time_unix_nano = unix_nano_now();
    ev.attributes.push_back({"level", std::string(trace::level_name(e.level))});
    ev.attributes.push_back({"target", std::string(e.target)});
    for (const auto& f : e.fields) ev.attributes.push_back({f.name, attr_of(f.value)});
    s.events.push_back(std::move(ev));
  }

  void on_span_open(const trace::SpanInfo& info) override {
    Open o;
    o.data.name = std::string(info.name);
    o.data.start_unix_nano = unix_nano_now();
    o.last = std::chrono::steady_clock::now();
    random_bytes(o.data.span_id.data(), o.data.span_id.size());
    std::optional<bool> parent_sampled;
    {
      std::lock_guard lk(mu_);
      if (auto it = open_.find(info.parent); info.parent != 0 && it != open_.end()) {
        o.data.trace_id = it->second.data.trace_id;
        o.data.parent_span_id = it->second.data.span_id;
        parent_sampled = it->second.sampled;
      }
    }
    if (!parent_sampled) random_bytes(o.data.trace_id.data(), o.data.trace_id.size());
    o.sampled = sampler_.sample(o.data.trace_id, parent_sampled);
    for (const auto& f : info.fields) add_attr(o.data, f.name, attr_of(f.value));
    const trace::SourceLocation& at = info.location;
    if (!at.file.empty()) add_attr(o.data, "code.filepath", std::string(at.file));
    add_attr(o.data, "code.namespace", std::string(at.scope.empty() ? info.target : at.scope));
    if (at.line != 0) add_attr(o.data, "code.lineno", static_cast<std::int64_t>(at.line));
    add_attr(o.data, "thread.id", static_cast<std::int64_t>(thread_number()));
    add_attr(o.data, "thread.name", thread_name());
    std::lock_guard lk(mu_);
    open_.emplace(info.id, std::move(o));
  }

  void on_span_record(std::uint64_t id, std::span<const trace::Field> fields) override {
    std::lock_guard lk(mu_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    for (const auto& f : fields) add_attr(it->second.data, f.name, attr_of(f.value));
  }

  void on_span_enter(std::uint64_t id) override {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    Open& o = it->second;
    if (o.depth++ == 0) {
      o.idle += now - o.last;
      o.last = now;
    }
  }

  void on_span_exit(std::uint64_t id) override {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu_);
    auto it = open_.find(id);
    if (it == open_.end() || it->second.depth == 0) return;
    Open& o = it->second;
    if (--o.depth == 0) {
      o.busy += now - o.last;
      o.last = now;
    }
  }

  void on_span_close(std::uint64_t id) override {
    Open o;
    {
      std::lock_guard lk(mu_);
      auto it = open_.find(id);
      if (it == open_.end()) return;
      o = std::move(it->second);
      open_.erase(it);
    }
    if (!o.sampled) return;
    o.data.end_unix_nano = unix_nano_now();
    // The stretch since the last enter or exit: running when still entered.
    const auto tail = std::chrono::steady_clock::now() - o.last;
    (o.depth > 0 ? o.busy : o.idle) += tail;
    using std::chrono::duration_cast;
    using std::chrono::nanoseconds;
    add_attr(o.data, "busy_ns", static_cast<std::int64_t>(duration_cast<nanoseconds>(o.busy).count()));
    add_attr(o.data, "idle_ns", static_cast<std::int64_t>(duration_cast<nanoseconds>(o.idle).count()));
    if (auto p = current_provider()) p->on_end(std::move(o.data));
  }

 private:
  struct Open {
    SpanData data;
    bool sampled = true;
    // Busy while entered, idle otherwise, from the last change on.
    std::chrono::steady_clock::time_point last;
    std::chrono::steady_clock::duration busy{}, idle{};
    unsigned depth = 0;
  };

  void add_attr(SpanData& s, std::string key, AttrValue v) const {
    for (auto& kv : s.attributes) {
      if (kv.key == key) {
        kv.value = std::move(v);
        return;
      }
    }
    if (s.attributes.size() >= attribute_limit_) {
      ++s.dropped_attributes;
      return;
    }
    s.attributes.push_back({std::move(key), std::move(v)});
  }

  // Read once per thread: the name is set when a thread starts.
  static const std::string& thread_name() {
    thread_local const std::string name = [] {
      char buf[64] = {0};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      return std::string(buf);
    }();
    return name;
  }

  static std::uint64_t thread_number() {
    static std::atomic<std::uint64_t> next{1};
    thread_local std::uint64_t mine = next.fetch_add(1);
    return mine;
  }

  trace::LevelFilter filter_;
  Sampler sampler_;
  std::size_t attribute_limit_;
  std::size_t event_limit_;
  std::mutex mu_;
  std::unordered_map<std::uint64_t, Open> open_;
};

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// "k=v,k2=v2" as the OTLP header variables carry them.
HeaderList env_headers() {
  HeaderList out;
  auto v = env_text("OTEL_EXPORTER_OTLP_TRACES_HEADERS");
  if (!v) v = env_text("OTEL_EXPORTER_OTLP_HEADERS");
  if (!v) return out;
  std::string_view rest(*v);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(trim(item.substr(0, eq)), trim(item.substr(eq + 1)));
  }
  return out;
}

std::chrono::milliseconds export_timeout(std::chrono::milliseconds fallback) {
  for (const char* name : {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT"}) {
    if (auto v = env_text(name)) {
      char* end = nullptr;
      unsigned long long n = std::strtoull(v->c_str(), &end, 10);
      if (!v->empty() && end && *end == '\0') return std::chrono::seconds(n);
    }
  }
  return fallback;
}

class OtlpHttpExporter final : public SpanExporter {
 public:
  OtlpHttpExporter(std::string url, http::Headers headers, std::chrono::milliseconds timeout)
      : url_(std::move(url)), headers_(std::move(headers)), client_(http::Client::create(make_config(timeout))) {}

  asio::awaitable<void> export_spans(std::vector<SpanData> spans, const Resource& resource) override {
    http::Request req;
    req.method = "POST";
    req.url = url_;
    req.headers = headers_;
    req.headers.push_back({"content-type", "application/x-protobuf", false});
    req.body = encode_export_request(resource, spans);
    auto send = client_.send(std::move(req));
    http::Response resp = co_await std::move(send);
    if (resp.status < 200 || resp.status >= 300)
      throw qv::Error::other(fmt::format("OTLP/HTTP export failed with status {}", resp.status));
  }

 private:
  static http::ClientConfig make_config(std::chrono::milliseconds timeout) {
    http::ClientConfig c;
    c.timeout = timeout;
    c.follow_redirects = false;  // no redirect carries a key elsewhere
    return c;
  }
  std::string url_;
  http::Headers headers_;
  http::Client client_;
};

// gzip of `data` (gRPC's "gzip" message encoding).
std::string gzip(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw qv::Error::other("gzip setup failed");
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw qv::Error::other("gzip failed");
  return out;
}

// OTLP over gRPC: one unary TraceService/Export call per batch, HTTP/2
// (prior knowledge on http, ALPN on https), a 5-byte length prefix per
// message and the outcome in grpc-status.
class OtlpGrpcExporter final : public SpanExporter {
 public:
  OtlpGrpcExporter(std::string url, http::Headers headers, std::chrono::milliseconds timeout, bool compress)
      : url_(std::move(url)),
        headers_(std::move(headers)),
        compress_(compress),
        client_(http::Client::create(make_config(timeout))) {}

  asio::awaitable<void> export_spans(std::vector<SpanData> spans, const Resource& resource) override {
    std::string message = encode_export_request(resource, spans);
    if (compress_) message = gzip(message);
    std::string body;
    body.reserve(message.size() + 5);
    body.push_back(compress_ ? 1 : 0);
    const auto n = static_cast<std::uint32_t>(message.size());
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<char>((n >> shift) & 0xff));
    body += message;
    http::Request req;
    req.method = "POST";
    req.url = url_;
    req.http2_prior_knowledge = true;
    req.headers = headers_;
    req.headers.push_back({"content-type", "application/grpc", false});
    req.headers.push_back({"te", "trailers", false});
    if (compress_) req.headers.push_back({"grpc-encoding", "gzip", false});
    req.body = std::move(body);
    auto send = client_.send(std::move(req));
    http::Response resp = co_await std::move(send);
    if (resp.status != 200) throw qv::Error::other(fmt::format("gRPC export failed with HTTP status {}", resp.status));
    auto status = http::find_header(resp.trailers, "grpc-status");
    auto detail = http::find_header(resp.trailers, "grpc-message");
    if (!status) {
      status = resp.header("grpc-status");  // a trailers-only reply
      detail = resp.header("grpc-message");
    }
    if (!status) throw qv::Error::other("gRPC export reply without grpc-status");
    if (*status != "0")
      throw qv::Error::other(fmt::format("gRPC export failed with status {}: {}", *status,
                                         decode_header_value(std::string(detail.value_or("")))));
  }

 private:
  static http::ClientConfig make_config(std::chrono::milliseconds timeout) {
    http::ClientConfig c;
    c.timeout = timeout;
    return c;
  }
  std::string url_;
  http::Headers headers_;
  bool compress_;
  http::Client client_;
};

std::shared_ptr<const Resource> resource_for(const std::string& service_name) {
  auto r = std::make_shared<Resource>();
  r->attributes.push_back({"service.name", service_name});
  return r;
}

http::Headers exporter_headers(const HeaderList& given) {
  http::Headers out;
  auto add = [&](const std::string& name, const std::string& value) {
    std::string v = decode_header_value(value);
    if (!valid_header_name(name) || !valid_header_value(v)) return;
    out.push_back({name, std::move(v), true});
  };
  for (const auto& [k, v] : given) add(k, v);
  for (const auto& [k, v] : env_headers()) add(k, v);
  return out;
}

TracerProviderPtr build_http(const std::string& url, const std::string& service_name, const HeaderList& headers) {
  auto parts = http::parse_url(url);
  if (!parts) throw TracingInitError(TracingInitError::Kind::ExporterBuild, "invalid URI for the traces endpoint");
  std::shared_ptr<SpanExporter> exporter;
  try {
    exporter = std::make_shared<OtlpHttpExporter>(url, exporter_headers(headers),
                                                  export_timeout(std::chrono::seconds(5)));
  } catch (const http::HttpError& e) {
    throw TracingInitError(TracingInitError::Kind::ExporterBuild, e.text());
  }
  auto resource = resource_for(service_name);
  auto processor = make_batch_processor(std::move(exporter), batch_config_from_env(), resource);
  return install_tracing_subscriber(std::make_shared<TracerProvider>(std::move(processor), std::move(resource)));
}

}  // namespace

TracingInitError::TracingInitError(Kind kind, const std::string& text) : display_(kind_prefix(kind) + text) {}

std::string decode_header_value(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out.push_back(value[i]);
      continue;
    }
    if (i + 2 >= value.size()) return value;
    const int hi = hex_digit(value[i + 1]);
    const int lo = hex_digit(value[i + 2]);
    if (hi < 0 || lo < 0) return value;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!text::is_valid_utf8(out)) return value;
  return out;
}

std::string resolve_http_endpoint(const std::string& endpoint) {
  if (auto v = env_text("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"); v && http::parse_url(*v)) return *v;
  if (auto v = env_text("OTEL_EXPORTER_OTLP_ENDPOINT")) {
    std::string url = std::string(http::strip_trailing_slashes(*v)) + "/v1/traces";
    if (http::parse_url(url)) return url;
  }
  if (endpoint.empty()) return "http://localhost:4318/v1/traces";
  return endpoint;
}

TracerProviderPtr build_otlp_http_provider(const std::string& endpoint, const std::string& service_name,
                                           const HeaderList& headers) {
  return build_http(resolve_http_endpoint(endpoint), service_name, headers);
}

std::string resolve_grpc_endpoint(const std::string& endpoint) {
  for (const char* name : {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "OTEL_EXPORTER_OTLP_ENDPOINT"})
    if (auto v = env_text(name)) return *v;
  if (endpoint.empty()) return "http://localhost:4317";
  return endpoint;
}

TracerProviderPtr build_otlp_grpc_provider(const std::string& endpoint, const std::string& service_name) {
  const std::string base = resolve_grpc_endpoint(endpoint);
  auto parts = http::parse_url(base);
  if (!parts) throw TracingInitError(TracingInitError::Kind::ExporterBuild, "invalid URI for the gRPC endpoint");
  bool compress = false;
  for (const char* name : {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION"}) {
    if (auto v = env_text(name)) {
      compress = *v == "gzip";
      break;
    }
  }
  std::shared_ptr<SpanExporter> exporter;
  try {
    exporter = std::make_shared<OtlpGrpcExporter>(
        parts->base() + "/opentelemetry.proto.collector.trace.v1.TraceService/Export", exporter_headers({}),
        export_timeout(std::chrono::seconds(3)), compress);
  } catch (const http::HttpError& e) {
    throw TracingInitError(TracingInitError::Kind::ExporterBuild, e.text());
  }
  auto resource = resource_for(service_name);
  auto processor = make_batch_processor(std::move(exporter), batch_config_from_env(), resource);
  return install_tracing_subscriber(std::make_shared<TracerProvider>(std::move(processor), std::move(resource)));
}

TracerProviderPtr build_langsmith_provider(const std::string& api_key, const std::string& project_name,
                                           const std::string& traces_url) {
  HeaderList headers = {{"x-api-key", api_key}, {"Langsmith-Project", project_name}};
  return build_http(traces_url, project_name, headers);
}

TracerProviderPtr build_stdout_provider(const std::string& service_name) {
  auto resource = resource_for(service_name);
  auto processor = make_console_processor(resource);
  return install_tracing_subscriber(std::make_shared<TracerProvider>(std::move(processor), std::move(resource)));
}

TracerProviderPtr install_tracing_subscriber(TracerProviderPtr provider) {
  {
    std::lock_guard lk(slot_mutex());
    slot_provider() = provider;
  }
  static std::once_flag installed;
  std::call_once(installed, [] {
    trace::set_default_subscriber(std::make_shared<BridgeSubscriber>(trace::LevelFilter::from_env()));
  });
  return provider;
}

TracerProviderPtr current_provider() {
  std::lock_guard lk(slot_mutex());
  return slot_provider();
}

void clear_current_provider(const TracerProviderPtr& provider) {
  std::lock_guard lk(slot_mutex());
  if (slot_provider() == provider) slot_provider().reset();
}

}  // namespace qv::tracing
