#include "core/vector_store_memory.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/error.hpp"
#include "rt/blocking.hpp"
#include "trace/trace.hpp"
#include "vec/vec.hpp"

namespace qv::core {

namespace {
constexpr std::string_view kTarget = "quorvane_core::vector_store_memory";
}  // namespace

VectorStoreMemory::VectorStoreMemory(EmbeddingsPtr embeddings, std::size_t default_top_k)
    : embeddings_(std::move(embeddings)),
      embedded_(std::make_shared<Locked<std::vector<Entry>>>()),
      pending_(std::make_shared<Locked<std::vector<Message>>>()),
      system_(std::make_shared<Locked<std::optional<Message>>>()),
      default_top_k_(std::max<std::size_t>(default_top_k, 1)) {}

void VectorStoreMemory::append(Message message) {
  if (message.role == Role::System) {
    std::unique_lock lock(system_->mu);
    system_->value = std::move(message);
    return;
  }
  std::unique_lock lock(pending_->mu);
  pending_->value.push_back(std::move(message));
}

void VectorStoreMemory::set_system(std::optional<Message> message) {
  std::unique_lock lock(system_->mu);
  system_->value = std::move(message);
}

void VectorStoreMemory::clear() {
  { std::unique_lock lock(embedded_->mu); embedded_->value.clear(); }
  { std::unique_lock lock(pending_->mu); pending_->value.clear(); }
  { std::unique_lock lock(system_->mu); system_->value.reset(); }
}

std::size_t VectorStoreMemory::embedded_len() const {
  std::shared_lock lock(embedded_->mu);
  return embedded_->value.size();
}

std::size_t VectorStoreMemory::pending_len() const {
  std::shared_lock lock(pending_->mu);
  return pending_->value.size();
}

std::optional<Message> VectorStoreMemory::system() const {
  std::shared_lock lock(system_->mu);
  return system_->value;
}

asio::awaitable<std::size_t> VectorStoreMemory::flush() const {
  // Shared handles: the lists outlive this object while the flush runs.
  auto pending = pending_;
  auto embedded = embedded_;
  auto embeddings = embeddings_;
  std::vector<Message> batch;
  {
    std::unique_lock lock(pending->mu);
    batch.swap(pending->value);
  }
  if (batch.empty()) co_return 0;
  std::vector<std::string> texts;
  texts.reserve(batch.size());
  for (const auto& m : batch) texts.push_back(message_text(m));

  std::exception_ptr failure;
  std::vector<Vector> vectors;
  try {
    vectors = co_await embeddings->embed_documents(std::move(texts));
    if (vectors.size() != batch.size())
      throw Error::other("VectorStoreMemory: embedder returned " + std::to_string(vectors.size()) +
                         " vectors for " + std::to_string(batch.size()) + " messages");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Nothing is lost: the batch goes back ahead of what was queued since.
    std::unique_lock lock(pending->mu);
    pending->value.insert(pending->value.begin(), std::make_move_iterator(batch.begin()),
                          std::make_move_iterator(batch.end()));
    std::rethrow_exception(failure);
  }
  std::unique_lock lock(embedded->mu);
  for (std::size_t i = 0; i < batch.size(); ++i)
    embedded->value.push_back(Entry{std::move(vectors[i]), std::move(batch[i])});
  co_return embedded->value.size();
}

float prefix_cosine(const std::vector<float>& query, const std::vector<float>& entry) noexcept {
  return vec::common_prefix_cosine_in_order(query, entry);
}

// The scan over every entry, under the read lock: blocking work, so it runs
// on the blocking pool, never on a runtime worker.
std::vector<std::pair<Message, float>> VectorStoreMemory::rank_entries(
    std::shared_ptr<Locked<std::vector<Entry>>> embedded, Vector q, std::size_t k) {
  std::shared_lock lock(embedded->mu);
  const auto& entries = embedded->value;
  if (trace::enabled(trace::Level::Trace, kTarget))
    trace::event(trace::Level::Trace, kTarget, "vector memory rank", {{"entries", entries.size()}, {"k", k}});
  std::vector<std::pair<std::size_t, float>> scored;
  scored.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) scored.emplace_back(i, prefix_cosine(q, entries[i].vector));
  // NaN is neither above nor below anything, so it never moves past a peer.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::pair<Message, float>> out;
  const std::size_t take = std::min(k, scored.size());
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) out.emplace_back(entries[scored[i].first].message, scored[i].second);
  return out;
}

asio::awaitable<std::vector<std::pair<Message, float>>> VectorStoreMemory::retrieve(std::string query,
                                                                                    std::size_t k) const {
  auto embedded = embedded_;
  auto embeddings = embeddings_;
  if (k == 0) k = default_top_k_;
  if (pending_len() > 0) (void)co_await flush();
  Vector q = co_await embeddings->embed_query(std::move(query));

  co_return co_await rt::blocking(&rank_entries, std::move(embedded), std::move(q), k);
}

}  // namespace qv::core
