#include "resilience/retry.hpp"

#include <cmath>
#include <limits>

#include "rt/random.hpp"

namespace qv::resilience {

namespace {

constexpr Duration kLongest = Duration::max();

double system_uniform() noexcept { return rt::random_double(); }

// `d` × `factor` in single-precision seconds; a product that is negative,
// not a number or beyond the duration's range counts as the longest.
Duration scaled(Duration d, float factor) {
  const float seconds = std::chrono::duration<float>(d).count() * factor;
  if (!(seconds >= 0.0f)) return kLongest;
  const double ns = static_cast<double>(seconds) * 1e9;
  if (!(ns < static_cast<double>(std::numeric_limits<Duration::rep>::max()))) return kLongest;
  return Duration(static_cast<Duration::rep>(ns));
}

Duration saturating_add(Duration a, Duration b) {
  if (b.count() > 0 && a > kLongest - b) return kLongest;
  return a + b;
}

}  // namespace

Backoff::Backoff(const RetrySettings& settings, double (*uniform)() noexcept)
    : s_(settings), uniform_(uniform ? uniform : &system_uniform) {}

std::optional<Duration> Backoff::next() {
  if (attempts_ >= s_.max_times) return std::nullopt;
  ++attempts_;
  Duration base;
  if (!current_) {
    base = s_.min_delay;  // the first sleep is not cut to max_delay
  } else {
    base = *current_;
    if (base < s_.max_delay) base = scaled(base, s_.factor);
    if (base > s_.max_delay) base = s_.max_delay;
  }
  current_ = base;
  if (!s_.jitter) return base;
  const double extra = static_cast<double>(base.count()) * uniform_();
  const Duration jitter =
      extra < static_cast<double>(kLongest.count()) ? Duration(static_cast<Duration::rep>(extra)) : kLongest;
  return saturating_add(base, jitter);
}

asio::awaitable<core::ChatResponse> RetryingChatModel::invoke(std::vector<core::Message> messages,
                                                              const core::ChatOptions& options) const {
  const core::ChatModel& inner = *inner_;
  const RetryEvents events{"retrying transient error", "terminal error \xe2\x80\x94 not retrying"};
  co_return co_await retry_loop(settings_, *clock_, events, [&] { return inner.invoke(messages, options); });
}

asio::awaitable<core::Vector> RetryingEmbeddings::embed_query(std::string text) const {
  const core::Embeddings& inner = *inner_;
  const RetryEvents events{"RetryingEmbeddings.embed_query retry", "RetryingEmbeddings.embed_query terminal"};
  co_return co_await retry_loop(settings_, *clock_, events, [&] { return inner.embed_query(text); });
}

asio::awaitable<std::vector<core::Vector>> RetryingEmbeddings::embed_documents(std::vector<std::string> texts) const {
  const core::Embeddings& inner = *inner_;
  const RetryEvents events{};
  co_return co_await retry_loop(settings_, *clock_, events, [&] { return inner.embed_documents(texts); });
}

}  // namespace qv::resilience
