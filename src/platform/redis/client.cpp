#include "redis/client.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "crypto/trust_roots.hpp"
#include "error/error.hpp"
#include "rt/mutex.hpp"
#include "rt/oneshot.hpp"
#include "rt/random.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "sync/fork_lock.hpp"

namespace qv::redis {

namespace {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

class Transport {
 public:
  virtual ~Transport() = default;
  // Errors come back as codes: g++ 12 mishandles exceptions thrown out of
  // an awaited socket operation.
  virtual asio::awaitable<std::size_t> read_some(asio::mutable_buffer b, boost::system::error_code& ec) = 0;
  virtual asio::awaitable<void> write(const std::string& data, boost::system::error_code& ec) = 0;
  virtual void close() noexcept = 0;
};

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(tcp::socket s) : s_(std::move(s)) {}
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer b, boost::system::error_code& ec) override {
    const std::size_t n = co_await s_.async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
    co_return n;
  }
  asio::awaitable<void> write(const std::string& data, boost::system::error_code& ec) override {
    co_await asio::async_write(s_, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  }
  void close() noexcept override {
    boost::system::error_code ignored;
    s_.close(ignored);
  }

 private:
  tcp::socket s_;
};

class TlsTransport final : public Transport {
 public:
  TlsTransport(std::unique_ptr<ssl::context> ctx, tcp::socket s) : ctx_(std::move(ctx)), s_(std::move(s), *ctx_) {}
  ssl::stream<tcp::socket>& stream() { return s_; }
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer b, boost::system::error_code& ec) override {
    const std::size_t n = co_await s_.async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
    co_return n;
  }
  asio::awaitable<void> write(const std::string& data, boost::system::error_code& ec) override {
    co_await asio::async_write(s_, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  }
  void close() noexcept override {
    boost::system::error_code ignored;
    s_.lowest_layer().close(ignored);
  }

 private:
  std::unique_ptr<ssl::context> ctx_;
  ssl::stream<tcp::socket> s_;
};

RedisError describe(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated)
    return io_error("Connection closed by the server");
  if (ec == asio::error::operation_aborted) return io_error("Connection reset while a request was in flight");
  return io_error(ec.message());
}

RedisError server_error(const Reply& r) { return RedisError("An error was signalled by the server", "ResponseError", r.text); }

struct Slot {
  bool done = false;
  Reply reply;
  std::exception_ptr error;
  std::uint64_t generation = 0;

  void fail(std::exception_ptr e) {
    if (done) return;
    done = true;
    error = std::move(e);
  }
};

}  // namespace

// Touched only by coroutines on `strand`, so a TLS stream sees one reader and
// one writer at a time on one thread.
struct Connection::State {
  explicit State(RedisUrl u)
      : url(std::move(u)), strand(asio::make_strand(asio::any_io_executor(rt::context().get_executor()))) {}

  RedisUrl url;
  // The socket and the strand's runtime belong to the process that connected.
  std::uint64_t fork_generation = sync::fork_generation();
  asio::strand<asio::any_io_executor> strand;
  rt::Mutex write_mu;  // commands go out whole and in order
  rt::Mutex read_mu;   // the holder reads replies for everyone until its own comes
  std::shared_ptr<Transport> transport;
  std::uint64_t generation = 0;
  std::deque<std::shared_ptr<Slot>> pending;  // sent, reply not yet read; oldest first
  ReplyReader reader;

  // Drops the connection: every request in flight fails with `e` and the
  // next request opens a new one.
  void fail_all(std::exception_ptr e) {
    for (auto& slot : pending) slot->fail(e);
    pending.clear();
    if (transport) transport->close();
    transport.reset();
    reader.reset();
    ++generation;
  }
};

namespace {

using State = Connection::State;

// Bytes that arrive after the connection was dropped belong to nobody.
asio::awaitable<Reply> read_one(State& st, Transport& t, std::uint64_t gen) {
  for (;;) {
    if (std::optional<Reply> r = st.reader.next()) co_return std::move(*r);
    char chunk[16384];
    boost::system::error_code ec;
    const std::size_t n = co_await t.read_some(asio::buffer(chunk), ec);
    if (st.generation != gen) throw io_error("Connection reset while a request was in flight");
    if (ec) throw describe(ec);
    st.reader.append(std::string_view(chunk, n));
  }
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::unique_ptr<ssl::context> client_context() {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  crypto::load_trust_roots(SSL_CTX_get_cert_store(ctx->native_handle()));
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// One attempt: address, connection, TLS when asked, then the hand-shake the
// URL asks for. Runs under the connection's lock.
asio::awaitable<void> open_once(State& st) {
  st.reader.reset();
  std::shared_ptr<Transport> transport;
  boost::system::error_code ec;
  tcp::resolver resolver(rt::context());
  auto endpoints = co_await resolver.async_resolve(st.url.host, std::to_string(st.url.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw describe(ec);
  tcp::socket sock(rt::context());
  co_await asio::async_connect(sock, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw describe(ec);
  sock.set_option(tcp::no_delay(true), ec);
  if (st.url.tls) {
    auto tls = std::make_shared<TlsTransport>(client_context(), std::move(sock));
    SSL* h = tls->stream().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(h);
    if (is_ip_literal(st.url.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, st.url.host.c_str());
    } else {
      SSL_set_tlsext_host_name(h, st.url.host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, st.url.host.c_str(), 0);
    }
    co_await tls->stream().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      tls->close();
      throw describe(ec);
    }
    transport = std::move(tls);
  } else {
    transport = std::make_shared<TcpTransport>(std::move(sock));
  }
  std::vector<std::vector<std::string>> hello;
  if (st.url.protocol == 3) {
    std::vector<std::string> cmd = {"HELLO", "3"};
    if (st.url.password) cmd.insert(cmd.end(), {"AUTH", st.url.username.value_or("default"), *st.url.password});
    hello.push_back(std::move(cmd));
  } else if (st.url.password) {
    std::vector<std::string> cmd = {"AUTH"};
    if (st.url.username) cmd.push_back(*st.url.username);
    cmd.push_back(*st.url.password);
    hello.push_back(std::move(cmd));
  }
  if (st.url.db != 0) hello.push_back({"SELECT", std::to_string(st.url.db)});
  // A port that accepts connections is not yet a server that answers: with
  // nothing else to ask, one PING shows it does (whatever it replies).
  const bool ping = hello.empty();
  if (ping) hello.push_back({"PING"});
  std::exception_ptr failure;
  for (const auto& cmd : hello) {
    const std::string wire = encode_command(cmd);
    co_await transport->write(wire, ec);
    if (ec) {
      failure = std::make_exception_ptr(describe(ec));
      break;
    }
    std::optional<Reply> r;
    try {
      auto reading = read_one(st, *transport, st.generation);
      r = co_await std::move(reading);
    } catch (const RedisError&) {
      failure = std::current_exception();
      break;
    }
    if (r->type == Reply::Type::Error && !ping) {
      failure = std::make_exception_ptr(server_error(*r));
      break;
    }
  }
  if (failure) {
    transport->close();
    std::rethrow_exception(failure);
  }
  st.transport = std::move(transport);
  ++st.generation;
}

}  // namespace

std::vector<std::chrono::milliseconds> RetryPolicy::waits() const {
  std::vector<std::chrono::milliseconds> out;
  std::chrono::milliseconds w = first_wait;
  for (unsigned i = 0; i < retries; ++i) {
    out.push_back(std::min(w, max_wait));
    w = std::min(w * factor, max_wait);
  }
  return out;
}

namespace {

asio::awaitable<void> connect_with_retries(std::shared_ptr<State> st, RetryPolicy policy) {
  const std::vector<std::chrono::milliseconds> waits = policy.waits();
  const rt::Clock::time_point end = rt::now() + std::chrono::duration_cast<rt::Clock::duration>(policy.budget);
  for (std::size_t attempt = 0;; ++attempt) {
    std::exception_ptr failed;
    {
      rt::MutexGuard guard = co_await st->write_mu.lock();
      try {
        auto once = open_once(*st);
        co_await rt::with_deadline(std::max(end - rt::now(), rt::Clock::duration::zero()), std::move(once));
      } catch (const RedisError&) {
        failed = std::current_exception();
      } catch (const qv::Error& e) {
        if (e.kind() != qv::ErrorKind::Timeout) throw;
        failed = std::make_exception_ptr(io_error("Connection attempt timed out"));
      }
    }
    if (!failed) co_return;
    if (attempt >= waits.size()) std::rethrow_exception(failed);
    const double stretch = 1.0 + rt::random_double();
    const auto wait = std::chrono::duration_cast<rt::Clock::duration>(waits[attempt] * stretch);
    // A retry that could not begin within the budget is not made.
    if (rt::now() + wait >= end) std::rethrow_exception(failed);
    co_await rt::sleep(wait);
  }
}

}  // namespace

namespace {

// Requests are pipelined: a command is written as soon as the previous one
// is out, and replies are matched to the requests in the order they were sent.
asio::awaitable<Reply> request_locked(std::shared_ptr<State> st, std::string wire) {
  auto slot = std::make_shared<Slot>();
  {
    rt::MutexGuard writing = co_await st->write_mu.lock();
    // After a drop the next request reconnects, with one attempt.
    if (!st->transport) co_await open_once(*st);
    std::shared_ptr<Transport> t = st->transport;
    slot->generation = st->generation;
    st->pending.push_back(slot);
    boost::system::error_code ec;
    co_await t->write(wire, ec);
    if (ec && st->generation == slot->generation) st->fail_all(std::make_exception_ptr(describe(ec)));
  }
  if (!slot->done) {
    rt::MutexGuard reading = co_await st->read_mu.lock();
    while (!slot->done) {
      std::shared_ptr<Transport> t = st->transport;
      const std::uint64_t gen = st->generation;
      if (!t || gen != slot->generation) {
        slot->fail(std::make_exception_ptr(io_error("Connection lost before the reply")));
        break;
      }
      std::optional<Reply> r;
      std::exception_ptr failure;
      try {
        auto next = read_one(*st, *t, gen);
        r = co_await std::move(next);
      } catch (const RedisError&) {
        failure = std::current_exception();  // a broken connection or a protocol violation resets it
      }
      if (st->generation != gen) continue;
      if (!failure && r->type == Reply::Type::Push) continue;  // nothing is subscribed; out-of-band news is dropped
      if (!failure && st->pending.empty()) failure = std::make_exception_ptr(parse_error("reply without a request"));
      if (failure) {
        st->fail_all(failure);
        continue;
      }
      std::shared_ptr<Slot> front = std::move(st->pending.front());
      st->pending.pop_front();
      front->reply = std::move(*r);
      front->done = true;
    }
  }
  if (slot->error) std::rethrow_exception(slot->error);
  co_return std::move(slot->reply);
}

struct Outcome {
  std::optional<Reply> reply;
  std::shared_ptr<Connection::State> opened;
  std::exception_ptr error;
};

// The socket work runs as a task on the connection's strand, never on a
// caller's own block_on context: that context ends with its thread, and a
// socket's completions must not outlive it.
asio::awaitable<void> run_request(std::shared_ptr<State> st, std::string wire, rt::OneshotSender<Outcome> tx) {
  Outcome out;
  try {
    auto op = request_locked(st, std::move(wire));
    out.reply = co_await std::move(op);
  } catch (...) {
    out.error = std::current_exception();
  }
  tx.send(std::move(out));
}

asio::awaitable<void> run_connect(std::shared_ptr<State> st, RetryPolicy policy, rt::OneshotSender<Outcome> tx) {
  Outcome out;
  try {
    auto op = connect_with_retries(st, policy);
    co_await std::move(op);
    out.opened = st;
  } catch (...) {
    out.error = std::current_exception();
  }
  tx.send(std::move(out));
}

template <class Spawn>
asio::awaitable<Outcome> on_strand(const std::shared_ptr<State>& st, Spawn start) {
  auto channel = rt::oneshot<Outcome>();
  rt::OneshotReceiver<Outcome> rx = std::move(channel.second);
  asio::awaitable<void> task = start(std::move(channel.first));
  asio::co_spawn(st->strand, std::move(task), asio::detached);
  auto receiving = rx.recv();
  std::optional<Outcome> out = co_await std::move(receiving);
  if (!out) throw io_error("Connection task ended without an answer");
  if (out->error) std::rethrow_exception(out->error);
  co_return std::move(*out);
}

}  // namespace

asio::awaitable<std::shared_ptr<Connection>> Connection::connect(std::string url, RetryPolicy policy) {
  RedisUrl parsed = parse_url(url);
  auto st = std::make_shared<State>(std::move(parsed));
  auto start = [st, policy](rt::OneshotSender<Outcome> tx) mutable { return run_connect(st, policy, std::move(tx)); };
  auto op = on_strand(st, std::move(start));
  Outcome out = co_await std::move(op);
  co_return std::shared_ptr<Connection>(new Connection(std::move(out.opened)));
}

asio::awaitable<Reply> Connection::request(std::vector<std::string> args) const {
  std::shared_ptr<State> st = state_;
  if (st->fork_generation != sync::fork_generation())
    throw RedisError("A forked child cannot use its parent's connection", "IoError",
                     sync::after_fork_refusal("the Redis connection"));
  auto start = [st, wire = encode_command(args)](rt::OneshotSender<Outcome> tx) mutable {
    return run_request(st, std::move(wire), std::move(tx));
  };
  auto op = on_strand(st, std::move(start));
  Outcome out = co_await std::move(op);
  co_return std::move(*out.reply);
}

Connection::~Connection() {
  // An abandoned request may still be running on the strand: close there.
  std::shared_ptr<State> st = state_;
  // In a forked child the socket is the parent's too: left open, and the
  // strand's runtime is not this process's.
  if (st->fork_generation != sync::fork_generation()) {
    new std::shared_ptr<State>(std::move(st));
    return;
  }
  asio::post(st->strand, [st] {
    if (st->transport) st->transport->close();
  });
}

}  // namespace qv::redis
