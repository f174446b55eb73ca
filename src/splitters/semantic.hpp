// Chunks closed where the meaning drifts: sentence windows are embedded in
// one request, and a chunk ends after a sentence whose cosine distance to the
// next lies strictly above a percentile of that text's distances.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/document.hpp"
#include "core/embeddings.hpp"

namespace qv::splitters {

struct SemanticChunker {
  core::EmbeddingsPtr embeddings;
  std::uint64_t buffer_size = 1;
  double breakpoint_percentile = 95.0;  // clamped into [0, 100]; NaN stays
  std::uint64_t min_sentences_per_chunk = 1;

  static SemanticChunker make(core::EmbeddingsPtr embeddings, std::uint64_t buffer_size, double percentile,
                              std::uint64_t min_sentences);
};

// Trimmed sentences, each holding a letter or digit (unless the text holds
// none); pieces without one are joined onto a neighbour, so no text is lost.
std::vector<std::string> split_sentences(std::string_view text);
std::vector<std::string> build_sentence_windows(const std::vector<std::string>& sentences,
                                                std::uint64_t buffer_size);
double cosine_distance(const core::Vector& a, const core::Vector& b);
// Linear interpolation between the nearest ranks; NaN distances sort last.
double percentile(std::vector<double> values, double p);

boost::asio::awaitable<std::vector<std::string>> semantic_split_text(SemanticChunker s, std::string text);
boost::asio::awaitable<std::vector<core::Document>> semantic_split_documents(SemanticChunker s,
                                                                              std::vector<core::Document> docs);

}  // namespace qv::splitters
