#include "core/model.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "core/tool.hpp"
#include "run_util.hpp"

namespace {

using namespace qv::core;
using qv::testing::run;

TEST(Records, ToolResultMessageHoldsOneTextPartEvenWhenEmpty) {
  for (const char* text : {"42", ""}) {
    Message m = tool_result_message("call_1", text);
    EXPECT_EQ(m.role, Role::Tool);
    ASSERT_EQ(m.content.size(), 1u);
    ASSERT_NE(m.content[0].as_text(), nullptr);
    EXPECT_EQ(m.content[0].as_text()->text, text);
    EXPECT_TRUE(m.tool_calls.empty());
    EXPECT_EQ(m.tool_call_id, std::optional<std::string>("call_1"));
    EXPECT_FALSE(m.name.has_value());
    EXPECT_FALSE(m.cache);
  }
}

TEST(Records, CopiesAreIndependent) {
  Message a = Message::user("hi");
  a.tool_calls.push_back({"c1", "search", Json{{"q", "x"}}});
  Message b = a;
  b.tool_calls[0].arguments["q"] = "y";
  std::get<ContentPart::Text>(b.content[0].value).text = "changed";
  EXPECT_EQ(a.tool_calls[0].arguments["q"], "x");
  EXPECT_EQ(a.content[0].as_text()->text, "hi");
}

TEST(Records, MessageTextSkipsImages) {
  Message m;
  m.role = Role::Assistant;
  m.content = {ContentPart::text("a"), ContentPart::image(ImageSource::url("u")), ContentPart::text("b")};
  EXPECT_EQ(message_text(m), "ab");
  ChatResponse r{m, FinishReason::Stop, {}, "m"};
  EXPECT_EQ(r.text(), "ab");
  EXPECT_EQ(message_text(Message{}), "");
}

TEST(Records, NamesOfRolesAndFinishReasons) {
  const std::pair<Role, const char*> roles[] = {
      {Role::System, "system"}, {Role::User, "user"}, {Role::Assistant, "assistant"}, {Role::Tool, "tool"}};
  for (auto [role, name] : roles) {
    EXPECT_EQ(role_name(role), name);
    EXPECT_EQ(role_from_name(name), role);
  }
  EXPECT_EQ(static_cast<int>(Role::Tool), 3);
  for (const char* bad : {"System", "human", "", "ai"}) EXPECT_FALSE(role_from_name(bad).has_value()) << bad;

  const std::pair<FinishReason, const char*> reasons[] = {{FinishReason::Stop, "stop"},
                                                          {FinishReason::Length, "length"},
                                                          {FinishReason::ToolCalls, "toolcalls"},
                                                          {FinishReason::ContentFilter, "contentfilter"},
                                                          {FinishReason::Other, "other"}};
  for (auto [r, name] : reasons) EXPECT_EQ(finish_reason_name(r), name);
}

// A model that records every invoke and fails on a chosen conversation.
class CountingModel : public ChatModel {
 public:
  explicit CountingModel(int fail_at = -1) : fail_at_(fail_at) {}
  std::string_view name() const noexcept override { return "counting"; }

  asio::awaitable<ChatResponse> invoke(std::vector<Message> messages, const ChatOptions& options) const override {
    int index;
    {
      std::lock_guard lock(mu_);
      index = static_cast<int>(seen_.size());
      seen_.push_back(message_text(messages.at(0)));
      options_seen_.push_back(&options);
    }
    if (index == fail_at_) throw qv::Error::provider("conversation " + std::to_string(index));
    ChatResponse r;
    r.message = Message::assistant("re:" + message_text(messages.at(0)));
    r.model = "counting";
    co_return r;
  }
  asio::awaitable<ChatStreamPtr> stream(std::vector<Message>, const ChatOptions&) const override {
    throw qv::Error::other("no stream");
    co_return nullptr;
  }

  mutable std::mutex mu_;
  mutable std::vector<std::string> seen_;
  mutable std::vector<const ChatOptions*> options_seen_;

 private:
  int fail_at_;
};

std::vector<std::vector<Message>> conversations(std::initializer_list<const char*> texts) {
  std::vector<std::vector<Message>> out;
  for (const char* t : texts) out.push_back({Message::user(t)});
  return out;
}

TEST(DefaultBatch, InvokesEachConversationInOrderWithTheSameOptions) {
  CountingModel model;
  ChatOptions options;
  options.temperature = 0.5f;
  auto out = run(model.batch(conversations({"a", "b", "c"}), options));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].text(), "re:a");
  EXPECT_EQ(out[2].text(), "re:c");
  EXPECT_EQ(model.seen_, (std::vector<std::string>{"a", "b", "c"}));
  for (const ChatOptions* seen : model.options_seen_) EXPECT_EQ(seen, &options);
}

TEST(DefaultBatch, EmptyBatchNeverInvokes) {
  CountingModel model;
  EXPECT_TRUE(run(model.batch({}, ChatOptions{})).empty());
  EXPECT_TRUE(model.seen_.empty());
}

TEST(DefaultBatch, FirstErrorStopsTheBatchUnchanged) {
  CountingModel model(/*fail_at=*/1);
  try {
    run(model.batch(conversations({"a", "b", "c"}), ChatOptions{}));
    FAIL() << "batch succeeded";
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.kind(), qv::ErrorKind::Provider);
    EXPECT_STREQ(e.what(), "provider error: conversation 1");
  }
  EXPECT_EQ(model.seen_, (std::vector<std::string>{"a", "b"}));  // "c" never sent
}

// A wrapper's invoke runs once per conversation of the default batch.
class TaggingWrapper : public ChatModel {
 public:
  explicit TaggingWrapper(std::shared_ptr<ChatModel> inner) : inner_(std::move(inner)) {}
  std::string_view name() const noexcept override { return inner_->name(); }
  asio::awaitable<ChatResponse> invoke(std::vector<Message> messages, const ChatOptions& options) const override {
    ++calls;
    co_return co_await inner_->invoke(std::move(messages), options);
  }
  asio::awaitable<ChatStreamPtr> stream(std::vector<Message> m, const ChatOptions& o) const override {
    co_return co_await inner_->stream(std::move(m), o);
  }
  mutable int calls = 0;

 private:
  std::shared_ptr<ChatModel> inner_;
};

TEST(DefaultBatch, GoesThroughTheWrappersOwnInvoke) {
  auto inner = std::make_shared<CountingModel>();
  TaggingWrapper wrapper(inner);
  EXPECT_EQ(wrapper.name(), "counting");
  auto out = run(wrapper.batch(conversations({"x", "y"}), ChatOptions{}));
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(wrapper.calls, 2);
}

TEST(VectorStream, DeliversEventsErrorsThenEnd) {
  ChatResponse done;
  done.model = "m";
  VectorChatStream s({ChatStreamEvent::Delta{"he"}, qv::Error::timeout(), ChatStreamEvent::Done{done}});
  auto first = run(s.next());
  ASSERT_TRUE(first && first->as_delta());
  EXPECT_EQ(first->as_delta()->text, "he");
  EXPECT_THROW(run(s.next()), qv::Error);
  auto last = run(s.next());
  ASSERT_TRUE(last && last->as_done());
  EXPECT_EQ(last->as_done()->response.model, "m");
  EXPECT_FALSE(run(s.next()).has_value());
  EXPECT_FALSE(run(s.next()).has_value());
}

class SchemaTool : public Tool {
 public:
  explicit SchemaTool(std::string n) : n_(std::move(n)) {}
  ToolSchema schema() const override {
    ++schema_calls;
    return {n_, "d", Json{{"type", "object"}}};
  }
  asio::awaitable<Json> call(Json args) const override { co_return args; }
  mutable int schema_calls = 0;

 private:
  std::string n_;
};

class WrapTool : public Tool {
 public:
  explicit WrapTool(std::shared_ptr<Tool> inner) : inner_(std::move(inner)) {}
  ToolSchema schema() const override { return inner_->schema(); }
  asio::awaitable<Json> call(Json args) const override { co_return co_await inner_->call(std::move(args)); }

 private:
  std::shared_ptr<Tool> inner_;
};

TEST(ToolInterface, NameComesFromTheSchemaEveryTime) {
  auto base = std::make_shared<SchemaTool>("read_file");
  WrapTool outer(std::make_shared<WrapTool>(base));
  EXPECT_EQ(outer.name(), "read_file");
  EXPECT_EQ(outer.name(), "read_file");
  EXPECT_EQ(base->schema_calls, 2);  // nothing cached
  ToolSchema a = outer.schema();
  a.parameters["x"] = 1;
  EXPECT_FALSE(outer.schema().parameters.contains("x"));
  EXPECT_EQ(run(outer.call(Json{{"a", 1}})), (Json{{"a", 1}}));
}

}  // namespace
