#include "proc/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "error/error.hpp"
#include "proc/spawn.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"

extern char** environ;

namespace qv::proc {

namespace {

using asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

std::string os_text(int err) { return std::strerror(err); }

using fs::Fd;

// Owns the started child until it is reaped. Dropped early, it kills the
// whole group first: the child's own pid is the group id, and it stays
// reserved while the unreaped child (or any other member) exists.
struct ChildGuard {
  pid_t pid = -1;
  ~ChildGuard() {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    reap();
  }
  int reap() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return status;
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

void make_pipe(Fd& read_end, Fd& write_end) {
  if (const int err = detail::open_pipe(read_end, write_end); err != 0)
    throw qv::Error::other(fmt::format("spawn pipe: {}", os_text(err)));
}

}  // namespace

namespace detail {

pid_t spawn_child(const Command& cmd, int in_fd, int out_fd, int err_fd, int* os_error) {
  SpawnActions s;
  if (in_fd < 0)
    posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&s.fa, in_fd, 0);
  posix_spawn_file_actions_adddup2(&s.fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&s.fa, err_fd, 2);
  if (!cmd.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&s.fa, cmd.working_dir.c_str());
  // An own process group, and a clean signal state: a host that ignores
  // SIGPIPE (Python does) must not pass that on through exec.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_lines;
  env_lines.reserve(cmd.env.size());
  for (const auto& [k, v] : cmd.env) env_lines.push_back(k + "=" + v);
  std::vector<char*> envp;
  envp.reserve(env_lines.size() + 1);
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, cmd.program.c_str(), &s.fa, &s.attr, argv.data(), envp.data());
  if (rc != 0) {
    *os_error = rc;
    return -1;
  }
  return pid;
}

}  // namespace detail

namespace {

pid_t start(const Command& cmd, int out_fd, int err_fd) {
  int err = 0;
  const pid_t pid = detail::spawn_child(cmd, -1, out_fd, err_fd, &err);
  if (pid < 0) throw qv::Error::other(fmt::format("spawn {}: {}", cmd.program, os_text(err)));
  return pid;
}

// Keeps what still fits under `limit` of the `n` bytes read; counts them all.
void take(Captured& into, const char* buf, std::size_t n, std::size_t limit) {
  into.total += n;
  if (into.kept.size() < limit) into.kept.append(buf, std::min(n, limit - into.kept.size()));
}

// Reads `pipe` to its end; an absent pipe has ended already.
asio::awaitable<void> drain(std::optional<stream_descriptor>& pipe, Captured& into, std::size_t limit) {
  if (!pipe) co_return;
  char buf[16384];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await pipe->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) take(into, buf, n, limit);
    if (ec == asio::error::eof) co_return;
    if (ec) throw boost::system::system_error(ec);
  }
}

// Blocks until the child has exited, leaving it unreaped.
void wait_exit_blocking(pid_t pid) {
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

// Waits for the child's exit through `pidfd` (absent when the child was
// seen to exit already), or without one on the pool.
asio::awaitable<void> wait_exit(pid_t pid, std::optional<stream_descriptor>& pidfd, bool have_pidfd) {
  if (!have_pidfd) {
    // Beside the drains of the same operation: never on the driving thread.
    auto wait = [pid] { wait_exit_blocking(pid); };
    co_await rt::blocking_on_pool(std::move(wait));
    co_return;
  }
  if (!pidfd) co_return;
  co_await pidfd->async_wait(stream_descriptor::wait_read, asio::use_awaitable);
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

// What run() waits for: the end of each pipe and the child's exit.
struct Ends {
  bool out = false;
  bool err = false;
  bool exited = false;
  bool all() const noexcept { return out && err && exited; }
};

[[noreturn]] void wait_failed(int err) { throw qv::Error::other(fmt::format("wait: {}", os_text(err))); }

// Waits with poll(2) on this thread, reading what comes, until every end is
// seen or `until` has come; what is left goes on to the runtime's waits.
void wait_here(int out_fd, int err_fd, int pidfd, Finished& done, std::size_t out_limit, std::size_t err_limit,
               Ends& ends, std::chrono::steady_clock::time_point until) {
  using clock = std::chrono::steady_clock;
  char buf[16384];
  while (!ends.all()) {
    pollfd fds[3];
    bool* end_of[3];
    nfds_t n = 0;
    auto watch = [&](int fd, bool& end) {
      if (end) return;
      fds[n] = pollfd{fd, POLLIN, 0};
      end_of[n++] = &end;
    };
    watch(out_fd, ends.out);
    watch(err_fd, ends.err);
    watch(pidfd, ends.exited);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now());
    if (left.count() <= 0) return;
    const int rc = ::poll(fds, n, static_cast<int>(left.count()));
    if (rc == 0) return;
    if (rc < 0) {
      if (errno == EINTR) continue;
      wait_failed(errno);
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].revents & POLLNVAL) wait_failed(EBADF);
      if (fds[i].fd == pidfd) {
        ends.exited = true;
        continue;
      }
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        take(fds[i].fd == out_fd ? done.out : done.err, buf, static_cast<std::size_t>(got),
             fds[i].fd == out_fd ? out_limit : err_limit);
      } else if (got == 0) {
        *end_of[i] = true;
      } else if (errno != EINTR && errno != EAGAIN) {
        wait_failed(errno);
      }
    }
  }
}

}  // namespace

asio::awaitable<Finished> run(Command cmd, std::size_t out_limit, std::size_t err_limit,
                              std::chrono::nanoseconds hold) {
  const auto hold_until = std::chrono::steady_clock::now() +
                          std::min<std::chrono::nanoseconds>(std::max<std::chrono::nanoseconds>(hold, {}),
                                                             rt::kInterruptCheckEvery);
  Fd out_r, out_w, err_r, err_w;
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);
  ChildGuard child;
  child.pid = start(cmd, out_w.get(), err_w.get());
  // Only the child may hold the write ends, or the reads never see the end.
  { Fd drop_out(out_w.release()), drop_err(err_w.release()); }
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  const bool have_pidfd = pidfd.get() >= 0;

  Finished done;
  Ends ends;
  if (have_pidfd && hold.count() > 0 && rt::may_hold_thread())
    wait_here(out_r.get(), err_r.get(), pidfd.get(), done, out_limit, err_limit, ends, hold_until);
  if (!ends.all()) {
    auto ex = co_await asio::this_coro::executor;
    std::optional<stream_descriptor> out, err, exited;
    if (!ends.out) out.emplace(ex, out_r.release());
    if (!ends.err) err.emplace(ex, err_r.release());
    if (have_pidfd && !ends.exited) exited.emplace(ex, pidfd.release());
    try {
      co_await (drain(out, done.out, out_limit) && drain(err, done.err, err_limit) &&
                wait_exit(child.pid, exited, have_pidfd));
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      throw qv::Error::other(fmt::format("wait: {}", e.code().message()));
    }
  }
  done.exit_code = exit_code_of(child.reap());
  co_return done;
}

EnvVars filter_env(const std::vector<std::string>& names, const EnvVars& parent) {
  // A set, so that many names cost one look-up per variable, not a scan.
  const std::unordered_set<std::string_view> wanted(names.begin(), names.end());
  EnvVars out;
  for (const auto& pair : parent)
    if (wanted.contains(pair.first)) out.push_back(pair);
  return out;
}

EnvVars current_env() {
  EnvVars out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view line(*e);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return out;
}

}  // namespace qv::proc
