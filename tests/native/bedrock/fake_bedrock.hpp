// Test support: tests/fakes/bedrock_fake.py as a child process, scripted
// over its control endpoints, and a bounded way to run a coroutine.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crypto/encoding.hpp"
#include "http/client.hpp"
#include "rt/runtime.hpp"

#include "../http/support.hpp"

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
  FakeBedrock() : process_("bedrock_fake.py"), client_(std::make_unique<http::Client>(http::Client::create({}))) {}

  std::string base_url() const { return process_.url(); }
  int port() const { return process_.port(); }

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
  http::testing::FakeProcess process_;
  std::unique_ptr<http::Client> client_;
};

// `bytes` split into pieces of `n` bytes.
inline std::vector<std::string> split_every(const std::string& bytes, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < bytes.size(); i += n) out.push_back(bytes.substr(i, n));
  return out;
}

}  // namespace qv::providers::bedrock::testing
