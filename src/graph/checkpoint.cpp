#include "graph/checkpoint.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qv::graph {

std::vector<Checkpoint> rewind_kept(const std::string& thread_id, std::vector<Checkpoint>& all, std::uint64_t step) {
  if (std::none_of(all.begin(), all.end(), [&](const Checkpoint& c) { return c.step == step; })) {
    throw GraphError::checkpoint(
        fmt::format("rewind_to: thread `{}` has no checkpoint at step {}", thread_id, step));
  }
  std::vector<Checkpoint> kept;
  for (auto& c : all) {
    if (c.step <= step) kept.push_back(std::move(c));
  }
  return kept;
}

std::vector<Checkpoint> fork_copies(const std::string& thread_id, std::vector<Checkpoint> source, std::uint64_t step,
                                    const std::string& new_thread_id) {
  if (std::none_of(source.begin(), source.end(), [&](const Checkpoint& c) { return c.step == step; })) {
    throw GraphError::checkpoint(fmt::format("fork_at: thread `{}` has no checkpoint at step {}", thread_id, step));
  }
  std::vector<Checkpoint> copies;
  for (auto& c : source) {
    if (c.step > step) continue;
    c.thread_id = new_thread_id;
    copies.push_back(std::move(c));
  }
  return copies;
}

asio::awaitable<std::uint64_t> Checkpointer::rewind_to(std::string thread_id, std::uint64_t step) {
  std::vector<Checkpoint> all = co_await list(thread_id);
  std::vector<Checkpoint> kept = rewind_kept(thread_id, all, step);
  const std::uint64_t dropped = all.size() - kept.size();
  co_await clear(thread_id);
  for (auto& c : kept) co_await put(std::move(c));
  co_return dropped;
}

asio::awaitable<std::uint64_t> Checkpointer::fork_at(std::string thread_id, std::uint64_t step,
                                                     std::string new_thread_id) {
  // The target test comes first, before the source is read.
  if (!(co_await list(new_thread_id)).empty()) {
    throw GraphError::checkpoint(
        fmt::format("fork_at: target thread `{}` already has checkpoints", new_thread_id));
  }
  std::vector<Checkpoint> source = co_await list(thread_id);
  std::vector<Checkpoint> copies = fork_copies(thread_id, std::move(source), step, new_thread_id);
  // A failed put ends the fork; the copies put before it stay.
  std::uint64_t copied = 0;
  for (auto& c : copies) {
    co_await put(std::move(c));
    ++copied;
  }
  co_return copied;
}

namespace {

// A read hands out whole checkpoints: bytes made from the image, outside the
// lock. The image stays, so putting the copy back shares it again.
Checkpoint& with_bytes(Checkpoint& c) {
  if (c.image && c.state.empty()) c.state = c.image->encode();
  return c;
}

std::optional<Checkpoint> with_bytes(std::optional<Checkpoint> c) {
  if (c) with_bytes(*c);
  return c;
}

}  // namespace

asio::awaitable<void> InMemoryCheckpointer::put(Checkpoint checkpoint) {
  // The image is the state; its bytes would be a second copy.
  if (checkpoint.image) checkpoint.state.clear();
  locked([&](Threads& threads) {
    std::string key = checkpoint.thread_id;
    threads[std::move(key)].push_back(std::move(checkpoint));
  });
  co_return;
}

asio::awaitable<std::optional<Checkpoint>> InMemoryCheckpointer::latest(std::string thread_id) {
  co_return with_bytes(locked([&](Threads& threads) -> std::optional<Checkpoint> {
    auto it = threads.find(thread_id);
    if (it == threads.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
  }));
}

asio::awaitable<std::optional<Checkpoint>> InMemoryCheckpointer::get(std::string thread_id, std::uint64_t step) {
  co_return with_bytes(locked([&](Threads& threads) -> std::optional<Checkpoint> {
    auto it = threads.find(thread_id);
    if (it == threads.end()) return std::nullopt;
    for (const auto& c : it->second) {
      if (c.step == step) return c;
    }
    return std::nullopt;
  }));
}

asio::awaitable<std::vector<Checkpoint>> InMemoryCheckpointer::list(std::string thread_id) {
  std::vector<Checkpoint> out = locked([&](Threads& threads) -> std::vector<Checkpoint> {
    auto it = threads.find(thread_id);
    if (it == threads.end()) return {};
    return it->second;
  });
  for (auto& c : out) with_bytes(c);
  co_return out;
}

asio::awaitable<void> InMemoryCheckpointer::clear(std::string thread_id) {
  locked([&](Threads& threads) { threads.erase(thread_id); });
  co_return;
}

}  // namespace qv::graph
