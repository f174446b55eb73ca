// A chain of middlewares around a chat model: each may rewrite the request
// before the call and look at the reply after it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/model.hpp"

namespace qv::core {

// Hooks are synchronous, cannot fail and keep no per-call state; one
// middleware may serve several chains on several threads at once.
class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual std::string_view name() const noexcept = 0;
  virtual void before_model(std::vector<Message>& messages, ChatOptions& options) const {}
  // `sent` is the list exactly as the model received it.
  virtual void after_model(const std::vector<Message>& sent, ChatResponse& response) const {}
};
using MiddlewarePtr = std::shared_ptr<const Middleware>;

// Before hooks run in this order, after hooks in reverse.
struct MiddlewareChain {
  std::vector<MiddlewarePtr> middlewares;
};

std::vector<std::string> middleware_chain_names(const MiddlewareChain& chain);

// Trace events around each call (target "quorvane_core::middleware").
class LoggingMiddleware final : public Middleware {
 public:
  std::string_view name() const noexcept override { return "logging"; }
  void before_model(std::vector<Message>& messages, ChatOptions& options) const override;
  void after_model(const std::vector<Message>& sent, ChatResponse& response) const override;
};

// Puts a system prompt first when the conversation has no system message.
class SystemPromptMiddleware final : public Middleware {
 public:
  explicit SystemPromptMiddleware(std::string prompt) : prompt_(std::move(prompt)) {}
  std::string_view name() const noexcept override { return "system_prompt"; }
  void before_model(std::vector<Message>& messages, ChatOptions& options) const override;

 private:
  std::string prompt_;
};

// System messages first, then the newest `keep_last` others (at least one).
class MessageWindowMiddleware final : public Middleware {
 public:
  explicit MessageWindowMiddleware(std::size_t keep_last) : keep_last_(keep_last > 0 ? keep_last : 1) {}
  std::string_view name() const noexcept override { return "message_window"; }
  void before_model(std::vector<Message>& messages, ChatOptions& options) const override;

 private:
  std::size_t keep_last_;
};

class MiddlewareChatModel final : public ChatModel {
 public:
  // Keeps its own copy of the chain's list.
  MiddlewareChatModel(MiddlewareChain chain, ChatModelPtr inner)
      : chain_(std::move(chain)), inner_(std::move(inner)) {}

  std::string_view name() const noexcept override { return inner_->name(); }
  asio::awaitable<ChatResponse> invoke(std::vector<Message> messages, const ChatOptions& options) const override;
  // Before hooks only; the stream passes through untouched.
  asio::awaitable<ChatStreamPtr> stream(std::vector<Message> messages, const ChatOptions& options) const override;

 private:
  MiddlewareChain chain_;
  ChatModelPtr inner_;
};

}  // namespace qv::core
