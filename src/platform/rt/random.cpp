#include "rt/random.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace qv::rt {

namespace {

// Bumped in a forked child so that its threads do not repeat the parent's
// sequence.
std::atomic<std::uint64_t> g_fork_generation{0};

void after_fork_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t splitmix64(std::uint64_t& x) noexcept {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

inline std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

struct Xoshiro {
  std::uint64_t s[4] = {0, 0, 0, 0};
  std::uint64_t generation = ~std::uint64_t{0};

  void seed() noexcept {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, &after_fork_child); });
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof(seed), 0) != static_cast<ssize_t>(sizeof(seed))) {
      // No OS randomness: mix what differs between threads and runs.
      seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    }
    for (auto& w : s) w = splitmix64(seed);
    generation = g_fork_generation.load(std::memory_order_relaxed);
  }

  std::uint64_t next() noexcept {
    if (generation != g_fork_generation.load(std::memory_order_relaxed)) seed();
    const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
};

thread_local Xoshiro tl_rng;

}  // namespace

std::uint64_t random_u64() noexcept { return tl_rng.next(); }

double random_double() noexcept { return static_cast<double>(random_u64() >> 11) * 0x1.0p-53; }

}  // namespace qv::rt
