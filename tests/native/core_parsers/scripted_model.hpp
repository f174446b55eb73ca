// A chat model that answers from a script and records every call.
#pragma once

#include <deque>
#include <mutex>
#include <variant>

#include "core/error.hpp"
#include "core/model.hpp"

namespace qv::testing {

class ScriptedModel : public core::ChatModel {
 public:
  using Reply = std::variant<core::ChatResponse, Error>;

  struct Call {
    std::vector<core::Message> messages;
    core::ChatOptions options;
  };

  void push(Reply r) { replies_.push_back(std::move(r)); }
  void push_text(std::string text) {
    core::ChatResponse r;
    r.message = core::Message::assistant(std::move(text));
    r.model = "scripted";
    push(std::move(r));
  }

  std::string_view name() const noexcept override { return "scripted"; }

  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message> messages,
                                             const core::ChatOptions& options) const override {
    Reply r = take(std::move(messages), options);
    if (auto* e = std::get_if<Error>(&r)) throw *e;
    co_return std::get<core::ChatResponse>(std::move(r));
  }

  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message> messages,
                                              const core::ChatOptions& options) const override {
    Reply r = take(std::move(messages), options);
    if (auto* e = std::get_if<Error>(&r)) throw *e;
    auto& resp = std::get<core::ChatResponse>(r);
    std::vector<core::ChatStreamItem> items{core::ChatStreamEvent::Delta{core::message_text(resp.message)},
                                            core::ChatStreamEvent::Done{resp}};
    co_return std::make_unique<core::VectorChatStream>(std::move(items));
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  Reply take(std::vector<core::Message> messages, const core::ChatOptions& options) const {
    std::lock_guard lock(mu_);
    calls_.push_back({std::move(messages), options});
    if (replies_.empty()) return Error::other("script exhausted");
    Reply r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }

  mutable std::mutex mu_;
  mutable std::deque<Reply> replies_;
  mutable std::vector<Call> calls_;
};

}  // namespace qv::testing
