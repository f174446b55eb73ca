// Few-shot prompts and the selectors that choose their examples: by a token
// budget over the pool's order, or by meaning through embeddings.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/embeddings.hpp"
#include "core/prompt_template.hpp"
#include "sync/fork_lock.hpp"

namespace qv::core {

struct FewShotTemplate {
  ChatPromptTemplate example_prompt;
  std::vector<Json> examples;
  ChatPromptTemplate input_prompt;
  std::optional<std::string> system_prefix;
};

// The prefix (unrendered), each example through example_prompt with the
// example as its variables, then input_prompt with `variables`.
std::vector<Message> few_shot_format(const FewShotTemplate& t, const Json& variables);

using TokenCounter = std::function<std::uint64_t(std::string_view)>;

struct LengthSelector {
  std::vector<Json> pool;
  std::vector<std::string> fields;
  TokenCounter counter;
  std::uint64_t max_tokens = 0;
};

// The counter of the string members named by `fields`, joined by blanks.
std::uint64_t example_cost(const LengthSelector& s, const Json& example);
// The longest prefix of the pool whose costs sum to at most the budget.
std::vector<Json> length_selector_select(const LengthSelector& s);
std::vector<Json> length_selector_select_with_budget(const LengthSelector& s, std::uint64_t budget);

class SemanticSelector {
 public:
  SemanticSelector(std::vector<Json> pool, EmbeddingsPtr embeddings, std::string key_field);

  const std::vector<Json>& pool() const noexcept { return pool_; }
  // The key texts in pool order; Error::invalid_input for a bad entry.
  std::vector<std::string> example_key_texts() const;
  // Embeds the pool once (one embed_documents call) after the first success.
  boost::asio::awaitable<void> embed_example_pool() const;
  // The k examples closest to `query` by cosine similarity, best first,
  // ties in pool order.
  boost::asio::awaitable<std::vector<Json>> select(std::string query, std::uint64_t k) const;

 private:
  std::vector<Json> pool_;
  EmbeddingsPtr embeddings_;
  std::string key_field_;
  mutable sync::SharedMutex lock_;
  mutable std::optional<std::vector<Vector>> vectors_;
};

}  // namespace qv::core
