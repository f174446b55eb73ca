#include "retrieval/docstore.hpp"

#include <mutex>
#include <unordered_map>

#include "rt/blocking.hpp"
#include "sync/fork_lock.hpp"

namespace qv::retrieval {

struct MemoryDocStore::State {
  mutable sync::Mutex mu;
  std::unordered_map<std::string, core::Document> docs;

  void put(std::vector<std::pair<std::string, core::Document>>& items) {
    std::lock_guard lock(mu);
    for (auto& [id, doc] : items) docs.insert_or_assign(std::move(id), std::move(doc));
  }

  std::vector<std::optional<core::Document>> get(const std::vector<std::string>& ids) const {
    std::vector<std::optional<core::Document>> out;
    out.reserve(ids.size());
    std::lock_guard lock(mu);
    for (const std::string& id : ids) {
      auto it = docs.find(id);
      out.push_back(it == docs.end() ? std::nullopt : std::optional<core::Document>(it->second));
    }
    return out;
  }
};

MemoryDocStore::MemoryDocStore() : state_(std::make_shared<State>()) {}

// Lock waits go to the blocking pool so no runtime worker stalls behind a batch.
boost::asio::awaitable<void> MemoryDocStore::put_many(std::vector<std::pair<std::string, core::Document>> items) {
  co_await rt::blocking(&State::put, state_, std::move(items));
}

boost::asio::awaitable<std::vector<std::optional<core::Document>>> MemoryDocStore::get_many(
    std::vector<std::string> ids) {
  co_return co_await rt::blocking(&State::get, state_, std::move(ids));
}

std::size_t MemoryDocStore::size() const {
  std::lock_guard lock(state_->mu);
  return state_->docs.size();
}

}  // namespace qv::retrieval
