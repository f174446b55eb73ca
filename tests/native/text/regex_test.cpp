// The regex wrapper: Unicode classes, matches with offsets and groups,
// replacement templates, empty matches, limits, threads.
#include <gtest/gtest.h>

#include <thread>

#include "text/regex.hpp"

namespace text = qv::text;

namespace {

std::vector<std::string> all(const text::Regex& re, std::string_view s) {
  std::vector<std::string> out;
  for (const auto& m : re.find_all(s)) out.emplace_back(m.str(s));
  return out;
}

TEST(Regex, UnicodeClasses) {
  const struct {
    const char* pattern;
    const char* subject;
    std::vector<std::string> want;
  } cases[] = {
      {R"(\w+)", "caf\u00e9 na\u00efve_1 \u0434\u0430", {"caf\u00e9", "na\u00efve_1", "\u0434\u0430"}},
      {R"(\d)", "1\u0663x", {"1", "\u0663"}},
      {R"(\s+)", "a\u00a0\u2003b", {"\u00a0\u2003"}},
      {R"(\bcat\b)", "cat concat cat\u00e9 cat", {"cat", "cat"}},
      {R"(\p{Lu})", "aB\u00c9", {"B", "\u00c9"}},
      {R"((?i)stra\x{df}e)", "STRA\u00dfE", {"STRA\u00dfE"}},
      {R"(a(?=b))", "ab ac ab", {"a", "a"}},
      {R"(.)", "\U0001F600x", {"\U0001F600", "x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(all(text::Regex(c.pattern), c.subject), c.want) << c.pattern;
  }
}

TEST(Regex, FindWithOffsetsAndGroups) {
  const text::Regex re(R"((?<key>\w+)=(\d+)?)");
  EXPECT_EQ(re.group_count(), 2u);
  EXPECT_EQ(re.group_index("key"), 1u);
  EXPECT_EQ(re.group_index("nope"), text::kNoGroup);
  EXPECT_EQ(re.group_names()[1], "key");
  const std::string s = "x  \u00e9t\u00e9=42 b=";
  auto m = re.find(s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start(), 3u);
  EXPECT_EQ(m->str(s, 1), "\u00e9t\u00e9");
  EXPECT_EQ(m->str(s, 2), "42");
  auto m2 = re.find(s, m->end());
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->str(s, 1), "b");
  EXPECT_FALSE(m2->groups[2].matched());
  EXPECT_FALSE(re.find(s, m2->end()));
  EXPECT_FALSE(re.find(s, s.size() + 1));
}

TEST(Regex, UnicodeFlagAndDollar) {
  // "(?-u)" is accepted and makes the classes ASCII-only.
  EXPECT_FALSE(text::Regex("(?-u)^\\x00$NEVER^").is_match(std::string("\0NEVER", 6)));
  EXPECT_EQ(all(text::Regex("(?-u)\\w+"), "ab\u00e9c"), (std::vector<std::string>{"ab", "c"}));
  EXPECT_EQ(all(text::Regex("(?i-u)AB"), "xab"), (std::vector<std::string>{"ab"}));
  EXPECT_EQ(all(text::Regex("(?u)\\w+"), "\u00e9t\u00e9"), (std::vector<std::string>{"\u00e9t\u00e9"}));
  // '$' is the end of the text only, unless multiline.
  EXPECT_FALSE(text::Regex("a$").is_match("a\n"));
  EXPECT_TRUE(text::Regex("(?m)a$").is_match("a\n"));
}

TEST(Regex, MatchKinds) {
  const text::Regex re("ab+");
  EXPECT_TRUE(re.is_match("xxabbb"));
  EXPECT_FALSE(re.full_match("xxabbb"));
  EXPECT_TRUE(re.full_match("abbb"));
  EXPECT_FALSE(re.full_match("abbbc"));
  EXPECT_TRUE(text::Regex("(?m)^b$").is_match("a\nb\nc"));
  EXPECT_TRUE(text::Regex("a.c", {.dotall = true}).is_match("a\nc"));
  EXPECT_TRUE(text::Regex("ABC", {.caseless = true}).is_match("xabc"));
}

// A match pinned to its start; the subject view is all it may read, and
// what lies before the start still counts for \b.
TEST(Regex, MatchAtIsAnchoredAndBoundedByTheView) {
  struct Case {
    const char* pattern;
    std::string_view subject;
    std::size_t start;
    bool matches;
    std::size_t end;
  };
  const std::string_view long_run = "xaaaaaaaay";
  const Case cases[] = {
      {"a+", "xaaab", 1, true, 4},
      {"a+", "xaaab", 0, false, 0},  // a later match does not count
      {"a+", long_run.substr(0, 4), 1, true, 4},  // the view ends the loop
      {"a+(?!a)", long_run.substr(0, 5), 1, true, 5},
      {"\\bb", "ab", 1, false, 0},  // the byte before the start is seen
      {"\\bb", " b", 1, true, 2},
      {"\\p{Lo}+", "x\xe6\x97\xa5\xe6\x9c\xac.", 1, true, 7},
      {"a", "a", 2, false, 0},  // past the subject
  };
  for (const auto& c : cases) {
    std::size_t end = 0;
    EXPECT_EQ(text::Regex(c.pattern).match_at(c.subject, c.start, end), c.matches) << c.pattern << " " << c.subject;
    if (c.matches) EXPECT_EQ(end, c.end) << c.pattern << " " << c.subject;
  }
}

TEST(Regex, EmptyMatchesAdvanceByCharacter) {
  // After a non-empty match, an empty match at the same place is skipped.
  const text::Regex re("a*");
  const std::string s = "baaab\u00e9";
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const auto& m : re.find_all(s)) spans.emplace_back(m.start(), m.end());
  const std::vector<std::pair<std::size_t, std::size_t>> want{{0, 0}, {1, 4}, {5, 5}, {7, 7}};
  EXPECT_EQ(spans, want);
  EXPECT_EQ(text::Regex("").split("ab"), (std::vector<std::string_view>{"", "a", "b", ""}));
}

TEST(Regex, Replace) {
  const text::Regex re(R"((?<w>\w+)@(\w+))");
  const std::string s = "a@b, cc@dd";
  EXPECT_EQ(re.replace(s, "$2 at ${w}"), "b at a, dd at cc");
  EXPECT_EQ(re.replace(s, "[$0]", 1), "[a@b], cc@dd");
  EXPECT_EQ(re.replace(s, "$$1 $9 $nope ${1}x"), "$1   ax, $1   ccx");
  EXPECT_EQ(re.replace_with(s, [&](const text::Match& m) { return std::string(m.str(s, 2)) + "!"; }), "b!, dd!");
  EXPECT_EQ(text::Regex(",\\s*").split("a, b,c"), (std::vector<std::string_view>{"a", "b", "c"}));
}

TEST(Regex, CompileErrors) {
  try {
    text::Regex bad("(");
    FAIL();
  } catch (const text::RegexError& e) {
    EXPECT_EQ(e.offset(), 1u);
    EXPECT_STREQ(e.what(), "missing closing parenthesis");
  }
  EXPECT_THROW(text::Regex("a{2,1}"), text::RegexError);
  EXPECT_THROW(text::Regex("[z-a]"), text::RegexError);
}

TEST(Regex, Escape) {
  const std::string lit = "a.b*c(d)[e]{f}|g^h$i\\j+k?";
  const text::Regex re(text::regex_escape(lit));
  EXPECT_TRUE(re.full_match(lit));
  EXPECT_FALSE(re.is_match("aXb"));
}

TEST(Regex, MatchLimitIsAnError) {
  const text::Regex re("(a+)+$", {.jit = false, .match_limit = 1000});
  std::string subject(40, 'a');
  subject.push_back('b');
  EXPECT_THROW(re.is_match(subject), text::RegexError);
}

// A match whose backtracking outgrows the JIT's own small stack runs
// again on the thread's large one, and gives the same answer.
TEST(Regex, DeepBacktrackingOutgrowsTheSmallStack) {
  const text::Regex re(R"((?:(a)|b)*c)");
  ASSERT_TRUE(re.jit_compiled());
  for (std::size_t n : {10u, 5000u, 40000u}) {
    std::string subject;
    for (std::size_t i = 0; i < n; ++i) subject += "ab";
    subject += "c";
    std::size_t b = 0, e = 0;
    ASSERT_TRUE(re.find_span(subject, 0, b, e)) << n;
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(e, subject.size());
    ASSERT_TRUE(re.match_at(subject, 0, e)) << n;
    EXPECT_EQ(e, subject.size());
  }
}

TEST(Regex, InvalidUtf8SubjectDoesNotFail) {
  const text::Regex re(R"(\w+)");
  const std::string s = "ab\xff" "cd";
  EXPECT_EQ(all(re, s), (std::vector<std::string>{"ab", "cd"}));
}

TEST(Regex, SharedAcrossThreads) {
  const text::Regex re(R"((\d+)-(\d+))");
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string s = "x" + std::to_string(t) + "-" + std::to_string(i) + "y";
        auto m = re.find(s);
        if (m && m->str(s, 1) == std::to_string(t) && m->str(s, 2) == std::to_string(i)) ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int v : ok) EXPECT_EQ(v, 2000);
}

}  // namespace

TEST(Regex, RestrictedSyntaxGate) {
  const char* refused[] = {
      "a(?=b)",   "a(?!b)",    "(?<=a)b",  "(?<!a)b",   "(a)\\1",      "(?<n>a)\\k<n>", "(a)\\g1",
      "(?P<n>a)(?P=n)", "(a|b(?R))", "(a)(?1)", "(?&n)(?<n>a)", "(?<n>a)(?P>n)", "(a)(?(1)a|b)", "(?C1)a",
      "a\\Kb",    "a\\Cb",     "(*SKIP)a", "(*pla:a)b", "(?*a)b",     "(a)(?-1)",      "(?+1)(a)",
  };
  for (const char* p : refused) {
    EXPECT_THROW(text::Regex(p, text::untrusted_regex_options()), text::RegexError) << p;
    EXPECT_NO_THROW(text::Regex{p}) << "the full dialect keeps " << p;
  }
  const char* allowed[] = {
      "\\d+",        "(?i)abc",       "(?<name>a)b",   "(?P<n>a)",       "[(?=]",       "[\\]]x",
      "\\(?=",       "\\Q(?=\\E",     "(?:a|b)",       "(?x) a # (?= comment\n b", "[[:alpha:]]+",
      "(?#(?=)x",    "^$",            "",              "(?-i:A)",         "[^]a]",       "\\\\1",
  };
  for (const char* p : allowed) EXPECT_NO_THROW(text::Regex(p, text::untrusted_regex_options())) << p;
  // A refusal names the construct and where it stands.
  try {
    text::Regex("ab(?=c)", text::untrusted_regex_options());
    FAIL();
  } catch (const text::RegexError& e) {
    EXPECT_STREQ(e.what(), "look-around is not supported (at offset 2)");
    EXPECT_EQ(e.offset(), 2u);
  }
  // The tight limits end a catastrophic match with an error.
  const text::Regex slow("(a+)+$", text::untrusted_regex_options());
  std::string subject(64, 'a');
  subject.push_back('b');
  EXPECT_THROW(slow.is_match(subject), text::RegexError);
}
