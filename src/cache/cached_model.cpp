#include "cache/cached_model.hpp"

#include "trace/trace.hpp"

namespace qv::cache {

namespace {

void note_hit(std::string_view key) {
  if (trace::enabled(trace::Level::Trace, kCachedModelTarget))
    trace::event(trace::Level::Trace, kCachedModelTarget, "cache hit", {{"key", std::string(key.substr(0, 16))}});
}

}  // namespace

ReadAtOnce CachedModel::answer_at_once(std::string_view key) const {
  ReadAtOnce found = cache_->get_at_once(key);
  if (found.hit) note_hit(key);
  return found;
}

asio::awaitable<core::ChatResponse> CachedModel::invoke(std::vector<core::Message> messages,
                                                        const core::ChatOptions& options) const {
  std::string key = llm_cache_key(inner_->name(), messages, options);
  auto call = invoke_keyed(std::move(key), true, std::move(messages), options);
  co_return co_await std::move(call);
}

asio::awaitable<core::ChatResponse> CachedModel::invoke_keyed(std::string key, bool read,
                                                              std::vector<core::Message> messages,
                                                              const core::ChatOptions& options) const {
  if (read) {
    // A failed read fails the call: the model is not asked behind a broken store.
    std::optional<core::ChatResponse> hit = co_await cache_->get(key);
    if (hit) {
      note_hit(key);
      co_return std::move(*hit);
    }
  }
  if (trace::enabled(trace::Level::Debug, kCachedModelTarget))
    trace::event(trace::Level::Debug, kCachedModelTarget, "cache miss \xe2\x80\x94 calling upstream",
                 {{"key", key.substr(0, 16)}});
  core::ChatResponse response = co_await inner_->invoke(std::move(messages), options);
  try {
    co_await cache_->put(key, response);
  } catch (const qv::Error& e) {
    // A lost write costs only a later miss; the answer still goes back.
    if (trace::enabled(trace::Level::Warn, kCachedModelTarget))
      trace::event(trace::Level::Warn, kCachedModelTarget, "cache put failed (non-fatal)", {{"error", e.display()}});
  }
  co_return response;
}

}  // namespace qv::cache
