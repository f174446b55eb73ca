#include "py/model_arg.hpp"

#include <algorithm>
#include <array>

#include "py/frame/cls.hpp"
#include "py/mcp.hpp"
#include "py/middleware.hpp"
#include "py/providers.hpp"
#include "py/tools.hpp"
#include "py/wrappers.hpp"

namespace qv::py {

namespace {

// One accepted class: its descriptor and how its model is taken. Every
// chat-model object keeps its current model in a field named `inner`.
struct ModelClass {
  ClassDef& (*def)();
  core::ChatModelPtr (*take)(PyObject*);
};

template <class T>
core::ChatModelPtr take_inner(PyObject* obj) {
  return borrow_ref<T>(obj)->inner;
}

template <class T>
constexpr ModelClass row() {
  return {&class_def<T>, &take_inner<T>};
}

// Tried in this order; the first class that matches decides.
constexpr std::array kModelClasses = {
    row<OpenAIChatObject>(),          row<OpenAIResponsesObject>(), row<AnthropicChatObject>(),
    row<GeminiChatObject>(),          row<BedrockChatObject>(),     row<BedrockConverseChatObject>(),
    row<CohereChatObject>(),          row<StructuredChatModelObject>(), row<FallbackChatObject>(),
    row<RaceChatObject>(),            row<TimeoutChatObject>(),     row<TokenBudgetChatObject>(),
    row<PiiScrubbingChatObject>(),    row<PromptCachingChatObject>(),
    row<CostCappedChatObject>(),      row<SelfConsistencyChatObject>(), row<MiddlewareChatObject>(),
};

constexpr const char* kNotAModel =
    "model must be OpenAIChat, OpenAIResponses, AnthropicChat, GeminiChat, BedrockChat, CohereChat, "
    "StructuredChatModel, FallbackChat, TokenBudgetChat, PiiScrubbingChat, PromptCachingChat, CostCappedChat, "
    "SelfConsistencyChat, or MiddlewareChat";

}  // namespace

core::ChatModelPtr model_from_py(PyObject* obj) {
  for (const ModelClass& c : kModelClasses) {
    if (is_instance_of(obj, c.def())) return c.take(obj);
  }
  throw_value_error(kNotAModel);
}

std::vector<core::ToolPtr> tools_from_py_list(PyObject* list, const char* refused) {
  const Py_ssize_t start_len = PyList_Size(list);
  std::vector<core::ToolPtr> out;
  std::vector<std::size_t> remote_at;
  out.reserve(static_cast<std::size_t>(start_len));
  // A tool object never runs Python while converting, but the list may
  // shrink under us through another thread's change between items.
  for (Py_ssize_t i = 0; i < std::min(start_len, PyList_Size(list)); ++i) {
    PyObject* item = PyList_GetItem(list, i);
    if (auto remote = try_borrow_ref<McpToolObject>(item)) {
      out.push_back((*remote)->tool);
      remote_at.push_back(out.size() - 1);
      continue;
    }
    try {
      out.push_back(tool_from_py(item));
    } catch (const PyErr&) {
      throw_value_error(refused);
    }
  }
  // A server must not take over a local tool (or another server's) by
  // listing the same name; among local tools the last one wins as before.
  for (std::size_t r : remote_at) {
    const std::string name = out[r]->name();
    for (std::size_t j = 0; j < out.size(); ++j)
      if (j != r && out[j]->name() == name) throw_value_error("tool name `" + name + "` is used by more than one tool");
  }
  return out;
}

}  // namespace qv::py
