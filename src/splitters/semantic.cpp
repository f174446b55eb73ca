#include "splitters/semantic.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "splitters/frame.hpp"
#include "text/unicode.hpp"

namespace qv::splitters {

namespace {

bool has_alphanumeric(std::string_view s) {
  for (std::size_t p = 0; p < s.size();) {
    const auto d = text::decode_utf8(s, p);
    if (text::is_alphanumeric(d.cp)) return true;
    p += d.size;
  }
  return false;
}

std::string join(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back(' ');
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

SemanticChunker SemanticChunker::make(core::EmbeddingsPtr embeddings, std::uint64_t buffer_size, double percentile,
                                      std::uint64_t min_sentences) {
  if (percentile < 0) percentile = 0;
  if (percentile > 100) percentile = 100;
  return {std::move(embeddings), buffer_size, percentile, std::max<std::uint64_t>(min_sentences, 1)};
}

std::vector<std::string> split_sentences(std::string_view text) {
  // A piece with no letter or digit ("=====", "}", "...") is never embedded
  // alone, and never dropped either: it joins the sentence before it, or the
  // first sentence when it leads. It is attached with one space, the same as
  // sentences are joined in a chunk, so every seam the segmentation found
  // reads as one space whatever white space stood there.
  std::vector<std::string> out;
  std::string leading;
  for (std::string_view piece : text::sentences(text)) {
    piece = text::trim(piece);
    if (piece.empty()) continue;
    if (has_alphanumeric(piece)) {
      out.emplace_back(std::move(leading));
      leading.clear();
    }
    std::string& into = out.empty() ? leading : out.back();
    if (!into.empty()) into.push_back(' ');
    into.append(piece);
  }
  // No letter or digit anywhere: the text is one sentence of its symbols.
  if (out.empty() && !leading.empty()) out.push_back(std::move(leading));
  return out;
}

std::vector<std::string> build_sentence_windows(const std::vector<std::string>& sentences,
                                                std::uint64_t buffer_size) {
  std::vector<std::string> out;
  const std::size_t n = sentences.size();
  out.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t from = buffer_size >= j ? 0 : j - static_cast<std::size_t>(buffer_size);
    const std::size_t to = buffer_size >= n - 1 - j ? n : j + static_cast<std::size_t>(buffer_size) + 1;
    out.push_back(join(sentences, from, to));
  }
  return out;
}

double cosine_distance(const core::Vector& a, const core::Vector& b) {
  const std::size_t k = std::min(a.size(), b.size());
  float sim = 0.0f;
  if (k > 0) {
    float dot = 0.0f, na = 0.0f, nb = 0.0f;
    for (std::size_t t = 0; t < k; ++t) {
      dot += a[t] * b[t];
      na += a[t] * a[t];
      nb += b[t] * b[t];
    }
    sim = dot / std::max(std::sqrt(na) * std::sqrt(nb), 1e-12f);
    sim = std::clamp(sim, -1.0f, 1.0f);
  }
  return 1.0 - static_cast<double>(sim);
}

double percentile(std::vector<double> values, double p) {
  const std::size_t m = values.size();
  if (m == 0) return 0.0;
  if (m == 1) return values[0];
  // A NaN from a provider must not break the sort's ordering: NaNs go last.
  std::sort(values.begin(), values.end(), [](double x, double y) {
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x < y;
  });
  if (p < 0) p = 0;
  if (p > 100) p = 100;
  const double r = static_cast<double>(m - 1) * (p / 100.0);
  const std::size_t lo = std::isnan(r) ? 0 : std::min(static_cast<std::size_t>(std::floor(r)), m - 1);
  const std::size_t hi = std::min(lo + 1, m - 1);
  const double f = r - static_cast<double>(lo);
  return f * values[hi] + (1 - f) * values[lo];
}

boost::asio::awaitable<std::vector<std::string>> semantic_split_text(SemanticChunker s, std::string text) {
  const auto sentences = split_sentences(text);
  const std::size_t n = sentences.size();
  if (n < 2) {
    if (text::trim(text).empty()) co_return std::vector<std::string>{};
    co_return std::vector<std::string>{text};
  }
  auto vectors = co_await s.embeddings->embed_documents(build_sentence_windows(sentences, s.buffer_size));
  if (vectors.size() != n)
    throw Error::other(fmt::format("embeddings count mismatch: got {}, expected {}", vectors.size(), n));
  std::vector<double> distances(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) distances[i] = cosine_distance(vectors[i], vectors[i + 1]);
  const double threshold = percentile(distances, s.breakpoint_percentile);
  std::vector<std::string> out;
  std::size_t group_start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const bool last = i == n - 1;
    if (last || (distances[i] > threshold && i + 1 - group_start >= s.min_sentences_per_chunk)) {
      out.push_back(join(sentences, group_start, i + 1));
      group_start = i + 1;
    }
  }
  co_return out;
}

boost::asio::awaitable<std::vector<core::Document>> semantic_split_documents(SemanticChunker s,
                                                                              std::vector<core::Document> docs) {
  std::vector<core::Document> out;
  for (const core::Document& doc : docs) {
    auto chunks = co_await semantic_split_text(s, doc.content);
    for (std::size_t i = 0; i < chunks.size(); ++i) out.push_back(chunk_document(doc, std::move(chunks[i]), i));
  }
  co_return out;
}

}  // namespace qv::splitters
