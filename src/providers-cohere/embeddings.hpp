// Cohere embed client, version 2 (POST {base_url}/v2/embed).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/embeddings.hpp"
#include "http/client.hpp"
#include "providers-common/service_client.hpp"

namespace qv::providers::cohere {

namespace asio = boost::asio;
using Json = nlohmann::json;

struct CohereEmbedderConfig {
  std::string api_key;
  std::string base_url;  // trailing '/' removed, then "/v2/embed"
  std::string model;
  std::string input_type_document = "search_document";
  std::string input_type_query = "search_query";
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::uint64_t dimensions = 0;  // reported, never sent
};

Json build_cohere_embed_body(std::string_view model, const std::vector<std::string>& texts,
                             std::string_view input_type);

// Throws Error::provider("cohere embed: missing embeddings.float") or
// ("cohere embed: row not array").
std::vector<core::Vector> parse_cohere_embed_reply(const Json& reply);

class CohereEmbedder final : public ServiceEmbedder<CohereEmbedder, CohereEmbedderConfig> {
 public:
  using ServiceEmbedder::ServiceEmbedder;

  asio::awaitable<core::Vector> embed_query(std::string text) const override;
  asio::awaitable<std::vector<core::Vector>> embed_documents(std::vector<std::string> texts) const override;

  asio::awaitable<std::vector<core::Vector>> embed_request(std::vector<std::string> texts,
                                                           std::string_view input_type) const;
};

}  // namespace qv::providers::cohere
