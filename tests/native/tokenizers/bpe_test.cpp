#include "tokenizers/bpe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <thread>

#include <unistd.h>

#include "tokenizers/tokens.hpp"

namespace {

using namespace qv::tokenizers;

// Published token ids of well-known strings.
TEST(Bpe, KnownTokenIds) {
  const Encoder* cl = shared_encoder(Encoding::Cl100kBase);
  ASSERT_NE(cl, nullptr);
  EXPECT_EQ(cl->encode("hello world"), (std::vector<std::uint32_t>{15339, 1917}));
  EXPECT_EQ(cl->encode("<|endoftext|>"), (std::vector<std::uint32_t>{100257}));
  const Encoder* r50 = shared_encoder(Encoding::R50kBase);
  ASSERT_NE(r50, nullptr);
  EXPECT_EQ(r50->encode("hello world"), (std::vector<std::uint32_t>{31373, 995}));
  for (Encoding e : {Encoding::O200kBase, Encoding::P50kBase, Encoding::P50kEdit}) {
    const Encoder* enc = shared_encoder(e);
    ASSERT_NE(enc, nullptr) << encoding_name(e);
    EXPECT_EQ(enc->count(""), 0u);
  }
}

// A private table with many equal-rank chances: pairs of two of "abcd",
// then the longer keys given.
RankTable tie_table(std::initializer_list<const char*> longer) {
  RankTable ranks;
  const std::string alphabet = "abcd";
  std::uint32_t rank = 0;
  for (char c : alphabet) ranks.insert(std::string(1, c), rank++);
  for (char a : alphabet)
    for (char b : alphabet) ranks.insert(std::string{a, b}, rank++ / 3);
  for (const char* k : longer) ranks.insert(k, rank++);
  return ranks;
}

// The heap merge of long pieces must give exactly the scan's tokens,
// including on ties between equal ranks.
TEST(Bpe, HeapMergeAgreesWithScan) {
  const Encoder* cl = shared_encoder(Encoding::Cl100kBase);
  ASSERT_NE(cl, nullptr);
  const RankTable ranks = tie_table({"abab", "aaaa", "dcba"});
  const std::string alphabet = "abcd";
  std::mt19937 gen(7);
  for (int round = 0; round < 300; ++round) {
    std::string piece;
    const std::size_t n = 1 + gen() % 200;
    for (std::size_t i = 0; i < n; ++i) piece.push_back(alphabet[gen() % (round % 2 ? 1 : 4)]);
    EXPECT_EQ(merge_piece(ranks, piece, true), merge_piece(ranks, piece, false)) << piece;
    if (n < 128) {
      EXPECT_EQ(merge_piece_packed(ranks, piece), merge_piece(ranks, piece, false)) << piece;
      EXPECT_EQ(merge_piece_packed(ranks, piece, true), merge_piece(ranks, piece, false)) << piece;
    }
  }
}

// The packed merge of short pieces gives the scan's tokens on the real
// tables: letters, CJK, mixed scripts, digits, raw bytes, every length up
// to the largest it takes.
TEST(Bpe, PackedMergeAgreesWithScan) {
  std::mt19937 gen(13);
  const std::vector<std::string> units = {"a", "e", "th", "Q", " ", "\xe6\x97\xa5", "\xe8\xaa\x9e", "\xe3\x81\xae",
                                          "\xd0\xb6", "\xc3\xa9", "7", "!", "\xf0\x9f\x9a\x80", "\xff", "\x80"};
  for (Encoding e : {Encoding::O200kBase, Encoding::Cl100kBase, Encoding::R50kBase}) {
    const Encoder* enc = shared_encoder(e);
    ASSERT_NE(enc, nullptr);
    for (int round = 0; round < 3000; ++round) {
      std::string piece;
      const std::size_t n = 1 + gen() % 127;
      const int kinds = 1 + static_cast<int>(gen() % 4);
      while (piece.size() < n) piece += units[gen() % (units.size() - 4 + kinds) % units.size()];
      piece.resize(n);
      const auto want = merge_piece(enc->ranks(), piece, false);
      ASSERT_EQ(merge_piece_packed(enc->ranks(), piece), want)
          << encoding_name(e) << " " << testing::PrintToString(piece);
      ASSERT_EQ(merge_piece_packed(enc->ranks(), piece, true), want)
          << "baseline " << encoding_name(e) << " " << testing::PrintToString(piece);
    }
  }
}

// The merge over whole characters gives the scan's tokens: on the real
// tables over CJK, Hangul, kana, Cyrillic and mixed text (cutting keys
// such as " \xec" or a character's last byte before the next one occur
// there), and on small random tables whose keys are any cut of a few
// characters at any rank, so that keys that cut characters, ranks below a
// character's own and merges across characters before they are whole all
// come up.
TEST(Bpe, CharMergeAgreesWithScan) {
  std::mt19937 gen(29);
  const std::vector<std::string> units = {
      "東", "京", "は", "日", "本", "の", "首", "都", "で", "あ", "り", "、", "世", "界", "彩", "票", "北", "京",
      "是", "中", "华", "人", "民", "서", "울", "은", "대", "한", "민", "국", "의", " ", "Ж", "и", "з", "ш",
      "é", "a", "Q", "1", "😀", "。", "\xcc\x81"};
  const std::string prose =
      "東京は日本の首都であり、世界最大級の都市圏を形成している。北京是中华人民共和国的首都。"
      "서울은 대한민국의 수도이며 한강을 중심으로 발달한 대도시이다。彩票中心。Жизнь прекрасна.";
  std::vector<std::size_t> char_starts;
  for (std::size_t i = 0; i < prose.size(); ++i)
    if ((static_cast<unsigned char>(prose[i]) & 0xc0) != 0x80) char_starts.push_back(i);
  char_starts.push_back(prose.size());
  for (Encoding e : {Encoding::O200kBase, Encoding::Cl100kBase}) {
    const Encoder* enc = shared_encoder(e);
    ASSERT_NE(enc, nullptr);
    std::size_t taken = 0;
    for (int round = 0; round < 4000; ++round) {
      std::string piece;
      if (round % 2) {
        const std::size_t a = gen() % (char_starts.size() - 1);
        const std::size_t b = std::min(char_starts.size() - 1, a + 1 + gen() % 60);
        piece = prose.substr(char_starts[a], char_starts[b] - char_starts[a]);
      } else {
        const std::size_t chars = 1 + gen() % 100;
        const std::size_t kinds = 2 + gen() % (units.size() - 1);
        for (std::size_t i = 0; i < chars; ++i) piece += units[gen() % kinds];
      }
      const auto got = merge_piece_by_chars(enc->ranks(), piece);
      if (got.empty()) continue;
      ++taken;
      ASSERT_EQ(got, merge_piece(enc->ranks(), piece, false)) << encoding_name(e) << " " << piece;
    }
    EXPECT_GT(taken, 1000u) << encoding_name(e) << " " << taken;
  }
  const std::vector<std::string> letters = {"\xc3\xa0", "\xc3\xa1", "\xc4\xa0", "\xe4\xb8\x80", "\xe4\xb8\x81",
                                            "\xe4\xb9\x80", "\xf0\x9f\x98\x80", "a", " "};
  std::size_t taken = 0;
  for (int table = 0; table < 400; ++table) {
    const std::size_t kinds = 2 + gen() % (letters.size() - 1);
    auto draw = [&](std::size_t chars) {
      std::string s;
      for (std::size_t i = 0; i < chars; ++i) s += letters[gen() % kinds];
      return s;
    };
    RankTable ranks;
    std::vector<std::string> keys;
    for (int k = 0; k < 24; ++k) {
      const std::string s = draw(1 + gen() % 3);
      const std::size_t from = gen() % s.size();
      keys.push_back(s.substr(from, 2 + gen() % 6));
    }
    // Whole characters at random ranks too, so that most of them merge.
    for (std::size_t c = 0; c < kinds; ++c) keys.push_back(letters[c]);
    for (std::size_t c = 0; c < kinds; ++c)
      for (std::size_t k = 1; k < letters[c].size(); ++k) keys.push_back(letters[c].substr(k % 2, k));
    std::shuffle(keys.begin(), keys.end(), gen);
    for (std::size_t r = 0; r < keys.size(); ++r) ranks.insert(keys[r], static_cast<std::uint32_t>(r));
    for (int round = 0; round < 40; ++round) {
      const std::string piece = draw(1 + gen() % 40);
      const auto got = merge_piece_by_chars(ranks, piece);
      if (got.empty()) continue;
      ++taken;
      ASSERT_EQ(got, merge_piece(ranks, piece, false)) << table << " " << testing::PrintToString(piece);
    }
  }
  EXPECT_GT(taken, 3000u) << taken;
}

[[gnu::noinline]] void leave_stale_stack() {
  volatile std::uint8_t junk[32768];
  for (std::size_t i = 0; i < sizeof junk; ++i) junk[i] = 1;
}

// An empty piece has no tokens. The packed merge once took the least of
// keys it never wrote; keys left on the stack by an earlier call kept it
// merging forever, so the case runs in a child under an alarm.
TEST(Bpe, PackedMergeOfAnEmptyPieceIsEmpty) {
  const Encoder* enc = shared_encoder(Encoding::O200kBase);
  ASSERT_NE(enc, nullptr);
  EXPECT_EXIT(
      {
        alarm(30);
        leave_stale_stack();
        const bool empty =
            merge_piece_packed(enc->ranks(), "").empty() && merge_piece_packed(enc->ranks(), "", true).empty();
        std::_Exit(empty ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Very long pieces merge in blocks; every junction shape must give the
// heap's tokens: runs of one letter (junctions that would join), random
// letters, two letters, CJK bytes, digits and raw bytes, on a private table
// full of equal ranks too.
TEST(Bpe, BlockMergeAgreesWithHeap) {
  std::mt19937 gen(3);
  auto draw = [&](std::size_t n, std::string_view alphabet) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[gen() % alphabet.size()];
    return s;
  };
  std::string cjk, bytes;
  for (int i = 0; i < 9000; ++i) cjk += (gen() % 3 == 0) ? "\xe6\x97\xa5" : (gen() % 2 ? "\xe8\xaa\x9e" : "\xe3\x81\xae");
  for (int i = 0; i < 20000; ++i) bytes.push_back(static_cast<char>(gen() % 256));
  const std::vector<std::string> pieces = {
      std::string(20000, 'a'), std::string(33333, 'a'), std::string(17000, ' '),
      draw(30000, "abcdefghijklmnopqrstuvwxyz"), draw(25000, "ab"), draw(20000, "aaab"),
      cjk, draw(20000, "0123456789"), bytes,
      draw(20000, "thequickbrownfoxjumpsoverthelazydog"),
      // Blocks and junctions that repeat, where tokens are long (128
      // blanks, 64 slashes), and equal lengths over changed bytes.
      std::string(40000, ' ') + "\t", std::string(30000, '/') + "\n",
      std::string(20000, ' ') + "\t" + std::string(20001, ' '), std::string(16384, 'a') + std::string(16384, 'b'),
  };
  for (Encoding e : {Encoding::O200kBase, Encoding::Cl100kBase, Encoding::R50kBase}) {
    const Encoder* enc = shared_encoder(e);
    ASSERT_NE(enc, nullptr);
    for (const auto& p : pieces)
      ASSERT_EQ(merge_piece_in_blocks(enc->ranks(), p), merge_piece(enc->ranks(), p, true))
          << encoding_name(e) << " " << p.substr(0, 16);
  }
  const RankTable ranks = tie_table({"abab", "aaaa", "dcba", "aaaaaaaa", "abababab"});
  for (int round = 0; round < 6; ++round) {
    const std::string p = draw(18000 + gen() % 9000, round % 2 ? "a" : "abcd");
    ASSERT_EQ(merge_piece_in_blocks(ranks, p), merge_piece(ranks, p, true)) << round;
  }
}

TEST(Bpe, LongRunsAndCountsMatchEncode) {
  const Encoder* o200 = shared_encoder(Encoding::O200kBase);
  ASSERT_NE(o200, nullptr);
  std::vector<std::string> inputs = {std::string(5000, 'a'), std::string(3000, ' '), "don't STOP'LL 12345 \r\n\r\n",
                                     "日本語のテキスト <|endofprompt|> ok"};
  inputs[1].push_back('x');
  for (const auto& s : inputs) EXPECT_EQ(o200->count(s), o200->encode(s).size());
}

TEST(Bpe, ConcurrentFirstUseBuildsOneEncoder) {
  std::vector<const Encoder*> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = shared_encoder(Encoding::P50kEdit); });
  for (auto& t : threads) t.join();
  for (const Encoder* e : seen) EXPECT_EQ(e, seen[0]);
}

// Runs of every class the pattern rules name beside the characters that
// could join, split or end them; some runs long.
const std::vector<std::string> kPatternUnits = {
    "a", "q", "s", "A", "Z", "\xc7\x85" /* Lt */, "\xca\xb0" /* Lm */, "\xe6\x97\xa5" /* Lo */,
    "\xcc\x81" /* mark */, "7", "\xd9\xa3" /* Arabic digit */, "!", "?", "/", "-", "'", " ", "\t", "\n",
    "\r\n", "\xc2\xa0" /* no-break space */, "\xe3\x80\x80" /* ideographic space */, "\xff" /* invalid */,
    "'s", "'LL", "'re", "'t", "e\xcc\x81", "A\xcc\x81" /* decomposed accents */, "\v", "\xc2\x85" /* NEL */,
    "\xe2\x80\xa8" /* line separator */, " \n", "\n ", "/\n", "\n/", "!/\r\n"};

std::string random_runs(std::mt19937& rng, const std::vector<std::string>& units) {
  std::string text;
  const int runs = 1 + static_cast<int>(rng() % 5);
  for (int r = 0; r < runs; ++r) {
    const std::string& u = units[rng() % units.size()];
    const std::size_t len = 1 + rng() % (rng() % 4 == 0 ? 40 : 4);
    for (std::size_t k = 0; k < len; ++k) text += u;
  }
  return text;
}

// fn(encoder, encoding, text) over 2500 texts of random runs per encoding.
template <typename Fn>
void over_random_runs(std::mt19937& rng, const std::vector<std::string>& units, Fn&& fn) {
  for (Encoding e : {Encoding::O200kBase, Encoding::Cl100kBase, Encoding::P50kBase}) {
    const Encoder* enc = shared_encoder(e);
    ASSERT_NE(enc, nullptr);
    for (int n = 0; n < 2500 && !testing::Test::HasFatalFailure(); ++n) fn(enc, e, random_runs(rng, units));
  }
}

// Every cut stable_cuts vouches for must give the pattern's own first piece.
TEST(Bpe, StableCutsAgreeWithThePattern) {
  std::mt19937 rng(11);
  std::size_t vouched = 0, parts = 0;
  over_random_runs(rng, kPatternUnits, [&](const Encoder* enc, Encoding e, const std::string& text) {
    const std::string_view view(text);
    enc->count_pieces(view, [&](std::string_view piece, bool, std::uint64_t) {
      const std::size_t start = static_cast<std::size_t>(piece.data() - view.data());
      const std::size_t end = start + piece.size();
      const auto cuts = enc->stable_cuts(view, start, end);
      ASSERT_LE(cuts.lo, cuts.hi);
      // Where the run vouches for its parts, any part alone is one piece.
      const auto at_char = [&](std::size_t p) { return (static_cast<unsigned char>(text[p]) & 0xc0) != 0x80; };
      for (int k = 0; cuts.parts && cuts.lo < cuts.run && k < 4; ++k) {
        const std::size_t a = cuts.lo + rng() % (cuts.run - cuts.lo);
        const std::size_t c = a + 1 + rng() % (cuts.run - a);
        if (!at_char(a) || (c < text.size() && !at_char(c))) continue;
        ++parts;
        ASSERT_EQ(enc->first_piece(view.substr(a, c - a)).size(), c - a)
            << encoding_name(e) << " part " << a << ".." << c << " of " << testing::PrintToString(text);
      }
      for (std::size_t s = cuts.lo; s < cuts.hi; ++s) {
        if (!Encoder::stable_at(cuts, view, s)) continue;
        ++vouched;
        const std::string_view first = enc->first_piece(view.substr(s));
        ASSERT_EQ(first.data(), view.data() + s) << encoding_name(e) << " cut " << s << " of " << testing::PrintToString(text);
        ASSERT_EQ(first.size(), end - s) << encoding_name(e) << " cut " << s << " of " << testing::PrintToString(text);
      }
    });
  });
  EXPECT_GT(vouched, 100000u);
  EXPECT_GT(parts, 5000u);
}

// A first piece ends where the first piece from every character start in
// the reach closed_reach gives ends.
TEST(Bpe, ClosedPiecesAgreeWithThePattern) {
  std::vector<std::string> units = kPatternUnits;
  for (const char* u : {"\r", "\x0c", "\x0c\r", "\r\n", "\xd6\xb0" /* Hebrew point */, "\xef\xbf\xbd", "\xcc\x80\xcc\x81",
                        "\xe2\x83\x9d" /* enclosing mark */})
    for (int k = 0; k < 4; ++k) units.push_back(u);
  std::mt19937 rng(12);
  std::size_t closed = 0;
  over_random_runs(rng, units, [&](const Encoder* enc, Encoding e, const std::string& text) {
    const std::string_view view(text);
    const auto at_char = [&](std::size_t p) { return (static_cast<unsigned char>(text[p]) & 0xc0) != 0x80; };
    for (std::size_t s = 0; s < text.size(); ++s) {
      if (!at_char(s)) continue;
      const std::string_view first = enc->first_piece(view.substr(s));
      const std::size_t end = s + first.size();
      if (first.data() != view.data() + s) continue;
      const std::size_t reach = enc->closed_reach(view, s, end);
      ASSERT_LE(reach, end);
      for (std::size_t t = s + 1; t < reach; ++t) {
        if (!at_char(t)) continue;
        ++closed;
        const std::string_view later = enc->first_piece(view.substr(t));
        ASSERT_TRUE(later.data() == view.data() + t && later.size() == end - t)
            << encoding_name(e) << " cut " << t << " after " << s << " of " << testing::PrintToString(text);
      }
    }
  });
  EXPECT_GT(closed, 20000u);
}

// The runs that make long pieces are vouched for from their first character.
TEST(Bpe, StableCutsCoverLongRuns) {
  struct Case {
    Encoding e;
    std::string text;
    std::size_t piece_end;
  };
  const std::string cjk = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xe6\x97\xa5\xe6\x9c\xac";
    return s;
  }();
  const std::vector<Case> cases = {
      {Encoding::O200kBase, std::string(300, 'a'), 300},
      {Encoding::O200kBase, std::string(300, 'a') + "'s and", 302},
      {Encoding::O200kBase, std::string(300, 'Q') + " and", 300},
      {Encoding::O200kBase, cjk + "\xe3\x80\x82", cjk.size()},
      {Encoding::O200kBase, std::string(300, '=') + " x", 300},
      {Encoding::O200kBase, std::string(300, ' ') + "x", 299},
      {Encoding::Cl100kBase, std::string(300, 'b') + "'s", 300},
      {Encoding::Cl100kBase, std::string(300, '.') + " x", 300},
      {Encoding::P50kBase, std::string(300, '9') + "x", 300},
      {Encoding::P50kBase, std::string(300, '\t'), 300},
  };
  for (const auto& c : cases) {
    const Encoder* enc = shared_encoder(c.e);
    ASSERT_NE(enc, nullptr);
    const auto cuts = enc->stable_cuts(c.text, 0, c.piece_end);
    EXPECT_EQ(cuts.lo, 0u) << c.text;
    EXPECT_GE(cuts.hi + 3, std::min<std::size_t>(c.piece_end, 300)) << c.text;
  }
}

}  // namespace
