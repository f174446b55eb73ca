// quorvane.agents' fan-out functions: many conversations through one model
// (batch_chat) and many tool calls at once (tool_dispatch_concurrent).
#include <fmt/format.h>

#include "core/batch.hpp"
#include "py/agents.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"
#include "py/frame/func.hpp"
#include "py/frame/json_conv.hpp"
#include "py/model_arg.hpp"
#include "py/runtime.hpp"

namespace qv::py {
namespace {

namespace asio = boost::asio;

Ref error_dict(const qv::Error& e) {
  Ref d = new_dict();
  dict_set_str(d.get(), "error", e.display());
  return d;
}

asio::awaitable<std::vector<core::BatchOutcome>> batch_owned(core::ChatModelPtr model,
                                                             std::vector<std::vector<core::Message>> conversations,
                                                             std::uint64_t max_concurrency) {
  const core::ChatOptions options{};
  co_return co_await core::batch_chat_core(std::move(model), std::move(conversations), options, max_concurrency);
}

Ref batch_outcomes_to_py(const std::vector<core::BatchOutcome>& outcomes, bool fail_fast) {
  if (fail_fast) {
    // Every conversation has run; the failure of the lowest position wins.
    for (const auto& o : outcomes)
      if (const auto* e = std::get_if<qv::Error>(&o)) throw_error(PyExc_RuntimeError, e->display());
  }
  Ref list = new_list();
  for (const auto& o : outcomes) {
    if (const auto* r = std::get_if<core::ChatResponse>(&o)) list_append(list.get(), chat_response_to_py(*r).get());
    else list_append(list.get(), error_dict(std::get<qv::Error>(o)).get());
  }
  return list;
}

Call batch_chat_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("batch_chat", {"model", "inputs", "max_concurrency", "fail_fast"}, 2);
  auto a = sig.bind(args, kwargs);
  PyObject* inputs = list_arg(a, 1);
  const std::uint64_t max_concurrency = a.given(2) ? a.convert(2, to_u64) : 8;
  const bool fail_fast = a.given(3) ? a.convert(3, to_bool) : false;
  core::ChatModelPtr model = model_from_py(a.raw(0));
  std::vector<std::vector<core::Message>> conversations;
  for (Py_ssize_t i = 0; i < PyList_Size(inputs); ++i) {
    Ref item = Ref::borrow(PyList_GetItem(inputs, i));
    if (!PyList_Check(item.get())) throw_value_error("each input must be a list of message dicts");
    conversations.push_back(messages_from_py(item.get()));
  }
  auto op = batch_owned(std::move(model), std::move(conversations), max_concurrency);
  return Call::wait(std::move(op), [fail_fast](std::vector<core::BatchOutcome>& outcomes) {
    return batch_outcomes_to_py(outcomes, fail_fast);
  });
}

core::DispatchCall dispatch_call_from_py(PyObject* entry) {
  if (PyTuple_Check(entry)) {
    if (PyTuple_Size(entry) != 2) throw_value_error("tuple call must be (name, args)");
    std::string name = to_string(PyTuple_GetItem(entry, 0));
    return {std::move(name), py_to_json(PyTuple_GetItem(entry, 1))};
  }
  if (PyDict_Check(entry)) {
    PyObject* name = PyDict_GetItemString(entry, "name");
    if (name == nullptr) throw_value_error("missing 'name'");
    core::DispatchCall call{to_string(name), nlohmann::json::object()};
    if (PyObject* args = PyDict_GetItemString(entry, "args")) call.args = py_to_json(args);
    return call;
  }
  throw_value_error("each call must be a (name, args) tuple or a {name, args} dict");
}

asio::awaitable<std::vector<core::DispatchOutcome>> dispatch_owned(std::vector<core::DispatchCall> calls,
                                                                   core::ToolMap tools,
                                                                   std::uint64_t max_concurrency) {
  co_return co_await core::tool_dispatch_concurrent_core(std::move(calls), std::move(tools), max_concurrency);
}

Ref dispatch_outcomes_to_py(const std::vector<core::DispatchOutcome>& outcomes, bool fail_fast) {
  Ref list = new_list();
  for (const auto& o : outcomes) {
    if (const auto* v = std::get_if<nlohmann::json>(&o)) {
      list_append(list.get(), json_to_py(*v).get());
      continue;
    }
    const auto& e = std::get<qv::Error>(o);
    if (fail_fast) throw_error(PyExc_RuntimeError, e.display());
    list_append(list.get(), error_dict(e).get());
  }
  return list;
}

Call tool_dispatch_concurrent_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("tool_dispatch_concurrent", {"tools", "calls", "max_concurrency", "fail_fast"}, 2);
  auto a = sig.bind(args, kwargs);
  PyObject* tool_list = list_arg(a, 0);
  PyObject* call_list = list_arg(a, 1);
  const std::uint64_t max_concurrency = a.given(2) ? a.convert(2, to_u64) : 8;
  const bool fail_fast = a.given(3) ? a.convert(3, to_bool) : false;
  core::ToolMap tools;
  for (auto& tool : tools_from_py_list(tool_list)) tools[tool->name()] = std::move(tool);  // the last one wins
  std::vector<core::DispatchCall> calls;
  for (Py_ssize_t i = 0; i < PyList_Size(call_list); ++i) {
    Ref entry = Ref::borrow(PyList_GetItem(call_list, i));
    calls.push_back(dispatch_call_from_py(entry.get()));
  }
  auto op = dispatch_owned(std::move(calls), std::move(tools), max_concurrency);
  return Call::wait(std::move(op), [fail_fast](std::vector<core::DispatchOutcome>& outcomes) {
    return dispatch_outcomes_to_py(outcomes, fail_fast);
  });
}

}  // namespace

PyMethodDef* batch_chat_def() {
  static PyMethodDef d = waiting<batch_chat_body>(
      "batch_chat",
      "batch_chat(model, inputs, max_concurrency=8, fail_fast=False)\n--\n\n"
      "Send many conversations to one chat model concurrently, at most\n"
      "`max_concurrency` calls in flight (0 counts as 1), and return one result per\n"
      "conversation in input order, however the calls finish. A failed call does\n"
      "not disturb the others: its place holds `{\"error\": text}`. With\n"
      "`fail_fast=True` every conversation still runs, then the first failure in\n"
      "input order is raised as RuntimeError.\n"
      "\n"
      "`inputs` is a list of conversations, each a list of `{\"role\", \"content\"}`\n"
      "dicts as `invoke` takes them. Each result is the response dict of `invoke`\n"
      "(\"text\", \"finish_reason\", \"usage\", \"model\") or the error dict.\n"
      "\n"
      "```python\n"
      "words = [[{\"role\": \"user\", \"content\": f\"Translate 'hello' into {lang}.\"}]\n"
      "         for lang in (\"French\", \"German\", \"Japanese\")]\n"
      "for reply in batch_chat(llm, words, max_concurrency=3):\n"
      "    print(reply.get(\"text\") or reply[\"error\"])\n"
      "```");
  return &d;
}

PyMethodDef* tool_dispatch_concurrent_def() {
  static PyMethodDef d = waiting<tool_dispatch_concurrent_body>(
      "tool_dispatch_concurrent",
      "tool_dispatch_concurrent(tools, calls, max_concurrency=8, fail_fast=False)\n--\n\n"
      "Run many tool calls at once, outside any agent loop (plan-and-execute\n"
      "orchestrators, batch tool drivers, evaluation harnesses), at most\n"
      "`max_concurrency` in flight (0 counts as 1). Each call is routed to the tool\n"
      "of its name (exact match; of two tools with one name the later wins) and\n"
      "the output has one slot per call, aligned 1:1 with `calls`: the tool's\n"
      "result, or `{\"error\": text}` for a failed call or an unknown tool. With\n"
      "`fail_fast=True` every call still runs, then the first failure in call order\n"
      "is raised as RuntimeError.\n"
      "\n"
      "`tools` is a list of tool objects; `calls` a list of `(name, args)` tuples or\n"
      "`{\"name\": ..., \"args\": ...}` dicts (\"args\" defaults to `{}`).\n"
      "\n"
      "```python\n"
      "out = tool_dispatch_concurrent(\n"
      "    [CalculatorTool(), HttpRequestTool()],\n"
      "    [(\"calculator\", {\"expression\": \"6*7\"}),\n"
      "     {\"name\": \"http_request\", \"args\": {\"url\": \"https://example.com\"}}],\n"
      ")\n"
      "```");
  return &d;
}

}  // namespace qv::py
