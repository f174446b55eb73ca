#include "resilience/pii_chat.hpp"

#include <deque>

namespace qv::resilience {

namespace {

void scrub_text_parts(const core::PiiScrubber& scrubber, core::Message& message) {
  for (auto& part : message.content)
    if (auto* t = std::get_if<core::ContentPart::Text>(&part.value)) t->text = core::pii_scrub(scrubber, t->text).scrubbed;
}

// Holds back the text deltas and hands them out scrubbed as one delta just
// before the final event (or before an error or the end).
class ScrubbingStream final : public core::ChatStream {
 public:
  ScrubbingStream(core::ChatStreamPtr inner, std::shared_ptr<const core::PiiScrubber> scrubber)
      : inner_(std::move(inner)), scrubber_(std::move(scrubber)) {}

  asio::awaitable<std::optional<core::ChatStreamEvent>> next() override {
    while (ready_.empty()) {
      if (ended_) co_return std::nullopt;
      std::optional<core::ChatStreamEvent> event;
      std::optional<qv::Error> failure;
      try {
        event = co_await inner_->next();
      } catch (const qv::Error& e) {
        failure.emplace(e);
      }
      if (failure) {
        flush();
        ready_.emplace_back(std::move(*failure));
      } else if (!event) {
        flush();
        ended_ = true;
      } else if (const auto* delta = event->as_delta()) {
        held_ += delta->text;
      } else {
        if (auto* done = std::get_if<core::ChatStreamEvent::Done>(&event->value)) {
          scrub_text_parts(*scrubber_, done->response.message);
          flush();
        }
        ready_.emplace_back(std::move(*event));
      }
    }
    core::ChatStreamItem item = std::move(ready_.front());
    ready_.pop_front();
    if (auto* e = std::get_if<qv::Error>(&item)) throw std::move(*e);
    co_return std::move(std::get<core::ChatStreamEvent>(item));
  }

 private:
  void flush() {
    if (held_.empty()) return;
    ready_.emplace_back(core::ChatStreamEvent(core::ChatStreamEvent::Delta{core::pii_scrub(*scrubber_, held_).scrubbed}));
    held_.clear();
  }

  core::ChatStreamPtr inner_;
  std::shared_ptr<const core::PiiScrubber> scrubber_;
  std::string held_;
  std::deque<core::ChatStreamItem> ready_;
  bool ended_ = false;
};

}  // namespace

void PiiScrubbingChatModel::scrub_parts(core::Message& message) const { scrub_text_parts(*scrubber_, message); }

std::vector<core::Message> PiiScrubbingChatModel::scrub_messages(std::vector<core::Message> messages) const {
  if (!settings_.scrub_user) return messages;
  for (core::Message& m : messages) {
    const bool scrub =
        m.role == core::Role::User || (m.role == core::Role::System && settings_.scrub_system);
    if (scrub) scrub_parts(m);
  }
  return messages;
}

asio::awaitable<core::ChatResponse> PiiScrubbingChatModel::invoke(std::vector<core::Message> messages,
                                                                  const core::ChatOptions& options) const {
  auto call = inner_->invoke(scrub_messages(std::move(messages)), options);
  core::ChatResponse reply = co_await std::move(call);
  if (settings_.scrub_outputs) scrub_parts(reply.message);
  co_return reply;
}

asio::awaitable<core::ChatStreamPtr> PiiScrubbingChatModel::stream(std::vector<core::Message> messages,
                                                                   const core::ChatOptions& options) const {
  auto open = inner_->stream(scrub_messages(std::move(messages)), options);
  core::ChatStreamPtr inner = co_await std::move(open);
  if (!settings_.scrub_outputs) co_return inner;
  co_return std::make_unique<ScrubbingStream>(std::move(inner), scrubber_);
}

}  // namespace qv::resilience
