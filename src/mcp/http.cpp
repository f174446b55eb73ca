#include "mcp/http.hpp"

#include <fmt/format.h>

#include "http/client.hpp"
#include "http/sse.hpp"
#include "http/status.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "text/unicode.hpp"
#include "trace/trace.hpp"

namespace qv::mcp {

namespace {

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

// The JSON value of one event's data; none for empty data or "[DONE]".
std::optional<Json> event_value(std::string_view data) {
  const std::string_view t = text::trim(data);
  if (t.empty() || t == "[DONE]") return std::nullopt;
  try {
    return json::parse(t);
  } catch (const json::JsonError& e) {
    throw McpFailure{McpError::protocol(fmt::format("sse json parse: {}\n--- payload ---\n{}", e.display(), t))};
  }
}

class HttpTransport final : public Transport {
 public:
  HttpTransport(std::string url, HeaderPairs headers, http::Client http, std::shared_ptr<Pending> pending)
      : url_(std::move(url)), headers_(std::move(headers)), http_(std::move(http)), pending_(std::move(pending)) {}

  asio::awaitable<void> send(std::string message, std::optional<std::uint64_t> id,
                             std::optional<std::chrono::nanoseconds> limit) override {
    if (!limit) {
      auto op = exchange(std::move(message), id);
      co_await std::move(op);
      co_return;
    }
    try {
      auto op = rt::with_deadline(std::chrono::duration_cast<rt::Clock::duration>(*limit), exchange(std::move(message), id));
      co_await std::move(op);
    } catch (const qv::Error& e) {
      if (e.kind() == ErrorKind::Timeout) throw McpFailure{McpError::timeout(*limit)};
      throw;
    }
  }

 private:
  // Routes one received message (a batch: each member); answers requests
  // of the server with a POST of their reply. True once `id` was answered.
  asio::awaitable<bool> handle(Json value, std::optional<std::uint64_t> id) {
    std::vector<Json> items;
    if (value.is_array()) {
      for (auto& v : value) items.push_back(std::move(v));
    } else {
      items.push_back(std::move(value));
    }
    bool answered = false;
    for (auto& item : items) {
      std::optional<std::uint64_t> delivered;
      auto reply = route_message(*pending_, std::move(item), &delivered);
      if (delivered && id && *delivered == *id) answered = true;
      if (reply) {
        try {
          auto op = exchange(json::dump_compact(*reply), std::nullopt);
          co_await std::move(op);
        } catch (const McpFailure&) {
          // The server's own request failing to go out costs only that request.
        }
      }
    }
    co_return answered;
  }

  asio::awaitable<void> exchange(std::string message, std::optional<std::uint64_t> id) {
    http::Request req;
    req.method = "POST";
    req.url = url_;
    req.headers.push_back({"content-type", "application/json"});
    req.headers.push_back({"accept", "application/json, text/event-stream"});
    req.body = std::move(message);
    std::optional<std::string> session;
    {
      std::lock_guard lk(session_mu_);
      session = session_id_;
    }
    if (session) req.headers.push_back({"Mcp-Session-Id", *session, true});
    for (const auto& [k, v] : headers_) req.headers.push_back({k, v, true});

    http::StreamResponse resp;
    try {
      auto sending = http_.send_streaming(std::move(req));
      resp = co_await std::move(sending);
    } catch (const http::HttpError& e) {
      throw McpFailure{McpError::transport(std::string("http: ") + e.text())};
    }
    if (auto sid = resp.header("mcp-session-id"); sid && visible_ascii(*sid)) {
      std::lock_guard lk(session_mu_);
      session_id_ = std::string(*sid);
    }
    std::string content_type;
    if (auto ct = resp.header("content-type"); ct && visible_ascii(*ct)) content_type = std::string(*ct);

    const int status = resp.status();
    if (status < 200 || status > 299) {
      std::string body;
      try {
        auto read = resp.read_prefix(1024);
        body = co_await std::move(read);
      } catch (const http::HttpError& e) {
        throw McpFailure{McpError::transport(std::string("http body: ") + e.text())};
      }
      std::string shown = text::to_utf8_lossy(body);
      shown.resize(text::byte_offset_of_char(shown, 200));
      throw McpFailure{McpError::transport(fmt::format("http {}: {}", http::status_line(status), shown))};
    }

    if (content_type.size() >= 17 && content_type.compare(0, 17, "text/event-stream") == 0) {
      http::SseParser parser(kMaxLine());
      std::vector<http::SseEvent> events;
      for (;;) {
        std::optional<std::string> chunk;
        try {
          auto next = resp.next_chunk();
          chunk = co_await std::move(next);
        } catch (const http::HttpError& e) {
          throw McpFailure{McpError::transport(std::string("http body: ") + e.text())};
        }
        // One event at a time: the events of a chunk are never all built
        // before the first is handled.
        std::string_view rest = chunk ? std::string_view(*chunk) : std::string_view();
        bool last = !chunk;
        while (!rest.empty() || last) {
          events.clear();
          try {
            if (!rest.empty()) {
              rest.remove_prefix(parser.feed_one(rest, events));
            } else {
              parser.finish(events);
              last = false;
            }
          } catch (const http::SseError& e) {
            if (e.kind() == http::SseError::Kind::Utf8) throw McpFailure{McpError::protocol("sse utf8: " + e.detail())};
            if (trace::enabled(trace::Level::Warn, kTraceTarget))
              trace::event(trace::Level::Warn, kTraceTarget, "http body: too large", {{"error", e.detail()}});
            throw McpFailure{McpError::transport("http body: too large")};
          }
          for (auto& ev : events) {
            auto value = event_value(ev.data);
            if (!value) continue;
            auto handling = handle(std::move(*value), id);
            const bool done = co_await std::move(handling);
            // The answer is in: a stream the server keeps open holds nobody.
            if (done) co_return;
          }
        }
        if (!chunk) co_return;
      }
    }

    std::string body;
    try {
      auto read = resp.read_all(kMaxBody);
      body = co_await std::move(read);
    } catch (const http::HttpError& e) {
      if (e.kind() == http::HttpError::Kind::TooLarge) {
        trace::event(trace::Level::Warn, kTraceTarget, "http body: too large", {{"limit", std::uint64_t{kMaxBody}}});
        throw McpFailure{McpError::transport("http body: too large")};
      }
      throw McpFailure{McpError::transport(std::string("http body: ") + e.text())};
    }
    if (body.empty()) co_return;
    Json value;
    try {
      value = json::parse(body);
    } catch (const json::JsonError& e) {
      throw McpFailure{McpError::protocol(std::string("bad json response: ") + e.display())};
    }
    auto handling = handle(std::move(value), id);
    co_await std::move(handling);
  }

  static constexpr std::size_t kMaxLine() { return kMaxBody; }

  std::string url_;
  HeaderPairs headers_;
  http::Client http_;
  std::shared_ptr<Pending> pending_;
  std::mutex session_mu_;
  std::optional<std::string> session_id_;
};

}  // namespace

std::optional<Json> decode_sse_body(std::string_view body) {
  http::SseParser parser(kMaxBody);
  std::vector<http::SseEvent> events;
  try {
    parser.feed(body, events);
    parser.finish(events);
  } catch (const http::SseError& e) {
    if (e.kind() == http::SseError::Kind::Utf8) throw McpFailure{McpError::protocol("sse utf8: " + e.detail())};
    throw McpFailure{McpError::protocol(e.detail())};
  }
  for (auto& ev : events)
    if (auto v = event_value(ev.data)) return v;
  return std::nullopt;
}

asio::awaitable<ClientPtr> connect_http(std::string url, HeaderPairs headers, std::uint64_t timeout_s) {
  std::optional<http::Client> http;
  try {
    http = http::Client::create();
  } catch (const http::HttpError& e) {
    throw McpError::transport(std::string("http client build: ") + e.text()).to_error();
  }
  auto pending = std::make_shared<Pending>();
  auto transport = std::make_unique<HttpTransport>(std::move(url), std::move(headers), std::move(*http), pending);
  auto client = std::make_shared<Client>(std::move(transport), pending);
  // The handshake runs under the caller's timeout like every later request.
  client->set_timeout_seconds(timeout_s);
  try {
    auto init = client->initialize();
    co_await std::move(init);
  } catch (const McpFailure& f) {
    throw f.error.to_error();
  }
  co_return client;
}

}  // namespace qv::mcp
