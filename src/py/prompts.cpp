#include "py/prompts.hpp"

#include <optional>

#include <fmt/format.h>

#include "core/message_text.hpp"
#include "py/embeddings.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/frame/json_conv.hpp"
#include "py/runtime.hpp"
#include "py/tokenizers.hpp"
#include "rt/blocking.hpp"
#include "text/unicode.hpp"

namespace qv::py {

namespace {

constexpr const char* kModule = "quorvane.prompts";

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

Ref new_template(core::ChatPromptTemplate t) { return new_class_object(ChatPromptTemplateObject{std::move(t)}); }

// Errors of the dict and JSON readers are the caller's bad input.
template <class F>
core::ChatPromptTemplate read_form(F&& read) {
  try {
    return read();
  } catch (const qv::Error& e) {
    throw_value_error(e.what());
  }
}

Ref template_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("ChatPromptTemplate.__new__", {}, 0);
  sig.bind(args, kwargs);
  return init_class_object(ChatPromptTemplateObject{}, type);
}

Ref from_messages(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("from_messages", {"messages"}, 1);
  auto a = sig.bind(args, kwargs);
  PyObject* list = list_arg(a, 0);
  core::ChatPromptTemplate t;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyObject* item = PyList_GetItem(list, i);
    if (!PyTuple_Check(item)) throw_value_error("each message must be a (role, content) tuple");
    if (PyTuple_Size(item) != 2) throw_value_error("each message must be a (role, content) 2-tuple");
    const std::string role = str_text(PyTuple_GetItem(item, 0));
    std::string content = str_text(PyTuple_GetItem(item, 1));
    const std::string word = ascii_lower(role);
    if (word == "placeholder" || word == "messages_placeholder") {
      t.entries.emplace_back(core::PromptSlot{std::move(content), false});
    } else if (word == "optional_placeholder") {
      t.entries.emplace_back(core::PromptSlot{std::move(content), true});
    } else {
      t.entries.emplace_back(core::PromptRoleEntry{role_from_str(role), std::move(content)});
    }
  }
  return new_template(std::move(t));
}

template <core::Role R>
Ref add_role(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig(R == core::Role::System ? "system" : R == core::Role::User ? "user" : "assistant",
                             {"template"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string text = a.convert(0, to_string);
  auto me = borrow_ref<ChatPromptTemplateObject>(self);
  core::ChatPromptTemplate t = me->value;
  t.entries.emplace_back(core::PromptRoleEntry{R, std::move(text)});
  return new_template(std::move(t));
}

template <bool Optional>
Ref add_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig(Optional ? "optional_placeholder" : "placeholder", {"name"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string name = a.convert(0, to_string);
  auto me = borrow_ref<ChatPromptTemplateObject>(self);
  core::ChatPromptTemplate t = me->value;
  t.entries.emplace_back(core::PromptSlot{std::move(name), Optional});
  return new_template(std::move(t));
}

Ref placeholder_names(PyObject* self) {
  auto me = borrow_ref<ChatPromptTemplateObject>(self);
  Ref out = new_list();
  for (const auto& n : core::prompt_template_placeholder_names(me->value)) {
    Ref s = str_from(n);
    list_append(out.get(), s.get());
  }
  return out;
}

Ref format(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("format", {"vars"}, 0);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<ChatPromptTemplateObject>(self);
  std::optional<ReusedJsonObject> vars;
  if (a.present(0)) vars.emplace(dict_arg(a, 0));
  static const core::Json empty = core::Json::object();
  core::PromptValue value = core::prompt_template_format(me->value, vars ? vars->get() : empty);
  return new_class_object(PromptValueObject{std::move(value)});
}

Ref to_dict(PyObject* self) {
  auto me = borrow_ref<ChatPromptTemplateObject>(self);
  return json_to_py(core::prompt_template_to_value(me->value));
}

Ref to_json(PyObject* self) {
  auto me = borrow_ref<ChatPromptTemplateObject>(self);
  return str_from(core::prompt_template_to_json(me->value));
}

Ref from_dict(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("from_dict", {"spec"}, 1);
  auto a = sig.bind(args, kwargs);
  const core::Json spec = py_dict_to_json_object(dict_arg(a, 0));
  return new_template(read_form([&] { return core::prompt_template_from_json_value(spec); }));
}

Ref from_json(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("from_json", {"text"}, 1);
  auto a = sig.bind(args, kwargs);
  const std::string text = a.convert(0, to_string);
  return new_template(read_form([&] { return core::prompt_template_from_json(text); }));
}

Ref extend(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("extend", {"other"}, 1);
  auto a = sig.bind(args, kwargs);
  auto other = a.convert(0, [](PyObject* o) { return borrow_ref<ChatPromptTemplateObject>(o); });
  auto me = borrow_ref<ChatPromptTemplateObject>(self);
  return new_template(core::prompt_template_concat(me->value, other->value));
}

Ref template_add(PyObject* a, PyObject* b) {
  auto left = try_borrow_ref<ChatPromptTemplateObject>(a);
  auto right = try_borrow_ref<ChatPromptTemplateObject>(b);
  if (!left || !right) return Ref::borrow(Py_NotImplemented);
  return new_template(core::prompt_template_concat((*left)->value, (*right)->value));
}

Py_ssize_t template_len(PyObject* self) {
  auto me = borrow_ref<ChatPromptTemplateObject>(self);
  return static_cast<Py_ssize_t>(me->value.entries.size());
}

Ref template_repr(PyObject* self) {
  auto me = borrow_ref<ChatPromptTemplateObject>(self);
  std::string names;
  for (const auto& n : core::prompt_template_placeholder_names(me->value)) {
    if (!names.empty()) names += ", ";
    names += text::quoted(n);
  }
  return str_from(fmt::format("ChatPromptTemplate(placeholders=[{}])", names));
}

Ref with_placeholder(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("with_placeholder", {"name", "messages"}, 2);
  auto a = sig.bind(args, kwargs);
  const std::string name = a.convert(0, to_string);
  const auto messages = prompt_messages_from_py(list_arg(a, 1));
  auto me = borrow_mut<PromptValueObject>(self);
  if (!me->value) throw qv::Error::other("PromptValue already consumed");
  // A name that matches no slot leaves the value as it was: the rendered
  // prompt stays usable.
  core::prompt_value_fill_placeholder(*me->value, name, messages);
  return Ref::borrow(self);
}

Ref to_messages(PyObject* self) {
  auto me = borrow_ref<PromptValueObject>(self);
  if (!me->value) throw qv::Error::other("PromptValue already consumed");
  return plain_messages_to_py(core::prompt_value_into_messages(*me->value));
}

// ---------------------------------------------------------------------------
// Skills and the system prompt builder

Ref skill_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("Skill.__new__", {"name", "description", "content", "source"}, 3);
  auto a = sig.bind(args, kwargs);
  core::Skill s;
  s.name = a.convert(0, to_string);
  s.description = a.convert(1, to_string);
  s.content = a.convert(2, to_string);
  if (auto src = a.convert_opt(3, to_string)) s.source = std::filesystem::path(*src);
  return init_class_object(SkillObject{std::move(s)}, type);
}

Ref skill_name(PyObject* self) { return str_from(borrow_ref<SkillObject>(self)->value.name); }
Ref skill_description(PyObject* self) { return str_from(borrow_ref<SkillObject>(self)->value.description); }
Ref skill_content(PyObject* self) { return str_from(borrow_ref<SkillObject>(self)->value.content); }
Ref skill_source(PyObject* self) {
  auto me = borrow_ref<SkillObject>(self);
  if (!me->value.source) return none();
  const std::string path = me->value.source->string();
  if (!text::is_valid_utf8(path)) return none();
  return str_from(path);
}

Ref skill_repr(PyObject* self) {
  auto me = borrow_ref<SkillObject>(self);
  return str_from(fmt::format("Skill(name={}, description={})", text::quoted(me->value.name),
                              text::quoted(me->value.description)));
}

Ref builder_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SystemPromptBuilder.__new__", {"base"}, 1);
  auto a = sig.bind(args, kwargs);
  core::SystemPromptBuilder b;
  b.base = a.convert(0, to_string);
  return init_class_object(SystemPromptBuilderObject{std::move(b)}, type);
}

Ref with_skill(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("with_skill", {"skill"}, 1);
  auto me = borrow_mut<SystemPromptBuilderObject>(self);
  auto a = sig.bind(args, kwargs);
  core::Skill skill = a.convert(0, [](PyObject* o) { return borrow_ref<SkillObject>(o)->value; });
  me->value.skills.push_back(std::move(skill));
  return Ref::borrow(self);
}

Ref with_skills(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("with_skills", {"skills"}, 1);
  auto me = borrow_mut<SystemPromptBuilderObject>(self);
  auto a = sig.bind(args, kwargs);
  PyObject* list = list_arg(a, 0);
  std::vector<core::Skill> skills;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) skills.push_back(borrow_ref<SkillObject>(PyList_GetItem(list, i))->value);
  for (auto& s : skills) me->value.skills.push_back(std::move(s));
  return Ref::borrow(self);
}

Ref with_section(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("with_section", {"heading", "body"}, 2);
  auto me = borrow_mut<SystemPromptBuilderObject>(self);
  auto a = sig.bind(args, kwargs);
  std::string heading = a.convert(0, to_string);
  std::string body = a.convert(1, to_string);
  me->value.with_section(std::move(heading), std::move(body));
  return Ref::borrow(self);
}

Ref with_agents_md(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("with_agents_md", {"body"}, 1);
  auto me = borrow_mut<SystemPromptBuilderObject>(self);
  auto a = sig.bind(args, kwargs);
  me->value.with_agents_md(a.convert(0, to_string));
  return Ref::borrow(self);
}

Ref build(PyObject* self) { return str_from(core::compose_system_prompt(borrow_ref<SystemPromptBuilderObject>(self)->value)); }

Ref builder_repr(PyObject* self) {
  const std::string prompt = core::compose_system_prompt(borrow_ref<SystemPromptBuilderObject>(self)->value);
  const std::string preview = prompt.substr(0, text::byte_offset_of_char(prompt, 60));
  return str_from(fmt::format("SystemPromptBuilder(preview={})", text::quoted(preview)));
}

// For Call::on_error: a file's failure is an OSError with its text.
void raise_file_errors(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const core::FileIoError& err) {
    throw_error(PyExc_OSError, err.what());
  } catch (...) {
  }
}

std::optional<std::string> read_text_file_at(const std::string& path) { return core::read_optional_text_file(path); }
std::vector<core::Skill> scan_skills_at(const std::string& dir) { return core::scan_skills_dir(dir); }

// The reads run as blocking jobs: on the caller's own thread with the lock
// released when it waits for them, else on the pool.
boost::asio::awaitable<std::optional<std::string>> read_agents_md(std::string path) {
  auto read = rt::blocking(&read_text_file_at, std::move(path));
  co_return co_await std::move(read);
}

boost::asio::awaitable<std::vector<core::Skill>> read_skills_dir(std::string dir) {
  auto scan = rt::blocking(&scan_skills_at, std::move(dir));
  co_return co_await std::move(scan);
}

Call load_agents_md(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("load_agents_md", {"path"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string path = a.convert(0, to_string);
  return Call::wait(read_agents_md(std::move(path)), [](std::optional<std::string>& text) {
           return text ? str_from(*text) : none();
         })
      .on_error(&raise_file_errors);
}

Call load_skills_dir(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("load_skills_dir", {"dir"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string dir = a.convert(0, to_string);
  return Call::wait(read_skills_dir(std::move(dir)), [](std::vector<core::Skill>& skills) {
           Ref out = new_list();
           for (auto& s : skills) {
             Ref obj = new_class_object(SkillObject{std::move(s)});
             list_append(out.get(), obj.get());
           }
           return out;
         })
      .on_error(&raise_file_errors);
}

// ---------------------------------------------------------------------------
// Few-shot templates and example selectors

// Example and pool dicts as JSON objects; `what` names the entry in the error.
std::vector<core::Json> dicts_from_py(PyObject* list, const char* error) {
  std::vector<core::Json> out;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyObject* item = PyList_GetItem(list, i);
    if (!PyDict_Check(item)) throw_value_error(error);
    out.push_back(py_dict_to_json_object(item));
  }
  return out;
}

Ref json_list_to_py(const std::vector<core::Json>& values) {
  Ref out = new_list();
  for (const auto& v : values) {
    Ref item = json_to_py(v);
    list_append(out.get(), item.get());
  }
  return out;
}

core::ChatPromptTemplate template_arg(const Signature::Args& a, std::size_t i) {
  return a.convert(i, [](PyObject* o) { return borrow_ref<ChatPromptTemplateObject>(o)->value; });
}

Ref few_shot_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("FewShotChatPromptTemplate.__new__",
                             {"example_prompt", "examples", "input_prompt", "system_prefix"}, 3);
  auto a = sig.bind(args, kwargs);
  core::FewShotTemplate t;
  t.example_prompt = template_arg(a, 0);
  PyObject* examples = list_arg(a, 1);
  t.input_prompt = template_arg(a, 2);
  t.system_prefix = a.convert_opt(3, to_string);
  t.examples = dicts_from_py(examples, "each example must be a dict");
  return init_class_object(FewShotChatPromptTemplateObject{std::move(t)}, type);
}

Ref few_shot_format(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("format", {"vars"}, 0);
  auto a = sig.bind(args, kwargs);
  core::Json vars = core::Json::object();
  if (a.present(0)) vars = py_dict_to_json_object(dict_arg(a, 0));
  auto me = borrow_ref<FewShotChatPromptTemplateObject>(self);
  return plain_messages_to_py(core::few_shot_format(me->value, vars));
}

Ref few_shot_repr(PyObject* self) {
  return str_from(fmt::format("FewShotChatPromptTemplate(examples={})",
                              borrow_ref<FewShotChatPromptTemplateObject>(self)->value.examples.size()));
}

std::uint64_t default_counter(std::string_view text) { return text.size() / 4; }

// Calls a Python counter on the calling thread (which holds the lock). Its
// failures cost nothing but the count: raising gives the byte estimate, a
// result that is no integer counts 0; an escape leaves as rt::Escape.
core::TokenCounter python_counter(PyObject* fn) {
  auto held = std::make_shared<Ref>(Ref::borrow(fn));
  return [held](std::string_view text) -> std::uint64_t {
    Ref arg = str_from(text);
    Ref result = Ref::steal(PyObject_CallFunctionObjArgs(held->get(), arg.get(), nullptr));
    if (!result) {
      clear_unless_escape();
      return default_counter(text);
    }
    Ref index = Ref::steal(PyNumber_Index(result.get()));  // may run a user __index__
    if (!index) {
      clear_unless_escape();
      return 0;
    }
    const long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return 0;
    }
    return v <= 0 ? 0 : static_cast<std::uint64_t>(v);
  };
}

std::vector<std::string> fields_from_py(PyObject* obj) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) throw PyErr::wrong_class(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "Sequence");
  return strings_from_py_sequence(obj);
}

Ref length_selector_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("LengthBasedExampleSelector.__new__", {"pool", "max_tokens", "fields", "counter"}, 2);
  auto a = sig.bind(args, kwargs);
  core::LengthSelector s;
  PyObject* pool = list_arg(a, 0);
  s.max_tokens = a.convert(1, to_u64);
  s.fields = a.present(2) ? a.convert(2, fields_from_py) : std::vector<std::string>{"input", "output"};
  s.counter = a.present(3) ? python_counter(a.raw(3)) : core::TokenCounter(default_counter);
  s.pool = dicts_from_py(pool, "each pool entry must be a dict");
  return init_class_object(LengthBasedExampleSelectorObject{std::move(s)}, type);
}

Ref length_select(PyObject* self) {
  return json_list_to_py(core::length_selector_select(borrow_ref<LengthBasedExampleSelectorObject>(self)->value));
}

Ref length_select_with_budget(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("select_with_budget", {"max_tokens"}, 1);
  auto a = sig.bind(args, kwargs);
  const std::uint64_t budget = a.convert(0, to_u64);
  auto me = borrow_ref<LengthBasedExampleSelectorObject>(self);
  return json_list_to_py(core::length_selector_select_with_budget(me->value, budget));
}

Ref length_pool_size(PyObject* self) {
  return uint_from(borrow_ref<LengthBasedExampleSelectorObject>(self)->value.pool.size());
}

Ref length_repr(PyObject* self) {
  auto me = borrow_ref<LengthBasedExampleSelectorObject>(self);
  return str_from(fmt::format("LengthBasedExampleSelector(pool_size={}, max_tokens={})", me->value.pool.size(),
                              me->value.max_tokens));
}

Ref semantic_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SemanticSimilarityExampleSelector.__new__", {"pool", "embeddings", "key_field"}, 2);
  auto a = sig.bind(args, kwargs);
  PyObject* pool = list_arg(a, 0);
  std::string key_field = a.given(2) ? a.convert(2, str_text) : std::string("input");
  auto examples = dicts_from_py(pool, "each pool entry must be a dict");
  core::EmbeddingsPtr embeddings = embeddings_from_py(a.raw(1));
  return init_class_object(SemanticSimilarityExampleSelectorObject{std::make_shared<const core::SemanticSelector>(
                               std::move(examples), std::move(embeddings), std::move(key_field))},
                           type);
}

boost::asio::awaitable<std::vector<core::Json>> run_select(std::shared_ptr<const core::SemanticSelector> s,
                                                           std::string query, std::uint64_t k) {
  co_return co_await s->select(std::move(query), k);
}

boost::asio::awaitable<bool> run_warmup(std::shared_ptr<const core::SemanticSelector> s) {
  co_await s->embed_example_pool();
  co_return true;
}

Call semantic_select(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("select", {"query", "k"}, 2);
  auto a = sig.bind(args, kwargs);
  std::string query = a.convert(0, to_string);
  const std::uint64_t k = a.convert(1, to_u64);
  auto selector = borrow_ref<SemanticSimilarityExampleSelectorObject>(self)->value;
  auto op = run_select(std::move(selector), std::move(query), k);
  return Call::wait(std::move(op), [](std::vector<core::Json>& rows) { return json_list_to_py(rows); });
}

Call semantic_warmup(PyObject* self) {
  auto selector = borrow_ref<SemanticSimilarityExampleSelectorObject>(self)->value;
  return Call::wait(run_warmup(std::move(selector)), [](bool&) { return none(); });
}

Ref semantic_pool_size(PyObject* self) {
  return uint_from(borrow_ref<SemanticSimilarityExampleSelectorObject>(self)->value->pool().size());
}

Ref semantic_repr(PyObject* self) {
  return str_from(fmt::format("SemanticSimilarityExampleSelector(pool_size={})",
                              borrow_ref<SemanticSimilarityExampleSelectorObject>(self)->value->pool().size()));
}

constexpr const char* kFewShotDoc =
    "Few-shot prompt: an optional system prefix, then each example rendered through the example\n"
    "prompt, then the input prompt rendered with the variables.";
constexpr const char* kLengthDoc =
    "`LengthBasedExampleSelector` \xE2\x80\x94 token-budget-greedy example picker.\n"
    "\n"
    "Walks the pool in order and includes each example while the running total\n"
    "of its counted fields stays within `max_tokens`; the walk stops at the first\n"
    "example that does not fit instead of skipping it, so the order is kept.\n"
    "`counter` is any callable from text to int (a rough one: len(text) // 4);\n"
    "`select_with_budget` overrides the budget for one call.\n"
    "\n"
    "    sel = LengthBasedExampleSelector(pool, max_tokens=200)\n"
    "    examples = sel.select()";
constexpr const char* kSemanticDoc =
    "`SemanticSimilarityExampleSelector` \xE2\x80\x94 embedding-based selector for FewShot.\n"
    "Embed the candidate pool once (lazy on first call), embed the query\n"
    "per call, return top-K examples by cosine similarity.\n"
    "\n"
    "    pool = [{\"input\": \"2+2\", \"output\": \"4\"}, {\"input\": \"capital of France\", \"output\": \"Paris\"}]\n"
    "    sel = SemanticSimilarityExampleSelector(pool, embeddings, key_field=\"input\")\n"
    "    examples = sel.select(\"what is 3+5?\", 3)";

constexpr const char* kSkillDoc =
    "One named skill (name, description, content, optional source), built directly or loaded from a\n"
    "skills directory.";
constexpr const char* kBuilderDoc =
    "Assembles a Markdown system prompt from a base instruction, an optional agent-memory file body,\n"
    "skills and further named sections, each under a second-level heading.";

constexpr const char* kTemplateDoc =
    "Role-tagged message templates with named placeholder slots for message lists; formatting with a\n"
    "dict of variables gives a `PromptValue`.";

constexpr const char* kValueDoc =
    "A formatted prompt whose placeholder slots may still be empty: `with_placeholder` fills a named\n"
    "slot with a list of messages and `to_messages()` gives the final message list.";

// The text of the three role methods, which differ only in the role.
#define QV_ROLE_DOC(ROLE)                                                  \
  "Return a new template with one more " ROLE " message.\n"              \
  "\n"                                                                    \
  "Args:\n"                                                               \
  "    template: the message text, a Jinja-syntax template (`{{ name }}`).\n" \
  "\n"                                                                    \
  "Returns:\n"                                                            \
  "    A new `ChatPromptTemplate`; this one is unchanged."

}  // namespace

template <>
ClassDef& class_def<ChatPromptTemplateObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<ChatPromptTemplateObject>("ChatPromptTemplate", kModule, "()", kTemplateDoc);
    c.slots = {slot_new<template_new>(), slot_repr<template_repr>(), slot_len<template_len>(),
               slot_add<template_add>()};
    c.methods = {
        static_method<from_messages>("from_messages", "from_messages(messages)\n--\n\n"
            "Build a template from (role, template) pairs.\n"
            "\n"
            "Args:\n"
            "    messages: list of 2-tuples. The role is \"system\", \"user\" or \"assistant\"\n"
            "        (any letter case), or \"placeholder\" / \"messages_placeholder\" /\n"
            "        \"optional_placeholder\", whose second item is then the slot's name.\n"
            "\n"
            "Returns:\n"
            "    A new `ChatPromptTemplate`.\n"
            "\n"
            "Raises:\n"
            "    ValueError: an item is not a 2-tuple or names an unknown role."),
        method<add_role<core::Role::System>>("system", "system($self, template)\n--\n\n" QV_ROLE_DOC("system")),
        method<add_role<core::Role::User>>("user", "user($self, template)\n--\n\n" QV_ROLE_DOC("user")),
        method<add_role<core::Role::Assistant>>("assistant", "assistant($self, template)\n--\n\n" QV_ROLE_DOC("assistant")),
        method<add_slot<false>>("placeholder", "placeholder($self, name)\n--\n\n"
            "Return a new template with a required placeholder slot for a list of\n"
            "messages (filled with `PromptValue.with_placeholder`).\n"
            "\n"
            "Args:\n"
            "    name: the slot's name.\n"
            "\n"
            "Returns:\n"
            "    A new `ChatPromptTemplate`; this one is unchanged."),
        method<add_slot<true>>("optional_placeholder", "optional_placeholder($self, name)\n--\n\n"
            "Return a new template with an optional placeholder slot, as `placeholder`\n"
            "does; left unfilled, the slot adds no messages.\n"
            "\n"
            "Args:\n"
            "    name: the optional slot's name."),
        method_noargs<placeholder_names>("placeholder_names", "placeholder_names($self)\n--\n\n"
            "The names of the template's placeholder slots, in order.\n"
            "\n"
            "Returns:\n"
            "    List of str."),
        method<format>("format", "format($self, vars=None)\n--\n\n"
            "Render every message template with the variables.\n"
            "\n"
            "Args:\n"
            "    vars: dict of template variables; None renders with none.\n"
            "\n"
            "Returns:\n"
            "    A `PromptValue` whose placeholder slots may still be filled.\n"
            "\n"
            "Raises:\n"
            "    RuntimeError: a template fails to parse or uses an undefined variable."),
        method_noargs<to_dict>("to_dict", "to_dict($self)\n--\n\n"
            "The template as a dict: `{\"messages\": [...]}`, each entry a role with its\n"
            "`template`, or a placeholder with its `name` (readable by `from_dict`)."),
        method_noargs<to_json>("to_json", "to_json($self)\n--\n\n"
            "The template as indented JSON text, the form `to_dict` gives (readable by\n"
            "`from_json`)."),
        static_method<from_dict>("from_dict", "from_dict(spec)\n--\n\n"
            "Build a template from the dict form `to_dict` writes.\n"
            "\n"
            "Args:\n"
            "    spec: dict with a \"messages\" list.\n"
            "\n"
            "Returns:\n"
            "    A new `ChatPromptTemplate`.\n"
            "\n"
            "Raises:\n"
            "    ValueError: the dict is not a template's form."),
        static_method<from_json>("from_json", "from_json(text)\n--\n\n"
            "Build a template from the JSON text `to_json` writes.\n"
            "\n"
            "Args:\n"
            "    text: the JSON text.\n"
            "\n"
            "Returns:\n"
            "    A new `ChatPromptTemplate`.\n"
            "\n"
            "Raises:\n"
            "    ValueError: the text is not JSON or not a template's form."),
        method<extend>("extend", "extend($self, other)\n--\n\n"
            "Return a new template holding this template's messages, then `other`'s\n"
            "(the same as `self + other`).\n"
            "\n"
            "Args:\n"
            "    other: a `ChatPromptTemplate`.\n"
            "\n"
            "Returns:\n"
            "    A new `ChatPromptTemplate`."),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<FewShotChatPromptTemplateObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<FewShotChatPromptTemplateObject>(
        "FewShotChatPromptTemplate", kModule, "(example_prompt, examples, input_prompt, system_prefix=None)", kFewShotDoc);
    c.slots = {slot_new<few_shot_new>(), slot_repr<few_shot_repr>()};
    c.methods = {method<few_shot_format>("format",
                                         "format($self, vars=None)\n--\n\n"
                                         "Render the few-shot messages: the system prefix, each example through\n"
                                         "the example prompt, then the input prompt with the variables.\n"
                                         "\n"
                                         "Args:\n"
                                         "    vars: dict of template variables for the input prompt; None renders\n"
                                         "        with none.\n"
                                         "\n"
                                         "Returns:\n"
                                         "    List of message dicts (`role`, `content`).\n"
                                         "\n"
                                         "Raises:\n"
                                         "    RuntimeError: a template fails to parse or uses an undefined variable.")};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<LengthBasedExampleSelectorObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<LengthBasedExampleSelectorObject>(
        "LengthBasedExampleSelector", kModule, "(pool, max_tokens, fields=None, counter=None)", kLengthDoc);
    c.slots = {slot_new<length_selector_new>(), slot_repr<length_repr>()};
    c.methods = {
        method_noargs<length_select>("select", "select($self)\n--\n\n"
            "Pick examples from the start of the pool while their counted fields fit\n"
            "`max_tokens`.\n"
            "\n"
            "Returns:\n"
            "    List of example dicts, in pool order."),
        method<length_select_with_budget>("select_with_budget", "select_with_budget($self, max_tokens)\n--\n\n"
            "As `select`, with another token budget for this call.\n"
            "\n"
            "Args:\n"
            "    max_tokens: the budget.\n"
            "\n"
            "Returns:\n"
            "    List of example dicts, in pool order."),
        method_noargs<length_pool_size>("pool_size", "pool_size($self)\n--\n\n"
            "The number of examples in the pool.\n"
            "\n"
            "Returns:\n"
            "    int."),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<SemanticSimilarityExampleSelectorObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<SemanticSimilarityExampleSelectorObject>(
        "SemanticSimilarityExampleSelector", kModule, "(pool, embeddings, key_field=\"input\")", kSemanticDoc);
    c.slots = {slot_new<semantic_new>(), slot_repr<semantic_repr>()};
    c.methods = {
        waiting<semantic_select>("select", "select($self, query, k)\n--\n\n"
            "Pick the `k` pool examples most similar to a query (the pool is embedded on\n"
            "first use).\n"
            "\n"
            "Args:\n"
            "    query: the text to compare with each example's `key_field`.\n"
            "    k: how many examples to return.\n"
            "\n"
            "Returns:\n"
            "    List of example dicts, most similar first.\n"
            "\n"
            "Raises:\n"
            "    RuntimeError: an embeddings call failed."),
        waiting_noargs<semantic_warmup>("warmup", "warmup($self)\n--\n\n"
            "Embed the example pool now rather than on the first `select`.\n"
            "\n"
            "Raises:\n"
            "    RuntimeError: the embeddings call failed."),
        method_noargs<semantic_pool_size>("pool_size", "pool_size($self)\n--\n\n"
            "The number of examples in the pool.\n"
            "\n"
            "Returns:\n"
            "    int."),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<SkillObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<SkillObject>("Skill", kModule, "(name, description, content, source=None)", kSkillDoc);
    c.slots = {slot_new<skill_new>(), slot_repr<skill_repr>()};
    c.getters = {getter<skill_name>("name"), getter<skill_description>("description"),
                 getter<skill_content>("content"), getter<skill_source>("source")};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<SystemPromptBuilderObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<SystemPromptBuilderObject>("SystemPromptBuilder", kModule, "(base)", kBuilderDoc);
    c.slots = {slot_new<builder_new>(), slot_repr<builder_repr>()};
    c.methods = {
        method<with_skill>("with_skill", "with_skill($self, skill)\n--\n\n"
            "Add a skill to the prompt's skills section.\n"
            "\n"
            "Args:\n"
            "    skill: a `Skill`.\n"
            "\n"
            "Returns:\n"
            "    This builder, for chaining."),
        method<with_skills>("with_skills", "with_skills($self, skills)\n--\n\n"
            "Add several skills, in order.\n"
            "\n"
            "Args:\n"
            "    skills: list of `Skill`.\n"
            "\n"
            "Returns:\n"
            "    This builder, for chaining."),
        method<with_section>("with_section", "with_section($self, heading, body)\n--\n\n"
            "Add a named section under its own second-level heading.\n"
            "\n"
            "Args:\n"
            "    heading: the section's heading.\n"
            "    body: the section's text.\n"
            "\n"
            "Returns:\n"
            "    This builder, for chaining."),
        method<with_agents_md>("with_agents_md", "with_agents_md($self, body)\n--\n\n"
            "Set the agent-memory file's text (for example from `load_agents_md`).\n"
            "\n"
            "Args:\n"
            "    body: the file's text.\n"
            "\n"
            "Returns:\n"
            "    This builder, for chaining."),
        method_noargs<build>("build", "build($self)\n--\n\n"
            "Assemble the system prompt.\n"
            "\n"
            "Returns:\n"
            "    The Markdown text: the base instruction, then each part under its heading."),
    };
    return c;
  }();
  return d;
}

PyMethodDef* load_agents_md_def() {
  static PyMethodDef d = waiting<load_agents_md>(
      "load_agents_md",
      "load_agents_md(path)\n--\n\n"
      "Read a single AGENTS.md (or system-prompt) file and return its contents,\n"
      "or None when the file does not exist.");
  return &d;
}

PyMethodDef* load_skills_dir_def() {
  static PyMethodDef d = waiting<load_skills_dir>(
      "load_skills_dir",
      "load_skills_dir(dir)\n--\n\n"
      "Read every *.md file in `dir` as a `Skill`, sorted by file name. Returns an\n"
      "empty list when the directory does not exist.");
  return &d;
}

template <>
ClassDef& class_def<PromptValueObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<PromptValueObject>("PromptValue", kModule, nullptr, kValueDoc);
    c.methods = {
        method<with_placeholder>("with_placeholder", "with_placeholder($self, name, messages)\n--\n\n"
            "Fill the placeholder slot `name` with messages; a name that matches no slot\n"
            "changes nothing.\n"
            "\n"
            "Args:\n"
            "    name: the slot's name.\n"
            "    messages: list of message dicts (`{\"role\": ..., \"content\": ...}`).\n"
            "\n"
            "Returns:\n"
            "    This `PromptValue`, for chaining.\n"
            "\n"
            "Raises:\n"
            "    ValueError: a message is malformed."),
        method_noargs<to_messages>("to_messages", "to_messages($self)\n--\n\n"
            "The final message list.\n"
            "\n"
            "Returns:\n"
            "    List of message dicts (`role`, `content`).\n"
            "\n"
            "Raises:\n"
            "    RuntimeError: a required placeholder slot was never filled."),
    };
    return c;
  }();
  return d;
}

}  // namespace qv::py
