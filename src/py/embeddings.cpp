// quorvane.embeddings: the six provider classes on one object shape and one
// embed call frame, FunctionEmbeddings, the five wrappers, the presets,
// embed_documents_concurrent and the ordered table of classes
// embeddings_from_py accepts.
#include "py/embeddings.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/embed_batch.hpp"
#include "providers-bedrock/config.hpp"
#include "providers-bedrock/embeddings.hpp"
#include "providers-cohere/embeddings.hpp"
#include "providers-gemini/embeddings.hpp"
#include "providers-jina/embeddings.hpp"
#include "providers-openai/embeddings.hpp"
#include "providers-voyage/embeddings.hpp"
#include "py/cache.hpp"
#include "py/doc_text.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/frame/pytool.hpp"
#include "py/providers.hpp"
#include "py/runtime.hpp"
#include "py/wrappers.hpp"
#include "resilience/fallback.hpp"
#include "resilience/race.hpp"
#include "resilience/rate_limit.hpp"
#include "resilience/retry.hpp"
#include "resilience/timeout.hpp"
#include "rt/blocking.hpp"

namespace qv::py {

namespace asio = boost::asio;

namespace {

constexpr const char* kModule = "quorvane.embeddings";

constexpr const char* kOpenAiBase = "https://api.openai.com/v1";
constexpr const char* kTogetherBase = "https://api.together.xyz/v1";
constexpr const char* kJinaBase = "https://api.jina.ai/v1";
constexpr const char* kVoyageBase = "https://api.voyageai.com/v1";
constexpr const char* kCohereBase = "https://api.cohere.com";
constexpr const char* kGeminiBase = "https://generativelanguage.googleapis.com";

constexpr const char* kNotRows = "expected list[list[float]]";

// ---------------------------------------------------------------------------
// Arguments

// Absent: `fallback`; None: no value; a str: itself.
std::optional<std::string> defaulted_opt_str(const Signature::Args& a, std::size_t i, const char* fallback) {
  if (!a.given(i)) return std::string(fallback);
  return a.convert_opt(i, to_string);
}

// ---------------------------------------------------------------------------
// Per-class traits

template <class T>
struct Traits;

#define QV_EMBEDDINGS_TRAITS(T, NAME)                                  \
  template <>                                                          \
  struct Traits<T> {                                                   \
    static constexpr const char* name = NAME;                          \
    static constexpr const char* embed_query = NAME ".embed_query";    \
    static constexpr const char* embed_documents = NAME ".embed_documents"; \
  };

QV_EMBEDDINGS_TRAITS(OpenAIEmbeddingsObject, "OpenAIEmbeddings")
QV_EMBEDDINGS_TRAITS(CohereEmbeddingsObject, "CohereEmbeddings")
QV_EMBEDDINGS_TRAITS(VoyageEmbeddingsObject, "VoyageEmbeddings")
QV_EMBEDDINGS_TRAITS(GeminiEmbeddingsObject, "GeminiEmbeddings")
QV_EMBEDDINGS_TRAITS(BedrockEmbeddingsObject, "BedrockEmbeddings")
QV_EMBEDDINGS_TRAITS(JinaEmbeddingsObject, "JinaEmbeddings")
QV_EMBEDDINGS_TRAITS(FallbackEmbeddingsObject, "FallbackEmbeddings")
QV_EMBEDDINGS_TRAITS(RaceEmbeddingsObject, "RaceEmbeddings")
QV_EMBEDDINGS_TRAITS(TimeoutEmbeddingsObject, "TimeoutEmbeddings")
QV_EMBEDDINGS_TRAITS(RetryingEmbeddingsObject, "RetryingEmbeddings")
QV_EMBEDDINGS_TRAITS(RateLimitedEmbeddingsObject, "RateLimitedEmbeddings")

#undef QV_EMBEDDINGS_TRAITS

// ---------------------------------------------------------------------------
// The embed call frame, shared by the providers and the wrappers

asio::awaitable<core::Vector> run_embed_query(core::EmbeddingsPtr provider, std::string text) {
  auto call = provider->embed_query(std::move(text));
  co_return co_await std::move(call);
}

asio::awaitable<std::vector<core::Vector>> run_embed_documents(core::EmbeddingsPtr provider,
                                                               std::vector<std::string> texts) {
  auto call = provider->embed_documents(std::move(texts));
  co_return co_await std::move(call);
}

Ref vector_to_py(const core::Vector& v) { return floats_to_py(v); }

Ref rows_to_py(std::vector<core::Vector>& rows) { return float_rows_to_py(std::move(rows)); }

template <class T>
Call provider_embed_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig(Traits<T>::embed_query, {"text"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<T>(self);
  std::string text = a.convert(0, to_string);
  return Call::wait(run_embed_query(me->inner, std::move(text)), &vector_to_py).keep(std::move(me));
}

template <class T>
Call provider_embed_documents(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig(Traits<T>::embed_documents, {"texts"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<T>(self);
  std::vector<std::string> texts = a.convert(0, strings_from_py_sequence);
  return Call::wait(run_embed_documents(me->inner, std::move(texts)), &rows_to_py).keep(std::move(me));
}

template <class T>
Ref provider_name(PyObject* self) {
  return str_from(borrow_ref<T>(self)->model);
}

template <class T>
Ref provider_dimensions(PyObject* self) {
  return uint_from(borrow_ref<T>(self)->dimensions);
}

template <class T>
Ref provider_repr(PyObject* self) {
  auto me = borrow_ref<T>(self);
  return str_from(fmt::format("{}(model='{}', dimensions={})", Traits<T>::name, me->model, me->dimensions));
}

template <class T>
T provider_object(std::string model, core::EmbeddingsPtr inner, std::uint64_t dimensions) {
  T out;
  out.model = std::move(model);
  out.inner = std::move(inner);
  out.dimensions = dimensions;
  return out;
}

// ---------------------------------------------------------------------------
// Constructors

// A new object of `type` over the embedder built from `config`, whose model
// and reported width it shows.
template <class T, class Embedder, class Config>
Ref embedder_object(PyObject* type, Config config) {
  std::string model = config.model;
  const std::uint64_t width = config.dimensions;
  return init_class_object(provider_object<T>(std::move(model), Embedder::create(std::move(config)), width), type);
}

struct OpenAiArgs {
  std::string api_key;
  std::string model;
  std::uint64_t dimensions = 0;
  std::string base_url;
  std::chrono::milliseconds timeout{};
  std::optional<std::uint64_t> override_dimensions;
};

OpenAIEmbeddingsObject build_openai_embeddings(OpenAiArgs in) {
  providers::openai::OpenAiEmbedderConfig config;
  config.api_key = std::move(in.api_key);
  config.base_url = std::move(in.base_url);
  config.model = in.model;
  config.timeout = in.timeout;
  config.override_dimensions = in.override_dimensions;
  config.dimensions = in.override_dimensions.value_or(in.dimensions);
  const std::uint64_t width = config.dimensions;
  return provider_object<OpenAIEmbeddingsObject>(std::move(in.model),
                                                 providers::openai::OpenAiEmbedder::create(std::move(config)), width);
}

Ref openai_embeddings_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("OpenAIEmbeddings.__new__",
                             {"api_key", "model", "dimensions", "base_url", "timeout_s", "override_dimensions"}, 3);
  auto a = sig.bind(args, kwargs);
  OpenAiArgs in;
  in.api_key = a.convert_secret(0, to_string);
  in.model = a.convert(1, to_string);
  in.dimensions = a.convert(2, to_u64);
  in.base_url = a.convert_opt(3, to_string).value_or(kOpenAiBase);
  in.timeout = timeout_arg(a, 4);
  in.override_dimensions = a.convert_opt(5, to_u64);
  return init_class_object(build_openai_embeddings(std::move(in)), type);
}

Ref jina_embeddings_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("JinaEmbeddings.__new__",
                             {"api_key", "model", "dimensions", "base_url", "timeout_s", "task_document", "task_query",
                              "output_dimensions"},
                             3);
  auto a = sig.bind(args, kwargs);
  providers::jina::JinaEmbedderConfig config;
  config.api_key = a.convert_secret(0, to_string);
  config.model = a.convert(1, to_string);
  const std::uint64_t dimensions = a.convert(2, to_u64);
  config.base_url = a.convert_opt(3, to_string).value_or(kJinaBase);
  config.timeout = timeout_arg(a, 4);
  config.task_document = defaulted_opt_str(a, 5, "retrieval.passage");
  config.task_query = defaulted_opt_str(a, 6, "retrieval.query");
  config.output_dimensions = a.convert_opt(7, to_u64);
  config.dimensions = config.output_dimensions.value_or(dimensions);
  return embedder_object<JinaEmbeddingsObject, providers::jina::JinaEmbedder>(type, std::move(config));
}

Ref voyage_embeddings_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("VoyageEmbeddings.__new__",
                             {"api_key", "model", "dimensions", "base_url", "timeout_s", "input_type_document",
                              "input_type_query"},
                             3);
  auto a = sig.bind(args, kwargs);
  providers::voyage::VoyageEmbedderConfig config;
  config.api_key = a.convert_secret(0, to_string);
  config.model = a.convert(1, to_string);
  config.dimensions = a.convert(2, to_u64);
  config.base_url = a.convert_opt(3, to_string).value_or(kVoyageBase);
  config.timeout = timeout_arg(a, 4);
  config.input_type_document = defaulted_opt_str(a, 5, "document");
  config.input_type_query = defaulted_opt_str(a, 6, "query");
  return embedder_object<VoyageEmbeddingsObject, providers::voyage::VoyageEmbedder>(type, std::move(config));
}

Ref cohere_embeddings_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("CohereEmbeddings.__new__",
                             {"api_key", "model", "dimensions", "base_url", "timeout_s", "input_type_document",
                              "input_type_query"},
                             3);
  auto a = sig.bind(args, kwargs);
  providers::cohere::CohereEmbedderConfig config;
  config.api_key = a.convert_secret(0, to_string);
  config.model = a.convert(1, to_string);
  config.dimensions = a.convert(2, to_u64);
  config.base_url = a.convert_opt(3, to_string).value_or(kCohereBase);
  config.timeout = timeout_arg(a, 4);
  // Cohere needs an input type on every request: None selects the default too.
  config.input_type_document = a.convert_opt(5, to_string).value_or("search_document");
  config.input_type_query = a.convert_opt(6, to_string).value_or("search_query");
  return embedder_object<CohereEmbeddingsObject, providers::cohere::CohereEmbedder>(type, std::move(config));
}

Ref gemini_embeddings_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("GeminiEmbeddings.__new__",
                             {"api_key", "model", "dimensions", "base_url", "timeout_s", "task_type_document",
                              "task_type_query", "output_dimensionality"},
                             3);
  auto a = sig.bind(args, kwargs);
  providers::gemini::GeminiEmbedderConfig config;
  config.api_key = a.convert_secret(0, to_string);
  config.model = a.convert(1, to_string);
  const std::uint64_t dimensions = a.convert(2, to_u64);
  config.base_url = a.convert_opt(3, to_string).value_or(kGeminiBase);
  config.timeout = timeout_arg(a, 4);
  config.task_type_document = defaulted_opt_str(a, 5, "RETRIEVAL_DOCUMENT");
  config.task_type_query = defaulted_opt_str(a, 6, "RETRIEVAL_QUERY");
  config.output_dimensionality = a.convert_opt(7, to_u64);
  config.dimensions = config.output_dimensionality.value_or(dimensions);
  return embedder_object<GeminiEmbeddingsObject, providers::gemini::GeminiEmbedder>(type, std::move(config));
}

Ref bedrock_embeddings_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("BedrockEmbeddings.__new__",
                             {"access_key_id", "secret_access_key", "region", "model_id", "dimensions",
                              "session_token", "timeout_s", "endpoint_override", "format", "max_concurrency",
                              "normalize", "cohere_input_type_document", "cohere_input_type_query"},
                             5);
  auto a = sig.bind(args, kwargs);
  providers::bedrock::BedrockEmbedderConfig config;
  config.access_key_id = a.convert_secret(0, to_string);
  config.secret_access_key = a.convert_secret(1, to_string);
  config.region = a.convert(2, to_string);
  config.model_id = a.convert(3, to_string);
  const std::uint64_t dimensions = a.convert(4, to_u64);
  config.session_token = a.convert_secret_opt(5, to_string);
  config.timeout = timeout_arg(a, 6);
  config.endpoint_override = a.convert_opt(7, to_string);
  std::optional<std::string> format = a.convert_opt(8, to_string);
  const std::uint64_t max_concurrency = a.given(9) ? a.convert(9, to_u64) : 8;
  config.normalize = a.given(10) ? a.convert(10, to_bool) : true;
  std::optional<std::string> input_document = a.convert_opt(11, to_string);
  std::optional<std::string> input_query = a.convert_opt(12, to_string);

  config.format = providers::bedrock::is_cohere_model_id(config.model_id) ? providers::bedrock::BedrockEmbedFormat::Cohere
                                                                         : providers::bedrock::BedrockEmbedFormat::Titan;
  if (format) {
    std::string lower = *format;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "titan") config.format = providers::bedrock::BedrockEmbedFormat::Titan;
    else if (lower == "cohere") config.format = providers::bedrock::BedrockEmbedFormat::Cohere;
    else throw_value_error(fmt::format("format must be 'titan' or 'cohere', got '{}'", lower));
  }
  config.dimensions = static_cast<std::size_t>(dimensions);
  config.max_concurrency = static_cast<std::size_t>(std::max<std::uint64_t>(max_concurrency, 1));
  if (input_document) config.cohere_input_type_document = std::move(*input_document);
  if (input_query) config.cohere_input_type_query = std::move(*input_query);
  std::string model = config.model_id;
  return init_class_object(provider_object<BedrockEmbeddingsObject>(
                               std::move(model), providers::bedrock::BedrockEmbedder::create(std::move(config)),
                               dimensions),
                           type);
}

// ---------------------------------------------------------------------------
// FunctionEmbeddings

// The function's answer for `texts` (a new list of str), checked to be a list.
// Needs the lock. Nullopt: the answer is not a list.
std::optional<Ref> call_for_rows(PyObject* func, const std::vector<std::string>& texts) {
  Ref list = Ref::steal(must(PyList_New(static_cast<Py_ssize_t>(texts.size()))));
  for (std::size_t i = 0; i < texts.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), str_from(texts[i]).release());
  Ref answer = Ref::checked(PyObject_CallFunctionObjArgs(func, list.get(), nullptr));
  if (!PyList_Check(answer.get())) return std::nullopt;
  return answer;
}

// Row 0 of the answer; an empty answer raises the lookup's IndexError.
core::Vector first_row(PyObject* rows) {
  Ref first = Ref::checked(PySequence_GetItem(rows, 0));
  return floats_from_py_sequence(first.get());
}

std::vector<core::Vector> all_rows(PyObject* rows) {
  std::vector<core::Vector> out;
  const Py_ssize_t n = PyList_Size(rows);
  out.reserve(static_cast<std::size_t>(std::max<Py_ssize_t>(n, 0)));
  // The length is read again each round: the list may change under a row's conversion.
  for (Py_ssize_t i = 0; i < PyList_Size(rows); ++i) {
    Ref row = Ref::checked(PySequence_GetItem(rows, i));
    out.push_back(floats_from_py_sequence(row.get()));
  }
  return out;
}

Ref function_embeddings_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("FunctionEmbeddings.__new__", {"func", "dimensions", "name"}, 2);
  auto a = sig.bind(args, kwargs);
  Ref func = Ref::borrow(a.raw(0));
  const std::uint64_t dimensions = a.convert(1, to_u64);
  std::string name = a.given(2) ? a.convert(2, to_string) : std::string("custom");
  auto embedder = std::make_shared<FunctionEmbedder>(std::move(name), std::move(func), dimensions);
  return init_class_object(FunctionEmbeddingsObject{std::move(embedder)}, type);
}

// The first row of the function's answer (from `answer()`), as Python.
template <class Get>
Ref query_row_to_py(Get&& answer) {
  Ref rows = answer();
  if (!PyList_Check(rows.get())) throw_type_error(kNotRows);
  return floats_to_py(first_row(rows.get()));
}

// Runs on the caller's thread with the lock held: the function's own
// exceptions come through unchanged. The twin calls it off the event loop's
// thread (a coroutine function's answer is awaited on the loop), with the
// same errors.
Call function_embed_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("FunctionEmbeddings.embed_query", {"text"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<FunctionEmbeddingsObject>(self);
  std::vector<std::string> texts{a.convert(0, to_string)};
  if (!in_twin()) {
    std::optional<Ref> rows = call_for_rows(me->inner->func(), texts);
    if (!rows) throw_type_error(kNotRows);
    return Call::ready(floats_to_py(first_row(rows->get())));
  }
  auto func = std::make_shared<Ref>(Ref::borrow(me->inner->func()));
  auto call = [func, texts = std::move(texts)]() {
    Ref list = Ref::steal(must(PyList_New(static_cast<Py_ssize_t>(texts.size()))));
    for (std::size_t i = 0; i < texts.size(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), str_from(texts[i]).release());
    return Ref::checked(PyObject_CallFunctionObjArgs(func->get(), list.get(), nullptr));
  };
  auto convert = [](const auto& answer) { return std::make_shared<Ref>(query_row_to_py(answer)); };
  auto op = call_python_settled<std::shared_ptr<Ref>>(std::move(call), std::move(convert));
  return Call::wait(std::move(op), [](std::shared_ptr<Ref>& row) { return std::move(*row); });
}

Ref function_name(PyObject* self) { return str_from(borrow_ref<FunctionEmbeddingsObject>(self)->inner->name()); }

Ref function_dimensions(PyObject* self) {
  return uint_from(borrow_ref<FunctionEmbeddingsObject>(self)->inner->dimensions());
}

Ref function_repr(PyObject* self) {
  auto me = borrow_ref<FunctionEmbeddingsObject>(self);
  return str_from(fmt::format("FunctionEmbeddings(name='{}', dimensions={})", me->inner->name(),
                              me->inner->dimensions()));
}

// ---------------------------------------------------------------------------
// Functions

struct Preset {
  const char* name;
  bool together;  // together_embeddings(api_key, model, dimensions, base_url=None, ...)
};

constexpr Preset kTei{"tei_embeddings", false};
constexpr Preset kTogether{"together_embeddings", true};

template <const Preset& P>
Ref preset_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig =
      P.together ? Signature(P.name, {"api_key", "model", "dimensions", "base_url", "timeout_s"}, 3)
                 : Signature(P.name, {"base_url", "dimensions", "model", "api_key", "timeout_s"}, 2);
  auto a = sig.bind(args, kwargs);
  OpenAiArgs in;
  if (P.together) {
    in.api_key = a.convert_secret(0, to_string);
    in.model = a.convert(1, to_string);
    in.dimensions = a.convert(2, to_u64);
    in.base_url = a.convert_opt(3, to_string).value_or(kTogetherBase);
  } else {
    in.base_url = a.convert(0, to_string);
    in.dimensions = a.convert(1, to_u64);
    in.model = a.given(2) ? a.convert(2, to_string) : std::string("tei");
    in.api_key = a.given(3) ? a.convert_secret(3, to_string) : std::string();
  }
  in.timeout = timeout_arg(a, 4);
  return new_class_object(build_openai_embeddings(std::move(in)));
}

// The texts are freed once the rows are made, before the rows grow into
// Python objects: their room is reused for the lists instead of adding to
// the peak (the frame itself may outlive the conversion).
asio::awaitable<std::vector<core::Vector>> run_concurrent(core::EmbeddingsPtr provider, std::vector<std::string> texts,
                                                          std::uint64_t chunk, std::uint64_t concurrency) {
  auto call = core::embed_documents_concurrent(std::move(provider), texts, static_cast<std::size_t>(chunk),
                                               static_cast<std::size_t>(concurrency));
  std::vector<core::Vector> rows = co_await std::move(call);
  std::vector<std::string>().swap(texts);
  co_return rows;
}

Call embed_documents_concurrent_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("embed_documents_concurrent", {"embedder", "texts", "chunk_size", "max_concurrency"}, 2);
  auto a = sig.bind(args, kwargs);
  std::vector<std::string> texts = a.convert(1, strings_from_py_sequence);
  const std::uint64_t chunk = a.given(2) ? a.convert(2, to_u64) : 1024;
  const std::uint64_t concurrency = a.given(3) ? a.convert(3, to_u64) : 4;
  // The refusal is raised as it comes, with no argument name in front.
  core::EmbeddingsPtr provider = embeddings_from_py(a.raw(0));
  // Any limit is accepted: the core clamps it to the number of chunks.
  auto op = run_concurrent(std::move(provider), std::move(texts), chunk, concurrency);
  return Call::wait(std::move(op), &rows_to_py);
}

// ---------------------------------------------------------------------------
// embeddings_from_py

struct EmbeddingsClass {
  ClassDef& (*def)();
  core::EmbeddingsPtr (*take)(PyObject*);
};

template <class T>
core::EmbeddingsPtr take_inner(PyObject* obj) {
  return borrow_ref<T>(obj)->inner;
}

template <class T>
constexpr EmbeddingsClass row() {
  return {&class_def<T>, &take_inner<T>};
}

// Tried in this order; the first class that matches decides.
constexpr std::array kEmbeddingsClasses = {
    row<OpenAIEmbeddingsObject>(),  row<CohereEmbeddingsObject>(),  row<VoyageEmbeddingsObject>(),
    row<GeminiEmbeddingsObject>(),  row<BedrockEmbeddingsObject>(), row<JinaEmbeddingsObject>(),
    row<FunctionEmbeddingsObject>(),  row<FallbackEmbeddingsObject>(), row<RaceEmbeddingsObject>(),
    row<TimeoutEmbeddingsObject>(),   row<RetryingEmbeddingsObject>(), row<RateLimitedEmbeddingsObject>(),
    row<CachedEmbeddingsObject>(),
};

const std::string& not_embeddings_text() {
  static const std::string text = [] {
    std::string names;
    for (std::size_t i = 0; i < kEmbeddingsClasses.size(); ++i) {
      if (i > 0) names += " / ";
      names += kEmbeddingsClasses[i].def().name;
    }
    return "expected a quorvane embeddings class (" + names + ")";
  }();
  return text;
}

// ---------------------------------------------------------------------------
// Docs

constexpr const char* kEmbedQuerySig =
    "embed_query($self, text)\n--\n\n"
    "Embed one query text.\n"
    "\n"
    QV_DOC_EMBED_QUERY
    "\n"
    "Raises:\n"
    "    TypeError: `text` is not a str.\n"
    "    RuntimeError: the embedding call failed.";
constexpr const char* kEmbedDocumentsSig =
    "embed_documents($self, texts)\n--\n\n"
    "Embed a batch of document texts.\n"
    "\n"
    QV_DOC_EMBED_DOCUMENTS
    "\n"
    "Raises:\n"
    "    TypeError: `texts` holds something other than str.\n"
    "    RuntimeError: the embedding call failed.";
constexpr const char* kFunctionEmbedQueryDoc =
    "embed_query($self, text)\n--\n\n"
    "Embed one text by calling the wrapped function with `[text]`.\n"
    "\n"
    "Args:\n"
    "    text: the text to embed.\n"
    "\n"
    "Returns:\n"
    "    The first row the function returned, a list of floats.\n"
    "\n"
    "Raises:\n"
    "    TypeError: the function did not return a `list[list[float]]`.\n"
    "    Exception: whatever the function raised.";

constexpr const char* kOpenAiDoc =
    "Native OpenAI Embeddings provider. Hits `/embeddings` directly \xe2\x80\x94 no Python\n"
    "callable round-trip per query. Pass `dimensions` so VectorStore sizing\n"
    "works without an extra warm-up call.";

constexpr const char* kJinaDoc =
    "Native Jina AI Embeddings provider (`/v1/embeddings`). Task-aware\n"
    "retrieval: defaults to `retrieval.passage` for documents and\n"
    "`retrieval.query` for queries (other tasks: `text-matching`,\n"
    "`classification`, `separation`). Optional `output_dimensions` for\n"
    "Matryoshka truncation.";

constexpr const char* kVoyageDoc =
    "Native Voyage AI Embeddings provider (`/v1/embeddings`). Voyage's RAG-tuned\n"
    "models (voyage-3, voyage-3-large, voyage-code-3) are Anthropic's recommended\n"
    "embedder for Claude RAG. Defaults: `input_type_query=\"query\"`,\n"
    "`input_type_document=\"document\"`. Pass `input_type_*=None` to omit the\n"
    "field (Voyage default = generic).";

constexpr const char* kCohereDoc =
    "Native Cohere Embeddings provider (`/v2/embed`). Cohere requires a per-request\n"
    "`input_type`; we send `search_document` for `embed_documents` and\n"
    "`search_query` for `embed_query`. Override via constructor kwargs.";

constexpr const char* kGeminiDoc =
    "Native Gemini Embeddings provider (`/v1beta/models/{model}:batchEmbedContents`).\n"
    "Per-request `task_type` (RETRIEVAL_QUERY / RETRIEVAL_DOCUMENT /\n"
    "SEMANTIC_SIMILARITY / CLASSIFICATION / CLUSTERING / QUESTION_ANSWERING /\n"
    "FACT_VERIFICATION). Defaults follow RAG: query\xe2\x86\x92RETRIEVAL_QUERY,\n"
    "documents\xe2\x86\x92RETRIEVAL_DOCUMENT.";

constexpr const char* kBedrockDoc =
    "Native Bedrock Embeddings provider \xe2\x80\x94 supports the Titan Embed family\n"
    "(`amazon.titan-embed-text-v2:0`) and Cohere Embed on Bedrock (`cohere.embed-*`).\n"
    "The wire format is detected from the model id; `format=\"titan\"` or\n"
    "`format=\"cohere\"` overrides the detection. Titan takes one `inputText` per\n"
    "call, so `embed_documents` fans a batch out across `max_concurrency` parallel\n"
    "HTTP requests and keeps the input order; Cohere on Bedrock batches `texts`,\n"
    "so the whole call is a single request.";

constexpr const char* kFunctionDoc =
    "Wraps a Python callable as an `Embeddings` provider. The callable receives a\n"
    "`list[str]` and must return a `list[list[float]]` of matching length.";

constexpr const char* kRaceDoc =
    "Race N embedding providers concurrently \xe2\x80\x94 first success wins,\n"
    "losers are aborted. The embeddings counterpart of `RaceChat`:\n"
    "`FallbackEmbeddings` tries A, then B on failure (sequential, cheapest);\n"
    "`RaceEmbeddings` asks A and B at the same instant and takes the winner\n"
    "(concurrent, fastest). Every provider must report the same `dimensions()`:\n"
    "racing mixed widths would silently corrupt a vector index.\n"
    "\n"
    "```python\n"
    "race = RaceEmbeddings([OpenAIEmbeddings(...), VoyageEmbeddings(...)])\n"
    "vec = race.embed_query(\"hello\")\n"
    "```";

constexpr const char* kFallbackDoc =
    "Cross-provider Embeddings fallback. Parallels `FallbackChat` for\n"
    "chat models. Walks the providers in order and moves to the next one on a\n"
    "transient failure (rate limit, timeout, 5xx); the last provider's error\n"
    "propagates. **All providers must report the same `dimensions()`**: silently\n"
    "switching between a 1536-wide and a 768-wide embedder would corrupt the\n"
    "vector index, so a mismatch raises `ValueError` at construction.\n"
    "\n"
    "```python\n"
    "primary = OpenAIEmbeddings(api_key=..., model=\"text-embedding-3-small\", dimensions=1536)\n"
    "# VoyageEmbeddings(..., dimensions=1024) here would raise ValueError\n"
    "backup = OpenAIEmbeddings(api_key=..., model=\"text-embedding-3-small\", dimensions=1536,\n"
    "                          base_url=\"https://backup.example/v1\")\n"
    "emb = FallbackEmbeddings([primary, backup])  # usable wherever embeddings are\n"
    "```";

constexpr const char* kTimeoutDoc =
    "Wrap any embeddings provider with a per-call deadline.\n"
    "On expiry the call raises `RuntimeError` (`Error::Timeout`) and the inner\n"
    "operation is dropped.\n"
    "The embeddings counterpart of `TimeoutChat`.\n"
    "`RetryingEmbeddings(TimeoutEmbeddings(inner, 5000))` gives each retry\n"
    "attempt its own 5 s deadline.\n"
    "\n"
    "```python\n"
    "emb = TimeoutEmbeddings(OpenAIEmbeddings(...), timeout_ms=2000)\n"
    "vec = emb.embed_query(\"hello\")\n"
    "```";

constexpr const char* kRetryingDoc =
    "Retry wrapper for embeddings. Exponential backoff on transient errors\n"
    "(rate-limit, timeout, 5xx). Terminal errors (bad request, parse) fail\n"
    "fast. Mirrors the chat-side `with_retry` pattern.\n"
    "\n"
    "```python\n"
    "raw = OpenAIEmbeddings(api_key=..., model=\"text-embedding-3-small\", dimensions=1536)\n"
    "emb = RetryingEmbeddings(raw, max_retries=5, min_delay_ms=200, max_delay_ms=30_000)\n"
    "# use `emb` anywhere embeddings are accepted\n"
    "```";

constexpr const char* kRateLimitedDoc =
    "Token-bucket rate-limiter for embeddings. `requests_per_minute` caps\n"
    "the steady-state rate; `burst` allows short spikes (default = rpm,\n"
    "set to 1 for strict pacing). Counts per CALL, not per text \xe2\x80\x94 an\n"
    "`embed_documents` batch of 100 consumes 1 token.\n"
    "\n"
    "```python\n"
    "raw = OpenAIEmbeddings(api_key=..., model=\"text-embedding-3-small\", dimensions=1536)\n"
    "emb = RateLimitedEmbeddings(raw, requests_per_minute=3000, burst=100)\n"
    "```";

// ---------------------------------------------------------------------------
// The wrapper classes

template <class T>
Ref wrapper_dimensions(PyObject* self) {
  return uint_from(borrow_ref<T>(self)->inner->dimensions());
}

template <class T>
Ref wrapper_dim_repr(PyObject* self) {
  return str_from(fmt::format("{}(dim={})", Traits<T>::name, borrow_ref<T>(self)->inner->dimensions()));
}

Ref timeout_repr(PyObject* self) {
  borrow_ref<TimeoutEmbeddingsObject>(self);
  return str_from("TimeoutEmbeddings()");
}

// The providers of a race or a chain: a list, not empty, every element an
// accepted object (all converted before any width is compared), one width.
std::vector<core::EmbeddingsPtr> provider_list(PyObject* list, const char* cls,
                                               const char* mismatch_tail) {
  if (PyList_Size(list) == 0) throw_value_error(fmt::format("{}: providers list must be non-empty", cls));
  std::vector<core::EmbeddingsPtr> out;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) out.push_back(embeddings_from_py(PyList_GetItem(list, i)));
  const std::size_t d0 = out.front()->dimensions();
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (const std::size_t d = out[i]->dimensions(); d != d0)
      throw_value_error(fmt::format("{}: provider #{} has dim {} but #0 has dim {}. {}", cls, i, d, d0, mismatch_tail));
  }
  return out;
}

PyObject* providers_arg(const Signature::Args& a) {
  return a.convert(0, [](PyObject* o) {
    if (!PyList_Check(o)) throw PyErr::wrong_class(reinterpret_cast<PyObject*>(Py_TYPE(o)), "PyList");
    return o;
  });
}

Ref race_embeddings_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("RaceEmbeddings.__new__", {"providers"}, 1);
  auto a = sig.bind(args, kwargs);
  PyObject* list = providers_arg(a);
  auto providers = provider_list(list, "RaceEmbeddings",
                                 "Mixed dimensions + race semantics would silently corrupt your vector index.");
  return init_class_object(RaceEmbeddingsObject{std::make_shared<resilience::RaceEmbeddings>(std::move(providers))},
                           type);
}

Ref fallback_embeddings_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("FallbackEmbeddings.__new__", {"providers", "fall_through_on_all"}, 1);
  auto a = sig.bind(args, kwargs);
  PyObject* list = providers_arg(a);
  const bool all = a.given(1) ? a.convert(1, to_bool) : false;
  auto providers = provider_list(list, "FallbackEmbeddings",
                                 "Mixed dimensions would corrupt your vector index \xe2\x80\x94 use same-family models.");
  auto chain = std::make_shared<resilience::FallbackEmbeddings>(std::move(providers));
  chain->set_fall_through_on_all(all);
  return init_class_object(FallbackEmbeddingsObject{std::move(chain)}, type);
}

// A deadline over work that is one Python call (a function, or such a
// deadline again). Where the waiting thread may be held, the call runs to
// completion right there and its answer is taken however late, so the
// deadline could not change the outcome: the call is made without it. Where
// not (a race, a runtime worker), the deadline runs as for any provider.
class HeldCallDeadline final : public core::Embeddings {
 public:
  HeldCallDeadline(core::EmbeddingsPtr inner, core::EmbeddingsPtr timed)
      : inner_(std::move(inner)), timed_(std::move(timed)) {}

  std::string_view name() const noexcept override { return timed_->name(); }
  std::size_t dimensions() const noexcept override { return timed_->dimensions(); }
  asio::awaitable<core::Vector> embed_query(std::string text) const override {
    const core::Embeddings& to = rt::may_hold_thread() ? *inner_ : *timed_;
    auto call = to.embed_query(std::move(text));
    co_return co_await std::move(call);
  }
  asio::awaitable<std::vector<core::Vector>> embed_documents(std::vector<std::string> texts) const override {
    const core::Embeddings& to = rt::may_hold_thread() ? *inner_ : *timed_;
    auto call = to.embed_documents(std::move(texts));
    co_return co_await std::move(call);
  }

 private:
  core::EmbeddingsPtr inner_;
  core::EmbeddingsPtr timed_;
};

bool one_python_call(const core::EmbeddingsPtr& e) {
  return dynamic_cast<const FunctionEmbedder*>(e.get()) || dynamic_cast<const HeldCallDeadline*>(e.get());
}

Ref timeout_embeddings_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("TimeoutEmbeddings.__new__", {"inner", "timeout_ms"}, 2);
  auto a = sig.bind(args, kwargs);
  const std::uint64_t ms = a.convert(1, to_u64);
  core::EmbeddingsPtr inner = embeddings_from_py(a.raw(0));
  core::EmbeddingsPtr timed = std::make_shared<resilience::TimeoutEmbeddings>(inner, resilience::timeout_from_ms(ms));
  if (one_python_call(inner)) timed = std::make_shared<HeldCallDeadline>(std::move(inner), std::move(timed));
  return init_class_object(TimeoutEmbeddingsObject{std::move(timed)}, type);
}

Ref retrying_embeddings_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("RetryingEmbeddings.__new__",
                             {"inner", "max_retries", "min_delay_ms", "max_delay_ms", "factor", "jitter"}, 1);
  auto a = sig.bind(args, kwargs);
  resilience::RetrySettings settings = retry_settings_arg(a, 1);
  core::EmbeddingsPtr inner = embeddings_from_py(a.raw(0));
  return init_class_object(
      RetryingEmbeddingsObject{std::make_shared<resilience::RetryingEmbeddings>(std::move(inner), settings)}, type);
}

Ref rate_limited_embeddings_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("RateLimitedEmbeddings.__new__", {"inner", "requests_per_minute", "burst"}, 2);
  auto a = sig.bind(args, kwargs);
  resilience::TokenBucket bucket = token_bucket_arg(a, 1);
  core::EmbeddingsPtr inner = embeddings_from_py(a.raw(0));
  return init_class_object(
      RateLimitedEmbeddingsObject{std::make_shared<resilience::RateLimitedEmbeddings>(std::move(inner),
                                                                                      std::move(bucket))},
      type);
}

template <class T, auto New, auto Repr>
ClassDef wrapper_class(const char* text_signature, const char* doc) {
  ClassDef c = make_class<T>(Traits<T>::name, kModule, text_signature, doc);
  c.slots = {slot_new<New>(), slot_repr<Repr>()};
  c.methods = {waiting<provider_embed_query<T>>("embed_query", kEmbedQuerySig),
               waiting<provider_embed_documents<T>>("embed_documents", kEmbedDocumentsSig)};
  c.getters = {getter<wrapper_dimensions<T>>("dimensions")};
  return c;
}

template <class T, auto New>
ClassDef provider_class(const char* text_signature, const char* doc) {
  ClassDef c = make_class<T>(Traits<T>::name, kModule, text_signature, doc);
  c.slots = {slot_new<New>(), slot_repr<provider_repr<T>>()};
  c.methods = {waiting<provider_embed_query<T>>("embed_query", kEmbedQuerySig),
               waiting<provider_embed_documents<T>>("embed_documents", kEmbedDocumentsSig)};
  c.getters = {getter<provider_name<T>>("name"), getter<provider_dimensions<T>>("dimensions")};
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------
// FunctionEmbedder

asio::awaitable<core::Vector> FunctionEmbedder::embed_query(std::string text) const {
  auto op = call_python_as_job([self = shared_from_this(), text = std::move(text)]() -> core::Vector {
    try {
      std::optional<Ref> rows = call_for_rows(self->func(), {text});
      if (!rows) throw qv::Error::other(fmt::format("embed_query: {}", kNotRows));
      return first_row(rows->get());
    } catch (PyErr& e) {
      escape_unless_error(e);
      throw qv::Error::other("embed_query: " + py_err_to_string(std::move(e)));
    }
  });
  co_return co_await std::move(op);
}

asio::awaitable<std::vector<core::Vector>> FunctionEmbedder::embed_documents(std::vector<std::string> texts) const {
  auto op = call_python_as_job([self = shared_from_this(), texts = std::move(texts)]() -> std::vector<core::Vector> {
    try {
      std::optional<Ref> rows = call_for_rows(self->func(), texts);
      if (!rows) throw qv::Error::other(fmt::format("embed_documents: {}", kNotRows));
      return all_rows(rows->get());
    } catch (PyErr& e) {
      escape_unless_error(e);
      throw qv::Error::other("embed_documents: " + py_err_to_string(std::move(e)));
    }
  });
  co_return co_await std::move(op);
}

// ---------------------------------------------------------------------------
// Public helpers

core::EmbeddingsPtr embeddings_from_py(PyObject* obj) {
  for (const EmbeddingsClass& c : kEmbeddingsClasses) {
    if (is_instance_of(obj, c.def())) return c.take(obj);
  }
  throw_type_error(not_embeddings_text());
}

// ---------------------------------------------------------------------------
// Class descriptors

template <>
ClassDef& class_def<OpenAIEmbeddingsObject>() {
  static ClassDef d = provider_class<OpenAIEmbeddingsObject, openai_embeddings_new>(
      "(api_key, model, dimensions, base_url=None, timeout_s=120, override_dimensions=None)", kOpenAiDoc);
  return d;
}

template <>
ClassDef& class_def<CohereEmbeddingsObject>() {
  static ClassDef d = provider_class<CohereEmbeddingsObject, cohere_embeddings_new>(
      "(api_key, model, dimensions, base_url=None, timeout_s=120, input_type_document=None, input_type_query=None)",
      kCohereDoc);
  return d;
}

template <>
ClassDef& class_def<VoyageEmbeddingsObject>() {
  static ClassDef d = provider_class<VoyageEmbeddingsObject, voyage_embeddings_new>(
      "(api_key, model, dimensions, base_url=None, timeout_s=120, input_type_document=..., input_type_query=...)",
      kVoyageDoc);
  return d;
}

template <>
ClassDef& class_def<GeminiEmbeddingsObject>() {
  static ClassDef d = provider_class<GeminiEmbeddingsObject, gemini_embeddings_new>(
      "(api_key, model, dimensions, base_url=None, timeout_s=120, task_type_document=..., task_type_query=..., "
      "output_dimensionality=None)",
      kGeminiDoc);
  return d;
}

template <>
ClassDef& class_def<BedrockEmbeddingsObject>() {
  static ClassDef d = provider_class<BedrockEmbeddingsObject, bedrock_embeddings_new>(
      "(access_key_id, secret_access_key, region, model_id, dimensions, session_token=None, timeout_s=120, "
      "endpoint_override=None, format=None, max_concurrency=8, normalize=True, cohere_input_type_document=None, "
      "cohere_input_type_query=None)",
      kBedrockDoc);
  return d;
}

template <>
ClassDef& class_def<JinaEmbeddingsObject>() {
  static ClassDef d = provider_class<JinaEmbeddingsObject, jina_embeddings_new>(
      "(api_key, model, dimensions, base_url=None, timeout_s=120, task_document=..., task_query=..., "
      "output_dimensions=None)",
      kJinaDoc);
  return d;
}

template <>
ClassDef& class_def<FunctionEmbeddingsObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<FunctionEmbeddingsObject>("FunctionEmbeddings", kModule, "(func, dimensions, name=\"custom\")",
                                                      kFunctionDoc);
    c.slots = {slot_new<function_embeddings_new>(), slot_repr<function_repr>()};
    c.methods = {waiting<function_embed_query>("embed_query", kFunctionEmbedQueryDoc)};
    c.getters = {getter<function_name>("name"), getter<function_dimensions>("dimensions")};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<FallbackEmbeddingsObject>() {
  static ClassDef d =
      wrapper_class<FallbackEmbeddingsObject, fallback_embeddings_new, wrapper_dim_repr<FallbackEmbeddingsObject>>(
          "(providers, fall_through_on_all=False)", kFallbackDoc);
  return d;
}

template <>
ClassDef& class_def<RaceEmbeddingsObject>() {
  static ClassDef d = wrapper_class<RaceEmbeddingsObject, race_embeddings_new, wrapper_dim_repr<RaceEmbeddingsObject>>(
      "(providers)", kRaceDoc);
  return d;
}

template <>
ClassDef& class_def<TimeoutEmbeddingsObject>() {
  static ClassDef d = wrapper_class<TimeoutEmbeddingsObject, timeout_embeddings_new, timeout_repr>(
      "(inner, timeout_ms)", kTimeoutDoc);
  return d;
}

template <>
ClassDef& class_def<RetryingEmbeddingsObject>() {
  static ClassDef d =
      wrapper_class<RetryingEmbeddingsObject, retrying_embeddings_new, wrapper_dim_repr<RetryingEmbeddingsObject>>(
          "(inner, max_retries=5, min_delay_ms=200, max_delay_ms=30000, factor=2.0, jitter=True)", kRetryingDoc);
  return d;
}

template <>
ClassDef& class_def<RateLimitedEmbeddingsObject>() {
  static ClassDef d = wrapper_class<RateLimitedEmbeddingsObject, rate_limited_embeddings_new,
                                    wrapper_dim_repr<RateLimitedEmbeddingsObject>>(
      "(inner, requests_per_minute, burst=None)", kRateLimitedDoc);
  return d;
}

// ---------------------------------------------------------------------------
// Function definitions

PyMethodDef* tei_embeddings_def() {
  static PyMethodDef d = function<preset_body<kTei>>(
      "tei_embeddings",
      "tei_embeddings(base_url, dimensions, model=\"tei\", api_key=\"\", timeout_s=120)\n--\n\n"
      "HuggingFace TEI (Text Embeddings Inference) \xe2\x80\x94 self-hostable embeddings\n"
      "server with an OpenAI-compatible `/embeddings` endpoint. Pass the URL of\n"
      "the running TEI instance. No api_key needed by default; set one only if\n"
      "you have an auth proxy in front.");
  return &d;
}

PyMethodDef* together_embeddings_def() {
  static PyMethodDef d = function<preset_body<kTogether>>(
      "together_embeddings",
      "together_embeddings(api_key, model, dimensions, base_url=None, timeout_s=120)\n--\n\n"
      "Together AI embeddings via the OpenAI-compatible endpoint.\n"
      "Default base_url: `https://api.together.xyz/v1`.");
  return &d;
}

PyMethodDef* embed_documents_concurrent_def() {
  static PyMethodDef d = waiting<embed_documents_concurrent_body>(
      "embed_documents_concurrent",
      "embed_documents_concurrent(embedder, texts, chunk_size=1024, max_concurrency=4)\n--\n\n"
      "Embeds `texts` in concurrent chunks: the input is split into chunks of\n"
      "`chunk_size` texts and up to `max_concurrency` chunks are embedded at once\n"
      "under a semaphore. Returns one embedding per text, in input order.\n"
      "`chunk_size=0` means a single chunk and `max_concurrency=0` means 1. The\n"
      "first chunk that fails aborts the whole call.\n"
      "\n"
      "```python\n"
      "emb = OpenAIEmbeddings(api_key=..., model=\"text-embedding-3-small\", dimensions=1536)\n"
      "vectors = embed_documents_concurrent(emb, corpus, chunk_size=512, max_concurrency=8)\n"
      "assert len(vectors) == len(corpus)\n"
      "```");
  return &d;
}

}  // namespace qv::py
