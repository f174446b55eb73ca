// A vector store over the HTTP v1 API of a Chroma server: one collection,
// found or created by the first operation that needs it and remembered.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/client.hpp"
#include "retrieval/store.hpp"

namespace qv::stores {

struct ChromaConfig {
  std::string url;  // trailing '/' ignored
  std::string collection;
  std::string tenant = "default_tenant";
  std::string database = "default_database";
  std::chrono::milliseconds timeout{30000};
};

class ChromaStore final : public retrieval::VectorStore {
 public:
  // Builds the HTTP client; sends nothing. Throws Other "http build: {}".
  static std::shared_ptr<ChromaStore> create(ChromaConfig config);
  ChromaStore(ChromaConfig config, http::Client client);

  // Upserts: a stored id is replaced. Given ids are kept, missing ones get
  // random UUIDs; empty metadata goes as {"source": "quorvane"}.
  boost::asio::awaitable<std::vector<std::string>> add(std::vector<core::Document> docs,
                                                       std::vector<std::vector<float>> embeddings) override;
  // The server's hits in its order; the score is its distance (lower is closer).
  boost::asio::awaitable<std::vector<core::Document>> similarity_search(std::span<const float> query_embedding,
                                                                        std::uint64_t k,
                                                                        const retrieval::MetadataFilter* filter) override;
  boost::asio::awaitable<void> remove(std::span<const std::string> ids) override;
  boost::asio::awaitable<std::uint64_t> len() override;

  // The collection's id: cached, else asked for with get-or-create.
  boost::asio::awaitable<std::string> collection_id();
  std::optional<std::string> cached_collection_id() const;

 private:
  std::string collection_url(const std::string& id) const;

  ChromaConfig config_;
  http::Client client_;
  mutable std::mutex mutex_;  // guards only id_, never held across a request
  std::optional<std::string> id_;
};

// Request bodies and the reply reader, exposed for golden tests.
std::string chroma_add_body(const std::vector<core::Document>& docs, const std::vector<std::vector<float>>& vectors,
                            const std::vector<std::string>& ids);
std::string chroma_query_body(std::span<const float> query, std::uint64_t k, const retrieval::MetadataFilter* filter);
// Throws json::JsonError when the text is not a query reply.
std::vector<core::Document> parse_chroma_query_reply(std::string_view text);

}  // namespace qv::stores
