#include <limits>

#include "core/pii.hpp"
#include "fakes.hpp"
#include "resilience/pii_chat.hpp"
#include "resilience/prompt_cache.hpp"
#include "resilience/self_consistency.hpp"
#include "resilience/token_budget.hpp"
#include "tokenizers/tokens.hpp"

namespace res_test {
namespace {

using core::Message;
using core::Role;

std::shared_ptr<const core::PiiScrubber> default_scrubber() {
  return std::make_shared<const core::PiiScrubber>(core::pii_scrubber_new());
}

TEST(PiiChat, ScrubsUserMessagesAndSystemOnRequest) {
  auto inner = answering("ok");
  Message with_image = Message::user("write to a@b.co");
  with_image.content.push_back(core::ContentPart::image(core::ImageSource::url("http://x/a@b.co")));
  with_image.name = "c@d.io";
  with_image.cache = true;
  std::vector<Message> history = {Message::system("admin x@y.org"), with_image, Message::assistant("sent to a@b.co"),
                                  core::tool_result_message("t1", "a@b.co")};
  qv::resilience::PiiScrubbingChatModel plain(inner, default_scrubber());
  invoke(plain, history);
  auto sent = inner->seen().back();
  EXPECT_EQ(core::message_text(sent[0]), "admin x@y.org");
  EXPECT_EQ(core::message_text(sent[1]), "write to <EMAIL>");
  EXPECT_EQ(sent[1].content[1], with_image.content[1]);  // images untouched
  EXPECT_EQ(sent[1].name, "c@d.io");
  EXPECT_TRUE(sent[1].cache);
  EXPECT_EQ(sent[2], history[2]);
  EXPECT_EQ(sent[3], history[3]);

  qv::resilience::PiiScrubbingChatModel with_system(inner, default_scrubber(), {true, true, false});
  invoke(with_system, history);
  EXPECT_EQ(core::message_text(inner->seen().back()[0]), "admin <EMAIL>");
}

TEST(PiiChat, OutputsAreScrubbedInRepliesAndStreams) {
  auto inner = answering("mail a@b.com now");
  inner->stream_deltas = {"mail a@", "b.com", " now"};
  qv::resilience::PiiScrubbingChatModel model(inner, default_scrubber(), {true, false, true});
  EXPECT_EQ(invoke(model).text(), "mail <EMAIL> now");
  auto events = drain(model);
  std::string streamed;
  for (const auto& e : events)
    if (auto* d = e.as_delta()) streamed += d->text;
  EXPECT_EQ(streamed, "mail <EMAIL> now");  // no raw delta got through
  ASSERT_TRUE(events.back().as_done());
  EXPECT_EQ(events.back().as_done()->response.text(), "mail <EMAIL> now");

  // A stream that ends without a final event still delivers the scrubbed text.
  inner->stream_done = false;
  auto cut = drain(model);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].as_delta()->text, "mail <EMAIL> now");

  qv::resilience::PiiScrubbingChatModel raw(inner, default_scrubber());
  EXPECT_EQ(drain(raw).front().as_delta()->text, "mail a@");
}

std::vector<bool> marks(const qv::resilience::PromptCachePolicy& policy, std::vector<Message> messages) {
  qv::resilience::apply_prompt_cache_policy(policy, messages);
  std::vector<bool> out;
  for (const auto& m : messages) out.push_back(m.cache);
  return out;
}

TEST(PromptCache, PolicyTable) {
  using Policy = qv::resilience::PromptCachePolicy;
  const std::string four_k(4096, 'x');
  Message pre_marked = Message::assistant("a");
  pre_marked.cache = true;
  Message image_only;
  image_only.content.push_back(core::ContentPart::image(core::ImageSource::url("u")));
  struct Case {
    const char* what;
    Policy policy;
    std::vector<Message> messages;
    std::vector<bool> want;
  };
  const Case cases[] = {
      {"first system only", Policy{}, {Message::system("a"), Message::user("u"), Message::system("b")}, {true, false, false}},
      {"exactly the threshold", Policy{false, 4096, {}}, {Message::user(four_k)}, {false}},
      {"one byte over", Policy{false, 4096, {}}, {Message::user(four_k + "y")}, {true}},
      {"only the last user message counts", Policy{false, 10, {}},
       {Message::user(four_k), Message::assistant("a"), Message::user("short")}, {false, false, false}},
      {"bytes, not characters", Policy{false, 4096, {}}, {Message::user(std::string(2100 * 2, '\xc3'))}, {true}},
      {"image only has no text", Policy{false, 0, {}}, {image_only}, {false}},
      {"indices past the end ignored", Policy{false, {}, {0, 99, 0}}, {Message::user("a"), Message::user("b"),
                                                                        Message::user("c")}, {true, false, false}},
      {"caller's flag kept", Policy{false, {}, {}}, {pre_marked}, {true}},
  };
  for (const Case& c : cases) EXPECT_EQ(marks(c.policy, c.messages), c.want) << c.what;
}

core::TokenUsage usage(std::uint32_t n) {
  return {n, n, 2 * n, n, n};
}

TEST(SelfConsistency, VotesOverNormalisedTexts) {
  auto inner = std::make_shared<ScriptedChat>(std::vector<Step>{{reply("Paris", "m", usage(1))},
                                                                {reply("paris.", "m", usage(2))},
                                                                {reply(" PARIS ", "m", usage(3))},
                                                                {reply("Lyon", "m", usage(4))},
                                                                {reply("Paris", "m", usage(5))}});
  qv::resilience::SelfConsistencyChatModel model(inner, 5, 0.7f);
  core::ChatOptions caller;
  caller.temperature = 0.0f;
  caller.max_tokens = 9;
  auto r = invoke(model, hello(), caller);
  EXPECT_EQ(r.text(), "Paris");
  EXPECT_EQ(r.usage, (core::TokenUsage{15, 15, 30, 15, 15}));
  for (const auto& o : inner->options_seen()) {
    EXPECT_EQ(o.temperature, 0.7f);
    EXPECT_EQ(o.max_tokens, 9u);
  }
  EXPECT_EQ(qv::resilience::majority_text_vote({reply("A  b"), reply("x"), reply("a b")}), 0u);
  EXPECT_EQ(qv::resilience::majority_text_vote({reply("a-b"), reply("a b"), reply("a b")}), 1u);
}

TEST(SelfConsistency, FailuresAndSaturatingSums) {
  const std::uint32_t big = std::numeric_limits<std::uint32_t>::max() - 1;
  auto inner = std::make_shared<ScriptedChat>(
      std::vector<Step>{{Error::timeout()}, {reply("x", "m", usage(big))}, {reply("x", "m", usage(big))}});
  qv::resilience::SelfConsistencyChatModel model(inner, 3, 1.0f);
  auto r = invoke(model);
  EXPECT_EQ(r.usage.prompt, std::numeric_limits<std::uint32_t>::max());  // not wrapped

  // All fail: the first sample's error, although it arrives last.
  auto all_bad = std::make_shared<ScriptedChat>(
      std::vector<Step>{{Error::provider("first"), 30ms}, {Error::provider("second")}, {Error::provider("third")}});
  qv::resilience::SelfConsistencyChatModel failing_model(all_bad, 3, 1.0f);
  EXPECT_EQ(error_of([&] { invoke(failing_model); }), "provider error: first");

  qv::resilience::SelfConsistencyChatModel once(inner, 0, 1.0f);
  const std::size_t before = inner->calls();
  invoke(once);
  EXPECT_EQ(inner->calls(), before + 1);
}

TEST(SelfConsistency, AVoterOutOfRangePicksTheFirst) {
  auto inner = std::make_shared<ScriptedChat>(std::vector<Step>{{reply("one")}, {reply("two")}});
  qv::resilience::SelfConsistencyChatModel model(
      inner, 2, 1.0f, [](qv::resilience::Samples s) -> asio::awaitable<std::optional<std::size_t>> { co_return 7; });
  EXPECT_EQ(invoke(model).text(), "one");
}

TEST(TokenBudget, StrictAndTrimmed) {
  auto inner = answering("ok", "gpt-4o");
  const std::vector<Message> history = {Message::system("rules"), Message::user("old question"),
                                        Message::assistant("old answer"), Message::user("new question")};
  const std::uint64_t n = qv::tokenizers::count_message_tokens("gpt-4o", history);
  qv::resilience::TokenBudgetChatModel exact(inner, n, false);
  invoke(exact, history);
  EXPECT_EQ(inner->seen().back(), history);

  qv::resilience::TokenBudgetChatModel strict(inner, n - 1, false);
  EXPECT_EQ(error_of([&] { invoke(strict, history); }),
            "invalid input: TokenBudgetChatModel: messages use ~" + std::to_string(n) + " tokens, budget is " +
                std::to_string(n - 1) + ". Trim upstream or enable .auto_trim().");
  EXPECT_EQ(error_of([&] { drain(strict, history); }), "invalid input: TokenBudgetChatModel: messages use ~" +
                                                           std::to_string(n) + " tokens, budget is " +
                                                           std::to_string(n - 1) + ".");
  qv::resilience::TokenBudgetChatModel zero(inner, 0, false);
  const std::size_t calls = inner->calls();
  EXPECT_NE(error_of([&] { invoke(zero, {}); }), "");  // the list alone counts 2
  EXPECT_EQ(inner->calls(), calls);

  qv::resilience::TokenBudgetChatModel trim(inner, n - 1, true);
  auto log = std::make_shared<EventLog>();
  {
    qv::trace::ScopedSubscriber sub(log);
    invoke(trim, history);
    drain(trim, history);
  }
  const auto expected = qv::tokenizers::trim_messages("gpt-4o", history, n - 1);
  EXPECT_EQ(inner->seen().back(), expected);
  EXPECT_EQ(core::message_text(inner->seen().back().front()), "rules");
  auto trimmed = log->with_message("TokenBudgetChatModel auto-trimmed history");
  ASSERT_EQ(trimmed.size(), 1u);  // the stream path emits nothing
  EXPECT_EQ(trimmed[0].field("input"), "4");
  EXPECT_EQ(trimmed[0].field("kept"), std::to_string(expected.size()));
}

}  // namespace
}  // namespace res_test
