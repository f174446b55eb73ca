// The vector-store interface every store implements, and the metadata filter
// rule of the in-process stores.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/document.hpp"
#include "vec/vec.hpp"

namespace qv::retrieval {

// Key -> value; a document matches when every pair is in its metadata.
using MetadataFilter = core::Metadata;

// Held through VectorStorePtr and shared by every holder; operations may run
// concurrently from any runtime thread. Borrowed arguments must outlive the
// awaitable. Failures are thrown as qv::Error.
class VectorStore {
 public:
  virtual ~VectorStore() = default;

  // Ids in input order; InvalidInput "len mismatch: docs={} embs={}" when the
  // lists differ in length (nothing stored).
  virtual boost::asio::awaitable<std::vector<std::string>> add(std::vector<core::Document> docs,
                                                               std::vector<std::vector<float>> embeddings) = 0;
  // add with the rows packed in one block, as a caller holding a whole batch
  // gives them; a store that keeps its rows packed takes the block as it is,
  // any other gets them one vector each.
  virtual boost::asio::awaitable<std::vector<std::string>> add_rows(std::vector<core::Document> docs,
                                                                    vec::FloatRows rows);
  // At most k matching copies, nearest first, each with its score.
  virtual boost::asio::awaitable<std::vector<core::Document>> similarity_search(
      std::span<const float> query_embedding, std::uint64_t k, const MetadataFilter* filter) = 0;
  virtual boost::asio::awaitable<void> remove(std::span<const std::string> ids) = 0;
  // Never fails: a store that cannot count yields 0.
  virtual boost::asio::awaitable<std::uint64_t> len() = 0;

  boost::asio::awaitable<bool> is_empty();
};
using VectorStorePtr = std::shared_ptr<VectorStore>;

// A stored document as a search found it, shared with the store rather than
// copied (stored documents never change), and its score.
struct SharedHit {
  std::shared_ptr<const core::Document> doc;
  float score = 0.0f;
};

// The shared length check of `add`.
void check_add_lengths(std::size_t docs, std::size_t embeddings);

// Strict JSON equality: kinds must agree, so an integer never equals a float.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b) noexcept;
// No filter and an empty one match everything.
bool matches_filter(const core::Metadata& metadata, const MetadataFilter* filter) noexcept;

}  // namespace qv::retrieval
