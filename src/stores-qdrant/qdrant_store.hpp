// A vector store over the REST interface of a Qdrant server: one collection,
// one point per document (its text under "__content" in the payload), one
// request per operation, no retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/client.hpp"
#include "http/service.hpp"
#include "retrieval/store.hpp"

namespace qv::stores {

struct QdrantConfig {
  std::string url;  // trailing '/' ignored
  std::string collection;
  std::optional<std::string> api_key;      // sent as "api-key"
  std::optional<std::string> vector_name;  // the collection's named vector
  std::chrono::milliseconds timeout{30000};
};

class QdrantStore final : public retrieval::VectorStore {
 public:
  // Builds the HTTP client; sends nothing. Throws Other "http build: {}".
  static std::shared_ptr<QdrantStore> create(QdrantConfig config);
  QdrantStore(QdrantConfig config, http::Client client);

  // A UUID id in any of its text forms is kept in canonical form; any other
  // given id names the version 5 UUID of it in the collection's namespace,
  // so adding it again replaces the point; no id gets a random UUID.
  boost::asio::awaitable<std::vector<std::string>> add(std::vector<core::Document> docs,
                                                       std::vector<std::vector<float>> embeddings) override;
  // The server's hits in its order with its scores, not cut to k.
  boost::asio::awaitable<std::vector<core::Document>> similarity_search(std::span<const float> query_embedding,
                                                                        std::uint64_t k,
                                                                        const retrieval::MetadataFilter* filter) override;
  // Ids are mapped as `add` maps them, so a caller's own id reaches its point.
  boost::asio::awaitable<void> remove(std::span<const std::string> ids) override;
  boost::asio::awaitable<std::uint64_t> len() override;

  // Creates the collection; an existing one (409) counts as success.
  boost::asio::awaitable<void> ensure_collection(std::uint64_t dim, std::string distance);

  const QdrantConfig& config() const noexcept { return config_; }
  // The point id under which `id` is stored.
  std::string point_id(const std::string& id) const;

 private:
  http::Request request(std::string method, std::string path, std::string body) const;
  // "/collections/{name}" with the name as one encoded path segment.
  std::string collection_path() const;

  QdrantConfig config_;
  http::Client client_;
  http::Secrets secrets_;
  std::string id_namespace_;  // raw bytes of the collection's v5 namespace
};

// The request bodies, exposed for golden tests.
std::string qdrant_upsert_body(const std::vector<core::Document>& docs, const std::vector<std::vector<float>>& vectors,
                               const std::vector<std::string>& ids, const std::optional<std::string>& vector_name);
std::string qdrant_search_body(std::span<const float> query, std::uint64_t k, const retrieval::MetadataFilter* filter,
                               const std::optional<std::string>& vector_name);
// The hits of a search reply; throws json::JsonError when it is not one.
std::vector<core::Document> parse_qdrant_search_reply(std::string_view text);

}  // namespace qv::stores
