// Process resources grown once, up front, rather than step by step in the
// middle of a burst of work (internal).
#pragma once

#include <cstddef>

namespace qv::rt {

// Linux doubles a process's descriptor table as descriptors are opened,
// and in a process of several threads each doubling waits out an RCU grace
// period (10-25 ms) while every thread that opens a descriptor waits with
// it: thousands of sockets opened at once cost seven of them. This grows
// the table to `count` entries (at most the descriptor limit) in one step,
// which costs nothing while the process has one thread.
void grow_descriptor_table(std::size_t count) noexcept;

// The size the module asks for: room for thousands of connections.
inline constexpr std::size_t kDescriptorTable = 8192;

}  // namespace qv::rt
