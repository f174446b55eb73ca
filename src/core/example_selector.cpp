#include "core/example_selector.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "core/message_text.hpp"
#include "vec/vec.hpp"

namespace qv::core {

std::vector<Message> few_shot_format(const FewShotTemplate& t, const Json& variables) {
  std::vector<Message> out;
  if (t.system_prefix) out.push_back(system_message(*t.system_prefix));
  for (std::size_t i = 0; i < t.examples.size(); ++i) {
    PromptValue value;
    try {
      value = prompt_template_format(t.example_prompt, t.examples[i]);
    } catch (const Error& e) {
      throw Error::other(fmt::format("few-shot: rendering example {} failed: {}", i, e.what()));
    }
    try {
      for (auto& m : prompt_value_into_messages(value)) out.push_back(std::move(m));
    } catch (const Error& e) {
      throw Error::other(fmt::format(
          "few-shot: example {} declared a placeholder slot \xE2\x80\x94 not supported in example_prompt (use plain "
          "templated parts only): {}",
          i, e.what()));
    }
  }
  const PromptValue input = prompt_template_format(t.input_prompt, variables);
  try {
    for (auto& m : prompt_value_into_messages(input)) out.push_back(std::move(m));
  } catch (const Error& e) {
    throw Error::other(fmt::format(
        "few-shot: input_prompt declared a placeholder slot \xE2\x80\x94 not supported (placeholders fall through "
        "unfilled): {}",
        e.what()));
  }
  return out;
}

std::uint64_t example_cost(const LengthSelector& s, const Json& example) {
  std::string text;
  if (example.is_object()) {
    for (const auto& field : s.fields) {
      auto it = example.find(field);
      if (it == example.end() || !it->is_string()) continue;
      if (!text.empty()) text.push_back(' ');
      text += it->get_ref<const std::string&>();
    }
  }
  return s.counter(text);
}

std::vector<Json> length_selector_select(const LengthSelector& s) { return length_selector_select_with_budget(s, s.max_tokens); }

std::vector<Json> length_selector_select_with_budget(const LengthSelector& s, std::uint64_t budget) {
  std::vector<Json> out;
  std::uint64_t total = 0;
  for (const auto& example : s.pool) {
    const std::uint64_t cost = example_cost(s, example);
    const std::uint64_t next = total > UINT64_MAX - cost ? UINT64_MAX : total + cost;
    if (next > budget) break;
    total = next;
    out.push_back(example);
  }
  return out;
}

SemanticSelector::SemanticSelector(std::vector<Json> pool, EmbeddingsPtr embeddings, std::string key_field)
    : pool_(std::move(pool)), embeddings_(std::move(embeddings)), key_field_(std::move(key_field)) {}

std::vector<std::string> SemanticSelector::example_key_texts() const {
  std::vector<std::string> out;
  out.reserve(pool_.size());
  for (std::size_t i = 0; i < pool_.size(); ++i) {
    const Json& e = pool_[i];
    auto it = e.is_object() ? e.find(key_field_) : e.end();
    if (!e.is_object() || it == e.end())
      throw Error::invalid_input(fmt::format("example {} missing field `{}` (key_field for selector)", i, key_field_));
    if (!it->is_string()) throw Error::invalid_input(fmt::format("example {} field `{}` is not a string", i, key_field_));
    out.push_back(it->get<std::string>());
  }
  return out;
}

boost::asio::awaitable<void> SemanticSelector::embed_example_pool() const {
  {
    std::shared_lock read(lock_);
    if (vectors_) co_return;
  }
  std::vector<std::string> texts = example_key_texts();
  if (texts.empty()) {
    std::unique_lock write(lock_);
    vectors_.emplace();
    co_return;
  }
  const std::size_t n = texts.size();
  std::vector<Vector> vectors = co_await embeddings_->embed_documents(std::move(texts));
  if (vectors.size() != n)
    throw Error::other(fmt::format("embeddings provider returned {} vectors for {} pool entries", vectors.size(), n));
  std::unique_lock write(lock_);
  vectors_ = std::move(vectors);
}

boost::asio::awaitable<std::vector<Json>> SemanticSelector::select(std::string query, std::uint64_t k) const {
  if (k == 0 || pool_.empty()) co_return std::vector<Json>{};
  bool ready;
  {
    std::shared_lock read(lock_);
    ready = vectors_.has_value();
  }
  if (!ready) co_await embed_example_pool();
  const Vector q = co_await embeddings_->embed_query(std::move(query));
  std::shared_lock read(lock_);
  std::vector<std::pair<std::size_t, float>> scored;
  scored.reserve(vectors_->size());
  for (std::size_t i = 0; i < vectors_->size(); ++i) {
    scored.emplace_back(i, vec::common_prefix_cosine_in_order(q, (*vectors_)[i]));
  }
  // NaN compares equal to everything, so it keeps its place.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<Json> out;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(k, scored.size()));
  for (std::size_t i = 0; i < take; ++i) out.push_back(pool_[scored[i].first]);
  co_return out;
}

}  // namespace qv::core
