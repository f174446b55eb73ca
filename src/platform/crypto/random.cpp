#include "crypto/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "error/error.hpp"

namespace qv::crypto {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw InternalFault(std::string("crypto: getrandom failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(got);
  }
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  random_bytes({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  return out;
}

std::uint64_t random_u64() {
  std::uint8_t b[8];
  random_bytes(b);
  std::uint64_t v = 0;
  std::memcpy(&v, b, sizeof v);
  return v;
}

}  // namespace qv::crypto
