#include "resilience/self_consistency.hpp"

#include <limits>
#include <string>
#include <unordered_map>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/task_set.hpp"
#include "text/unicode.hpp"

namespace qv::resilience {

namespace {

std::string normalised(const core::ChatResponse& r) {
  const std::string lower = text::to_lower(text::trim(r.text()));
  std::string out;
  out.reserve(lower.size());
  bool gap = false;
  for (char32_t c : text::code_points(lower)) {
    if (text::is_white_space(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    text::append_utf8(out, c);
  }
  return out;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) noexcept {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

asio::awaitable<core::ChatResponse> one_sample(core::ChatModelPtr model, std::vector<core::Message> messages,
                                               core::ChatOptions options) {
  co_return co_await model->invoke(std::move(messages), options);
}

}  // namespace

std::optional<std::size_t> majority_text_vote(const std::vector<core::ChatResponse>& samples) {
  if (samples.empty()) return std::nullopt;
  std::vector<std::string> keys;
  keys.reserve(samples.size());
  std::unordered_map<std::string, std::size_t> counts;
  for (const auto& r : samples) ++counts[keys.emplace_back(normalised(r))];
  const std::string* winner = nullptr;
  std::size_t best = 0;
  for (const auto& [key, n] : counts)
    if (n >= best) {
      best = n;
      winner = &key;
    }
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == *winner) return i;
  return std::nullopt;
}

SelfConsistencyChatModel::SelfConsistencyChatModel(core::ChatModelPtr inner, std::size_t samples, float temperature,
                                                   Voter voter)
    : inner_(std::move(inner)), samples_(samples > 0 ? samples : 1), temperature_(temperature), voter_(std::move(voter)) {}

asio::awaitable<core::ChatResponse> SelfConsistencyChatModel::invoke(std::vector<core::Message> messages,
                                                                     const core::ChatOptions& options) const {
  core::ChatOptions sampled = options;
  sampled.temperature = temperature_;
  // One strand for all samples: they interleave like one task's awaits and
  // start in sample order.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  rt::TaskSet<core::ChatResponse> tasks;
  for (std::size_t i = 0; i < samples_; ++i) tasks.spawn_on(strand, one_sample(inner_, messages, sampled));
  std::vector<std::optional<rt::Joined<core::ChatResponse>>> results(samples_);
  while (auto done = co_await tasks.join_next()) {
    const std::size_t at = done->index;
    results[at].emplace(std::move(*done));
  }
  auto ok = std::make_shared<std::vector<core::ChatResponse>>();
  std::exception_ptr first_failure;
  for (auto& r : results) {
    if (r->ok()) {
      ok->push_back(std::move(r->value()));
    } else if (!first_failure) {
      if (const qv::Error* e = r->error()) first_failure = std::make_exception_ptr(*e);
      else if (r->failure()->exception) first_failure = r->failure()->exception;
      else first_failure = std::make_exception_ptr(qv::Error::cancelled());
    }
  }
  if (ok->empty()) std::rethrow_exception(first_failure);
  std::optional<std::size_t> pick;
  if (voter_) {
    // No temporaries inside the co_await: GCC 12 may destroy them twice.
    Samples shown = ok;
    auto vote = voter_(std::move(shown));
    pick = co_await std::move(vote);
  }
  else pick = majority_text_vote(*ok);
  const std::size_t chosen = pick && *pick < ok->size() ? *pick : 0;
  core::ChatResponse out = (*ok)[chosen];
  core::TokenUsage sum;
  for (const auto& r : *ok) {
    sum.prompt = saturating_add(sum.prompt, r.usage.prompt);
    sum.completion = saturating_add(sum.completion, r.usage.completion);
    sum.total = saturating_add(sum.total, r.usage.total);
    sum.cache_creation = saturating_add(sum.cache_creation, r.usage.cache_creation);
    sum.cache_read = saturating_add(sum.cache_read, r.usage.cache_read);
  }
  out.usage = sum;
  co_return out;
}

}  // namespace qv::resilience
