// The hosted-service loaders' walkers and encoders as tables, a fuzz pass
// over the ADF and Notion walkers, and the truncation warnings.
#include <gtest/gtest.h>

#include <random>

#include "../http/support.hpp"
#include "../sanitizer.hpp"
#include "loaders/github.hpp"
#include "loaders/gitlab.hpp"
#include "loaders/gmail.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "loaders/jira.hpp"
#include "loaders/notion.hpp"
#include "loaders/repo_files.hpp"
#include "loaders/slack.hpp"
#include "trace/trace.hpp"

namespace {

using json = nlohmann::json;
using qv::http::testing::FakeHttp;
namespace ld = qv::loaders;

TEST(Base64UrlText, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"aGVsbG8", "hello"},           // unpadded
      {"aGVsbG8=", "hello"},          // padded: second attempt
      {"aGVs\r\nbG8\t ", "hello"},    // white space removed first
      {"aGVs\xC2\xA0" "bG8", "hello"},  // a no-break space too
      {"aGVsbG9", std::nullopt},      // left-over bits not zero
      {"aGVsbG8==", std::nullopt},
      {"a+/b", std::nullopt},         // standard alphabet refused
      {"_-8", std::nullopt},          // decodes, but not to UTF-8
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ld::decode_base64url_text(in), out) << in;
}

TEST(GmailParts, FindBodyPartTable) {
  const json plain = {{"mimeType", "text/plain"}, {"body", {{"data", "cGxhaW4"}}}};
  const json html = {{"mimeType", "text/html"}, {"body", {{"data", "PGI-aDwvYj4"}}}};
  const json broken = {{"mimeType", "text/plain"}, {"body", {{"data", "!"}}}};
  struct Case {
    json part;
    const char* type;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {plain, "text/plain", "plain"},
      {plain, "text/html", std::nullopt},
      {{{"mimeType", "multipart/alternative"}, {"parts", {broken, html, plain}}}, "text/plain", "plain"},
      {{{"mimeType", "multipart/alternative"}, {"parts", {broken, html}}}, "text/html", "<b>h</b>"},
      {{{"mimeType", "text/plain"}, {"body", {{"data", "eA"}}}, {"parts", json::array({plain})}}, "text/plain", "x"},
      {json::parse(R"({"parts":"nope"})"), "text/plain", std::nullopt},
      {json::array({plain}), "text/plain", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ld::find_body_part(c.part, c.type), c.found) << c.part.dump();
  const json headers = json::array({"x", {{"name", "subject"}, {"value", 1}}, {{"name", "SUBJECT"}, {"value", "s"}}});
  EXPECT_EQ(ld::find_header(headers, "Subject"), "s");
  EXPECT_EQ(ld::find_header(headers, "To"), "");
}

json text_node(const std::string& t) { return {{"type", "text"}, {"text", t}}; }

TEST(Adf, ToTextTable) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"a"}]},{"type":"paragraph"}]})",
       "a\n\n"},
      {R"({"type":"bulletList","content":[{"type":"listItem","content":[{"type":"text","text":"i"}]}]})", "i\n"},
      {R"({"type":"paragraph","content":[{"type":"text","text":"x"},{"type":"hardBreak"},{"type":"text","text":"y"}]})",
       "x\ny\n"},
      {R"({"type":"mention","attrs":{"id":"abc"}})", "@abc"},
      {R"({"type":"mention","attrs":{"text":"@Ann","id":"abc"}})", "@Ann"},
      {R"({"type":"emoji","attrs":{"shortName":":smile:"}})", ":smile:"},
      {R"({"type":"inlineCard","attrs":{"url":"https://x"}})", "https://x"},
      {R"({"type":"rule"})", "\n"},
      {R"({"type":3,"content":[{"type":"text","text":"k"}]})", "k"},
      {R"({"type":"text","text":"t","content":[{"type":"text","text":"no"}],"marks":[{"type":"strong"}]})", "t"},
      {R"({"type":"table","content":[{"type":"tableRow","content":[{"type":"tableCell","content":[{"type":"text","text":"c"}]}]}]})",
       "c\n"},
      {R"("just a string")", ""},
  };
  for (const auto& [in, text] : cases) {
    std::string out;
    ld::adf_to_text(json::parse(in), out);
    EXPECT_EQ(out, text) << in;
  }
}

TEST(NotionBlocks, RenderTable) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"type":"heading_1","heading_1":{"rich_text":[{"plain_text":"T"}]}})", "# T"},
      {R"({"type":"heading_3","heading_3":{"rich_text":[]}})", "### "},
      {R"({"type":"bulleted_list_item","bulleted_list_item":{"rich_text":[{"plain_text":"b"}]}})", "- b"},
      {R"({"type":"to_do","to_do":{"rich_text":[{"plain_text":"t"}],"checked":true}})", "- [x] t"},
      {R"({"type":"to_do","to_do":{"rich_text":[{"plain_text":"t"}],"checked":1}})", "- [ ] t"},
      {R"({"type":"quote","quote":{"rich_text":[{"plain_text":"q"},"junk",{"plain_text":2}]}})", "> q"},
      {R"({"type":"code","code":{"rich_text":[{"plain_text":"c"}],"language":"sql"}})", "```sql\nc\n```"},
      {R"({"type":"callout","callout":{"rich_text":[{"plain_text":"plain"}]}})", "plain"},
      {R"({"type":"callout","callout":{"rich_text":[]}})", std::nullopt},
      {R"({"type":"image","image":{"file":{}}})", std::nullopt},
      {R"({"type":"paragraph"})", std::nullopt},
      {R"({"type":"paragraph","paragraph":{"rich_text":"x"}})", std::nullopt},
  };
  for (const auto& [b, line] : cases) EXPECT_EQ(ld::render_notion_block(json::parse(b)), line) << b;
  EXPECT_EQ(ld::notion_page_title(json::parse(
                R"({"properties":{"z":{"type":"title","title":[{"plain_text":"Z"}]},"a":{"type":"title","title":[]}}})")),
            "Z");
  EXPECT_EQ(ld::notion_page_title(json::parse(R"({"properties":[]})")), std::nullopt);
}

TEST(GitlabProject, EncoderTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"12345", "12345"}, {"group%2Fapp", "group%2Fapp"}, {"group/app", "group%2Fapp"},
      {"a%2fb", "a%2fb"}, {"50%", "50%25"}, {"%zz", "%25zz"}, {"a b", "a%20b"},
      {".", "%2E"}, {"..", "%2E%2E"}, {"g/..", "g%2F.."}, {"\xC3\xA9", "%C3%A9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ld::gitlab_project_segment(in), out) << in;
}

TEST(RepoFiles, PathEncodingAndFilters) {
  EXPECT_EQ(ld::encode_repo_path("docs/Read Me.MD"), "docs/Read%20Me.MD");
  EXPECT_EQ(ld::encode_repo_path("../a/./b"), "%2E%2E/a/%2E/b");
  EXPECT_EQ(ld::default_repo_exclude_paths().size(), 11u);
  const auto excl = ld::default_repo_exclude_paths();
  EXPECT_FALSE(ld::repo_path_selected("a/target/x.rs", excl, {}));
  EXPECT_FALSE(ld::repo_path_selected("Cargo.lock", excl, {}));
  EXPECT_TRUE(ld::repo_path_selected("src/LIB.RS", excl, {".rs"}));
  EXPECT_FALSE(ld::repo_path_selected("src/lib.rs", {""}, {".md"}));
  EXPECT_EQ(ld::decode_repo_content("base64", "aGk=\n"), "hi");
  EXPECT_EQ(ld::decode_repo_content("base64", "aGk"), std::nullopt);
  EXPECT_EQ(ld::decode_repo_content("text", "raw"), "raw");
  EXPECT_GE(ld::repo_reply_cap(1'048'576), 1'048'576u * 4 / 3 + 65536);
  EXPECT_EQ(ld::repo_reply_cap(UINT64_MAX), SIZE_MAX);
}

// Random nesting, bounded like the strict reader's depth limit.
json random_node(std::mt19937& rng, int depth) {
  static const char* kTypes[] = {"doc", "paragraph", "text", "mention", "emoji", "heading_1", "to_do", "code",
                                 "listItem", "tableRow", "inlineCard", "x", "hardBreak", "blockCard", "blockquote",
                                 "panel", "rule", "codeBlock", "heading", "bulletList", "texts", "Text"};
  std::uniform_int_distribution<int> pick(0, 9);
  switch (depth > 120 ? 0 : pick(rng)) {
    case 0: return nullptr;
    case 1: return "s";
    case 2: return 7;
    default: break;
  }
  json n = json::object();
  // Every third a text node, so most subtrees write something to lose.
  const std::string type = rng() % 3 == 0 ? "text" : kTypes[rng() % std::size(kTypes)];
  n["type"] = type;
  if (rng() % 2) n["text"] = "t";
  if (rng() % 2) n["attrs"] = {{"text", "a"}, {"id", "i"}};
  json kids = json::array();
  const int count = static_cast<int>(rng() % 3);
  for (int i = 0; i < count; ++i) kids.push_back(random_node(rng, depth + 1));
  n["content"] = kids;
  // Notion's payload member, except where it would take a text node's text.
  if (type != "text") n[type] = {{"rich_text", kids}, {"checked", rng() % 2 == 0}};
  return n;
}

TEST(Walkers, FuzzAdfAndNotion) {
  std::mt19937 rng(26);
  for (int i = 0; i < qv_fuzz_rounds(2000); ++i) {
    const json node = random_node(rng, 0);
    std::string out;
    ld::adf_to_text(node, out);
    (void)ld::render_notion_block(node);
    (void)ld::notion_page_title({{"properties", {{"p", node}}}});
    (void)ld::find_body_part(node, "text/plain");
  }
  // A chain as deep as the reader admits walks without trouble.
  json deep = text_node("end");
  for (int i = 0; i < 126; ++i) deep = {{"type", "paragraph"}, {"content", json::array({deep})}};
  std::string out;
  ld::adf_to_text(deep, out);
  EXPECT_EQ(out.substr(0, 3), "end");
}

// The search page is read from its text without a parsed value; it must
// give exactly what the walker over the parsed value gives.
// A page read over the documents of earlier pages (as the loader reads its
// pages) leaves nothing of them behind.
void expect_same_read_over(ld::JiraPage& reused, const std::string& text, std::uint64_t room,
                           const ld::JiraPage& fresh) {
  ld::read_jira_page(text, "https://j", room, reused);
  ASSERT_EQ(reused.docs, fresh.docs) << text;
  EXPECT_EQ(reused.issue_count, fresh.issue_count);
  EXPECT_EQ(reused.has_issues, fresh.has_issues);
  EXPECT_EQ(reused.total, fresh.total);
}

TEST(JiraPage, StreamedReadMatchesTheValueWalker) {
  std::mt19937 rng(113);
  const char* kScalars[] = {"null", "1", "\"s\"", "[]", "{}", "true", "-2.5"};
  ld::JiraPage reused;
  for (int round = 0; round < qv_fuzz_rounds(300); ++round) {
    json issues = json::array();
    const int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      if (rng() % 8 == 0) {
        issues.push_back(json::parse(kScalars[rng() % 7]));
        continue;
      }
      json f = json::object();
      f["summary"] = rng() % 4 ? json("sum") : json::parse(kScalars[rng() % 7]);
      f["status"] = rng() % 3 ? json{{"name", "Open"}} : json::parse(kScalars[rng() % 7]);
      f["assignee"] = rng() % 3 ? json{{"displayName", "Ann"}} : json(nullptr);
      f["labels"] = rng() % 2 ? json::parse(R"(["a", 1, "b"])") : json::parse(kScalars[rng() % 7]);
      f["components"] = json::parse(R"([{"name":"api"},{"id":"9"},"x",{"name":2}])");
      if (rng() % 4) f["description"] = random_node(rng, 0);
      json issue = {{"key", "K-" + std::to_string(i)}, {"id", std::to_string(i)}};
      if (rng() % 6) issue["fields"] = f;
      issues.push_back(issue);
    }
    json page = {{"issues", issues}, {"total", rng() % 2 ? json(100) : json(-1)}};
    const std::uint64_t room = rng() % 7;
    const ld::JiraPage got = ld::read_jira_page(page.dump(), "https://j", room);
    ASSERT_EQ(got.issue_count, issues.size());
    ASSERT_EQ(got.docs.size(), std::min<std::size_t>(room, issues.size()));
    EXPECT_EQ(got.total.has_value(), page["total"] == 100);
    for (std::size_t i = 0; i < got.docs.size(); ++i) {
      const ld::Document want = ld::jira_issue_to_document(issues[i], "https://j");
      EXPECT_EQ(got.docs[i].content, want.content) << issues[i].dump();
      EXPECT_EQ(got.docs[i].id, want.id);
      EXPECT_EQ(json(got.docs[i].metadata), json(want.metadata)) << issues[i].dump();
    }
    expect_same_read_over(reused, page.dump(), room, got);
  }
  // Texts a tree cannot spell: keys repeated (the last one counts) and the
  // type before or after the children.
  const char* kRaw[] = {
      R"({"type":"doc","content":[{"type":"text","text":"a"}],"content":[{"text":"b","type":"text"}]})",
      R"({"content":[{"type":"text","text":"kid"}],"type":"mention","attrs":{"text":"@A"}})",
      R"({"type":"paragraph","content":[{"type":"emoji","attrs":{"shortName":":x:"},"content":[{"type":"text","text":"no"}]}]})",
      R"({"content":[{"type":"text","text":"x","text":"y"}],"type":"heading","type":"blockquote"})",
      R"({"type":"inlineCard","content":[{"type":"text","text":"gone"}],"attrs":{"url":"u"},"attrs":{"id":"i"}})",
  };
  for (const char* raw : kRaw) {
    const std::string text = std::string(R"({"issues":[{"key":"K-1","fields":{"description":)") + raw + "}}]}";
    const ld::JiraPage got = ld::read_jira_page(text, "https://j", 5);
    const ld::Document want = ld::jira_issue_to_document(json::parse(text)["issues"][0], "https://j");
    ASSERT_EQ(got.docs.size(), 1u);
    EXPECT_EQ(got.docs[0].content, want.content) << raw;
  }
  // Each node type the text knows, and near misses, with each set of
  // attributes and with a text of its own, between texts.
  const char* kNodeTypes[] = {"paragraph", "heading", "codeBlock", "blockquote", "panel", "rule", "listItem",
                              "tableRow", "text", "hardBreak", "mention", "emoji", "inlineCard", "blockCard", "doc",
                              "bulletList", "Text", "texts", "mentio", "", "paragraphs", "hardbreak"};
  const char* kAttrs[] = {"", R"(,"attrs":{"text":"at","id":"i","shortName":"sn","url":"u"})",
                          R"(,"attrs":{"id":"i","url":"u"})", R"(,"attrs":{"shortName":"sn"})",
                          R"(,"attrs":{"text":7,"id":"i","shortName":"sn"})", R"(,"attrs":[])"};
  for (const char* type : kNodeTypes) {
    for (const char* attrs : kAttrs) {
      for (const char* own : {"", R"(,"text":"own")"}) {
        const std::string node = std::string(R"({"type":")") + type +
                                 R"(","content":[{"type":"text","text":"in"}])" + own + attrs + "}";
        const std::string text = R"({"issues":[{"key":"K-1","fields":{"description":{"type":"doc","content":[)"
                                 R"({"type":"text","text":"before"},)" +
                                 node + R"(,{"type":"text","text":"after"}]}}}]})";
        const ld::JiraPage got = ld::read_jira_page(text, "https://j", 5);
        const ld::Document want = ld::jira_issue_to_document(json::parse(text)["issues"][0], "https://j");
        ASSERT_EQ(got.docs.size(), 1u);
        EXPECT_EQ(got.docs[0].content, want.content) << node;
      }
    }
  }
  // An issue list given twice: the last one counts, also over documents of before.
  const std::string twice = R"({"issues":[{"key":"A-1"},{"key":"A-2"}],"issues":[{"key":"B-1"}]})";
  const ld::JiraPage last = ld::read_jira_page(twice, "https://j", 5);
  ASSERT_EQ(last.docs.size(), 1u);
  EXPECT_EQ(last.docs[0].id, "jira:B-1");
  EXPECT_EQ(last.issue_count, 1u);
  expect_same_read_over(reused, twice, 5, last);
  EXPECT_THROW(ld::read_jira_page("{\"issues\": [1,", "b", 5), qv::json::JsonError);
  EXPECT_THROW(ld::read_jira_page(std::string(300, '['), "b", 5), qv::json::JsonError);
  EXPECT_FALSE(ld::read_jira_page("[1]", "b", 5).has_issues);
  // A number too large for a double in a member never read leaves the page whole.
  const ld::JiraPage big = ld::read_jira_page(R"({"issues":[{"key":"K-1","fields":{"x":1e400}}],"total":1})", "b", 5);
  ASSERT_EQ(big.docs.size(), 1u);
  EXPECT_EQ(big.docs[0].id, "jira:K-1");
  EXPECT_EQ(big.total, std::optional<std::uint64_t>(1));
  // Nor does nesting past the depth limit there; read values keep the limit.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  EXPECT_EQ(ld::read_jira_page(R"({"issues":[{"key":"K-1","fields":{"x":)" + deep + "}}]}", "b", 5).docs.size(), 1u);
  std::string adf;
  for (int i = 0; i < 70; ++i) adf += R"({"content":[)";
  for (int i = 0; i < 70; ++i) adf += "]}";
  EXPECT_THROW(ld::read_jira_page(R"({"issues":[{"key":"K-1","fields":{"description":)" + adf + "}}]}", "b", 5),
               qv::json::JsonError);
  EXPECT_THROW(ld::read_jira_page(R"({"total":1e400})", "b", 5), qv::json::JsonError);
}

// Replies are the peer's: cut, flipped and spliced page texts either fail
// with a JsonError or, when they are valid JSON, give the tree walker's
// documents.
TEST(JiraPage, MutatedPagesReadAsTheTreeDoes) {
  std::mt19937 rng(391);
  json issues = json::array();
  for (int i = 0; i < 4; ++i) {
    issues.push_back({{"key", "K-" + std::to_string(i)}, {"id", std::to_string(i)},
                      {"fields", {{"summary", "s\u00e9"}, {"status", {{"name", "Open"}}}, {"labels", {"a", "b"}},
                                  {"components", {{{"name", "api"}}}}, {"description", random_node(rng, 0)}}}});
  }
  const std::string page = json({{"startAt", 0}, {"total", 9}, {"issues", issues}}).dump();
  const char kBytes[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '1', 'e', ' ', '\n', '\x01', '\xff', 'a'};
  int valid = 0;
  // Also over what reads that failed half-way left behind.
  ld::JiraPage reused;
  for (int round = 0; round < qv_fuzz_rounds(20000); ++round) {
    std::string text = page;
    for (int m = 0, n = 1 + static_cast<int>(rng() % 3); m < n; ++m) {
      const std::size_t at = rng() % (text.size() + 1);
      switch (rng() % 4) {
        case 0: text.resize(at); break;
        case 1: if (at < text.size()) text[at] = kBytes[rng() % sizeof kBytes]; break;
        case 2: text.insert(at, 1, kBytes[rng() % sizeof kBytes]); break;
        default: text.insert(at, page.substr(rng() % page.size(), rng() % 40)); break;
      }
    }
    std::optional<ld::JiraPage> got;
    try {
      got = ld::read_jira_page(text, "https://j", 10);
    } catch (const qv::json::JsonError&) {
    }
    if (got) {
      expect_same_read_over(reused, text, 10, *got);
    } else {
      EXPECT_THROW(ld::read_jira_page(text, "https://j", 10, reused), qv::json::JsonError);
    }
    json tree;
    try {
      tree = qv::json::parse(text);
    } catch (const qv::json::JsonError&) {
      continue;
    }
    ASSERT_TRUE(got) << text;
    if (!tree.is_object() || !tree.contains("issues") || !tree["issues"].is_array()) continue;
    ++valid;
    ASSERT_EQ(got->issue_count, tree["issues"].size()) << text;
    for (std::size_t i = 0; i < got->docs.size(); ++i) {
      const ld::Document want = ld::jira_issue_to_document(tree["issues"][i], "https://j");
      ASSERT_EQ(got->docs[i].content, want.content) << text;
      ASSERT_EQ(json(got->docs[i].metadata), json(want.metadata)) << text;
    }
  }
  EXPECT_GT(valid, 0);
}

TEST(ServiceLoaders, TruncationIsReported) {
  json comments = json::array();
  json notes = json::array();
  for (int i = 0; i < 100; ++i) {
    comments.push_back({{"body", "c"}});
    notes.push_back({{"body", "n"}});
  }
  json tree_page = json::array();
  for (int i = 0; i < 100; ++i) tree_page.push_back({{"type", "tree"}, {"path", "d" + std::to_string(i)}});
  FakeHttp fake(json::array({
      {{"method", "GET"}, {"path", "/repos/o/r/issues"}, {"json", json::parse(R"([{"number":1,"comments":150}])")}},
      {{"method", "GET"}, {"path", "/repos/o/r/issues/1/comments"}, {"json", comments}},
      {{"method", "GET"}, {"path", "/repos/o/r/git/trees/main"}, {"json", json::parse(R"({"tree":[],"truncated":true})")}},
      {{"method", "GET"}, {"path", "/projects/1/issues"}, {"json", json::parse(R"([{"iid":3}])")}},
      {{"method", "GET"}, {"path", "/projects/1/issues/3/notes"}, {"json", notes}},
      {{"method", "GET"}, {"path", "/projects/1/repository/tree"}, {"json", tree_page}},
      {{"method", "GET"}, {"path", "/conversations.history"},
       {"json", {{"ok", true}, {"messages", {{{"text", "p"}, {"ts", "1"}, {"reply_count", 5}}}}}}},
      {{"method", "GET"}, {"path", "/conversations.replies"},
       {"json", {{"ok", true}, {"messages", {{{"ts", "1"}}}}, {"response_metadata", {{"next_cursor", "n"}}}}}},
  }));
  auto capture = std::make_shared<qv::trace::CaptureSubscriber>(qv::trace::Level::Debug);
  qv::trace::ScopedSubscriber scope(capture);

  ld::GithubIssuesConfig gi;
  gi.token = "secret-token";
  gi.owner = "o";
  gi.repo = "r";
  gi.include_comments = true;
  gi.base_url = fake.url();
  EXPECT_EQ(ld::GithubIssuesLoader(gi).load().size(), 1u);
  ld::GithubFilesConfig gf;
  gf.token = "secret-token";
  gf.owner = "o";
  gf.repo = "r";
  gf.base_url = fake.url();
  EXPECT_TRUE(ld::GithubFilesLoader(gf).load().empty());
  ld::GitLabIssuesConfig li;
  li.token = "secret-token";
  li.project = "1";
  li.include_notes = true;
  li.base_url = fake.url();
  EXPECT_EQ(ld::GitLabIssuesLoader(li).load().size(), 1u);
  ld::GitLabFilesConfig lf;
  lf.token = "secret-token";
  lf.project = "1";
  lf.base_url = fake.url();
  EXPECT_TRUE(ld::GitLabFilesLoader(lf).load().empty());
  ld::SlackConfig sc;
  sc.api_key = "secret-token";
  sc.channel_id = "C";
  sc.include_threads = true;
  sc.base_url = fake.url();
  EXPECT_EQ(ld::SlackLoader(sc).load().size(), 1u);

  std::vector<std::string> seen;
  for (const auto& ev : capture->events()) {
    if (ev.target.rfind("quorvane_loaders::", 0) != 0) continue;
    std::string line = ev.target + " " + std::string(qv::trace::level_name(ev.level)) + " " + ev.message;
    for (const auto& f : ev.fields) line += " " + f.name + "=" + qv::trace::field_text(f.value);
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    seen.push_back(line);
  }
  const std::vector<std::string> expected = {
      "quorvane_loaders::github WARN github comments truncated to the first page issue=1 comments=150 kept=100",
      "quorvane_loaders::github WARN github tree listing truncated by the service repo=o/r ref=main",
      "quorvane_loaders::gitlab WARN gitlab notes truncated to the first page issue=3 kept=100",
      "quorvane_loaders::gitlab WARN gitlab tree listing cut after its tenth page project=1 ref=main",
      "quorvane_loaders::slack WARN slack thread replies truncated after the first page channel=C ts=1",
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
