// SipHash-1-3 with both keys zero against CPython's own bytes hash
// (PYTHONHASHSEED=0 zeroes its key; its algorithm is siphash13).
#include <gtest/gtest.h>

#include <string>

#include "crypto/siphash.hpp"

namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(SipHash13, MatchesCPythonWithZeroKeys) {
  struct Case {
    const char* hex;
    std::uint64_t digest;
  };
  const Case cases[] = {
      {"61", 4644417185603328019ULL},
      {"616263", 13851880170939887858ULL},
      {"68656c6c6f20776f726c64", 12804282289674824842ULL},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f30313233"
       "3435363738393a3b3c3d3e3f",
       8493894268803903686ULL},
      {"ffffffffffffffffffffffffffffff", 6209295172102161711ULL},
      {"636166c3a9", 17301982301735505444ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(qv::crypto::siphash13(0, 0, unhex(c.hex)), c.digest) << c.hex;
}

}  // namespace
