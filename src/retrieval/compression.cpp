#include "retrieval/compression.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "retrieval/llm_common.hpp"
#include "retrieval/rrf.hpp"
#include "rt/fan_out.hpp"
#include "trace/trace.hpp"

namespace qv::retrieval {
namespace {

constexpr std::string_view kTraceTarget = "quorvane_retrieval";

bool is_no_output(std::string_view text) {
  constexpr std::string_view marker = "NO_OUTPUT";
  if (text.size() != marker.size()) return false;
  for (std::size_t i = 0; i < marker.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != marker[i]) return false;
  }
  return true;
}

std::size_t as_size(std::uint64_t n) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::size_t>::max()));
}

}  // namespace

LlmExtractCompressor::LlmExtractCompressor(core::ChatModelPtr llm, std::optional<std::string> prompt,
                                           std::uint64_t max_concurrency)
    : llm_(std::move(llm)),
      prompt_(prompt ? std::move(*prompt) : std::string(kDefaultExtractPrompt)),
      max_concurrency_(std::max<std::uint64_t>(max_concurrency, 1)) {}

boost::asio::awaitable<std::vector<core::Document>> LlmExtractCompressor::compress(
    std::string_view query, std::vector<core::Document> documents) const {
  if (documents.empty()) co_return documents;
  const std::string q(query);
  core::ChatModelPtr llm = llm_;
  const std::string prompt = prompt_;
  auto fanned = rt::fan_out<std::string>(documents.size(), as_size(max_concurrency_), [&](std::size_t i) {
    return ask_text(llm, prompt, fmt::format("Query: {}\n\nDocument:\n{}", q, documents[i].content), 1024);
  });
  std::vector<rt::Joined<std::string>> replies = co_await std::move(fanned);

  std::vector<core::Document> kept;
  std::optional<qv::Error> first_failure;
  std::size_t failures = 0;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    auto& r = replies[i];
    if (const rt::JoinError* j = r.failure()) throw qv::Error::other("compress join: " + j->describe());
    if (const qv::Error* e = r.error()) {
      if (!first_failure) first_failure = *e;
      ++failures;
      continue;
    }
    std::string text = trimmed(r.value());
    if (text.empty() || is_no_output(text)) continue;
    documents[i].content = std::move(text);
    kept.push_back(std::move(documents[i]));
  }
  if (failures == replies.size()) throw *first_failure;
  if (failures > 0)
    trace::event(trace::Level::Warn, kTraceTarget, "llm extract: documents dropped after failed calls",
                 {{"failed", std::to_string(failures)}, {"first_error", first_failure->what()}});
  co_return kept;
}

float prefix_cosine(const std::vector<float>& q, const std::vector<float>& d) noexcept {
  const std::size_t n = std::min(q.size(), d.size());
  float dot = 0.0f, qq = 0.0f, dd = 0.0f;
  for (std::size_t j = 0; j < n; ++j) {
    dot += q[j] * d[j];
    qq += q[j] * q[j];
    dd += d[j] * d[j];
  }
  const float denominator = std::sqrt(qq) * std::sqrt(dd);
  return denominator != 0.0f ? dot / denominator : 0.0f;
}

EmbeddingsFilterCompressor::EmbeddingsFilterCompressor(core::EmbeddingsPtr embeddings, float similarity_threshold)
    : embeddings_(std::move(embeddings)), threshold_(similarity_threshold) {}

boost::asio::awaitable<std::vector<core::Document>> EmbeddingsFilterCompressor::compress(
    std::string_view query, std::vector<core::Document> documents) const {
  if (documents.empty()) co_return documents;
  auto embed_query = embeddings_->embed_query(std::string(query));
  core::Vector q = co_await std::move(embed_query);
  std::vector<std::string> texts;
  texts.reserve(documents.size());
  for (const auto& d : documents) texts.push_back(d.content);
  auto embed_docs = embeddings_->embed_documents(std::move(texts));
  std::vector<core::Vector> vectors = co_await std::move(embed_docs);
  if (vectors.size() < documents.size())
    throw qv::Error::other(fmt::format("embeddings filter: expected {} embeddings, got {}", documents.size(),
                                       vectors.size()));
  std::vector<core::Document> kept;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const float similarity = prefix_cosine(q, vectors[i]);
    if (!(similarity >= threshold_)) continue;
    documents[i].score = similarity;
    kept.push_back(std::move(documents[i]));
  }
  sort_by_score(kept);
  co_return kept;
}

PipelineCompressor::PipelineCompressor(std::vector<CompressorPtr> steps) : steps_(std::move(steps)) {}

boost::asio::awaitable<std::vector<core::Document>> PipelineCompressor::compress(
    std::string_view query, std::vector<core::Document> documents) const {
  for (const auto& step : steps_) {
    auto call = step->compress(query, std::move(documents));
    documents = co_await std::move(call);
    if (documents.empty()) break;
  }
  co_return documents;
}

ContextualCompressionRetriever::ContextualCompressionRetriever(RetrieverPtr base, CompressorPtr compressor,
                                                               std::uint64_t over_fetch_factor)
    : base_(std::move(base)),
      compressor_(std::move(compressor)),
      over_fetch_factor_(std::max<std::uint64_t>(over_fetch_factor, 1)) {}

boost::asio::awaitable<std::vector<core::Document>> ContextualCompressionRetriever::retrieve(std::string_view query,
                                                                                             std::uint64_t k) const {
  const std::string q(query);
  auto fetch = base_->retrieve(q, saturating_mul(k, over_fetch_factor_));
  std::vector<core::Document> candidates = co_await std::move(fetch);
  auto call = compressor_->compress(q, std::move(candidates));
  std::vector<core::Document> out = co_await std::move(call);
  if (out.size() > k) out.resize(static_cast<std::size_t>(k));
  co_return out;
}

}  // namespace qv::retrieval
