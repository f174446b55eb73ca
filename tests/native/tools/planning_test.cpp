#include "rt/time.hpp"
#include "support.hpp"
#include "tools-utils/planning.hpp"

namespace qv::tools {
namespace {

using namespace testing;

std::string invalid(const std::string& text) { return "invalid input: " + text; }

TEST(Planning, AddKeepsOrderTextsAndIdsAcrossClear) {
  PlanningTool plan;
  EXPECT_EQ(plan.name(), "planning");
  EXPECT_EQ(plan.schema().description.size(), 373u);
  const auto before = rt::now_unix_ms();
  auto r = call(plan, {{"action", "add"}, {"items", {"a", " ", 5, " b "}}, {"content", "c"}});
  ASSERT_EQ(r["items"].size(), 3u);
  EXPECT_EQ(r["items"][0]["id"], 1);
  EXPECT_EQ(r["items"][1]["content"], " b ");
  EXPECT_EQ(r["items"][2]["id"], 3);
  for (const auto& item : r["items"]) {
    EXPECT_EQ(item["status"], "pending");
    EXPECT_EQ(item["created_at_ms"], r["items"][0]["created_at_ms"]);
    EXPECT_EQ(item["updated_at_ms"], item["created_at_ms"]);
    EXPECT_GE(item["created_at_ms"].get<std::uint64_t>(), before);
  }
  EXPECT_EQ(call(plan, {{"action", "clear"}}), (Json{{"items", Json::array()},
                                                     {"summary", {{"total", 0}, {"pending", 0}, {"in_progress", 0}, {"done", 0}}}}));
  EXPECT_EQ(call(plan, {{"action", "add"}, {"content", "d"}})["items"][0]["id"], 4);
  EXPECT_EQ(plan.clear(), 1u);
  EXPECT_EQ(call(plan, {{"action", "add"}, {"content", "e"}})["items"][0]["id"], 5);
}

TEST(Planning, StatusesAndSummary) {
  PlanningTool plan;
  call(plan, {{"action", "add"}, {"items", {"a", "b", "c", "d", "e"}}});
  struct Case {
    int id;
    std::string word, stored;
  };
  for (const auto& c : std::vector<Case>{{1, "in-progress", "in_progress"},
                                         {2, "completed", "done"},
                                         {3, "canceled", "cancelled"},
                                         {4, "doing", "in_progress"},
                                         {4, "pending", "pending"}}) {
    auto r = call(plan, {{"action", "set_status"}, {"id", c.id}, {"status", c.word}});
    EXPECT_EQ(r["items"][c.id - 1]["status"], c.stored) << c.word;
  }
  auto r = call(plan, {{"action", "list"}});
  EXPECT_EQ(r["summary"], (Json{{"total", 5}, {"pending", 2}, {"in_progress", 1}, {"done", 1}}));
  r = call(plan, {{"action", "update"}, {"id", 2}, {"content", "  new  "}});
  EXPECT_EQ(r["items"][1]["content"], "  new  ");
  EXPECT_EQ(r["items"][1]["status"], "done");
  EXPECT_EQ(plan.snapshot().size(), 5u);
}

TEST(Planning, RefusedArgumentsChangeNothing) {
  PlanningTool plan;
  call(plan, {{"action", "add"}, {"content", "a"}});
  struct Case {
    Json args;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"list", "planning: missing `action`"},
           {{{"action", "List"}}, "planning: unknown action `List`"},
           {{{"action", "add"}, {"items", "x"}}, "planning(add): provide `items` (list) or `content` (string)"},
           {{{"action", "add"}, {"items", {" "}}, {"content", "\t"}}, "planning(add): provide `items` (list) or `content` (string)"},
           {{{"action", "update"}, {"content", "x"}}, "planning(update): missing `id`"},
           {{{"action", "update"}, {"id", 1}}, "planning(update): missing `content`"},
           {{{"action", "update"}, {"id", 1}, {"content", "   "}}, "planning(update): content is empty"},
           {{{"action", "update"}, {"id", 9}, {"content", "x"}}, "planning: no todo with id 9"},
           {{{"action", "set_status"}, {"id", 1.0}, {"status", "done"}}, "planning(set_status): missing `id`"},
           {{{"action", "set_status"}, {"id", "1"}, {"status", "done"}}, "planning(set_status): missing `id`"},
           {{{"action", "set_status"}, {"id", -1}, {"status", "done"}}, "planning(set_status): missing `id`"},
           {{{"action", "set_status"}, {"id", 1}}, "planning(set_status): missing `status`"},
           {{{"action", "set_status"}, {"id", 9}, {"status", "Done"}}, "planning: unknown status Done"},
           {{{"action", "set_status"}, {"id", 9}, {"status", "done"}}, "planning: no todo with id 9"},
           {{{"action", "set_status"}, {"id", 4294967297ULL}, {"status", "done"}}, "planning: no todo with id 4294967297"},
       })
    EXPECT_EQ(call_error(plan, c.args).display(), invalid(c.text)) << c.args.dump();
  const auto items = plan.snapshot();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].content, "a");
  EXPECT_EQ(items[0].status, TodoStatus::Pending);
  EXPECT_EQ(call(plan, {{"action", "add"}, {"content", "b"}})["items"][1]["id"], 2);
}

}  // namespace
}  // namespace qv::tools
