// Test support: the Python fake HTTP server as a child process, and a
// bounded way to run a coroutine to completion.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "http/client.hpp"

extern char** environ;

namespace qv::http::testing {

namespace asio = boost::asio;

// Runs `op` on a private io_context; fails the test run after 60 s rather
// than hanging.
template <typename T>
T run(asio::awaitable<T> op) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(op), asio::use_future);
  ctx.run_for(std::chrono::seconds(60));
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("test coroutine did not finish in 60 s");
  return fut.get();
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// `python3 tests/fakes/fake_http.py --script <routes>`; stops when destroyed.
class FakeHttp {
 public:
  explicit FakeHttp(const nlohmann::json& routes) {
    script_ = fmt::format("/tmp/qv-fake-http-{}-{}.json", ::getpid(), counter()++);
    std::ofstream(script_) << nlohmann::json{{"routes", routes}}.dump();
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string script = std::string(QV_SOURCE_DIR) + "/tests/fakes/fake_http.py";
    const char* argv[] = {"python3", script.c_str(), "--script", script_.c_str(), nullptr};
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
      throw std::runtime_error("fake server did not report its port");
    }
    std::fclose(f);
  }

  ~FakeHttp() {
    ::close(stdin_);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        std::remove(script_.c_str());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::remove(script_.c_str());
  }

  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  // The requests the server has recorded so far.
  nlohmann::json requests() const {
    auto client = Client::create();
    Request req;
    req.url = url("/__fake/requests");
    auto resp = run(client.send(std::move(req)));
    return nlohmann::json::parse(resp.body);
  }

  // Polls until `pred(requests())` holds, at most 10 s.
  template <typename Pred>
  nlohmann::json wait_for(Pred pred) const {
    for (int i = 0; i < 500; ++i) {
      auto r = requests();
      if (pred(r)) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("fake server never reached the expected state");
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  int port_ = 0;
  int stdin_ = -1;
  std::string script_;
};

}  // namespace qv::http::testing
