#include "core/structured.hpp"

#include <gtest/gtest.h>

#include "../core/run_util.hpp"
#include "core/output_fixer.hpp"
#include "scripted_model.hpp"

namespace {

using qv::core::ChatOptions;
using qv::core::ChatResponse;
using qv::core::Json;
using qv::core::Message;
using qv::core::StructuredChatModel;
using qv::testing::run;
using qv::testing::ScriptedModel;

const Json kSchema = {{"type", "object"}, {"properties", {{"a", {{"type", "integer"}}}}}};

struct Fixture {
  std::shared_ptr<ScriptedModel> inner = std::make_shared<ScriptedModel>();
  StructuredChatModel model{"answer", kSchema, inner, true};
};

std::vector<Message> ask() { return {Message::user("hi")}; }

TEST(StructuredModel, RequestCarriesOnlyTheSchemaFormat) {
  Fixture f;
  f.inner->push_text("{}");
  ChatOptions options;
  options.temperature = 0.5f;
  options.seed = 7;
  options.response_format = Json{{"type", "json_object"}};
  run(f.model.invoke(ask(), options));
  const auto calls = f.inner->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].options.temperature, 0.5f);
  EXPECT_EQ(calls[0].options.seed, std::optional<std::uint64_t>(7));
  EXPECT_EQ(calls[0].options.response_format->dump(),
            R"({"json_schema":{"name":"answer","schema":{"properties":{"a":{"type":"integer"}},"type":"object"},)"
            R"("strict":true},"type":"json_schema"})");
  StructuredChatModel loose("answer", kSchema, f.inner, false);
  EXPECT_EQ(loose.with_response_format({}).response_format->at("json_schema").at("strict"), false);
  EXPECT_EQ(f.model.name(), "scripted");
}

TEST(StructuredModel, RepliesByKind) {
  struct Case {
    const char* label;
    std::string reply;
    Json value;  // discarded when error is set
    const char* error;
  } cases[] = {
      {"object with blanks", "  {\"a\": 1}\n", Json{{"a", 1}}, nullptr},
      {"bare number", "42", 42, nullptr},
      {"array", "[1,2]", Json::array({1, 2}), nullptr},
      {"null", "null", nullptr, nullptr},
      {"fenced", "```json\n{\"a\":1}\n```", nullptr,
       "other: structured output: model returned non-JSON for schema `answer`: "},
      {"empty", "", nullptr, "other: structured output: model returned empty content for schema `answer`"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.inner->push_text(c.reply);
    f.inner->push_text(c.reply);
    if (c.error == nullptr) {
      ChatResponse r = run(f.model.invoke(ask(), {}));
      EXPECT_EQ(r.text(), c.reply) << c.label;  // passed through, not normalised
      EXPECT_EQ(run(f.model.invoke_structured(ask(), {})), c.value) << c.label;
      continue;
    }
    try {
      run(f.model.invoke_structured(ask(), {}));
      ADD_FAILURE() << c.label;
    } catch (const qv::Error& e) {
      EXPECT_EQ(e.kind(), qv::ErrorKind::Other);
      EXPECT_EQ(e.display().rfind(c.error, 0), 0u) << e.display();
      if (!c.reply.empty()) {
        const std::string tail = "\n--- raw ---\n" + c.reply;
        EXPECT_EQ(e.display().substr(e.display().size() - tail.size()), tail) << c.label;
      }
    }
  }
}

TEST(StructuredModel, EmptyAndToolCallRepliesPassInvoke) {
  Fixture f;
  ChatResponse tools_only;
  tools_only.message.role = qv::core::Role::Assistant;
  tools_only.message.tool_calls.push_back({"id1", "search", Json::object()});
  f.inner->push(tools_only);
  EXPECT_EQ(run(f.model.invoke(ask(), {})), tools_only);
  f.inner->push(qv::Error::timeout());
  EXPECT_THROW(
      {
        try {
          run(f.model.invoke(ask(), {}));
        } catch (const qv::Error& e) {
          EXPECT_EQ(e.kind(), qv::ErrorKind::Timeout);
          throw;
        }
      },
      qv::Error);
}

TEST(StructuredModel, StreamPassesNonJsonThrough) {
  Fixture f;
  f.inner->push_text("not json");
  auto stream = run(f.model.stream(ask(), {}));
  auto first = run(stream->next());
  ASSERT_TRUE(first && first->as_delta());
  EXPECT_EQ(first->as_delta()->text, "not json");
  auto done = run(stream->next());
  ASSERT_TRUE(done && done->as_done());
  EXPECT_FALSE(run(stream->next()).has_value());
  EXPECT_EQ(f.inner->calls()[0].options.response_format->at("type"), "json_schema");
}

TEST(OutputFixer, SendsSystemAndUserTexts) {
  auto model = std::make_shared<ScriptedModel>();
  ChatResponse parts;
  parts.message.role = qv::core::Role::Assistant;
  parts.message.content = {qv::core::ContentPart::text("{\"a\":"), qv::core::ContentPart::text(" 1}")};
  model->push(parts);
  std::string out = run(qv::core::fix_with_llm("{\"a\": 1,}", "trailing comma", "valid JSON object", model, {}));
  EXPECT_EQ(out, "{\"a\": 1}");
  const auto calls = model->calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].messages.size(), 2u);
  EXPECT_EQ(calls[0].messages[0], Message::system(std::string(qv::core::kFixerSystemPrompt)));
  EXPECT_EQ(qv::core::kFixerSystemPrompt.size(), 183u);
  EXPECT_EQ(calls[0].messages[1],
            Message::user("The previous output failed to parse:\n\n<error>\ntrailing comma\n</error>\n\n"
                          "The previous output was:\n\n<previous_output>\n{\"a\": 1,}\n</previous_output>\n"
                          "\nThe correct format is:\n\n<format>\nvalid JSON object\n</format>\n"
                          "\nReturn ONLY the corrected output. No explanation, no prose, no markdown code fences."));
}

TEST(OutputFixer, UserTextTable) {
  struct Case {
    const char* label;
    const char* raw;
    const char* error;
    const char* format;
    const char* expected_fragment;
  } cases[] = {
      {"no format block", "x", "e", "", "</previous_output>\n\nReturn ONLY"},
      {"blank format counts", "x", "e", " ", "<format>\n \n</format>"},
      {"raw inside error is replaced", "RAW", "saw {raw}", "", "<error>\nsaw RAW\n</error>"},
      {"block inside raw is replaced", "a{format_block}b", "e", "F", "a\nThe correct format is:"},
  };
  for (const auto& c : cases) {
    std::string text = qv::core::fixer_user_text(c.raw, c.error, c.format);
    EXPECT_NE(text.find(c.expected_fragment), std::string::npos) << c.label << ": " << text;
  }
  EXPECT_EQ(qv::core::fixer_user_text("{raw}", "{error}", "").size(), 232u - 14);
}

TEST(OutputFixer, EmptyReplyAndErrorsPassThrough) {
  auto model = std::make_shared<ScriptedModel>();
  ChatResponse tools_only;
  tools_only.message.role = qv::core::Role::Assistant;
  tools_only.message.tool_calls.push_back({"id1", "t", Json::object()});
  model->push(tools_only);
  model->push(qv::Error::rate_limited(5));
  EXPECT_EQ(run(qv::core::fix_with_llm("r", "e", "", model, {})), "");
  try {
    run(qv::core::fix_with_llm("r", "e", "", model, {}));
    ADD_FAILURE();
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.kind(), qv::ErrorKind::RateLimited);
  }
}

}  // namespace

namespace {

TEST(ParseJsonWithRetry, CallCountsAndTheLastError) {
  struct Case {
    const char* label;
    std::string raw;
    std::uint64_t max_retries;
    std::vector<std::string> replies;
    std::size_t calls;
    std::optional<Json> value;
  } cases[] = {
      {"valid at once", "  [1]\n", 3, {}, 0, Json::array({1})},
      {"no retries", "{\"a\": 1,}", 0, {}, 0, std::nullopt},
      {"one fix", "{\"a\": 1,}", 1, {"{\"a\": 1}"}, 1, Json{{"a", 1}}},
      {"fenced fix still fails", "{\"a\": 1,}", 1, {"```json\n{\"a\": 1}\n```"}, 1, std::nullopt},
      {"never valid", "x", 3, {"y", "z", "w"}, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    auto model = std::make_shared<ScriptedModel>();
    for (const auto& r : c.replies) model->push_text(r);
    try {
      Json v = run(qv::core::parse_json_with_retry(c.raw, "valid JSON (object, array, or scalar)", model,
                                                   c.max_retries, {}));
      ASSERT_TRUE(c.value) << c.label;
      EXPECT_EQ(v, *c.value) << c.label;
    } catch (const qv::Error& e) {
      EXPECT_FALSE(c.value) << c.label << ": " << e.display();
      EXPECT_EQ(e.kind(), qv::ErrorKind::Serialization) << c.label;
      EXPECT_NE(e.display().find(" at line "), std::string::npos) << e.display();
    }
    const auto calls = model->calls();
    EXPECT_EQ(calls.size(), c.calls) << c.label;
    // Each correction sees the previous correction, not the caller's text.
    for (std::size_t i = 1; i < calls.size(); ++i)
      EXPECT_NE(qv::core::message_text(calls[i].messages[1]).find("<previous_output>\n" + c.replies[i - 1] + "\n"),
                std::string::npos)
          << c.label;
  }
  auto failing = std::make_shared<ScriptedModel>();
  failing->push(qv::Error::provider("HTTP 500: boom"));
  try {
    run(qv::core::parse_json_with_retry("x", "", failing, 3, {}));
    ADD_FAILURE();
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.display(), "provider error: HTTP 500: boom");
  }
  EXPECT_EQ(failing->calls().size(), 1u);
}

}  // namespace
