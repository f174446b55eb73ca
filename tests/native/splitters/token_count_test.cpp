#include <gtest/gtest.h>

#include "tokenizers/tokens.hpp"

namespace {

using qv::tokenizers::count_tokens;
using qv::tokenizers::TextCounter;

// Every suffix and a spread of ranges count exactly as the text alone would.
TEST(TextCounter, SuffixesCountAsTheirOwnText) {
  const std::vector<std::string> texts = {
      "The quick brown fox   jumps\n\n over 12345 dogs's tails.  ",
      "special <|endoftext|>inside<|endofprompt|> and <|endoftext|>",
      "日本語のテキスト 👨‍👩‍👧‍👦 emoji\t\ttabs   \r\n\r\n  end",
      "    indented code\n\tif (x != y) { return 42; }\n",
      std::string(300, ' ') + "x" + std::string(50, '\n'),
  };
  for (const char* model : {"gpt-4o", "gpt-4", "davinci", "no-such-model"}) {
    for (const auto& text : texts) {
      const TextCounter counter(model, text);
      for (std::size_t s = 0; s <= text.size(); ++s) {
        ASSERT_EQ(counter.suffix(s), count_tokens(model, std::string_view(text).substr(s)))
            << model << " suffix at " << s << " of " << text;
      }
      for (std::size_t s = 0; s < text.size(); s += 7)
        ASSERT_EQ(counter.range(s, text.size() - s / 2), count_tokens(model, text.substr(s, text.size() - s / 2 - s)));
    }
  }
}

}  // namespace
