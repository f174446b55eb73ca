#include "py/tokenizers.hpp"

#include <fmt/format.h>

#include "core/message_text.hpp"
#include "py/frame/builders.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "tokenizers/tokens.hpp"

namespace qv::py {

std::vector<core::Message> plain_messages_from_py(PyObject* list) {
  std::vector<core::Message> out;
  const Py_ssize_t n = PyList_Size(list);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(list, i);
    if (!PyDict_Check(item)) throw_value_error("message must be dict");
    PyObject* role = PyDict_GetItemString(item, "role");
    if (!role) throw_value_error("missing 'role'");
    std::string role_text = str_text(role);
    PyObject* content = PyDict_GetItemString(item, "content");
    if (!content) throw_value_error("missing 'content'");
    std::string text = str_text(content);
    auto parsed = core::role_from_name(role_text);
    if (!parsed) throw_value_error(fmt::format("bad role: {}", role_text));
    out.push_back(core::message_from_text(*parsed, text));
  }
  return out;
}

Ref plain_messages_to_py(const std::vector<core::Message>& messages) {
  Ref out = new_list();
  for (const auto& m : messages) {
    Ref d = new_dict();
    dict_set_interned(d.get(), "role", interned_text(core::role_name(m.role)));
    dict_set_str(d.get(), "content", core::message_text(m));
    list_append(out.get(), d.get());
  }
  return out;
}

namespace {

Ref count_tokens_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("count_tokens", {"model", "text"}, 2);
  auto a = sig.bind(args, kwargs);
  // Views into the arguments' own UTF-8, which they hold while the call
  // runs: a copy of a long text cost as much as counting it.
  const std::string_view model = a.convert(0, to_string_view);
  const std::string_view text = a.convert(1, to_string_view);
  return uint_from(tokenizers::count_tokens(model, text));
}

Ref count_message_tokens_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("count_message_tokens", {"model", "messages"}, 2);
  auto a = sig.bind(args, kwargs);
  const std::string model = a.convert(0, to_string);
  const auto messages = plain_messages_from_py(list_arg(a, 1));
  return uint_from(tokenizers::count_message_tokens(model, messages));
}

Ref trim_messages_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("trim_messages", {"model", "messages", "max_tokens"}, 3);
  auto a = sig.bind(args, kwargs);
  const std::string model = a.convert(0, to_string);
  PyObject* list = list_arg(a, 1);
  const std::uint64_t max_tokens = a.convert(2, to_u64);
  return plain_messages_to_py(tokenizers::trim_messages(model, plain_messages_from_py(list), max_tokens));
}

}  // namespace

PyMethodDef* count_tokens_def() {
  static PyMethodDef d = function<count_tokens_body>(
      "count_tokens",
      "count_tokens(model, text)\n--\n\n"
      "Count tokens for `text` under `model`. OpenAI model names are counted\n"
      "with their byte-pair encoding (o200k_base, cl100k_base, p50k_base,\n"
      "p50k_edit, r50k_base); any other model name falls back to a quarter of\n"
      "the text's length in UTF-8 bytes, rounded up.");
  return &d;
}

PyMethodDef* count_message_tokens_def() {
  static PyMethodDef d = function<count_message_tokens_body>(
      "count_message_tokens",
      "count_message_tokens(model, messages)\n--\n\n"
      "Count tokens across a list of message dicts (`{role, content}`). Includes\n"
      "per-message overhead modeled on OpenAI's accounting.");
  return &d;
}

PyMethodDef* trim_messages_def() {
  static PyMethodDef d = function<trim_messages_body>(
      "trim_messages",
      "trim_messages(model, messages, max_tokens)\n--\n\n"
      "Drop oldest non-system messages until under `max_tokens`. Always keeps\n"
      "system messages + the last message. Returns the trimmed list of dicts.");
  return &d;
}

}  // namespace qv::py
