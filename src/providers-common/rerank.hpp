// The one request and reply of the hosted rerank services (Cohere v2, Jina,
// Voyage): the texts of the documents and a count go out, hits
// {index, relevance_score} come back and pick copies of the caller's
// documents, in reply order. Failures are Error::Other, named per service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/document.hpp"
#include "http/client.hpp"
#include "http/service.hpp"
#include "retrieval/reranker.hpp"

namespace qv::providers {

namespace asio = boost::asio;

// What differs between the services.
struct RerankWire {
  std::string_view path;           // appended to the root: "/v2/rerank"
  std::string_view step_prefix;    // "cohere " -> "cohere send: {}", "cohere decode: {}"
  std::string_view status_prefix;  // "cohere " -> "cohere 400 Bad Request: {body}"
  std::string_view count_key;      // "top_n" or "top_k"
  std::string_view hits_key;       // "results" or "data"
};

struct RerankHit {
  std::uint64_t index = 0;
  float relevance_score = 0.0f;
};

// The request of one call; `truncation` is sent only when set.
struct RerankRequest {
  std::string_view api_key;
  std::string_view base_url;  // trailing '/' removed
  std::string_view model;
  std::optional<bool> truncation;
};

// The compact body: "documents" (contents), "model", "query",
// "return_documents" false, the count key (min of top_k and the document
// count) and "truncation" when set, keys sorted.
nlohmann::json build_rerank_body(const RerankWire& wire, const RerankRequest& request, std::string_view query,
                                 const std::vector<core::Document>& documents, std::uint64_t top_k);

// Decodes a reply strictly: the hit list under `hits_key` and each hit's
// "index" (a non-negative integer) and "relevance_score" (a number) exactly
// once, other keys ignored; a record may also come as the array of its
// fields. Throws json::JsonError.
std::vector<RerankHit> parse_rerank_reply(std::string_view text, std::string_view hits_key);

// Copies of the documents the hits name, in hit order, each scored; hits
// past the end are skipped, repeated ones repeat.
std::vector<core::Document> pick_reranked(const std::vector<core::Document>& documents,
                                          const std::vector<RerankHit>& hits);

// The whole call; no documents gives none without a request.
asio::awaitable<std::vector<core::Document>> rerank_call(const http::Client& client, const RerankWire& wire,
                                                         RerankRequest request, std::string query,
                                                         std::vector<core::Document> documents, std::uint64_t top_k);

// One service's client. `Config` holds `api_key`, `base_url`, `model`,
// `timeout`, optionally `truncation` (sent when present), and the service's
// `static constexpr RerankWire kWire`. Immutable; calls may run at once.
template <class Config>
class RerankClient final : public retrieval::Reranker {
 public:
  // Builds the HTTP client; throws Error::other("http build: {}").
  static std::shared_ptr<RerankClient> create(Config config) {
    http::Client client = http::build_service_client(config.timeout, qv::ErrorKind::Other);
    return std::make_shared<RerankClient>(std::move(config), std::move(client));
  }

  RerankClient(Config config, http::Client client) : config_(std::move(config)), client_(std::move(client)) {}

  asio::awaitable<std::vector<core::Document>> rerank(std::string_view query, std::vector<core::Document> documents,
                                                      std::uint64_t top_k) const override {
    RerankRequest request{config_.api_key, config_.base_url, config_.model, std::nullopt};
    if constexpr (requires { config_.truncation; }) request.truncation = config_.truncation;
    auto call = rerank_call(client_, Config::kWire, request, std::string(query), std::move(documents), top_k);
    co_return co_await std::move(call);
  }

  const Config& config() const noexcept { return config_; }

 private:
  Config config_;
  http::Client client_;
};

}  // namespace qv::providers
