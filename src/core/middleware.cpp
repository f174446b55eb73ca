#include "core/middleware.hpp"

#include <algorithm>

#include "trace/trace.hpp"

namespace qv::core {

namespace {

constexpr const char* kTarget = "quorvane_core::middleware";

std::string_view declared_name(FinishReason r) {
  switch (r) {
    case FinishReason::Stop: return "Stop";
    case FinishReason::Length: return "Length";
    case FinishReason::ToolCalls: return "ToolCalls";
    case FinishReason::ContentFilter: return "ContentFilter";
    case FinishReason::Other: break;
  }
  return "Other";
}

}  // namespace

std::vector<std::string> middleware_chain_names(const MiddlewareChain& chain) {
  std::vector<std::string> names;
  names.reserve(chain.middlewares.size());
  for (const auto& m : chain.middlewares) names.emplace_back(m->name());
  return names;
}

void LoggingMiddleware::before_model(std::vector<Message>& messages, ChatOptions& options) const {
  if (trace::enabled(trace::Level::Debug, kTarget))
    trace::event(trace::Level::Debug, kTarget, "quorvane.middleware.before_model",
                 {{"count", messages.size()}, {"tools", options.tools.size()}});
}

void LoggingMiddleware::after_model(const std::vector<Message>&, ChatResponse& response) const {
  if (trace::enabled(trace::Level::Info, kTarget))
    trace::event(trace::Level::Info, kTarget, "quorvane.middleware.after_model",
                 {{"model", response.model},
                  {"prompt_tokens", response.usage.prompt},
                  {"completion_tokens", response.usage.completion},
                  {"finish", declared_name(response.finish_reason)}});
}

void SystemPromptMiddleware::before_model(std::vector<Message>& messages, ChatOptions&) const {
  const bool has_system =
      std::any_of(messages.begin(), messages.end(), [](const Message& m) { return m.role == Role::System; });
  if (!has_system) messages.insert(messages.begin(), Message::system(prompt_));
}

void MessageWindowMiddleware::before_model(std::vector<Message>& messages, ChatOptions&) const {
  std::vector<Message> system, others;
  for (Message& m : messages) (m.role == Role::System ? system : others).push_back(std::move(m));
  const std::size_t drop = others.size() > keep_last_ ? others.size() - keep_last_ : 0;
  std::move(others.begin() + static_cast<std::ptrdiff_t>(drop), others.end(), std::back_inserter(system));
  messages = std::move(system);
}

asio::awaitable<ChatResponse> MiddlewareChatModel::invoke(std::vector<Message> messages,
                                                          const ChatOptions& options) const {
  ChatOptions own = options;
  for (const auto& m : chain_.middlewares) m->before_model(messages, own);
  std::vector<Message> sent = messages;
  ChatResponse response = co_await inner_->invoke(std::move(messages), own);
  for (auto it = chain_.middlewares.rbegin(); it != chain_.middlewares.rend(); ++it) (*it)->after_model(sent, response);
  co_return response;
}

asio::awaitable<ChatStreamPtr> MiddlewareChatModel::stream(std::vector<Message> messages,
                                                           const ChatOptions& options) const {
  ChatOptions own = options;
  for (const auto& m : chain_.middlewares) m->before_model(messages, own);
  co_return co_await inner_->stream(std::move(messages), own);
}

}  // namespace qv::core
