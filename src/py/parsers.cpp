// quorvane.parsers: thin wrappers over the native parsers. Only the repair
// functions call a model and release the interpreter lock; the rest run on
// the calling thread.
#include "py/parsers.hpp"

#include <string>
#include <vector>

#include "core/list_parser.hpp"
#include "core/output_fixer.hpp"
#include "core/markdown_table_parser.hpp"
#include "core/partial_json.hpp"
#include "core/react_parser.hpp"
#include "core/xml_parser.hpp"
#include "json/error.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/frame/json_conv.hpp"
#include "py/model_arg.hpp"
#include "py/runtime.hpp"

namespace qv::py {
namespace {

Ref str_list(const std::vector<std::string>& items) {
  Ref list = new_list();
  for (const auto& item : items) list_append(list.get(), str_from(item).get());
  return list;
}

// One required str argument named `text`.
template <const char* Name>
std::string text_arg(PyObject* args, PyObject* kwargs) {
  static const Signature sig(Name, {"text"}, 1);
  return sig.bind(args, kwargs).convert(0, to_string);
}

constexpr char kParseXmlTags[] = "parse_xml_tags";
constexpr char kParseNestedXml[] = "parse_nested_xml";
constexpr char kParseCommaList[] = "parse_comma_list";
constexpr char kParseNumberedList[] = "parse_numbered_list";
constexpr char kParseMarkdownList[] = "parse_markdown_list";
constexpr char kParseBoolean[] = "parse_boolean";
constexpr char kParseReactStep[] = "parse_react_step";
constexpr char kParsePartialJson[] = "parse_partial_json";
constexpr char kRepairPartialJson[] = "repair_partial_json";
constexpr char kParseMarkdownTables[] = "parse_markdown_tables";

Ref parse_xml_tags_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig(kParseXmlTags, {"text", "tags"}, 2);
  auto a = sig.bind(args, kwargs);
  std::string text = a.convert(0, to_string);
  std::vector<std::string> tags = a.convert(1, strings_from_py_sequence);
  Ref dict = new_dict();
  for (const auto& [tag, value] : core::parse_xml_tags(text, tags)) dict_set_str(dict.get(), tag.c_str(), value);
  return dict;
}

Ref parse_nested_xml_body(PyObject*, PyObject* args, PyObject* kwargs) {
  nlohmann::json tree = core::parse_nested_xml(text_arg<kParseNestedXml>(args, kwargs));
  return tree.is_null() ? none() : json_to_py(tree);
}

Ref parse_comma_list_body(PyObject*, PyObject* args, PyObject* kwargs) {
  return str_list(core::parse_comma_list(text_arg<kParseCommaList>(args, kwargs)));
}

Ref parse_numbered_list_body(PyObject*, PyObject* args, PyObject* kwargs) {
  return str_list(core::parse_numbered_list(text_arg<kParseNumberedList>(args, kwargs)));
}

Ref parse_markdown_list_body(PyObject*, PyObject* args, PyObject* kwargs) {
  return str_list(core::parse_markdown_list(text_arg<kParseMarkdownList>(args, kwargs)));
}

Ref parse_boolean_body(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string text = text_arg<kParseBoolean>(args, kwargs);
  return bool_from(value_error_on_failure([&] { return core::parse_boolean(text); }));
}

Ref parse_react_step_body(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string text = text_arg<kParseReactStep>(args, kwargs);
  core::ReActStep step = value_error_on_failure([&] { return core::parse_react_step(text); });
  Ref dict = new_dict();
  dict_set_str(dict.get(), "kind", core::react_step_kind(step));
  if (auto* fin = std::get_if<core::ReActFinal>(&step)) {
    dict_set_opt_str(dict.get(), "thought", fin->thought);
    dict_set_str(dict.get(), "answer", fin->answer);
  } else {
    auto& act = std::get<core::ReActAction>(step);
    dict_set_opt_str(dict.get(), "thought", act.thought);
    dict_set_str(dict.get(), "tool", act.tool);
    dict_set(dict.get(), "input", json_to_py(act.input));
  }
  return dict;
}

// The str argument's UTF-8 text without a copy (valid while the argument
// lives); a non-str raises as to_string does.
std::string_view text_view(PyObject* obj) {
  if (!PyUnicode_Check(obj)) (void)to_string(obj);
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!s) throw_pending();
  return {s, static_cast<std::size_t>(n)};
}

Ref parse_partial_json_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig(kParsePartialJson, {"text"}, 1);
  // Runs on every streamed chunk: one buffer per thread, and the text is
  // read straight into Python objects.
  thread_local std::string repaired;
  struct Trim {  // a huge document does not pin its buffer
    ~Trim() {
      if (repaired.capacity() > (std::size_t{1} << 20)) std::string().swap(repaired);
    }
  } trim;
  if (!core::repair_from_root_into(sig.bind(args, kwargs).convert(0, text_view), repaired)) return none();
  try {
    return json_text_to_py(repaired);
  } catch (const json::JsonError&) {
    return none();
  }
}

Ref repair_partial_json_body(PyObject*, PyObject* args, PyObject* kwargs) {
  auto repaired = core::repair_from_root(text_arg<kRepairPartialJson>(args, kwargs));
  return repaired ? str_from(*repaired) : none();
}

Ref parse_markdown_tables_body(PyObject*, PyObject* args, PyObject* kwargs) {
  Ref tables = new_list();
  for (const auto& table : core::parse_markdown_tables(text_arg<kParseMarkdownTables>(args, kwargs))) {
    Ref t = new_dict();
    dict_set_str_list(t.get(), "headers", table.headers);
    Ref rows = new_list();
    for (const auto& row : table.rows) {
      Ref r = new_dict();
      for (const auto& h : table.headers) dict_set_str(r.get(), h.c_str(), row.at(h));
      list_append(rows.get(), r.get());
    }
    dict_set(t.get(), "rows", std::move(rows));
    list_append(tables.get(), t.get());
  }
  return tables;
}

Ref xml_format_instructions_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("xml_format_instructions", {"tags"}, 1);
  return str_from(core::xml_format_instructions(sig.bind(args, kwargs).convert(0, strings_from_py_sequence)));
}

Ref react_format_instructions_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("react_format_instructions", {"tools"}, 1);
  return str_from(core::react_format_instructions(sig.bind(args, kwargs).convert(0, strings_from_py_sequence)));
}

// The options live in this frame: the fixer reads them by reference.
boost::asio::awaitable<std::string> owned_fix(std::string raw, std::string error, std::string instructions,
                                              core::ChatModelPtr model) {
  const core::ChatOptions options{};
  auto call = core::fix_with_llm(std::move(raw), std::move(error), std::move(instructions), std::move(model), options);
  co_return co_await std::move(call);
}

Call fix_with_llm_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("fix_with_llm", {"raw", "error", "instructions", "model"}, 4);
  auto a = sig.bind(args, kwargs);
  std::string raw = a.convert(0, to_string);
  std::string error = a.convert(1, to_string);
  std::string instructions = a.convert(2, to_string);
  core::ChatModelPtr model = model_from_py(a.raw(3));
  auto op = owned_fix(std::move(raw), std::move(error), std::move(instructions), std::move(model));
  return Call::wait(std::move(op), [](std::string& text) { return str_from(text); });
}

Call parse_json_with_retry_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("parse_json_with_retry", {"raw", "model", "schema_hint", "max_retries"}, 2);
  auto a = sig.bind(args, kwargs);
  std::string raw = a.convert(0, to_string);
  std::string hint = a.given(2) ? a.convert(2, to_string) : std::string();
  std::uint64_t max_retries = a.given(3) ? a.convert(3, to_u64) : 1;
  core::ChatModelPtr model = model_from_py(a.raw(1));
  std::string instructions =
      hint.empty() ? std::string("valid JSON (object, array, or scalar)") : "valid JSON matching this schema: " + hint;
  auto op = core::parse_json_with_retry(std::move(raw), std::move(instructions), std::move(model), max_retries,
                                        core::ChatOptions{});
  return Call::wait(std::move(op), [](nlohmann::json& value) { return json_to_py(value); })
      .on_error(raise_errors_as(PyExc_ValueError));
}

template <const char* Text>
Ref fixed_text_body(PyObject*) {
  return str_from(Text);
}

constexpr char kBooleanInstructions[] = "Respond with a single word: yes or no. Do not include any other prose.";
constexpr char kCommaListInstructions[] =
    "Your response should be a comma-separated list of values, like this: item1, item2, item3. Do not number the "
    "items. Do not include any other prose before or after the list.";
constexpr char kMarkdownListInstructions[] =
    "Respond with a markdown bulleted list, one item per line:\n- first item\n- second item\n- third item\nDo not "
    "include other prose around the list.";
constexpr char kNumberedListInstructions[] =
    "Respond with a numbered list, one item per line, in the format:\n1. first item\n2. second item\n3. third "
    "item\nDo not include other prose around the list.";

}  // namespace

#define QV_PARSER_DEF(FN, MAKE, BODY, DOC) \
  PyMethodDef* FN##_def() {                \
    static PyMethodDef d = MAKE<BODY>(#FN, DOC); \
    return &d;                             \
  }

QV_PARSER_DEF(parse_xml_tags, function, parse_xml_tags_body,
              "parse_xml_tags(text, tags)\n--\n\n"
              "The trimmed, entity-decoded text of the first element of each tag (matched\n"
              "without regard to case; no attributes). Tags not found are left out.\n\n"
              ">>> parse_xml_tags('<answer> 42 </answer>', ['answer'])\n{'answer': '42'}")
QV_PARSER_DEF(parse_nested_xml, function, parse_nested_xml_body,
              "parse_nested_xml(text)\n--\n\n"
              "Every element of the text as nested dicts: a leaf is its text, repeated\n"
              "names become lists. None when the text holds no element.\n\n"
              ">>> parse_nested_xml('<r><i>a</i><i>b</i></r>')\n{'r': {'i': ['a', 'b']}}")
QV_PARSER_DEF(parse_comma_list, function, parse_comma_list_body,
              "parse_comma_list(text)\n--\n\n"
              "The items of the comma-separated list in the text (the line with the most\n"
              "commas), without a lead-in before a colon or a closing sentence.\n\n"
              ">>> parse_comma_list('Here you go: apple, banana, cherry.')\n['apple', 'banana', 'cherry']")
QV_PARSER_DEF(parse_numbered_list, function, parse_numbered_list_body,
              "parse_numbered_list(text)\n--\n\n"
              "The items of the lines that start with a number and one of . ) : or ' -'.\n\n"
              ">>> parse_numbered_list('1. first\\n2) second')\n['first', 'second']")
QV_PARSER_DEF(parse_markdown_list, function, parse_markdown_list_body,
              "parse_markdown_list(text)\n--\n\n"
              "The items of the lines bulleted with -, *, + or \xe2\x80\xa2 and a space.\n\n"
              ">>> parse_markdown_list('- a\\n* b')\n['a', 'b']")
QV_PARSER_DEF(parse_boolean, function, parse_boolean_body,
              "parse_boolean(text)\n--\n\n"
              "The first yes/no word of the text decides (yes, y, true, t, 1, correct, ...\n"
              "or no, n, false, f, 0, wrong, ...). Raises ValueError when there is none.\n\n"
              ">>> parse_boolean('Yes, it is.')\nTrue")
QV_PARSER_DEF(parse_react_step, function, parse_react_step_body,
              "parse_react_step(text)\n--\n\n"
              "One ReAct reply as {'kind': 'final', 'thought', 'answer'} or\n"
              "{'kind': 'action', 'thought', 'tool', 'input'}; a Final Answer wins.\n"
              "Raises ValueError when the reply holds no usable step.\n\n"
              ">>> parse_react_step('Action: search\\nAction Input: {\"q\": 1}')['input']\n{'q': 1}")
QV_PARSER_DEF(comma_list_format_instructions, function_noargs, fixed_text_body<kCommaListInstructions>,
              "comma_list_format_instructions()\n--\n\n"
              "The prompt snippet asking for a comma-separated list.")
QV_PARSER_DEF(numbered_list_format_instructions, function_noargs, fixed_text_body<kNumberedListInstructions>,
              "numbered_list_format_instructions()\n--\n\n"
              "The prompt snippet asking for a numbered list.")
QV_PARSER_DEF(markdown_list_format_instructions, function_noargs, fixed_text_body<kMarkdownListInstructions>,
              "markdown_list_format_instructions()\n--\n\n"
              "The prompt snippet asking for a bulleted Markdown list.")
QV_PARSER_DEF(boolean_format_instructions, function_noargs, fixed_text_body<kBooleanInstructions>,
              "boolean_format_instructions()\n--\n\n"
              "The prompt snippet asking for a yes/no answer.")
QV_PARSER_DEF(xml_format_instructions, function, xml_format_instructions_body,
              "xml_format_instructions(tags)\n--\n\n"
              "The prompt snippet asking for each section wrapped in its tag.")
QV_PARSER_DEF(react_format_instructions, function, react_format_instructions_body,
              "react_format_instructions(tools)\n--\n\n"
              "The ReAct instruction block listing the tools, given as 'name: description'\n"
              "lines, and the Thought / Action / Action Input / Final Answer format.")
QV_PARSER_DEF(fix_with_llm, waiting, fix_with_llm_body,
              "fix_with_llm(raw, error, instructions, model)\n--\n\n"
              "Asks `model` once to correct `raw`, which failed to parse with `error`,\n"
              "into the format `instructions` describe (may be empty). Returns the\n"
              "reply text as written, unparsed; a failed call raises RuntimeError.")
QV_PARSER_DEF(parse_json_with_retry, waiting, parse_json_with_retry_body,
              "parse_json_with_retry(raw, model, schema_hint=\"\", max_retries=1)\n--\n\n"
              "Parses `raw` as JSON; while that fails, up to `max_retries` times, asks\n"
              "`model` for a corrected text and parses that. Raises ValueError with the\n"
              "last parse error or a failed call's error.\n\n"
              ">>> parse_json_with_retry('[1, 2]', model)\n[1, 2]")
QV_PARSER_DEF(parse_partial_json, function, parse_partial_json_body,
              "parse_partial_json(text)\n--\n\n"
              "The value of a JSON document cut short (as while streaming), from its first\n"
              "{ or [, closed as far as it went; None when it cannot be read.\n\n"
              ">>> parse_partial_json('{\"a\": \"hel')\n{'a': 'hel'}")
QV_PARSER_DEF(repair_partial_json, function, repair_partial_json_body,
              "repair_partial_json(text)\n--\n\n"
              "The text from its first { or [ with the open string and containers closed\n"
              "and a dangling separator or member name dropped; None without a root.\n"
              "The result may still be invalid JSON.")
QV_PARSER_DEF(parse_markdown_tables, function, parse_markdown_tables_body,
              "parse_markdown_tables(text)\n--\n\n"
              "Every pipe table of the text as {'headers': [...], 'rows': [{header: cell}]};\n"
              "cells stay str.")

}  // namespace qv::py
