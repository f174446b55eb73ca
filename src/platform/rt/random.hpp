// Fast non-cryptographic randomness: a per-thread xoshiro256** generator
// seeded from the OS. Not for keys or tokens (use crypto/ for those).
#pragma once

#include <cstdint>

namespace qv::rt {

// Uniform 64-bit value.
std::uint64_t random_u64() noexcept;

// Uniform double in [0, 1) with 53 random bits.
double random_double() noexcept;

}  // namespace qv::rt
