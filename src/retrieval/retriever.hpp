// The retriever and compressor interfaces: a query in, the best documents
// out; a query and documents in, the ones worth keeping out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/document.hpp"
#include "core/embeddings.hpp"
#include "core/error.hpp"
#include "retrieval/store.hpp"

namespace qv::retrieval {

// Used through std::shared_ptr; implementations are safe for concurrent
// calls. The query must stay alive until the operation completes. Failures
// are thrown as qv::Error. Results are copies, best first.
class Retriever {
 public:
  virtual ~Retriever() = default;

  // Whether the list is cut to k (k = 0 included) is the implementation's.
  virtual boost::asio::awaitable<std::vector<core::Document>> retrieve(std::string_view query,
                                                                       std::uint64_t k) const = 0;
};
using RetrieverPtr = std::shared_ptr<Retriever>;

class Compressor {
 public:
  virtual ~Compressor() = default;

  // The documents kept, possibly shortened; the documents are taken over.
  virtual boost::asio::awaitable<std::vector<core::Document>> compress(std::string_view query,
                                                                       std::vector<core::Document> documents) const = 0;
};
using CompressorPtr = std::shared_ptr<Compressor>;

// k times an over-fetch factor, stuck at 2^64-1 instead of wrapping (a huge
// k must never ask the base for 0).
constexpr std::uint64_t saturating_mul(std::uint64_t k, std::uint64_t factor) noexcept {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(k, factor, &out)) return ~std::uint64_t{0};
  return out;
}

// Dense retrieval: embed the query, search the store with the vector.
class VectorRetriever final : public Retriever {
 public:
  VectorRetriever(core::EmbeddingsPtr embeddings, VectorStorePtr store,
                  std::optional<MetadataFilter> filter = std::nullopt);

  boost::asio::awaitable<std::vector<core::Document>> retrieve(std::string_view query,
                                                               std::uint64_t k) const override;

 private:
  core::EmbeddingsPtr embeddings_;
  VectorStorePtr store_;
  std::optional<MetadataFilter> filter_;
};

}  // namespace qv::retrieval
