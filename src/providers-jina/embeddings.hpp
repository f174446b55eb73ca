// Jina AI embeddings client (POST {base_url}/embeddings), with a task per
// operation and an optional output width.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/embeddings.hpp"
#include "providers-common/service_client.hpp"

namespace qv::providers::jina {

struct JinaEmbedderConfig {
  std::string api_key;   // bearer token, sensitive; may be empty
  std::string base_url;  // trailing '/' removed, then "/embeddings"
  std::string model;     // also the embedder's name
  std::optional<std::string> task_document;
  std::optional<std::string> task_query;
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::uint64_t dimensions = 0;                    // reported, never compared
  std::optional<std::uint64_t> output_dimensions;  // sent as "dimensions" when set
};

nlohmann::json build_jina_embed_body(const JinaEmbedderConfig& config, const std::vector<std::string>& texts,
                                     const std::optional<std::string>& task);

class JinaEmbedder final : public ServiceEmbedder<JinaEmbedder, JinaEmbedderConfig> {
 public:
  using ServiceEmbedder::ServiceEmbedder;

  boost::asio::awaitable<core::Vector> embed_query(std::string text) const override;
  boost::asio::awaitable<std::vector<core::Vector>> embed_documents(std::vector<std::string> texts) const override;

  // The one request both operations send; rows in reply order.
  boost::asio::awaitable<std::vector<core::Vector>> embed_request(std::vector<std::string> texts,
                                                                  std::optional<std::string> task) const;
};

}  // namespace qv::providers::jina
