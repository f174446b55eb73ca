#include "py/retrieval_retrievers.hpp"

#include <array>
#include <optional>
#include <utility>

#include "json/writer.hpp"
#include "py/doc_text.hpp"
#include "py/frame/builders.hpp"
#include "py/retriever_arg.hpp"
#include "py/embeddings.hpp"
#include "py/retrieval.hpp"
#include "py/splitters.hpp"
#include "retrieval/ensemble.hpp"
#include "retrieval/hybrid.hpp"
#include "retrieval/mmr_retriever.hpp"
#include "retrieval/multi_vector.hpp"
#include "retrieval/parent.hpp"
#include "retrieval/race.hpp"
#include "retrieval/rerank.hpp"
#include "retrieval/time_weighted.hpp"
#include "retrieval/transformers.hpp"

namespace qv::py {

namespace asio = boost::asio;

Call run_retrieve(const retrieval::RetrieverPtr& retriever, std::string query, std::uint64_t k) {
  auto run = [](retrieval::RetrieverPtr r, std::string q, std::uint64_t k) -> asio::awaitable<std::vector<core::Document>> {
    std::vector<core::Document> docs = co_await r->retrieve(q, k);
    co_return docs;
  };
  return Call::wait(run(retriever, std::move(query), k),
                    [](std::vector<core::Document>& docs) { return scored_documents_to_py(std::move(docs)); });
}

namespace {

constexpr const char* kModule = "quorvane.retrieval";

std::string f32_text(float v) {
  std::string out;
  json::append_f32_positional(out, v);
  return out;
}

std::optional<std::uint64_t> opt_u64_arg(const Signature::Args& a, std::size_t i) {
  return a.convert_opt(i, to_u64);
}

float f32_arg(const Signature::Args& a, std::size_t i, float fallback) {
  return a.given(i) ? a.convert(i, to_f32) : fallback;
}

// Children of a fusion class, each from its class's own fixed list.
template <std::size_t N>
std::vector<retrieval::RetrieverPtr> children_from(PyObject* list, const std::array<ClassRow<retrieval::RetrieverPtr>, N>& rows,
                                                   const char* message) {
  std::vector<retrieval::RetrieverPtr> out;
  const Py_ssize_t n = PyList_Size(list);
  for (Py_ssize_t i = 0; i < n && i < PyList_Size(list); ++i) {
    PyObject* item = PyList_GetItem(list, i);
    out.push_back(from_rows_or_throw<retrieval::RetrieverPtr>(item, rows, message));
  }
  return out;
}

// ---- VectorRetriever ----

Ref vector_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("VectorRetriever.__new__", {"embeddings", "store"}, 2);
  auto a = sig.bind(args, kwargs);
  core::EmbeddingsPtr embeddings = retriever_embeddings_from_py(a.raw(0));
  retrieval::VectorStorePtr store = retriever_store_from_py(a.raw(1));
  auto native = std::make_shared<retrieval::VectorRetriever>(std::move(embeddings), std::move(store));
  return init_class_object(VectorRetrieverObject{std::move(native)}, type);
}

constexpr const char* kVectorDoc =
    "Dense retriever \xe2\x80\x94 embed query via `Embeddings`, search a `VectorStore`.\n"
    "Accepts `MemoryVectorStore`, `HnswVectorStore`, `QdrantVectorStore`, or `PgVectorStore`.";

// ---- Bm25Index ----

Ref bm25_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("Bm25Index.__new__", {}, 0);
  sig.bind(args, kwargs);
  return init_class_object(Bm25IndexObject{std::make_shared<retrieval::Bm25Index>()}, type);
}

constexpr const char* kBm25AddDoc =
    "add($self, docs)\n--\n\n"
    "Add documents to the index; a document without an `id` gets one.\n"
    "\n"
    "Args:\n" QV_DOC_DOCS_ARG
    "\n"
    "Raises:\n"
    "    ValueError: a document dict is malformed.";
constexpr const char* kBm25SearchDoc =
    "search($self, query, k)\n--\n\n"
    "Rank the indexed documents against a query by BM25; documents sharing no\n"
    "term with the query are left out.\n"
    "\n" QV_DOC_QUERY_K_ARGS
    "\n"
    "Returns:\n"
    "    List of document dicts (`content`, `id`, `score`, `metadata`), best first.";

// Indexing and search are CPU work that grows with the corpus: a small one
// is done at once, a larger one is a blocking job (on the pool for a twin).
constexpr std::size_t kBm25AddAtOnceBytes = 4096;
constexpr std::uint64_t kBm25SearchAtOnceDocs = 10'000;

Call bm25_add(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("add", {"docs"}, 1);
  auto a = sig.bind(args, kwargs);
  Shared<Bm25IndexObject> me = borrow_ref<Bm25IndexObject>(self);
  PyObject* list = list_arg(a, 0);
  std::vector<core::Document> docs = documents_from_py(list);
  std::size_t bytes = 0;
  for (const core::Document& d : docs) bytes += d.content.size();
  std::shared_ptr<retrieval::Bm25Index> index = me->retriever;
  return cpu_call(bytes <= kBm25AddAtOnceBytes,
                  [index = std::move(index), docs = std::move(docs)]() mutable { index->add(std::move(docs)); },
                  [] { return none(); })
      .keep(std::move(me));
}

Call bm25_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("search", {"query", "k"}, 2);
  auto a = sig.bind(args, kwargs);
  Shared<Bm25IndexObject> me = borrow_ref<Bm25IndexObject>(self);
  std::string query = a.convert(0, to_string);
  const std::uint64_t k = a.convert(1, to_u64);
  std::shared_ptr<retrieval::Bm25Index> index = me->retriever;
  const bool small = index->len() <= kBm25SearchAtOnceDocs;
  return cpu_call(small, [index = std::move(index), query = std::move(query), k] { return index->search(query, k); },
                  [](std::vector<core::Document>& docs) { return scored_documents_to_py(std::move(docs)); })
      .keep(std::move(me));
}

Py_ssize_t bm25_len(PyObject* self) {
  return static_cast<Py_ssize_t>(borrow_ref<Bm25IndexObject>(self)->retriever->len());
}

Ref bm25_repr(PyObject* self) {
  return str_from("Bm25Index(docs=" + std::to_string(borrow_ref<Bm25IndexObject>(self)->retriever->len()) + ")");
}

constexpr const char* kBm25Doc =
    "In-process BM25 keyword index; a search releases the interpreter lock and scores in parallel.";

// ---- RerankingRetriever ----


Ref reranking_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("RerankingRetriever.__new__", {"base", "reranker", "over_fetch_k"}, 2);
  auto a = sig.bind(args, kwargs);
  retrieval::RetrieverPtr base = a.convert(0, [](PyObject* o) { return retrieval::RetrieverPtr(borrow_ref<VectorRetrieverObject>(o)->retriever); });
  std::optional<std::uint64_t> over_fetch = opt_u64_arg(a, 2);
  retrieval::RerankerPtr reranker = reranker_from_py(a.raw(1));
  auto native = std::make_shared<retrieval::RerankingRetriever>(std::move(base), std::move(reranker), over_fetch);
  return init_class_object(RerankingRetrieverObject{std::move(native)}, type);
}

constexpr const char* kRerankingDoc =
    "Two-stage retriever: pull `over_fetch_k` candidates from a base, then\n"
    "rerank-narrow to `k`. Standard cross-encoder pattern for production RAG.";

// ---- HybridRetriever ----

const std::array kHybridChildRows = {
    retriever_row<VectorRetrieverObject>(),
    retriever_row<RerankingRetrieverObject>(),
    retriever_row<Bm25IndexObject>(),
};

Ref hybrid_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("HybridRetriever.__new__", {"children", "rrf_k", "per_child_k"}, 1);
  auto a = sig.bind(args, kwargs);
  PyObject* list = list_arg(a, 0);
  const float rrf_k = f32_arg(a, 1, 60.0f);
  std::optional<std::uint64_t> per_child = opt_u64_arg(a, 2);
  if (PyList_Size(list) < 2) throw_value_error("HybridRetriever needs at least 2 children");
  auto children = children_from(list, kHybridChildRows, "each child must be VectorRetriever, RerankingRetriever, or Bm25Index");
  const std::size_t n = children.size();
  auto native = std::make_shared<retrieval::HybridRetriever>(std::move(children), rrf_k, per_child);
  return init_class_object(HybridRetrieverObject{std::move(native), n, rrf_k}, type);
}

Ref hybrid_repr(PyObject* self) {
  Shared<HybridRetrieverObject> me = borrow_ref<HybridRetrieverObject>(self);
  return str_from("HybridRetriever(children=" + std::to_string(me->children) + ", rrf_k=" + f32_text(me->rrf_k) + ")");
}

constexpr const char* kHybridDoc =
    "Hybrid retriever: fans out across its child retrievers concurrently and fuses\n"
    "their rankings by Reciprocal Rank Fusion. Accepts any mix of `VectorRetriever`,\n"
    "`RerankingRetriever` and `Bm25Index` children.";

// ---- EnsembleRetriever ----

const std::array kEnsembleChildRows = {
    retriever_row<VectorRetrieverObject>(),
    retriever_row<RerankingRetrieverObject>(),
    retriever_row<Bm25IndexObject>(),
    retriever_row<HybridRetrieverObject>(),
};

Ref ensemble_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("EnsembleRetriever.__new__", {"children", "weights", "rrf_k", "per_child_k"}, 1);
  auto a = sig.bind(args, kwargs);
  PyObject* list = list_arg(a, 0);
  std::optional<std::vector<float>> weights = a.convert_opt(1, floats_from_py_sequence);
  const float rrf_k = f32_arg(a, 2, 60.0f);
  std::optional<std::uint64_t> per_child = opt_u64_arg(a, 3);
  if (PyList_Size(list) < 2) throw_value_error("EnsembleRetriever needs at least 2 children");
  auto children = children_from(list, kEnsembleChildRows,
                                "each child must be VectorRetriever, RerankingRetriever, Bm25Index, or HybridRetriever");
  const std::size_t n = children.size();
  std::shared_ptr<retrieval::EnsembleRetriever> native;
  if (weights) {
    try {
      native = retrieval::EnsembleRetriever::with_weights(std::move(children), std::move(*weights));
    } catch (const Error& e) {
      throw_value_error(e.display());
    }
  } else {
    native = std::make_shared<retrieval::EnsembleRetriever>(std::move(children));
  }
  native->rrf_k = rrf_k;
  native->per_child_k = per_child;
  return init_class_object(EnsembleRetrieverObject{std::move(native), n, rrf_k}, type);
}

Ref ensemble_repr(PyObject* self) {
  Shared<EnsembleRetrieverObject> me = borrow_ref<EnsembleRetrieverObject>(self);
  return str_from("EnsembleRetriever(children=" + std::to_string(me->children) + ", rrf_k=" + f32_text(me->rrf_k) + ")");
}

constexpr const char* kEnsembleDoc =
    "Weighted Reciprocal Rank Fusion across child retrievers, fanned out concurrently.\n"
    "Like `HybridRetriever`, but each child carries a weight so a high-precision\n"
    "retriever can dominate a noisier one.\n"
    "\n"
    "`weights` must have the length of `children`; `weights=None` gives equal weights\n"
    "(the same as a `HybridRetriever`). A weight of 0.0 silences a branch.\n"
    "\n"
    "Example:\n"
    "    ens = EnsembleRetriever([dense, Bm25Index()], weights=[0.7, 0.3])\n"
    "    docs = ens.retrieve(\"query\", k=5)";

// ---- RaceRetriever ----

Ref race_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("RaceRetriever.__new__", {"children"}, 1);
  auto a = sig.bind(args, kwargs);
  PyObject* list = list_arg(a, 0);
  if (PyList_Size(list) == 0) throw_value_error("RaceRetriever needs at least one child");
  std::vector<retrieval::RetrieverPtr> children;
  const Py_ssize_t n = PyList_Size(list);
  for (Py_ssize_t i = 0; i < n && i < PyList_Size(list); ++i) children.push_back(retriever_from_py(PyList_GetItem(list, i)));
  const std::size_t count = children.size();
  auto native = std::make_shared<retrieval::RaceRetriever>(std::move(children));
  return init_class_object(RaceRetrieverObject{std::move(native), count}, type);
}

Ref race_repr(PyObject* self) {
  return str_from("RaceRetriever(children=" + std::to_string(borrow_ref<RaceRetrieverObject>(self)->children) + ")");
}

constexpr const char* kRaceDoc =
    "Queries several retrievers at once: the first success wins and the others are cancelled.";

// ---- shared conversions of the parent, multi-vector and time-weighted classes ----

constexpr const char* kQuorvaneEmbeddings = "embeddings must be a quorvane Embeddings type";
constexpr const char* kStoreSlashes =
    "vector_store must be MemoryVectorStore / HnswVectorStore / QdrantVectorStore / PgVectorStore / "
    "ChromaVectorStore / WeaviateVectorStore";

retrieval::DocStorePtr parent_store_arg(const Signature::Args& a, std::size_t i) {
  return a.convert(i, [](PyObject* o) { return retrieval::DocStorePtr(borrow_ref<MemoryDocStoreObject>(o)->store); });
}

Ref str_list(const std::vector<std::string>& items) {
  Ref out = new_list();
  for (const std::string& s : items) list_append(out.get(), str_from(s).get());
  return out;
}

// ---- ParentDocumentRetriever ----

struct ParentNative {
  std::shared_ptr<retrieval::ParentDocumentRetriever> native;
};

splitters::ChildSplitterPtr child_splitter_arg(PyObject* obj) {
  if (is_instance_of(obj, class_def<RecursiveCharacterSplitterObject>())) return extract_recursive_character_splitter_ref(obj);
  if (is_instance_of(obj, class_def<MarkdownHeaderSplitterObject>())) return extract_markdown_header_splitter_ref(obj);
  if (is_instance_of(obj, class_def<HtmlHeaderSplitterObject>())) return extract_html_header_splitter_ref(obj);
  throw_type_error("child_splitter must be one of RecursiveCharacterSplitter, MarkdownHeaderSplitter, HtmlHeaderSplitter");
}

Ref parent_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("ParentDocumentRetriever.__new__",
                             {"child_splitter", "vector_store", "embeddings", "parent_store", "child_k_factor"}, 4);
  auto a = sig.bind(args, kwargs);
  retrieval::DocStorePtr parents = parent_store_arg(a, 3);
  const std::uint64_t factor = a.given(4) ? a.convert(4, to_u64) : 4;
  splitters::ChildSplitterPtr splitter = child_splitter_arg(a.raw(0));
  retrieval::VectorStorePtr store = retriever_store_from_py_as(a.raw(1), kStoreSlashes);
  core::EmbeddingsPtr embeddings = retriever_embeddings_from_py_as(a.raw(2), kQuorvaneEmbeddings);
  auto native = std::make_shared<retrieval::ParentDocumentRetriever>(std::move(splitter), std::move(store),
                                                                     std::move(embeddings), std::move(parents), factor);
  return init_class_object(ParentDocumentRetrieverObject{std::move(native)}, type);
}

Call parent_index(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("index_documents", {"docs"}, 1);
  auto a = sig.bind(args, kwargs);
  Shared<ParentDocumentRetrieverObject> me = borrow_ref<ParentDocumentRetrieverObject>(self);
  std::vector<core::Document> docs = documents_from_py(list_arg(a, 0));
  auto native = std::static_pointer_cast<retrieval::ParentDocumentRetriever>(me->retriever);
  auto run = [](std::shared_ptr<retrieval::ParentDocumentRetriever> r,
                std::vector<core::Document> d) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> ids = co_await r->index_documents(std::move(d));
    co_return ids;
  };
  return Call::wait(run(std::move(native), std::move(docs)), &str_list).keep(std::move(me));
}

constexpr const char* kParentDoc =
    "ParentDocumentRetriever \xe2\x80\x94 embed small chunks for precision, return\n"
    "large parents for context.\n"
    "\n"
    "```python\n"
    "retriever = ParentDocumentRetriever(\n"
    "    RecursiveCharacterSplitter(chunk_size=200),\n"
    "    MemoryVectorStore(),\n"
    "    embeddings,\n"
    "    MemoryDocStore(),\n"
    ")\n"
    "retriever.index_documents(docs)\n"
    "retriever.retrieve(\"query\", k=2)  # full parent documents\n"
    "```";

// ---- MultiVectorRetriever ----

struct MultiVectorFields {
  std::uint64_t factor;
};

std::vector<retrieval::MultiVectorItem> multi_vector_items(PyObject* list) {
  std::vector<retrieval::MultiVectorItem> items;
  const Py_ssize_t n = PyList_Size(list);
  for (Py_ssize_t i = 0; i < n && i < PyList_Size(list); ++i) {
    PyObject* item = PyList_GetItem(list, i);
    if (!PyDict_Check(item)) throw_value_error("each item must be a dict {parent, perspectives}");
    Ref hold = Ref::borrow(item);
    retrieval::MultiVectorItem out;
    PyObject* parent = PyDict_GetItemString(item, "parent");
    if (!parent) throw_value_error("missing 'parent' key");
    if (PyUnicode_Check(parent)) {
      out.parent.content = to_string(parent);
    } else if (PyDict_Check(parent)) {
      Ref one = new_list();
      list_append(one.get(), parent);
      out.parent = std::move(documents_from_py(one.get()).front());
    } else {
      throw_type_error("parent must be a str or doc dict");
    }
    PyObject* perspectives = PyDict_GetItemString(item, "perspectives");
    if (!perspectives) throw_value_error("missing 'perspectives' key");
    if (!PyList_Check(perspectives)) throw_value_error("'perspectives' must be a list of str");
    out.perspectives = strings_from_py_list(perspectives);
    items.push_back(std::move(out));
  }
  return items;
}

Ref multi_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("MultiVectorRetriever.__new__",
                             {"vector_store", "embeddings", "parent_store", "child_k_factor", "embed_chunk_size",
                              "embed_concurrency"},
                             3);
  auto a = sig.bind(args, kwargs);
  retrieval::DocStorePtr parents = parent_store_arg(a, 2);
  const std::uint64_t factor = a.given(3) ? a.convert(3, to_u64) : 4;
  const std::uint64_t chunk = a.given(4) ? a.convert(4, to_u64) : 1024;
  const std::uint64_t concurrency = a.given(5) ? a.convert(5, to_u64) : 4;
  retrieval::VectorStorePtr store = retriever_store_from_py_as(a.raw(0), kStoreSlashes);
  core::EmbeddingsPtr embeddings = embeddings_from_py(a.raw(1));
  auto native = std::make_shared<retrieval::MultiVectorRetriever>(std::move(store), std::move(embeddings),
                                                                  std::move(parents), factor, chunk, concurrency);
  return init_class_object(MultiVectorRetrieverObject{std::move(native), std::max<std::uint64_t>(factor, 1)}, type);
}

Call multi_index(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("index", {"items"}, 1);
  auto a = sig.bind(args, kwargs);
  Shared<MultiVectorRetrieverObject> me = borrow_ref<MultiVectorRetrieverObject>(self);
  std::vector<retrieval::MultiVectorItem> items = multi_vector_items(list_arg(a, 0));
  auto native = std::static_pointer_cast<retrieval::MultiVectorRetriever>(me->retriever);
  auto run = [](std::shared_ptr<retrieval::MultiVectorRetriever> r,
                std::vector<retrieval::MultiVectorItem> items) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> ids = co_await r->index(std::move(items));
    co_return ids;
  };
  return Call::wait(run(std::move(native), std::move(items)), &str_list).keep(std::move(me));
}

Ref multi_repr(PyObject* self) {
  return str_from("MultiVectorRetriever(child_k_factor=" +
                  std::to_string(borrow_ref<MultiVectorRetrieverObject>(self)->child_k_factor) + ")");
}

constexpr const char* kMultiIndexDoc =
    "index($self, items)\n--\n\n"
    "Store parents and index each under its perspectives.\n"
    "\n"
    "Args:\n"
    "    items: list of dicts `{\"parent\": str or document dict,\n"
    "        \"perspectives\": list of str}`.\n"
    "\n"
    "Returns:\n"
    "    The parents' ids, in order.\n"
    "\n"
    "Raises:\n"
    "    ValueError: an item lacks `parent` or `perspectives`.\n"
    "    TypeError: a parent is neither a str nor a document dict.\n"
    "    RuntimeError: embedding or storing failed.";

constexpr const char* kMultiDoc =
    "Multi-vector retriever: index each parent under several caller-written\n"
    "perspectives (summaries, hypothetical questions, raw chunks, key entities \xe2\x80\x94\n"
    "typically produced by a chat model with structured output) and return the\n"
    "parent when a query matches any of them. Unlike ParentDocumentRetriever,\n"
    "which derives children with a splitter, the caller supplies them. Embedding\n"
    "fans out in concurrent chunks.\n"
    "\n"
    "```python\n"
    "mv = MultiVectorRetriever(MemoryVectorStore(), embeddings, MemoryDocStore())\n"
    "mv.index([{\"parent\": long_text, \"perspectives\": [summary, question1, question2]}])\n"
    "mv.retrieve(\"query\", k=2)\n"
    "```";

// ---- TimeWeightedRetriever ----

Ref time_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("TimeWeightedRetriever.__new__", {"embeddings", "store", "decay_rate", "over_fetch_factor"},
                             2);
  auto a = sig.bind(args, kwargs);
  const float decay = f32_arg(a, 2, 0.01f);
  const std::uint64_t factor = a.given(3) ? a.convert(3, to_u64) : 4;
  core::EmbeddingsPtr embeddings = retriever_embeddings_from_py_as(a.raw(0), kQuorvaneEmbeddings);
  retrieval::VectorStorePtr store = retriever_store_from_py_as(a.raw(1), "store must be a quorvane VectorStore type");
  auto native = std::make_shared<retrieval::TimeWeightedRetriever>(std::move(embeddings), std::move(store));
  native->set_decay_rate(decay);
  native->set_over_fetch_factor(factor);
  return init_class_object(TimeWeightedRetrieverObject{std::move(native)}, type);
}

Call time_add(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("add_documents", {"docs", "embeddings"}, 2);
  auto a = sig.bind(args, kwargs);
  Shared<TimeWeightedRetrieverObject> me = borrow_ref<TimeWeightedRetrieverObject>(self);
  PyObject* docs_list = list_arg(a, 0);
  PyObject* rows_list = list_arg(a, 1);
  std::vector<core::Document> docs = documents_from_py(docs_list);
  std::vector<std::vector<float>> rows;
  const Py_ssize_t start = PyList_Size(rows_list);
  for (Py_ssize_t i = 0; i < start && i < PyList_Size(rows_list); ++i) {
    Ref row = Ref::borrow(PyList_GetItem(rows_list, i));
    rows.push_back(floats_from_py_sequence(row.get()));
  }
  auto native = std::static_pointer_cast<retrieval::TimeWeightedRetriever>(me->retriever);
  auto run = [](std::shared_ptr<retrieval::TimeWeightedRetriever> r, std::vector<core::Document> d,
                std::vector<std::vector<float>> e) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> ids = co_await r->add_documents(std::move(d), std::move(e));
    co_return ids;
  };
  return Call::wait(run(std::move(native), std::move(docs), std::move(rows)), &str_list).keep(std::move(me));
}

Ref time_log(PyObject* self) {
  Shared<TimeWeightedRetrieverObject> me = borrow_ref<TimeWeightedRetrieverObject>(self);
  auto native = std::static_pointer_cast<retrieval::TimeWeightedRetriever>(me->retriever);
  Ref out = new_list();
  for (const auto& [id, ms] : native->access_log()) {
    Ref d = new_dict();
    dict_set_str(d.get(), "id", id);
    dict_set(d.get(), "last_accessed_ms", int_from(ms));
    list_append(out.get(), d.get());
  }
  return out;
}

constexpr const char* kTimeDoc =
    "Time-weighted retriever: ranks by\n"
    "`combined_score = similarity_score + (1 - decay_rate) ** hours_since_access`.\n"
    "Every retrieved document's `last_accessed` time moves to now, so frequently\n"
    "used documents stay near the top while unused ones fade.\n"
    "\n"
    "```python\n"
    "tw = TimeWeightedRetriever(embeddings, MemoryVectorStore(), decay_rate=0.01)\n"
    "tw.add_documents(docs, vectors)\n"
    "tw.retrieve(\"query\", k=5)\n"
    "```";

// ---- MaxMarginalRelevanceRetriever and the transformer functions ----

Ref mmr_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("MaxMarginalRelevanceRetriever.__new__", {"base", "embeddings", "fetch_k", "lambda_mult"},
                             2);
  auto a = sig.bind(args, kwargs);
  const std::uint64_t fetch_k = a.given(2) ? a.convert(2, to_u64) : 20;
  const double lambda = a.given(3) ? a.convert(3, to_f64) : 0.5;
  auto base = base_retriever_from_py(a.raw(0), kFullBaseList);
  if (!base) throw_type_error("base must be a quorvane Retriever");
  core::EmbeddingsPtr embeddings = embeddings_from_py(a.raw(1));
  const std::uint64_t stored_k = std::max<std::uint64_t>(fetch_k, 1);
  const float stored_lambda = std::min(1.0f, std::max(0.0f, static_cast<float>(lambda)));
  auto native =
      std::make_shared<retrieval::MaxMarginalRelevanceRetriever>(std::move(*base), std::move(embeddings), stored_k, stored_lambda);
  return init_class_object(MaxMarginalRelevanceRetrieverObject{std::move(native), stored_k, stored_lambda}, type);
}

Ref mmr_repr(PyObject* self) {
  Shared<MaxMarginalRelevanceRetrieverObject> me = borrow_ref<MaxMarginalRelevanceRetrieverObject>(self);
  return str_from("MaxMarginalRelevanceRetriever(fetch_k=" + std::to_string(me->fetch_k) +
                  ", lambda_mult=" + f32_text(me->lambda_mult) + ")");
}

constexpr const char* kMmrDoc =
    "Maximal-marginal-relevance retriever: over-fetches `fetch_k` candidates\n"
    "(default 20) from the base retriever, embeds them with the query, and picks\n"
    "k that are relevant yet unlike each other. `lambda_mult` 1.0 is pure\n"
    "relevance (plain top k), 0.5 a balance, 0.0 pure diversity.";

std::vector<std::vector<float>> float_rows_arg(PyObject* seq) {
  if (PyUnicode_Check(seq)) throw_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(seq)) throw PyErr::wrong_class(reinterpret_cast<PyObject*>(Py_TYPE(seq)), "Sequence");
  std::vector<std::vector<float>> rows;
  // A NumPy matrix gives the rows its iteration would, read at once.
  if (float_rows_from_buffer(seq, rows)) return rows;
  Ref it = Ref::checked(PyObject_GetIter(seq));
  while (Ref next = Ref::steal(PyIter_Next(it.get()))) rows.push_back(floats_from_py_sequence(next.get()));
  if (PyErr_Occurred()) throw_pending();
  return rows;
}

Ref mmr_select_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("mmr_select", {"query_embedding", "candidates", "candidate_embeddings", "k", "lambda_mult"}, 4);
  auto a = sig.bind(args, kwargs);
  std::vector<float> query = a.convert(0, floats_from_py_sequence);
  PyObject* list = list_arg(a, 1);
  // A NumPy f32 matrix is read where it lies (held, with the lock, to the end).
  const FloatBuffer matrix(a.raw(2));
  std::vector<std::span<const float>> views;
  std::vector<std::vector<float>> rows;
  if (!matrix.rows_in_place(views)) {
    rows = a.convert(2, float_rows_arg);
    views.assign(rows.begin(), rows.end());
  }
  const std::uint64_t k = a.convert(3, to_u64);
  const float lambda = a.given(4) ? static_cast<float>(a.convert(4, to_f64)) : 0.5f;
  std::vector<core::Document> docs = documents_from_py(list);
  if (docs.size() != views.size()) throw_value_error("candidates and candidate_embeddings must be same length");
  return scored_documents_to_py(retrieval::mmr_select(query, docs, views, k, lambda));
}

Ref long_context_reorder_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("long_context_reorder", {"docs"}, 1);
  auto a = sig.bind(args, kwargs);
  std::vector<core::Document> docs = documents_from_py(list_arg(a, 0));
  return scored_documents_to_py(retrieval::long_context_reorder(docs));
}

Ref redundant_filter_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("embedding_redundant_filter", {"candidates", "embeddings", "threshold"}, 2);
  auto a = sig.bind(args, kwargs);
  PyObject* list = list_arg(a, 0);
  std::vector<std::vector<float>> rows = a.convert(1, float_rows_arg);
  const float threshold = a.given(2) ? a.convert(2, to_f32) : 0.95f;
  std::vector<core::Document> docs = documents_from_py(list);
  if (docs.size() != rows.size()) throw_value_error("candidates and embeddings must be same length");
  return scored_documents_to_py(retrieval::embedding_redundant_filter(docs, rows, threshold));
}

}  // namespace

PyMethodDef* mmr_select_def() {
  static PyMethodDef d = function<mmr_select_fn>(
      "mmr_select",
      "mmr_select(query_embedding, candidates, candidate_embeddings, k, lambda_mult=0.5)\n--\n\n"
      "Maximal marginal relevance: pick `k` candidates relevant to the query yet unlike\n"
      "each other, from embeddings you already have. Candidates whose embedding width\n"
      "differs from the query's are never picked.\n"
      "\n"
      "    picked = mmr_select(q, docs, vectors, k=3, lambda_mult=0.5)");
  return &d;
}

PyMethodDef* long_context_reorder_def() {
  static PyMethodDef d = function<long_context_reorder_fn>(
      "long_context_reorder",
      "long_context_reorder(docs)\n--\n\n"
      "Reorder a best-first list so the strongest documents sit at both ends and the\n"
      "weakest in the middle, where long-context models attend least.\n"
      "\n"
      "    long_context_reorder(docs)  # [d0, d2, d4, d3, d1] for five documents");
  return &d;
}

PyMethodDef* embedding_redundant_filter_def() {
  static PyMethodDef d = function<redundant_filter_fn>(
      "embedding_redundant_filter",
      "embedding_redundant_filter(candidates, embeddings, threshold=0.95)\n--\n\n"
      "Drop each document whose embedding has cosine similarity >= `threshold` with an\n"
      "earlier kept one; a higher threshold keeps more documents.\n"
      "\n"
      "    unique = embedding_redundant_filter(docs, vectors, threshold=0.95)");
  return &d;
}


template <>
ClassDef& class_def<VectorRetrieverObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<VectorRetrieverObject>("VectorRetriever", kModule, "(embeddings, store)", kVectorDoc);
    c.slots = {slot_new<vector_new>()};
    c.methods = {retrieve_method<VectorRetrieverObject>()};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<Bm25IndexObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<Bm25IndexObject>("Bm25Index", kModule, "()", kBm25Doc);
    c.slots = {slot_new<bm25_new>(), slot_len<bm25_len>(), slot_repr<bm25_repr>()};
    c.methods = {
        waiting<bm25_add>("add", kBm25AddDoc),
        waiting<bm25_search>("search", kBm25SearchDoc),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<RerankingRetrieverObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<RerankingRetrieverObject>("RerankingRetriever", kModule,
                                                      "(base, reranker, over_fetch_k=None)", kRerankingDoc);
    c.slots = {slot_new<reranking_new>()};
    c.methods = {retrieve_method<RerankingRetrieverObject>()};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<HybridRetrieverObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<HybridRetrieverObject>("HybridRetriever", kModule,
                                                   "(children, rrf_k=60.0, per_child_k=None)", kHybridDoc);
    c.slots = {slot_new<hybrid_new>(), slot_repr<hybrid_repr>()};
    c.methods = {retrieve_method<HybridRetrieverObject>()};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<EnsembleRetrieverObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<EnsembleRetrieverObject>(
        "EnsembleRetriever", kModule, "(children, weights=None, rrf_k=60.0, per_child_k=None)", kEnsembleDoc);
    c.slots = {slot_new<ensemble_new>(), slot_repr<ensemble_repr>()};
    c.methods = {retrieve_method<EnsembleRetrieverObject>()};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<RaceRetrieverObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<RaceRetrieverObject>("RaceRetriever", kModule, "(children)", kRaceDoc);
    c.slots = {slot_new<race_new>(), slot_repr<race_repr>()};
    c.methods = {retrieve_method<RaceRetrieverObject>()};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<ParentDocumentRetrieverObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<ParentDocumentRetrieverObject>(
        "ParentDocumentRetriever", kModule, "(child_splitter, vector_store, embeddings, parent_store, child_k_factor=4)",
        kParentDoc);
    c.slots = {slot_new<parent_new>()};
    c.methods = {
        waiting<parent_index>("index_documents",
                             "index_documents($self, docs)\n--\n\n"
                             "Index parent documents \xe2\x80\x94 splits each into children, embeds them in\n"
                             "one batch, upserts to vector store, and stores the parents."),
        retrieve_method_k4<ParentDocumentRetrieverObject>(
            "retrieve($self, query, k=4)\n--\n\nRetrieve \xe2\x80\x94 returns full parent documents (NOT child chunks)."),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<MultiVectorRetrieverObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<MultiVectorRetrieverObject>(
        "MultiVectorRetriever", kModule,
        "(vector_store, embeddings, parent_store, child_k_factor=4, embed_chunk_size=1024, embed_concurrency=4)",
        kMultiDoc);
    c.slots = {slot_new<multi_new>(), slot_repr<multi_repr>()};
    c.methods = {
        waiting<multi_index>("index", kMultiIndexDoc),
        retrieve_method_k4<MultiVectorRetrieverObject>(),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<TimeWeightedRetrieverObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<TimeWeightedRetrieverObject>(
        "TimeWeightedRetriever", kModule, "(embeddings, store, decay_rate=0.01, over_fetch_factor=4)", kTimeDoc);
    c.slots = {slot_new<time_new>()};
    c.methods = {
        retrieve_method_k4<TimeWeightedRetrieverObject>(),
        waiting<time_add>("add_documents",
                         "add_documents($self, docs, embeddings)\n--\n\n"
                         "Add documents, set their last-access times to now, and return the assigned ids."),
        method_noargs<time_log>("access_log",
                                "access_log($self)\n--\n\n"
                                "Snapshot of (id, last_accessed_ms) pairs, for observability dashboards that show\n"
                                "which documents the system actually uses."),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<MaxMarginalRelevanceRetrieverObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<MaxMarginalRelevanceRetrieverObject>(
        "MaxMarginalRelevanceRetriever", kModule, "(base, embeddings, fetch_k=20, lambda_mult=0.5)", kMmrDoc);
    c.slots = {slot_new<mmr_new>(), slot_repr<mmr_repr>()};
    c.methods = {retrieve_method_k4<MaxMarginalRelevanceRetrieverObject>()};
    return c;
  }();
  return d;
}

}  // namespace qv::py
