#include "py/frame/convert.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <map>

#include <fmt/format.h>

#include "py/frame/args.hpp"
#include "py/frame/builders.hpp"
#include "py/frame/error.hpp"
#include "py/frame/json_conv.hpp"
#include "proc/memory.hpp"

namespace qv::py {
namespace {

using core::ContentPart;
using core::ImageSource;
using core::Message;

// The dict's own entry (no __missing__/__getitem__ overrides); null when
// absent. `key` is a literal.
PyObject* get_item(PyObject* dict, const char* key) {
  PyObject* v = PyDict_GetItemWithError(dict, interned(key));
  if (!v && PyErr_Occurred()) throw_pending();
  return v;
}

[[noreturn]] void not_a_string(PyObject* obj) {
  throw PyErr::wrong_class(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "PyString");
}

ContentPart part_from_py(PyObject* part) {
  if (!PyDict_Check(part)) throw_value_error("each content part must be a dict");
  PyObject* type = get_item(part, "type");
  if (!type) throw_value_error("part missing 'type'");
  std::string tag = str_text(type);
  if (tag == "text") {
    PyObject* text = get_item(part, "text");
    if (!text) throw_value_error("text part missing 'text'");
    return ContentPart::text(str_text(text));
  }
  if (tag == "image") {
    // Held: a lookup in it may run code that drops it from the part.
    Ref hold = Ref::borrow(get_item(part, "image"));
    PyObject* image = hold.get();
    if (!image) throw_value_error("image part missing 'image'");
    if (!PyDict_Check(image)) throw_value_error("'image' must be a dict");
    PyObject* media = get_item(image, "media_type");
    if (!media) throw_value_error("image missing 'media_type'");
    std::string media_type = str_text(media);
    PyObject* data = get_item(image, "data");
    if (!data) throw_value_error("image missing 'data'");
    return ContentPart::image(ImageSource::base64(std::move(media_type), str_text(data)));
  }
  if (tag == "image_url") {
    Ref hold = Ref::borrow(get_item(part, "image_url"));
    PyObject* image = hold.get();
    if (!image) throw_value_error("image_url part missing 'image_url'");
    if (!PyDict_Check(image)) throw_value_error("'image_url' must be a dict");
    PyObject* url = get_item(image, "url");
    if (!url) throw_value_error("image_url missing 'url'");
    return ContentPart::image(ImageSource::url(str_text(url)));
  }
  throw_value_error("unknown part type: " + tag);
}

bool cache_flag(PyObject* value) {
  if (PyBool_Check(value)) return value == Py_True;
  if (PyList_Check(value) || PyDict_Check(value) || PyUnicode_Check(value)) return false;
  // NumPy's bool scalar counts as a bool (py_to_json gives only bools a JSON
  // boolean); any other value leaves the flag off.
  try {
    nlohmann::json j = py_to_json(value);
    return j.is_boolean() && j.get<bool>();
  } catch (PyErr&) {
    return false;
  }
}

// Tool calls as messages_to_py writes them: {"id", "name", "arguments"}.
std::vector<core::ToolCall> tool_calls_from_py(PyObject* value) {
  if (!PyList_Check(value)) throw_value_error("'tool_calls' must be a list of tool-call dicts");
  std::vector<core::ToolCall> calls;
  Ref hold_list = Ref::borrow(value);
  calls.reserve(static_cast<std::size_t>(PyList_Size(value)));
  // py_to_json may run Python code that changes the list: re-read its length
  // and hold each item.
  for (Py_ssize_t i = 0; i < PyList_Size(value); ++i) {
    Ref hold_item = Ref::borrow(PyList_GetItem(value, i));
    PyObject* item = hold_item.get();
    if (!PyDict_Check(item)) throw_value_error("each tool call must be a dict");
    core::ToolCall call;
    PyObject* id = get_item(item, "id");
    PyObject* name = get_item(item, "name");
    if (!id) throw_value_error("tool call missing 'id'");
    if (!name) throw_value_error("tool call missing 'name'");
    call.id = str_text(id);
    call.name = str_text(name);
    if (PyObject* args = get_item(item, "arguments")) {
      call.arguments = py_to_json(args);
      // Arguments given as JSON text (the services' own form) are read back.
      if (call.arguments.is_string()) {
        auto parsed = nlohmann::json::parse(call.arguments.get_ref<const std::string&>(), nullptr, false);
        if (!parsed.is_discarded()) call.arguments = std::move(parsed);
      }
    } else {
      call.arguments = nlohmann::json::object();
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// The message keys, read in one pass over the dict while no Python code
// can have changed it; looked up one by one once some may have.
class MessageFields {
 public:
  enum Field : std::size_t { kRole, kContent, kCache, kToolCalls, kToolCallId, kName };

  explicit MessageFields(PyObject* dict) : dict_(dict) { read_ = dict_fields(dict, keys(), values_); }

  PyObject* get(Field f) const { return read_ ? values_[f] : get_item(dict_, keys().text(f)); }
  // Python code ran (a conversion): what was read may be stale.
  void ran_python() noexcept { read_ = false; }

 private:
  static const KeySet& keys() {
    static const KeySet k{"role", "content", "cache", "tool_calls", "tool_call_id", "name"};
    return k;
  }
  PyObject* dict_;
  PyObject* values_[6];
  bool read_ = false;
};

Message message_from_py(PyObject* item) {
  if (!PyDict_Check(item)) throw_value_error("message must be dict");
  MessageFields fields(item);
  PyObject* role_obj = fields.get(MessageFields::kRole);
  if (!role_obj) throw_value_error("missing 'role'");
  std::string role_text = str_text(role_obj);
  auto role = core::role_from_name(role_text);
  if (!role) throw_value_error("bad role: " + role_text);
  PyObject* content = fields.get(MessageFields::kContent);
  if (!content) throw_value_error("missing 'content'");
  Ref hold_content = Ref::borrow(content);  // the cache flag may run Python code
  Message m;
  m.role = *role;
  if (PyObject* cache = fields.get(MessageFields::kCache)) {
    if (!PyBool_Check(cache)) fields.ran_python();
    m.cache = cache_flag(cache);
  }
  if (PyUnicode_Check(content)) {
    m.content.push_back(ContentPart::text(str_text(content)));
  } else if (PyList_Check(content)) {
    m.content.reserve(static_cast<std::size_t>(PyList_Size(content)));
    // A part's key lookup may call a key's __eq__, which may change the
    // list, its items or the message: re-read the length, hold each item,
    // and read the message's keys again afterwards.
    for (Py_ssize_t i = 0; i < PyList_Size(content); ++i) {
      Ref part = Ref::borrow(PyList_GetItem(content, i));
      m.content.push_back(part_from_py(part.get()));
    }
    if (!m.content.empty()) fields.ran_python();
  } else {
    throw_value_error("'content' must be a string or list of part dicts");
  }
  // Kept so that a conversation read back from messages_to_py survives the
  // round trip: services reject tool results without their call ids.
  if (PyObject* calls = fields.get(MessageFields::kToolCalls); calls && calls != Py_None) {
    m.tool_calls = tool_calls_from_py(calls);
    fields.ran_python();
  }
  if (PyObject* id = fields.get(MessageFields::kToolCallId); id && id != Py_None) m.tool_call_id = str_text(id);
  if (PyObject* name = fields.get(MessageFields::kName); name && name != Py_None) m.name = str_text(name);
  return m;
}

}  // namespace

namespace {

// The str's own UTF-8 text, alive as long as the str.
std::string_view str_view(PyObject* obj) {
  if (!PyUnicode_Check(obj)) not_a_string(obj);
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!s) throw_pending();
  return {s, static_cast<std::size_t>(n)};
}

}  // namespace

std::string str_text(PyObject* obj) { return std::string(str_view(obj)); }

Ref new_dict() { return Ref::steal(must(PyDict_New())); }
Ref new_list() { return Ref::steal(must(PyList_New(0))); }

void dict_set(PyObject* dict, const char* key, Ref value) {
  Ref k = key_object(key);
  if (PyDict_SetItem(dict, k.get(), value.get()) < 0) throw_pending();
}
void dict_set_str(PyObject* dict, const char* key, std::string_view value) { dict_set(dict, key, str_from(value)); }
void dict_set_opt_str(PyObject* dict, const char* key, const std::optional<std::string>& value) {
  dict_set(dict, key, value ? str_from(*value) : none());
}
void dict_set_str_list(PyObject* dict, const char* key, const std::vector<std::string>& values) {
  Ref list = Ref::steal(must(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (std::size_t i = 0; i < values.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), str_from(values[i]).release());
  dict_set(dict, key, std::move(list));
}
void dict_set_u64(PyObject* dict, const char* key, std::uint64_t value) { dict_set(dict, key, uint_from(value)); }
void dict_set_f64(PyObject* dict, const char* key, double value) { dict_set(dict, key, float_from(value)); }
void dict_set_opt_f64(PyObject* dict, const char* key, std::optional<double> value) {
  dict_set(dict, key, value ? float_from(*value) : none());
}
void dict_set_bool(PyObject* dict, const char* key, bool value) { dict_set(dict, key, bool_from(value)); }
void list_append(PyObject* list, PyObject* item) {
  if (PyList_Append(list, item) < 0) throw_pending();
}

std::vector<Message> messages_from_py(PyObject* list) {
  std::vector<Message> out;
  out.reserve(static_cast<std::size_t>(PyList_Size(list)));
  // Reading an item may run Python code (the cache flag) that changes the
  // list: re-read its length and hold each item.
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    Ref item = Ref::borrow(PyList_GetItem(list, i));
    out.push_back(message_from_py(item.get()));
  }
  return out;
}

Ref messages_to_py(const std::vector<Message>& messages) {
  GcPause pause;
  Ref list = Ref::steal(must(PyList_New(static_cast<Py_ssize_t>(messages.size()))));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    Ref d = new_dict();
    dict_set_interned(d.get(), "role", interned_text(core::role_name(m.role)));
    dict_set_interned(d.get(), "content", str_from(core::message_text(m)).get());
    if (m.cache) dict_set_interned(d.get(), "cache", Py_True);
    if (m.tool_call_id) dict_set_interned(d.get(), "tool_call_id", str_from(*m.tool_call_id).get());
    if (!m.tool_calls.empty()) {
      Ref calls = Ref::steal(must(PyList_New(static_cast<Py_ssize_t>(m.tool_calls.size()))));
      for (std::size_t j = 0; j < m.tool_calls.size(); ++j) {
        const auto& c = m.tool_calls[j];
        Ref cd = new_dict();
        dict_set_interned(cd.get(), "id", str_from(c.id).get());
        dict_set_interned(cd.get(), "name", str_from(c.name).get());
        dict_set_interned(cd.get(), "arguments", json_to_py(c.arguments).get());
        PyList_SetItem(calls.get(), static_cast<Py_ssize_t>(j), cd.release());
      }
      dict_set_interned(d.get(), "tool_calls", calls.get());
    }
    if (m.name) dict_set_interned(d.get(), "name", str_from(*m.name).get());
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  return list;
}

Ref usage_to_py(const core::TokenUsage& u) {
  Ref d = new_dict();
  dict_set_interned(d.get(), "prompt", uint_from(u.prompt).get());
  dict_set_interned(d.get(), "completion", uint_from(u.completion).get());
  dict_set_interned(d.get(), "total", uint_from(u.total).get());
  dict_set_interned(d.get(), "cache_creation", uint_from(u.cache_creation).get());
  dict_set_interned(d.get(), "cache_read", uint_from(u.cache_read).get());
  return d;
}

Ref chat_response_to_py(const core::ChatResponse& r) {
  Ref d = new_dict();
  dict_set_interned(d.get(), "text", str_from(r.text()).get());
  dict_set_interned(d.get(), "finish_reason", interned_text(core::finish_reason_name(r.finish_reason)));
  dict_set_interned(d.get(), "usage", usage_to_py(r.usage).get());
  dict_set_interned(d.get(), "model", str_from(r.model).get());
  return d;
}

core::Metadata str_metadata_from_py(PyObject* dict) {
  core::Metadata out;
  Ref hold = Ref::borrow(dict);
  // str() of a value may run Python code that edits the dict.
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t remaining = size, pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  for (;;) {
    if (PyDict_Size(dict) != size) throw_error(PyExc_RuntimeError, "dictionary changed size during iteration");
    if (!PyDict_Next(dict, &pos, &key, &value)) break;
    if (--remaining < 0) throw_error(PyExc_RuntimeError, "dictionary keys changed during iteration");
    Ref k = Ref::borrow(key), v = Ref::borrow(value);
    std::string ktext = str_text(key);
    Ref text = Ref::checked(PyObject_Str(value));
    out.insert_or_assign(std::move(ktext), nlohmann::json(str_text(text.get())));
  }
  return out;
}

namespace {

// take(doc, content) keeps the content str's text as it likes.
template <class Take>
std::vector<core::Document> read_documents(PyObject* list, Take&& take) {
  std::vector<core::Document> out;
  out.reserve(static_cast<std::size_t>(PyList_Size(list)));
  // str() of metadata values may change the list: re-read its length and
  // hold each item.
  static const KeySet keys{"content", "id", "metadata"};
  PyObject* found[3];
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    Ref hold_item = Ref::borrow(PyList_GetItem(list, i));
    PyObject* item = hold_item.get();
    if (!PyDict_Check(item)) throw_value_error("doc must be dict");
    // A dict keyed by exact strs is read in one pass over its entries (no
    // key can run code there); any other is asked key by key, as before.
    const bool read = dict_fields(item, keys, found);
    PyObject* content = read ? found[0] : get_item(item, "content");
    if (!content) throw_value_error("missing 'content'");
    core::Document doc;
    take(doc, content);
    if (PyObject* id = read ? found[1] : get_item(item, "id")) doc.id = str_text(id);
    if (PyObject* meta = read ? found[2] : get_item(item, "metadata")) {
      if (!PyDict_Check(meta)) throw_value_error("metadata must be dict");
      doc.metadata = str_metadata_from_py(meta);
    }
    out.push_back(std::move(doc));
  }
  return out;
}

}  // namespace

std::vector<core::Document> documents_from_py(PyObject* list) {
  return read_documents(list, [](core::Document& doc, PyObject* content) { doc.content = str_text(content); });
}

DocumentViews document_views_from_py(PyObject* list) {
  DocumentViews out;
  out.docs = read_documents(list, [&](core::Document&, PyObject* content) {
    out.contents.push_back(str_view(content));
    // Held: str() of a later value may drop the list's own reference.
    out.held.push_back(Ref::borrow(content));
  });
  return out;
}

namespace {

// A metadata value as a document dict shows it: a string as itself, whole
// numbers (row numbers, counts) as dump() writes them without a serializer
// per value, anything else dumped. `digits` and `dumped` hold the text.
std::string_view metadata_text(const nlohmann::json& v, char (&digits)[24], std::string& dumped) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  if (v.is_number_unsigned())
    return std::string_view(digits, std::to_chars(digits, digits + sizeof digits, v.get<std::uint64_t>()).ptr - digits);
  if (v.is_number_integer())
    return std::string_view(digits, std::to_chars(digits, digits + sizeof digits, v.get<std::int64_t>()).ptr - digits);
  dumped = v.dump();
  return dumped;
}

void set_item(PyObject* dict, PyObject* key, PyObject* value) {
  if (PyDict_SetItem(dict, key, value) < 0) throw_pending();
}

}  // namespace

FlatDocuments::FlatDocuments(std::vector<core::Document>&& docs) {
  std::size_t room = 0;
  for (const auto& d : docs) room += d.content.size() + (d.id ? d.id->size() : 0) + 16 * d.metadata.size();
  text_.reserve(room);
  docs_.reserve(docs.size());
  for (const core::Document& d : docs) add(d);
  std::vector<core::Document>().swap(docs);
}

void FlatDocuments::add(const core::Document& d) {
  char digits[24];
  std::string dumped;
  Doc out;
  // The narrowing to the str's form done here, off the interpreter's thread.
  out.latin1 = append_latin1(d.content, text_);
  if (!out.latin1) text_ += d.content;
  out.content_end = text_.size();
  out.has_id = d.id.has_value();
  if (d.id) text_ += *d.id;
  out.id_end = text_.size();
  out.score = d.score;
  std::size_t k = 0;  // documents of one result mostly list the same keys in the same order
  for (const auto& [key, value] : d.metadata) {
    if (k >= keys_.size() || keys_[k] != key) {
      const auto [at, added] = key_at_.try_emplace(key, keys_.size());
      k = at->second;
      if (added) keys_.push_back(key);
    }
    text_ += metadata_text(value, digits, dumped);
    meta_.push_back(Meta{k, text_.size()});
    ++k;
  }
  out.meta_end = meta_.size();
  docs_.push_back(out);
}

struct DocumentListBuilder::Cell {
  Ref key;
  std::string last_text;
  Ref last_value;
  // Documents of one result share their keys, and often a key's value (the
  // source): a value equal to the one the key had in the document before
  // is shared (strs are immutable).
  PyObject* value(std::string_view text) {
    if (!last_value || last_text != text) {
      last_value = str_from(text);
      last_text = text;
    }
    return last_value.get();
  }
};

struct DocumentListBuilder::Keys {
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Cell, TextHash, std::equal_to<>> cells;
  // The strs of whole numbers counted in a result, one each (chunk numbers
  // repeat from one parent to the next).
  std::vector<Ref> numbers;
};

DocumentListBuilder::DocumentListBuilder(std::size_t expected)
    : list_(Ref::steal(must(PyList_New(static_cast<Py_ssize_t>(expected))))),
      room_(expected),
      keys_(std::make_unique<Keys>()) {}

DocumentListBuilder::~DocumentListBuilder() = default;

DocumentListBuilder::Cell& DocumentListBuilder::cell_for(std::string_view key) {
  auto it = keys_->cells.find(key);
  if (it == keys_->cells.end()) it = keys_->cells.emplace(std::string(key), Cell{key_object(key), {}, Ref()}).first;
  return it->second;
}

PyObject* DocumentListBuilder::number(std::size_t n) {
  std::vector<Ref>& numbers = keys_->numbers;
  if (n >= numbers.size()) numbers.resize(n + 1);
  if (!numbers[n]) {
    char digits[24];
    numbers[n] = str_from(std::string_view(digits, std::to_chars(digits, digits + sizeof digits, n).ptr - digits));
  }
  return numbers[n].get();
}

void DocumentListBuilder::append(Ref d) {
  if (added_ < room_) {
    PyList_SetItem(list_.get(), static_cast<Py_ssize_t>(added_), d.release());
  } else {
    list_append(list_.get(), d.get());
  }
  ++added_;
}

// {"content", "id"?, "score"?, "metadata"}; metadata(dict) fills the last.
template <class Metadata>
void DocumentListBuilder::emit(Ref content, const std::string_view* id, std::optional<float> score,
                               Metadata&& metadata) {
  Ref meta = new_dict();
  metadata(meta.get());
  emit_with(std::move(content), id, score, meta.get());
}

void DocumentListBuilder::emit_with(Ref content, const std::string_view* id, std::optional<float> score,
                                    PyObject* metadata) {
  static PyObject* const content_key = interned("content");
  static PyObject* const id_key = interned("id");
  static PyObject* const score_key = interned("score");
  static PyObject* const metadata_key = interned("metadata");
  Ref d = new_dict();
  set_item(d.get(), content_key, content.get());
  if (id) set_item(d.get(), id_key, str_from(*id).get());
  if (score) set_item(d.get(), score_key, float_from(static_cast<double>(*score)).get());
  set_item(d.get(), metadata_key, metadata);
  append(std::move(d));
}

void DocumentListBuilder::add(core::Document&& doc) {
  // Freed once its dict is built, while its memory is still in cache,
  // rather than in one sweep at the end.
  const core::Document gone = std::move(doc);
  add(gone, gone.score);
}

void DocumentListBuilder::add(const core::Document& doc, std::optional<float> score) {
  std::string_view id;
  if (doc.id) id = *doc.id;
  emit(str_from(doc.content), doc.id ? &id : nullptr, score, [&](PyObject* meta) {
    char digits[24];
    std::string dumped;
    for (const auto& [k, v] : doc.metadata) {
      Cell& cell = cell_for(k);
      set_item(meta, cell.key.get(), cell.value(metadata_text(v, digits, dumped)));
    }
  });
}

void DocumentListBuilder::add(const FlatDocuments& flat) {
  std::vector<Cell*> cells;
  cells.reserve(flat.keys_.size());
  for (const std::string& k : flat.keys_) cells.push_back(&cell_for(k));
  const std::string_view text = flat.text_;
  std::size_t at = 0, m = 0;
  auto next = [&](std::size_t end) {
    const std::string_view piece = text.substr(at, end - at);
    at = end;
    return piece;
  };
  for (const FlatDocuments::Doc& doc : flat.docs_) {
    const std::string_view content = next(doc.content_end);
    const std::string_view id = next(doc.id_end);
    emit(doc.latin1 ? latin1_object(content) : str_from(content), doc.has_id ? &id : nullptr, doc.score,
         [&](PyObject* meta) {
      for (; m < doc.meta_end; ++m) {
        Cell& cell = *cells[flat.meta_[m].key];
        set_item(meta, cell.key.get(), cell.value(next(flat.meta_[m].value_end)));
      }
    });
  }
}

void DocumentListBuilder::add_numbered(const core::Document& first, std::string_view counter, std::string_view base,
                                       std::span<const std::string_view> texts, const TextSlices& slices,
                                       std::span<const std::string_view> heads) {
  if (texts.empty()) return;
  // The metadata dict is built once, the counter at 0, and copied for each
  // text: a copy takes the whole key table at once instead of inserting
  // key by key, and keeps the order.
  Ref meta = new_dict();
  PyObject* counter_key = nullptr;
  char digits[24];
  std::string dumped;
  for (const auto& [k, v] : first.metadata) {
    Cell& cell = cell_for(k);
    if (k == counter) {
      counter_key = cell.key.get();
      set_item(meta.get(), counter_key, number(0));
    } else {
      // Each key is met once here, so the value its cell holds stays put.
      set_item(meta.get(), cell.key.get(), cell.value(metadata_text(v, digits, dumped)));
    }
  }
  std::string id(base);
  id += '#';
  const std::size_t stem = id.size();
  for (std::size_t n = 0; n < texts.size(); ++n) {
    std::string_view id_text;
    if (first.id) {
      id.resize(stem);
      id.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
      id_text = id;
    }
    // The last text takes the model dict itself.
    Ref own = n + 1 == texts.size() ? std::move(meta) : Ref::steal(must(PyDict_Copy(meta.get())));
    if (counter_key && n != 0) set_item(own.get(), counter_key, number(n));
    Ref content = heads.empty() ? slices.make(texts[n]) : slices.make(heads[n], texts[n]);
    emit_with(std::move(content), first.id ? &id_text : nullptr, std::nullopt, own.get());
  }
}

Ref DocumentListBuilder::finish() {
  // Room never filled is cut off (its slots are still empty).
  if (added_ < room_ &&
      PyList_SetSlice(list_.get(), static_cast<Py_ssize_t>(added_), static_cast<Py_ssize_t>(room_), nullptr) < 0)
    throw_pending();
  return std::move(list_);
}

Ref scored_documents_to_py(std::vector<core::Document> docs) {
  GcPause pause;
  DocumentListBuilder out(docs.size());
  for (core::Document& doc : docs) out.add(std::move(doc));
  return out.finish();
}

core::Role role_from_str(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "system") return core::Role::System;
  if (lower == "user" || lower == "human") return core::Role::User;
  if (lower == "assistant" || lower == "ai") return core::Role::Assistant;
  if (lower == "tool") return core::Role::Tool;
  throw_value_error(fmt::format("unknown role: '{}' (expected system / user / assistant / tool)", lower));
}

std::vector<Message> prompt_messages_from_py(PyObject* list) {
  std::vector<Message> out;
  Py_ssize_t n = PyList_Size(list);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(list, i);
    if (!PyDict_Check(item)) throw_value_error("each message must be a dict");
    PyObject* role = get_item(item, "role");
    if (!role) throw_value_error("message dict missing 'role'");
    std::string role_text = str_text(role);
    PyObject* content = get_item(item, "content");
    if (!content) throw_value_error("message dict missing 'content'");
    std::string text = str_text(content);
    out.push_back(Message::of(role_from_str(role_text), std::move(text)));
  }
  return out;
}

std::optional<std::size_t> call_python_voter(PyObject* voter, const std::vector<core::ChatResponse>& samples) {
  std::vector<std::optional<std::string>> keys;
  keys.reserve(samples.size());
  bool voted = false;
  try {
    voted = with_python([&] {
      for (const auto& r : samples) {
        Ref sample;
        try {
          sample = new_dict();
          dict_set_str(sample.get(), "text", r.text());
          dict_set_str(sample.get(), "model", r.model);
          Ref usage = new_dict();
          dict_set_u64(usage.get(), "prompt", r.usage.prompt);
          dict_set_u64(usage.get(), "completion", r.usage.completion);
          dict_set_u64(usage.get(), "total", r.usage.total);
          dict_set(sample.get(), "usage", std::move(usage));
        } catch (PyErr&) {
          return false;  // a sample dict that cannot be built ends the vote
        }
        Ref key = Ref::steal(PyObject_CallFunctionObjArgs(voter, sample.get(), nullptr));
        if (!key) {
          clear_unless_escape();
          keys.emplace_back();
          continue;
        }
        Py_ssize_t n = 0;
        const char* text = PyUnicode_Check(key.get()) ? PyUnicode_AsUTF8AndSize(key.get(), &n) : nullptr;
        if (!text) {
          PyErr_Clear();
          keys.emplace_back();
          continue;
        }
        keys.emplace_back(std::string(text, static_cast<std::size_t>(n)));
      }
      return true;
    });
  } catch (const qv::Error&) {
    return std::nullopt;  // the interpreter is exiting: no vote
  }
  if (!voted) return std::nullopt;
  // The most frequent key; among equals the one seen first.
  std::map<std::string, std::size_t> counts;
  for (const auto& k : keys)
    if (k) ++counts[*k];
  const std::string* best = nullptr;
  std::size_t best_count = 0;
  for (const auto& k : keys) {
    if (!k) continue;
    std::size_t c = counts[*k];
    if (c > best_count) {
      best = &*k;
      best_count = c;
    }
  }
  if (!best) return std::nullopt;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] && *keys[i] == *best) return i;
  return std::nullopt;
}

std::vector<std::pair<std::string, Ref>> signature_items_from_py(PyObject* iterator) {
  std::vector<std::pair<std::string, Ref>> out;
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(iterator));
    if (!item) {
      if (PyErr_Occurred()) throw_pending();
      return out;
    }
    if (!PyTuple_Check(item.get())) throw_type_error("bad signature item");
    PyObject* name = PyTuple_GetItem(item.get(), 0);
    if (!name) throw_pending();
    std::string text = str_text(name);
    PyObject* param = PyTuple_GetItem(item.get(), 1);
    if (!param) throw_pending();
    out.emplace_back(std::move(text), Ref::borrow(param));
  }
}

std::vector<std::string> strings_from_py_tuple(PyObject* tuple) {
  std::vector<std::string> out;
  Py_ssize_t n = PyTuple_Size(tuple);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(str_text(PyTuple_GetItem(tuple, i)));
  return out;
}

std::vector<std::string> strings_from_py_list(PyObject* list) {
  std::vector<std::string> out;
  Py_ssize_t n = PyList_Size(list);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n && i < PyList_Size(list); ++i) out.push_back(str_text(PyList_GetItem(list, i)));
  return out;
}

std::size_t reserve_hint(PyObject* seq) {
  const Py_ssize_t n = PyObject_Size(seq);
  if (n >= 0) return std::min(static_cast<std::size_t>(n), kReservedItems);
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_pending();
  PyErr_Clear();
  return 0;
}

namespace {

// Any sequence but a str, items taken by iteration, each through `conv`.
template <class Conv>
auto items_from_py_sequence(PyObject* seq, Conv conv) -> std::vector<decltype(conv(seq))> {
  if (PyUnicode_Check(seq)) throw_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(seq)) throw PyErr::wrong_class(reinterpret_cast<PyObject*>(Py_TYPE(seq)), "Sequence");
  std::vector<decltype(conv(seq))> out;
  out.reserve(reserve_hint(seq));
  Ref it = Ref::checked(PyObject_GetIter(seq));
  while (Ref next = Ref::steal(PyIter_Next(it.get()))) out.push_back(conv(next.get()));
  if (PyErr_Occurred()) throw_pending();
  return out;
}

}  // namespace

std::vector<std::string> strings_from_py_sequence(PyObject* seq) { return items_from_py_sequence(seq, str_text); }

std::vector<std::uint64_t> u64s_from_py_sequence(PyObject* obj) { return items_from_py_sequence(obj, to_u64); }

void append_floats_from_py_sequence(PyObject* seq, std::vector<float>& out) {
  if (floats_from_exact_sequence(seq, out)) return;
  // Arrays of f32 or f64 (NumPy, array.array) are copied whole; the values
  // are those their items would give.
  if (!PyUnicode_Check(seq) && PySequence_Check(seq) && floats_from_buffer(seq, out)) return;
  const std::vector<float> items = items_from_py_sequence(seq, item_to_f32);
  out.insert(out.end(), items.begin(), items.end());
}

std::vector<float> floats_from_py_sequence(PyObject* seq) {
  std::vector<float> out;
  append_floats_from_py_sequence(seq, out);
  return out;
}

namespace {

// The most room reserved on the guess that every row is as wide as the
// first one read: past it the block grows as it fills.
constexpr std::size_t kGuessedFloats = std::size_t{64} << 20;

// Below this many floats one thread reads the rows sooner than a pool could.
constexpr std::size_t kFloatsInParallel = std::size_t{1} << 17;

}  // namespace

vec::FloatRows float_rows_from_py_list(PyObject* list) {
  vec::FloatRows out;
  const Py_ssize_t start = PyList_Size(list);
  out.ends.reserve(static_cast<std::size_t>(start));
  out.norms.reserve(static_cast<std::size_t>(start));
  // Exact lists and tuples tell their length without running any code: the
  // block is made once at their total. Any other row is guessed from the
  // first of them.
  std::size_t known = 0;
  std::size_t others = 0;
  for (Py_ssize_t i = 0; i < start; ++i) {
    PyObject* row = PyList_GetItem(list, i);
    if (PyList_CheckExact(row)) known += static_cast<std::size_t>(PyList_Size(row));
    else if (PyTuple_CheckExact(row)) known += static_cast<std::size_t>(PyTuple_Size(row));
    else ++others;
  }
  out.values.reserve(known);
  Py_ssize_t first = 0;
  if (others == 0 && known >= kFloatsInParallel) {
    for (Py_ssize_t i = 0; i < start; ++i) {
      PyObject* row = PyList_GetItem(list, i);
      out.ends.push_back((out.ends.empty() ? 0 : out.ends.back()) +
                         static_cast<std::size_t>(PyList_CheckExact(row) ? PyList_Size(row) : PyTuple_Size(row)));
    }
    out.values.resize(known);
    out.norms.resize(out.ends.size());
    const std::size_t read = float_rows_in_parallel(list, out);
    if (read == out.ends.size()) return out;
    // The rest goes in order: converting an item may run Python code.
    out.values.resize(read == 0 ? 0 : out.ends[read - 1]);
    out.ends.resize(read);
    out.norms.resize(read);
    first = static_cast<Py_ssize_t>(read);
  }
  bool guessed = others == 0;
  for (Py_ssize_t i = first; i < start && i < PyList_Size(list); ++i) {
    Ref row = Ref::borrow(PyList_GetItem(list, i));
    const std::size_t before = out.values.size();
    append_floats_from_py_sequence(row.get(), out.values);
    out.end_row();
    if (!guessed && !PyList_CheckExact(row.get()) && !PyTuple_CheckExact(row.get())) {
      guessed = true;
      const std::size_t width = out.values.size() - before;
      const std::size_t guess = width == 0 ? 0 : std::min(others, kGuessedFloats / width) * width;
      out.values.reserve(known + guess);
    }
  }
  return out;
}

std::pair<PyObject*, PyObject*> tuple2_items(PyObject* obj) {
  if (!PyTuple_Check(obj)) throw PyErr::wrong_class(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "PyTuple");
  const Py_ssize_t n = PyTuple_Size(obj);
  if (n != 2) throw_value_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
  return {PyTuple_GetItem(obj, 0), PyTuple_GetItem(obj, 1)};
}

Ref floats_to_py(const std::vector<float>& values) { return floats_to_list(values.data(), values.size()); }

namespace {

// The rows were allocated on runtime threads, whose heaps Python's own
// allocator never reuses: without handing their pages back, a large result
// costs its native and its Python size at once. The walk over the heaps costs
// time of its own, so only results large enough for the peak to matter pay
// it, once per that many bytes.
constexpr std::size_t kTrimEvery = std::size_t{32} << 20;
constexpr std::size_t kTrimLast = std::size_t{1} << 20;

using proc::return_free_pages;

}  // namespace

Ref float_rows_to_py(std::vector<std::vector<float>>&& rows) {
  GcPause pause;
  std::size_t total = 0;
  for (const auto& r : rows) total += r.capacity() * sizeof(float);
  const bool large = total >= kTrimEvery;
  // What the operation left behind (reply buffers) goes back before Python grows.
  if (large) return_free_pages();
  Ref list = Ref::steal(must(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
  std::size_t released = 0;
  std::size_t left = total;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), floats_to_list(rows[i].data(), rows[i].size()).release());
    released += rows[i].capacity() * sizeof(float);
    left -= rows[i].capacity() * sizeof(float);
    std::vector<float>().swap(rows[i]);
    // The peak comes as the list is done: the steps shrink with what is
    // left, so little freed room is still held by then.
    if (large && released >= std::min(kTrimEvery, std::max(left, kTrimLast))) {
      released = 0;
      return_free_pages();
    }
  }
  if (large && released > 0) return_free_pages();
  return list;
}

}  // namespace qv::py
