// Voyage AI embeddings client (POST {base_url}/embeddings), with an input
// type per operation.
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

namespace qv::providers::voyage {

struct VoyageEmbedderConfig {
  std::string api_key;   // bearer token, sensitive; may be empty
  std::string base_url;  // trailing '/' removed, then "/embeddings"
  std::string model;     // also the embedder's name
  std::uint64_t dimensions = 0;  // reported, never sent
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::optional<std::string> input_type_document;  // "input_type" of embed_documents; none: left out
  std::optional<std::string> input_type_query;     // "input_type" of embed_query
};

nlohmann::json build_voyage_embed_body(const VoyageEmbedderConfig& config, const std::vector<std::string>& texts,
                                       const std::optional<std::string>& input_type);

class VoyageEmbedder final : public ServiceEmbedder<VoyageEmbedder, VoyageEmbedderConfig> {
 public:
  using ServiceEmbedder::ServiceEmbedder;

  boost::asio::awaitable<core::Vector> embed_query(std::string text) const override;
  boost::asio::awaitable<std::vector<core::Vector>> embed_documents(std::vector<std::string> texts) const override;

  // The one request both operations send; rows in reply order.
  boost::asio::awaitable<std::vector<core::Vector>> embed_request(std::vector<std::string> texts,
                                                                  std::optional<std::string> input_type) const;
};

}  // namespace qv::providers::voyage
