// A child process spoken to while it runs: its three standard streams are
// pipes read and written on the runtime. Started directly (no shell) in a
// process group of its own with an explicit environment. Releasing the
// handle closes nothing by itself; the owner drops the stdin writer first,
// then the child, which gives the child a moment to leave on its own before
// its whole group is killed and it is reaped (no zombie, no orphaned
// grandchild holding the pipes).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "proc/child.hpp"

namespace qv::proc {

// Reads lines from a byte source: a line ends at "\n"; a "\r" right before
// it is dropped; a last non-empty line without "\n" still counts. A line
// longer than the cap is reported once and skipped up to its "\n", so a peer
// cannot grow memory without bound.
class LineReader {
 public:
  // Bytes into the buffer; 0 at the end of the stream. Throws
  // boost::system::system_error on a read failure.
  using ReadSome = std::function<boost::asio::awaitable<std::size_t>(char*, std::size_t)>;

  enum class Kind { Line, TooLong, End };
  struct Item {
    Kind kind = Kind::End;
    std::string text = {};
  };

  LineReader(ReadSome source, std::size_t max_line, std::size_t buffer_size = 8192);

  boost::asio::awaitable<Item> next();

 private:
  static constexpr std::size_t kLongLineBuffer = std::size_t{1} << 20;

  ReadSome source_;
  std::size_t max_line_;
  std::string buf_;
  std::size_t start_ = 0;  // first unread byte of buf_
  std::size_t end_ = 0;    // one past the last byte read into buf_
  std::string line_;
  bool skipping_ = false;
  bool eof_ = false;
};

// A line source over a pipe read on the runtime.
LineReader::ReadSome pipe_source(std::shared_ptr<boost::asio::posix::stream_descriptor> pipe);
// A line source over a file descriptor read with blocking reads (any kind of
// file: pipe, regular file, terminal): on the blocking pool, or right on a
// thread that drives block_on, which waits for that operation alone.
LineReader::ReadSome blocking_fd_source(int fd);

// Writes to a child's standard input (non-blocking on our side, waited for
// on the blocking pool). Not thread-safe: callers serialise.
class PipeWriter {
 public:
  explicit PipeWriter(boost::asio::posix::stream_descriptor pipe) : pipe_(std::move(pipe)) {}

  // Writes all of `a` then `b` (either may be empty). Not finished within
  // `limit` (none: no limit): throws qv::Error::timeout(); a message cut
  // short that way is ended with a line feed before the next write, so the
  // peer sees one bad line rather than two glued ones. A failure throws
  // boost::system::system_error.
  boost::asio::awaitable<void> write(std::string_view a, std::string_view b,
                                     std::optional<std::chrono::steady_clock::duration> limit);

 private:
  boost::asio::posix::stream_descriptor pipe_;
  bool cut_ = false;
};

// The running child. Dropping it starts the release on the runtime: wait up
// to `grace` for the child to exit (its stdin should be closed by then), kill
// its process group, reap it.
class InteractiveChild {
 public:
  InteractiveChild(pid_t pid, std::chrono::milliseconds grace) : pid_(pid), grace_(grace) {}
  InteractiveChild(const InteractiveChild&) = delete;
  InteractiveChild& operator=(const InteractiveChild&) = delete;
  ~InteractiveChild();

  pid_t pid() const noexcept { return pid_; }

 private:
  pid_t pid_;
  std::chrono::milliseconds grace_;
};

struct Interactive {
  std::unique_ptr<InteractiveChild> child;
  std::unique_ptr<PipeWriter> stdin_pipe;
  std::shared_ptr<boost::asio::posix::stream_descriptor> stdout_pipe;
  std::shared_ptr<boost::asio::posix::stream_descriptor> stderr_pipe;
};

// Starts `cmd` with three pipes, its descriptors bound to `ex`. A start
// failure throws std::system_error holding the OS error.
Interactive start_interactive(const Command& cmd, const boost::asio::any_io_executor& ex,
                              std::chrono::milliseconds grace = std::chrono::milliseconds(500));

}  // namespace qv::proc
