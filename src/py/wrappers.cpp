// quorvane.providers: the wrapper classes. Constructors convert their
// arguments in the documented order, then take the inner models through
// model_from_py; `invoke` is shared by all of them.
#include "py/wrappers.hpp"

#include <fmt/format.h>

#include "core/pii.hpp"
#include "observability/cost.hpp"
#include "py/doc_text.hpp"
#include "py/evaluators.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/frame/json_conv.hpp"
#include "py/model_arg.hpp"
#include "py/providers.hpp"
#include "py/runtime.hpp"
#include "resilience/fallback.hpp"
#include "resilience/pii_chat.hpp"
#include "resilience/prompt_cache.hpp"
#include "resilience/race.hpp"
#include "resilience/rate_limit.hpp"
#include "resilience/retry.hpp"
#include "resilience/self_consistency.hpp"
#include "resilience/timeout.hpp"
#include "resilience/token_budget.hpp"
#include "rt/blocking.hpp"

namespace qv::py {

namespace asio = boost::asio;

namespace {

constexpr const char* kModule = "quorvane.providers";
constexpr const char* kInvokeDoc =
    "invoke($self, messages, temperature=None, max_tokens=None)\n--\n\n"
    "Send the messages through the wrapper and wait for the whole reply.\n"
    "\n" QV_DOC_CHAT_ARGS "\n" QV_DOC_CHAT_RESPONSE
    "\n"
    "Raises:\n"
    "    ValueError: a message is malformed.\n"
    "    RuntimeError: the call failed.";
// The wrappers whose own refusals are ValueErrors report every failed call so.
constexpr const char* kValueErrorInvokeDoc =
    "invoke($self, messages, temperature=None, max_tokens=None)\n--\n\n"
    "Send the messages through the wrapper and wait for the whole reply.\n"
    "\n" QV_DOC_CHAT_ARGS "\n" QV_DOC_CHAT_RESPONSE
    "\n"
    "Raises:\n"
    "    ValueError: a message is malformed, the wrapper refused the call, or\n"
    "        the inner model failed.";
constexpr const char* kInvokeStructuredDoc =
    "invoke_structured($self, messages, temperature=None, max_tokens=None)\n--\n\n"
    "Send the messages and parse the reply as JSON.\n"
    "\n" QV_DOC_CHAT_ARGS
    "\n"
    "Returns:\n"
    "    The parsed JSON value the schema describes (usually a dict).\n"
    "\n"
    "Raises:\n"
    "    ValueError: a message is malformed.\n"
    "    RuntimeError: the call failed or the reply is not valid JSON.";

asio::awaitable<core::ChatResponse> owned_invoke(core::ChatModelPtr model, std::vector<core::Message> messages,
                                                 core::ChatOptions options) {
  co_return co_await model->invoke(std::move(messages), options);
}

// The invoke method every wrapper class shares; `ErrorType` is the Python
// exception an Error of the call becomes.
template <class T, PyObject** ErrorType>
Call wrapper_invoke(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("invoke", {"messages", "temperature", "max_tokens"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<T>(self);
  ChatCallArgs call = chat_call_args(a);
  core::ChatModelPtr model = me->inner;
  auto op = owned_invoke(std::move(model), std::move(call.messages), std::move(call.options));
  return Call::wait(std::move(op), &chat_response_to_py).on_error(raise_errors_as(*ErrorType)).keep(std::move(me));
}

template <class T>
PyMethodDef runtime_error_invoke() {
  return waiting<wrapper_invoke<T, &PyExc_RuntimeError>>("invoke", kInvokeDoc);
}
template <class T>
PyMethodDef value_error_invoke() {
  return waiting<wrapper_invoke<T, &PyExc_ValueError>>("invoke", kValueErrorInvokeDoc);
}

// Every element through model_from_py, with its name copied.
std::vector<core::ChatModelPtr> models_from_list(PyObject* list, std::vector<std::string>& names) {
  std::vector<core::ChatModelPtr> models;
  const Py_ssize_t n = PyList_Size(list);
  for (Py_ssize_t i = 0; i < n && i < PyList_Size(list); ++i) {
    models.push_back(model_from_py(PyList_GetItem(list, i)));
    names.emplace_back(models.back()->name());
  }
  return models;
}

Ref inner_name_repr(const char* prefix, const core::ChatModel& model) {
  return str_from(fmt::format("{}(inner={})", prefix, model.name()));
}

// ---------------------------------------------------------------------------
// RaceChat, FallbackChat, TimeoutChat

Ref race_chat_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("RaceChat.__new__", {"models"}, 1);
  auto a = sig.bind(args, kwargs);
  PyObject* list = list_arg(a, 0);
  if (PyList_Size(list) == 0) throw_value_error("RaceChat: need at least one inner model");
  std::vector<std::string> names;
  auto models = models_from_list(list, names);
  RaceChatObject out;
  out.display = fmt::format("race({})", fmt::join(names, ", "));
  out.inner = std::make_shared<resilience::RaceChatModel>(std::move(models));
  return init_class_object(std::move(out), type);
}

Ref race_chat_repr(PyObject* self) { return str_from(borrow_ref<RaceChatObject>(self)->display); }

Ref fallback_chat_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("FallbackChat.__new__", {"models", "fall_through_on_all"}, 1);
  auto a = sig.bind(args, kwargs);
  PyObject* list = list_arg(a, 0);
  const bool all = a.given(1) ? a.convert(1, to_bool) : false;
  if (PyList_Size(list) == 0) throw_value_error("FallbackChat: chain must have at least one model");
  std::vector<std::string> names;
  auto models = models_from_list(list, names);
  auto model = std::make_shared<resilience::FallbackChatModel>(std::move(models));
  model->set_fall_through_on_all(all);
  FallbackChatObject out;
  out.display = fmt::format("fallback({})", fmt::join(names, ", "));
  out.inner = std::move(model);
  return init_class_object(std::move(out), type);
}

Ref fallback_chat_repr(PyObject* self) { return str_from(borrow_ref<FallbackChatObject>(self)->display); }

Ref timeout_chat_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("TimeoutChat.__new__", {"model", "timeout_ms"}, 2);
  auto a = sig.bind(args, kwargs);
  const std::uint64_t ms = a.convert(1, to_u64);
  core::ChatModelPtr inner = model_from_py(a.raw(0));
  TimeoutChatObject out{std::make_shared<resilience::TimeoutChatModel>(std::move(inner), resilience::timeout_from_ms(ms))};
  return init_class_object(std::move(out), type);
}

Ref timeout_chat_repr(PyObject* self) {
  borrow_ref<TimeoutChatObject>(self);
  return str_from("TimeoutChat()");
}

// ---------------------------------------------------------------------------
// CostCappedChat

observability::PriceMap prices_from_py(PyObject* dict) {
  observability::PriceMap prices;
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::string name = to_string(key);
    auto [input, output] = tuple2_items(value);
    prices[std::move(name)] = {to_f64(input), to_f64(output)};
  }
  return prices;
}

Ref cost_capped_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("CostCappedChat.__new__", {"model", "max_usd", "prices"}, 2);
  auto a = sig.bind(args, kwargs);
  const double max_usd = a.convert(1, to_f64);
  PyObject* dict = a.present(2) ? dict_arg(a, 2) : nullptr;
  core::ChatModelPtr inner = model_from_py(a.raw(0));
  observability::PriceMap prices = dict ? prices_from_py(dict) : observability::default_price_table();
  auto capped = std::make_shared<resilience::CostCappedChatModel>(std::move(inner), max_usd, std::move(prices));
  CostCappedChatObject out{capped, capped};
  return init_class_object(std::move(out), type);
}

double remaining(const resilience::CostCappedChatModel& m) {
  const double left = m.max_usd() - m.spent()->read();
  return left > 0.0 ? left : 0.0;
}

Ref cost_total(PyObject* self) { return float_from(borrow_ref<CostCappedChatObject>(self)->capped->spent()->read()); }
Ref cost_remaining(PyObject* self) { return float_from(remaining(*borrow_ref<CostCappedChatObject>(self)->capped)); }
Ref cost_reset(PyObject* self) {
  borrow_ref<CostCappedChatObject>(self)->capped->spent()->reset();
  return none();
}
Ref cost_repr(PyObject* self) {
  auto me = borrow_ref<CostCappedChatObject>(self);
  const auto& m = *me->capped;
  return str_from(fmt::format("CostCappedChat(inner={}, spent=${:.4f}, remaining=${:.4f})", m.name(), m.spent()->read(),
                              remaining(m)));
}

// ---------------------------------------------------------------------------
// PiiScrubbingChat, PromptCachingChat, SelfConsistencyChat

Ref pii_chat_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("PiiScrubbingChat.__new__", {"model", "scrubber", "scrub_system", "scrub_outputs"}, 1);
  auto a = sig.bind(args, kwargs);
  resilience::PiiScrubbingSettings settings;
  if (a.given(2)) settings.scrub_system = a.convert(2, to_bool);
  if (a.given(3)) settings.scrub_outputs = a.convert(3, to_bool);
  core::ChatModelPtr inner = model_from_py(a.raw(0));
  auto scrubber = std::make_shared<const core::PiiScrubber>(a.present(1) ? pii_scrubber_from_py(a.raw(1))
                                                                           : core::pii_scrubber_new());
  PiiScrubbingChatObject out{
      std::make_shared<resilience::PiiScrubbingChatModel>(std::move(inner), std::move(scrubber), settings)};
  return init_class_object(std::move(out), type);
}

Ref pii_chat_repr(PyObject* self) {
  return inner_name_repr("PiiScrubbingChat", *borrow_ref<PiiScrubbingChatObject>(self)->inner);
}

Ref prompt_caching_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("PromptCachingChat.__new__",
                             {"model", "cache_system", "cache_last_user_if_over", "cache_indices"}, 1);
  auto a = sig.bind(args, kwargs);
  resilience::PromptCachePolicy policy;
  if (a.given(1)) policy.cache_system = a.convert(1, to_bool);
  policy.cache_last_user_if_over = a.convert_opt(2, to_u64);
  if (a.present(3)) policy.cache_indices = a.convert(3, u64s_from_py_sequence);
  core::ChatModelPtr inner = model_from_py(a.raw(0));
  PromptCachingChatObject out{std::make_shared<resilience::PromptCachingChatModel>(std::move(inner), std::move(policy))};
  return init_class_object(std::move(out), type);
}

Ref prompt_caching_repr(PyObject* self) {
  return inner_name_repr("PromptCachingChat", *borrow_ref<PromptCachingChatObject>(self)->inner);
}

// A Python callable as the voter: called on the blocking pool with the
// interpreter lock, never on a runtime worker.
resilience::Voter python_voter(PyObject* callable) {
  auto held = std::make_shared<Ref>(Ref::borrow(callable));
  return [held](resilience::Samples samples) -> asio::awaitable<std::optional<std::size_t>> {
    auto vote = [held, samples] { return call_python_voter(held->get(), *samples); };
    co_return co_await rt::blocking(std::move(vote));
  };
}

Ref self_consistency_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SelfConsistencyChat.__new__", {"model", "samples", "temperature", "voter"}, 1);
  auto a = sig.bind(args, kwargs);
  const std::uint64_t samples = a.given(1) ? a.convert(1, to_u64) : 5;
  const float temperature = a.given(2) ? a.convert(2, to_f32) : 0.7f;
  resilience::Voter voter = a.present(3) ? python_voter(a.raw(3)) : nullptr;
  core::ChatModelPtr inner = model_from_py(a.raw(0));
  SelfConsistencyChatObject out{std::make_shared<resilience::SelfConsistencyChatModel>(
      std::move(inner), static_cast<std::size_t>(samples), temperature, std::move(voter))};
  return init_class_object(std::move(out), type);
}

Ref self_consistency_repr(PyObject* self) {
  return inner_name_repr("SelfConsistencyChat", *borrow_ref<SelfConsistencyChatObject>(self)->inner);
}

// ---------------------------------------------------------------------------
// TokenBudgetChat

Ref token_budget_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("TokenBudgetChat.__new__", {"model", "max_tokens", "auto_trim"}, 2);
  auto a = sig.bind(args, kwargs);
  const std::uint64_t budget = a.convert(1, to_u64);
  const bool auto_trim = a.given(2) ? a.convert(2, to_bool) : false;
  core::ChatModelPtr inner = model_from_py(a.raw(0));
  TokenBudgetChatObject out{std::make_shared<resilience::TokenBudgetChatModel>(std::move(inner), budget, auto_trim)};
  return init_class_object(std::move(out), type);
}

Ref token_budget_repr(PyObject* self) {
  return inner_name_repr("TokenBudgetChat", *borrow_ref<TokenBudgetChatObject>(self)->inner);
}

// ---------------------------------------------------------------------------
// StructuredChatModel and with_structured_output

asio::awaitable<core::Json> owned_structured(std::shared_ptr<core::StructuredChatModel> model,
                                             std::vector<core::Message> messages, core::ChatOptions options) {
  auto call = model->invoke_structured(std::move(messages), options);
  co_return co_await std::move(call);
}

Call structured_invoke_structured(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("invoke_structured", {"messages", "temperature", "max_tokens"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<StructuredChatModelObject>(self);
  ChatCallArgs call = chat_call_args(a);
  auto model = me->structured;
  auto op = owned_structured(std::move(model), std::move(call.messages), std::move(call.options));
  return Call::wait(std::move(op), [](core::Json& v) { return json_to_py(v); }).keep(std::move(me));
}

Ref structured_repr(PyObject* self) {
  return str_from(fmt::format("StructuredChatModel(model='{}')", borrow_ref<StructuredChatModelObject>(self)->inner->name()));
}

// The schema's dict from a dict, or from what model_json_schema() or
// schema() returns; a failed attribute lookup counts as no attribute.
core::Json schema_from_py(PyObject* schema) {
  if (PyDict_Check(schema)) return py_dict_to_json_object(schema);
  for (const char* method : {"model_json_schema", "schema"}) {
    Ref attr = Ref::steal(PyObject_GetAttrString(schema, method));
    if (!attr) {
      PyErr_Clear();
      continue;
    }
    Ref result = Ref::checked(PyObject_CallNoArgs(attr.get()));
    if (!PyDict_Check(result.get())) throw_value_error(fmt::format("schema.{}() must return a dict", method));
    return py_dict_to_json_object(result.get());
  }
  throw_value_error(
      "schema must be a dict (JSON Schema), a Pydantic model class, or have a .schema()/.model_json_schema() method");
}

Ref with_structured_output(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("with_structured_output", {"model", "schema", "name", "strict"}, 2);
  auto a = sig.bind(args, kwargs);
  std::optional<std::string> name = a.convert_opt(2, to_string);
  const bool strict = a.given(3) ? a.convert(3, to_bool) : true;
  core::ChatModelPtr inner = model_from_py(a.raw(0));
  core::Json schema = schema_from_py(a.raw(1));
  if (!name) {
    auto title = schema.find("title");
    name = title != schema.end() && title->is_string() ? title->get<std::string>() : std::string("Output");
  }
  auto model = std::make_shared<core::StructuredChatModel>(std::move(*name), std::move(schema), std::move(inner), strict);
  return new_class_object(StructuredChatModelObject{model, model});
}

// ---------------------------------------------------------------------------
// Docs

constexpr const char* kRaceDoc =
    "Race several chat models: every inner model gets the request at the same\n"
    "instant, whichever answers first becomes the response and the others are\n"
    "cancelled. When every inner model fails, a `RuntimeError` lists each failure.\n"
    "\n"
    "`FallbackChat` tries models one after another (sequential, cost-minimising);\n"
    "`RaceChat` tries them at the same time and takes the winner (concurrent,\n"
    "latency-minimising).\n"
    "\n"
    "```python\n"
    "from quorvane.providers import AnthropicChat, OpenAIChat, RaceChat\n"
    "llm = RaceChat([OpenAIChat(api_key=..., model=\"gpt-4o\"),\n"
    "                AnthropicChat(api_key=..., model=\"claude-sonnet-4-6\")])\n"
    "reply = llm.invoke([{\"role\": \"user\", \"content\": \"hi\"}])\n"
    "reply[\"model\"]  # tells which provider won\n"
    "```";

constexpr const char* kFallbackDoc =
    "Ordered failover over chat models. On a transient failure (rate limit,\n"
    "timeout, 5xx) the call is routed to the next model in the list; the last\n"
    "model's error is propagated.\n"
    "\n"
    "Uses: provider failover (a GPT-4 primary with a Claude backup), cost\n"
    "shedding (a GPT-4 primary with a GPT-3.5 backup), region failover.\n"
    "\n"
    "`fall_through_on_all=True` falls through on every error, 4xx and parse\n"
    "errors included. The default False is safer: a malformed request will\n"
    "likely fail the same way on the backups.\n"
    "\n"
    "```python\n"
    "from quorvane.providers import AnthropicChat, FallbackChat, OpenAIChat\n"
    "llm = FallbackChat([OpenAIChat(api_key=..., model=\"gpt-4o\"),\n"
    "                    AnthropicChat(api_key=..., model=\"claude-sonnet-4-6\")])\n"
    "```";

constexpr const char* kTimeoutDoc =
    "Wrap any chat model with a per-invocation deadline.\n"
    "\n"
    "On timeout the inner future is cancelled and the call raises a Python\n"
    "`RuntimeError` carrying `Error::Timeout`. Streaming passes through\n"
    "unwrapped: per-call deadlines do not compose cleanly with token streams;\n"
    "for a deadline per chunk, run your own `asyncio.wait_for`.\n"
    "\n"
    "Stacks with the retry wrapper so that each attempt has its own deadline\n"
    "(for example a 5 s deadline under three retries) and transient errors are\n"
    "retried.\n"
    "\n"
    "```python\n"
    "from quorvane.providers import OpenAIChat, TimeoutChat\n"
    "llm = TimeoutChat(OpenAIChat(api_key=..., model=\"gpt-4o\"), timeout_ms=5000)\n"
    "llm.invoke([{\"role\": \"user\", \"content\": \"hi\"}])\n"
    "```";

constexpr const char* kCostCappedDoc =
    "`CostCappedChat` \xe2\x80\x94 hard USD cap on cumulative spend across calls.\n"
    "\n"
    "Each invoke holds the running total against `max_usd`; once it is at or\n"
    "above the cap, further calls fail with ValueError before reaching the\n"
    "provider, so the failing call uses no tokens. Prices default to the\n"
    "built-in table; `prices` overrides it as a dict from model name to a pair\n"
    "(prompt USD per million tokens, completion USD per million tokens).\n"
    "Unpriced models add nothing per call.\n"
    "\n"
    "```python\n"
    "from quorvane.providers import CostCappedChat, OpenAIChat\n"
    "llm = CostCappedChat(OpenAIChat(api_key=..., model=\"gpt-4o-mini\"), max_usd=1.00)\n"
    "try:\n"
    "    llm.invoke([{\"role\": \"user\", \"content\": \"hi\"}])\n"
    "except ValueError as e:\n"
    "    assert \"cost cap\" in str(e)\n"
    "print(llm.total_usd(), llm.remaining_usd())\n"
    "```";

constexpr const char* kPiiChatDoc =
    "`PiiScrubbingChat` \xe2\x80\x94 wrap any `ChatModel` to redact PII before send.\n"
    "\n"
    "User messages (and optionally system messages) are scrubbed with a\n"
    "`PiiScrubber` and then forwarded. Assistant and tool messages in the\n"
    "history pass through untouched, so agent traces stay intact.\n"
    "\n"
    "`scrub_system=False` by default (operator prompts trusted).\n"
    "`scrub_outputs=False` by default (response formatting preserved).\n"
    "\n"
    "```python\n"
    "from quorvane.providers import OpenAIChat, PiiScrubbingChat\n"
    "llm = PiiScrubbingChat(OpenAIChat(api_key=..., model=\"gpt-4o\"))\n"
    "llm.invoke([{\"role\": \"user\", \"content\": \"mail me at jane@example.com\"}])\n"
    "# the model receives \"mail me at <EMAIL>\"\n"
    "```";

constexpr const char* kPromptCachingDoc =
    "`PromptCachingChat` \xe2\x80\x94 auto-mark messages as Anthropic prompt-cache breakpoints.\n"
    "\n"
    "Sets `cache=True` on the messages the policy picks before forwarding.\n"
    "Providers speaking the Anthropic messages format (directly or through\n"
    "Bedrock) attach an ephemeral cache-control marker to those messages' last\n"
    "content blocks, which makes cached input tokens cost about a tenth; other\n"
    "providers ignore the flag, so stacking the wrapper is safe.\n"
    "\n"
    "- `cache_system` (default True): mark the first system message.\n"
    "- `cache_last_user_if_over=N`: mark the last user message when its text\n"
    "  exceeds N bytes (long context placed in the user turn).\n"
    "- `cache_indices`: mark these message positions by hand.\n"
    "\n"
    "Anthropic allows at most four breakpoints per request: keep policies minimal.\n"
    "\n"
    "```python\n"
    "from quorvane.providers import AnthropicChat, PromptCachingChat\n"
    "llm = PromptCachingChat(AnthropicChat(api_key=..., model=\"claude-sonnet-4-6\"),\n"
    "                        cache_last_user_if_over=4096)\n"
    "llm.invoke([{\"role\": \"system\", \"content\": long_rules},\n"
    "            {\"role\": \"user\", \"content\": long_document}])\n"
    "```";

constexpr const char* kSelfConsistencyDoc =
    "Self-consistency voting: each invoke samples the model `samples` times\n"
    "(default 5) at `temperature` (default 0.7), all at once, and returns the\n"
    "answer most samples agree on. By default the vote is over the normalised\n"
    "reply text (trimmed, lower-cased, white space collapsed); the usage is the\n"
    "sum over the samples.\n"
    "\n"
    "A custom `voter` is called with each response dict and returns the value\n"
    "to vote on (a str), or None to leave the response out:\n"
    "\n"
    "```python\n"
    "import re\n"
    "from quorvane.providers import OpenAIChat, SelfConsistencyChat\n"
    "def last_number(response):\n"
    "    found = re.findall(r\"-?\\d+(?:\\.\\d+)?\", response[\"text\"])\n"
    "    return found[-1] if found else None\n"
    "llm = SelfConsistencyChat(OpenAIChat(api_key=..., model=\"gpt-4o\"), voter=last_number)\n"
    "```";

constexpr const char* kTokenBudgetDoc =
    "Token-budget wrapper. Enforces a per-invocation token cap to prevent\n"
    "runaway history growth from blowing up the bills.\n"
    "\n"
    "- strict (the default): messages over the budget raise `ValueError`;\n"
    "- auto-trim: the oldest non-system messages are dropped until the count is\n"
    "  under budget; the system messages and the last message are always kept.\n"
    "\n"
    "```python\n"
    "from quorvane.providers import OpenAIChat, TokenBudgetChat\n"
    "llm = TokenBudgetChat(OpenAIChat(api_key=..., model=\"gpt-4o\"), max_tokens=4096, auto_trim=True)\n"
    "llm.invoke(long_history)\n"
    "```";

constexpr const char* kStructuredDoc =
    "Wraps a chat model with a JSON Schema. Made by `with_structured_output`.\n"
    "\n"
    "`invoke_structured()` returns the parsed value; `invoke()` returns a normal\n"
    "ChatResponse whose text is JSON.\n"
    "\n"
    "```python\n"
    "from quorvane.providers import OpenAIChat, with_structured_output\n"
    "schema = {\"title\": \"Person\", \"type\": \"object\",\n"
    "          \"properties\": {\"name\": {\"type\": \"string\"}}, \"required\": [\"name\"]}\n"
    "llm = with_structured_output(OpenAIChat(api_key=..., model=\"gpt-4o\"), schema)\n"
    "llm.invoke_structured([{\"role\": \"user\", \"content\": \"Who wrote Dune?\"}])  # {'name': ...}\n"
    "```";

constexpr const char* kWithStructuredOutputDoc =
    "with_structured_output(model, schema, name=None, strict=True)\n--\n\n"
    "Bind a chat model to a JSON Schema. `schema` is a dict holding a raw JSON\n"
    "Schema, or a Pydantic model class with `model_json_schema()`. `name`\n"
    "defaults to the schema's \"title\", else \"Output\". `strict=True` (the\n"
    "default) makes providers refuse non-conforming responses where they\n"
    "support it; use `strict=False` for open or older models without a strict mode.";

template <class T, auto New, auto Repr>
ClassDef wrapper_class(const char* name, const char* text_signature, const char* doc, bool value_errors) {
  ClassDef c = make_class<T>(name, kModule, text_signature, doc);
  c.slots = {slot_new<New>(), slot_repr<Repr>()};
  c.methods = {value_errors ? value_error_invoke<T>() : runtime_error_invoke<T>()};
  return c;
}

}  // namespace

namespace {

// Milliseconds as a sleep; beyond the clock's range the longest one.
resilience::Duration delay_from_ms(std::uint64_t ms) {
  constexpr auto kMaxMs = static_cast<std::uint64_t>(resilience::Duration::max().count() / 1'000'000);
  return ms >= kMaxMs ? resilience::Duration::max() : resilience::Duration(std::chrono::milliseconds(ms));
}

}  // namespace

template <>
ClassDef& class_def<TokenBudgetChatObject>() {
  static ClassDef d = wrapper_class<TokenBudgetChatObject, token_budget_new, token_budget_repr>(
      "TokenBudgetChat", "(model, max_tokens, auto_trim=False)", kTokenBudgetDoc, true);
  return d;
}

template <>
ClassDef& class_def<StructuredChatModelObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<StructuredChatModelObject>("StructuredChatModel", kModule, nullptr, kStructuredDoc);
    c.slots = {slot_repr<structured_repr>()};
    c.methods = {runtime_error_invoke<StructuredChatModelObject>(),
                 waiting<structured_invoke_structured>("invoke_structured", kInvokeStructuredDoc)};
    return c;
  }();
  return d;
}

PyMethodDef* with_structured_output_def() {
  static PyMethodDef d = function<with_structured_output>("with_structured_output", kWithStructuredOutputDoc);
  return &d;
}

resilience::RetrySettings retry_settings_arg(const Signature::Args& a, std::size_t first) {
  resilience::RetrySettings s;
  if (a.given(first)) s.max_times = a.convert(first, to_u64);
  if (a.given(first + 1)) s.min_delay = delay_from_ms(a.convert(first + 1, to_u64));
  if (a.given(first + 2)) s.max_delay = delay_from_ms(a.convert(first + 2, to_u64));
  if (a.given(first + 3)) s.factor = static_cast<float>(a.convert(first + 3, to_f64));
  if (a.given(first + 4)) s.jitter = a.convert(first + 4, to_bool);
  return s;
}

resilience::TokenBucket token_bucket_arg(const Signature::Args& a, std::size_t first) {
  const std::uint32_t rpm = a.convert(first, to_u32);
  std::uint32_t burst = a.convert_opt(first + 1, to_u32).value_or(rpm);
  if (burst == 0) burst = 1;
  return resilience::TokenBucket(rpm, burst);
}

void wrap_with_retry(core::ChatModelPtr& inner, const Signature::Args& a) {
  inner = std::make_shared<resilience::RetryingChatModel>(inner, retry_settings_arg(a, 0));
}

void wrap_with_rate_limit(core::ChatModelPtr& inner, const Signature::Args& a) {
  inner = std::make_shared<resilience::RateLimitedChatModel>(inner, token_bucket_arg(a, 0));
}

template <>
ClassDef& class_def<RaceChatObject>() {
  static ClassDef d =
      wrapper_class<RaceChatObject, race_chat_new, race_chat_repr>("RaceChat", "(models)", kRaceDoc, false);
  return d;
}

template <>
ClassDef& class_def<FallbackChatObject>() {
  static ClassDef d = wrapper_class<FallbackChatObject, fallback_chat_new, fallback_chat_repr>(
      "FallbackChat", "(models, fall_through_on_all=False)", kFallbackDoc, false);
  return d;
}

template <>
ClassDef& class_def<TimeoutChatObject>() {
  static ClassDef d = wrapper_class<TimeoutChatObject, timeout_chat_new, timeout_chat_repr>(
      "TimeoutChat", "(model, timeout_ms)", kTimeoutDoc, false);
  return d;
}

template <>
ClassDef& class_def<CostCappedChatObject>() {
  static ClassDef d = [] {
    ClassDef c = wrapper_class<CostCappedChatObject, cost_capped_new, cost_repr>(
        "CostCappedChat", "(model, max_usd, prices=None)", kCostCappedDoc, true);
    c.methods.push_back(method_noargs<cost_total>("total_usd", "Cumulative USD spent through this wrapper."));
    c.methods.push_back(method_noargs<cost_remaining>("remaining_usd", "`max_usd - total_usd`, floored at 0."));
    c.methods.push_back(method_noargs<cost_reset>(
        "reset", "Reset the spend counter \xe2\x80\x94 e.g. at midnight UTC for a daily budget."));
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<PiiScrubbingChatObject>() {
  static ClassDef d = wrapper_class<PiiScrubbingChatObject, pii_chat_new, pii_chat_repr>(
      "PiiScrubbingChat", "(model, scrubber=None, scrub_system=False, scrub_outputs=False)", kPiiChatDoc, true);
  return d;
}

template <>
ClassDef& class_def<PromptCachingChatObject>() {
  static ClassDef d = wrapper_class<PromptCachingChatObject, prompt_caching_new, prompt_caching_repr>(
      "PromptCachingChat", "(model, cache_system=True, cache_last_user_if_over=None, cache_indices=None)",
      kPromptCachingDoc, true);
  return d;
}

template <>
ClassDef& class_def<SelfConsistencyChatObject>() {
  static ClassDef d = wrapper_class<SelfConsistencyChatObject, self_consistency_new, self_consistency_repr>(
      "SelfConsistencyChat", "(model, samples=5, temperature=0.7, voter=None)", kSelfConsistencyDoc, true);
  return d;
}

}  // namespace qv::py
