// Concurrent JSON POSTs through the native client, and the loopback server
// both clients of the script are measured against.
//
//   bench_http serve [threads]     prints the port, serves until stdin closes
//   bench_http client <port> <concurrency> <rounds> <body-bytes>
//
// The server is a minimal HTTP/1.1 keep-alive responder on Asio: it reads
// the head and Content-Length bytes of body and answers a fixed JSON reply.
#include <iostream>
#include <thread>

#include <boost/asio.hpp>

#include "common.hpp"
#include "http/client.hpp"
#include "rt/runtime.hpp"
#include "rt/task_set.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const std::string kReplyBody =
    R"({"id":"chatcmpl-bench","object":"chat.completion","model":"bench","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":12,"completion_tokens":1,"total_tokens":13}})";

const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(kReplyBody.size()) + "\r\nConnection: keep-alive\r\n\r\n" + kReplyBody;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Value of header `name` (lower case) in the head, or empty.
std::string_view header_value(std::string_view head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    std::size_t start = pos + 2;
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    if (line.size() > name.size() && line[name.size()] == ':') {
      bool same = true;
      for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(line[i]) == name[i];
      if (same) {
        std::string_view v = line.substr(name.size() + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return v;
      }
    }
    pos = end;
  }
  return {};
}

asio::awaitable<void> session(tcp::socket sock) {
  std::string buf;
  char tmp[16384];
  try {
    sock.set_option(tcp::no_delay(true));
    for (;;) {
      std::size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        auto op = sock.async_read_some(asio::buffer(tmp), asio::use_awaitable);
        std::size_t n = co_await std::move(op);
        buf.append(tmp, n);
      }
      std::string_view head(buf.data(), head_end);
      std::size_t length = 0;
      std::string_view cl = header_value(head, "content-length");
      for (char c : cl) length = length * 10 + static_cast<std::size_t>(c - '0');
      if (header_value(head, "expect") == "100-continue") {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto op = asio::async_write(sock, asio::buffer(kContinue), asio::use_awaitable);
        co_await std::move(op);
      }
      const std::size_t need = head_end + 4 + length;
      while (buf.size() < need) {
        auto op = sock.async_read_some(asio::buffer(tmp), asio::use_awaitable);
        std::size_t n = co_await std::move(op);
        buf.append(tmp, n);
      }
      buf.erase(0, need);
      auto op = asio::async_write(sock, asio::buffer(kReply), asio::use_awaitable);
      co_await std::move(op);
    }
  } catch (const std::exception&) {
    // peer closed
  }
}

asio::awaitable<void> acceptor_loop(tcp::acceptor& acceptor) {
  for (;;) {
    auto op = acceptor.async_accept(asio::use_awaitable);
    tcp::socket sock = co_await std::move(op);
    auto exec = sock.get_executor();
    asio::co_spawn(exec, session(std::move(sock)), asio::detached);
  }
}

int serve(int threads) {
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(4096);
  std::cout << acceptor.local_endpoint().port() << std::endl;
  asio::co_spawn(ctx, acceptor_loop(acceptor), asio::detached);
  auto guard = asio::make_work_guard(ctx);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  ctx.stop();
  for (auto& t : pool) t.join();
  return 0;
}

asio::awaitable<int> post_one(qv::http::Client client, qv::http::Request request) {
  auto op = client.send(std::move(request));
  qv::http::Response r = co_await std::move(op);
  co_return r.body.size() == kReplyBody.size() ? r.status : -1;
}

asio::awaitable<int> burst(qv::http::Client client, std::string url, std::string body, int concurrency) {
  qv::rt::TaskSet<int> set;
  for (int i = 0; i < concurrency; ++i) {
    qv::http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers.push_back({"content-type", "application/json"});
    req.body = body;
    set.spawn(post_one(client, std::move(req)));
  }
  int ok = 0;
  while (auto j = co_await set.join_next()) {
    if (j->ok() && j->value() == 200) ++ok;
  }
  co_return ok;
}

int client(int port, int concurrency, int rounds, std::size_t body_bytes) {
  qv::http::ClientConfig cfg;
  cfg.timeout = std::chrono::seconds(30);
  auto client = qv::http::Client::create(cfg);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  std::string body = R"({"model":"bench","messages":[{"role":"user","content":")";
  while (body.size() + 4 < body_bytes) body.push_back('x');
  body += "\"}]}";

  nlohmann::json times = nlohmann::json::array(), oks = nlohmann::json::array(), rss = nlohmann::json::array();
  const long rss_start = bench::current_rss_kb();
  for (int r = 0; r < rounds; ++r) {
    double t0 = bench::now_s();
    int ok = qv::rt::block_on(burst(client, url, body, concurrency));
    times.push_back(bench::now_s() - t0);
    oks.push_back(ok);
    rss.push_back(bench::current_rss_kb());
  }
  nlohmann::json out = {{"times", times},
                        {"ok", oks},
                        {"rss_kb", rss},
                        {"rss_start_kb", rss_start},
                        {"peak_rss_kb", bench::peak_rss_kb()}};
  std::cout << out.dump() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return serve(argc > 2 ? std::stoi(argv[2]) : 2);
  if (mode == "client" && argc >= 6)
    return client(std::stoi(argv[2]), std::stoi(argv[3]), std::stoi(argv[4]), std::stoul(argv[5]));
  std::cerr << "usage: bench_http serve [threads] | client <port> <concurrency> <rounds> <body-bytes>\n";
  return 2;
}
