// Bounded random passes over what peers and models control: error bodies,
// reply texts cut for the model.
#include "support.hpp"
#include "text/unicode.hpp"
#include "tools-utils/helpers.hpp"
#include "tools-utils/openai_error.hpp"
#include "tools-utils/webhook.hpp"

namespace qv::tools {
namespace {

struct Rng {
  std::uint64_t s = 0x2545f4914f6cdd1dULL;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

TEST(ToolFuzz, ErrorBodiesAndCutsStayWellFormed) {
  const std::vector<std::string> seeds{R"({"error":{"message":"M\u00e9","code":null,"type":"t"}})",
                                       R"([["M","c"]])", "<html>\xc3\xa9</html>", ""};
  const std::string alphabet = "{}[]\":,\\ nul0123456789eE.-+abc\xc3\xa9\xff\x80";
  Rng rng;
  for (int round = 0; round < 20000; ++round) {
    std::string body = seeds[rng.next() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng.next() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t pos = body.empty() ? 0 : rng.next() % (body.size() + 1);
      const char c = alphabet[rng.next() % alphabet.size()];
      switch (rng.next() % 3) {
        case 0: body.insert(pos, 1, c); break;
        case 1: if (pos < body.size()) body.erase(pos, 1); break;
        default: if (pos < body.size()) body[pos] = c;
      }
    }
    const std::string shown = openai_error("tts", 400, body).detail();
    EXPECT_TRUE(text::is_valid_utf8(shown)) << body;
    EXPECT_EQ(shown.rfind("tts 400: ", 0), 0u);
    const std::string cut = truncate_body(body + std::string(600, '\xe2'));
    EXPECT_TRUE(text::is_valid_utf8(text::to_utf8_lossy(cut)));
    const auto limit = static_cast<std::size_t>(rng.next() % 64);
    const std::string valid = text::to_utf8_lossy(body);
    const auto piece = cut_at_char(valid, limit);
    EXPECT_LE(piece.size(), limit);
    EXPECT_TRUE(text::is_valid_utf8(piece));
  }
}

}  // namespace
}  // namespace qv::tools
