// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320), the checksum of zlib,
// PNG and AWS event streams.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qv::crypto {

// Continue a running checksum: crc32(a + b) == crc32_update(crc32(a), b).
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data);
std::uint32_t crc32_update(std::uint32_t crc, std::string_view data);

inline std::uint32_t crc32(std::span<const std::uint8_t> data) { return crc32_update(0, data); }
inline std::uint32_t crc32(std::string_view data) { return crc32_update(0, data); }

}  // namespace qv::crypto
