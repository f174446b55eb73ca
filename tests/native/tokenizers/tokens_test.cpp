#include "tokenizers/tokens.hpp"

#include <gtest/gtest.h>

#include "core/message_text.hpp"

namespace {

using namespace qv::tokenizers;
using qv::core::ContentPart;
using qv::core::ImageSource;
using qv::core::Json;
using qv::core::Message;
using qv::core::Role;

Message call_message(std::string id) {
  Message m = Message::assistant("");
  m.tool_calls.push_back({std::move(id), "search", Json{{"q", "weather"}, {"a", 1}}});
  return m;
}

TEST(Tokens, MessageCountsAddToolCallsAndSkipImages) {
  Message image;
  image.content = {ContentPart::image(ImageSource::url("https://x/y.png"))};
  EXPECT_EQ(count_message_tokens("gpt-4o", {image}), 6u);

  const Message call = call_message("c1");
  const std::uint64_t want = 2 + 4 + count_tokens("gpt-4o", "") + count_tokens("gpt-4o", "search") +
                             count_tokens("gpt-4o", R"({"a":1,"q":"weather"})");
  EXPECT_EQ(count_message_tokens("gpt-4o", {call}), want);
  // Ids and names are free.
  Message named = Message::user("hi");
  named.name = "a-very-long-name-that-would-cost-tokens";
  named.tool_call_id = "another-long-identifier";
  EXPECT_EQ(count_message_tokens("unknown", {named}), 2u + 4u + 1u);
}

std::vector<std::string> texts(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(qv::core::message_text(m));
  return out;
}

// A tool result left at the head of the kept run without its call would be
// refused by every provider; it goes with the call.
TEST(Tokens, TrimDropsToolResultsWhoseCallWasCut) {
  Message answer1 = qv::core::tool_result_message("c1", std::string(40, 'r'));
  Message answer2 = qv::core::tool_result_message("c2", "r2");
  const std::vector<Message> convo = {Message::system("s"), Message::user(std::string(80, 'u')),
                                      call_message("c1"), answer1, answer2, Message::user("next")};
  // Unknown model: "next" 1+4, answer2 1+4, answer1 10+4, system 1+4, list 2.
  const auto kept = trim_messages("unknown", convo, 2 + 5 + 5 + 5 + 14);
  EXPECT_EQ(texts(kept), (std::vector<std::string>{"s", "next"}));

  // A call kept with its results keeps them.
  const auto wider = trim_messages("unknown", convo, 43);  // all but the long user turn
  EXPECT_EQ(wider.size(), 5u);
  EXPECT_EQ(wider[1].tool_calls.size(), 1u);
  // Under budget nothing is touched, orphans included.
  const std::vector<Message> orphan = {answer2, Message::user("q")};
  EXPECT_EQ(trim_messages("unknown", orphan, 1000), orphan);
}

}  // namespace
