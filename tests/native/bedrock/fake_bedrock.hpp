// Test support: tests/fakes/bedrock_fake.py as a child process, scripted
// over its control endpoints, and a bounded way to run a coroutine.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crypto/encoding.hpp"
#include "http/client.hpp"
#include "rt/runtime.hpp"

extern char** environ;

namespace qv::providers::bedrock::testing {

namespace asio = boost::asio;
using Json = nlohmann::json;

// Runs `op` to completion on the shared runtime. Every request in these
// tests carries a client time limit, so nothing can hang for long.
template <class T>
T run(asio::awaitable<T> op) {
  return rt::block_on(std::move(op));
}

class FakeBedrock {
 public:
  FakeBedrock() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string script = std::string(QV_SOURCE_DIR) + "/tests/fakes/bedrock_fake.py";
    const char* argv[] = {"python3", script.c_str(), nullptr};
    const int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start python3");
    stdin_ = in[1];
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) == 1) {
      char buf[64];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (std::sscanf(line.c_str(), "PORT %d", &port_) != 1) throw std::runtime_error("fake did not report its port");
    client_ = std::make_unique<http::Client>(http::Client::create({}));
  }

  ~FakeBedrock() {
    ::close(stdin_);  // the fake exits when its input closes
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  int port() const { return port_; }

  Json control(const std::string& method, const std::string& path, const Json& body = nullptr) {
    http::Request req;
    req.method = method;
    req.url = base_url() + path;
    if (!body.is_null()) {
      req.body = body.dump();
      req.headers.push_back({"content-type", "application/json", false});
    }
    const http::Response r = run(client_->send(std::move(req)));
    if (r.status != 200) throw std::runtime_error("fake control failed: " + r.body);
    return Json::parse(r.body);
  }

  void reset() { control("POST", "/__fake/reset", Json::object()); }

  // A whole JSON reply.
  void route_json(const std::string& path, const Json& reply, int status = 200) {
    control("POST", "/__fake/bedrock/route",
            {{"path", path}, {"reply", {{"status", status}, {"body", reply.dump()},
                                       {"headers", {{"Content-Type", "application/json"}}}}}});
  }
  void route_text(const std::string& path, const std::string& body, int status) {
    control("POST", "/__fake/bedrock/route", {{"path", path}, {"reply", {{"status", status}, {"body", body}}}});
  }
  // A chunked binary body, one chunk per element.
  void route_chunks(const std::string& path, const std::vector<std::string>& chunks, Json extra = Json::object()) {
    Json list = Json::array();
    for (const auto& c : chunks) list.push_back(crypto::base64_encode(c));
    extra["status"] = 200;
    extra["chunks_b64"] = std::move(list);
    extra["headers"] = {{"Content-Type", "application/vnd.amazon.eventstream"}};
    control("POST", "/__fake/bedrock/route", {{"path", path}, {"reply", extra}});
  }

  Json requests() { return control("GET", "/__fake/requests"); }
  Json verify(const std::string& secret, const std::optional<std::string>& token = std::nullopt) {
    Json spec = {{"secret", secret}};
    if (token) spec["token"] = *token;
    return control("POST", "/__fake/bedrock/verify", spec);
  }
  Json events() { return control("GET", "/__fake/bedrock/events"); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::unique_ptr<http::Client> client_;
};

// `bytes` split into pieces of `n` bytes.
inline std::vector<std::string> split_every(const std::string& bytes, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < bytes.size(); i += n) out.push_back(bytes.substr(i, n));
  return out;
}

}  // namespace qv::providers::bedrock::testing
