// The service-client frame: hook, POST, status mapping, JSON and SSE replies.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "http/service.hpp"
#include "support.hpp"
#include "trace/trace.hpp"

namespace {

using namespace qv::http;
using namespace std::chrono_literals;
using qv::ErrorKind;
using qv::http::testing::FakeHttp;
using qv::http::testing::run;
using json = nlohmann::json;

json routes() {
  return json::array({
      {{"method", "POST"}, {"path", "/v1/chat/completions"}, {"json", {{"choices", json::array()}}}},
      {{"method", "POST"}, {"path", "/limited"}, {"status", 429}, {"body", "{\"error\":\"slow down\"}"},
       {"headers", {{"Retry-After", "7"}}}},
      {{"method", "POST"}, {"path", "/oops"}, {"status", 500}, {"body", "oops"}},
      {{"method", "POST"}, {"path", "/odd"}, {"status", 599}, {"body", "x"}},
      {{"method", "POST"}, {"path", "/latin"}, {"status", 400}, {"body_b64", "Y2Fm6Q=="},
       {"headers", {{"Content-Type", "text/plain; charset=iso-8859-1"}}}},
      {{"method", "POST"}, {"path", "/huge-error"}, {"status", 502}, {"pattern_bytes", 4 << 20}},
      {{"method", "POST"}, {"path", "/not-json"}, {"body", "{\"a\":1} trailing"}},
      {{"method", "POST"}, {"path", "/cut-json"}, {"body", "{\"a\": [1, 2, 3]}"}, {"abort_after", 5}},
      {{"method", "POST"}, {"path", "/stream"}, {"sse", {"{\"d\":1}", "[DONE]"}}},
      {{"method", "POST"}, {"path", "/stream-slow"},
       {"chunks", {"data: a\n\n", 0.1, "data: b\n\n", 5, "data: c\n\n"}}},
      {{"method", "POST"}, {"path", "/stream-bad"}, {"chunks", {"data: ok\n\n", {{"b64", "ZGF0YTogwygKCg=="}}}}},
      {{"method", "POST"}, {"path", "/stream-cut"}, {"chunks", {"data: a\n\n", "data: {\"b"}}},
      {{"method", "POST"}, {"path", "/stream-pings"}, {"chunks", {": ping\n\n", ": ping\n"}}},
      {{"method", "POST"}, {"path", "/stream-foreign"}, {"headers", {{"Content-Type", "text/event-stream"}}},
       {"chunks", {"{\"error\": {\"message\": \"bad key sk-secret\"}}"}}},
      {{"method", "POST"}, {"path", "/stream-foreign-long"},
       {"chunks", {std::string(200, 'x') + "sk-secret" + std::string(1000, 'y') + "\xC3\xA9"}}},
  });
}

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new FakeHttp(routes()); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static FakeHttp* server;

  static ServicePost post(const std::string& path, std::string prefix = "") {
    return ServicePost{server->url(path), {{"authorization", "Bearer sk-secret", true}}, std::move(prefix)};
  }

  static qv::Error failure(asio::awaitable<void> op) {
    try {
      run(std::move(op));
    } catch (const qv::Error& e) {
      return e;
    }
    throw std::runtime_error("no error");
  }

  static std::vector<json> recorded(const std::string& path) {
    std::vector<json> out;
    for (auto& r : server->requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }
};

FakeHttp* ServiceTest::server = nullptr;

TEST_F(ServiceTest, BuildsClient) { EXPECT_NO_THROW(build_service_client(120s)); }

TEST_F(ServiceTest, HookSeesTheBodyThatIsSent) {
  auto client = build_service_client(30s);
  json body = {{"model", "m1"}, {"b", 0.699999988079071}, {"a", {{"z", 1}, {"y", nullptr}}}};
  std::mutex mu;
  std::vector<std::pair<std::string, json>> calls;
  auto hook = make_request_hook([&](std::string_view model, const json& b) {
    std::lock_guard lock(mu);
    calls.emplace_back(std::string(model), b);
  });
  auto reply = run(
      [&]() -> asio::awaitable<json> {
        auto r = co_await send_json(client, post("/v1/chat/completions"), body, "m1", hook);
        co_return co_await read_json(r);
      }());
  EXPECT_EQ(reply, (json{{"choices", json::array()}}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "m1");
  EXPECT_EQ(calls[0].second, body);
  auto rec = recorded("/v1/chat/completions").back();
  EXPECT_EQ(rec["body"], "{\"a\":{\"y\":null,\"z\":1},\"b\":0.699999988079071,\"model\":\"m1\"}");
  EXPECT_EQ(rec["headers"]["content-type"], "application/json");
  EXPECT_EQ(rec["headers"]["authorization"], "Bearer sk-secret");
}

TEST_F(ServiceTest, FailingHookDoesNotStopTheRequest) {
  auto client = build_service_client(30s);
  auto hook = make_request_hook([](std::string_view, const json&) { throw std::runtime_error("hook broke"); });
  std::size_t before = recorded("/v1/chat/completions").size();
  const json body = {{"k", 1}};
  run([&]() -> asio::awaitable<void> {
    auto r = co_await send_json(client, post("/v1/chat/completions"), body, "m", hook);
    EXPECT_EQ(r.status(), 200);
  }());
  auto rec = recorded("/v1/chat/completions");
  ASSERT_EQ(rec.size(), before + 1);
  EXPECT_EQ(rec.back()["body"], "{\"k\":1}");
}

TEST_F(ServiceTest, StatusFailures) {
  auto client = build_service_client(30s);
  struct Row {
    std::string path, prefix;
    ErrorKind kind;
    std::string display;
  } rows[] = {
      {"/limited", "", ErrorKind::RateLimited, qv::Error::rate_limited().display()},
      {"/oops", "", ErrorKind::Provider, "provider error: 500 Internal Server Error: oops"},
      {"/oops", "embeddings ", ErrorKind::Provider, "provider error: embeddings 500 Internal Server Error: oops"},
      {"/odd", "", ErrorKind::Provider, "provider error: 599 <unknown status code>: x"},
      {"/latin", "", ErrorKind::Provider, "provider error: 400 Bad Request: caf\xC3\xA9"},
  };
  for (const auto& row : rows) {
    auto e = failure([&]() -> asio::awaitable<void> {
      co_await send_json(client, post(row.path, row.prefix), json::object(), "m", nullptr);
    }());
    EXPECT_EQ(e.kind(), row.kind) << row.path;
    EXPECT_EQ(e.display(), row.display) << row.path;
    EXPECT_FALSE(e.retry_after_ms()) << row.path;
  }
  // A peer-sized error body is cut at the cap.
  auto e = failure([&]() -> asio::awaitable<void> {
    co_await send_json(client, post("/huge-error"), json::object(), "m", nullptr);
  }());
  EXPECT_EQ(e.detail().rfind("502 Bad Gateway: ", 0), 0u);
  // At most the cap in bytes; each byte decodes to at most 3 (U+FFFD).
  EXPECT_LE(e.detail().size(), 3 * kErrorBodyLimit + 64);
}

TEST_F(ServiceTest, SendFailuresNameTheStep) {
  auto client = build_service_client(2s);
  struct Row {
    const char* what;
    ServicePost p;
  } rows[] = {
      {"not a url", ServicePost{"not a url/chat/completions", {}, ""}},
      {"refused", ServicePost{"http://127.0.0.1:1/v1?key=SECRET", {}, ""}},
      {"bad header", ServicePost{server->url("/v1/chat/completions"), {{"authorization", "Bearer a\nb", true}}, ""}},
  };
  for (auto& row : rows) {
    auto e = failure([&]() -> asio::awaitable<void> {
      co_await send_json(client, row.p, json::object(), "m", nullptr);
    }());
    EXPECT_EQ(e.kind(), ErrorKind::Provider) << row.what;
    EXPECT_EQ(e.detail().rfind("send: ", 0), 0u) << row.what << ": " << e.detail();
    EXPECT_EQ(e.detail().find("SECRET"), std::string::npos);
    EXPECT_EQ(e.detail().find("Bearer"), std::string::npos);
  }
}

TEST_F(ServiceTest, DecodeFailures) {
  auto client = build_service_client(30s);
  for (const char* path : {"/not-json", "/cut-json"}) {
    auto e = failure([&]() -> asio::awaitable<void> {
      auto r = co_await send_json(client, post(path), json::object(), "m", nullptr);
      co_await read_json(r);
    }());
    EXPECT_EQ(e.kind(), ErrorKind::Provider) << path;
    EXPECT_EQ(e.detail().rfind("decode: ", 0), 0u) << e.detail();
    EXPECT_EQ(e.detail().find("[json.exception"), std::string::npos) << e.detail();
  }
}

TEST_F(ServiceTest, EventStreams) {
  // Whole stream: data texts, then the end.
  auto client = build_service_client(2s);
  auto data = run([&]() -> asio::awaitable<std::vector<std::string>> {
    ServiceEvents events(co_await send_json(client, post("/stream"), json::object(), "m", nullptr));
    std::vector<std::string> out;
    while (auto d = co_await events.next_data()) out.push_back(*d);
    co_return out;
  }());
  EXPECT_EQ(data, (std::vector<std::string>{"{\"d\":1}", "[DONE]"}));

  struct Row {
    std::string path;
    std::vector<std::string> before;
    std::string error_prefix;
  } rows[] = {
      // The total timeout runs out while the body streams.
      {"/stream-slow", {"a", "b"}, "sse: Transport error: "},
      {"/stream-bad", {"ok"}, "sse: UTF8 error: "},
      // A body that ends inside an event is no finished answer.
      {"/stream-cut", {"a"}, "sse: Parse error: the body ended inside an event"},
      {"/stream-pings", {}, ""},
      {"/stream-foreign", {}, "sse: Parse error: the body is not an event stream: {\"error\""},
  };
  for (const auto& row : rows) {
    auto [got, error] = run([&]() -> asio::awaitable<std::pair<std::vector<std::string>, std::string>> {
      ServiceEvents events(co_await send_json(client, post(row.path), json::object(), "m", nullptr));
      std::vector<std::string> out;
      std::string err;
      try {
        while (auto d = co_await events.next_data()) out.push_back(*d);
      } catch (const qv::Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Provider);
        err = e.detail();
      }
      EXPECT_FALSE(co_await events.next_data());  // ended after the error
      co_return std::pair{out, err};
    }());
    EXPECT_EQ(got, row.before) << row.path;
    EXPECT_EQ(error.rfind(row.error_prefix, 0), 0u) << row.path << ": " << error;
    if (row.error_prefix.empty()) {
      EXPECT_EQ(error, "") << row.path;
    }
  }
}

TEST_F(ServiceTest, ForeignBodyTextIsShortAndHoldsNoSecret) {
  auto client = build_service_client(5s);
  for (const char* path : {"/stream-foreign", "/stream-foreign-long"}) {
    auto [error, kept] = run([&]() -> asio::awaitable<std::pair<std::string, std::optional<SseReader::Foreign>>> {
      Secrets secrets{"Bearer sk-secret", "sk-secret"};
      StreamResponse reply = co_await send_json(client, post(path), json::object(), "m", nullptr);
      ServiceEvents events(std::move(reply), std::move(secrets));
      std::string err;
      try {
        while (co_await events.next_data()) {
        }
      } catch (const qv::Error& e) {
        err = e.detail();
      }
      co_return std::pair{err, events.foreign_body()};
    }());
    EXPECT_EQ(error.find("sk-secret"), std::string::npos) << error;
    EXPECT_LE(error.size(), 80 + kForeignBodyShown) << error;
    ASSERT_TRUE(kept) << path;
    EXPECT_TRUE(kept->whole);
    if (std::string_view(path) == "/stream-foreign") {
      EXPECT_EQ(error, "sse: Parse error: the body is not an event stream: {\"error\": {\"message\": \"bad key [redacted]\"}}");
      EXPECT_EQ(kept->head, "{\"error\": {\"message\": \"bad key sk-secret\"}}");
    } else {
      EXPECT_EQ(error.substr(error.size() - 3), "...") << error;
      EXPECT_NE(error.find(std::string(200, 'x') + "[redacted]yyy"), std::string::npos) << error;
    }
  }
}

TEST_F(ServiceTest, InvokeTraceEvent) {
  auto all = std::make_shared<qv::trace::CaptureSubscriber>(qv::trace::Level::Debug);
  {
    qv::trace::ScopedSubscriber scope(all);
    trace_invoke("quorvane_providers_openai", "openai invoke", "gpt-x");
  }
  auto evs = all->events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].level, qv::trace::Level::Debug);
  EXPECT_EQ(evs[0].target, "quorvane_providers_openai");
  EXPECT_EQ(evs[0].message, "openai invoke");
  ASSERT_EQ(evs[0].fields.size(), 1u);
  EXPECT_EQ(evs[0].fields[0].name, "model");
  EXPECT_EQ(qv::trace::field_text(evs[0].fields[0].value), "gpt-x");

  auto info = std::make_shared<qv::trace::CaptureSubscriber>(qv::trace::Level::Info);
  {
    qv::trace::ScopedSubscriber scope(info);
    trace_invoke("quorvane_providers_openai", "openai invoke", "gpt-x");
  }
  EXPECT_TRUE(info->events().empty());
}

}  // namespace
