// Child processes: started directly (no shell) with an argument vector, a
// working directory and an explicit environment; standard input from
// /dev/null; standard output and error drained at the same time and capped
// while reading; the child leads a process group of its own, which is
// killed as a whole when the run is abandoned (time-out, cancellation, drop)
// so that no grandchild holding the pipes survives; the child is always
// reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace qv::proc {

namespace asio = boost::asio;

using EnvVars = std::vector<std::pair<std::string, std::string>>;

struct Command {
  // A name without '/' is looked up in the PATH of this process.
  std::string program;
  std::vector<std::string> args = {};
  // Empty: the current directory of this process.
  std::string working_dir = {};
  // The child's whole environment; nothing is inherited.
  EnvVars env = {};
};

// One captured stream: its first `limit` bytes and how many arrived in all.
struct Captured {
  std::string kept;
  std::uint64_t total = 0;
};

struct Finished {
  // Exit status 0..255; 128 + the signal number for a child a signal ended
  // (the shell's convention).
  int exit_code = 0;
  Captured out;
  Captured err;
};

// Starts `cmd` and waits for its end, keeping at most `out_limit` and
// `err_limit` bytes of each stream (the rest is read and counted). The pipes
// may close before the child ends and the other way round; both are waited
// for. A start failure throws qv::Error::other("spawn {program}: {os text}");
// a failed read or wait throws qv::Error::other("wait: {os text}").
// Cancelling the awaiting coroutine kills the child's process group, reaps
// the child and throws the cancellation.
// With a `hold`, when the caller holds up nothing else on its thread
// (rt::may_hold_thread), the waits are first done right there, for no
// longer than `hold` from the start nor than block_on goes between looks at
// its interrupts: a short child then costs no hand-off between threads. A
// caller under a deadline passes no more than the time left before it.
asio::awaitable<Finished> run(Command cmd, std::size_t out_limit, std::size_t err_limit,
                              std::chrono::nanoseconds hold = {});

// The pairs of `parent` whose names are in `names` (exact bytes), in
// `parent`'s order.
EnvVars filter_env(const std::vector<std::string>& names, const EnvVars& parent);

// This process's environment as (name, value) pairs, in the OS's order.
EnvVars current_env();

}  // namespace qv::proc
