// Hypothetical-document retrieval: a chat model writes a passage that would
// answer the question, and the base retriever is searched with it (and, if
// asked, with the question too).
#pragma once

#include <optional>
#include <string>

#include "core/model.hpp"
#include "retrieval/retriever.hpp"

namespace qv::retrieval {

inline constexpr std::string_view kDefaultHydePrompt =
    "You are a concise subject-matter assistant. Given a user question, write a short passage (2\u20134 sentences) "
    "that would directly answer it. Write in the style of an encyclopedia entry \u2014 declarative sentences, "
    "domain-specific vocabulary, no hedging. Do NOT preface with 'Sure' or 'Here is an answer'. Do NOT include the "
    "question. Output ONLY the hypothetical answer passage.";

class HydeRetriever final : public Retriever {
 public:
  // No prompt selects kDefaultHydePrompt.
  HydeRetriever(RetrieverPtr base, core::ChatModelPtr llm, bool include_original,
                std::optional<std::string> system_prompt = std::nullopt);

  // The reply's text, trimmed; model failures pass unchanged.
  boost::asio::awaitable<std::string> generate_hypothetical(std::string_view query) const;

  // Passage search, then (with include_original) the query's; the union
  // de-duplicated by id or content, stably sorted by score, cut to k.
  boost::asio::awaitable<std::vector<core::Document>> retrieve(std::string_view query,
                                                               std::uint64_t k) const override;

 private:
  std::string system_prompt_;
  RetrieverPtr base_;
  core::ChatModelPtr llm_;
  bool include_original_;
};

}  // namespace qv::retrieval
