// Internal: the one place a child is started.
#pragma once

#include <sys/types.h>

#include "proc/child.hpp"

namespace qv::proc::detail {

// Starts `cmd` in a group of its own with a clean signal state; `in_fd` < 0
// gives /dev/null as standard input. Returns the pid, or -1 with the OS
// error in *os_error.
pid_t spawn_child(const Command& cmd, int in_fd, int out_fd, int err_fd, int* os_error);

}  // namespace qv::proc::detail
