// Test support for the service clients: a service fake from tests/fakes
// scripted by scenario name, the bounded coroutine runner of the HTTP tests
// and helpers that drain streams.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/model.hpp"
#include "http/client.hpp"
#include "trace/trace.hpp"

#include "../http/support.hpp"

namespace qv::providers::testing {

namespace asio = boost::asio;
using Json = nlohmann::json;

using http::testing::run;

// A message of `role` holding `parts`.
inline core::Message with_parts(core::Role role, std::vector<core::ContentPart> parts, bool cache = false) {
  core::Message m;
  m.role = role;
  m.content = std::move(parts);
  m.cache = cache;
  return m;
}

// Runs `op` and returns the qv::Error it throws; fails the test when it
// succeeds or throws something else.
template <typename T>
qv::Error run_error(asio::awaitable<T> op) {
  try {
    run(std::move(op));
  } catch (const qv::Error& e) {
    return e;
  }
  ADD_FAILURE() << "expected a qv::Error";
  return qv::Error::other("no error");
}

// The qv::Error that `f()` throws; fails the test when it throws none.
template <typename F>
qv::Error thrown(F&& f) {
  try {
    f();
  } catch (const qv::Error& e) {
    return e;
  }
  ADD_FAILURE() << "expected a qv::Error";
  return qv::Error::other("no error");
}

// One stream item: an event or an error.
using Item = std::variant<core::ChatStreamEvent, qv::Error>;

// Opens the stream and pulls it to its end (at most `limit` items); the end
// must stay the end on the next pull.
inline asio::awaitable<std::vector<Item>> drain(asio::awaitable<core::ChatStreamPtr> open, std::size_t limit = 10000) {
  core::ChatStreamPtr stream = co_await std::move(open);
  std::vector<Item> items;
  while (items.size() < limit) {
    std::optional<qv::Error> failure;
    try {
      auto ev = co_await stream->next();
      if (!ev) break;
      items.emplace_back(std::move(*ev));
      continue;
    } catch (const qv::Error& e) {
      failure = e;
    }
    items.emplace_back(std::move(*failure));
  }
  auto after = co_await stream->next();
  if (after) throw std::runtime_error("stream yielded an item after its end");
  co_return items;
}

// The items of a stream that the client's total timeout cuts while the fake
// pauses between events. `attempt(timeout, gap)` scripts the fake with `gap`
// seconds between events and drains a stream under `timeout`. The timeout
// covers the reply head too, which a loaded machine may deliver after it: the
// open then fails with "send: ..." before any of the body was tried, and the
// attempt is repeated with the timeout and the gap doubled.
inline std::vector<Item> stream_past_total_timeout(
    const std::function<std::vector<Item>(std::chrono::milliseconds timeout, double gap)>& attempt) {
  for (std::chrono::milliseconds timeout(600);; timeout *= 2) {
    try {
      // Half the timeout between events: the body always outlasts it.
      return attempt(timeout, static_cast<double>(timeout.count()) / 2000.0);
    } catch (const qv::Error& e) {
      if (e.detail().rfind("send: ", 0) != 0 || timeout >= std::chrono::seconds(20)) throw;
    }
  }
}

inline const core::ChatStreamEvent::Delta* as_delta(const Item& item) {
  auto* ev = std::get_if<core::ChatStreamEvent>(&item);
  return ev ? ev->as_delta() : nullptr;
}
inline const core::ChatStreamEvent::ToolCallDelta* as_tool_delta(const Item& item) {
  auto* ev = std::get_if<core::ChatStreamEvent>(&item);
  return ev ? ev->as_tool_call_delta() : nullptr;
}
inline const core::ChatStreamEvent::Done* as_done(const Item& item) {
  auto* ev = std::get_if<core::ChatStreamEvent>(&item);
  return ev ? ev->as_done() : nullptr;
}
inline const qv::Error* as_error(const Item& item) { return std::get_if<qv::Error>(&item); }

// The texts of the Delta items, in order.
inline std::vector<std::string> delta_texts(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    if (auto* d = as_delta(item)) out.push_back(d->text);
  return out;
}

// A service fake (`python3 tests/fakes/<name>_fake.py`) for the whole test
// suite; it stops when destroyed.
class ServiceFake {
 public:
  explicit ServiceFake(const std::string& name) : process_(name + "_fake.py") {}

  std::string url(std::string_view path = "") const { return process_.url(path); }

  // Scripts `path` with the fake's named scenario; `reply` adds or replaces
  // reply fields (status, sse_delay, drip_delay, abort_after...).
  void scenario(std::string_view path, std::string_view name, Json args = Json::object(),
                Json reply = Json::object()) const {
    control("/__fake/scenario",
            Json{{"path", path}, {"scenario", name}, {"args", std::move(args)}, {"reply", std::move(reply)}});
  }

  // Scripts `path` with raw reply fields.
  void route(std::string_view path, Json reply) const {
    reply["method"] = "POST";
    reply["path"] = path;
    control("/__fake/routes", Json{{"routes", Json::array({std::move(reply)})}});
  }

  void reset() const { control("/__fake/reset", Json::object()); }

  Json requests() const {
    http::Request req;
    req.url = url("/__fake/requests");
    auto resp = run(client().send(std::move(req)));
    return Json::parse(resp.body);
  }

  // The one request recorded since the last reset.
  Json only_request() const {
    Json r = requests();
    if (r.size() != 1) throw std::runtime_error(fmt::format("expected one request, got {}", r.size()));
    return r[0];
  }

 private:
  static const http::Client& client() {
    static http::Client c = http::Client::create();
    return c;
  }

  void control(std::string_view path, const Json& body) const {
    http::Request req;
    req.method = "POST";
    req.url = url(path);
    req.headers.push_back({"content-type", "application/json"});
    req.body = body.dump();
    auto resp = run(client().send(std::move(req)));
    if (resp.status != 200) throw std::runtime_error("fake control failed: " + resp.body);
  }

  http::testing::FakeProcess process_;
};

// The name of a fake as a template argument.
template <std::size_t N>
struct FakeName {
  constexpr FakeName(const char (&name)[N]) { std::copy_n(name, N, text); }
  char text[N];
};

// The base of a test suite that shares one service fake
// (tests/fakes/<Name>_fake.py): started before the suite's first test, reset
// before each test, stopped after the last.
template <FakeName Name>
class ServiceFakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = std::make_unique<ServiceFake>(Name.text); }
  static void TearDownTestSuite() { fake_.reset(); }
  void SetUp() override { fake_->reset(); }

  static inline std::unique_ptr<ServiceFake> fake_;
};

// Captures trace events while alive.
class TraceCapture {
 public:
  TraceCapture()
      : capture_(std::make_shared<trace::CaptureSubscriber>(trace::Level::Trace)), scope_(capture_) {}
  std::vector<trace::CaptureSubscriber::Captured> events() const { return capture_->events(); }

 private:
  std::shared_ptr<trace::CaptureSubscriber> capture_;
  trace::ScopedSubscriber scope_;
};

}  // namespace qv::providers::testing
