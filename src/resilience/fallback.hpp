// An ordered chain behind one handle: a failure that may fall through moves
// the same call to the next member.
#pragma once

#include <string>
#include <vector>

#include "core/embeddings.hpp"
#include "core/model.hpp"

namespace qv::resilience {

namespace asio = boost::asio;

class FallbackChatModel final : public core::ChatModel {
 public:
  // At least one member (an empty list is an internal fault).
  explicit FallbackChatModel(std::vector<core::ChatModelPtr> inners);
  // Every error falls through, not only transient ones. Set before sharing.
  void set_fall_through_on_all(bool on) noexcept { fall_through_on_all_ = on; }

  std::string_view name() const noexcept override { return "fallback"; }
  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message> messages,
                                             const core::ChatOptions& options) const override;
  // The primary alone.
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message> messages,
                                              const core::ChatOptions& options) const override {
    return inners_.front()->stream(std::move(messages), options);
  }

 private:
  std::vector<core::ChatModelPtr> inners_;
  bool fall_through_on_all_ = false;
};

class FallbackEmbeddings final : public core::Embeddings {
 public:
  // At least one member, all of one width (internal faults otherwise).
  explicit FallbackEmbeddings(std::vector<core::EmbeddingsPtr> inners);
  void set_fall_through_on_all(bool on) noexcept { fall_through_on_all_ = on; }

  std::string_view name() const noexcept override { return name_; }
  std::size_t dimensions() const noexcept override { return dimensions_; }
  asio::awaitable<core::Vector> embed_query(std::string text) const override;
  asio::awaitable<std::vector<core::Vector>> embed_documents(std::vector<std::string> texts) const override;

 private:
  std::vector<core::EmbeddingsPtr> inners_;
  std::string name_;
  std::size_t dimensions_;
  bool fall_through_on_all_ = false;
};

}  // namespace qv::resilience
