// Conversions between Python values and the shared chat and document types,
// and the small list and dict routines every wrapper uses. All need the
// interpreter lock.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/document.hpp"
#include "core/model.hpp"
#include "py/frame/builders.hpp"
#include "py/frame/ref.hpp"
#include "vec/vec.hpp"

namespace qv::py {

// A list of message dicts ({"role", "content", "cache"?, "tool_calls"?,
// "tool_call_id"?, "name"?}) to messages; the first bad item raises.
std::vector<core::Message> messages_from_py(PyObject* list);
// Messages to message dicts: "role", "content" (the joined text), then
// "cache", "tool_call_id", "tool_calls" and "name" when set.
Ref messages_to_py(const std::vector<core::Message>& messages);
// {"text", "finish_reason", "usage": {...}, "model"}.
Ref chat_response_to_py(const core::ChatResponse& response);
Ref usage_to_py(const core::TokenUsage& usage);

// Document dicts ({"content", "id"?, "metadata"?}) to documents; metadata
// values are kept as the text of their str().
std::vector<core::Document> documents_from_py(PyObject* list);
// The same with each text left in its str, read in place: `contents[i]` is
// document i's text (its `content` stays empty), valid while `held` lives.
struct DocumentViews {
  std::vector<core::Document> docs;
  std::vector<std::string_view> contents;
  std::vector<Ref> held;
};
DocumentViews document_views_from_py(PyObject* list);
// A dict's entries with each value as the JSON string of its str().
core::Metadata str_metadata_from_py(PyObject* dict);
// {"content", "id"?, "score"?, "metadata"} with metadata values as strings.
Ref scored_documents_to_py(std::vector<core::Document> docs);
// Documents laid out flat, made without the interpreter lock wherever the
// documents were made: their texts back to back in one buffer, metadata as
// the builder writes it. The native documents are then freed on the thread
// that made them, and the flat form in one piece.
class FlatDocuments {
 public:
  FlatDocuments() = default;
  explicit FlatDocuments(std::vector<core::Document>&& docs);
  // One more document, copied in.
  void add(const core::Document& doc);
  std::size_t size() const noexcept { return docs_.size(); }

 private:
  friend class DocumentListBuilder;
  struct Doc {
    std::size_t content_end, id_end, meta_end;
    bool has_id;
    bool latin1;  // the content narrowed already, as the str builder would
    std::optional<float> score;
  };
  struct Meta {
    std::size_t key, value_end;
  };
  std::string text_;
  std::vector<std::string> keys_;
  // Each key's place in keys_: documents whose keys differ would otherwise
  // cost a scan of every key seen per key.
  std::unordered_map<std::string, std::size_t> key_at_;
  std::vector<Doc> docs_;
  std::vector<Meta> meta_;
};

// The same list built one document at a time (each freed once its dict is
// made), for results that arrive in parts; `expected` items are given room
// up front.
class DocumentListBuilder {
 public:
  explicit DocumentListBuilder(std::size_t expected = 0);
  ~DocumentListBuilder();
  DocumentListBuilder(const DocumentListBuilder&) = delete;
  DocumentListBuilder& operator=(const DocumentListBuilder&) = delete;
  void add(core::Document&& doc);
  // A document the caller keeps, with `score` in place of its own.
  void add(const core::Document& doc, std::optional<float> score);
  void add(const FlatDocuments& docs);
  // Documents that share all but their text, a whole-number metadata key
  // `counter` numbering them from 0 and, when `first` has an id, the id
  // "{base}#{number}": `first` is number 0 (its text is not read) and lists
  // the metadata in the order the dicts take it. The texts' strs come from
  // `slices`; with `heads`, heads[n] is the start of text n.
  void add_numbered(const core::Document& first, std::string_view counter, std::string_view base,
                    std::span<const std::string_view> texts, const TextSlices& slices = {},
                    std::span<const std::string_view> heads = {});
  Ref finish();

 private:
  struct Keys;
  struct Cell;
  Cell& cell_for(std::string_view key);
  template <class Metadata>
  void emit(Ref content, const std::string_view* id, std::optional<float> score, Metadata&& metadata);
  void emit_with(Ref content, const std::string_view* id, std::optional<float> score, PyObject* metadata);
  PyObject* number(std::size_t n);
  void append(Ref dict);
  Ref list_;
  std::size_t room_ = 0;
  std::size_t added_ = 0;
  std::unique_ptr<Keys> keys_;
};

// Prompt messages: dicts with a str "role" (case-insensitive; human / ai
// accepted) and a str "content".
std::vector<core::Message> prompt_messages_from_py(PyObject* list);
// "system", "user"/"human", "assistant"/"ai", "tool", any case; ValueError
// "unknown role: '{}' (expected system / user / assistant / tool)".
core::Role role_from_str(std::string_view text);

// The voter of self-consistency voting: shows each response to `voter` as
// {"text", "model", "usage": {prompt, completion, total}} and returns the
// index of the first response whose str key is the most frequent, or none.
// Every Python failure only costs a sample its key (or ends the vote with
// none); an escape from the voter leaves as rt::Escape. Takes the
// interpreter lock itself.
std::optional<std::size_t> call_python_voter(PyObject* voter, const std::vector<core::ChatResponse>& samples);

// (name, parameter) pairs from an iterator over inspect.Signature.parameters
// items; TypeError "bad signature item" for anything but a tuple.
std::vector<std::pair<std::string, Ref>> signature_items_from_py(PyObject* iterator);

// The room to make up front for a sequence's items. Its reported length is
// only a hint that a __len__ may invent (huge, negative, raising), so at most
// kReservedItems; the collection grows as items come. A failing __len__ is no
// hint, unless what it raised is no error (an interrupt): that is thrown.
inline constexpr std::size_t kReservedItems = 65536;
std::size_t reserve_hint(PyObject* seq);

// Any sequence but a str, items taken by iteration: TypeError "Can't extract
// `str` to `Vec`" for a str, the wrong-class error naming "Sequence" for a
// non-sequence, and the item's own conversion error (strs: "PyString"; numbers:
// the float protocol's) for the first bad item. Floats are narrowed to f32.
std::vector<std::string> strings_from_py_sequence(PyObject* seq);
std::vector<float> floats_from_py_sequence(PyObject* seq);
// floats_from_py_sequence's items appended to `out`, with its errors.
void append_floats_from_py_sequence(PyObject* seq, std::vector<float>& out);
// The rows of a list, each read as floats_from_py_sequence reads it, packed
// into one block. A row's conversion may shorten the list: at most its first
// length is read.
vec::FloatRows float_rows_from_py_list(PyObject* list);
// A new list of Python floats (each f32 widened exactly), and a list of them.
Ref floats_to_py(const std::vector<float>& values);
// The rows are released as they are converted, so both never peak together.
Ref float_rows_to_py(std::vector<std::vector<float>>&& rows);

std::vector<std::string> strings_from_py_tuple(PyObject* tuple);
// The two items of a tuple (subclasses accepted): the wrong-class TypeError
// for "PyTuple", ValueError "expected tuple of length 2, but got tuple of
// length {}" for another size. Borrowed references.
std::pair<PyObject*, PyObject*> tuple2_items(PyObject* obj);
// Any sequence but a str, each item through `to_u64`: TypeError for a str or
// a non-sequence ("Sequence").
std::vector<std::uint64_t> u64s_from_py_sequence(PyObject* obj);
std::vector<std::string> strings_from_py_list(PyObject* list);
// A str's UTF-8 text; TypeError naming the value's type otherwise.
std::string str_text(PyObject* obj);

// Dict writers: set `key` of `dict`; an interpreter failure raises.
void dict_set(PyObject* dict, const char* key, Ref value);
void dict_set_str(PyObject* dict, const char* key, std::string_view value);
void dict_set_opt_str(PyObject* dict, const char* key, const std::optional<std::string>& value);
void dict_set_str_list(PyObject* dict, const char* key, const std::vector<std::string>& values);
void dict_set_u64(PyObject* dict, const char* key, std::uint64_t value);
void dict_set_f64(PyObject* dict, const char* key, double value);
void dict_set_opt_f64(PyObject* dict, const char* key, std::optional<double> value);
void dict_set_bool(PyObject* dict, const char* key, bool value);
void list_append(PyObject* list, PyObject* item);
Ref new_dict();
Ref new_list();

}  // namespace qv::py
