// Answering each call by the majority of several concurrent samples.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/model.hpp"

namespace qv::resilience {

namespace asio = boost::asio;

using Samples = std::shared_ptr<const std::vector<core::ChatResponse>>;
// Picks the winning sample, or none (then the first sample wins).
using Voter = std::function<asio::awaitable<std::optional<std::size_t>>(Samples)>;

// The most common normalised text (trimmed, lower-cased, inner white space
// collapsed); the first sample carrying it.
std::optional<std::size_t> majority_text_vote(const std::vector<core::ChatResponse>& samples);

class SelfConsistencyChatModel final : public core::ChatModel {
 public:
  // No voter: the text majority. `samples` 0 is taken as 1.
  SelfConsistencyChatModel(core::ChatModelPtr inner, std::size_t samples, float temperature, Voter voter = nullptr);

  std::string_view name() const noexcept override { return inner_->name(); }
  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message> messages,
                                             const core::ChatOptions& options) const override;
  // One generation at the caller's own options; no vote.
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message> messages,
                                              const core::ChatOptions& options) const override {
    return inner_->stream(std::move(messages), options);
  }

 private:
  core::ChatModelPtr inner_;
  std::size_t samples_;
  float temperature_;
  Voter voter_;
};

}  // namespace qv::resilience
