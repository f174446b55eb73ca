// Multi-query retrieval: a chat model rephrases the query, the base is
// searched once per phrasing at the same time, and the union is returned
// without duplicates in the order the searches finished.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "retrieval/retriever.hpp"

namespace qv::retrieval {

inline constexpr std::string_view kDefaultMultiQueryPrompt =
    "You are an assistant that rewrites a search query into N alternative phrasings. Output ONE phrasing per line, "
    "no numbering, no commentary, no blank lines. The phrasings should preserve the user's intent but use different "
    "words and sentence structure to maximize the chance of matching documents that use varied vocabulary.";

// One phrasing per usable line: trimmed, one bullet ("- ", "* ", "\u2022 ")
// and then one number ("1. ", "2) ") removed, blanks and repeats dropped.
std::vector<std::string> parse_query_variations(std::string_view text);

class MultiQueryRetriever final : public Retriever {
 public:
  // num_variations 0 is stored as 1; no prompt selects the default.
  MultiQueryRetriever(RetrieverPtr base, core::ChatModelPtr llm, std::uint64_t num_variations,
                      bool include_original, std::optional<std::string> system_prompt = std::nullopt);

  // The phrasings of the reply; a model failure is
  // Error::other("multi_query llm: {}").
  boost::asio::awaitable<std::vector<std::string>> generate_queries(std::string_view query) const;

  // A model failure falls back to the query alone. At most
  // num_variations + 1 searches run at once, however many lines the model
  // wrote; every one of them runs.
  boost::asio::awaitable<std::vector<core::Document>> retrieve(std::string_view query,
                                                               std::uint64_t k) const override;

  std::uint64_t num_variations() const noexcept { return num_variations_; }

 private:
  std::string system_prompt_;
  RetrieverPtr base_;
  core::ChatModelPtr llm_;
  std::uint64_t num_variations_;
  bool include_original_;
};

}  // namespace qv::retrieval
