// A vector store over a Weaviate server's v1 API: objects of one class
// written through the batch endpoint, searched and counted through GraphQL,
// deleted through the objects endpoint. The class has one text property,
// "__content", and no vectorizer: every vector comes from the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "http/service.hpp"
#include "retrieval/store.hpp"

namespace qv::stores {

struct WeaviateConfig {
  std::string url;         // trailing '/' ignored
  std::string class_name;  // a GraphQL name, first letter upper case (weaviate_class_name)
  std::optional<std::string> api_key;  // sent as a bearer token
  std::chrono::milliseconds timeout{30000};
};

// The class name as the server stores it ("article" becomes "Article"), or
// none when `name` is no GraphQL name ([_A-Za-z][_0-9A-Za-z]*): the name is
// spliced into GraphQL texts and paths.
std::optional<std::string> weaviate_class_name(std::string_view name);

class WeaviateStore final : public retrieval::VectorStore {
 public:
  // Builds the HTTP client; sends nothing. The class name must have passed
  // weaviate_class_name. Throws Other "http build: {}".
  static std::shared_ptr<WeaviateStore> create(WeaviateConfig config);
  WeaviateStore(WeaviateConfig config, http::Client client);

  // Returns the object UUIDs: the version 5 UUID of a given id in the
  // class's namespace (so adding it again overwrites), random without one.
  boost::asio::awaitable<std::vector<std::string>> add(std::vector<core::Document> docs,
                                                       std::vector<std::vector<float>> embeddings) override;
  boost::asio::awaitable<std::vector<core::Document>> similarity_search(std::span<const float> query_embedding,
                                                                        std::uint64_t k,
                                                                        const retrieval::MetadataFilter* filter) override;
  // Takes object UUIDs and the caller's own ids: a UUID is deleted as given
  // and as the object `add` made for it; any other id as that object only.
  // A missing object (404) is no failure.
  boost::asio::awaitable<void> remove(std::span<const std::string> ids) override;
  boost::asio::awaitable<std::uint64_t> len() override;

  // Creates the class; success when the server answers 2xx, or 422 saying
  // that the class already exists.
  boost::asio::awaitable<void> ensure_class();

  const WeaviateConfig& config() const noexcept { return config_; }
  std::string object_id(std::string_view id) const;

 private:
  http::Request request(std::string method, std::string path, std::string body) const;

  WeaviateConfig config_;
  http::Client client_;
  http::Secrets secrets_;
  std::string namespace_bytes_;
};

// Request texts and the reply readers, exposed for golden tests.
std::string weaviate_batch_body(const std::string& class_name, const std::vector<core::Document>& docs,
                                const std::vector<std::vector<float>>& vectors, const std::vector<std::string>& ids);
std::string weaviate_get_query(const std::string& class_name, std::span<const float> query, std::uint64_t k,
                               const retrieval::MetadataFilter* filter);
// The where argument in GraphQL input syntax, or "" without a filter.
std::string weaviate_where(const retrieval::MetadataFilter* filter);

}  // namespace qv::stores
