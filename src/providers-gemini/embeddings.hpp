// Gemini batch embeddings client (POST .../v1beta/models/{m}:batchEmbedContents),
// API-key mode; the key goes in the "x-goog-api-key" header.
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

namespace qv::providers::gemini {

namespace asio = boost::asio;
using Json = nlohmann::json;

struct GeminiEmbedderConfig {
  std::string api_key;   // sensitive; may be empty (the header is still sent)
  std::string base_url;  // trailing '/' ignored
  std::string model;     // "models/" is put in front unless it starts with it
  std::optional<std::string> task_type_document;
  std::optional<std::string> task_type_query;
  std::optional<std::uint64_t> output_dimensionality;
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::uint64_t dimensions = 0;  // reported, never sent
};

// "models/{model}", or the model itself when it already starts with "models/".
std::string gemini_model_reference(std::string_view model);
// The endpoint; the model id is percent-encoded as a path segment.
std::string gemini_embed_url(const GeminiEmbedderConfig& config);

Json build_gemini_embed_body(const GeminiEmbedderConfig& config, const std::vector<std::string>& texts,
                             const std::optional<std::string>& task_type);

// Throws Error::provider("gemini embed: missing `embeddings`") or
// ("gemini embed: missing `values`").
std::vector<core::Vector> parse_gemini_embed_reply(const Json& reply);

class GeminiEmbedder final : public ServiceEmbedder<GeminiEmbedder, GeminiEmbedderConfig> {
 public:
  using ServiceEmbedder::ServiceEmbedder;

  asio::awaitable<core::Vector> embed_query(std::string text) const override;
  asio::awaitable<std::vector<core::Vector>> embed_documents(std::vector<std::string> texts) const override;

  asio::awaitable<std::vector<core::Vector>> embed_batch(std::vector<std::string> texts,
                                                         std::optional<std::string> task_type) const;
};

}  // namespace qv::providers::gemini
