// Internal: the one place a child is started.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "fs/fd.hpp"
#include "proc/child.hpp"

namespace qv::proc::detail {

// Starts `cmd` in a group of its own with a clean signal state; `in_fd` < 0
// gives /dev/null as standard input. Returns the pid, or -1 with the OS
// error in *os_error.
pid_t spawn_child(const Command& cmd, int in_fd, int out_fd, int err_fd, int* os_error);

// A close-on-exec pipe into the two holders; returns 0 or the OS error.
inline int open_pipe(fs::Fd& read_end, fs::Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errno;
  read_end = fs::Fd(p[0]);
  write_end = fs::Fd(p[1]);
  return 0;
}

}  // namespace qv::proc::detail
