#include "graph/checkpoint_durable.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "crypto/blake3.hpp"
#include "graph/json_state.hpp"
#include "rt/blocking.hpp"

// GCC 12 flags coroutine frames allocated through Asio's frame allocator
// with a false -Wmismatched-new-delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::graph {

namespace {

constexpr std::size_t kCachedThreads = 8;

void digest_field(crypto::Blake3& h, std::string_view bytes) {
  const std::uint64_t n = bytes.size();
  char len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<char>(n >> (8 * i));
  h.update(std::string_view(len, 8));
  h.update(bytes);
}

std::string row_digest(const std::string& thread, const StoredRow& r) {
  crypto::Blake3 h;
  digest_field(h, thread);
  const std::string nums = fmt::format("{}:{}:{}:{}:{}:{}", r.seq, r.step, r.ts_ms, r.depth, r.chain_bytes, r.base);
  digest_field(h, nums);
  digest_field(h, r.meta);
  digest_field(h, r.state);
  const auto d = h.digest();
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string encode_meta(const Checkpoint& c) {
  Json sends = Json::array();
  for (const auto& s : c.pending_sends) sends.push_back(Json::array({s.node, s.override_update}));
  Json interrupt = nullptr;
  if (c.pending_interrupt) interrupt = Json::array({c.pending_interrupt->node, c.pending_interrupt->payload});
  return encode_json_state(Json::array({c.next_nodes, std::move(sends), std::move(interrupt)}));
}

[[noreturn]] void damaged(const std::string& thread, std::uint64_t step, std::string_view why) {
  throw GraphError::checkpoint(fmt::format("thread `{}` step {}: stored checkpoint is damaged ({})", thread, step, why));
}

void decode_meta(const std::string& thread, const StoredRow& r, Checkpoint& c) {
  try {
    Json m = decode_json_state(r.meta);
    if (!m.is_array() || m.size() != 3 || !m[0].is_array() || !m[1].is_array()) damaged(thread, r.step, "bad lists");
    for (auto& n : m[0]) c.next_nodes.push_back(n.get<std::string>());
    for (auto& s : m[1]) c.pending_sends.push_back(PendingSend{s.at(0).get<std::string>(), s.at(1)});
    if (!m[2].is_null()) c.pending_interrupt = PendingInterrupt{m[2].at(0).get<std::string>(), m[2].at(1)};
  } catch (const GraphError&) {
    throw;
  } catch (const std::exception&) {
    damaged(thread, r.step, "bad lists");
  }
}

}  // namespace

DurableCheckpointer::DurableCheckpointer(std::unique_ptr<CheckpointBackend> backend,
                                         std::optional<std::uint64_t> keep_last)
    : backend_(std::move(backend)), keep_last_(keep_last) {}

std::shared_ptr<const delta::Shaped> DurableCheckpointer::cached(const std::string& thread,
                                                                 const std::string& digest) {
  std::lock_guard lock(cache_mu_);
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->thread != thread) continue;
    if (it->head.digest != digest) return nullptr;
    cache_.splice(cache_.begin(), cache_, it);
    return cache_.front().state;
  }
  return nullptr;
}

auto DurableCheckpointer::known(const std::string& thread) -> std::optional<Cached> {
  std::lock_guard lock(cache_mu_);
  for (const auto& c : cache_) {
    if (c.thread == thread) return c;
  }
  return std::nullopt;
}

void DurableCheckpointer::remember(const std::string& thread, RowHead head,
                                   std::shared_ptr<const delta::Shaped> state) {
  std::lock_guard lock(cache_mu_);
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->thread == thread) {
      cache_.erase(it);
      break;
    }
  }
  cache_.push_front(Cached{thread, std::move(head), std::move(state)});
  if (cache_.size() > kCachedThreads) cache_.pop_back();
}

void DurableCheckpointer::forget(const std::string& thread) {
  std::lock_guard lock(cache_mu_);
  cache_.remove_if([&](const Cached& c) { return c.thread == thread; });
}

std::vector<Checkpoint> DurableCheckpointer::decode_rows(const std::string& thread,
                                                         const std::vector<StoredRow>& rows,
                                                         std::shared_ptr<const delta::Shaped>* last,
                                                         bool last_only) const {
  std::vector<Checkpoint> out;
  out.reserve(last_only ? 1 : rows.size());
  std::shared_ptr<const delta::Shaped> cur;
  for (const auto& r : rows) {
    if (r.digest != row_digest(thread, r)) damaged(thread, r.step, "digest mismatch");
    if (r.state.empty()) damaged(thread, r.step, "empty state");
    try {
      if (r.state[0] == 'F') {
        cur = std::make_shared<const delta::Shaped>(delta::shape(r.state.substr(1)));
      } else {
        if (!cur) damaged(thread, r.step, "change without its base");
        cur = std::make_shared<const delta::Shaped>(delta::apply(*cur, r.state));
      }
    } catch (const std::runtime_error& e) {
      damaged(thread, r.step, e.what());
    }
    if (last_only && &r != &rows.back()) continue;
    Checkpoint c;
    c.thread_id = thread;
    c.step = r.step;
    c.state = cur->bytes;
    c.ts_ms = r.ts_ms;
    decode_meta(thread, r, c);
    out.push_back(std::move(c));
  }
  if (last) *last = std::move(cur);
  return out;
}

StoredRow DurableCheckpointer::append(CheckpointTx& tx, const std::string& thread, const Checkpoint& c,
                                      const delta::Shaped& next, const std::optional<RowHead>& head,
                                      const delta::Shaped* prev) const {
  StoredRow row = make_row(thread, c, next, head, prev);
  tx.insert(thread, row);
  return row;
}

StoredRow DurableCheckpointer::make_row(const std::string& thread, const Checkpoint& c, const delta::Shaped& next,
                                        const std::optional<RowHead>& head, const delta::Shaped* prev) const {
  StoredRow row;
  row.seq = head ? head->seq + 1 : 1;
  row.base = row.seq;
  row.step = c.step;
  row.ts_ms = c.ts_ms;
  row.meta = encode_meta(c);
  if (head && prev && head->depth + 1 < kMaxChangeRun) {
    if (auto change = delta::encode(*prev, next)) {
      // A run of changes stays under half the state it leads to, so reading
      // the latest costs at most 1.5 times the state, and whole states come
      // when the state has doubled: their bytes add up to about twice the
      // last one's.
      if (2 * (head->chain_bytes + change->size()) <= next.bytes.size()) {
        row.depth = head->depth + 1;
        row.chain_bytes = head->chain_bytes + change->size();
        row.base = head->base;
        row.state = std::move(*change);
      }
    }
  }
  if (row.state.empty()) {
    row.state.reserve(next.bytes.size() + 1);
    row.state.push_back('F');
    row.state.append(next.bytes);
  }
  row.digest = row_digest(thread, row);
  return row;
}

void DurableCheckpointer::enforce_keep_last(CheckpointTx& tx, const std::string& thread) const {
  if (!keep_last_) return;
  const std::uint64_t n = tx.count(thread);
  if (n <= *keep_last_) return;
  std::vector<StoredRow> rows = tx.rows(thread);
  if (*keep_last_ == 0) {
    tx.remove_thread(thread);
    return;
  }
  const std::size_t first = rows.size() - static_cast<std::size_t>(*keep_last_);
  StoredRow& keep = rows[first];
  if (keep.depth > 0) {
    // The oldest kept row must stand alone once the rows before it go.
    std::vector<StoredRow> upto(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(first) + 1);
    std::shared_ptr<const delta::Shaped> state;
    decode_rows(thread, upto, &state);
    keep.depth = 0;
    keep.chain_bytes = 0;
    keep.base = keep.seq;
    keep.state = "F" + state->bytes;
    keep.digest = row_digest(thread, keep);
    tx.rewrite(thread, keep);
  }
  tx.remove_before(thread, keep.seq);
}

void DurableCheckpointer::reinsert(CheckpointTx& tx, const std::string& thread, std::vector<Checkpoint>& list) const {
  std::optional<RowHead> head;
  std::optional<delta::Shaped> prev;
  for (auto& c : list) {
    delta::Shaped next = delta::shape(std::move(c.state));
    StoredRow row = append(tx, thread, c, next, head, prev ? &*prev : nullptr);
    head = RowHead{row.seq, row.depth, row.chain_bytes, row.base, row.digest};
    prev = std::move(next);
  }
}

void DurableCheckpointer::put_now(Checkpoint& c, delta::Shaped next_state) {
  const std::string& thread = c.thread_id;
  auto next = std::make_shared<const delta::Shaped>(std::move(next_state));
  auto head_of = [](const StoredRow& r) { return RowHead{r.seq, r.depth, r.chain_bytes, r.base, r.digest}; };
  if (!keep_last_) {
    // The row as if this store put the thread's latest (or the thread is
    // new): then the whole put is one conditional insert.
    std::optional<Cached> last = known(thread);
    std::optional<RowHead> head;
    if (last) head = last->head;
    StoredRow row = make_row(thread, c, *next, head, last ? last->state.get() : nullptr);
    if (backend_->append_if_head(thread, last ? &last->head.digest : nullptr, row)) {
      remember(thread, head_of(row), std::move(next));
      return;
    }
  }
  RowHead stored;
  backend_->write(thread, nullptr, [&](CheckpointTx& tx) {
    std::optional<RowHead> head = tx.head(thread);
    std::shared_ptr<const delta::Shaped> prev;
    if (head) {
      prev = cached(thread, head->digest);
      // Another writer (process, graph) put last: its state comes from the rows.
      if (!prev) decode_rows(thread, tx.chain(thread), &prev);
    }
    stored = head_of(append(tx, thread, c, *next, head, prev.get()));
    enforce_keep_last(tx, thread);
  });
  remember(thread, std::move(stored), std::move(next));
}

asio::awaitable<void> DurableCheckpointer::put(Checkpoint checkpoint) {
  auto self = shared_from_this();
  auto job = [self, c = std::move(checkpoint)]() mutable {
    if (c.image && c.state.empty()) c.state = c.image->encode();
    delta::Shaped next = delta::shape(std::move(c.state));
    self->put_now(c, std::move(next));
  };
  co_await rt::blocking(std::move(job));
}

asio::awaitable<std::optional<Checkpoint>> DurableCheckpointer::latest(std::string thread_id) {
  auto self = shared_from_this();
  auto job = [self, thread = std::move(thread_id)]() -> std::optional<Checkpoint> {
    std::vector<StoredRow> rows;
    self->backend_->read([&](CheckpointTx& tx) { rows = tx.chain(thread); });
    if (rows.empty()) return std::nullopt;
    std::vector<Checkpoint> all = self->decode_rows(thread, rows, nullptr, /*last_only=*/true);
    return std::move(all.back());
  };
  co_return co_await rt::blocking(std::move(job));
}

asio::awaitable<std::optional<Checkpoint>> DurableCheckpointer::get(std::string thread_id, std::uint64_t step) {
  std::vector<Checkpoint> all = co_await list(std::move(thread_id));
  for (auto& c : all) {
    if (c.step == step) co_return std::move(c);
  }
  co_return std::nullopt;
}

asio::awaitable<std::vector<Checkpoint>> DurableCheckpointer::list(std::string thread_id) {
  auto self = shared_from_this();
  auto job = [self, thread = std::move(thread_id)]() {
    std::vector<StoredRow> rows;
    self->backend_->read([&](CheckpointTx& tx) { rows = tx.rows(thread); });
    return self->decode_rows(thread, rows);
  };
  co_return co_await rt::blocking(std::move(job));
}

asio::awaitable<void> DurableCheckpointer::clear(std::string thread_id) {
  auto self = shared_from_this();
  auto job = [self, thread = std::move(thread_id)]() {
    self->backend_->write(thread, nullptr, [&](CheckpointTx& tx) { tx.remove_thread(thread); });
    self->forget(thread);
  };
  co_await rt::blocking(std::move(job));
}

asio::awaitable<std::uint64_t> DurableCheckpointer::rewind_to(std::string thread_id, std::uint64_t step) {
  auto self = shared_from_this();
  auto job = [self, thread = std::move(thread_id), step]() {
    std::uint64_t dropped = 0;
    self->backend_->write(thread, nullptr, [&](CheckpointTx& tx) {
      std::vector<Checkpoint> all = self->decode_rows(thread, tx.rows(thread));
      std::vector<Checkpoint> kept = rewind_kept(thread, all, step);
      dropped = all.size() - kept.size();
      tx.remove_thread(thread);
      self->reinsert(tx, thread, kept);
    });
    self->forget(thread);
    return dropped;
  };
  co_return co_await rt::blocking(std::move(job));
}

asio::awaitable<std::uint64_t> DurableCheckpointer::fork_at(std::string thread_id, std::uint64_t step,
                                                            std::string new_thread_id) {
  auto self = shared_from_this();
  auto job = [self, thread = std::move(thread_id), step, target = std::move(new_thread_id)]() {
    std::uint64_t copied = 0;
    self->backend_->write(target, &thread, [&](CheckpointTx& tx) {
      // The target test comes first, before the source is read.
      if (tx.head(target)) {
        throw GraphError::checkpoint(fmt::format("fork_at: target thread `{}` already has checkpoints", target));
      }
      std::vector<Checkpoint> copies = fork_copies(thread, self->decode_rows(thread, tx.rows(thread)), step, target);
      copied = copies.size();
      self->reinsert(tx, target, copies);
      self->enforce_keep_last(tx, target);
    });
    self->forget(target);
    return copied;
  };
  co_return co_await rt::blocking(std::move(job));
}

asio::awaitable<std::vector<std::string>> DurableCheckpointer::threads() {
  auto self = shared_from_this();
  auto job = [self]() { return self->backend_->threads(); };
  co_return co_await rt::blocking(std::move(job));
}

}  // namespace qv::graph

#pragma GCC diagnostic pop
