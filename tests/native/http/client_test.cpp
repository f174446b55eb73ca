// The curl client against the local fake server.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "http/client.hpp"
#include "http/sse.hpp"
#include "http/transfer.hpp"
#include "../sanitizer.hpp"
#include "support.hpp"

namespace {

using namespace qv::http;
using namespace std::chrono_literals;
using qv::http::testing::FakeHttp;
using qv::http::testing::run;
using qv::http::testing::sleep_for;
using json = nlohmann::json;

json routes() {
  json drip = json::array();
  for (int i = 0; i < 200; ++i) drip.push_back("x"), drip.push_back(0.05);
  return json::array({
      {{"method", "GET"}, {"path", "/json"}, {"json", {{"a", 1}}}, {"headers", {{"X-Mixed-Case", "v"}}}},
      {{"method", "POST"}, {"path", "/echo"}, {"body", "posted"}},
      {{"method", "PUT"}, {"path", "/echo"}, {"body", "put"}},
      {{"method", "DELETE"}, {"path", "/echo"}, {"status", 204}},
      {{"method", "GET"}, {"path", "/missing"}, {"status", 404}, {"body", "nope"}},
      {{"method", "GET"}, {"path", "/slow-head"}, {"body", "late"}, {"delay_head", 10}},
      {{"method", "GET"}, {"path", "/held-head"}, {"body", "held"}, {"delay_head", 0.3}},
      {{"method", "GET"}, {"path", "/slow-drip"}, {"body", std::string(30, 'd')}, {"drip_delay", 0.05}},
      {{"method", "GET"}, {"path", "/cut"}, {"body", std::string(1000, 'c')}, {"abort_after", 100}},
      {{"method", "GET"}, {"path", "/reset"}, {"chunks", {"abc", 0.05, "def"}}, {"abort_after", 4}, {"reset", true}},
      {{"method", "GET"}, {"path", "/big"}, {"pattern_bytes", 24 << 20}},
      {{"method", "GET"}, {"path", "/endless"}, {"chunks", drip}},
      {{"method", "GET"}, {"path", "/held"}, {"chunks", drip}},
      {{"method", "GET"}, {"path", "/dropped"}, {"chunks", drip}},
      {{"method", "GET"}, {"path", "/redirect"}, {"status", 302}, {"headers", {{"Location", "/json"}}}},
      {{"method", "POST"}, {"path", "/form"}, {"body", "ok"}},
      {{"method", "GET"}, {"path", "/sse"},
       {"sse", {"one", {{"event", "e"}, {"data", "two\nlines"}}, "three"}}, {"sse_delay", 0.02}},
      {{"method", "GET"}, {"path", "/sse-cut"}, {"chunks", {"data: a\n\n", 0.02, "data: b\n\ndata: par"}},
       {"abort_after", 22}},
  });
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new FakeHttp(routes()); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static FakeHttp* server;

  static Request get(std::string path) {
    Request r;
    r.url = server->url(path);
    return r;
  }

  // The recorded requests for `path`.
  static std::vector<json> recorded(const std::string& path) {
    std::vector<json> out;
    for (auto& r : server->requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }
};

FakeHttp* ClientTest::server = nullptr;

TEST_F(ClientTest, GetReadsStatusHeadersAndBody) {
  auto client = Client::create();
  auto resp = run(client.send(get("/json?q=a%20b")));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(json::parse(resp.body), (json{{"a", 1}}));
  EXPECT_EQ(resp.header("x-mixed-case").value_or(""), "v");
  EXPECT_EQ(resp.header("X-MIXED-CASE").value_or(""), "v");
  for (const auto& h : resp.headers) EXPECT_EQ(h.name, [&] {
      std::string l = h.name;
      for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return l;
    }());
  auto rec = recorded("/json");
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec.back()["query"], json::array({json::array({"q", "a b"})}));
}

TEST_F(ClientTest, RequestHeadersAndBodiesGoOutAsGiven) {
  auto client = Client::create();
  struct Row {
    std::string method;
    std::string body;
    std::string expected_reply;
  } rows[] = {{"POST", "{\"x\":1}", "posted"}, {"PUT", "data", "put"}, {"POST", "", "posted"}};
  for (const auto& row : rows) {
    Request r = get("/echo");
    r.method = row.method;
    r.body = row.body;
    r.headers = {{"Authorization", "Bearer ", true}, {"X-Empty", ""}, {"X-Tab", "a\tb"}};
    auto resp = run(client.send(std::move(r)));
    EXPECT_EQ(resp.body, row.expected_reply);
    auto rec = recorded("/echo").back();
    EXPECT_EQ(rec["method"], row.method);
    EXPECT_EQ(rec["body"], row.body);
    // Names are written in lower case; curl adds no form content type and
    // no Expect header.
    std::vector<std::string> names;
    for (auto& h : rec["header_list"]) names.push_back(h[0]);
    for (const char* n : {"authorization", "x-empty", "x-tab"})
      EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    EXPECT_FALSE(rec["headers"].contains("content-type"));
    EXPECT_FALSE(rec["headers"].contains("expect"));
    EXPECT_EQ(rec["headers"]["x-empty"], "");
    EXPECT_EQ(rec["headers"]["x-tab"], "a\tb");
    EXPECT_EQ(rec["headers"]["content-length"], std::to_string(row.body.size()));
  }
  Request del = get("/echo");
  del.method = "DELETE";
  EXPECT_EQ(run(client.send(std::move(del))).status, 204);
  EXPECT_EQ(recorded("/echo").back()["method"], "DELETE");
}

TEST_F(ClientTest, ConnectionsAreReused) {
  auto client = Client::create();
  run(client.send(get("/json")));
  run(client.send(get("/json")));
  auto rec = recorded("/json");
  ASSERT_GE(rec.size(), 2u);
  EXPECT_EQ(rec[rec.size() - 1]["connection"], rec[rec.size() - 2]["connection"]);
}

// Runs `count` calls of `one(i)` at once on four threads; how many said yes.
template <class One>
int succeeded_at_once(int count, One one, std::chrono::seconds bound) {
  asio::io_context ctx;
  std::atomic<int> ok{0};
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          if (co_await one(i)) ++ok;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.run_for(bound); });
  for (auto& t : threads) t.join();
  return ok.load();
}

TEST_F(ClientTest, ManyConcurrentRequestsOnOneClient) {
  auto client = Client::create();
  constexpr int kRequests = 48;
  auto one = [&](int i) -> asio::awaitable<bool> {
    if (i % 2 == 0) {
      auto r = co_await client.send(get("/json"));
      co_return r.status == 200 && r.body == "{\"a\": 1}";
    }
    SseReader reader(co_await client.send_streaming(get("/sse")));
    int n = 0;
    while (co_await reader.next()) ++n;
    co_return n == 3;
  };
  EXPECT_EQ(succeeded_at_once(kRequests, one, 30s), kRequests);
}

// Replies due together on more sockets than one wait on them hands back.
TEST_F(ClientTest, MoreRepliesAtOnceThanOneWaitReturns) {
  auto client = Client::create();
  constexpr int kRequests = 400;
  auto one = [&](int) -> asio::awaitable<bool> {
    auto r = co_await client.send(get("/held-head"));
    co_return r.status == 200 && r.body == "held";
  };
  EXPECT_EQ(succeeded_at_once(kRequests, one, 60s), kRequests);
}

TEST_F(ClientTest, AContextMayEndAsSoonAsItsRunReturns) {
  // Each context is destroyed the moment its run() returns: the engine must
  // be done with it by then, whatever the order of the last wake-up.
  auto client = Client::create();
  int ok = 0;
  for (int i = 0; i < 100; ++i) {
    auto ctx = std::make_unique<asio::io_context>(1);
    int status = 0;
    asio::co_spawn(*ctx, client.send(get("/json")), [&](std::exception_ptr e, Response r) {
      if (!e) status = r.status;
    });
    ctx->run();
    ctx.reset();
    if (status == 200) ++ok;
  }
  EXPECT_EQ(ok, 100);
}

TEST_F(ClientTest, ErrorStatusIsAReplyNotAFailure) {
  auto resp = run(Client::create().send(get("/missing")));
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body, "nope");
}

TEST_F(ClientTest, BadRequestsAreRefusedBeforeSending) {
  auto client = Client::create();
  std::size_t before = server->requests().size();
  struct Row {
    const char* what;
    std::function<void(Request&)> edit;
  } rows[] = {
      {"CR LF in value", [](Request& r) { r.headers = {{"x-a", "v\r\nx-injected: 1", true}}; }},
      {"NUL in value", [](Request& r) { r.headers = {{"x-a", std::string("v\0w", 3)}}; }},
      {"control in value", [](Request& r) { r.headers = {{"x-a", "v\x01"}}; }},
      {"DEL in value", [](Request& r) { r.headers = {{"x-a", "v\x7f"}}; }},
      {"blank in name", [](Request& r) { r.headers = {{"x a", "v"}}; }},
      {"colon in name", [](Request& r) { r.headers = {{"x:a", "v"}}; }},
      {"empty name", [](Request& r) { r.headers = {{"", "v"}}; }},
      {"bad method", [](Request& r) { r.method = "GET /x"; }},
      {"not a url", [](Request& r) { r.url = "not a url"; }},
      {"ftp", [](Request& r) { r.url = "ftp://127.0.0.1/x"; }},
      {"file", [](Request& r) { r.url = "file:///etc/passwd"; }},
      {"no host", [](Request& r) { r.url = "http://"; }},
      {"body and parts", [](Request& r) { r.method = "POST"; r.body = "x"; r.multipart = {{"a", "b"}}; }},
      {"CR LF in part type", [](Request& r) {
         r.method = "POST";
         r.multipart = {{"file", "x", "a.txt", "text/plain\r\nx-injected: 1"}};
       }},
      {"CR LF in part file name", [](Request& r) {
         r.method = "POST";
         r.multipart = {{"file", "x", "a\r\nx-injected: 1", std::nullopt}};
       }},
  };
  for (const auto& row : rows) {
    Request r = get("/json");
    row.edit(r);
    try {
      run(client.send(std::move(r)));
      ADD_FAILURE() << row.what << ": sent";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpError::Kind::InvalidRequest) << row.what;
      EXPECT_EQ(std::string(e.what()).find("injected"), std::string::npos);
    }
  }
  EXPECT_EQ(server->requests().size(), before);
}

TEST_F(ClientTest, ErrorTextsHoldNoQueryOrHeaderValue) {
  // Nothing listens on port 1.
  Request r;
  r.url = "http://127.0.0.1:1/v1/models?key=SECRET-KEY";
  r.headers = {{"authorization", "Bearer SECRET-TOKEN", true}};
  try {
    run(Client::create().send(std::move(r)));
    FAIL() << "connected";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Transport);
    std::string text = e.what();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
}

TEST_F(ClientTest, TotalTimeoutCoversHeadAndBody) {
  ClientConfig cfg;
  cfg.timeout = 400ms;
  auto client = Client::create(cfg);
  // Slow head: the send itself fails.
  try {
    run(client.send_streaming(get("/slow-head")));
    FAIL() << "no timeout";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Timeout) << e.what();
  }
  // Slow drip: the head arrives, the body read fails part way.
  // On a loaded machine the head itself may come after the deadline: that
  // is the same timeout, so the send is inside the try too.
  auto outcome = run([&]() -> asio::awaitable<std::pair<std::size_t, std::string>> {
    std::size_t got = 0;
    try {
      auto reply = co_await client.send_streaming(get("/slow-drip"));
      EXPECT_EQ(reply.status(), 200);
      while (auto c = co_await reply.next_chunk()) got += c->size();
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpError::Kind::Timeout);
      co_return std::pair{got, std::string(e.what())};
    }
    co_return std::pair{got, std::string()};
  }());
  EXPECT_FALSE(outcome.second.empty()) << "the drip finished inside the timeout";
  EXPECT_LT(outcome.first, 30u);
  // A per-request timeout overrides the client's.
  Request r = get("/slow-drip");
  r.timeout = 60s;
  EXPECT_EQ(run(client.send(std::move(r))).body.size(), 30u);
}

TEST_F(ClientTest, AbruptCloseFailsTheBody) {
  auto client = Client::create();
  for (const char* path : {"/cut", "/reset"}) {
    auto got = run([&]() -> asio::awaitable<std::string> {
      auto reply = co_await client.send_streaming(get(path));
      std::string body;
      try {
        while (auto c = co_await reply.next_chunk()) body += *c;
      } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::Transport) << path << ": " << e.what();
        co_return body;
      }
      ADD_FAILURE() << path << ": body ended normally";
      co_return body;
    }());
    EXPECT_LE(got.size(), 100u) << path;
  }
  EXPECT_THROW(run(client.send(get("/cut"))), HttpError);
}

TEST_F(ClientTest, SlowReaderPausesTheTransferAndLosesNothing) {
  auto client = Client::create();
  run([&]() -> asio::awaitable<void> {
    auto reply = co_await client.send_streaming(get("/big"));
    auto first = co_await reply.next_chunk();
    EXPECT_TRUE(first);
    // Give the fast sender time to flood an unpaused reader.
    co_await sleep_for(500ms);
    EXPECT_LE(reply.buffered_bytes(), detail::kHighWater + (64u << 10));
    std::size_t i = 0;
    bool intact = true;
    auto check = [&](const std::string& c) {
      for (unsigned char b : c) intact = intact && b == i++ % 251;
    };
    check(*first);
    while (auto c = co_await reply.next_chunk()) {
      check(*c);
      if (i < (4u << 20)) co_await sleep_for(1ms);  // lag behind for a while
    }
    EXPECT_TRUE(intact);
    EXPECT_EQ(i, 24u << 20);
  }());
}

TEST_F(ClientTest, PausedTransferStillTimesOut) {
  ClientConfig cfg;
  cfg.timeout = 500ms;
  auto client = Client::create(cfg);
  run([&]() -> asio::awaitable<void> {
    std::size_t got = 0;
    bool timed_out = false;
    try {
      // A head later than the deadline is the same timeout.
      auto reply = co_await client.send_streaming(get("/big"));
      co_await sleep_for(1500ms);  // read nothing past the deadline
      while (auto c = co_await reply.next_chunk()) got += c->size();
    } catch (const HttpError& e) {
      timed_out = e.kind() == HttpError::Kind::Timeout;
    }
    EXPECT_TRUE(timed_out);
    EXPECT_LT(got, 24u << 20);
  }());
}

TEST_F(ClientTest, CancellingTheWaitAbortsTheTransfer) {
  auto client = Client::create();
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  auto fut = asio::co_spawn(ctx, client.send_streaming(get("/slow-head")),
                            asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  std::thread driver([&] { ctx.run_for(30s); });
  server->wait_for([](const json& rs) {
    for (auto& r : rs)
      if (r["path"] == "/slow-head" && r["completed"].is_null()) return true;
    return false;
  });
  asio::post(ctx, [&] { cancel.emit(asio::cancellation_type::terminal); });
  try {
    fut.get();
    ADD_FAILURE() << "not cancelled";
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.kind(), qv::ErrorKind::Cancelled);
  }
  ctx.stop();
  driver.join();
  // The engine serves later requests as before.
  EXPECT_EQ(run(client.send(get("/json"))).status, 200);
}

TEST_F(ClientTest, DroppingAStreamReleasesTheConnection) {
  auto client = Client::create();
  run([&]() -> asio::awaitable<void> {
    auto reply = co_await client.send_streaming(get("/endless"));
    EXPECT_TRUE(co_await reply.next_chunk());
  }());
  // The server sees the client go away long before its 10 s body ends.
  server->wait_for([](const json& rs) {
    for (auto& r : rs)
      if (r["path"] == "/endless" && r["completed"] == false) return true;
    return false;
  });
}

// With a transfer in flight on the first shard, the next ones go to other
// shards: their resumes after back-pressure and their aborts must reach
// the shard that owns them (elsewhere they are dropped, and a paused
// transfer would stall until its time-out, an aborted one run on).
TEST_F(ClientTest, PauseAndAbortReachTheShardOwningTheTransfer) {
  ASSERT_GE(detail::Engine::instance().shard_count(), 2u);
  auto client = Client::create();
  run([&]() -> asio::awaitable<void> {
    auto held = co_await client.send_streaming(get("/held"));
    Request big = get("/big");
    big.timeout = 30s;
    auto reply = co_await client.send_streaming(std::move(big));
    co_await sleep_for(300ms);  // paused by now
    std::size_t n = 0;
    while (auto c = co_await reply.next_chunk()) n += c->size();
    EXPECT_EQ(n, 24u << 20);
    {
      auto dropped = co_await client.send_streaming(get("/dropped"));
      EXPECT_TRUE(co_await dropped.next_chunk());
    }
    EXPECT_TRUE(co_await held.next_chunk());
  }());
  // Both dropped streams are closed long before their bodies end.
  server->wait_for([](const json& rs) {
    int closed = 0;
    for (auto& r : rs)
      if ((r["path"] == "/held" || r["path"] == "/dropped") && r["completed"] == false) ++closed;
    return closed == 2;
  });
}

TEST_F(ClientTest, RedirectsOnlyWhenAsked) {
  auto plain = run(Client::create().send(get("/redirect")));
  EXPECT_EQ(plain.status, 302);
  ClientConfig cfg;
  cfg.follow_redirects = true;
  auto followed = run(Client::create(cfg).send(get("/redirect")));
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(json::parse(followed.body), (json{{"a", 1}}));
}

TEST_F(ClientTest, MultipartBody) {
  Request r = get("/form");
  r.method = "POST";
  r.multipart = {{"purpose", "batch"}, {"file", "line1\nline2", "data.jsonl", "application/jsonl"}};
  EXPECT_EQ(run(Client::create().send(std::move(r))).body, "ok");
  auto rec = recorded("/form").back();
  std::string ct = rec["headers"]["content-type"];
  EXPECT_EQ(ct.rfind("multipart/form-data; boundary=", 0), 0u) << ct;
  std::string body = rec["body"];
  EXPECT_NE(body.find("name=\"purpose\""), std::string::npos);
  EXPECT_NE(body.find("batch"), std::string::npos);
  EXPECT_NE(body.find("filename=\"data.jsonl\""), std::string::npos);
  EXPECT_NE(body.find("Content-Type: application/jsonl"), std::string::npos);
  EXPECT_NE(body.find("line1\nline2"), std::string::npos);
}

TEST_F(ClientTest, BodyLimit) {
  ClientConfig cfg;
  cfg.max_body_bytes = 1000;
  auto client = Client::create(cfg);
  try {
    run(client.send(get("/big")));
    FAIL() << "no limit";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::TooLarge);
  }
  auto prefix = run([&]() -> asio::awaitable<std::string> {
    auto reply = co_await client.send_streaming(get("/big"));
    co_return co_await reply.read_prefix(10);
  }());
  EXPECT_EQ(prefix.size(), 10u);
}

TEST_F(ClientTest, SseReaderOverAStream) {
  auto client = Client::create();
  auto events = run([&]() -> asio::awaitable<std::vector<SseEvent>> {
    SseReader reader(co_await client.send_streaming(get("/sse")));
    std::vector<SseEvent> out;
    while (auto ev = co_await reader.next()) out.push_back(*ev);
    EXPECT_FALSE(co_await reader.next());
    co_return out;
  }());
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].data, "one");
  EXPECT_EQ(events[1].event, "e");
  EXPECT_EQ(events[1].data, "two\nlines");
  EXPECT_EQ(events[2].data, "three");

  // A break mid-stream: the events so far, then one transport error.
  auto cut = run([&]() -> asio::awaitable<std::pair<std::vector<std::string>, std::string>> {
    SseReader reader(co_await client.send_streaming(get("/sse-cut")));
    std::vector<std::string> data;
    std::string error;
    try {
      while (auto ev = co_await reader.next()) data.push_back(ev->data);
    } catch (const SseError& e) {
      EXPECT_EQ(e.kind(), SseError::Kind::Transport);
      error = e.what();
    }
    EXPECT_FALSE(co_await reader.next());
    co_return std::pair{data, error};
  }());
  EXPECT_EQ(cut.first, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cut.second.rfind("Transport error: ", 0), 0u) << cut.second;
}

TEST_F(ClientTest, ForkedChildSendsThroughAnEngineOfItsOwn) {
  QV_SKIP_THREADED_FORK();
  auto client = Client::create();
  ASSERT_EQ(run(client.send(get("/json"))).status, 200);  // the parent's engine is running
  // The parent's curl thread does not exist in the child.
  const int code =
      qv::http::testing::exit_code_in_child([&] { return run(client.send(get("/json"))).status == 200 ? 0 : 1; });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(run(client.send(get("/json"))).status, 200);  // and the parent's still serves
}

}  // namespace
