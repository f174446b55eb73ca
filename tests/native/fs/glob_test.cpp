#include <gtest/gtest.h>

#include "fs/glob.hpp"

namespace qv::fs {
namespace {

TEST(Glob, Matches) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"**/*", "a.txt", true},          {"**/*", "x/y/z.md", true},      {"*.txt", "sub/a.txt", true},
      {"*.txt", "a.md", false},         {"a?c", "abc", true},            {"a?c", "a/c", true},
      {"[ab]x", "bx", true},            {"[!ab]x", "cx", true},          {"[!ab]x", "ax", false},
      {"[a-c]", "b", true},             {"[]]", "]", true},              {"sub/**/*.md", "sub/a.md", true},
      {"sub/**/*.md", "sub/x/y/a.md", true}, {"sub/**/*.md", "other/a.md", false}, {"a/**", "a/b/c", true},
      {"*", ".hidden", true},           {"\u00e9?", "\u00e9\u00e8", true}, {"A*", "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Glob(c.pattern).matches(c.path), c.match) << c.pattern << " " << c.path;
}

TEST(Glob, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"[", "Pattern syntax error near position 0: invalid range pattern"},
      {"ab[!", "Pattern syntax error near position 2: invalid range pattern"},
      {"***", "Pattern syntax error near position 2: wildcards are either regular `*` or recursive `**`"},
      {"x**", "Pattern syntax error near position 0: recursive wildcards must form a single path component"},
      {"**x", "Pattern syntax error near position 2: recursive wildcards must form a single path component"},
  };
  for (const auto& [pattern, message] : cases) {
    try {
      Glob g(pattern);
      ADD_FAILURE() << pattern;
    } catch (const GlobError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

}  // namespace
}  // namespace qv::fs
