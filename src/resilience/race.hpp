// Asking several inner handles at once: the first success wins and the rest
// are aborted; the call fails only when every inner failed.
#pragma once

#include <string>
#include <vector>

#include "core/embeddings.hpp"
#include "core/model.hpp"

namespace qv::resilience {

namespace asio = boost::asio;

class RaceChatModel final : public core::ChatModel {
 public:
  // At least one inner (an empty list is an internal fault).
  explicit RaceChatModel(std::vector<core::ChatModelPtr> inners);

  std::string_view name() const noexcept override { return "race"; }
  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message> messages,
                                             const core::ChatOptions& options) const override;
  // From the first inner alone.
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message> messages,
                                              const core::ChatOptions& options) const override {
    return inners_.front()->stream(std::move(messages), options);
  }

 private:
  std::vector<core::ChatModelPtr> inners_;
};

class RaceEmbeddings final : public core::Embeddings {
 public:
  // At least one inner, all of one width (internal faults otherwise).
  explicit RaceEmbeddings(std::vector<core::EmbeddingsPtr> inners);

  std::string_view name() const noexcept override { return name_; }
  std::size_t dimensions() const noexcept override { return dimensions_; }
  asio::awaitable<core::Vector> embed_query(std::string text) const override;
  asio::awaitable<std::vector<core::Vector>> embed_documents(std::vector<std::string> texts) const override;

 private:
  std::vector<core::EmbeddingsPtr> inners_;
  std::string name_;
  std::size_t dimensions_;
};

}  // namespace qv::resilience
