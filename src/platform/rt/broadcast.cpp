#include "rt/broadcast.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "error/error.hpp"

namespace qv::rt::detail {

std::size_t broadcast_ring_size(std::uint64_t capacity) {
  if (capacity >= (std::uint64_t{1} << 63)) throw qv::InternalFault("broadcast channel capacity must be below 2^63");
  return static_cast<std::size_t>(std::bit_ceil(std::max<std::uint64_t>(capacity, 1)));
}

void broadcast_ring_alloc_failed(std::size_t ring) {
  throw qv::InternalFault(fmt::format("broadcast ring of {} slots cannot be allocated", ring));
}

}  // namespace qv::rt::detail
