#include "core/store_rows.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using qv::core::Namespace;
using qv::core::namespace_from_key;
using qv::core::namespace_key;
using qv::core::namespace_key_end;

// Labels from the bytes the encoding treats specially, and their neighbours.
Namespace random_namespace(std::mt19937& rng) {
  static const std::string kBytes("\x00\x01\x02\xfe\xff" "a", 6);
  Namespace ns(rng() % 4);
  for (auto& label : ns) {
    const std::size_t n = rng() % 4;
    for (std::size_t i = 0; i < n; ++i) label.push_back(kBytes[rng() % kBytes.size()]);
  }
  return ns;
}

bool under(const Namespace& ns, const Namespace& prefix) {
  return ns.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), ns.begin());
}

TEST(StoreRows, KeyOrderIsStoreOrderAndPrefixesAreOneRange) {
  std::mt19937 rng(5);
  for (int round = 0; round < 20000; ++round) {
    const Namespace a = random_namespace(rng), b = random_namespace(rng);
    const std::string ka = namespace_key(a), kb = namespace_key(b);
    ASSERT_EQ(a < b, ka < kb);
    ASSERT_EQ(a == b, ka == kb);
    ASSERT_EQ(namespace_from_key(ka), a);
    if (!a.empty()) {
      const bool in_range = kb >= ka && kb < namespace_key_end(ka);
      ASSERT_EQ(in_range, under(b, a));
    }
  }
}

TEST(StoreRows, BytesNoNamespaceEncodesToAreRefused) {
  for (const std::string bad : {std::string("a"), std::string("a\0", 2), std::string("a\0\x02", 3),
                                std::string("\0\x01" "b", 3)})
    EXPECT_FALSE(namespace_from_key(bad).has_value()) << bad;
  EXPECT_EQ(namespace_from_key(""), Namespace{});
}

}  // namespace
