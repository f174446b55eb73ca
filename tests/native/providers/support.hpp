// Test support for the service clients: a service fake from tests/fakes as a
// child process scripted by scenario name, a bounded coroutine runner and
// helpers that drain streams.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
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

extern char** environ;

namespace qv::providers::testing {

namespace asio = boost::asio;
using Json = nlohmann::json;

// Runs `op` on a private io_context; gives up after 60 s rather than hanging.
template <typename T>
T run(asio::awaitable<T> op) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(op), asio::use_future);
  ctx.run_for(std::chrono::seconds(60));
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("test coroutine did not finish in 60 s");
  return fut.get();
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
  explicit ServiceFake(const std::string& name) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string script = std::string(QV_SOURCE_DIR) + "/tests/fakes/" + name + "_fake.py";
    const char* argv[] = {"python3", script.c_str(), nullptr};
    int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start python3");
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {};
    if (!std::fgets(line, sizeof line, f) || std::sscanf(line, "PORT %d", &port_) != 1) {
      std::fclose(f);
      throw std::runtime_error("fake service did not report its port");
    }
    std::fclose(f);
  }

  ~ServiceFake() {
    ::close(stdin_);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  ServiceFake(const ServiceFake&) = delete;
  ServiceFake& operator=(const ServiceFake&) = delete;

  std::string url(std::string_view path = "") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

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

  pid_t pid_ = -1;
  int port_ = 0;
  int stdin_ = -1;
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
