#include <gtest/gtest.h>

#include <set>
#include <string>

#include "crypto/crc32.hpp"
#include "crypto/digest.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "crypto/uuid.hpp"

namespace qv::crypto {
namespace {

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(Sha256, PublishedVectors) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_lower(sha256(c.input)), c.hex) << c.input.size();
}

TEST(Sha256, IncrementalEqualsOneShotAtEverySplit) {
  std::string data;
  for (int i = 0; i < 200; ++i) data.push_back(static_cast<char>(i * 37 + 11));
  const auto whole = sha256(data);
  Sha256 h;
  for (std::size_t cut = 0; cut <= data.size(); ++cut) {
    h.update(std::string_view(data).substr(0, cut)).update(std::string_view(data).substr(cut));
    ASSERT_EQ(h.finish(), whole) << cut;  // finish() also resets for the next round
  }
}

TEST(Sha1, PublishedVector) {
  EXPECT_EQ(hex_lower(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex_lower(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(HmacSha256, Rfc4231) {
  struct Case {
    std::string key, data;
    const char* hex;
  };
  std::string key4;
  for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<char>(i));
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // Keys longer than the 64-byte block are hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
       "be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // Exactly one block: used as is, not hashed.
      {std::string(64, 'k'), "exactly one block of key",
       "baa93ea4ccc7062ed6870c5e7937dbd35ad7791df4e29df9addeb429ff491acf"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_lower(hmac_sha256(c.key, c.data)), c.hex) << c.data;
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(hex_lower(std::string_view{}), "");
  EXPECT_EQ(hex_lower(bytes({0x00, 0x0f, 0xa0, 0xff, 0x5c})), "000fa0ff5c");
  // Every byte value at every place of runs longer and shorter than the
  // sixteen bytes done at once.
  for (std::size_t n : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 255u, 256u, 300u}) {
    std::vector<std::uint8_t> in(n);
    for (int shift = 0; shift < 256; shift += 37) {
      std::string want;
      for (std::size_t i = 0; i < n; ++i) {
        in[i] = static_cast<std::uint8_t>((i * 7 + static_cast<std::size_t>(shift)) & 0xff);
        want += "0123456789abcdef"[in[i] >> 4];
        want += "0123456789abcdef"[in[i] & 0xf];
      }
      EXPECT_EQ(hex_lower(std::span<const std::uint8_t>(in)), want) << n << " " << shift;
    }
  }
}

TEST(Base64, Rfc4648EncodeAndDecode) {
  struct Case {
    const char* plain;
    const char* padded;
    const char* unpadded;
  };
  const Case cases[] = {{"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
                        {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                        {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(std::string_view(c.plain)), c.padded);
    EXPECT_EQ(base64_encode(std::string_view(c.plain), Base64Alphabet::UrlSafe, Base64Padding::Optional),
              c.unpadded);
    EXPECT_EQ(base64_decode(c.padded), c.plain);
    EXPECT_EQ(base64_decode(c.unpadded, Base64Alphabet::UrlSafe, Base64Padding::Optional), c.plain);
    EXPECT_EQ(base64_decode(c.padded, Base64Alphabet::UrlSafe, Base64Padding::Optional), c.plain);
    EXPECT_EQ(base64_decode(c.unpadded, Base64Alphabet::Standard, Base64Padding::Forbidden), c.plain);
  }
}

TEST(Base64, AlphabetsDifferOnlyInTwoSymbols) {
  const std::string data = bytes({0xfb, 0xff, 0xbf});
  EXPECT_EQ(base64_encode(data), "+/+/");
  EXPECT_EQ(base64_encode(data, Base64Alphabet::UrlSafe), "-_-_");
  EXPECT_EQ(base64_decode("-_-_", Base64Alphabet::UrlSafe), data);
  EXPECT_EQ(base64_decode("-_-_"), std::nullopt);
  EXPECT_EQ(base64_decode("+/+/", Base64Alphabet::UrlSafe), std::nullopt);
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= data.size(); n += 7) {
    const auto part = std::string_view(data).substr(0, n);
    for (auto a : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
      for (auto p : {Base64Padding::Required, Base64Padding::Optional}) {
        ASSERT_EQ(base64_decode(base64_encode(part, a, p), a, p), part) << n;
      }
    }
  }
}

TEST(Base64, RejectsMalformedText) {
  struct Case {
    const char* text;
    Base64Padding padding;
    const char* error;
  };
  const Case cases[] = {
      {"Zm9v!", Base64Padding::Optional, "invalid byte 0x21 at offset 4"},
      {"Zm 9v", Base64Padding::Optional, "invalid byte 0x20 at offset 2"},
      {"Zm9", Base64Padding::Required, "missing padding, length 3"},
      {"Zg=", Base64Padding::Required, "invalid padding at offset 2"},
      {"Zg=", Base64Padding::Optional, "invalid padding at offset 2"},
      {"Zm8==", Base64Padding::Required, "invalid padding at offset 3"},
      {"Z===", Base64Padding::Required, "invalid byte 0x3d at offset 1"},
      {"Zm=v", Base64Padding::Required, "invalid byte 0x3d at offset 2"},
      {"Zg==", Base64Padding::Forbidden, "padding not allowed at offset 2"},
      {"Z", Base64Padding::Optional, "invalid length 1"},
      {"Zm9vY", Base64Padding::Optional, "invalid length 5"},
      // "Zh==" decodes to the same byte as "Zg==" with stray low bits.
      {"Zh==", Base64Padding::Required, "non-zero trailing bits in symbol at offset 1"},
      {"Zm9=", Base64Padding::Required, "non-zero trailing bits in symbol at offset 2"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(base64_decode(c.text, Base64Alphabet::Standard, c.padding, &error), std::nullopt) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(Crc32, PublishedVectors) {
  EXPECT_EQ(crc32(std::string_view{}), 0u);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  EXPECT_EQ(crc32(std::string(32, '\0')), 0x190A55ADu);
  EXPECT_EQ(crc32(std::string(32, '\xff')), 0xFF6CAB0Bu);
}

TEST(Crc32, ContinuationMatchesWholeAtEverySplit) {
  // Long enough to exercise the eight-byte path and every tail length.
  std::string data;
  for (int i = 0; i < 77; ++i) data.push_back(static_cast<char>(i * 91 + 3));
  const std::uint32_t whole = crc32(data);
  std::uint32_t bitwise = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    bitwise ^= c;
    for (int k = 0; k < 8; ++k) bitwise = (bitwise & 1) ? (bitwise >> 1) ^ 0xEDB88320u : bitwise >> 1;
  }
  EXPECT_EQ(whole, ~bitwise);
  for (std::size_t cut = 0; cut <= data.size(); ++cut) {
    const std::string_view v(data);
    ASSERT_EQ(crc32_update(crc32(v.substr(0, cut)), v.substr(cut)), whole) << cut;
  }
}

TEST(Random, FillsAndDiffers) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  const auto a = random_bytes(32);
  const auto b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_NE(random_u64(), random_u64());
}

TEST(Uuid, Version5PublishedValues) {
  // Values from Python's uuid.uuid5.
  EXPECT_EQ(uuid_v5(kUuidNamespaceDns, "python.org").to_string(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(uuid_v5(kUuidNamespaceUrl, "https://example.com/\xc3\xbc").to_string(),
            "a17f7a1d-6bb5-51a9-9d32-f9d2fdeec8b6");
  EXPECT_EQ(kUuidNamespaceDns.to_string(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(kUuidNamespaceX500.to_string(), "6ba7b814-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(uuid_v5(kUuidNamespaceDns, "python.org").version(), 5);
}

TEST(Uuid, Version4HasVersionAndVariantBitsAndIsUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const Uuid u = uuid_v4();
    const std::string s = u.to_string();
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    EXPECT_EQ(Uuid::parse(s), u);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ParseAcceptsOnlyTheHyphenatedForm) {
  EXPECT_EQ(Uuid::parse("886313E1-3B8A-5372-9B90-0C9AEE199E5D")->to_string(),
            "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  for (const char* bad : {"", "886313e13b8a53729b900c9aee199e5d", "886313e1-3b8a-5372-9b90-0c9aee199e5",
                          "886313e1-3b8a-5372-9b90-0c9aee199e5dd", "886313e1+3b8a-5372-9b90-0c9aee199e5d",
                          "g86313e1-3b8a-5372-9b90-0c9aee199e5d", "{86313e1-3b8a-5372-9b90-0c9aee199e5}"}) {
    EXPECT_EQ(Uuid::parse(bad), std::nullopt) << bad;
  }
}

TEST(Uuid, ParseAnyAcceptsTheFourTextForms) {
  const std::string want = "886313e1-3b8a-5372-9b90-0c9aee199e5d";
  for (const char* good : {"886313e13b8a53729b900c9aee199e5d", "886313E1-3B8A-5372-9B90-0C9AEE199E5D",
                           "{886313e1-3b8a-5372-9b90-0c9aee199e5d}", "urn:uuid:886313e1-3b8a-5372-9B90-0c9aee199e5d",
                           "886313E13B8A53729B900C9AEE199E5D"}) {
    auto u = Uuid::parse_any(good);
    ASSERT_TRUE(u) << good;
    EXPECT_EQ(u->to_string(), want);
  }
  for (const char* bad : {"", "doc-1", "886313e13b8a53729b900c9aee199e5", "886313e13b8a53729b900c9aee199e5g",
                          "{886313e1-3b8a-5372-9b90-0c9aee199e5d", "886313e1-3b8a-5372-9b90-0c9aee199e5d}",
                          "(886313e1-3b8a-5372-9b90-0c9aee199e5d)", "URN:UUID:886313e1-3b8a-5372-9b90-0c9aee199e5d",
                          "urn:uuid:886313e13b8a53729b900c9aee199e5d", "{886313e13b8a53729b900c9aee199e5d}",
                          "886313e1-3b8a53729b90-0c9a-ee199e5d", " 886313e1-3b8a-5372-9b90-0c9aee199e5d"}) {
    EXPECT_EQ(Uuid::parse_any(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace qv::crypto
