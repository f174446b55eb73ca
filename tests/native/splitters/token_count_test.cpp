#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tokenizers/tokens.hpp"
#include "../sanitizer.hpp"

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

// Long runs without separators are one piece each; their suffixes are
// counted from one kept merge of the piece, which must agree with merging
// every suffix anew, whichever order the suffixes are asked in.
TEST(TextCounter, SuffixesInsideLongPiecesCountAsTheirOwnText) {
  std::mt19937 rng(5);
  auto letters = [&](std::size_t n, std::string_view alphabet) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  std::string cjk;
  for (int i = 0; i < 200; ++i) cjk += (rng() % 2) ? "\xe6\x97\xa5" : "\xe8\xaa\x9e";
  std::string accented;
  for (int i = 0; i < 400; ++i) accented += (rng() % 3 == 0) ? "\xc3\xa9" : (rng() % 2 ? "\xd0\xb6" : "q");
  auto repeat = [](std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  const std::vector<std::string> texts = {
      std::string(1200, 'a'),
      // Mixed-case runs cut in the capitals, marks, white space with line
      // breaks, and a both-loop run closed by an upper letter.
      std::string(900, 'A') + std::string(900, 'a'),
      repeat("ABC", 400) + repeat("xyz", 300) + "!",
      repeat("A\xcc\x81", 400) + " x",
      repeat("e\xcc\x81", 400) + "E",
      repeat(" \n", 500) + "  x",
      repeat("\xc2\xa0", 500) + "y",
      letters(1200, " \t\n") + "z",
      std::string(600, 'a') + repeat("\xca\xb0", 300) + "Q",
      repeat("!!\xcc\x81", 300) + "?" + repeat("-\xcc\x81=", 200) + "x",
      letters(1500, "abcdefghijklmnopqrstuvwxyz"),
      letters(1500, "ab"),
      letters(1200, "aaab"),
      letters(1000, "thequickbrownfoxjumpsoverthelazydog"),
      "Intro " + letters(1000, "abcdeABCDE") + " tail " + std::string(500, 'z') + ".",
      std::string(700, '!') + letters(500, "?!.,;"),
      std::string(900, ' ') + "end",
      letters(800, "0123456789"),
      accented,
      std::string(900, 'a') + "'ll tell " + std::string(400, 'b') + "'S",
      std::string(700, 'Q') + " and " + letters(600, "QWERTYqwerty"),
      cjk + "\xe3\x80\x82" + cjk,
      std::string(700, '=') + "\r\n" + std::string(300, '-') + "/x" + std::string(400, '/') + "\n",
      std::string(600, ' ') + "\t" + std::string(400, ' ') + "x" + std::string(300, '\t'),
      // Line breaks inside a symbol piece's tail of slashes, and the same
      // tails before what could or could not join them.
      repeat("/\n", 600),
      "!" + repeat("/\n\n/", 300) + "x",
      "?" + letters(1200, "/\r\n") + " \n",
      repeat("=", 200) + letters(1000, "/\n") + "//" + repeat("\n", 300) + "5",
      // Blank runs whose period ends a few bytes before the text does.
      std::string(900, ' ') + "\t",
      std::string(900, ' ') + "\t \n",
      repeat(" \t", 450) + "\t",
      std::string(900, ' ') + "\r\n",
      repeat("\xc2\xa0", 500) + "\t",
      // Digits, which the pattern cuts in threes from the run's start.
      std::string(900, '7') + "x",
      letters(1000, "0123456789") + " " + letters(500, "0123456789"),
      repeat("\xd9\xa3", 400) + "12" + repeat("\xef\xbc\x91", 100),
      // A cut's first piece runs past the periodic stretch: marks before a
      // symbol, line breaks before white space holding one.
      "!\xef\xbf\xbd" + repeat("\xcc\x81", 500) + "\xef\xbf\xbd",
      "=" + std::string(700, '\r') + "\x0c\r",
      "!" + std::string(700, '\n') + " \n",
      "=" + std::string(700, '\n') + "  \n\n" + std::string(300, ' ') + "x",
      // ... and past two runs of line breaks, which the twin of a cut in the
      // first run reaches over; marks before a digit.
      "\x19" + std::string(400, '\r') + "\n" + std::string(400, '\r') + "\x0c" + std::string(300, '\r'),
      "\x19" + std::string(500, '\r') + "\n" + std::string(500, '\r') + "\x0c" + std::string(50, '\r'),
      "!" + repeat("\r\n", 400) + "\x0c\r",
      "\xef\xbf\xbd\xef\xbf\xbd" + repeat("\xd6\xb0", 400) + "1",
      // Marks into a letter or a line break after them; symbols up to an
      // apostrophe before a contraction's letters.
      "!\xef\xbf\xbd" + repeat("\xcc\x81", 500) + "\n",
      "!\xef\xbf\xbd" + repeat("\xcc\x81", 500) + "ab",
      "!\xef\xbf\xbd" + repeat("\xd6\xb0", 500) + "A!",
      "!\xef\xbf\xbd" + repeat("\xcc\x81", 500) + "'s",
      "=" + repeat("'!", 400) + "'x",
      // Symbols between marks: from a cut, pieces of two characters where
      // the text has one piece.
      " " + repeat("\xef\xbf\xbd\xcc\x81", 300) + "\xcc\x81\xcc\x81" + repeat("\xef\xbf\xbd\xcc\x81", 100) + "x",
  };
  for (const char* model : {"gpt-4o", "gpt-4", "davinci"}) {
    for (const auto& text : texts) {
      const std::string_view view(text);
      std::vector<std::size_t> order(text.size() + 1);
      for (std::size_t s = 0; s < order.size(); ++s) order[s] = s;
      {
        // Every suffix recounted whole is quadratic: a sanitized run takes a slice.
        const std::size_t stride = QV_UNDER_SANITIZER ? 20 : 1;
        const TextCounter counter(model, text);
        for (std::size_t s = 0; s < order.size(); s += stride)
          ASSERT_EQ(counter.suffix(s), count_tokens(model, view.substr(s))) << model << " suffix at " << s;
      }
      std::shuffle(order.begin(), order.end(), rng);
      order.resize(300);
      const TextCounter counter(model, text);
      for (std::size_t s : order) {
        ASSERT_EQ(counter.suffix(s), count_tokens(model, view.substr(s))) << model << " shuffled suffix at " << s;
        // A chunk from there, as the splitter asks for one after a suffix.
        const std::size_t e = std::min(text.size(), s + 1 + rng() % 3000);
        ASSERT_EQ(counter.range(s, e), count_tokens(model, view.substr(s, e - s))) << model << " range " << s << ".." << e;
      }
    }
  }
}

}  // namespace
