#include "resilience/fallback.hpp"

#include <exception>

#include <fmt/format.h>

#include "resilience/clock.hpp"
#include "resilience/transient.hpp"
#include "trace/trace.hpp"

namespace qv::resilience {

namespace {

using trace::Level;

// What one walk reports; a null message emits nothing.
struct WalkEvents {
  const char* index_field;
  const char* falling = nullptr;    // DEBUG
  const char* exhausted = nullptr;  // WARN
};

void emit_failure(Level level, const char* message, const char* index_field, std::size_t i, const qv::Error& e) {
  if (message && trace::enabled(level, kTraceTarget))
    trace::event(level, kTraceTarget, message, {{index_field, i}, {"error", e.display()}});
}

// Walks the members in order; `call(i)` makes member i's awaitable and
// `recovered(i, last)` reports a success after the first member.
template <class T, class Call, class Recovered>
asio::awaitable<T> walk(std::size_t n, bool fall_through_on_all, WalkEvents events, Call call, Recovered recovered) {
  std::exception_ptr remembered;
  for (std::size_t i = 0;; ++i) {
    std::exception_ptr failure;
    try {
      T value = co_await call(i);
      if (i > 0) recovered(i, remembered);
      co_return value;
    } catch (const qv::Error& e) {
      const bool goes_on = (fall_through_on_all || is_transient_error(e)) && i + 1 < n;
      if (goes_on) emit_failure(Level::Debug, events.falling, events.index_field, i, e);
      else emit_failure(Level::Warn, events.exhausted, events.index_field, i, e);
      if (!goes_on) throw;
      failure = std::current_exception();
    }
    remembered = std::move(failure);
  }
}

std::string display_of(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const qv::Error& err) {
    return err.display();
  } catch (...) {
    return {};
  }
}

}  // namespace

FallbackChatModel::FallbackChatModel(std::vector<core::ChatModelPtr> inners) : inners_(std::move(inners)) {
  if (inners_.empty()) throw qv::InternalFault("FallbackChatModel: chain must have at least one model");
}

asio::awaitable<core::ChatResponse> FallbackChatModel::invoke(std::vector<core::Message> messages,
                                                              const core::ChatOptions& options) const {
  const WalkEvents events{"model_idx", "FallbackChatModel falling through", "FallbackChatModel exhausted or terminal"};
  co_return co_await walk<core::ChatResponse>(
      inners_.size(), fall_through_on_all_, events,
      [&](std::size_t i) { return inners_[i]->invoke(messages, options); },
      [](std::size_t i, const std::exception_ptr& last) {
        if (trace::enabled(Level::Debug, kTraceTarget))
          trace::event(Level::Debug, kTraceTarget, "fallback succeeded",
                       {{"primary_failed", display_of(last)}, {"fallback_idx", i}});
      });
}

FallbackEmbeddings::FallbackEmbeddings(std::vector<core::EmbeddingsPtr> inners) : inners_(std::move(inners)) {
  if (inners_.empty()) throw qv::InternalFault("FallbackEmbeddings: chain must have at least one provider");
  dimensions_ = inners_.front()->dimensions();
  for (std::size_t i = 1; i < inners_.size(); ++i) {
    const std::size_t d = inners_[i]->dimensions();
    if (d != dimensions_)
      throw qv::InternalFault(fmt::format("FallbackEmbeddings: inner #{} has dim {} but inner #0 has dim {} \xe2\x80\x94 "
                                          "silent dimension mismatch would corrupt your vector index",
                                          i, d, dimensions_));
  }
  std::vector<std::string_view> names;
  for (const auto& e : inners_) names.push_back(e->name());
  name_ = fmt::format("fallback({})", fmt::join(names, ", "));
}

asio::awaitable<core::Vector> FallbackEmbeddings::embed_query(std::string text) const {
  const WalkEvents events{"provider_idx", "FallbackEmbeddings.embed_query falling through",
                          "FallbackEmbeddings.embed_query exhausted or terminal"};
  co_return co_await walk<core::Vector>(
      inners_.size(), fall_through_on_all_, events,
      [&](std::size_t i) { return inners_[i]->embed_query(text); },
      [](std::size_t i, const std::exception_ptr&) {
        if (trace::enabled(Level::Debug, kTraceTarget))
          trace::event(Level::Debug, kTraceTarget, "FallbackEmbeddings.embed_query recovered on backup",
                       {{"fallback_idx", i}});
      });
}

asio::awaitable<std::vector<core::Vector>> FallbackEmbeddings::embed_documents(std::vector<std::string> texts) const {
  const std::size_t n_texts = texts.size();
  const WalkEvents events{"provider_idx"};
  auto recovered = [n_texts](std::size_t i, const std::exception_ptr&) {
    if (trace::enabled(Level::Debug, kTraceTarget))
      trace::event(Level::Debug, kTraceTarget, "FallbackEmbeddings.embed_documents recovered on backup",
                   {{"fallback_idx", i}, {"n_texts", n_texts}});
  };
  co_return co_await walk<std::vector<core::Vector>>(
      inners_.size(), fall_through_on_all_, events,
      [&](std::size_t i) { return inners_[i]->embed_documents(texts); }, std::move(recovered));
}

}  // namespace qv::resilience
