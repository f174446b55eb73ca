#include "resilience/race.hpp"

#include <fmt/format.h>

#include "rt/task_set.hpp"

namespace qv::resilience {

namespace {

// Spawns one task per inner and returns the first success; `call(i)` makes
// inner i's awaitable, owning its own copies of the inputs.
template <class T, class Call>
asio::awaitable<T> race_inners(std::size_t n, const char* all_failed, Call call) {
  rt::TaskSet<T> tasks;
  for (std::size_t i = 0; i < n; ++i) tasks.spawn(call(i));
  std::vector<std::string> failures;
  failures.reserve(n);
  while (auto done = co_await tasks.join_next()) {
    if (done->ok()) {
      tasks.abort_all();
      co_return std::move(done->value());
    }
    if (const qv::Error* e = done->error()) failures.push_back(e->display());
    else failures.push_back("task join: " + done->failure()->describe());
  }
  throw qv::Error::other(fmt::format("{}: all {} inners failed:\n  - {}", all_failed, n, fmt::join(failures, "\n  - ")));
}

asio::awaitable<core::ChatResponse> owned_invoke(core::ChatModelPtr model, std::vector<core::Message> messages,
                                                 core::ChatOptions options) {
  co_return co_await model->invoke(std::move(messages), options);
}

asio::awaitable<core::Vector> owned_query(core::EmbeddingsPtr e, std::string text) {
  co_return co_await e->embed_query(std::move(text));
}

asio::awaitable<std::vector<core::Vector>> owned_documents(core::EmbeddingsPtr e, std::vector<std::string> texts) {
  co_return co_await e->embed_documents(std::move(texts));
}

std::string joined_name(const char* prefix, const std::vector<core::EmbeddingsPtr>& inners) {
  std::vector<std::string_view> names;
  for (const auto& e : inners) names.push_back(e->name());
  return fmt::format("{}({})", prefix, fmt::join(names, ", "));
}

}  // namespace

RaceChatModel::RaceChatModel(std::vector<core::ChatModelPtr> inners) : inners_(std::move(inners)) {
  if (inners_.empty()) throw qv::InternalFault("RaceChatModel: need at least one inner model");
}

asio::awaitable<core::ChatResponse> RaceChatModel::invoke(std::vector<core::Message> messages,
                                                          const core::ChatOptions& options) const {
  if (inners_.size() == 1) co_return co_await inners_.front()->invoke(std::move(messages), options);
  co_return co_await race_inners<core::ChatResponse>(
      inners_.size(), "RaceChatModel", [&](std::size_t i) { return owned_invoke(inners_[i], messages, options); });
}

RaceEmbeddings::RaceEmbeddings(std::vector<core::EmbeddingsPtr> inners) : inners_(std::move(inners)) {
  if (inners_.empty()) throw qv::InternalFault("RaceEmbeddings: need at least one inner provider");
  dimensions_ = inners_.front()->dimensions();
  for (std::size_t i = 1; i < inners_.size(); ++i) {
    const std::size_t d = inners_[i]->dimensions();
    if (d != dimensions_)
      throw qv::InternalFault(fmt::format("RaceEmbeddings: inner #{} has dim {} but inner #0 has dim {} \xe2\x80\x94 race "
                                          "semantics + dim mismatch would silently corrupt the vector index",
                                          i, d, dimensions_));
  }
  name_ = joined_name("race", inners_);
}

asio::awaitable<core::Vector> RaceEmbeddings::embed_query(std::string text) const {
  if (inners_.size() == 1) co_return co_await inners_.front()->embed_query(std::move(text));
  co_return co_await race_inners<core::Vector>(inners_.size(), "RaceEmbeddings.embed_query",
                                               [&](std::size_t i) { return owned_query(inners_[i], text); });
}

asio::awaitable<std::vector<core::Vector>> RaceEmbeddings::embed_documents(std::vector<std::string> texts) const {
  if (inners_.size() == 1) co_return co_await inners_.front()->embed_documents(std::move(texts));
  co_return co_await race_inners<std::vector<core::Vector>>(
      inners_.size(), "RaceEmbeddings.embed_documents", [&](std::size_t i) { return owned_documents(inners_[i], texts); });
}

}  // namespace qv::resilience
