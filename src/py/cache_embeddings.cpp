// quorvane.cache: the embedding stores and CachedEmbeddings in front of the
// embeddings providers.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>

#include "cache/embedding_cache.hpp"
#include "cache/memory.hpp"
#include "cache/sqlite_store.hpp"
#include "py/cache.hpp"
#include "py/doc_text.hpp"
#include "py/embeddings.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/builders.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/runtime.hpp"

namespace qv::py {

// Rows answered from a cache come back with the same bits call after call.
// Each row's float objects are kept once (a tuple) and a later row with the
// same bits gets a new list of those very objects: floats are immutable, so
// nothing but `is` tells, and a hit no longer allocates a float per item.
// Equality is checked bit for bit on every use, so the store alone decides
// what a row holds. Bounded: past the bound the table starts over.
class SharedRows {
 public:
  // A new list of the n floats at `values` (each widened exactly).
  Ref list_for(const float* values, std::size_t n) {
    if (n == 0 || n > kMaxHeld) return floats_to_list(values, n);
    const std::size_t bytes = n * sizeof(float);
    const std::uint64_t h = std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(values), bytes));
    auto it = rows_.find(h);
    if (it != rows_.end() && it->second.bits.size() == n && std::memcmp(it->second.bits.data(), values, bytes) == 0)
      return Ref::checked(PySequence_List(it->second.floats.get()));
    Ref tuple = floats_tuple(values, n);
    Ref list = Ref::checked(PySequence_List(tuple.get()));
    if (it != rows_.end()) {
      held_ -= it->second.bits.size();
      rows_.erase(it);
    }
    make_room(n);
    rows_.emplace(h, Row{std::vector<float>(values, values + n), std::move(tuple)});
    held_ += n;
    return list;
  }

  // The rows a store read hands over at once (`read(visit)`, see
  // EmbeddingCache::get_all_at_once) as a list of n new lists, each of the
  // floats of a row that never changes (see list_for below); nullopt when
  // the read gives nothing. Under the store's lock only the rows not held
  // yet are copied; then the lists are made, which is mostly waiting for
  // memory: each row's objects are fetched a few rows ahead.
  template <class Read>
  std::optional<Ref> lists_at_once(std::size_t n, Read read) {
    // A row found in the table is kept alive by it, so its address names it
    // for the whole call: the table only grows meanwhile (a full table
    // starts over once the lists are made).
    std::vector<const std::vector<float>*> ids(n);
    std::vector<const Held*> held(n, nullptr);
    std::vector<std::shared_ptr<const std::vector<float>>> fresh(n);
    bool whole = false;
    const bool got = read([&](std::span<const std::shared_ptr<const std::vector<float>>* const> rows) {
      if (rows.size() != n) return;
      constexpr std::size_t kAhead = 4;
      for (std::size_t i = 0; i < kAhead && i < n; ++i) by_row_.prefetch(rows[i]->get());
      for (std::size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) by_row_.prefetch(rows[i + kAhead]->get());
        ids[i] = rows[i]->get();
        held[i] = by_row_.find(ids[i]);
        if (!held[i]) fresh[i] = *rows[i];
      }
      whole = true;
    });
    if (!got || !whole) return std::nullopt;
    constexpr std::size_t kAhead = 2;
    for (std::size_t i = 0; i < kAhead && i < n; ++i)
      if (held[i]) held[i]->prefetch();
    std::optional<bool> fits;  // the whole result within the bound; asked at the first new row
    std::size_t layout = by_row_.layout();
    GcPause pause;
    Ref out = Ref::steal(must(PyList_New(static_cast<Py_ssize_t>(n))));
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kAhead < n && held[i + kAhead]) held[i + kAhead]->prefetch();
      Ref item;
      if (held[i]) {
        item = Ref::checked(PySequence_List(held[i]->floats.get()));
      } else {
        if (!fits) {
          std::size_t total = 0;
          for (std::size_t j = 0; j < n; ++j) total += held[j] ? held[j]->row->size() : fresh[j]->size();
          fits = total <= kMaxHeld;
        }
        // A result past the table's bound would only churn it.
        item = *fits ? keep(fresh[i]) : floats_to_list(fresh[i]->data(), fresh[i]->size());
        if (by_row_.layout() != layout) {
          // The table grew: its entries moved.
          for (std::size_t j = i + 1; j < n; ++j)
            if (held[j]) held[j] = by_row_.find(ids[j]);
          layout = by_row_.layout();
        }
      }
      PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    if (full_) {
      full_ = false;
      start_over();
    }
    return out;
  }

  // Floats held at most, about 36 MiB with their objects.
  static constexpr std::size_t kMaxHeld = std::size_t{1} << 20;

 private:
  // The tuple never leaves this table and floats never change, so its items
  // keep the bits of `bits`; comparing those bytes (-0.0 and NaN payloads
  // apart) is comparing the objects.
  struct Row {
    std::vector<float> bits;
    Ref floats;
  };

  // A stored row and the tuple of its float objects, made once and shared
  // for as long as this table keeps the row, which also keeps the row's
  // address from being reused.
  struct Held {
    std::shared_ptr<const std::vector<float>> row;
    Ref floats;
    // Where the tuple and its floats lie (the floats only when made side by
    // side): fetched ahead, a hint only.
    const char* items_at = nullptr;
    std::size_t items_span = 0;
    const char* floats_at = nullptr;
    std::size_t floats_span = 0;

    // Inlined where asked for: as a call of its own the compiler sees a
    // function without effects and drops it.
    [[gnu::always_inline]] void prefetch() const {
      for (std::size_t at = 0; at < items_span; at += 64) __builtin_prefetch(items_at + at);
      for (std::size_t at = 0; at < floats_span; at += 64) __builtin_prefetch(floats_at + at);
    }
  };

  // Held rows by identity, open addressing: a row's slot follows from its
  // address alone, so it can be fetched before it is read.
  class ByRow {
   public:
    const Held* find(const std::vector<float>* key) const {
      if (used_ == 0) return nullptr;
      for (std::size_t i = index(key);; i = (i + 1) & mask()) {
        const Held& h = slots_[i];
        if (h.row.get() == key) return &h;
        if (!h.row) return nullptr;
      }
    }
    [[gnu::always_inline]] void prefetch(const std::vector<float>* key) const {
      if (used_ > 0) __builtin_prefetch(&slots_[index(key)]);
    }
    void insert(Held held) {
      if (2 * (used_ + 1) > slots_.size()) grow();
      std::size_t i = index(held.row.get());
      while (slots_[i].row) i = (i + 1) & mask();
      slots_[i] = std::move(held);
      ++used_;
    }
    void clear() {
      slots_.clear();
      used_ = 0;
      ++layout_;
    }
    // Changes whenever entries move.
    std::size_t layout() const { return layout_; }

   private:
    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t index(const void* key) const {
      const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
      return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> 32) & mask();
    }
    void grow() {
      std::vector<Held> old = std::move(slots_);
      slots_ = std::vector<Held>(old.empty() ? 64 : 2 * old.size());
      used_ = 0;
      ++layout_;
      for (Held& h : old)
        if (h.row) insert(std::move(h));
    }
    std::vector<Held> slots_;
    std::size_t used_ = 0;
    std::size_t layout_ = 0;
  };

  // A new list of the floats of `row`, a stored row that never changes and
  // is not in the table: its float objects are kept there while it has room,
  // else full_ asks to start over once the call's lists are made.
  Ref keep(const std::shared_ptr<const std::vector<float>>& row) {
    const std::size_t n = row->size();
    if (n == 0 || n > kMaxHeld) return floats_to_list(row->data(), n);
    // The same row twice in one call: kept by the first.
    if (const Held* h = by_row_.find(row.get())) return Ref::checked(PySequence_List(h->floats.get()));
    if (held_ + n > kMaxHeld) {
      full_ = true;
      return floats_to_list(row->data(), n);
    }
    Held held{row, floats_tuple(row->data(), n)};
    held.items_at = reinterpret_cast<const char*>(held.floats.get());
    held.items_span = 32 + 8 * n;
    std::uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto at = reinterpret_cast<std::uintptr_t>(PyTuple_GetItem(held.floats.get(), static_cast<Py_ssize_t>(i)));
      lo = std::min(lo, at);
      hi = std::max(hi, at);
    }
    if (hi - lo <= 64 * n) {
      held.floats_at = reinterpret_cast<const char*>(lo);
      held.floats_span = hi - lo + 32;
    }
    Ref list = Ref::checked(PySequence_List(held.floats.get()));
    by_row_.insert(std::move(held));
    held_ += n;
    return list;
  }

  static Ref floats_tuple(const float* values, std::size_t n) {
    Ref tuple = Ref::steal(must(PyTuple_New(static_cast<Py_ssize_t>(n))));
    for (std::size_t i = 0; i < n; ++i)
      PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), must(PyFloat_FromDouble(static_cast<double>(values[i]))));
    return tuple;
  }

  // Past the bound both tables start over.
  void make_room(std::size_t n) {
    if (held_ + n > kMaxHeld) start_over();
  }
  void start_over() {
    rows_.clear();
    by_row_.clear();
    held_ = 0;
  }

  std::unordered_map<std::uint64_t, Row> rows_;
  ByRow by_row_;
  std::size_t held_ = 0;
  bool full_ = false;
};

namespace {

// The rows as a list of lists, their floats shared through `shared` when
// the result fits its bound; a larger one is built as any float rows are.
Ref shared_rows_to_py(SharedRows& shared, std::vector<std::vector<float>>&& rows) {
  std::size_t total = 0;
  for (const auto& r : rows) total += r.size();
  if (total > SharedRows::kMaxHeld) return float_rows_to_py(std::move(rows));
  GcPause pause;
  Ref list = Ref::steal(must(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
  for (std::size_t i = 0; i < rows.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), shared.list_for(rows[i].data(), rows[i].size()).release());
  return list;
}

constexpr const char* kModule = "quorvane.cache";

Ref memory_embedding_cache_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("MemoryEmbeddingCache.__new__", {"max_capacity", "ttl_s"}, 0);
  auto a = sig.bind(args, kwargs);
  const std::uint64_t capacity = a.given(0) ? a.convert(0, to_u64) : 100000;
  const std::optional<std::uint64_t> ttl = a.convert_opt(1, to_u64);
  cache::EmbeddingCachePtr store;
  if (!ttl) {
    store = cache::build_embedding_memory_cache(capacity);
  } else {
    try {
      store = cache::build_embedding_memory_cache_with_ttl(capacity, *ttl, 0);
    } catch (const par::TimeToLiveTooLong& e) {
      // Bad input is the caller's to fix, not an internal fault.
      throw_value_error(e.what());
    }
  }
  return init_class_object(MemoryEmbeddingCacheObject{std::move(store)}, type);
}

Ref memory_embedding_cache_repr(PyObject* self) {
  borrow_ref<MemoryEmbeddingCacheObject>(self);
  return str_from("MemoryEmbeddingCache()");
}

Ref sqlite_embedding_cache_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SqliteEmbeddingCache.__new__", {"path"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string path = a.convert(0, to_string);
  return init_class_object(SqliteEmbeddingCacheObject{cache::open_sqlite_embedding_cache(path)}, type);
}

Ref sqlite_embedding_cache_in_memory(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("in_memory", {}, 0);
  sig.bind(args, kwargs);
  return new_class_object(SqliteEmbeddingCacheObject{cache::open_sqlite_embedding_cache(std::nullopt)});
}

Ref sqlite_embedding_cache_repr(PyObject* self) {
  borrow_ref<SqliteEmbeddingCacheObject>(self);
  return str_from("SqliteEmbeddingCache()");
}

template <class T>
Call embedding_cache_clear(PyObject* self) {
  cache::EmbeddingCachePtr store = borrow_ref<T>(self)->store;
  auto op = store->clear();
  return Call::wait_none(std::move(op)).keep(std::move(store));
}

// ---------------------------------------------------------------------------
// CachedEmbeddings

std::optional<cache::EmbeddingCachePtr> embedding_store_from_py(PyObject* obj) {
  if (auto memory = try_borrow_ref<MemoryEmbeddingCacheObject>(obj)) return (*memory)->store;
  if (auto sqlite = try_borrow_ref<SqliteEmbeddingCacheObject>(obj)) return (*sqlite)->store;
  return std::nullopt;
}

template <class T>
std::optional<core::EmbeddingsPtr> take_provider(PyObject* obj) {
  if (auto me = try_borrow_ref<T>(obj)) return core::EmbeddingsPtr((*me)->inner);
  return std::nullopt;
}

// Only the providers themselves: no wrapper and no CachedEmbeddings.
constexpr std::array kProviders = {
    &take_provider<FunctionEmbeddingsObject>, &take_provider<OpenAIEmbeddingsObject>,
    &take_provider<CohereEmbeddingsObject>,   &take_provider<VoyageEmbeddingsObject>,
    &take_provider<GeminiEmbeddingsObject>,   &take_provider<BedrockEmbeddingsObject>,
    &take_provider<JinaEmbeddingsObject>,
};

Ref cached_embeddings_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("CachedEmbeddings.__new__", {"embeddings", "cache"}, 2);
  auto a = sig.bind(args, kwargs);
  std::optional<cache::EmbeddingCachePtr> store = embedding_store_from_py(a.raw(1));
  if (!store) throw_type_error("cache must be MemoryEmbeddingCache or SqliteEmbeddingCache");
  std::optional<core::EmbeddingsPtr> provider;
  for (auto take : kProviders) {
    provider = take(a.raw(0));
    if (provider) break;
  }
  if (!provider)
    throw_type_error(
        "embeddings must be FunctionEmbeddings, OpenAIEmbeddings, CohereEmbeddings, VoyageEmbeddings, "
        "GeminiEmbeddings, BedrockEmbeddings, or JinaEmbeddings");
  CachedEmbeddingsObject value;
  value.name = std::string((*provider)->name());
  value.dimensions = (*provider)->dimensions();
  value.inner = std::make_shared<cache::CachedEmbeddings>(std::move(*provider), std::move(*store));
  value.rows = std::make_shared<SharedRows>();
  return init_class_object(std::move(value), type);
}

Ref cached_embeddings_name(PyObject* self) { return str_from(borrow_ref<CachedEmbeddingsObject>(self)->name); }

Ref cached_embeddings_dimensions(PyObject* self) {
  return uint_from(borrow_ref<CachedEmbeddingsObject>(self)->dimensions);
}

// Every row from the store at once, on this thread with the lock held, when
// `texts` is an exact list or tuple of exact str and the store holds the
// rows of them all; nullopt (nothing raised) sends the caller the full way.
std::optional<Ref> rows_at_once(const CachedEmbeddingsObject& me, SharedRows& shared, PyObject* texts) {
  const auto* cached = dynamic_cast<const cache::CachedEmbeddings*>(me.inner.get());
  const bool list = PyList_CheckExact(texts);
  if (!cached || !cached->answers_at_once() || (!list && !PyTuple_CheckExact(texts))) return std::nullopt;
  const Py_ssize_t n = list ? PyList_Size(texts) : PyTuple_Size(texts);
  if (n <= 0) return std::nullopt;
  std::vector<std::string_view> views;
  views.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = list ? PyList_GetItem(texts, i) : PyTuple_GetItem(texts, i);
    if (!PyUnicode_CheckExact(item)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(item, &size);
    if (!text) {
      PyErr_Clear();  // a lone surrogate: the full way raises it
      return std::nullopt;
    }
    views.emplace_back(text, static_cast<std::size_t>(size));
  }
  // No Python code runs from here: the views stay valid.
  return shared.lists_at_once(views.size(), [&](const cache::EmbeddingCache::RowsVisit& visit) {
    return cached->rows_at_once(views, visit);
  });
}

Call cached_embeddings_embed_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("CachedEmbeddings.embed_query", {"text"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string text = a.convert(0, to_string);
  auto me = borrow_ref<CachedEmbeddingsObject>(self);
  // A stored row is read right here, as embed_documents reads its rows: no
  // runtime work, so an awaited hit costs about what the sync one does.
  if (PyUnicode_CheckExact(a.raw(0))) {
    Ref one = Ref::checked(PyTuple_Pack(1, a.raw(0)));
    if (std::optional<Ref> hit = rows_at_once(*me, *me->rows, one.get()))
      return Call::ready(Ref::borrow(PyList_GetItem(hit->get(), 0)));
  }
  core::EmbeddingsPtr inner = me->inner;
  std::shared_ptr<SharedRows> shared = me->rows;
  auto op = inner->embed_query(std::move(text));
  return Call::wait(std::move(op), [shared](core::Vector& v) { return shared->list_for(v.data(), v.size()); })
      .keep(std::move(inner))
      .keep(std::move(me));
}

Call cached_embeddings_embed_documents(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("CachedEmbeddings.embed_documents", {"texts"}, 1);
  auto a = sig.bind(args, kwargs);
  {
    auto me = borrow_ref<CachedEmbeddingsObject>(self);
    if (std::optional<Ref> hit = rows_at_once(*me, *me->rows, a.raw(0))) return Call::ready(std::move(*hit));
  }
  std::vector<std::string> texts = a.convert(0, strings_from_py_sequence);
  auto me = borrow_ref<CachedEmbeddingsObject>(self);
  core::EmbeddingsPtr inner = me->inner;
  std::shared_ptr<SharedRows> shared = me->rows;
  auto op = inner->embed_documents(std::move(texts));
  return Call::wait(std::move(op),
                    [shared](std::vector<core::Vector>& rows) { return shared_rows_to_py(*shared, std::move(rows)); })
      .keep(std::move(inner))
      .keep(std::move(me));
}

Ref cached_embeddings_repr(PyObject* self) {
  auto me = borrow_ref<CachedEmbeddingsObject>(self);
  return str_from("CachedEmbeddings(model='" + me->name + "', dimensions=" + std::to_string(me->dimensions) + ")");
}

constexpr const char* kMemoryEmbeddingCacheDoc =
    "In-memory LRU cache for embedding vectors. TTL optional. Pair with\n"
    "`CachedEmbeddings` to wrap any embeddings provider with read-through\n"
    "caching keyed on `(model, text)`.";

constexpr const char* kSqliteEmbeddingCacheDoc =
    "SQLite-backed embedding cache. Durable across process restarts \xe2\x80\x94 indexing\n"
    "jobs that span multiple runs get the full cost savings. Pair with\n"
    "`CachedEmbeddings` to wrap any embeddings provider.\n"
    "\n"
    "`path` = file path (creates+opens with WAL journal); use `in_memory()`\n"
    "staticmethod for ephemeral testing. Same `EmbeddingCache` trait as\n"
    "`MemoryEmbeddingCache`, so they're interchangeable behind `CachedEmbeddings`.";

constexpr const char* kCachedEmbeddingsDoc =
    "Wraps any embeddings provider with read-through caching. Cache is keyed\n"
    "on `(provider.name, text)` so swapping providers cleanly invalidates.\n"
    "`embed_documents` only sends MISSES to the inner provider \xe2\x80\x94 agents and\n"
    "indexing pipelines reliably re-embed corpora that mostly didn't change.";

}  // namespace

template <>
ClassDef& class_def<MemoryEmbeddingCacheObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<MemoryEmbeddingCacheObject>("MemoryEmbeddingCache", kModule,
                                                        "(max_capacity=100000, ttl_s=None)", kMemoryEmbeddingCacheDoc);
    c.slots = {slot_new<memory_embedding_cache_new>(), slot_repr<memory_embedding_cache_repr>()};
    c.methods = {waiting_noargs<embedding_cache_clear<MemoryEmbeddingCacheObject>>("clear", "clear($self)\n--\n\n"
        "Remove every entry.\n"
        "\n"
        "Raises:\n"
        "    RuntimeError: the store call failed.")};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<SqliteEmbeddingCacheObject>() {
  static ClassDef d = [] {
    ClassDef c =
        make_class<SqliteEmbeddingCacheObject>("SqliteEmbeddingCache", kModule, "(path)", kSqliteEmbeddingCacheDoc);
    c.slots = {slot_new<sqlite_embedding_cache_new>(), slot_repr<sqlite_embedding_cache_repr>()};
    c.methods = {
        static_method<sqlite_embedding_cache_in_memory>(
            "in_memory", "in_memory()\n--\n\nOpen an in-memory SQLite cache \xe2\x80\x94 for tests. Not durable."),
        waiting_noargs<embedding_cache_clear<SqliteEmbeddingCacheObject>>("clear", "clear($self)\n--\n\n"
            "Remove every entry.\n"
            "\n"
            "Raises:\n"
            "    RuntimeError: the store call failed.")};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<CachedEmbeddingsObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<CachedEmbeddingsObject>("CachedEmbeddings", kModule, "(embeddings, cache)",
                                                    kCachedEmbeddingsDoc);
    c.slots = {slot_new<cached_embeddings_new>(), slot_repr<cached_embeddings_repr>()};
    c.methods = {waiting<cached_embeddings_embed_query>("embed_query", "embed_query($self, text)\n--\n\n"
        "Embed one text, from the cache when it holds the vector, else through the\n"
        "inner provider (the answer is then stored).\n"
        "\n"
        QV_DOC_EMBED_QUERY
        "\n"
        "Raises:\n"
        "    RuntimeError: the inner provider or the cache failed."),
                 waiting<cached_embeddings_embed_documents>("embed_documents", "embed_documents($self, texts)\n--\n\n"
                     "Embed a batch; only the texts the cache lacks go to the inner provider,\n"
                     "and their vectors are stored.\n"
                     "\n"
                     QV_DOC_EMBED_DOCUMENTS
                     "\n"
                     "Raises:\n"
                     "    RuntimeError: the inner provider or the cache failed.")};
    c.getters = {getter<cached_embeddings_name>("name"), getter<cached_embeddings_dimensions>("dimensions")};
    return c;
  }();
  return d;
}

}  // namespace qv::py
