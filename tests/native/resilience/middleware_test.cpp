#include "core/middleware.hpp"
#include "fakes.hpp"

namespace res_test {
namespace {

using core::Message;

// Records the order its hooks run in and leaves a mark on what it sees.
class Tracer final : public core::Middleware {
 public:
  Tracer(std::string label, std::shared_ptr<std::vector<std::string>> log) : label_(std::move(label)), log_(std::move(log)) {}
  std::string_view name() const noexcept override { return label_; }
  void before_model(std::vector<Message>& messages, core::ChatOptions& options) const override {
    log_->push_back("before " + label_);
    options.max_tokens = 7;
  }
  void after_model(const std::vector<Message>& sent, core::ChatResponse& response) const override {
    log_->push_back("after " + label_ + " saw " + std::to_string(sent.size()));
    response.model += "+" + label_;
  }

 private:
  std::string label_;
  std::shared_ptr<std::vector<std::string>> log_;
};

std::vector<std::string> texts(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(std::string(core::role_name(m.role)) + ":" + core::message_text(m));
  return out;
}

TEST(Middleware, HooksRunInOrderAndReverse) {
  auto log = std::make_shared<std::vector<std::string>>();
  core::MiddlewareChain chain;
  chain.middlewares = {std::make_shared<Tracer>("A", log), std::make_shared<Tracer>("B", log),
                       std::make_shared<core::MessageWindowMiddleware>(1)};
  auto inner = answering("hi", "m");
  core::MiddlewareChatModel model(chain, inner);
  core::ChatOptions caller;
  auto r = invoke(model, {Message::user("1"), Message::user("2")}, caller);
  EXPECT_EQ(*log, (std::vector<std::string>{"before A", "before B", "after B saw 1", "after A saw 1"}));
  EXPECT_EQ(r.model, "m+B+A");  // the first middleware has the last word
  EXPECT_EQ(inner->options_seen().back().max_tokens, 7u);
  EXPECT_FALSE(caller.max_tokens.has_value());

  // Later changes to the source chain do not reach the model.
  chain.middlewares.push_back(std::make_shared<core::SystemPromptMiddleware>("sys"));
  invoke(model);
  EXPECT_EQ(texts(inner->seen().back()), (std::vector<std::string>{"user:hello"}));
  EXPECT_EQ(core::middleware_chain_names(chain), (std::vector<std::string>{"A", "B", "message_window", "system_prompt"}));
}

TEST(Middleware, BuiltInRewrites) {
  struct Case {
    const char* what;
    core::MiddlewarePtr middleware;
    std::vector<Message> in;
    std::vector<std::string> want;
  };
  auto window2 = std::make_shared<core::MessageWindowMiddleware>(2);
  auto sys = std::make_shared<core::SystemPromptMiddleware>("be brief");
  const Case cases[] = {
      {"window keeps the newest others after the system messages", window2,
       {Message::user("u1"), Message::system("s"), Message::assistant("a2"), Message::user("u3"), Message::assistant("a4")},
       {"system:s", "user:u3", "assistant:a4"}},
      {"window reorders even when nothing is dropped", std::make_shared<core::MessageWindowMiddleware>(10),
       {Message::user("u1"), Message::system("s")}, {"system:s", "user:u1"}},
      {"a zero window keeps one", std::make_shared<core::MessageWindowMiddleware>(0),
       {Message::system("s"), Message::user("u1"), Message::user("u2")}, {"system:s", "user:u2"}},
      {"system prompt on an empty list", sys, {}, {"system:be brief"}},
      {"system prompt leaves a system message anywhere alone", sys,
       {Message::user("a"), Message::system("s"), Message::user("b")}, {"user:a", "system:s", "user:b"}},
      {"system prompt goes first", sys, {Message::user("a"), Message::assistant("b")},
       {"system:be brief", "user:a", "assistant:b"}},
  };
  for (const Case& c : cases) {
    auto messages = c.in;
    core::ChatOptions options;
    c.middleware->before_model(messages, options);
    EXPECT_EQ(texts(messages), c.want) << c.what;
  }
}

TEST(Middleware, LoggingEmitsBeforeAndAfterButStreamsOnlyBefore) {
  core::MiddlewareChain chain;
  chain.middlewares = {std::make_shared<core::LoggingMiddleware>()};
  core::MiddlewareChatModel model(chain, answering("hi", "m"));
  auto log = std::make_shared<EventLog>();
  {
    qv::trace::ScopedSubscriber sub(log);
    invoke(model);
    drain(model);
  }
  auto before = log->with_message("quorvane.middleware.before_model");
  auto after = log->with_message("quorvane.middleware.after_model");
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(before[0].target, "quorvane_core::middleware");
  EXPECT_EQ(before[0].field("count"), "1");
  EXPECT_EQ(after[0].field("finish"), "Stop");
  EXPECT_EQ(after[0].field("model"), "m");

  core::MiddlewareChatModel failing_model(chain, failing(Error::timeout()));
  log->events.clear();
  {
    qv::trace::ScopedSubscriber sub(log);
    error_of([&] { invoke(failing_model); });
  }
  EXPECT_TRUE(log->with_message("quorvane.middleware.after_model").empty());
}

}  // namespace
}  // namespace res_test
