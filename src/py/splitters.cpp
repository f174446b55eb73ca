#include "py/splitters.hpp"

#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "par/ordered_map.hpp"
#include "py/doc_text.hpp"
#include "py/embeddings.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/builders.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/runtime.hpp"
#include "text/unicode.hpp"

namespace qv::py {

namespace {

constexpr const char* kModule = "quorvane.splitters";

Ref strings_to_py_list(const std::vector<std::string>& items, const TextSlices& slices = {}) {
  Ref out = new_list();
  for (const auto& s : items) {
    Ref item = slices.make(s);
    list_append(out.get(), item.get());
  }
  return out;
}

// split_text($self, text): the split runs with the interpreter lock released.
template <class Object, class Split>
Ref split_text_with(PyObject* self, PyObject* args, PyObject* kwargs, Split&& split) {
  static const Signature sig("split_text", {"text"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<Object>(self);
  const std::string_view text = a.convert(0, to_string_view);  // the argument holds the str
  std::vector<std::string> chunks;
  {
    GilRelease unlocked;
    chunks = split(me->value, text);
  }
  return strings_to_py_list(chunks, TextSlices(a.raw(0), text));
}

// split_documents($self, docs): documents split in parallel, joined in order.
// per_document(splitter, parent, text) cuts a parent whose text is given
// apart (the texts are read in place from the caller's strs, not copied) and
// add(builder, parent, slices, cut) makes the dicts of what it cut, with
// `slices` over the parent's text.
template <class Object, class PerDocument, class Add>
Ref split_documents_with(PyObject* self, PyObject* args, PyObject* kwargs, PerDocument&& per_document, Add&& add) {
  static const Signature sig("split_documents", {"docs"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<Object>(self);
  const DocumentViews views = document_views_from_py(list_arg(a, 0));
  const std::vector<core::Document>& docs = views.docs;
  // Each document's chunks become dicts as soon as they are cut, while the
  // pool cuts later ones; documents nobody has taken yet this thread cuts
  // itself, with the interpreter lock released, rather than wait.
  const auto& value = me->value;
  using Cut = decltype(per_document(value, docs[0], views.contents[0]));
  // Kept to the end and freed with the lock released: freeing them one by
  // one here would take each pool thread's heap lock while it allocates.
  std::vector<std::optional<Cut>> cuts(docs.size());
  GcPause pause;
  DocumentListBuilder out;
  par::ordered_stream(
      docs.size(), [&](std::size_t i) { cuts[i].emplace(per_document(value, docs[i], views.contents[i])); },
      [&](std::size_t i) { add(out, docs[i], TextSlices(views.held[i].get(), views.contents[i]), *cuts[i]); },
      [](const std::function<void()>& fn) {
        GilRelease unlocked;
        fn();
      });
  {
    GilRelease unlocked;
    std::vector<std::optional<Cut>>().swap(cuts);
  }
  return out.finish();
}

void add_flat(DocumentListBuilder& out, const core::Document&, const TextSlices&, const FlatDocuments& cut) {
  out.add(cut);
}

std::string_view chunk_text(const std::string& chunk) { return chunk; }
std::string_view chunk_text(const splitters::Piece& chunk) { return chunk.view(); }
std::string_view chunk_head(const std::string&) { return {}; }
std::string_view chunk_head(const splitters::Piece& chunk) { return chunk.head; }

// The chunks of a parent without header keys, as cut, beside the parent's
// chunk number 0: the dicts are made straight from their texts.
template <class Chunk>
struct NumberedChunks {
  core::Document first;
  std::vector<Chunk> chunks;
};

template <class Chunk>
NumberedChunks<Chunk> numbered_chunks(const core::Document& parent, std::vector<Chunk>&& chunks) {
  NumberedChunks<Chunk> out{splitters::chunk_document(parent, {}, 0), std::move(chunks)};
  return out;
}

template <class Chunk, class Object, class Split>
Ref split_numbered(PyObject* self, PyObject* args, PyObject* kwargs, Split&& split) {
  std::vector<std::string_view> texts, heads;  // one parent's, reused
  return split_documents_with<Object>(
      self, args, kwargs,
      [&](const auto& s, const core::Document& d, std::string_view text) { return numbered_chunks(d, split(s, text)); },
      [&](DocumentListBuilder& out, const core::Document& parent, const TextSlices& slices,
          const NumberedChunks<Chunk>& cut) {
        texts.clear();
        heads.clear();
        for (const Chunk& c : cut.chunks) {
          texts.push_back(chunk_text(c));
          heads.push_back(chunk_head(c));
        }
        out.add_numbered(cut.first, "chunk_index", parent.id ? std::string_view(*parent.id) : std::string_view(),
                         texts, slices, heads);
      });
}

// Resolved after every argument is converted: conversion errors come first.
splitters::Language language_named(const std::string& name) {
  auto l = splitters::language_from_name(name);
  if (!l) throw_value_error(splitters::unknown_language_message(name));
  return *l;
}

// ---- RecursiveCharacterSplitter ----

Ref recursive_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("RecursiveCharacterSplitter.__new__", {"chunk_size", "chunk_overlap"}, 0);
  auto a = sig.bind(args, kwargs);
  const std::uint64_t size = a.given(0) ? a.convert(0, to_u64) : 1000;
  const std::uint64_t overlap = a.given(1) ? a.convert(1, to_u64) : 200;
  return init_class_object(RecursiveCharacterSplitterObject{splitters::RecursiveCharacterSplitter::make(size, overlap)},
                           type);
}

Ref recursive_for_language(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("for_language", {"language", "chunk_size", "chunk_overlap"}, 1);
  auto a = sig.bind(args, kwargs);
  const std::string name = a.convert(0, to_string);
  const std::uint64_t size = a.given(1) ? a.convert(1, to_u64) : 1000;
  const std::uint64_t overlap = a.given(2) ? a.convert(2, to_u64) : 200;
  return new_class_object(RecursiveCharacterSplitterObject{
      splitters::RecursiveCharacterSplitter::for_language(size, overlap, language_named(name))});
}

// Chunks that are slices of the argument go straight into their str objects.
Ref recursive_split_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("split_text", {"text"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<RecursiveCharacterSplitterObject>(self);
  const std::string_view text = a.convert(0, to_string_view);
  std::vector<splitters::Piece> pieces;
  {
    GilRelease unlocked;
    pieces = splitters::recursive_split_pieces(me->value, text);
  }
  Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(pieces.size())));
  if (!out) throw_pending();
  const TextSlices slices(a.raw(0), text);
  for (std::size_t i = 0; i < pieces.size(); ++i)
    PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), slices.make(pieces[i].head, pieces[i].view()).release());
  return out;
}

Ref recursive_split_documents(PyObject* self, PyObject* args, PyObject* kwargs) {
  return split_numbered<splitters::Piece, RecursiveCharacterSplitterObject>(self, args, kwargs,
                                                                            &splitters::recursive_split_pieces);
}

Ref recursive_repr(PyObject* self) {
  auto me = borrow_ref<RecursiveCharacterSplitterObject>(self);
  return str_from(fmt::format("RecursiveCharacterSplitter(chunk_size={}, chunk_overlap={})", me->value.chunk_size,
                              me->value.chunk_overlap));
}

// ---- CodeSplitter ----

Ref code_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("CodeSplitter.__new__", {"language", "chunk_size", "chunk_overlap"}, 1);
  auto a = sig.bind(args, kwargs);
  const std::string name = a.convert(0, to_string);
  const std::uint64_t size = a.given(1) ? a.convert(1, to_u64) : 1500;
  const std::uint64_t overlap = a.given(2) ? a.convert(2, to_u64) : 0;
  return init_class_object(CodeSplitterObject{splitters::CodeSplitter::make(language_named(name), size, overlap)},
                           type);
}

Ref code_split_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  return split_text_with<CodeSplitterObject>(self, args, kwargs, &splitters::code_split);
}

Ref code_split_documents(PyObject* self, PyObject* args, PyObject* kwargs) {
  return split_numbered<std::string, CodeSplitterObject>(self, args, kwargs, &splitters::code_split);
}

Ref code_repr(PyObject* self) {
  auto me = borrow_ref<CodeSplitterObject>(self);
  return str_from(
      fmt::format("CodeSplitter(chunk_size={}, chunk_overlap={})", me->value.chunk_size, me->value.chunk_overlap));
}

// ---- Markdown and HTML header splitters ----

template <class Object>
Ref header_new(const Signature& sig, PyObject* type, PyObject* args, PyObject* kwargs) {
  auto a = sig.bind(args, kwargs);
  decltype(Object::value) v;
  if (a.given(0)) v.max_depth = a.convert(0, to_u8);
  if (a.given(1)) v.strip_headers = a.convert(1, to_bool);
  return init_class_object(Object{v}, type);
}

Ref markdown_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("MarkdownHeaderSplitter.__new__", {"max_depth", "strip_headers"}, 0);
  return header_new<MarkdownHeaderSplitterObject>(sig, type, args, kwargs);
}

Ref html_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("HtmlHeaderSplitter.__new__", {"max_depth", "strip_headers"}, 0);
  return header_new<HtmlHeaderSplitterObject>(sig, type, args, kwargs);
}

Ref markdown_split_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  return split_text_with<MarkdownHeaderSplitterObject>(self, args, kwargs, &splitters::markdown_header_split_text);
}
Ref markdown_split_documents(PyObject* self, PyObject* args, PyObject* kwargs) {
  return split_documents_with<MarkdownHeaderSplitterObject>(
      self, args, kwargs, [](const auto& s, const core::Document& d, std::string_view text) {
        return FlatDocuments(splitters::markdown_header_split_document(s, d, text));
      },
      &add_flat);
}
Ref html_split_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  return split_text_with<HtmlHeaderSplitterObject>(self, args, kwargs, &splitters::html_header_split_text);
}
Ref html_split_documents(PyObject* self, PyObject* args, PyObject* kwargs) {
  return split_documents_with<HtmlHeaderSplitterObject>(
      self, args, kwargs, [](const auto& s, const core::Document& d, std::string_view text) {
        return FlatDocuments(splitters::html_header_split_document(s, d, text));
      },
      &add_flat);
}

template <class Object>
Ref header_repr(const char* name, PyObject* self) {
  auto me = borrow_ref<Object>(self);
  return str_from(fmt::format("{}(max_depth={}, strip_headers={})", name, me->value.max_depth,
                              me->value.strip_headers ? "true" : "false"));
}
Ref markdown_repr(PyObject* self) { return header_repr<MarkdownHeaderSplitterObject>("MarkdownHeaderSplitter", self); }
Ref html_repr(PyObject* self) { return header_repr<HtmlHeaderSplitterObject>("HtmlHeaderSplitter", self); }

// ---- TokenTextSplitter ----

Ref token_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("TokenTextSplitter.__new__", {"chunk_size", "chunk_overlap", "model"}, 0);
  auto a = sig.bind(args, kwargs);
  const std::uint64_t size = a.given(0) ? a.convert(0, to_u64) : 512;
  const std::uint64_t overlap = a.given(1) ? a.convert(1, to_u64) : 50;
  std::string model = a.given(2) ? a.convert(2, to_string) : std::string("gpt-4o");
  return init_class_object(TokenTextSplitterObject{splitters::TokenTextSplitter::make(size, overlap, std::move(model))},
                           type);
}

Ref token_split_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  return split_text_with<TokenTextSplitterObject>(self, args, kwargs, &splitters::token_split);
}

Ref token_split_documents(PyObject* self, PyObject* args, PyObject* kwargs) {
  return split_numbered<std::string, TokenTextSplitterObject>(self, args, kwargs, &splitters::token_split);
}

Ref token_repr(PyObject* self) {
  auto me = borrow_ref<TokenTextSplitterObject>(self);
  return str_from(fmt::format("TokenTextSplitter(chunk_size={}, chunk_overlap={}, model={})", me->value.chunk_size,
                              me->value.chunk_overlap, text::quoted(me->value.model)));
}

// ---- JsonSplitter ----

Ref json_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("JsonSplitter.__new__", {"max_chunk_size"}, 0);
  auto a = sig.bind(args, kwargs);
  const std::uint64_t size = a.given(0) ? a.convert(0, to_u64) : 2000;
  return init_class_object(JsonSplitterObject{splitters::JsonSplitter::make(size)}, type);
}

Ref json_split_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  return split_text_with<JsonSplitterObject>(self, args, kwargs, &splitters::json_split);
}

Ref json_repr(PyObject* self) {
  auto me = borrow_ref<JsonSplitterObject>(self);
  return str_from(fmt::format("JsonSplitter(max_chunk_size={})", me->value.max_chunk_size));
}

constexpr const char* kRecursiveDoc =
    "Splits text into chunks of at most `chunk_size` bytes, at the strongest\n"
    "separator that occurs (paragraphs, then lines, then words), cutting at byte\n"
    "positions only when no separator is left; never inside a character.\n"
    "\n"
    "Args:\n"
    "    chunk_size: the largest chunk, in UTF-8 bytes.\n"
    "    chunk_overlap: how many bytes of the end of one chunk the next one repeats.\n"
    "\n"
    "`RecursiveCharacterSplitter.for_language` builds one with a language's\n"
    "separators.";

constexpr const char* kMarkdownDoc =
    "Splits Markdown into one chunk per header section; each chunk's metadata\n"
    "carries the headers above it (`h1`, `h2`, ...).\n"
    "\n"
    "Args:\n"
    "    max_depth: headers of level 1 to `max_depth` split (0 to 255); deeper\n"
    "        headers are ordinary text.\n"
    "    strip_headers: leave the header lines out of the chunks' text.";

constexpr const char* kForLanguageDoc =
    "for_language(language, chunk_size=1000, chunk_overlap=200)\n--\n\n"
    "Build a splitter whose separator priorities are tuned for a programming or\n"
    "markup language. Accepted names, in any letter case: python, rust,\n"
    "javascript, typescript, go, java, cpp, ruby, php, markdown, html.";

constexpr const char* kCodeDoc =
    "Splits source code at definition boundaries for a chosen language (python, rust,\n"
    "javascript, typescript, go, java, cpp, ruby, php; any letter case), keeping whole\n"
    "definitions together when they fit and sending oversize ones to recursive\n"
    "character splitting. markdown and html are accepted but always go through\n"
    "recursive character splitting; use MarkdownHeaderSplitter or HtmlHeaderSplitter\n"
    "for header-aware splitting of those.";

constexpr const char* kHtmlDoc =
    "HTML header-aware splitter \xe2\x80\x94 emits one chunk per `<h1..h6>` section\n"
    "(depth bounded by `max_depth`). Each chunk carries its heading\n"
    "breadcrumb in metadata (`h1`, `h2`, \xe2\x80\xa6). Mirrors `MarkdownHeaderSplitter`.";

constexpr const char* kTokenDoc =
    "Splits text by token count under the tokenizer of the model named by `model`,\n"
    "with overlap.";

constexpr const char* kJsonDoc =
    "Splits JSON into chunks under `max_chunk_size` that each remain valid JSON and\n"
    "carry the path of the subtree they come from.";

// The texts the splitters' split_text and split_documents share.
#define QV_SPLIT_TEXT_ARG \
  "Args:\n"               \
  "    text: the text to split.\n"
#define QV_SPLIT_CHUNKS  \
  "Returns:\n"           \
  "    The chunks, a list of str, in the text's order.\n"
#define QV_SPLIT_CHUNK_DOCS                                                      \
  "Returns:\n"                                                                   \
  "    List of document dicts, in order. Each keeps its source's metadata and\n" \
  "    adds \"chunk_index\"; a source with an `id` gives ids \"{id}#{n}\" and\n"  \
  "    \"source_id\".\n"
#define QV_SPLIT_BAD_DOC "    ValueError: a document dict is malformed."

constexpr const char* kSplitTextDoc =
    "split_text($self, text)\n--\n\n"
    "Split a text into chunks.\n"
    "\n" QV_SPLIT_TEXT_ARG
    "\n"
    "Returns:\n"
    "    The chunks, a list of str, in the text's order.";
constexpr const char* kSplitDocumentsDoc =
    "split_documents($self, docs)\n--\n\n"
    "Split each document's content into chunk documents.\n"
    "\n"
    "Args:\n" QV_DOC_DOCS_ARG "\n" QV_SPLIT_CHUNK_DOCS
    "\n"
    "Raises:\n" QV_SPLIT_BAD_DOC;
constexpr const char* kHeaderSplitTextDoc =
    "split_text($self, text)\n--\n\n"
    "Split a text at its headers.\n"
    "\n" QV_SPLIT_TEXT_ARG
    "\n"
    "Returns:\n"
    "    The sections, a list of str, in the text's order.";
constexpr const char* kHeaderSplitDocumentsDoc =
    "split_documents($self, docs)\n--\n\n"
    "Split each document's content at its headers.\n"
    "\n"
    "Args:\n" QV_DOC_DOCS_ARG
    "\n"
    "Returns:\n"
    "    List of document dicts, in order. Each keeps its source's metadata and\n"
    "    adds \"chunk_index\" and the headers above it (\"h1\", \"h2\", ...); a\n"
    "    source with an `id` gives ids \"{id}#{n}\" and \"source_id\".\n"
    "\n"
    "Raises:\n" QV_SPLIT_BAD_DOC;
constexpr const char* kSemanticSplitTextDoc =
    "split_text($self, text)\n--\n\n"
    "Split a text into chunks where its meaning shifts.\n"
    "\n" QV_SPLIT_TEXT_ARG "\n" QV_SPLIT_CHUNKS
    "\n"
    "Raises:\n"
    "    RuntimeError: the embeddings call failed.";
constexpr const char* kSemanticSplitDocumentsDoc =
    "split_documents($self, docs)\n--\n\n"
    "Split each document's content into chunks where its meaning shifts.\n"
    "\n"
    "Args:\n" QV_DOC_DOCS_ARG "\n" QV_SPLIT_CHUNK_DOCS
    "\n"
    "Raises:\n" QV_SPLIT_BAD_DOC "\n"
    "    RuntimeError: the embeddings call failed.";
constexpr const char* kJsonSplitTextDoc =
    "split_text($self, text)\n--\n\n"
    "Split a JSON text into chunks that are each valid JSON.\n"
    "\n"
    "Args:\n"
    "    text: the JSON text.\n"
    "\n"
    "Returns:\n"
    "    The chunks, a list of JSON texts, each naming the path of its subtree.";

template <class Object>
splitters::ChildSplitterPtr child_of(PyObject* obj, splitters::ChildSplitterPtr (*make)(decltype(Object::value))) {
  auto me = borrow_ref<Object>(obj);
  return make(me->value);
}


// ---- SemanticChunker ----

// The chunker takes only the providers themselves, not the wrappers.
core::EmbeddingsPtr chunker_embeddings_from_py(PyObject* obj) {
  if (is_instance_of(obj, class_def<FunctionEmbeddingsObject>())) return borrow_ref<FunctionEmbeddingsObject>(obj)->inner;
  if (is_instance_of(obj, class_def<OpenAIEmbeddingsObject>())) return borrow_ref<OpenAIEmbeddingsObject>(obj)->inner;
  if (is_instance_of(obj, class_def<CohereEmbeddingsObject>())) return borrow_ref<CohereEmbeddingsObject>(obj)->inner;
  if (is_instance_of(obj, class_def<VoyageEmbeddingsObject>())) return borrow_ref<VoyageEmbeddingsObject>(obj)->inner;
  if (is_instance_of(obj, class_def<GeminiEmbeddingsObject>())) return borrow_ref<GeminiEmbeddingsObject>(obj)->inner;
  if (is_instance_of(obj, class_def<BedrockEmbeddingsObject>())) return borrow_ref<BedrockEmbeddingsObject>(obj)->inner;
  throw_type_error(
      "embeddings must be one of FunctionEmbeddings, OpenAIEmbeddings, CohereEmbeddings, VoyageEmbeddings, "
      "GeminiEmbeddings, or BedrockEmbeddings");
}

// The shortest text that reads back as the same double, with neither an
// exponent nor a fraction when the value is whole ("95", "92.5", "NaN").
std::string plain_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string text = json::format_f64(v);
  const std::size_t e = text.find_first_of("eE");
  if (e != std::string::npos) {
    const int exponent = std::stoi(text.substr(e + 1));
    std::string mantissa = text.substr(0, e);
    const bool negative = !mantissa.empty() && mantissa[0] == '-';
    if (negative) mantissa.erase(0, 1);
    const std::size_t dot = mantissa.find('.');
    std::string digits = mantissa;
    int point = static_cast<int>(mantissa.size());
    if (dot != std::string::npos) {
      digits.erase(dot, 1);
      point = static_cast<int>(dot);
    }
    point += exponent;
    if (point <= 0) {
      digits = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= static_cast<int>(digits.size())) {
      digits += std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
      digits.insert(static_cast<std::size_t>(point), ".");
    }
    text = (negative ? "-" : "") + digits;
  }
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text;
}

Ref semantic_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SemanticChunker.__new__",
                             {"embeddings", "buffer_size", "breakpoint_percentile", "min_sentences_per_chunk"}, 1);
  auto a = sig.bind(args, kwargs);
  // Numbers first: their errors come before the embeddings are looked at.
  const std::uint64_t buffer = a.given(1) ? a.convert(1, to_u64) : 1;
  const double percentile = a.given(2) ? a.convert(2, to_f64) : 95.0;
  const std::uint64_t min_sentences = a.given(3) ? a.convert(3, to_u64) : 1;
  core::EmbeddingsPtr embeddings = chunker_embeddings_from_py(a.raw(0));
  return init_class_object(
      SemanticChunkerObject{splitters::SemanticChunker::make(std::move(embeddings), buffer, percentile, min_sentences)},
      type);
}

Call semantic_split_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("split_text", {"text"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<SemanticChunkerObject>(self);
  std::string text = a.convert(0, to_string);
  splitters::SemanticChunker chunker = me->value;
  auto op = splitters::semantic_split_text(std::move(chunker), std::move(text));
  return Call::wait(std::move(op), [](std::vector<std::string>& chunks) { return strings_to_py_list(chunks); })
      .keep(std::move(me));
}

Call semantic_split_documents(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("split_documents", {"docs"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<SemanticChunkerObject>(self);
  std::vector<core::Document> docs = documents_from_py(list_arg(a, 0));
  splitters::SemanticChunker chunker = me->value;
  auto op = splitters::semantic_split_documents(std::move(chunker), std::move(docs));
  return Call::wait(std::move(op),
                    [](std::vector<core::Document>& out) { return scored_documents_to_py(std::move(out)); })
      .keep(std::move(me));
}

Ref semantic_repr(PyObject* self) {
  auto me = borrow_ref<SemanticChunkerObject>(self);
  return str_from(fmt::format("SemanticChunker(buffer_size={}, breakpoint_percentile={}, min_sentences_per_chunk={})",
                              me->value.buffer_size, plain_decimal(me->value.breakpoint_percentile),
                              me->value.min_sentences_per_chunk));
}

constexpr const char* kSemanticDoc =
    "Splits text where its meaning shifts. Each sentence is embedded together with its neighbours\n"
    "(buffer_size on each side); a sentence ends a chunk when its cosine distance to the next one\n"
    "exceeds the breakpoint_percentile-th percentile of all consecutive distances of that text, so\n"
    "the threshold adapts to each text. Chunks hold at least min_sentences_per_chunk sentences.\n"
    "\n"
    "embeddings: a FunctionEmbeddings, OpenAIEmbeddings, CohereEmbeddings, VoyageEmbeddings,\n"
    "GeminiEmbeddings or BedrockEmbeddings object.";

}  // namespace

splitters::ChildSplitterPtr extract_recursive_character_splitter_ref(PyObject* obj) {
  return child_of<RecursiveCharacterSplitterObject>(obj, &splitters::recursive_child_splitter);
}
splitters::ChildSplitterPtr extract_markdown_header_splitter_ref(PyObject* obj) {
  return child_of<MarkdownHeaderSplitterObject>(obj, &splitters::markdown_child_splitter);
}
splitters::ChildSplitterPtr extract_html_header_splitter_ref(PyObject* obj) {
  return child_of<HtmlHeaderSplitterObject>(obj, &splitters::html_child_splitter);
}

template <>
ClassDef& class_def<RecursiveCharacterSplitterObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<RecursiveCharacterSplitterObject>("RecursiveCharacterSplitter", kModule,
                                                              "(chunk_size=1000, chunk_overlap=200)", kRecursiveDoc);
    c.slots = {slot_new<recursive_new>(), slot_repr<recursive_repr>()};
    c.methods = {
        static_method<recursive_for_language>("for_language", kForLanguageDoc),
        method<recursive_split_text>("split_text", kSplitTextDoc),
        method<recursive_split_documents>("split_documents", kSplitDocumentsDoc),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<CodeSplitterObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<CodeSplitterObject>("CodeSplitter", kModule, "(language, chunk_size=1500, chunk_overlap=0)",
                                                kCodeDoc);
    c.slots = {slot_new<code_new>(), slot_repr<code_repr>()};
    c.methods = {
        method<code_split_text>("split_text", kSplitTextDoc),
        method<code_split_documents>("split_documents", kSplitDocumentsDoc),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<MarkdownHeaderSplitterObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<MarkdownHeaderSplitterObject>("MarkdownHeaderSplitter", kModule,
                                                          "(max_depth=3, strip_headers=False)", kMarkdownDoc);
    c.slots = {slot_new<markdown_new>(), slot_repr<markdown_repr>()};
    c.methods = {
        method<markdown_split_text>("split_text", kHeaderSplitTextDoc),
        method<markdown_split_documents>("split_documents", kHeaderSplitDocumentsDoc),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<HtmlHeaderSplitterObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<HtmlHeaderSplitterObject>("HtmlHeaderSplitter", kModule,
                                                      "(max_depth=3, strip_headers=False)", kHtmlDoc);
    c.slots = {slot_new<html_new>(), slot_repr<html_repr>()};
    c.methods = {
        method<html_split_text>("split_text", kHeaderSplitTextDoc),
        method<html_split_documents>("split_documents", kHeaderSplitDocumentsDoc),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<TokenTextSplitterObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<TokenTextSplitterObject>("TokenTextSplitter", kModule,
                                                     "(chunk_size=512, chunk_overlap=50, model=\"gpt-4o\")", kTokenDoc);
    c.slots = {slot_new<token_new>(), slot_repr<token_repr>()};
    c.methods = {
        method<token_split_text>("split_text", kSplitTextDoc),
        method<token_split_documents>("split_documents", kSplitDocumentsDoc),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<JsonSplitterObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<JsonSplitterObject>("JsonSplitter", kModule, "(max_chunk_size=2000)", kJsonDoc);
    c.slots = {slot_new<json_new>(), slot_repr<json_repr>()};
    c.methods = {method<json_split_text>("split_text", kJsonSplitTextDoc)};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<SemanticChunkerObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<SemanticChunkerObject>(
        "SemanticChunker", kModule, "(embeddings, buffer_size=1, breakpoint_percentile=95.0, min_sentences_per_chunk=1)",
        kSemanticDoc);
    c.slots = {slot_new<semantic_new>(), slot_repr<semantic_repr>()};
    c.methods = {
        waiting<semantic_split_text>("split_text", kSemanticSplitTextDoc),
        waiting<semantic_split_documents>("split_documents", kSemanticSplitDocumentsDoc),
    };
    return c;
  }();
  return d;
}

}  // namespace qv::py
