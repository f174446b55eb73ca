// Redacting personal data from what the user wrote before it leaves the
// process, and on request from the reply.
#pragma once

#include <memory>

#include "core/model.hpp"
#include "core/pii.hpp"

namespace qv::resilience {

namespace asio = boost::asio;

struct PiiScrubbingSettings {
  bool scrub_user = true;
  bool scrub_system = false;
  bool scrub_outputs = false;
};

class PiiScrubbingChatModel final : public core::ChatModel {
 public:
  PiiScrubbingChatModel(core::ChatModelPtr inner, std::shared_ptr<const core::PiiScrubber> scrubber,
                        PiiScrubbingSettings settings = {})
      : inner_(std::move(inner)), scrubber_(std::move(scrubber)), settings_(settings) {}

  std::string_view name() const noexcept override { return inner_->name(); }
  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message> messages,
                                             const core::ChatOptions& options) const override;
  // With scrub_outputs the text is held back and delivered scrubbed: raw
  // deltas never pass.
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message> messages,
                                              const core::ChatOptions& options) const override;

  // User messages, and system messages when asked, with every text part
  // scrubbed; everything else copied as it is.
  std::vector<core::Message> scrub_messages(std::vector<core::Message> messages) const;

 private:
  void scrub_parts(core::Message& message) const;

  core::ChatModelPtr inner_;
  std::shared_ptr<const core::PiiScrubber> scrubber_;
  PiiScrubbingSettings settings_;
};

}  // namespace qv::resilience
