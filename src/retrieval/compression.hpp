// Compressors (LLM extraction, embeddings similarity filter, pipeline) and
// the contextual-compression retriever that over-fetches and compresses.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/embeddings.hpp"
#include "core/model.hpp"
#include "retrieval/retriever.hpp"

namespace qv::retrieval {

inline constexpr std::string_view kDefaultExtractPrompt =
    "Given the following query and document, extract ONLY the verbatim sentences from the document that are "
    "directly relevant to answering the query. Preserve the original wording. If NO sentences are relevant, output "
    "exactly: NO_OUTPUT";

// One model call per document, at most max_concurrency at once; a reply of
// NO_OUTPUT (any case) or blank drops the document, any other reply replaces
// its content. A failed call drops its document; when every call failed the
// first failure (input order) is the result.
class LlmExtractCompressor final : public Compressor {
 public:
  LlmExtractCompressor(core::ChatModelPtr llm, std::optional<std::string> prompt, std::uint64_t max_concurrency);
  boost::asio::awaitable<std::vector<core::Document>> compress(std::string_view query,
                                                               std::vector<core::Document> documents) const override;

 private:
  core::ChatModelPtr llm_;
  std::string prompt_;
  std::uint64_t max_concurrency_;
};

// Keeps the documents whose cosine similarity to the query reaches the
// threshold, scored with it, best first (stable).
class EmbeddingsFilterCompressor final : public Compressor {
 public:
  EmbeddingsFilterCompressor(core::EmbeddingsPtr embeddings, float similarity_threshold);
  boost::asio::awaitable<std::vector<core::Document>> compress(std::string_view query,
                                                               std::vector<core::Document> documents) const override;

 private:
  core::EmbeddingsPtr embeddings_;
  float threshold_;
};

// Steps in order; an empty result ends the run early.
class PipelineCompressor final : public Compressor {
 public:
  explicit PipelineCompressor(std::vector<CompressorPtr> steps);
  boost::asio::awaitable<std::vector<core::Document>> compress(std::string_view query,
                                                               std::vector<core::Document> documents) const override;

 private:
  std::vector<CompressorPtr> steps_;
};

// Cosine similarity over the common prefix, in f32; 0 for a zero norm.
float prefix_cosine(const std::vector<float>& q, const std::vector<float>& d) noexcept;

class ContextualCompressionRetriever {
 public:
  // over_fetch_factor 0 is stored as 1.
  ContextualCompressionRetriever(RetrieverPtr base, CompressorPtr compressor, std::uint64_t over_fetch_factor);

  // Asks the base for k * factor (saturating), compresses, keeps k.
  boost::asio::awaitable<std::vector<core::Document>> retrieve(std::string_view query, std::uint64_t k) const;

 private:
  RetrieverPtr base_;
  CompressorPtr compressor_;
  std::uint64_t over_fetch_factor_;
};

}  // namespace qv::retrieval
