// How a Python iterator takes its next item from a stream's channel: an item
// already queued is taken at once; else the caller (lock released) spins
// briefly, since a producer that keeps up delivers within microseconds and a
// park costs two thread wake-ups; only then does it park on the runtime.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "rt/channel.hpp"

namespace qv::py {

// The reading end behind a Python iterator: the mutex keeps one reader on
// it at a time; empty once the end was seen.
template <class Rx>
struct ReaderSlot {
  std::mutex mu;
  std::optional<Rx> receiver;
};

// Waits up to about 50 microseconds for the next item without parking.
// Nullopt when nothing came (or the stream ended).
template <class T>
std::optional<T> spin_recv(rt::Receiver<T>& rx) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + std::chrono::microseconds(50);
  for (unsigned i = 1;; ++i) {
    if (auto v = rx.try_recv()) return v;
    if (rx.is_finished()) return std::nullopt;
    if (i % 16 == 0 && clock::now() >= until) return std::nullopt;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }
}

}  // namespace qv::py
