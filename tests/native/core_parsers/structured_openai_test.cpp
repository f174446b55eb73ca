// The structured model over the real OpenAI client, against the local fake.
#include <gtest/gtest.h>

#include "../providers/support.hpp"
#include "core/llm_judge.hpp"
#include "core/structured.hpp"
#include "providers-openai/chat.hpp"

namespace {

using namespace qv::core;
using namespace qv::providers::testing;
using qv::providers::openai::OpenAiChatConfig;
using qv::providers::openai::OpenAiChatModel;

class StructuredOverOpenAi : public ServiceFakeTest<"openai"> {
 protected:
  static ChatModelPtr inner() {
    OpenAiChatConfig c;
    c.api_key = "sk-test";
    c.base_url = fake_->url("/v1");
    c.model = "gpt-x";
    c.timeout = std::chrono::seconds(10);
    return OpenAiChatModel::create(std::move(c));
  }
};

constexpr const char* kChatPath = "/v1/chat/completions";

TEST_F(StructuredOverOpenAi, BodyCarriesOnlyTheSchemaFormat) {
  fake_->scenario(kChatPath, "chat_completion", {{"content", "  {\"b\": 1, \"a\": [true]}\n"}});
  StructuredChatModel model("answer", Json{{"type", "object"}, {"required", {"a"}}}, inner(), true);
  ChatOptions options;
  options.response_format = Json{{"type", "json_object"}};
  options.max_tokens = 50;
  Json value = run(model.invoke_structured({Message::user("hi")}, options));
  EXPECT_EQ(value, (Json{{"a", {true}}, {"b", 1}}));
  Json body = Json::parse(fake_->only_request()["body"].get<std::string>());
  EXPECT_EQ(body["response_format"].dump(),
            R"({"json_schema":{"name":"answer","schema":{"required":["a"],"type":"object"},"strict":true},)"
            R"("type":"json_schema"})");
  EXPECT_EQ(body["max_tokens"], 50);
}

TEST_F(StructuredOverOpenAi, NonJsonAndEmptyReplies) {
  StructuredChatModel model("answer", Json::object(), inner(), false);
  // Replies are queued before the calls: the last scripted one repeats.
  fake_->scenario(kChatPath, "chat_completion", {{"content", "```json\n{}\n```"}});
  fake_->scenario(kChatPath, "chat_completion", {{"content", nullptr}});
  EXPECT_EQ(run_error(model.invoke({Message::user("hi")}, {})).display().rfind(
                "other: structured output: model returned non-JSON for schema `answer`: ", 0),
            0u);
  EXPECT_EQ(run(model.invoke({Message::user("hi")}, {})).text(), "");
  EXPECT_EQ(run_error(model.invoke_structured({Message::user("hi")}, {})).display(),
            "other: structured output: model returned empty content for schema `answer`");
}

TEST_F(StructuredOverOpenAi, JudgeRequestsCarryClosedSchemas) {
  fake_->scenario(kChatPath, "chat_completion", {{"content", R"({"score": 0.5, "reasoning": "half"})"}});
  auto judge = llm_judge_new(inner(), std::nullopt);
  EXPECT_EQ(run(llm_judge_score(judge, "p", "r")).score, 0.5f);
  Json body = Json::parse(fake_->only_request()["body"].get<std::string>());
  const Json& schema = body["response_format"]["json_schema"];
  EXPECT_EQ(schema["name"], "JudgeScore");
  EXPECT_EQ(schema["strict"], true);
  EXPECT_EQ(schema["schema"]["additionalProperties"], false);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
}

}  // namespace
