// Transfers started by a thread waiting in block_on: that thread reads the
// reply itself while it has nothing else to run, and whatever it leaves
// behind (a stream it returned, a transfer of another thread) goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "error/error.hpp"
#include "http/blocking.hpp"
#include "http/client.hpp"
#include "http/sse.hpp"
#include "http/transfer.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "../sanitizer.hpp"
#include "support.hpp"

namespace {

using namespace qv::http;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace asio = boost::asio;

struct Routes {
  static json routes() {
    return json::array({
        {{"method", "GET"}, {"path", "/json"}, {"json", {{"a", 1}}}},
        {{"method", "GET"}, {"path", "/slow-head"}, {"body", "late"}, {"delay_head", 10}},
        {{"method", "GET"}, {"path", "/late-head"}, {"body", "late"}, {"delay_head", 0.5}},
        {{"method", "GET"}, {"path", "/drip"}, {"chunks", {"a", 0.05, "b", 0.05, "c"}}},
        {{"method", "GET"}, {"path", "/sse"}, {"sse", {"one", "two", "three"}}, {"sse_delay", 0.02}},
    });
  }
};

class WaitingThread : public qv::http::testing::FakeHttpSuite<Routes> {
 protected:
  static Request get(const std::string& path) {
    Request r;
    r.url = server->url(path);
    r.timeout = 30s;
    return r;
  }
};

// A task spawned to run later takes what it uses as parameters: a lambda's
// captures die with the closure when the spawning statement ends.
asio::awaitable<std::optional<SseEvent>> next_event(std::shared_ptr<SseReader> reader) {
  co_return co_await reader->next();
}

asio::awaitable<void> count_ok(const Client* client, Request request, std::atomic<int>* ok) {
  Response r = co_await client->send(std::move(request));
  if (r.status == 200) ++*ok;
}

TEST_F(WaitingThread, ReadsItsOwnRepliesOnOneConnection) {
  auto client = Client::create();
  const auto before = detail::drive_counts();
  for (int i = 0; i < 20; ++i) {
    Response r = qv::rt::block_on(client.send(get("/json")));
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(json::parse(r.body), (json{{"a", 1}}));
  }
  EXPECT_GT(detail::drive_counts().borrowed, before.borrowed);
  // The waiting threads use the engine's one connection pool.
  std::vector<json> rec;
  for (auto& r : server->requests())
    if (r["path"] == "/json") rec.push_back(r);
  ASSERT_GE(rec.size(), 20u);
  EXPECT_EQ(rec[rec.size() - 1]["connection"], rec[rec.size() - 20]["connection"]);
}

// A reply whose head came to block_on and whose body nobody reads for a
// while still arrives: the curl thread takes over what the waiter left.
TEST_F(WaitingThread, AReplyLeftBehindKeepsArriving) {
  auto client = Client::create();
  StreamResponse reply = qv::rt::block_on(client.send_streaming(get("/drip")));
  ASSERT_EQ(reply.status(), 200);
  bool done = false;
  for (int i = 0; i < 1000 && !done; ++i) {
    std::this_thread::sleep_for(10ms);
    done = reply.buffered_bytes() == 3;
  }
  EXPECT_TRUE(done) << "the body stopped while its thread was away";
  std::string body = qv::rt::block_on(reply.read_all(1024));
  EXPECT_EQ(body, "abc");
}

// A stream returned by one thread's block_on is read by other threads'
// block_on calls and by a task on the runtime, one event each.
TEST_F(WaitingThread, AStreamMovesBetweenThreads) {
  auto client = Client::create();
  auto reader = std::make_shared<SseReader>(qv::rt::block_on(client.send_streaming(get("/sse"))));
  std::vector<std::string> got;
  std::thread([&] {
    auto e = qv::rt::block_on(reader->next());
    if (e) got.push_back(e->data);
  }).join();
  auto fut = asio::co_spawn(qv::rt::context(), next_event(reader), asio::use_future);
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  if (auto e = fut.get()) got.push_back(e->data);
  auto last = qv::rt::block_on(reader->next());
  if (last) got.push_back(last->data);
  EXPECT_FALSE(qv::rt::block_on(reader->next()));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
}

// Waiting threads, runtime tasks and a thread that waits for something
// else entirely, all at once: every reply arrives whole.
TEST_F(WaitingThread, ManyDriversAtOnce) {
  auto client = Client::create();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        if (i % 3 == 2) {
          SseReader reader(qv::rt::block_on(client.send_streaming(get("/sse"))));
          int n = 0;
          while (qv::rt::block_on(reader.next())) ++n;
          if (n == 3) ++ok;
        } else {
          Response r = qv::rt::block_on(client.send(get("/json")));
          if (r.status == 200 && r.body == "{\"a\": 1}") ++ok;
        }
      }
    });
  }
  // A thread in block_on on a long sleep: it may drive the others' transfers.
  threads.emplace_back([] { qv::rt::block_on(qv::rt::sleep(300ms)); });
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 20; ++i) {
    tasks.push_back(asio::co_spawn(qv::rt::context(), count_ok(&client, get("/json"), &ok), asio::use_future));
  }
  for (auto& f : tasks) ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4 * 15 + 20);
}

// While a waiting thread reads its own reply, with or without an interrupt
// check (which lets go of the sockets every period and takes them back at
// once), the curl thread sleeps: it used to look every 2 ms for work left
// behind. Bounded loosely: a takeover timer that fired just as the waiter
// came back costs one wake.
TEST_F(WaitingThread, TheCurlThreadSleepsWhileTheWaiterReads) {
  auto client = Client::create();
  ASSERT_EQ(qv::rt::block_on(client.send(get("/json"))).status, 200);
  const std::function<bool()> never = [] { return false; };
  for (const std::function<bool()>* check : {static_cast<const std::function<bool()>*>(nullptr), &never}) {
    const auto before = detail::drive_counts();
    Response r = qv::rt::block_on(client.send(get("/late-head")), check);
    ASSERT_EQ(r.body, "late");
    const auto after = detail::drive_counts();
    EXPECT_LT(after.idle_wakes - before.idle_wakes, 10u) << (check ? "with" : "without") << " an interrupt check";
  }
}

// While the waiting thread itself reads the sockets, a deadline and an
// interrupt still end the wait, and the engine serves later calls.
TEST_F(WaitingThread, DeadlineAndInterruptEndTheWait) {
  auto client = Client::create();
  try {
    qv::rt::block_on(qv::rt::with_deadline(100ms, client.send(get("/slow-head"))));
    ADD_FAILURE() << "no time-out";
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.kind(), qv::ErrorKind::Timeout);
  }
  std::atomic<bool> asked{false};
  std::thread asker([&] {
    server->wait_for([](const json& rs) {
      for (auto& r : rs)
        if (r["path"] == "/slow-head" && r["completed"].is_null()) return true;
      return false;
    });
    asked = true;
  });
  const std::function<bool()> interrupted = [&] { return asked.load(); };
  try {
    qv::rt::block_on(client.send(get("/slow-head")), &interrupted);
    ADD_FAILURE() << "not interrupted";
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.kind(), qv::ErrorKind::Cancelled);
  }
  asker.join();
  EXPECT_EQ(qv::rt::block_on(client.send(get("/json"))).status, 200);
}

// The blocking client's caller reads its own replies too: a request costs
// the curl thread no pass at all (it used to make several per request, one
// hand-off each way). Bounded loosely: a caller kept off the CPU past the
// takeover delay leaves a few passes to the curl thread.
TEST_F(WaitingThread, ABlockingCallerDrivesItsOwnRequests) {
  auto client = blocking::Client::create({});
  ASSERT_EQ(client.get(server->url("/json")).body(), "{\"a\": 1}");
  const auto before = detail::drive_counts();
  constexpr int kRequests = 40;
  for (int i = 0; i < kRequests; ++i) {
    blocking::Reply reply = client.get(server->url("/json"));
    ASSERT_EQ(reply.status(), 200);
    ASSERT_EQ(reply.body(), "{\"a\": 1}");
  }
  const auto after = detail::drive_counts();
  EXPECT_GT(after.borrowed, before.borrowed);
  EXPECT_LT(after.engine - before.engine, static_cast<std::uint64_t>(kRequests));
  EXPECT_LT(after.idle_wakes - before.idle_wakes, 10u);
}

// A head returned to a blocking caller whose body it reads only later:
// the curl thread takes the transfer over meanwhile, and the body is whole.
TEST_F(WaitingThread, ABlockingCallerLeavesItsBodyToTheCurlThread) {
  auto client = blocking::Client::create({});
  blocking::Reply reply = client.get(server->url("/drip"));
  ASSERT_EQ(reply.status(), 200);
  const auto before = detail::drive_counts();
  bool taken = false;
  for (int i = 0; i < 1000 && !taken; ++i) {
    std::this_thread::sleep_for(10ms);
    taken = detail::drive_counts().engine > before.engine;
  }
  EXPECT_TRUE(taken) << "nobody drove the transfer while its caller was away";
  EXPECT_EQ(reply.body(), "abc");
}

// Blocking callers on several threads, beside block_on callers and a
// thread asleep in block_on: whoever drives, every reply arrives whole.
TEST_F(WaitingThread, BlockingCallersAndBlockOnTogether) {
  auto blocking_client = blocking::Client::create({});
  auto client = Client::create();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        if (t % 2 == 0) {
          const bool drip = i % 3 == 2;
          std::string body = blocking_client.get(server->url(drip ? "/drip" : "/json")).body();
          if (body == (drip ? "abc" : "{\"a\": 1}")) ++ok;
        } else {
          Response r = qv::rt::block_on(client.send(get("/json")));
          if (r.status == 200 && r.body == "{\"a\": 1}") ++ok;
        }
      }
    });
  }
  threads.emplace_back([] { qv::rt::block_on(qv::rt::sleep(300ms)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4 * 15);
}

// The time-out still ends a wait whose caller drives the sockets itself,
// the abandoned transfer is aborted, and the engine serves later calls.
TEST_F(WaitingThread, ABlockingCallersTimeOutEndsItsWait) {
  blocking::Options options;
  options.timeout = 200ms;
  auto client = blocking::Client::create(options);
  try {
    client.get(server->url("/slow-head"));
    ADD_FAILURE() << "no time-out";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Timeout) << e.what();
  }
  EXPECT_EQ(client.get(server->url("/json")).body(), "{\"a\": 1}");
}

// A forked child's blocking caller drives the child's own engine: the
// parent's multi handle, last driven by this very thread, is not touched.
TEST_F(WaitingThread, AForkedChildsBlockingCallerDrivesItsOwnEngine) {
  QV_SKIP_THREADED_FORK();
  auto client = blocking::Client::create({});
  ASSERT_EQ(client.get(server->url("/json")).body(), "{\"a\": 1}");
  const int code = qv::http::testing::exit_code_in_child(
      [&] { return client.get(server->url("/json")).body() == "{\"a\": 1}" ? 0 : 1; });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(client.get(server->url("/json")).body(), "{\"a\": 1}");
}

}  // namespace
