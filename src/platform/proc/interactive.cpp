#include "proc/interactive.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "error/error.hpp"
#include "proc/spawn.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace qv::proc {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

LineReader::LineReader(ReadSome source, std::size_t max_line, std::size_t buffer_size)
    : source_(std::move(source)), max_line_(max_line), buf_(buffer_size, '\0') {}

asio::awaitable<LineReader::Item> LineReader::next() {
  for (;;) {
    if (start_ < end_) {
      const char* base = buf_.data() + start_;
      const auto* nl = static_cast<const char*>(std::memchr(base, '\n', end_ - start_));
      const std::size_t take = nl ? static_cast<std::size_t>(nl - base) : end_ - start_;
      if (!skipping_) {
        if (line_.size() + take > max_line_) {
          skipping_ = true;
          line_.clear();
          line_.shrink_to_fit();
          if (nl) {
            start_ += take + 1;
            skipping_ = false;
          } else {
            start_ = end_;
          }
          co_return Item{Kind::TooLong, {}};
        }
        line_.append(base, take);
      }
      start_ += take;
      if (nl) {
        ++start_;
        if (skipping_) {
          skipping_ = false;
          continue;
        }
        Item out{Kind::Line, std::move(line_)};
        line_.clear();
        if (!out.text.empty() && out.text.back() == '\r') out.text.pop_back();
        co_return out;
      }
      continue;
    }
    if (eof_) {
      if (!line_.empty() && !skipping_) {
        Item out{Kind::Line, std::move(line_)};
        line_.clear();
        if (!out.text.empty() && out.text.back() == '\r') out.text.pop_back();
        co_return out;
      }
      co_return Item{Kind::End, {}};
    }
    start_ = 0;
    // Inside a line longer than the buffer (kept or skipped), large reads:
    // such a line then passes at the pipe's speed, not one small read at a
    // time. Ordinary lines keep the small buffer.
    if ((skipping_ || line_.size() >= buf_.size()) && buf_.size() < kLongLineBuffer) buf_.resize(kLongLineBuffer);
    auto read = source_(buf_.data(), buf_.size());
    end_ = co_await std::move(read);
    if (end_ == 0) eof_ = true;
  }
}

LineReader::ReadSome pipe_source(std::shared_ptr<stream_descriptor> pipe) {
  return [pipe](char* data, std::size_t size) -> asio::awaitable<std::size_t> {
    boost::system::error_code ec;
    const std::size_t n =
        co_await pipe->async_read_some(asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return n;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  };
}

namespace {

std::size_t blocking_read(int fd, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()));
  }
}

}  // namespace

LineReader::ReadSome blocking_fd_source(int fd) {
  return [fd](char* data, std::size_t size) -> asio::awaitable<std::size_t> {
    // A thread driving block_on waits for this operation alone: reading
    // right there saves the hop to the pool.
    if (rt::driving_block_on()) co_return blocking_read(fd, data, size);
    co_return co_await rt::blocking(&blocking_read, fd, data, size);
  };
}

namespace {

// Writes everything, waiting in poll() for room; gives up once `deadline`
// has passed. Runs on the blocking pool, so no in-flight I/O is ever
// cancelled under the reactor.
std::size_t write_before(int fd, std::string_view a, std::string_view b, std::optional<rt::Clock::time_point> deadline) {
  std::size_t done = 0;
  const std::size_t total = a.size() + b.size();
  while (done < total) {
    // Both parts in one call: the reader is woken once per message, not
    // once for the text and again for its line feed.
    iovec parts[2];
    int count = 0;
    if (done < a.size()) parts[count++] = {const_cast<char*>(a.data() + done), a.size() - done};
    const std::size_t b_done = done > a.size() ? done - a.size() : 0;
    if (b_done < b.size()) parts[count++] = {const_cast<char*>(b.data() + b_done), b.size() - b_done};
    const ssize_t n = ::writev(fd, parts, count);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()));
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - rt::now()).count();
      if (left <= 0) return done;
      wait_ms = static_cast<int>(std::min<long long>(left, 1000));
    }
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, wait_ms);
  }
  return done;
}

}  // namespace

asio::awaitable<void> PipeWriter::write(std::string_view a, std::string_view b,
                                        std::optional<std::chrono::steady_clock::duration> limit) {
  std::optional<rt::Clock::time_point> deadline;
  if (limit) deadline = rt::now() + *limit;
  std::string head;
  if (cut_) {
    head = "\n";
    head.append(a);
    a = head;
  }
  const int fd = pipe_.native_handle();
  const std::size_t total = a.size() + b.size();
  // Most lines fit the pipe at once: written here without a thread hop
  // (the fd never blocks); only a full pipe is waited for on the pool.
  std::size_t done = write_before(fd, a, b, rt::now());
  if (done < total) {
    const std::string_view rest_a = done < a.size() ? a.substr(done) : std::string_view();
    const std::string_view rest_b = done < a.size() ? b : b.substr(done - a.size());
    done += co_await rt::blocking(&write_before, fd, rest_a, rest_b, deadline);
  }
  // A line left half written (or a mend still owed) is ended first next time.
  cut_ = done < total && (done > 0 || !head.empty());
  if (done < total) throw qv::Error::timeout();
}

namespace {

void reap_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Waits up to `grace` for the child to exit (without reaping it).
void wait_exit_for(pid_t pid, std::chrono::milliseconds grace) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;
  pollfd p{pidfd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(grace.count())) < 0 && errno == EINTR) {
  }
  ::close(pidfd);
}

// Gives the child `grace` to exit, then kills its group and reaps it. On
// the blocking pool: no reactor wait is cancelled on the way.
void release_child(pid_t pid, std::chrono::milliseconds grace) {
  wait_exit_for(pid, grace);
  ::kill(-pid, SIGKILL);
  reap_blocking(pid);
}

asio::awaitable<void> release_child_task(pid_t pid, std::chrono::milliseconds grace) {
  co_await rt::blocking(&release_child, pid, grace);
}

}  // namespace

InteractiveChild::~InteractiveChild() {
  if (pid_ <= 0) return;
  const pid_t pid = pid_;
  try {
    rt::spawn(release_child_task(pid, grace_));
  } catch (...) {
    ::kill(-pid, SIGKILL);
    reap_blocking(pid);
  }
}

namespace {

using fs::Fd;

void make_pipe(Fd& r, Fd& w) {
  if (const int err = detail::open_pipe(r, w); err != 0) throw std::system_error(err, std::generic_category());
}

}  // namespace

Interactive start_interactive(const Command& cmd, const asio::any_io_executor& ex, std::chrono::milliseconds grace) {
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  make_pipe(in_r, in_w);
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);
  int err = 0;
  const pid_t pid = detail::spawn_child(cmd, in_r.get(), out_w.get(), err_w.get(), &err);
  if (pid < 0) throw std::system_error(err, std::generic_category());
  Interactive out;
  out.child = std::make_unique<InteractiveChild>(pid, grace);
  // Only the child may hold its ends, or the reads never see the end.
  { Fd a{in_r.release()}, b{out_w.release()}, c{err_w.release()}; }
  // Our end only: the child's end is a file description of its own.
  ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
  out.stdin_pipe = std::make_unique<PipeWriter>(stream_descriptor(ex, in_w.release()));
  out.stdout_pipe = std::make_shared<stream_descriptor>(ex, out_r.release());
  out.stderr_pipe = std::make_shared<stream_descriptor>(ex, err_r.release());
  return out;
}

}  // namespace qv::proc
