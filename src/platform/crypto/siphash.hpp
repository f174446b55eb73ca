// SipHash-1-3: one compression round per block, three finalisation rounds;
// a keyed 64-bit hash for deciding things deterministically from text.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::crypto {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept;

}  // namespace qv::crypto
