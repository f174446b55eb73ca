#include "py/retrieval_llm.hpp"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "py/doc_text.hpp"
#include "py/embeddings.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/frame/json_conv.hpp"
#include "py/model_arg.hpp"
#include "py/providers.hpp"
#include "py/retrieval.hpp"
#include "py/retrieval_retrievers.hpp"
#include "py/retriever_arg.hpp"
#include "py/runtime.hpp"
#include "json/writer.hpp"
#include "rerankers-cohere/rerank.hpp"
#include "rerankers-jina/rerank.hpp"
#include "rerankers-voyage/rerank.hpp"
#include "retrieval/concurrent.hpp"
#include "retrieval/ensemble_rerank.hpp"
#include "retrieval/eval_retrieval.hpp"
#include "retrieval/eval_gen.hpp"
#include "retrieval/rerank_concurrent.hpp"

namespace qv::py {
namespace {

namespace asio = boost::asio;
using retrieval::RetrieverPtr;

constexpr const char* kModule = "quorvane.retrieval";

// ---------------------------------------------------------------------------
// Class conversions

constexpr const char* kHydeBaseRefused =
    "base must be a quorvane Retriever (VectorRetriever / Bm25Index / RerankingRetriever / HybridRetriever / "
    "ParentDocumentRetriever / MultiQueryRetriever / HydeRetriever)";
constexpr const char* kMultiQueryBaseRefused =
    "base must be a quorvane Retriever (VectorRetriever / Bm25Index / RerankingRetriever / HybridRetriever / "
    "ParentDocumentRetriever / MultiQueryRetriever)";

// HydeRetriever takes the whole base list, the others its first six rows.
RetrieverPtr base_from_py(PyObject* obj, std::size_t prefix, const char* refused) {
  if (auto r = base_retriever_from_py(obj, prefix)) return *r;
  throw_type_error(refused);
}

core::EmbeddingsPtr plain_embeddings_from_py(PyObject* obj) {
  return retriever_embeddings_from_py_as(obj, "embeddings must be a quorvane Embeddings type");
}

retrieval::VectorStorePtr store_from_py(PyObject* obj) {
  return retriever_store_from_py_as(obj, "store must be a quorvane VectorStore type");
}

template <class T>
std::optional<retrieval::RerankerPtr> try_reranker(PyObject* obj) {
  if (!is_instance_of(obj, class_def<T>())) return std::nullopt;
  if (auto b = try_borrow_ref<T>(obj)) return (*b)->reranker;
  return std::nullopt;
}

// Owns the query the reranker borrows until it completes.
asio::awaitable<std::vector<core::Document>> rerank_owned(retrieval::RerankerPtr reranker, std::string query,
                                                          std::vector<core::Document> docs, std::uint64_t top_k) {
  auto call = reranker->rerank(query, std::move(docs), top_k);
  co_return co_await std::move(call);
}

// ---------------------------------------------------------------------------
// HydeRetriever

Ref hyde_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("HydeRetriever.__new__", {"base", "llm", "include_original", "system_prompt"}, 2);
  auto a = sig.bind(args, kwargs);
  const bool include_original = a.given(2) ? a.convert(2, to_bool) : true;
  auto system_prompt = a.convert_opt(3, to_string);
  RetrieverPtr base = base_from_py(a.raw(0), kFullBaseList, kHydeBaseRefused);
  core::ChatModelPtr llm = model_from_py(a.raw(1));
  return init_class_object(HydeRetrieverObject{std::make_shared<retrieval::HydeRetriever>(
                               std::move(base), std::move(llm), include_original, std::move(system_prompt))},
                           type);
}

template <class T>
Call retriever_retrieve(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("retrieve", {"query", "k"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string query = a.convert(0, to_string);
  const std::uint64_t k = a.given(1) ? a.convert(1, to_u64) : 4;
  auto r = borrow_ref<T>(self)->retriever;
  auto run = [](decltype(r) r, std::string q, std::uint64_t k) -> asio::awaitable<std::vector<core::Document>> {
    auto call = r->retrieve(q, k);
    co_return co_await std::move(call);
  };
  return Call::wait(run(std::move(r), std::move(query), k),
                    [](std::vector<core::Document>& docs) { return scored_documents_to_py(std::move(docs)); });
}

Call hyde_generate(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("generate_hypothetical", {"query"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string query = a.convert(0, to_string);
  auto r = borrow_ref<HydeRetrieverObject>(self)->retriever;
  auto run = [](std::shared_ptr<retrieval::HydeRetriever> r, std::string q) -> asio::awaitable<std::string> {
    auto call = r->generate_hypothetical(q);
    co_return co_await std::move(call);
  };
  return Call::wait(run(std::move(r), std::move(query)), [](std::string& text) { return str_from(text); });
}

// ---------------------------------------------------------------------------
// MultiQueryRetriever

Ref multi_query_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("MultiQueryRetriever.__new__",
                             {"base", "llm", "num_variations", "include_original", "system_prompt"}, 2);
  auto a = sig.bind(args, kwargs);
  const std::uint64_t n = a.given(2) ? a.convert(2, to_u64) : 4;
  const bool include_original = a.given(3) ? a.convert(3, to_bool) : true;
  auto system_prompt = a.convert_opt(4, to_string);
  RetrieverPtr base = base_from_py(a.raw(0), kFullBaseList - 1, kMultiQueryBaseRefused);
  core::ChatModelPtr llm = model_from_py(a.raw(1));
  return init_class_object(MultiQueryRetrieverObject{std::make_shared<retrieval::MultiQueryRetriever>(
                               std::move(base), std::move(llm), n, include_original, std::move(system_prompt))},
                           type);
}

Ref phrasings_to_py(const std::vector<std::string>& phrasings) {
  Ref out = new_list();
  for (const auto& p : phrasings) list_append(out.get(), str_from(p).get());
  return out;
}

Call multi_query_generate(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("generate_queries", {"query"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string query = a.convert(0, to_string);
  auto r = borrow_ref<MultiQueryRetrieverObject>(self)->retriever;
  auto run = [](std::shared_ptr<retrieval::MultiQueryRetriever> r,
                std::string q) -> asio::awaitable<std::vector<std::string>> {
    auto call = r->generate_queries(q);
    co_return co_await std::move(call);
  };
  return Call::wait(run(std::move(r), std::move(query)), &phrasings_to_py);
}

constexpr const char* kMultiQueryDoc =
    "MultiQueryRetriever \u2014 LLM paraphrases the query into N variations, runs\n"
    "the base retriever for each in parallel, deduplicates the union, returns\n"
    "top-k. Improves recall on queries that use different vocabulary than the\n"
    "indexed documents.\n"
    "\n"
    "Cost: 1 LLM call per `retrieve()` (cheap on flash/mini models) + N\u00d7base\n"
    "retrieval calls in parallel.\n"
    "\n"
    "```python\n"
    "from quorvane.providers import OpenAIChat\n"
    "from quorvane.retrieval import MultiQueryRetriever\n"
    "\n"
    "llm = OpenAIChat(api_key=\"...\", model=\"gpt-4o-mini\")\n"
    "mq = MultiQueryRetriever(vector_retriever, llm, num_variations=4)\n"
    "docs = mq.retrieve(\"how do I reset the pump?\", k=5)\n"
    "```";

// ---------------------------------------------------------------------------
// SelfQueryRetriever

std::vector<retrieval::SelfQueryAttribute> attributes_from_py(PyObject* list) {
  std::vector<retrieval::SelfQueryAttribute> out;
  const Py_ssize_t start = PyList_Size(list);
  for (Py_ssize_t i = 0; i < start && i < PyList_Size(list); ++i) {
    PyObject* item = PyList_GetItem(list, i);
    if (!PyDict_Check(item)) throw_type_error("each attribute must be a dict");
    retrieval::SelfQueryAttribute attr;
    std::string* fields[] = {&attr.name, &attr.description, &attr.type};
    const char* keys[] = {"name", "description", "type"};
    for (int f = 0; f < 3; ++f) {
      PyObject* v = PyDict_GetItemString(item, keys[f]);
      if (!v) throw_value_error(fmt::format("attribute missing '{}'", keys[f]));
      *fields[f] = to_string(v);
    }
    out.push_back(std::move(attr));
  }
  return out;
}

Ref self_query_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SelfQueryRetriever.__new__",
                             {"embeddings", "store", "llm", "document_contents", "attributes", "system_prompt"}, 5);
  auto a = sig.bind(args, kwargs);
  std::string contents = a.convert(3, to_string);
  PyObject* attrs = list_arg(a, 4);
  auto system_prompt = a.convert_opt(5, to_string);
  core::EmbeddingsPtr embeddings = plain_embeddings_from_py(a.raw(0));
  retrieval::VectorStorePtr store = store_from_py(a.raw(1));
  core::ChatModelPtr llm = model_from_py(a.raw(2));
  auto attributes = attributes_from_py(attrs);
  return init_class_object(
      SelfQueryRetrieverObject{std::make_shared<retrieval::SelfQueryRetriever>(
          std::move(embeddings), std::move(store), std::move(llm), std::move(contents), std::move(attributes),
          system_prompt ? std::move(*system_prompt) : std::string(retrieval::kDefaultSelfQueryPrompt))},
      type);
}

constexpr const char* kExtractQueryDoc =
    "extract_query_and_filter($self, query)\n--\n\n"
    "Ask the model to split a question into a search query and a metadata\n"
    "filter, without retrieving.\n"
    "\n"
    "Args:\n"
    "    query: the user's question.\n"
    "\n"
    "Returns:\n"
    "    `{\"query\": str, \"filter\": dict}`; the filter holds only declared\n"
    "    attributes and may be empty.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: the model call failed.";

Ref query_and_filter_to_py(const std::pair<std::string, retrieval::MetadataFilter>& extracted) {
  const auto& [q, filter] = extracted;
  Ref out = new_dict();
  dict_set_str(out.get(), "query", q);
  Ref f = new_dict();
  for (const auto& [key, value] : filter) {
    Ref v = json_to_py(value);
    if (PyDict_SetItemString(f.get(), key.c_str(), v.get()) < 0) throw_pending();
  }
  dict_set(out.get(), "filter", std::move(f));
  return out;
}

Call self_query_extract(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("extract_query_and_filter", {"query"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string query = a.convert(0, to_string);
  auto r = borrow_ref<SelfQueryRetrieverObject>(self)->retriever;
  auto run = [](std::shared_ptr<retrieval::SelfQueryRetriever> r,
                std::string q) -> asio::awaitable<std::pair<std::string, retrieval::MetadataFilter>> {
    auto call = r->extract_query_and_filter(q);
    co_return co_await std::move(call);
  };
  return Call::wait(run(std::move(r), std::move(query)), &query_and_filter_to_py);
}

constexpr const char* kSelfQueryDoc =
    "A chat model turns a natural-language query into a search text and a metadata filter, guided by a\n"
    "description of the document contents and a list of attributes, before the vector search.";

// ---------------------------------------------------------------------------
// Compressors and ContextualCompressionRetriever

Ref llm_extract_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("LlmExtractCompressor.__new__", {"llm", "prompt", "max_concurrency"}, 1);
  auto a = sig.bind(args, kwargs);
  auto prompt = a.convert_opt(1, to_string);
  const std::uint64_t max_concurrency = a.given(2) ? a.convert(2, to_u64) : 8;
  core::ChatModelPtr llm = model_from_py(a.raw(0));
  return init_class_object(LlmExtractCompressorObject{std::make_shared<retrieval::LlmExtractCompressor>(
                               std::move(llm), std::move(prompt), max_concurrency)},
                           type);
}

constexpr const char* kLlmExtractDoc =
    "LLM-driven extractive compressor \u2014 for each retrieved doc, the LLM\n"
    "rewrites the content to keep ONLY sentences relevant to the query.\n"
    "Docs the LLM marks as `NO_OUTPUT` are dropped. One LLM call per doc,\n"
    "fanned out in parallel.";

Ref embeddings_filter_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("EmbeddingsFilterCompressor.__new__", {"embeddings", "similarity_threshold"}, 2);
  auto a = sig.bind(args, kwargs);
  const float threshold = a.convert(1, to_f32);
  core::EmbeddingsPtr embeddings = plain_embeddings_from_py(a.raw(0));
  return init_class_object(EmbeddingsFilterCompressorObject{std::make_shared<retrieval::EmbeddingsFilterCompressor>(
                               std::move(embeddings), threshold)},
                           type);
}

constexpr const char* kEmbeddingsFilterDoc =
    "Compressor that drops documents whose cosine similarity to the query is below a threshold.";

Ref pipeline_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("PipelineCompressor.__new__", {"steps"}, 1);
  auto a = sig.bind(args, kwargs);
  PyObject* list = list_arg(a, 0);
  std::vector<retrieval::CompressorPtr> steps;
  const Py_ssize_t start = PyList_Size(list);
  for (Py_ssize_t i = 0; i < start && i < PyList_Size(list); ++i)
    steps.push_back(compressor_from_py(PyList_GetItem(list, i)));
  return init_class_object(PipelineCompressorObject{std::make_shared<retrieval::PipelineCompressor>(std::move(steps))},
                           type);
}

constexpr const char* kPipelineDoc =
    "Pipeline of compressors run in order. Empty result short-circuits\n"
    "the rest of the pipeline (no point running an LLM on 0 docs).";

Ref contextual_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("ContextualCompressionRetriever.__new__", {"base", "compressor", "over_fetch_factor"}, 2);
  auto a = sig.bind(args, kwargs);
  const std::uint64_t factor = a.given(2) ? a.convert(2, to_u64) : 2;
  RetrieverPtr base = base_from_py(a.raw(0), kFullBaseList - 1, "base must be a quorvane Retriever");
  retrieval::CompressorPtr compressor = compressor_from_py(a.raw(1));
  auto native =
      std::make_shared<retrieval::ContextualCompressionRetriever>(std::move(base), std::move(compressor), factor);
  return init_class_object(ContextualCompressionRetrieverObject{std::move(native)}, type);
}

constexpr const char* kContextualDoc =
    "Wraps a base Retriever with a Compressor \u2014 base over-fetches, compressor\n"
    "filters / extracts.\n"
    "\n"
    "```python\n"
    "from quorvane.providers import OpenAIChat\n"
    "from quorvane.retrieval import ContextualCompressionRetriever, LlmExtractCompressor\n"
    "\n"
    "llm = OpenAIChat(api_key=\"...\", model=\"gpt-4o-mini\")\n"
    "ccr = ContextualCompressionRetriever(vector_retriever, LlmExtractCompressor(llm))\n"
    "docs = ccr.retrieve(\"what voltage does the pump need?\", k=4)\n"
    "```";

// ---------------------------------------------------------------------------
// Service rerankers

constexpr const char* kJinaRerankBase = "https://api.jina.ai/v1";
constexpr const char* kCohereRerankBase = "https://api.cohere.com";
constexpr const char* kVoyageRerankBase = "https://api.voyageai.com/v1";

template <class Config>
void common_reranker_args(const Signature::Args& a, Config& config, const char* default_model,
                          const char* default_base) {
  config.api_key = a.convert_secret(0, to_string);
  config.model = a.given(1) ? a.convert(1, to_string) : std::string(default_model);
  config.base_url = a.convert_opt(2, to_string).value_or(default_base);
  config.timeout = timeout_of(a.given(3) ? a.convert(3, to_u64) : 60);
}

template <class Object, class Client, class Config>
Ref reranker_object(PyObject* type, Config config) {
  retrieval::RerankerPtr client = Client::create(std::move(config));
  return init_class_object(Object{std::move(client)}, type);
}

Ref jina_reranker_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("JinaReranker.__new__", {"api_key", "model", "base_url", "timeout_s"}, 1);
  auto a = sig.bind(args, kwargs);
  rerankers::jina::JinaRerankConfig config;
  common_reranker_args(a, config, "jina-reranker-v2-base-multilingual", kJinaRerankBase);
  return reranker_object<JinaRerankerObject, rerankers::jina::JinaRerankClient>(type, std::move(config));
}

Ref cohere_reranker_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("CohereReranker.__new__", {"api_key", "model", "base_url", "timeout_s"}, 1);
  auto a = sig.bind(args, kwargs);
  rerankers::cohere::CohereRerankConfig config;
  common_reranker_args(a, config, "rerank-english-v3.0", kCohereRerankBase);
  return reranker_object<CohereRerankerObject, rerankers::cohere::CohereRerankClient>(type, std::move(config));
}

Ref voyage_reranker_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("VoyageReranker.__new__", {"api_key", "model", "base_url", "timeout_s", "truncation"},
                             1);
  auto a = sig.bind(args, kwargs);
  rerankers::voyage::VoyageRerankConfig config;
  common_reranker_args(a, config, "rerank-2", kVoyageRerankBase);
  config.truncation = a.given(4) ? a.convert(4, to_bool) : true;
  return reranker_object<VoyageRerankerObject, rerankers::voyage::VoyageRerankClient>(type, std::move(config));
}

template <class T>
Call reranker_rerank(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("rerank", {"query", "docs", "top_k"}, 3);
  auto a = sig.bind(args, kwargs);
  auto reranker = borrow_ref<T>(self)->reranker;
  std::string query = a.convert(0, to_string);
  PyObject* list = list_arg(a, 1);
  const std::uint64_t top_k = a.convert(2, to_u64);
  std::vector<core::Document> docs = documents_from_py(list);
  auto op = rerank_owned(std::move(reranker), std::move(query), std::move(docs), top_k);
  return Call::wait(std::move(op),
                    [](std::vector<core::Document>& docs) { return scored_documents_to_py(std::move(docs)); });
}

constexpr const char* kRerankDoc =
    "rerank($self, query, docs, top_k)\n--\n\n"
    "Order documents by their relevance to a query.\n"
    "\n"
    "Args:\n"
    "    query: the query text.\n" QV_DOC_DOCS_ARG
    "    top_k: the most documents to return.\n"
    "\n"
    "Returns:\n"
    "    List of document dicts with the reranker's `score`, best first.\n"
    "\n"
    "Raises:\n"
    "    ValueError: a document dict is malformed.\n"
    "    RuntimeError: the rerank call failed.";

template <class T>
std::vector<PyMethodDef> reranker_methods() {
  return {waiting<reranker_rerank<T>>("rerank", kRerankDoc)};
}

// Entries in input order: document lists, or {"error": text}; with
// fail_fast the first failure is raised instead (every item has run).
Ref entries_to_py(std::vector<retrieval::DocumentsOrError> entries, bool fail_fast) {
  if (fail_fast)
    for (const auto& e : entries)
      if (const qv::Error* err = std::get_if<qv::Error>(&e)) throw *err;
  Ref out = new_list();
  for (auto& e : entries) {
    if (auto* docs = std::get_if<std::vector<core::Document>>(&e)) {
      list_append(out.get(), scored_documents_to_py(std::move(*docs)).get());
    } else {
      Ref d = new_dict();
      dict_set_str(d.get(), "error", std::get<qv::Error>(e).what());
      list_append(out.get(), d.get());
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// EnsembleReranker

Ref ensemble_reranker_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("EnsembleReranker.__new__", {"children", "weights", "rrf_k"}, 1);
  auto a = sig.bind(args, kwargs);
  PyObject* list = list_arg(a, 0);
  auto weights = a.convert_opt(1, floats_from_py_sequence);
  const float rrf_k = a.given(2) ? a.convert(2, to_f32) : 60.0f;
  const Py_ssize_t n = PyList_Size(list);
  if (n < 2) throw_value_error("EnsembleReranker needs at least 2 children");
  std::vector<retrieval::RerankerPtr> children;
  for (Py_ssize_t i = 0; i < n && i < PyList_Size(list); ++i) {
    retrieval::RerankerPtr child = service_reranker_from_py(PyList_GetItem(list, i));
    if (!child) throw_type_error("each child must be CohereReranker, VoyageReranker, or JinaReranker");
    children.push_back(std::move(child));
  }
  const std::size_t count = children.size();
  std::shared_ptr<retrieval::EnsembleReranker> ensemble;
  if (weights) {
    try {
      ensemble = retrieval::EnsembleReranker::with_weights(std::move(children), std::move(*weights));
    } catch (const qv::Error& e) {
      throw_value_error(e.what());
    }
  } else {
    ensemble = std::make_shared<retrieval::EnsembleReranker>(std::move(children));
  }
  ensemble->rrf_k = rrf_k;
  return init_class_object(EnsembleRerankerObject{std::move(ensemble), count, rrf_k}, type);
}

Ref ensemble_reranker_repr(PyObject* self) {
  auto me = borrow_ref<EnsembleRerankerObject>(self);
  std::string out = "EnsembleReranker(children=" + std::to_string(me->children) + ", rrf_k=";
  json::append_f32_positional(out, me->rrf_k);
  out += ")";
  return str_from(out);
}

constexpr const char* kEnsembleRerankerDoc =
    "Runs several rerankers concurrently over the same candidates and fuses their orders by weighted\n"
    "reciprocal rank fusion; weights, when given, must match the rerankers in number, and a weight of\n"
    "0.0 mutes a reranker.";

// ---------------------------------------------------------------------------
// retrieve_concurrent and evaluate_retrieval

Call retrieve_concurrent_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("retrieve_concurrent", {"retriever", "queries", "k", "max_concurrency", "fail_fast"}, 2);
  auto a = sig.bind(args, kwargs);
  auto queries = a.convert(1, strings_from_py_sequence);
  const std::uint64_t k = a.given(2) ? a.convert(2, to_u64) : 10;
  const std::uint64_t max_concurrency = a.given(3) ? a.convert(3, to_u64) : 8;
  const bool fail_fast = a.given(4) ? a.convert(4, to_bool) : false;
  RetrieverPtr retriever = retriever_from_py(a.raw(0));
  auto op = retrieval::retrieve_concurrent(std::move(retriever), std::move(queries), k, max_concurrency);
  return Call::wait(std::move(op), [fail_fast](std::vector<retrieval::DocumentsOrError>& entries) {
    return entries_to_py(std::move(entries), fail_fast);
  });
}

const std::array kEvaluatedRows = {
    retriever_row<VectorRetrieverObject>(),
    retriever_row<RerankingRetrieverObject>(),
};

std::vector<retrieval::RetrievalCase> dataset_from_py(PyObject* list) {
  std::vector<retrieval::RetrievalCase> out;
  const Py_ssize_t start = PyList_Size(list);
  out.reserve(static_cast<std::size_t>(start));
  for (Py_ssize_t i = 0; i < start && i < PyList_Size(list); ++i) {
    PyObject* item = PyList_GetItem(list, i);
    if (!PyDict_Check(item)) throw_value_error("each dataset entry must be a dict");
    retrieval::RetrievalCase c;
    PyObject* q = PyDict_GetItemString(item, "query");
    if (!q) throw_value_error("missing 'query'");
    c.query = to_string(q);
    PyObject* ids = PyDict_GetItemString(item, "relevant_ids");
    if (!ids) throw_value_error("missing 'relevant_ids'");
    c.relevant_ids = strings_from_py_sequence(ids);
    out.push_back(std::move(c));
  }
  return out;
}

Ref retrieval_report_to_py(const retrieval::RetrievalReport& report);

Call evaluate_retrieval_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("evaluate_retrieval", {"retriever", "dataset", "k", "max_concurrency"}, 2);
  auto a = sig.bind(args, kwargs);
  PyObject* list = list_arg(a, 1);
  const std::uint64_t k = a.given(2) ? a.convert(2, to_u64) : 10;
  const std::uint64_t max_concurrency = a.given(3) ? a.convert(3, to_u64) : 8;
  RetrieverPtr retriever = from_rows_or_throw<RetrieverPtr>(a.raw(0), kEvaluatedRows,
                                                           "retriever must be VectorRetriever or RerankingRetriever");
  auto cases = dataset_from_py(list);
  auto op = retrieval::evaluate_retrieval(std::move(retriever), std::move(cases), k, max_concurrency);
  return Call::wait(std::move(op), &retrieval_report_to_py);
}

Ref retrieval_report_to_py(const retrieval::RetrievalReport& report) {
  Ref out = new_dict();
  dict_set_u64(out.get(), "k", report.k);
  dict_set_u64(out.get(), "n_queries", report.per_query.size());
  dict_set_f64(out.get(), "recall_macro", report.recall_macro);
  dict_set_f64(out.get(), "mrr_macro", report.mrr_macro);
  dict_set_f64(out.get(), "ndcg_macro", report.ndcg_macro);
  Ref per = new_list();
  for (const auto& q : report.per_query) {
    Ref d = new_dict();
    dict_set_str(d.get(), "query", q.query);
    dict_set_f64(d.get(), "recall", q.recall);
    dict_set_f64(d.get(), "mrr", q.mrr);
    dict_set_f64(d.get(), "ndcg", q.ndcg);
    dict_set_str_list(d.get(), "returned_ids", q.returned_ids);
    list_append(per.get(), d.get());
  }
  dict_set(out.get(), "per_query", std::move(per));
  return out;
}

constexpr const char* kRetrieveConcurrentDoc =
    "retrieve_concurrent(retriever, queries, k=10, max_concurrency=8, fail_fast=False)\n--\n\n"
    "Run many queries through one retriever, at most `max_concurrency` at once.\n"
    "Returns one entry per query, in query order: its docs, or {\"error\": text}\n"
    "for a query that failed; with `fail_fast=True` the first failure is raised\n"
    "once every query has run.\n"
    "\n"
    "```python\n"
    "results = retrieve_concurrent(bm25, [\"pump reset\", \"valve sizes\"], k=5)\n"
    "```";

constexpr const char* kEvaluateRetrievalDoc =
    "evaluate_retrieval(retriever, dataset, k=10, max_concurrency=8)\n--\n\n"
    "Score a retriever on labelled queries with recall@k, MRR and nDCG@k\n"
    "(binary relevance). A dataset item is {\"query\": str, \"relevant_ids\": [str]}.\n"
    "Returns {k, n_queries, recall_macro, mrr_macro, ndcg_macro, per_query}, the\n"
    "per-query list holding each query's three scores and returned ids.";

// ---------------------------------------------------------------------------
// rerank_concurrent

std::vector<retrieval::RerankPair> pairs_from_py(PyObject* list) {
  std::vector<retrieval::RerankPair> out;
  const Py_ssize_t start = PyList_Size(list);
  out.reserve(static_cast<std::size_t>(start));
  for (Py_ssize_t i = 0; i < start && i < PyList_Size(list); ++i) {
    PyObject* item = PyList_GetItem(list, i);
    PyObject* query = nullptr;
    PyObject* candidates = nullptr;
    if (PyTuple_Check(item)) {
      if (PyTuple_Size(item) != 2) throw_value_error("tuple pair must be (query, candidates)");
      query = PyTuple_GetItem(item, 0);
      candidates = PyTuple_GetItem(item, 1);
    } else if (PyDict_Check(item)) {
      query = PyDict_GetItemString(item, "query");
      if (!query) throw_value_error("missing 'query'");
    } else {
      throw_value_error("each pair must be a dict {query, candidates} or a tuple");
    }
    std::string q = to_string(query);
    if (!candidates) {
      candidates = PyDict_GetItemString(item, "candidates");
      if (!candidates) throw_value_error("missing 'candidates'");
    }
    if (!PyList_Check(candidates)) throw_value_error("'candidates' must be a list of doc dicts");
    out.emplace_back(std::move(q), documents_from_py(candidates));
  }
  return out;
}


Call rerank_concurrent_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("rerank_concurrent", {"reranker", "pairs", "top_k", "max_concurrency", "fail_fast"}, 2);
  auto a = sig.bind(args, kwargs);
  PyObject* list = list_arg(a, 1);
  const std::uint64_t top_k = a.given(2) ? a.convert(2, to_u64) : 10;
  const std::uint64_t max_concurrency = a.given(3) ? a.convert(3, to_u64) : 8;
  const bool fail_fast = a.given(4) ? a.convert(4, to_bool) : false;
  retrieval::RerankerPtr reranker = reranker_from_py(a.raw(0));
  auto pairs = pairs_from_py(list);
  auto op = retrieval::rerank_concurrent(std::move(reranker), std::move(pairs), top_k, max_concurrency);
  return Call::wait(std::move(op), [fail_fast](std::vector<retrieval::DocumentsOrError>& entries) {
    return entries_to_py(std::move(entries), fail_fast);
  });
}

// ---------------------------------------------------------------------------
// evaluate_generation

std::vector<retrieval::GenerationCase> cases_from_py(PyObject* list) {
  std::vector<retrieval::GenerationCase> out;
  const Py_ssize_t start = PyList_Size(list);
  out.reserve(static_cast<std::size_t>(start));
  for (Py_ssize_t i = 0; i < start && i < PyList_Size(list); ++i) {
    PyObject* item = PyList_GetItem(list, i);
    if (!PyDict_Check(item)) throw_value_error("each case must be a dict");
    auto required = [&](const char* key) {
      PyObject* v = PyDict_GetItemString(item, key);
      if (!v) throw_value_error(fmt::format("missing '{}'", key));
      return v;
    };
    retrieval::GenerationCase c;
    c.query = to_string(required("query"));
    c.answer = to_string(required("answer"));
    c.contexts = strings_from_py_sequence(required("contexts"));
    if (PyObject* ref = PyDict_GetItemString(item, "reference_answer")) c.reference_answer = to_string(ref);
    out.push_back(std::move(c));
  }
  return out;
}

Ref generation_report_to_py(const retrieval::GenerationReport& report);

Call evaluate_generation_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("evaluate_generation", {"judge", "cases", "max_concurrency", "skip_correctness"}, 2);
  auto a = sig.bind(args, kwargs);
  PyObject* list = list_arg(a, 1);
  const std::uint64_t max_concurrency = a.given(2) ? a.convert(2, to_u64) : 8;
  const bool skip = a.given(3) ? a.convert(3, to_bool) : false;
  core::ChatModelPtr judge = model_from_py(a.raw(0));
  auto cases = cases_from_py(list);
  auto op = retrieval::evaluate_generation(std::move(judge), std::move(cases), max_concurrency, skip);
  return Call::wait(std::move(op), &generation_report_to_py);
}

Ref generation_report_to_py(const retrieval::GenerationReport& report) {
  Ref out = new_dict();
  dict_set_u64(out.get(), "n_cases", report.per_case.size());
  dict_set_f64(out.get(), "faithfulness_macro", report.faithfulness_macro);
  dict_set_f64(out.get(), "answer_relevance_macro", report.answer_relevance_macro);
  dict_set_opt_f64(out.get(), "correctness_macro", report.correctness_macro);
  Ref per = new_list();
  for (const auto& c : report.per_case) {
    Ref d = new_dict();
    dict_set_str(d.get(), "query", c.query);
    dict_set_f64(d.get(), "faithfulness", c.faithfulness);
    dict_set_f64(d.get(), "answer_relevance", c.answer_relevance);
    dict_set_opt_f64(d.get(), "correctness", c.correctness);
    list_append(per.get(), d.get());
  }
  dict_set(out.get(), "per_case", std::move(per));
  return out;
}

constexpr const char* kEvaluateGenerationDoc =
    "evaluate_generation(judge, cases, max_concurrency=8, skip_correctness=False)\n--\n\n"
    "Grade generated answers with a judge chat model on three yes/no metrics:\n"
    "faithfulness (every claim supported by the contexts), answer relevance\n"
    "(the answer addresses the query) and correctness (same essential\n"
    "information as `reference_answer`, when a case has one). Each case costs\n"
    "2 or 3 judge calls, so use a cheap judge model.\n"
    "\n"
    "A case: {\"query\": str, \"answer\": str, \"contexts\": [str],\n"
    "\"reference_answer\": str (optional)}. Returns {n_cases, faithfulness_macro,\n"
    "answer_relevance_macro, correctness_macro, per_case}.";

constexpr const char* kRerankConcurrentDoc =
    "rerank_concurrent(reranker, pairs, top_k=10, max_concurrency=8, fail_fast=False)\n--\n\n"
    "Rerank many (query, candidates) pairs with one reranker, at most\n"
    "`max_concurrency` calls at once. A pair is {\"query\": str, \"candidates\":\n"
    "[doc]} or a (query, candidates) tuple. Returns one entry per pair, in\n"
    "input order: the reranked docs, or {\"error\": text}; with `fail_fast=True`\n"
    "the first failed pair is raised once every pair has run.";

}  // namespace

retrieval::CompressorPtr compressor_from_py(PyObject* obj) {
  if (is_instance_of(obj, class_def<LlmExtractCompressorObject>()))
    if (auto b = try_borrow_ref<LlmExtractCompressorObject>(obj)) return (*b)->compressor;
  if (is_instance_of(obj, class_def<EmbeddingsFilterCompressorObject>()))
    if (auto b = try_borrow_ref<EmbeddingsFilterCompressorObject>(obj)) return (*b)->compressor;
  if (is_instance_of(obj, class_def<PipelineCompressorObject>()))
    if (auto b = try_borrow_ref<PipelineCompressorObject>(obj)) return (*b)->compressor;
  throw_type_error("compressor must be LlmExtractCompressor, EmbeddingsFilterCompressor, or PipelineCompressor");
}

retrieval::RerankerPtr service_reranker_from_py(PyObject* obj) {
  if (auto r = try_reranker<CohereRerankerObject>(obj)) return *r;
  if (auto r = try_reranker<VoyageRerankerObject>(obj)) return *r;
  if (auto r = try_reranker<JinaRerankerObject>(obj)) return *r;
  return nullptr;
}

PyMethodDef* rerank_concurrent_def() {
  static PyMethodDef d = waiting<rerank_concurrent_body>("rerank_concurrent", kRerankConcurrentDoc);
  return &d;
}

PyMethodDef* retrieve_concurrent_def() {
  static PyMethodDef d = waiting<retrieve_concurrent_body>("retrieve_concurrent", kRetrieveConcurrentDoc);
  return &d;
}

PyMethodDef* evaluate_retrieval_def() {
  static PyMethodDef d = waiting<evaluate_retrieval_body>("evaluate_retrieval", kEvaluateRetrievalDoc);
  return &d;
}

template <>
ClassDef& class_def<EnsembleRerankerObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<EnsembleRerankerObject>("EnsembleReranker", kModule,
                                                    "(children, weights=None, rrf_k=60.0)", kEnsembleRerankerDoc);
    c.slots = {slot_new<ensemble_reranker_new>(), slot_repr<ensemble_reranker_repr>()};
    c.methods = reranker_methods<EnsembleRerankerObject>();
    return c;
  }();
  return d;
}

PyMethodDef* evaluate_generation_def() {
  static PyMethodDef d = waiting<evaluate_generation_body>("evaluate_generation", kEvaluateGenerationDoc);
  return &d;
}

constexpr const char* kHydeDoc =
    "Hypothetical-document retriever (HyDE): a chat model writes an answer to the\n"
    "query, and the base retriever searches with that answer in place of the\n"
    "query.\n"
    "\n"
    "Args:\n"
    "    base: the retriever to search (`VectorRetriever`, `Bm25Index`,\n"
    "        `RerankingRetriever`, `HybridRetriever`, `ParentDocumentRetriever`,\n"
    "        `MultiQueryRetriever` or `HydeRetriever`).\n"
    "    llm: the chat model that writes the hypothetical answer.\n"
    "    include_original: also search with the query itself and append those\n"
    "        documents after the others.\n"
    "    system_prompt: the instructions for the model; None uses the built-in\n"
    "        prompt.\n"
    "\n"
    "Raises:\n"
    "    TypeError: `base` or `llm` is not a supported class.";

template <>
ClassDef& class_def<HydeRetrieverObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<HydeRetrieverObject>("HydeRetriever", kModule,
                                                 "(base, llm, include_original=True, system_prompt=None)", kHydeDoc);
    c.slots = {slot_new<hyde_new>()};
    c.methods = {
        waiting<retriever_retrieve<HydeRetrieverObject>>("retrieve", kRetrieveK4Doc),
        waiting<hyde_generate>("generate_hypothetical",
                              "generate_hypothetical($self, query)\n--\n\nGenerate the hypothetical answer without "
                              "retrieving \u2014 useful for\npreviewing / caching outside the retrieval path."),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<MultiQueryRetrieverObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<MultiQueryRetrieverObject>(
        "MultiQueryRetriever", kModule, "(base, llm, num_variations=4, include_original=True, system_prompt=None)",
        kMultiQueryDoc);
    c.slots = {slot_new<multi_query_new>()};
    c.methods = {
        waiting<retriever_retrieve<MultiQueryRetrieverObject>>("retrieve", kRetrieveK4Doc),
        waiting<multi_query_generate>("generate_queries",
                                     "generate_queries($self, query)\n--\n\nGenerate paraphrases without retrieving "
                                     "\u2014 useful for previewing /\ncaching the LLM output outside the retrieval "
                                     "path."),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<SelfQueryRetrieverObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<SelfQueryRetrieverObject>(
        "SelfQueryRetriever", kModule, "(embeddings, store, llm, document_contents, attributes, system_prompt=None)",
        kSelfQueryDoc);
    c.slots = {slot_new<self_query_new>()};
    c.methods = {
        waiting<retriever_retrieve<SelfQueryRetrieverObject>>("retrieve", kRetrieveK4Doc),
        waiting<self_query_extract>("extract_query_and_filter", kExtractQueryDoc),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<ContextualCompressionRetrieverObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<ContextualCompressionRetrieverObject>(
        "ContextualCompressionRetriever", kModule, "(base, compressor, over_fetch_factor=2)", kContextualDoc);
    c.slots = {slot_new<contextual_new>()};
    c.methods = {waiting<retriever_retrieve<ContextualCompressionRetrieverObject>>(
        "retrieve", kRetrieveK4Doc)};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<LlmExtractCompressorObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<LlmExtractCompressorObject>("LlmExtractCompressor", kModule,
                                                        "(llm, prompt=None, max_concurrency=8)", kLlmExtractDoc);
    c.slots = {slot_new<llm_extract_new>()};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<EmbeddingsFilterCompressorObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<EmbeddingsFilterCompressorObject>(
        "EmbeddingsFilterCompressor", kModule, "(embeddings, similarity_threshold)", kEmbeddingsFilterDoc);
    c.slots = {slot_new<embeddings_filter_new>()};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<PipelineCompressorObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<PipelineCompressorObject>("PipelineCompressor", kModule, "(steps)", kPipelineDoc);
    c.slots = {slot_new<pipeline_new>()};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<JinaRerankerObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<JinaRerankerObject>(
        "JinaReranker", kModule, "(api_key, model=\"jina-reranker-v2-base-multilingual\", base_url=None, timeout_s=60)",
        "Jina AI `/v1/rerank` adapter (`jina-reranker-v2-base-multilingual` and family).");
    c.slots = {slot_new<jina_reranker_new>()};
    c.methods = reranker_methods<JinaRerankerObject>();
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<CohereRerankerObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<CohereRerankerObject>(
        "CohereReranker", kModule, "(api_key, model=\"rerank-english-v3.0\", base_url=None, timeout_s=60)",
        "Cohere `/v2/rerank` adapter. Pass to `RerankingRetriever` to wrap any base\nretriever with cross-encoder "
        "reranking.");
    c.slots = {slot_new<cohere_reranker_new>()};
    c.methods = reranker_methods<CohereRerankerObject>();
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<VoyageRerankerObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<VoyageRerankerObject>(
        "VoyageReranker", kModule, "(api_key, model=\"rerank-2\", base_url=None, timeout_s=60, truncation=True)",
        "Voyage AI `/v1/rerank` adapter (rerank-2 / rerank-2-lite). Pairs naturally\nwith "
        "`quorvane.embeddings.VoyageEmbeddings` but works against any base\nretriever.");
    c.slots = {slot_new<voyage_reranker_new>()};
    c.methods = reranker_methods<VoyageRerankerObject>();
    return c;
  }();
  return d;
}

}  // namespace qv::py
