#include "mcp/stdio.hpp"

#include <atomic>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "proc/interactive.hpp"
#include "rt/mutex.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "sync/fork_lock.hpp"
#include "text/unicode.hpp"
#include "trace/trace.hpp"

namespace qv::mcp {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr const char* kStderrTarget = "mcp::server_stderr";

std::atomic<std::uint64_t> g_timed_lock_waits{0};

struct StdinWriter {
  rt::Mutex lock;
  std::unique_ptr<proc::PipeWriter> pipe;
};

// The wait for the writer's lock and the write itself share one limit, so a
// child that stops reading holds no request longer than its timeout.
asio::awaitable<void> write_line(StdinWriter& w, const std::string& text,
                                 std::optional<std::chrono::nanoseconds> limit) {
  const auto timed_out = [&] { return McpFailure{McpError::timeout(limit.value_or(std::chrono::nanoseconds(0)))}; };
  std::optional<rt::Clock::duration> left = limit;
  rt::MutexGuard guard;
  // A free lock is taken at once: no timer is armed (on the runtime's
  // reactor, a wake of its workers) for a wait that does not happen.
  if (auto free = w.lock.try_lock()) {
    guard = std::move(*free);
  } else if (limit) {
    g_timed_lock_waits.fetch_add(1, std::memory_order_relaxed);
    const auto deadline = rt::now() + std::chrono::duration_cast<rt::Clock::duration>(*limit);
    // The timer races the lock wait within this coroutine's own strand.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto locking = w.lock.lock();
    auto wait = timer.async_wait(asio::use_awaitable);
    auto both = std::move(locking) || std::move(wait);
    auto winner = co_await std::move(both);
    if (winner.index() == 1) throw timed_out();
    guard = std::get<0>(std::move(winner));
    left = deadline - rt::now();
    if (*left <= rt::Clock::duration::zero()) throw timed_out();
  } else {
    auto locking = w.lock.lock();
    guard = co_await std::move(locking);
  }
  try {
    auto op = w.pipe->write(text, "\n", left);
    co_await std::move(op);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    throw McpFailure{McpError::transport("write: " + e.code().message())};
  } catch (const qv::Error& e) {
    if (e.kind() == ErrorKind::Timeout) throw timed_out();
    throw;
  }
}

class StdioTransport final : public Transport {
 public:
  StdioTransport(std::unique_ptr<proc::InteractiveChild> child, std::shared_ptr<StdinWriter> writer)
      : child_(std::move(child)), writer_(std::move(writer)) {}
  // Members go in reverse order: the writer first (the child sees the end
  // of its input), then the child (killed if it is still there).
  ~StdioTransport() override {
    // A forked child shares the server with its parent: it neither closes
    // the server's input nor kills it.
    if (fork_generation_ != sync::fork_generation()) {
      (void)child_.release();
      new std::shared_ptr<StdinWriter>(std::move(writer_));
    }
  }

  asio::awaitable<void> send(std::string message, std::optional<std::uint64_t>,
                             std::optional<std::chrono::nanoseconds> limit) override {
    // The server's replies are read by the parent's runtime.
    if (fork_generation_ != sync::fork_generation())
      throw McpFailure{McpError::transport(sync::after_fork_refusal("the MCP server connection"))};
    auto op = write_line(*writer_, message, limit);
    co_await std::move(op);
  }

 private:
  std::unique_ptr<proc::InteractiveChild> child_;
  std::shared_ptr<StdinWriter> writer_;
  std::uint64_t fork_generation_ = sync::fork_generation();
};

asio::awaitable<void> answer_server(std::shared_ptr<StdinWriter> writer, std::string text) {
  try {
    auto op = write_line(*writer, text, std::chrono::nanoseconds(std::chrono::seconds(30)));
    co_await std::move(op);
  } catch (...) {
    // The child went away or stopped reading; its requests die with it.
  }
}

asio::awaitable<void> stdout_reader(std::shared_ptr<asio::posix::stream_descriptor> pipe,
                                    std::shared_ptr<Pending> pending, std::weak_ptr<StdinWriter> writer) {
  proc::LineReader lines(proc::pipe_source(pipe), kMaxLine);
  for (;;) {
    proc::LineReader::Item item;
    try {
      auto next = lines.next();
      item = co_await std::move(next);
    } catch (const boost::system::system_error& e) {
      trace::event(trace::Level::Warn, kTraceTarget, "mcp: read error", {{"error", e.code().message()}});
      break;
    }
    if (item.kind == proc::LineReader::Kind::End) {
      trace::event(trace::Level::Debug, kTraceTarget, "mcp: child stdout closed");
      break;
    }
    if (item.kind == proc::LineReader::Kind::TooLong) {
      trace::event(trace::Level::Warn, kTraceTarget, "mcp: line too long", {{"limit", std::uint64_t{kMaxLine}}});
      continue;
    }
    if (!text::is_valid_utf8(item.text)) {
      trace::event(trace::Level::Warn, kTraceTarget, "mcp: read error",
                   {{"error", "stream did not contain valid UTF-8"}});
      break;
    }
    const std::string_view trimmed = text::trim(item.text);
    if (trimmed.empty()) continue;
    Json value;
    try {
      value = json::parse(trimmed);
    } catch (const json::JsonError& e) {
      if (trace::enabled(trace::Level::Warn, kTraceTarget))
        trace::event(trace::Level::Warn, kTraceTarget, "mcp: malformed line",
                     {{"line", std::string(trimmed)}, {"error", e.display()}});
      continue;
    }
    auto reply = route_message(*pending, std::move(value));
    if (reply) {
      if (auto w = writer.lock()) rt::spawn(answer_server(std::move(w), json::dump_compact(*reply)));
    }
  }
  fail_pending(*pending, McpError::transport("server closed stdout"));
}

asio::awaitable<void> stderr_forwarder(std::shared_ptr<asio::posix::stream_descriptor> pipe) {
  proc::LineReader lines(proc::pipe_source(pipe), kMaxLine);
  for (;;) {
    proc::LineReader::Item item;
    try {
      auto next = lines.next();
      item = co_await std::move(next);
    } catch (...) {
      co_return;
    }
    if (item.kind == proc::LineReader::Kind::End) co_return;
    if (item.kind == proc::LineReader::Kind::TooLong) continue;
    // Undecodable bytes are shown replaced; the pipe keeps being drained.
    if (trace::enabled(trace::Level::Debug, kStderrTarget))
      trace::event(trace::Level::Debug, kStderrTarget, text::to_utf8_lossy(item.text));
  }
}

}  // namespace

std::uint64_t testing::timed_lock_waits() noexcept { return g_timed_lock_waits.load(); }

const std::vector<std::string>& inherited_env_names() {
  static const std::vector<std::string> names = {"PATH", "HOME", "USER", "LOGNAME", "SHELL",
                                                 "TERM", "LANG", "TMPDIR", "TZ"};
  return names;
}

std::vector<std::pair<std::string, std::string>> child_env(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::unordered_set<std::string_view> inherited(inherited_env_names().begin(), inherited_env_names().end());
  for (auto& [k, v] : proc::current_env())
    if (k.rfind("LC_", 0) == 0 || inherited.contains(k)) out.emplace_back(k, v);
  // Where each name sits, so that a large `extra` replaces or appends in one
  // look-up per entry rather than a scan of everything kept so far.
  std::unordered_multimap<std::string, std::size_t> at;
  for (std::size_t i = 0; i < out.size(); ++i) at.emplace(out[i].first, i);
  for (const auto& [k, v] : extra) {
    const auto [first, last] = at.equal_range(k);
    if (first != last) {
      for (auto it = first; it != last; ++it) out[it->second].second = v;
    } else {
      at.emplace(k, out.size());
      out.emplace_back(k, v);
    }
  }
  return out;
}

asio::awaitable<ClientPtr> connect_stdio(std::string program, std::vector<std::string> args, std::uint64_t timeout_s,
                                         std::vector<std::pair<std::string, std::string>> env) {
  proc::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.env = child_env(env);
  proc::Interactive started;
  try {
    started = proc::start_interactive(cmd, rt::make_executor());
  } catch (const std::system_error& e) {
    throw McpError::transport("spawn: " + e.code().message()).to_error();
  }
  rt::spawn(stderr_forwarder(std::move(started.stderr_pipe)));
  auto pending = std::make_shared<Pending>();
  auto writer = std::make_shared<StdinWriter>();
  writer->pipe = std::move(started.stdin_pipe);
  rt::spawn(stdout_reader(std::move(started.stdout_pipe), pending, writer));
  auto client = std::make_shared<Client>(std::make_unique<StdioTransport>(std::move(started.child), std::move(writer)),
                                         pending);
  // The handshake runs under the caller's timeout like every later request.
  client->set_timeout_seconds(timeout_s);
  try {
    auto init = client->initialize();
    co_await std::move(init);
  } catch (const McpFailure& f) {
    client.reset();
    throw f.error.to_error();
  }
  co_return client;
}

}  // namespace qv::mcp
