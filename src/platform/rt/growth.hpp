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

// glibc grows a thread's malloc heap (other than the main thread's) by what
// each allocation needs, page by page, and every step is an mprotect that
// takes the process's address-space lock for writing: a burst of thousands
// of transfers made tens of thousands of them, and every thread's page
// faults (the event loop's too) queued behind them. The first call on a
// thread makes its heap ready for `bytes` in steps of 120 KB (16 MB: under
// a millisecond): blocks are taken and given back, the memory returns to
// the system, and the heap keeps it mapped for later growth. Later calls on
// the thread do nothing. Where the thread's allocations come from the main
// heap or from another allocator, the blocks are only taken and given back.
void grow_thread_heap_once(std::size_t bytes) noexcept;

// What a runtime thread asks for once it has many transfers in hand.
inline constexpr std::size_t kThreadHeap = std::size_t{16} << 20;

}  // namespace qv::rt
