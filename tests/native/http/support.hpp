// Test support: the Python fakes of tests/fakes as child processes (the
// generic HTTP fake among them), and a bounded way to run a coroutine to
// completion. The provider and Bedrock tests use it too.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"

extern char** environ;

namespace qv::http::testing {

namespace asio = boost::asio;

// Runs `op` on this thread's private io_context; fails the test run after
// 60 s rather than hanging. The context is kept for the next run: the thread
// that posted the last completion may still be signalling it.
template <typename T>
T run(asio::awaitable<T> op) {
  thread_local asio::io_context ctx;
  ctx.restart();
  auto fut = asio::co_spawn(ctx, std::move(op), asio::use_future);
  ctx.run_for(std::chrono::seconds(60));
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("test coroutine did not finish in 60 s");
  return fut.get();
}

// Runs `body` in a forked child, which a hang ends after 20 s, and returns
// its exit code: `body`'s result, 2 for an exception, -1 for no normal exit.
inline int exit_code_in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    alarm(20);
    int code = 2;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// `python3 tests/fakes/<script> <args...>` as a child process: a fake that
// prints "PORT <n>" once it listens and serves until its standard input
// closes. Destroying it closes that input and waits 2 s before killing it.
class FakeProcess {
 public:
  explicit FakeProcess(const std::string& script, const std::vector<std::string>& args = {}) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string path = std::string(QV_SOURCE_DIR) + "/tests/fakes/" + script;
    std::vector<const char*> argv{"python3", path.c_str()};
    for (const auto& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      throw std::runtime_error("cannot start python3");
    }
    stdin_ = in[1];
    // The port line, waiting at most 20 s for it.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) == 1) {
      char buf[64];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (std::sscanf(line.c_str(), "PORT %d", &port_) != 1) {
      stop();
      throw std::runtime_error(script + " did not report its port");
    }
  }

  ~FakeProcess() { stop(); }

  FakeProcess(const FakeProcess&) = delete;
  FakeProcess& operator=(const FakeProcess&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  void stop() {
    ::close(stdin_);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int stdin_ = -1;
};

// `python3 tests/fakes/fake_http.py --script <routes>`; stops when destroyed.
// Another fake of that folder that takes the same --script runs the same way.
class FakeHttp {
 public:
  explicit FakeHttp(const nlohmann::json& routes, const std::string& fake = "fake_http.py")
      : script_{write_script(routes)}, process_(fake, {"--script", script_.path}) {}

  int port() const { return process_.port(); }
  std::string url(std::string_view path = "") const { return process_.url(path); }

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
  // Removed once the process (declared after it) has stopped.
  struct ScriptFile {
    std::string path;
    ~ScriptFile() { std::remove(path.c_str()); }
  };

  static std::string write_script(const nlohmann::json& routes) {
    static int counter = 0;
    std::string path = fmt::format("/tmp/qv-fake-http-{}-{}.json", ::getpid(), counter++);
    std::ofstream(path) << nlohmann::json{{"routes", routes}}.dump();
    return path;
  }

  ScriptFile script_;
  FakeProcess process_;
};

// A test suite that shares one fake server, started from `Routes::routes()`.
template <class Routes>
class FakeHttpSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new FakeHttp(Routes::routes()); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static inline FakeHttp* server = nullptr;
};

}  // namespace qv::http::testing
