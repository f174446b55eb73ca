// Random bytes from the operating system's cryptographic generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qv::crypto {

// Fills `out` from getrandom(2). A generator that cannot deliver is an
// internal fault: nothing sensible can go on without it.
void random_bytes(std::span<std::uint8_t> out);
std::string random_bytes(std::size_t n);
std::uint64_t random_u64();

}  // namespace qv::crypto
