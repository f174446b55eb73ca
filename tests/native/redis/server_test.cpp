// The client against a redis-server of its own (skipped when none is
// installed): refused logins and unverifiable TLS fail without retrying
// under a policy of no retries, and a policy's waits are kept.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <thread>

#include <boost/asio/write.hpp>

#include <boost/asio/ip/tcp.hpp>

#include "redis/client.hpp"
#include "rt/rt.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv::redis;

int free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

class Server {
 public:
  Server(std::vector<std::string> extra, int port) : port_(port) {
    std::vector<std::string> args = {"redis-server", "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                                     "--dir", dir_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      freopen("/dev/null", "w", stdout);
      execvp("redis-server", argv.data());
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  static fs::path make_dir() {
    char tmpl[] = "/tmp/qv-redis-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }
  fs::path dir_ = make_dir();
  int port_;
  pid_t pid_ = -1;
};

std::string fails(const std::string& url, RetryPolicy policy = RetryPolicy{0}) {
  try {
    qv::rt::block_on(Connection::connect(url, policy));
  } catch (const RedisError& e) {
    return e.what();
  }
  return "";
}

TEST(RedisServer, RefusedLoginsFailOnceWithoutRetries) {
  if (!have("redis-server")) GTEST_SKIP() << "redis-server not installed";
  const int port = free_port();
  Server srv({"--port", std::to_string(port), "--requirepass", "right"}, port);
  const std::string base = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(fails("redis://:right@" + base), "");
  const std::string wrong = fails("redis://:wrong@" + base);
  EXPECT_NE(wrong.find("WRONGPASS"), std::string::npos) << wrong;
  EXPECT_EQ(wrong.find("wrong@"), std::string::npos);
  EXPECT_NE(fails("redis://:wrong@" + base + "?protocol=3"), "");
  EXPECT_NE(fails("redis://:right@" + base + "/99"), "");  // no such database
  // Two retries of 50 ms: at least 100 ms pass before the failure.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(fails("redis://:wrong@" + base, RetryPolicy{2, std::chrono::milliseconds(50), 1,
                                                        std::chrono::milliseconds(50)}), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST(RedisServer, TlsIsVerifiedAgainstTheRootsAndTheHostName) {
  if (!have("redis-server") || !have("openssl")) GTEST_SKIP() << "redis-server or openssl not installed";
  const fs::path d = Server::make_dir();
  const std::string q = "'" + d.string() + "'";
  const std::string script =
      "cd " + q + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj '/CN=test CA'"
      " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost"
      " && printf 'subjectAltName=DNS:localhost\\n' > san.ext"
      " && openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2 -extfile san.ext";
  ASSERT_EQ(std::system((script + " >/dev/null 2>&1").c_str()), 0);
  const int port = free_port();
  Server srv({"--port", "0", "--tls-port", std::to_string(port), "--tls-cert-file", (d / "srv.crt").string(),
              "--tls-key-file", (d / "srv.key").string(), "--tls-ca-cert-file", (d / "ca.crt").string(),
              "--tls-auth-clients", "no"},
             port);
  const std::string p = std::to_string(port);
  unsetenv("SSL_CERT_FILE");
  EXPECT_NE(fails("rediss://localhost:" + p), "");  // an unknown CA is refused
  setenv("SSL_CERT_FILE", (d / "ca.crt").c_str(), 1);
  EXPECT_EQ(fails("rediss://localhost:" + p), "");
  // The certificate names localhost only: the same server by its address is refused.
  const std::string by_ip = fails("rediss://127.0.0.1:" + p);
  EXPECT_NE(by_ip.find("certificate verify failed"), std::string::npos) << by_ip;
  // Plain text to the TLS port: the connect's PING gets no answer, so the connect fails.
  EXPECT_NE(fails("redis://localhost:" + p), "");
  unsetenv("SSL_CERT_FILE");
  fs::remove_all(d);
}

TEST(RedisServer, NothingListeningFailsAfterThePolicy) {
  const int port = free_port();
  const std::string text = fails("redis://127.0.0.1:" + std::to_string(port));
  EXPECT_NE(text.find("- IoError"), std::string::npos) << text;
}

}  // namespace

namespace {

// A peer that answers nothing until two commands have arrived: only a
// pipelining client gets both replies.
TEST(RedisPipeline, SecondCommandGoesOutBeforeTheFirstReply) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  std::atomic<bool> both_arrived{false};
  std::thread peer([&] {
    boost::asio::ip::tcp::socket s(io);
    acceptor.accept(s);
    s.non_blocking(false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string got;
    auto read_until = [&](std::size_t size) {
      while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
        char buf[256];
        boost::system::error_code ec;
        if (s.available(ec) == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        const std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
        if (ec) break;
        got.append(buf, n);
      }
    };
    boost::system::error_code ec;
    // The connect's PING, which shows the server answers.
    const std::string ping = encode_command({"PING"});
    read_until(ping.size());
    boost::asio::write(s, boost::asio::buffer(std::string("+PONG\r\n")), ec);
    const std::string one = ping + encode_command({"GET", "a"}) + encode_command({"GET", "b"});
    read_until(one.size());
    both_arrived = got.size() >= one.size();
    const std::string replies = "$1\r\nA\r\n$1\r\nB\r\n";
    boost::asio::write(s, boost::asio::buffer(replies), ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  auto conn = qv::rt::block_on(Connection::connect("redis://127.0.0.1:" + std::to_string(port), RetryPolicy{0}));
  std::string first, second;
  std::thread a([&] { first = qv::rt::block_on(conn->request({"GET", "a"})).text; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread b([&] { second = qv::rt::block_on(conn->request({"GET", "b"})).text; });
  a.join();
  b.join();
  peer.join();
  EXPECT_TRUE(both_arrived);
  EXPECT_EQ(first, "A");
  EXPECT_EQ(second, "B");
}

}  // namespace
