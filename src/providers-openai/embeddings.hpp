// Embeddings client for every endpoint that takes the OpenAI embeddings
// request (POST {base_url}/embeddings).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/embeddings.hpp"
#include "http/client.hpp"
#include "providers-common/service_client.hpp"

namespace qv::providers::openai {

namespace asio = boost::asio;
using Json = nlohmann::json;

struct OpenAiEmbedderConfig {
  std::string api_key;   // bearer token; the header is sent also when empty
  std::string base_url;  // "/embeddings" is appended as is
  std::string model;     // also the embedder's name
  std::uint64_t dimensions = 0;                    // reported, never sent
  std::optional<std::uint64_t> override_dimensions;  // sent as "dimensions" when set
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
};

Json build_openai_embeddings_body(const OpenAiEmbedderConfig& config, const std::vector<std::string>& texts);

// The vectors of a reply in "data" order. Throws Error::provider
// ("embeddings: missing `data`") or ("embeddings: missing `embedding`").
std::vector<core::Vector> parse_openai_embeddings_reply(const Json& reply);

class OpenAiEmbedder final : public ServiceEmbedder<OpenAiEmbedder, OpenAiEmbedderConfig> {
 public:
  using ServiceEmbedder::ServiceEmbedder;

  asio::awaitable<core::Vector> embed_query(std::string text) const override;
  asio::awaitable<std::vector<core::Vector>> embed_documents(std::vector<std::string> texts) const override;

  // The one request both operations use.
  asio::awaitable<std::vector<core::Vector>> embed_texts(std::vector<std::string> texts) const;
};

}  // namespace qv::providers::openai
