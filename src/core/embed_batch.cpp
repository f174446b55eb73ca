#include "core/embed_batch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "rt/semaphore.hpp"
#include "rt/task_set.hpp"

namespace qv::core {
namespace {

asio::awaitable<std::vector<Vector>> embed_chunk(std::vector<std::string> texts, EmbeddingsPtr provider,
                                                 rt::Semaphore semaphore) {
  std::optional<rt::Permit> permit = co_await semaphore.acquire_unless_closed();
  if (!permit) throw qv::Error::other("embed semaphore closed");
  // The permit is held exactly while the provider call runs.
  // Bound first: g++ 12 mishandles a by-value temporary inside co_await.
  auto call = provider->embed_documents(std::move(texts));
  std::vector<Vector> vectors = co_await std::move(call);
  permit->release();
  co_return vectors;
}

}  // namespace

asio::awaitable<std::vector<Vector>> embed_documents_concurrent(EmbeddingsPtr provider,
                                                                 const std::vector<std::string>& texts,
                                                                 std::size_t chunk_size,
                                                                 std::size_t max_concurrency) {
  if (texts.empty()) co_return std::vector<Vector>{};
  if (chunk_size == 0) chunk_size = texts.size();
  const std::size_t n_chunks = texts.size() / chunk_size + (texts.size() % chunk_size != 0 ? 1 : 0);
  // More permits than chunks can never be used; clamping keeps any caller
  // value (even one past the semaphore's permit limit) valid.
  const std::size_t permits = std::clamp<std::size_t>(max_concurrency, 1, n_chunks);

  rt::Semaphore semaphore(permits);
  // Declared before the slots so that the slots are released first and the
  // set (aborting what still runs) last, however we leave.
  rt::TaskSet<std::vector<Vector>> tasks;
  for (std::size_t i = 0; i < n_chunks; ++i) {
    const std::size_t begin = i * chunk_size;
    const std::size_t end = std::min(texts.size(), begin + chunk_size);
    std::vector<std::string> chunk(texts.begin() + static_cast<std::ptrdiff_t>(begin),
                                   texts.begin() + static_cast<std::ptrdiff_t>(end));
    tasks.spawn(embed_chunk(std::move(chunk), provider, semaphore));
  }

  std::vector<std::optional<std::vector<Vector>>> slots(n_chunks);
  while (auto joined = co_await tasks.join_next()) {
    if (joined->ok()) {
      slots.at(joined->index) = std::move(joined->value());
      continue;
    }
    // No chunk may start once one has failed: aborting the set is
    // asynchronous, and a permit freed by an aborted chunk must not let a
    // queued one reach the provider meanwhile.
    semaphore.close();
    if (const qv::Error* err = joined->error()) throw *err;
    throw qv::Error::other("embed task join: " + joined->failure()->describe());
  }

  std::vector<Vector> out;
  out.reserve(texts.size());
  for (auto& slot : slots) {
    if (!slot) throw qv::Error::other("embed chunk lost");
    for (auto& v : *slot) out.push_back(std::move(v));
  }
  if (out.size() != texts.size())
    throw qv::Error::other(
        fmt::format("embed_documents_concurrent: expected {} embeddings, got {}", texts.size(), out.size()));
  co_return out;
}

}  // namespace qv::core
