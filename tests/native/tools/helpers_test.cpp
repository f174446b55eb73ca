#include "support.hpp"
#include "tools-utils/helpers.hpp"

namespace qv::tools {
namespace {

using namespace std::chrono_literals;

TEST(ToolHelpers, TruncateOutputCutsAtTheCapWithANote) {
  EXPECT_EQ(truncate_output("0123456789", 4), "0123\n... [truncated 6 bytes; cap = 4]");
  EXPECT_EQ(truncate_output("0123456789", 10), "0123456789");
  EXPECT_EQ(truncate_output("0123456789", 11), "0123456789");
  EXPECT_EQ(truncate_output("a\xc3\xa9", 2), "a\ufffd\n... [truncated 1 bytes; cap = 2]");
  EXPECT_EQ(truncate_output("\xff" "ab", 5), "\ufffd" "ab");
  EXPECT_EQ(truncate_shell_output("abcdef", 0),
            "\n... [truncated 6 bytes; raised cap = 0 \u2192 use a more targeted command]");
  // Capped while reading: the count of the whole stream fills the note.
  EXPECT_EQ(truncate_output(proc::Captured{"abcd", 100}, 4), "abcd\n... [truncated 96 bytes; cap = 4]");
}

TEST(ToolHelpers, MultipartTextField) {
  std::string body = "x";
  multipart_part_header("BOUND", body, "model", "whisper-1");
  EXPECT_EQ(body, "x--BOUND\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n");
}

TEST(ToolHelpers, FilterChildEnvKeepsListedNamesInParentOrder) {
  const proc::EnvVars parent{{"HOME", "/h"}, {"OPENAI_API_KEY", "sk"}, {"PATH", "/bin"}, {"path", "x"}};
  EXPECT_EQ(filter_child_env({"PATH", "HOME"}, parent), (proc::EnvVars{{"HOME", "/h"}, {"PATH", "/bin"}}));
  EXPECT_TRUE(filter_child_env({}, parent).empty());
}

TEST(ToolHelpers, CalcValuesAndStrings) {
  EXPECT_EQ(calc_value_to_json({std::numeric_limits<double>::infinity()}), nullptr);
  EXPECT_EQ(calc_value_to_json({std::vector<CalcValue>{{std::int64_t{2}}, {std::string("x")}}}), Json::array({2, "x"}));
  EXPECT_EQ(calc_value_to_json({}), nullptr);
  EXPECT_EQ(calc_value_to_json({true}), true);
  EXPECT_EQ(calc_value_to_json({1.5}), 1.5);
  EXPECT_EQ(json_string_array({"a", "b"}), Json::array({"a", "b"}));
  EXPECT_EQ(json_string_value("p"), "p");
}

TEST(ToolHelpers, DurationsInTheLargestFittingUnit) {
  EXPECT_EQ(format_duration(30s), "30s");
  EXPECT_EQ(format_duration(0ns), "0ns");
  EXPECT_EQ(format_duration(1500ms), "1.5s");
  EXPECT_EQ(format_duration(250ms), "250ms");
  EXPECT_EQ(format_duration(1001us), "1.001ms");
  EXPECT_EQ(format_duration(7us), "7\u00b5s");
}

}  // namespace
}  // namespace qv::tools
