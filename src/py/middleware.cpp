// quorvane.middleware. Nothing here calls a model: every method runs with
// the interpreter lock held.
#include "py/middleware.hpp"

#include <fmt/format.h>

#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/model_arg.hpp"
#include "text/unicode.hpp"

namespace qv::py {

namespace {

constexpr const char* kModule = "quorvane.middleware";

core::MiddlewarePtr middleware_from_py(PyObject* obj) {
  if (is_instance_of(obj, class_def<LoggingMiddlewareObject>()))
    return borrow_ref<LoggingMiddlewareObject>(obj)->middleware;
  if (is_instance_of(obj, class_def<MessageWindowMiddlewareObject>()))
    return borrow_ref<MessageWindowMiddlewareObject>(obj)->middleware;
  if (is_instance_of(obj, class_def<SystemPromptMiddlewareObject>()))
    return borrow_ref<SystemPromptMiddlewareObject>(obj)->middleware;
  throw_value_error(
      "expected a quorvane middleware instance (LoggingMiddleware, MessageWindowMiddleware, SystemPromptMiddleware)");
}

Ref logging_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("LoggingMiddleware.__new__", {}, 0);
  sig.bind(args, kwargs);
  return init_class_object(LoggingMiddlewareObject{std::make_shared<core::LoggingMiddleware>()}, type);
}

Ref logging_repr(PyObject* self) {
  borrow_ref<LoggingMiddlewareObject>(self);
  return str_from("LoggingMiddleware()");
}

Ref system_prompt_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SystemPromptMiddleware.__new__", {"prompt"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string prompt = a.convert(0, to_string);
  auto native = std::make_shared<core::SystemPromptMiddleware>(prompt);
  return init_class_object(SystemPromptMiddlewareObject{std::move(prompt), std::move(native)}, type);
}

Ref system_prompt_repr(PyObject* self) {
  auto me = borrow_ref<SystemPromptMiddlewareObject>(self);
  const std::string& p = me->prompt;
  const std::string_view head(p.data(), text::byte_offset_of_char(p, 40));
  return str_from(fmt::format("SystemPromptMiddleware({})", text::quoted(head)));
}

Ref window_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("MessageWindowMiddleware.__new__", {"keep_last"}, 1);
  auto a = sig.bind(args, kwargs);
  const std::uint64_t keep_last = a.convert(0, to_u64);
  auto native = std::make_shared<core::MessageWindowMiddleware>(static_cast<std::size_t>(keep_last));
  return init_class_object(MessageWindowMiddlewareObject{keep_last, std::move(native)}, type);
}

Ref window_repr(PyObject* self) {
  return str_from(fmt::format("MessageWindowMiddleware(keep_last={})", borrow_ref<MessageWindowMiddlewareObject>(self)->keep_last));
}

Ref chain_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("MiddlewareChain.__new__", {}, 0);
  sig.bind(args, kwargs);
  return init_class_object(MiddlewareChainObject{}, type);
}

void chain_append_arg(PyObject* self, PyObject* args, PyObject* kwargs, const char* callable) {
  const Signature sig(callable, {"middleware"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_mut<MiddlewareChainObject>(self);
  core::MiddlewarePtr m = middleware_from_py(a.raw(0));
  me->chain.middlewares.push_back(std::move(m));
}

Ref chain_with(PyObject* self, PyObject* args, PyObject* kwargs) {
  chain_append_arg(self, args, kwargs, "with_");
  return Ref::borrow(self);
}

Ref chain_append(PyObject* self, PyObject* args, PyObject* kwargs) {
  chain_append_arg(self, args, kwargs, "append");
  return none();
}

Ref names_to_py(const std::vector<std::string>& names) {
  Ref list = new_list();
  for (const auto& n : names) list_append(list.get(), str_from(n).get());
  return list;
}

Ref chain_names(PyObject* self) {
  return names_to_py(core::middleware_chain_names(borrow_ref<MiddlewareChainObject>(self)->chain));
}

Py_ssize_t chain_len(PyObject* self) {
  return static_cast<Py_ssize_t>(borrow_ref<MiddlewareChainObject>(self)->chain.middlewares.size());
}

Ref chain_repr(PyObject* self) {
  auto names = core::middleware_chain_names(borrow_ref<MiddlewareChainObject>(self)->chain);
  return str_from(fmt::format("MiddlewareChain({})", fmt::join(names, ", ")));
}

Ref middleware_chat_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("MiddlewareChat.__new__", {"model", "chain"}, 2);
  auto a = sig.bind(args, kwargs);
  auto chain = a.convert(1, [](PyObject* o) { return borrow_ref<MiddlewareChainObject>(o); });
  core::ChatModelPtr inner = model_from_py(a.raw(0));
  auto model = std::make_shared<core::MiddlewareChatModel>(chain->chain, std::move(inner));
  return init_class_object(MiddlewareChatObject{std::move(model)}, type);
}

Ref middleware_chat_names(PyObject* self) {
  return names_to_py({std::string(borrow_ref<MiddlewareChatObject>(self)->inner->name())});
}

Ref middleware_chat_repr(PyObject* self) {
  return str_from(fmt::format("MiddlewareChat(model={})", borrow_ref<MiddlewareChatObject>(self)->inner->name()));
}

constexpr const char* kChainDoc =
    "An ordered list of middlewares for `MiddlewareChat`: before each model call\n"
    "they rewrite the request in chain order, after it they see the reply in\n"
    "reverse order. Build it with `MiddlewareChain().with_(m1).with_(m2)`.";

constexpr const char* kLoggingDoc =
    "Middleware that emits a trace event before each model call (message and tool\n"
    "counts, at debug level) and after it (model, token usage, at info level),\n"
    "under the target \"quorvane_core::middleware\". It changes nothing.";

constexpr const char* kWindowDoc =
    "Middleware that sends the model only the system messages and the newest\n"
    "`keep_last` other messages.\n"
    "\n"
    "Args:\n"
    "    keep_last: how many non-system messages to keep (0 counts as 1).";

constexpr const char* kSystemPromptDoc =
    "Middleware that puts a system message first when the conversation has none.\n"
    "\n"
    "Args:\n"
    "    prompt: the system message's text.";

constexpr const char* kMiddlewareChatDoc =
    "Wraps any quorvane chat model with a middleware chain. Implements the\n"
    "chat-model protocol so it plugs into `ReactAgent`, `SupervisorAgent`, etc.";

}  // namespace

template <>
ClassDef& class_def<MiddlewareChainObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<MiddlewareChainObject>("MiddlewareChain", kModule, "()", kChainDoc);
    c.slots = {slot_new<chain_new>(), slot_repr<chain_repr>(), slot_len<chain_len>()};
    c.methods = {method<chain_with>("with_", "with_($self, middleware)\n--\n\n"
        "Add a middleware at the end of the chain.\n"
        "\n"
        "Args:\n"
        "    middleware: a `LoggingMiddleware`, `MessageWindowMiddleware` or\n"
        "        `SystemPromptMiddleware`.\n"
        "\n"
        "Returns:\n"
        "    This chain, for chaining calls.\n"
        "\n"
        "Raises:\n"
        "    ValueError: `middleware` is not one of those classes."),
                 method<chain_append>("append", "append($self, middleware)\n--\n\n"
                     "Add a middleware at the end of the chain, as `with_` does, and return\n"
                     "None."),
                 method_noargs<chain_names>("names", "names($self)\n--\n\n"
                     "The names of the middlewares, in chain order (\"logging\", \"message_window\",\n"
                     "\"system_prompt\").\n"
                     "\n"
                     "Returns:\n"
                     "    List of str.")};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<MiddlewareChatObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<MiddlewareChatObject>("MiddlewareChat", kModule, "(model, chain)", kMiddlewareChatDoc);
    c.slots = {slot_new<middleware_chat_new>(), slot_repr<middleware_chat_repr>()};
    c.methods = {method_noargs<middleware_chat_names>("names", "names($self)\n--\n\n"
                     "The wrapped model's name, as a one-item list.\n"
                     "\n"
                     "Returns:\n"
                     "    List of str.")};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<LoggingMiddlewareObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<LoggingMiddlewareObject>("LoggingMiddleware", kModule, "()", kLoggingDoc);
    c.slots = {slot_new<logging_new>(), slot_repr<logging_repr>()};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<MessageWindowMiddlewareObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<MessageWindowMiddlewareObject>("MessageWindowMiddleware", kModule, "(keep_last)", kWindowDoc);
    c.slots = {slot_new<window_new>(), slot_repr<window_repr>()};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<SystemPromptMiddlewareObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<SystemPromptMiddlewareObject>("SystemPromptMiddleware", kModule, "(prompt)", kSystemPromptDoc);
    c.slots = {slot_new<system_prompt_new>(), slot_repr<system_prompt_repr>()};
    return c;
  }();
  return d;
}

}  // namespace qv::py
