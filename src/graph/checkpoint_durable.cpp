#include "graph/checkpoint_durable.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>

#include "crypto/blake3.hpp"
#include "graph/json_state.hpp"
#include "json/msgpack.hpp"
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

std::string item_digest(const std::string& thread, std::int64_t list, std::int64_t pos, std::string_view bytes) {
  crypto::Blake3 h;
  digest_field(h, thread);
  digest_field(h, fmt::format("{}:{}", list, pos));
  digest_field(h, bytes);
  const auto d = h.digest();
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

bool is_outline(const StoredRow& r) { return !r.state.empty() && r.state[0] == 'S'; }

RowHead head_of(const StoredRow& r) { return RowHead{r.seq, r.depth, r.chain_bytes, r.base, r.digest}; }

}  // namespace

DurableCheckpointer::DurableCheckpointer(std::unique_ptr<CheckpointBackend> backend,
                                         std::optional<std::uint64_t> keep_last)
    : backend_(std::move(backend)), keep_last_(keep_last) {}

auto DurableCheckpointer::cached(const std::string& thread, const std::string& digest) -> std::optional<Tip> {
  std::lock_guard lock(cache_mu_);
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->thread != thread) continue;
    if (it->head.digest != digest) return std::nullopt;
    cache_.splice(cache_.begin(), cache_, it);
    return cache_.front().tip;
  }
  return std::nullopt;
}

auto DurableCheckpointer::known(const std::string& thread) -> std::optional<Cached> {
  std::lock_guard lock(cache_mu_);
  for (const auto& c : cache_) {
    if (c.thread == thread) return c;
  }
  return std::nullopt;
}

void DurableCheckpointer::remember(const std::string& thread, RowHead head, Tip tip) {
  std::lock_guard lock(cache_mu_);
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->thread == thread) {
      cache_.erase(it);
      break;
    }
  }
  cache_.push_front(Cached{thread, std::move(head), std::move(tip)});
  if (cache_.size() > kCachedThreads) cache_.pop_back();
}

void DurableCheckpointer::forget(const std::string& thread) {
  std::lock_guard lock(cache_mu_);
  cache_.remove_if([&](const Cached& c) { return c.thread == thread; });
}

auto DurableCheckpointer::load_values(const std::string& thread, std::vector<StoredItem> items) const -> Values {
  Values values;
  for (auto& item : items) {
    Loaded v{item.pos, std::move(item.bytes), nullptr};
    if (item.digest != item_digest(thread, item.list, item.pos, v.bytes)) {
      v.fault = "stored value digest mismatch";
    } else {
      try {
        if (delta::skip_value(v.bytes, 0) != v.bytes.size()) v.fault = "bad stored value";
      } catch (const std::runtime_error&) {
        v.fault = "bad stored value";
      }
    }
    values[item.list].push_back(std::move(v));
  }
  return values;
}

std::vector<Checkpoint> DurableCheckpointer::decode_rows(const std::string& thread,
                                                         const std::vector<StoredRow>& rows, const Values& values,
                                                         Tip* last, bool last_only) const {
  std::vector<Checkpoint> out;
  out.reserve(last_only ? 1 : rows.size());
  Tip cur;
  for (const auto& r : rows) {
    if (r.digest != row_digest(thread, r)) damaged(thread, r.step, "digest mismatch");
    if (r.state.empty()) damaged(thread, r.step, "empty state");
    // Outline rows stand alone: only the last one needs building.
    if (is_outline(r) && last_only && &r != &rows.back()) continue;
    try {
      if (r.state[0] == 'S') {
        const delta::Outline o = delta::decode_outline(r.state);
        std::vector<std::vector<std::string_view>> parts(o.refs.size());
        for (std::size_t i = 0; i < o.refs.size(); ++i) {
          const delta::ListRef& ref = o.refs[i];
          if (!ref.inlined.empty()) continue;
          auto it = values.find(ref.list);
          const std::size_t have = it == values.end() ? 0 : it->second.size();
          if (have < ref.count) damaged(thread, r.step, "a stored value is missing");
          for (std::uint64_t k = 0; k < ref.count; ++k) {
            const Loaded& item = it->second[static_cast<std::size_t>(k)];
            if (item.pos != static_cast<std::int64_t>(k)) damaged(thread, r.step, "a stored value is missing");
            if (item.fault) damaged(thread, r.step, item.fault);
            parts[i].push_back(item.bytes);
          }
        }
        // Outline rows stand alone: only the last one's outline is kept.
        std::string bytes = delta::assemble(o, parts);
        if (last && &r == &rows.back()) {
          cur.state = std::make_shared<const delta::Shaped>(delta::shape(std::move(bytes)));
          cur.refs = o.refs;
        } else {
          auto whole = std::make_shared<delta::Shaped>();
          whole->bytes = std::move(bytes);
          cur.state = std::move(whole);
          cur.refs.clear();
        }
      } else if (r.state[0] == 'F') {
        cur.state = std::make_shared<const delta::Shaped>(delta::shape(r.state.substr(1)));
        cur.refs.clear();
      } else {
        if (!cur.state) damaged(thread, r.step, "change without its base");
        cur.state = std::make_shared<const delta::Shaped>(delta::apply(*cur.state, r.state));
        cur.refs.clear();
      }
    } catch (const std::runtime_error& e) {
      damaged(thread, r.step, e.what());
    }
    if (last_only && &r != &rows.back()) continue;
    Checkpoint c;
    c.thread_id = thread;
    c.step = r.step;
    c.state = cur.state->bytes;
    c.ts_ms = r.ts_ms;
    decode_meta(thread, r, c);
    out.push_back(std::move(c));
  }
  if (last) *last = std::move(cur);
  return out;
}

std::optional<Checkpoint> DurableCheckpointer::read_latest(CheckpointTx& tx, const std::string& thread,
                                                           Tip* tip) const {
  std::vector<StoredRow> rows = tx.chain(thread);
  if (rows.empty()) return std::nullopt;
  std::vector<StoredItem> items;
  if (is_outline(rows.back())) {
    delta::Outline o;
    try {
      o = delta::decode_outline(rows.back().state);
    } catch (const std::runtime_error& e) {
      damaged(thread, rows.back().step, e.what());
    }
    for (const auto& ref : o.refs) {
      if (!ref.inlined.empty()) continue;
      auto some = tx.items(thread, ref.list, static_cast<std::int64_t>(ref.count));
      for (auto& item : some) items.push_back(std::move(item));
    }
    rows.erase(rows.begin(), rows.end() - 1);
  }
  std::vector<Checkpoint> all = decode_rows(thread, rows, load_values(thread, std::move(items)), tip, true);
  if (tip) tip->next_list = tx.max_list(thread) + 1;
  return std::move(all.back());
}

auto DurableCheckpointer::append(CheckpointTx& tx, const std::string& thread, const Checkpoint& c,
                                 const std::optional<RowHead>& head, const Tip* prev) const -> NewRow {
  NewRow made = make_row(thread, c, head, prev);
  tx.insert_items(thread, made.items);
  tx.insert(thread, made.row);
  return made;
}

namespace {

// Whether two values have the same MessagePack form (JSON equality would
// take 1 for 1.0 and 0.0 for -0.0).
bool same_value(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_string() || a.is_boolean() || a.is_null() || a.is_number_integer()) return a == b;
  return encode_json_state(a) == encode_json_state(b);
}

// The outline of a JSON state and the values it needs written, from the
// values it shares with `prev` (whose lists are `prev_refs`): a value held
// by both is the same value, and a list whose chunks and last items are the
// earlier list's only grew. Costs what changed, not the state's size.
delta::Outline json_outline(const JsonState* prev, const std::vector<delta::ListRef>* prev_refs,
                            const JsonState& next, std::int64_t& next_list, std::vector<std::string>& bytes,
                            std::vector<delta::ValueWrite>& writes) {
  delta::Outline o;
  o.kind = delta::Shaped::Kind::Map;
  std::unordered_map<std::string_view, std::pair<const JsonState::Field*, delta::ListRef>> before;
  if (prev && prev_refs && prev->fields().size() == prev_refs->size()) {
    std::size_t i = 0;
    for (const auto& [key, field] : prev->fields()) before.emplace(key, std::pair{&field, (*prev_refs)[i++]});
  }
  // Writes point into `bytes`, which must not move: sized first.
  std::size_t count = 0;
  for (const auto& [key, field] : next.fields()) {
    count += std::holds_alternative<JsonItemPtr>(field) ? 1 : std::get<JsonItemList>(field).size();
  }
  bytes.reserve(count);
  auto write = [&](std::int64_t list, std::uint64_t pos, const Json& value) {
    bytes.push_back(encode_json_state(value));
    writes.push_back(delta::ValueWrite{list, pos, bytes.back()});
  };
  for (const auto& [key, field] : next.fields()) {
    o.keys.push_back(encode_json_state(Json(key)));
    const auto* was = [&]() -> const std::pair<const JsonState::Field*, delta::ListRef>* {
      auto it = before.find(key);
      return it == before.end() ? nullptr : &it->second;
    }();
    if (const auto* item = std::get_if<JsonItemPtr>(&field)) {
      const auto* old = was ? std::get_if<JsonItemPtr>(was->first) : nullptr;
      if (old && !was->second.array && *old == *item) {
        o.refs.push_back(was->second);
        continue;
      }
      // A scalar is encoded to be measured; a container only when it is empty.
      const bool scalar = !(*item)->value.is_structured() || (*item)->value.empty();
      std::string encoded = scalar ? encode_json_state((*item)->value) : std::string();
      if (scalar && encoded.size() <= delta::kInline) {
        o.refs.push_back(delta::ListRef{0, 0, false, std::move(encoded)});
        continue;
      }
      if (old && !was->second.array && was->second.inlined.empty() && same_value((*old)->value, (*item)->value)) {
        o.refs.push_back(was->second);
        continue;
      }
      o.refs.push_back(delta::ListRef{next_list++, 1, false, {}});
      write(o.refs.back().list, 0, (*item)->value);
      continue;
    }
    const auto& list = std::get<JsonItemList>(field);
    if (list.size() < delta::kInline) {
      // A short list of small values goes in the outline.
      json::msgpack::Bytes b;
      json::msgpack::Encoder e(b);
      e.array_header(list.size());
      bool fits = true;
      for (std::size_t i = 0; fits && i < list.size(); ++i) {
        const Json& v = list[i]->value;
        fits = !(v.is_string() && v.get_ref<const std::string&>().size() > delta::kInline);
        if (fits) e.value(v);
        fits = fits && b.size() <= delta::kInline;
      }
      if (fits) {
        o.refs.push_back(delta::ListRef{0, 0, true, std::string(b.begin(), b.end())});
        continue;
      }
    }
    const auto* old = was ? std::get_if<JsonItemList>(was->first) : nullptr;
    std::size_t kept = 0;
    delta::ListRef ref{next_list, 0, true, {}};
    if (old && was->second.array && was->second.inlined.empty() && was->second.count == old->size() &&
        old->size() <= list.size()) {
      const auto& a = old->chunks();
      const auto& b = list.chunks();
      const std::size_t whole = old->size() / JsonItemList::kChunk;
      bool same = true;
      for (std::size_t c = 0; same && c < whole; ++c) same = a[c] == b[c];
      for (std::size_t i = whole * JsonItemList::kChunk; same && i < old->size(); ++i) same = (*old)[i] == list[i];
      // A state decoded anew (a resumed run) holds equal values, not the same ones.
      for (std::size_t i = 0; !same && i < old->size(); ++i) {
        if (!same_value((*old)[i]->value, list[i]->value)) break;
        if (i + 1 == old->size()) same = true;
      }
      if (same) {
        kept = old->size();
        ref.list = was->second.list;
      }
    }
    if (kept == 0 && ref.list == next_list) ++next_list;
    for (std::size_t i = kept; i < list.size(); ++i) write(ref.list, i, list[i]->value);
    ref.count = list.size();
    o.refs.push_back(ref);
  }
  return o;
}

}  // namespace

auto DurableCheckpointer::make_row(const std::string& thread, const Checkpoint& c,
                                   const std::optional<RowHead>& head, const Tip* prev) const -> NewRow {
  NewRow made;
  StoredRow& row = made.row;
  row.seq = head ? head->seq + 1 : 1;
  row.base = row.seq;
  row.step = c.step;
  row.ts_ms = c.ts_ms;
  row.meta = encode_meta(c);
  std::int64_t next_list = prev ? prev->next_list : 1;
  std::vector<delta::ValueWrite> writes;
  std::vector<std::string> owned;
  delta::Outline o;
  const JsonState* json = c.image ? json_state_of(*c.image) : nullptr;
  if (json && json->is_object()) {
    const JsonState* before = prev && prev->image && !prev->refs.empty() ? json_state_of(*prev->image) : nullptr;
    o = json_outline(before, before ? &prev->refs : nullptr, *json, next_list, owned, writes);
    made.tip.image = c.image;
  } else {
    auto next = std::make_shared<const delta::Shaped>(delta::shape(c.state.empty() && c.image ? c.image->encode() : c.state));
    std::shared_ptr<const delta::Shaped> before;
    if (prev && !prev->refs.empty()) {
      before = prev->state;
      if (!before && prev->image) before = std::make_shared<const delta::Shaped>(delta::shape(prev->image->encode()));
    }
    o = delta::outline(before.get(), before ? &prev->refs : nullptr, *next, next_list, writes);
    made.tip.state = std::move(next);
    made.tip.image = c.image;
  }
  row.state = delta::encode_outline(o);
  row.digest = row_digest(thread, row);
  made.items.reserve(writes.size());
  for (const auto& w : writes) {
    const auto pos = static_cast<std::int64_t>(w.pos);
    made.items.push_back(StoredItem{w.list, pos, std::string(w.bytes), item_digest(thread, w.list, pos, w.bytes)});
  }
  made.tip.refs = std::move(o.refs);
  made.tip.next_list = next_list;
  return made;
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
  if (!is_outline(keep) && keep.depth > 0) {
    // The oldest kept row must stand alone once the rows before it go.
    std::vector<StoredRow> upto(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(first) + 1);
    Tip state;
    decode_rows(thread, upto, Values{}, &state);
    keep.depth = 0;
    keep.chain_bytes = 0;
    keep.base = keep.seq;
    keep.state = "F" + state.state->bytes;
    keep.digest = row_digest(thread, keep);
    tx.rewrite(thread, keep);
  }
  tx.remove_before(thread, keep.seq);
  // Values no kept row names go with the rows.
  std::unordered_set<std::int64_t> named;
  for (std::size_t i = first; i < rows.size(); ++i) {
    if (!is_outline(rows[i])) continue;
    try {
      for (const auto& ref : delta::decode_outline(rows[i].state).refs) {
        if (ref.inlined.empty()) named.insert(ref.list);
      }
    } catch (const std::runtime_error& e) {
      damaged(thread, rows[i].step, e.what());
    }
  }
  for (std::int64_t list : tx.lists(thread)) {
    if (!named.contains(list)) tx.remove_list(thread, list);
  }
}

void DurableCheckpointer::reinsert(CheckpointTx& tx, const std::string& thread, std::vector<Checkpoint>& list) const {
  std::optional<RowHead> head;
  std::optional<Tip> prev;
  for (auto& c : list) {
    NewRow made = append(tx, thread, c, head, prev ? &*prev : nullptr);
    head = head_of(made.row);
    prev = std::move(made.tip);
  }
}

void DurableCheckpointer::put_now(Checkpoint& c) {
  const std::string& thread = c.thread_id;
  if (!keep_last_) {
    // The row as if this store put the thread's latest (or the thread is
    // new): then the whole put is one conditional write.
    std::optional<Cached> last = known(thread);
    std::optional<RowHead> head;
    if (last) head = last->head;
    NewRow made = make_row(thread, c, head, last ? &last->tip : nullptr);
    if (backend_->append_if_head(thread, last ? &last->head.digest : nullptr, made.row, made.items)) {
      remember(thread, head_of(made.row), std::move(made.tip));
      return;
    }
  }
  RowHead stored;
  Tip tip;
  backend_->write(thread, nullptr, [&](CheckpointTx& tx) {
    std::optional<RowHead> head = tx.head(thread);
    std::optional<Tip> prev;
    if (head) {
      prev = cached(thread, head->digest);
      // Another writer (process, graph) put last: its state comes from the rows.
      if (!prev) {
        Tip read;
        read_latest(tx, thread, &read);
        prev = std::move(read);
      }
    } else {
      // Values a crashed writer left behind are written over.
      prev = Tip{nullptr, nullptr, {}, tx.max_list(thread) + 1};
    }
    NewRow made = append(tx, thread, c, head, &*prev);
    stored = head_of(made.row);
    tip = std::move(made.tip);
    enforce_keep_last(tx, thread);
  });
  remember(thread, std::move(stored), std::move(tip));
}

asio::awaitable<void> DurableCheckpointer::put(Checkpoint checkpoint) {
  auto self = shared_from_this();
  auto job = [self, c = std::move(checkpoint)]() mutable { self->put_now(c); };
  co_await rt::blocking(std::move(job));
}

asio::awaitable<std::optional<Checkpoint>> DurableCheckpointer::latest(std::string thread_id) {
  auto self = shared_from_this();
  auto job = [self, thread = std::move(thread_id)]() -> std::optional<Checkpoint> {
    std::optional<Checkpoint> out;
    self->backend_->read([&](CheckpointTx& tx) { out = self->read_latest(tx, thread, nullptr); });
    return out;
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
    std::vector<StoredItem> items;
    self->backend_->read([&](CheckpointTx& tx) {
      rows = tx.rows(thread);
      items = tx.all_items(thread);
    });
    return self->decode_rows(thread, rows, self->load_values(thread, std::move(items)));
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
      std::vector<Checkpoint> all =
          self->decode_rows(thread, tx.rows(thread), self->load_values(thread, tx.all_items(thread)));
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
      std::vector<Checkpoint> copies = fork_copies(
          thread, self->decode_rows(thread, tx.rows(thread), self->load_values(thread, tx.all_items(thread))), step,
          target);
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
