// Store-then-load ordering between threads that do it often (senders) and a
// thread that does it rarely (a receiver about to sleep), with the cost on
// the rare side: the frequent side pays a compiler barrier only, the rare
// side makes every running thread of the process pass a full barrier.
//
//   frequent: store A; light_fence(); load B
//   rare:     store B; heavy_fence(); load A
// Either the rare side sees A or the frequent side sees B.
#pragma once

#include <atomic>

namespace qv::rt::detail {

// Whether the process-wide barrier is there; fixed at its first use.
bool asymmetric_fences() noexcept;

inline void light_fence() noexcept {
  if (asymmetric_fences()) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

void heavy_fence() noexcept;

}  // namespace qv::rt::detail
