#include "support.hpp"
#include "tools-utils/vfs.hpp"

namespace qv::tools {
namespace {

using namespace testing;

std::string invalid(const std::string& text) { return "invalid input: " + text; }

TEST(VirtualFilesystem, PathsNormaliseToKeys) {
  VirtualFilesystemTool vfs;
  EXPECT_EQ(vfs.name(), "vfs");
  EXPECT_EQ(vfs.schema().description.size(), 330u);
  EXPECT_EQ(vfs.schema().parameters["properties"]["action"]["enum"],
            Json::array({"read", "write", "append", "list", "delete", "exists"}));
  struct Case {
    std::string written, key;
  };
  for (const auto& c : std::vector<Case>{{" \\docs\\a.txt\t", "/docs/a.txt"},
                                         {"///x", "/x"},
                                         {"/x", "/x"},
                                         {"x", "x"},
                                         {".", "."},
                                         {"a/./b", "a/./b"},
                                         {"a//b/", "a//b/"},
                                         {"/", "/"}}) {
    auto r = call(vfs, {{"action", "write"}, {"path", c.written}, {"content", "v"}});
    EXPECT_EQ(r["path"], c.key) << c.written;
  }
  EXPECT_EQ(vfs.snapshot().size(), 7u);  // "///x" and "/x" are one file
  for (const auto& bad : std::vector<std::pair<std::string, std::string>>{
           {"a..b", "vfs: `..` not allowed"}, {"../x", "vfs: `..` not allowed"}, {" \u3000\t", "vfs: empty path"}})
    EXPECT_EQ(call_error(vfs, {{"action", "read"}, {"path", bad.first}}).display(), invalid(bad.second)) << bad.first;
}

TEST(VirtualFilesystem, ActionsAndTheirResults) {
  VirtualFilesystemTool vfs;
  EXPECT_EQ(call(vfs, {{"action", "list"}}), (Json{{"count", 0}, {"paths", Json::array()}}));
  EXPECT_EQ(call(vfs, {{"action", "append"}, {"path", "log"}, {"content", "h\u00e9"}}),
            (Json{{"action", "append"}, {"bytes", 3}, {"path", "log"}}));
  EXPECT_EQ(call(vfs, {{"action", "append"}, {"path", "log"}, {"content", "!"}})["bytes"], 4);
  EXPECT_EQ(call(vfs, {{"action", "read"}, {"path", "log"}}), (Json{{"content", "h\u00e9!"}, {"path", "log"}, {"size", 4}}));
  call(vfs, {{"action", "write"}, {"path", "/docs/a.md"}, {"content", ""}});
  call(vfs, {{"action", "write"}, {"path", "docs/a.md"}, {"content", ""}});
  EXPECT_EQ(call(vfs, {{"action", "list"}, {"prefix", "/docs"}}), (Json{{"count", 1}, {"paths", {"/docs/a.md"}}}));
  EXPECT_EQ(call(vfs, {{"action", "list"}, {"prefix", "\\docs"}})["count"], 0);
  EXPECT_EQ(call(vfs, {{"action", "list"}, {"prefix", 5}})["paths"], Json::array({"/docs/a.md", "docs/a.md", "log"}));
  EXPECT_EQ(call(vfs, {{"action", "exists"}, {"path", "log"}}), (Json{{"exists", true}, {"path", "log"}}));
  EXPECT_EQ(call(vfs, {{"action", "delete"}, {"path", "log"}}), (Json{{"deleted", true}, {"path", "log"}}));
  EXPECT_EQ(call(vfs, {{"action", "delete"}, {"path", "log"}}), (Json{{"deleted", false}, {"path", "log"}}));
  EXPECT_EQ(call(vfs, {{"action", "exists"}, {"path", "log"}})["exists"], false);
  EXPECT_EQ(call_error(vfs, {{"action", "read"}, {"path", "\\log"}}).display(), invalid("vfs: file not found: /log"));
}

TEST(VirtualFilesystem, RefusedArguments) {
  VirtualFilesystemTool vfs;
  struct Case {
    Json args;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {Json::array(), "vfs: missing `action`"},
           {{{"action", 1}}, "vfs: missing `action`"},
           {{{"action", "Read"}, {"path", "x"}}, "vfs: unknown action `Read`"},
           {{{"action", "read"}}, "vfs(read): missing `path`"},
           {{{"action", "write"}, {"content", "c"}}, "vfs(write): missing `path`"},
           {{{"action", "append"}, {"path", 3}}, "vfs(write): missing `path`"},
           {{{"action", "delete"}}, "vfs(delete): missing `path`"},
           {{{"action", "exists"}}, "vfs(exists): missing `path`"},
           {{{"action", "write"}, {"path", "p"}, {"content", 5}}, "vfs(write): missing `content`"},
           {{{"action", "append"}, {"path", "p"}}, "vfs(write): missing `content`"},
       })
    EXPECT_EQ(call_error(vfs, c.args).display(), invalid(c.text)) << c.args.dump();
  EXPECT_TRUE(vfs.snapshot().empty());
}

TEST(VirtualFilesystem, TotalSizeCapCountsNewContentOnly) {
  VirtualFilesystemTool vfs(10);
  const std::string cap_text = invalid("vfs: total size cap exceeded (10 bytes max)");
  call(vfs, {{"action", "write"}, {"path", "a"}, {"content", "123456"}});
  EXPECT_EQ(call_error(vfs, {{"action", "write"}, {"path", "b"}, {"content", "12345"}}).display(), cap_text);
  EXPECT_EQ(call_error(vfs, {{"action", "append"}, {"path", "a"}, {"content", "12345"}}).display(), cap_text);
  EXPECT_EQ(vfs.snapshot().at("a"), "123456");  // a refused change keeps the old content
  call(vfs, {{"action", "write"}, {"path", "a"}, {"content", "1234567890"}});
  call(vfs, {{"action", "write"}, {"path", "a"}, {"content", "123456"}});
  call(vfs, {{"action", "write"}, {"path", "b"}, {"content", "1234"}});
  EXPECT_EQ(vfs.total_bytes(), 10u);
}

}  // namespace
}  // namespace qv::tools
