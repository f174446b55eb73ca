// BedrockEmbedder: Titan Embed (one text per request) and Cohere Embed (one
// request per batch) through InvokeModel.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/embeddings.hpp"
#include "http/client.hpp"
#include "providers-bedrock/config.hpp"

namespace qv::providers::bedrock {

// True when the id, ASCII-lower-cased, starts with "cohere.".
bool is_cohere_model_id(std::string_view model_id) noexcept;

Json build_titan_body(std::string_view text, std::size_t dimensions, bool normalize);
Json build_cohere_body(const std::vector<std::string>& texts, std::string_view input_type);

// Throws Error::provider("titan embed: missing `embedding`") or, for an
// element that is not a number, ("titan embed: `embedding` holds a non-number").
core::Vector parse_titan_reply(const Json& reply);
// One row per text, `expected` of them, each all numbers; otherwise
// Error::provider("cohere bedrock embed: ...").
std::vector<core::Vector> parse_cohere_reply(const Json& reply, std::size_t expected);

class BedrockEmbedder final : public core::Embeddings {
 public:
  // Builds the HTTP client; throws Error::provider("http build: {}").
  static std::shared_ptr<BedrockEmbedder> create(BedrockEmbedderConfig config);

  std::string_view name() const noexcept override { return state_->config.model_id; }
  std::size_t dimensions() const noexcept override { return state_->config.dimensions; }
  asio::awaitable<core::Vector> embed_query(std::string text) const override;
  asio::awaitable<std::vector<core::Vector>> embed_documents(std::vector<std::string> texts) const override;

  const BedrockEmbedderConfig& config() const noexcept { return state_->config; }

  struct State {
    BedrockEmbedderConfig config;
    http::Client client;
  };

 private:
  explicit BedrockEmbedder(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  static asio::awaitable<core::Vector> titan_embed_one(std::shared_ptr<const State> state, std::string text);
  static asio::awaitable<std::vector<core::Vector>> cohere_embed(std::shared_ptr<const State> state,
                                                                 std::vector<std::string> texts,
                                                                 std::string input_type);
  std::shared_ptr<const State> state_;
};

}  // namespace qv::providers::bedrock
