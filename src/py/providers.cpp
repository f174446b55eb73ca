// quorvane.providers: the chat-model classes (thin owners of one shared
// ChatModel each), the OpenAI-compatible presets and the ChatStream iterator.
#include "py/providers.hpp"

#include <algorithm>

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "providers-anthropic/chat.hpp"
#include "providers-bedrock/config.hpp"
#include "providers-bedrock/converse.hpp"
#include "providers-bedrock/invoke_model.hpp"
#include "providers-cohere/chat.hpp"
#include "providers-gemini/chat.hpp"
#include "providers-openai/chat.hpp"
#include "providers-openai/responses.hpp"
#include "py/cache.hpp"
#include "py/doc_text.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/builders.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/frame/json_conv.hpp"
#include "py/observability.hpp"
#include "py/request_hook.hpp"
#include "py/wrappers.hpp"
#include "py/runtime.hpp"
#include "py/stream_recv.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/task_set.hpp"

namespace qv::py {

namespace asio = boost::asio;
using core::ChatModelPtr;
using core::ChatOptions;
using core::Message;

// One channel item: an event, an error of the model, or a fault that escaped
// it (raised in Python as the internal fault).
using StreamItem = std::variant<core::ChatStreamEvent, qv::Error, std::exception_ptr>;

struct ChatStreamSlot : ReaderSlot<rt::Receiver<StreamItem>> {
  // The task feeding `receiver`: released with the stream, which aborts its
  // transfer at once rather than at its next event.
  rt::TaskSet<void> producer;
};

// Capped at a century: the HTTP layer adds the timeout to a nanosecond clock.
std::chrono::milliseconds timeout_of(std::uint64_t seconds) {
  constexpr std::uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds)) * 1000);
}

std::chrono::milliseconds timeout_arg(const Signature::Args& a, std::size_t i) {
  return timeout_of(a.given(i) ? a.convert(i, to_u64) : 120);
}

namespace {

constexpr const char* kModule = "quorvane.providers";
constexpr std::size_t kStreamCapacity = 64;

constexpr const char* kOpenAiBase = "https://api.openai.com/v1";
constexpr const char* kAnthropicBase = "https://api.anthropic.com/v1";
constexpr const char* kAnthropicVersion = "2023-06-01";
constexpr const char* kGeminiBase = "https://generativelanguage.googleapis.com";
constexpr const char* kCohereBase = "https://api.cohere.com";

// ---------------------------------------------------------------------------
// Arguments


std::uint32_t u32_arg(const Signature::Args& a, std::size_t i, std::uint32_t fallback) {
  return a.given(i) ? a.convert(i, to_u32) : fallback;
}

http::OnRequestHook hook_arg(const Signature::Args& a, std::size_t i) {
  return a.present(i) ? on_request_hook_from_py(a.raw(i)) : nullptr;
}

struct CallArgs {
  std::vector<Message> messages;
  ChatOptions options;
};

// messages, temperature, max_tokens[, response_format]: every argument check
// comes before any message is read; the format is read after the messages.
struct CallStart {
  PyObject* list = nullptr;
  PyObject* format = nullptr;
  ChatOptions options;
};

CallStart start_call(const Signature::Args& a, bool with_response_format) {
  CallStart out;
  out.list = list_arg(a, 0);
  out.options.temperature = a.convert_opt(1, to_f32);
  out.options.max_tokens = a.convert_opt(2, to_u32);
  out.format = with_response_format && a.present(3) ? dict_arg(a, 3) : nullptr;
  return out;
}

void read_format(CallStart& start) {
  if (start.format) start.options.response_format = py_to_json(start.format);
  start.format = nullptr;
}

CallArgs finish_call(CallStart start) {
  CallArgs out;
  out.messages = messages_from_py(start.list);
  read_format(start);
  out.options = std::move(start.options);
  return out;
}

CallArgs call_args(const Signature::Args& a, bool with_response_format) {
  return finish_call(start_call(a, with_response_format));
}

// ---------------------------------------------------------------------------
// Per-class traits

template <class T>
struct Traits;

#define QV_PROVIDER_TRAITS(T, NAME, RF, REPR_PREFIX)                       \
  template <>                                                              \
  struct Traits<T> {                                                       \
    static constexpr const char* invoke = NAME ".invoke";                  \
    static constexpr const char* stream = NAME ".stream";                  \
    static constexpr bool response_format = RF;                            \
    static constexpr const char* repr_prefix = REPR_PREFIX;                \
  };

QV_PROVIDER_TRAITS(OpenAIChatObject, "OpenAIChat", true, "OpenAIChat(model='")
QV_PROVIDER_TRAITS(OpenAIResponsesObject, "OpenAIResponses", false, "OpenAIResponses(model='")
QV_PROVIDER_TRAITS(AnthropicChatObject, "AnthropicChat", true, "AnthropicChat(model='")
QV_PROVIDER_TRAITS(GeminiChatObject, "GeminiChat", true, "GeminiChat(model='")
QV_PROVIDER_TRAITS(BedrockChatObject, "BedrockChat", false, "BedrockChat(model_id='")
QV_PROVIDER_TRAITS(BedrockConverseChatObject, "BedrockConverseChat", false, "BedrockConverseChat(model='")
QV_PROVIDER_TRAITS(CohereChatObject, "CohereChat", false, "CohereChat(model='")

#undef QV_PROVIDER_TRAITS

// ---------------------------------------------------------------------------
// The family's methods

asio::awaitable<core::ChatResponse> run_invoke(ChatModelPtr model, std::vector<Message> messages,
                                               ChatOptions options) {
  auto call = model->invoke(std::move(messages), options);
  co_return co_await std::move(call);
}

template <class T>
Call provider_invoke(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig = Traits<T>::response_format
                                   ? Signature(Traits<T>::invoke,
                                               {"messages", "temperature", "max_tokens", "response_format"}, 1)
                                   : Signature(Traits<T>::invoke, {"messages", "temperature", "max_tokens"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<T>(self);
  CallStart start = start_call(a, Traits<T>::response_format);
  ChatModelPtr model = me->inner;
  // Plain messages to a cached model: a stored answer is read right here
  // when the store can give it at once (no runtime work, no message
  // objects), and the key is made once either way.
  if (const cache::CachedModel* cached = cached_model_of(model)) {
    std::optional<PlainMessages> plain = plain_text_messages(start.list);
    if (plain && start.format) {
      // Plain messages raise nothing, so the errors keep their order; the
      // format's conversion may run Python code that edits the messages:
      // they are read again after it.
      read_format(start);
      plain = plain_text_messages(start.list);
    }
    if (plain) return cached_invoke_plain(model, *cached, *plain, std::move(start.options)).keep(std::move(me));
  }
  CallArgs call = finish_call(std::move(start));
  auto op = run_invoke(std::move(model), std::move(call.messages), std::move(call.options));
  return Call::wait(std::move(op), &chat_response_to_py).keep(std::move(me));
}

template <class T>
Ref provider_stream(PyObject* self, PyObject* args, PyObject* kwargs, StreamMode mode) {
  static const Signature sig(Traits<T>::stream, {"messages", "temperature", "max_tokens"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<T>(self);
  CallArgs call = call_args(a, false);
  return new_chat_stream(me->inner, std::move(call.messages), std::move(call.options), mode);
}

template <class T>
Ref provider_repr(PyObject* self) {
  auto me = borrow_ref<T>(self);
  std::string text = Traits<T>::repr_prefix;
  text += me->model;
  text += "')";
  return str_from(text);
}

// In place: the object's model is replaced by a wrapper around it.
template <class T>
Ref provider_with_retry(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("with_retry", {"max_times", "min_delay_ms", "max_delay_ms", "factor", "jitter"}, 0);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_mut<T>(self);
  wrap_with_retry(me->inner, a);
  return none();
}

template <class T>
Ref provider_with_cache(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("with_cache", {"cache"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_mut<T>(self);
  wrap_with_cache(me->inner, a.raw(0));
  return none();
}

template <class T>
Ref provider_instrument(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("instrument", {"tracker"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_mut<T>(self);
  a.convert(0, [](PyObject* o) { return borrow_ref<CostTrackerObject>(o)->tracker; });
  wrap_with_instrumentation(me->inner, a.raw(0));
  return none();
}

template <class T>
Ref provider_with_semantic_cache(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("with_semantic_cache", {"cache"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_mut<T>(self);
  wrap_with_semantic_cache(me->inner, a, 0);
  return none();
}

template <class T>
Ref provider_with_rate_limit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("with_rate_limit", {"requests_per_minute", "burst"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_mut<T>(self);
  wrap_with_rate_limit(me->inner, a);
  return none();
}

// ---------------------------------------------------------------------------
// Constructors

struct OpenAiCompatible {
  std::string api_key;
  std::string model;
  std::optional<std::string> base_url;
  std::chrono::milliseconds timeout;
  http::OnRequestHook hook;
};

// Fills the config and builds the client: the fields of a new OpenAIChat.
OpenAIChatObject build_openai_compatible_chat(OpenAiCompatible in, const char* default_base_url) {
  providers::openai::OpenAiChatConfig config;
  config.api_key = std::move(in.api_key);
  config.base_url = in.base_url ? std::move(*in.base_url) : std::string(default_base_url);
  config.model = in.model;
  config.timeout = in.timeout;
  config.on_request = std::move(in.hook);
  OpenAIChatObject out;
  out.inner = providers::openai::OpenAiChatModel::create(std::move(config));
  out.model = std::move(in.model);
  return out;
}

Ref openai_chat_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("OpenAIChat.__new__", {"api_key", "model", "base_url", "timeout_s", "on_request"}, 2);
  auto a = sig.bind(args, kwargs);
  OpenAiCompatible in;
  in.api_key = a.convert_secret(0, to_string);
  in.model = a.convert(1, to_string);
  in.base_url = a.convert_opt(2, to_string);
  in.timeout = timeout_arg(a, 3);
  in.hook = hook_arg(a, 4);
  return init_class_object(build_openai_compatible_chat(std::move(in), kOpenAiBase), type);
}

Ref openai_responses_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("OpenAIResponses.__new__",
                             {"api_key", "model", "base_url", "timeout_s", "instructions", "previous_response_id",
                              "on_request"},
                             2);
  auto a = sig.bind(args, kwargs);
  providers::openai::OpenAiResponsesConfig config;
  config.api_key = a.convert_secret(0, to_string);
  std::string model = a.convert(1, to_string);
  config.base_url = a.convert_opt(2, to_string).value_or(kOpenAiBase);
  config.timeout = timeout_arg(a, 3);
  config.instructions = a.convert_opt(4, to_string);
  config.previous_response_id = a.convert_opt(5, to_string);
  config.on_request = hook_arg(a, 6);
  config.model = model;
  OpenAIResponsesObject out;
  out.inner = providers::openai::OpenAiResponsesChatModel::create(std::move(config));
  out.model = std::move(model);
  return init_class_object(std::move(out), type);
}

Ref anthropic_chat_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig(
      "AnthropicChat.__new__",
      {"api_key", "model", "base_url", "timeout_s", "max_tokens", "on_request", "thinking_budget"}, 2);
  auto a = sig.bind(args, kwargs);
  providers::anthropic::AnthropicChatConfig config;
  config.api_key = a.convert_secret(0, to_string);
  std::string model = a.convert(1, to_string);
  config.base_url = a.convert_opt(2, to_string).value_or(kAnthropicBase);
  config.timeout = timeout_arg(a, 3);
  config.max_tokens = u32_arg(a, 4, 4096);
  config.thinking_budget = a.convert_opt(6, to_u32);
  config.on_request = hook_arg(a, 5);
  config.model = model;
  config.anthropic_version = kAnthropicVersion;
  AnthropicChatObject out;
  out.inner = providers::anthropic::AnthropicChatModel::create(std::move(config));
  out.model = std::move(model);
  return init_class_object(std::move(out), type);
}

GeminiChatObject build_gemini(providers::gemini::GeminiChatConfig config) {
  GeminiChatObject out;
  out.model = config.model;
  out.inner = providers::gemini::GeminiChatModel::create(std::move(config));
  return out;
}

Ref gemini_chat_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("GeminiChat.__new__", {"api_key", "model", "base_url", "timeout_s", "on_request"}, 2);
  auto a = sig.bind(args, kwargs);
  providers::gemini::GeminiChatConfig config;
  config.api_key = a.convert_secret(0, to_string);
  config.model = a.convert(1, to_string);
  config.base_url = a.convert_opt(2, to_string).value_or(kGeminiBase);
  config.timeout = timeout_arg(a, 3);
  config.on_request = hook_arg(a, 4);
  return init_class_object(build_gemini(std::move(config)), type);
}

Ref gemini_chat_vertex(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig(
      "GeminiChat.vertex",
      {"project", "location", "access_token", "model", "base_url", "timeout_s", "on_request"}, 4);
  auto a = sig.bind(args, kwargs);
  providers::gemini::GeminiVertexConfig vertex;
  vertex.project = a.convert(0, to_string);
  vertex.location = a.convert(1, to_string);
  vertex.access_token = a.convert_secret(2, to_string);
  providers::gemini::GeminiChatConfig config;
  config.model = a.convert(3, to_string);
  std::optional<std::string> base_url = a.convert_opt(4, to_string);
  config.timeout = timeout_arg(a, 5);
  config.on_request = hook_arg(a, 6);
  if (!base_url) {
    // The location becomes part of the host: it must not be able to name another one.
    const std::string& loc = vertex.location;
    const bool label = !loc.empty() && std::all_of(loc.begin(), loc.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!label) throw_value_error("location must hold only letters, digits and hyphens");
  }
  config.base_url = base_url ? std::move(*base_url) : "https://" + vertex.location + "-aiplatform.googleapis.com";
  config.vertex = std::move(vertex);
  return new_class_object(build_gemini(std::move(config)));
}

Ref cohere_chat_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("CohereChat.__new__", {"api_key", "model", "base_url", "timeout_s", "on_request"}, 2);
  auto a = sig.bind(args, kwargs);
  providers::cohere::CohereChatConfig config;
  config.api_key = a.convert_secret(0, to_string);
  std::string model = a.convert(1, to_string);
  config.base_url = a.convert_opt(2, to_string).value_or(kCohereBase);
  config.timeout = timeout_arg(a, 3);
  config.on_request = hook_arg(a, 4);
  config.model = model;
  CohereChatObject out;
  out.inner = providers::cohere::CohereChatModel::create(std::move(config));
  out.model = std::move(model);
  return init_class_object(std::move(out), type);
}

// Parameter positions of the two Bedrock constructors, which differ only in
// where timeout_s, max_tokens and endpoint_override stand.
struct BedrockPositions {
  std::size_t timeout_s, max_tokens, endpoint_override;
};

providers::bedrock::BedrockChatConfig bedrock_config(const Signature::Args& a, BedrockPositions pos) {
  providers::bedrock::BedrockChatConfig config;
  // Converted in the order of the class's own signature.
  config.access_key_id = a.convert_secret(0, to_string);
  config.secret_access_key = a.convert_secret(1, to_string);
  config.region = a.convert(2, to_string);
  config.model_id = a.convert(3, to_string);
  config.session_token = a.convert_secret_opt(4, to_string);
  for (std::size_t i = 5; i <= 7; ++i) {
    if (i == pos.timeout_s) config.timeout = timeout_arg(a, i);
    if (i == pos.max_tokens) config.max_tokens = u32_arg(a, i, 4096);
    if (i == pos.endpoint_override) config.endpoint_override = a.convert_opt(i, to_string);
  }
  if (a.present(8)) config = providers::bedrock::bedrock_config_with_on_request(std::move(config), hook_arg(a, 8));
  return config;
}

Ref bedrock_chat_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("BedrockChat.__new__",
                             {"access_key_id", "secret_access_key", "region", "model_id", "session_token",
                              "timeout_s", "max_tokens", "endpoint_override", "on_request"},
                             4);
  auto a = sig.bind(args, kwargs);
  auto config = bedrock_config(a, {5, 6, 7});
  BedrockChatObject out;
  out.model = config.model_id;
  out.inner = providers::bedrock::BedrockChatModel::create(std::move(config));
  return init_class_object(std::move(out), type);
}

Ref bedrock_converse_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("BedrockConverseChat.__new__",
                             {"access_key_id", "secret_access_key", "region", "model_id", "session_token",
                              "endpoint_override", "timeout_s", "max_tokens", "on_request"},
                             4);
  auto a = sig.bind(args, kwargs);
  auto config = bedrock_config(a, {6, 7, 5});
  BedrockConverseChatObject out;
  out.model = config.model_id;
  out.inner = providers::bedrock::BedrockConverseChatModel::create(std::move(config));
  return init_class_object(std::move(out), type);
}

// ---------------------------------------------------------------------------
// Presets

struct Preset {
  const char* name;            // for argument errors
  const char* default_base_url;
  bool takes_key;              // false: the fixed local key
};

constexpr Preset kXai{"xai_chat", "https://api.x.ai/v1", true};
constexpr Preset kGroq{"groq_chat", "https://api.groq.com/openai/v1", true};
constexpr Preset kMistral{"mistral_chat", "https://api.mistral.ai/v1", true};
constexpr Preset kDeepseek{"deepseek_chat", "https://api.deepseek.com/v1", true};
constexpr Preset kTogether{"together_chat", "https://api.together.xyz/v1", true};
constexpr Preset kFireworks{"fireworks_chat", "https://api.fireworks.ai/inference/v1", true};
constexpr Preset kOllama{"ollama_chat", "http://localhost:11434/v1", false};
constexpr const char* kOllamaKey = "ollama";

template <const Preset& P>
Ref preset_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig = P.takes_key ? Signature(P.name, {"api_key", "model", "base_url", "timeout_s"}, 2)
                                           : Signature(P.name, {"model", "base_url", "timeout_s"}, 1);
  auto a = sig.bind(args, kwargs);
  const std::size_t first = P.takes_key ? 1 : 0;
  OpenAiCompatible in;
  in.api_key = P.takes_key ? a.convert_secret(0, to_string) : std::string(kOllamaKey);
  in.model = a.convert(first, to_string);
  in.base_url = a.convert_opt(first + 1, to_string);
  in.timeout = timeout_arg(a, first + 2);
  return new_class_object(build_openai_compatible_chat(std::move(in), P.default_base_url));
}

// ---------------------------------------------------------------------------
// Streams

// GCC 12 flags this coroutine's frame (allocated through Asio's frame
// allocator) with a false -Wmismatched-new-delete where it is started.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Drives the model's stream into the channel; owns everything it touches.
asio::awaitable<void> chat_stream_task(ChatModelPtr model, std::vector<Message> messages, ChatOptions options,
                                       rt::Sender<StreamItem> tx) {
  core::ChatStreamPtr stream;
  std::optional<StreamItem> failure;
  try {
    auto open = model->stream(std::move(messages), options);
    stream = co_await std::move(open);
  } catch (const qv::Error& e) {
    failure.emplace(e);
  } catch (...) {
    failure.emplace(std::current_exception());
  }
  if (failure) {
    auto send = tx.send(std::move(*failure));
    co_await std::move(send);
    co_return;
  }
  for (;;) {
    std::optional<StreamItem> item;
    bool fault = false;
    try {
      auto step = stream->next();
      std::optional<core::ChatStreamEvent> event = co_await std::move(step);
      if (!event) break;
      item.emplace(std::move(*event));
    } catch (const qv::Error& e) {
      item.emplace(e);  // an error item does not end the stream
    } catch (...) {
      item.emplace(std::current_exception());
      fault = true;
    }
    auto send = tx.send(std::move(*item));
    // Receiver gone (or a fault): dropping the stream ends the request.
    if (!co_await std::move(send) || fault) break;
  }
}

#pragma GCC diagnostic pop

Ref chat_item_to_py(StreamItem& item) {
  if (auto* event = std::get_if<core::ChatStreamEvent>(&item)) return chat_stream_event_to_py(*event);
  if (auto* error = std::get_if<qv::Error>(&item)) throw_error(PyExc_RuntimeError, error->display());
  std::rethrow_exception(std::get<std::exception_ptr>(item));
}

Ref chat_stream_iter(PyObject* self) {
  auto me = borrow_ref<ChatStreamObject>(self);
  return Ref::borrow(self);
}

Ref chat_stream_next(PyObject* self) {
  auto me = borrow_mut<ChatStreamObject>(self);
  std::shared_ptr<ChatStreamSlot> slot = me->receiver.here("this chat stream");
  std::optional<StreamItem> item;
  bool ended = false;
  {
    // Uncontended: only the exclusive borrower reaches the slot. An item
    // already queued is taken without releasing the interpreter lock.
    std::lock_guard lk(slot->mu);
    if (!slot->receiver) ended = true;
    else item = slot->receiver->try_recv();
  }
  if (!ended && !item) {
    Interrupts interrupts;
    {
      GilRelease unlocked;
      std::lock_guard lk(slot->mu);
      if (slot->receiver) {
        item = spin_recv(*slot->receiver);
        if (!item) {
          if (auto got = block_on_watched(slot->receiver->recv(), interrupts)) item = std::move(*got);
        }
        // Ended, or interrupted: either way the stream is over and its
        // transfer stops.
        if (!item) {
          slot->receiver.reset();
          slot->producer = rt::TaskSet<void>();
        }
      }
      ended = !item;
    }
    interrupts.raise_if_interrupted();
  }
  if (ended) throw_error(PyExc_StopIteration, "chat stream exhausted");
  return chat_item_to_py(*item);
}

// The async iterator's end: the transfer stops as the sync one's does.
Ref chat_async_item(ChatStreamSlot& slot, std::optional<StreamItem>& item) {
  if (!item) {
    {
      std::lock_guard lk(slot.mu);
      slot.receiver.reset();
    }
    slot.producer = rt::TaskSet<void>();
    stop_async_iteration();
  }
  return chat_item_to_py(*item);
}

// ---------------------------------------------------------------------------
// Docs

constexpr const char* kInvokeSig =
    "invoke($self, messages, temperature=None, max_tokens=None)\n--\n\n"
    "Send the messages and wait for the whole reply.\n"
    "\n" QV_DOC_CHAT_ARGS "\n" QV_DOC_CHAT_RESPONSE
    "\n"
    "Raises:\n"
    "    ValueError: a message is malformed.\n"
    "    RuntimeError: the request failed (transport, HTTP status or reply).";
constexpr const char* kStreamSig =
    "stream($self, messages, temperature=None, max_tokens=None)\n--\n\n"
    "Streaming \xe2\x80\x94 returns a `ChatStream` iterator. Each item is a dict:\n"
    "- `{\"type\": \"delta\", \"text\": \"...\"}` \xe2\x80\x94 partial assistant text\n"
    "- `{\"type\": \"tool_call_delta\", \"index\": i, ...}` \xe2\x80\x94 streaming tool call\n"
    "- `{\"type\": \"done\", ...}` \xe2\x80\x94 final response (text, finish_reason, usage)\n"
    "\n" QV_DOC_CHAT_ARGS
    "\n"
    "Raises:\n"
    "    ValueError: a message is malformed.\n"
    "    RuntimeError: from `__next__`, when the request or the stream fails.";

constexpr const char* kOpenAiInvokeDoc =
    "invoke($self, messages, temperature=None, max_tokens=None, response_format=None)\n--\n\n"
    "Invoke. Optional `response_format` enables structured output. Pass either:\n"
    "- `{\"type\": \"json_object\"}` \xe2\x80\x94 model returns valid JSON, no schema constraint\n"
    "- `{\"type\": \"json_schema\", \"json_schema\": {\"name\": \"...\", \"schema\": {...}}}` \xe2\x80\x94 model "
    "adheres to schema\n"
    "Provider maps this to OpenAI's native `response_format` field.";

constexpr const char* kOpenAiStreamDoc =
    "stream($self, messages, temperature=None, max_tokens=None)\n--\n\n"
    "Streaming \xe2\x80\x94 returns a `ChatStream` iterator. Each item is a dict:\n"
    "- `{\"type\": \"delta\", \"text\": \"...\"}` \xe2\x80\x94 partial assistant text\n"
    "- `{\"type\": \"tool_call_delta\", \"index\": i, ...}` \xe2\x80\x94 streaming tool call\n"
    "- `{\"type\": \"done\", ...}` \xe2\x80\x94 final response (text, finish_reason, usage)";

constexpr const char* kAnthropicInvokeDoc =
    "invoke($self, messages, temperature=None, max_tokens=None, response_format=None)\n--\n\n"
    "Invoke. `response_format = {\"type\":\"json_schema\",\"json_schema\":{\"schema\":{...}}}`\n"
    "triggers Anthropic's tool-call workaround: a synthesized tool with that\n"
    "schema is forced via tool_choice, and the response is unwrapped back\n"
    "into the text field. `{\"type\":\"json_object\"}` is no-op for Anthropic\n"
    "(no native equivalent \xe2\x80\x94 use a system prompt to ask for JSON).";

constexpr const char* kGeminiInvokeDoc =
    "invoke($self, messages, temperature=None, max_tokens=None, response_format=None)\n--\n\n"
    "Invoke. Optional `response_format` enables structured output. Mapped to\n"
    "Gemini's `generationConfig.responseMimeType` + `responseSchema`.";

constexpr const char* kGeminiVertexDoc =
    "vertex(project, location, access_token, model, base_url=None, timeout_s=120, on_request=None)\n--\n\n"
    "Vertex AI mode \xe2\x80\x94 enterprise-grade Gemini via Google Cloud. Uses\n"
    "OAuth2 Bearer auth (from a service account / ADC / gcloud), the\n"
    "`{location}-aiplatform.googleapis.com` endpoint,\n"
    "and a project+location-scoped URL path. Required by orgs with\n"
    "VPC Service Controls / Cloud Audit / per-request IAM requirements.\n"
    "\n"
    "`access_token` is a Google OAuth2 token \xe2\x80\x94 caller mints it\n"
    "externally (this adapter does NOT refresh). Typical sources:\n"
    "`gcloud auth print-access-token`, Application Default Credentials,\n"
    "workload identity on GKE/GCE, or a signed JWT \xe2\x86\x92 token exchange.\n"
    "\n"
    "```python\n"
    "from quorvane.providers import GeminiChat\n"
    "llm = GeminiChat.vertex(\n"
    "    project=\"my-gcp-project\",\n"
    "    location=\"us-central1\",\n"
    "    access_token=\"ya29....\",\n"
    "    model=\"gemini-1.5-pro\",\n"
    ")\n"
    "llm.invoke([{\"role\": \"user\", \"content\": \"hi\"}])\n"
    "```";

constexpr const char* kOpenAiResponsesDoc =
    "OpenAI's `/v1/responses` endpoint \xe2\x80\x94 the new agentic chat API. Same\n"
    "`ChatModel` surface as `OpenAIChat`; supports server-side stateful\n"
    "chains via `previous_response_id` and a top-level `instructions` field.\n"
    "Streaming is not yet implemented (the Responses SSE event taxonomy\n"
    "differs from chat completions); use `invoke()`.\n"
    "\n"
    "```python\n"
    "from quorvane.providers import OpenAIResponses\n"
    "llm = OpenAIResponses(api_key=..., model=\"gpt-4o\",\n"
    "                      instructions=\"Be terse.\",\n"
    "                      previous_response_id=\"resp_abc\")  # optional\n"
    "llm.invoke([{\"role\": \"user\", \"content\": \"hi\"}])\n"
    "```";

constexpr const char* kBedrockConverseDoc =
    "AWS Bedrock Converse API \xe2\x80\x94 works across ALL model families (Llama, Titan,\n"
    "Mistral, Command, Nova, Anthropic) via one unified wire format. Direct\n"
    "Bedrock `/converse` parity. Use this when you want to swap between model\n"
    "families without rewriting prompt-adapter code.\n"
    "\n"
    "Streaming not yet implemented \xe2\x80\x94 call `invoke()`.\n"
    "\n"
    "```python\n"
    "from quorvane.providers import BedrockConverseChat\n"
    "llm = BedrockConverseChat(\n"
    "    access_key_id=\"AKIA...\",\n"
    "    secret_access_key=\"...\",\n"
    "    region=\"us-east-1\",\n"
    "    model_id=\"meta.llama3-70b-instruct-v1:0\",\n"
    ")\n"
    "llm.invoke([{\"role\": \"user\", \"content\": \"hello\"}])\n"
    "```";

constexpr const char* kChatStreamDoc =
    "Python-facing chat stream. Each `__next__` blocks on the receiver with GIL\n"
    "released, converts one `ChatStreamEvent` to a dict.";

constexpr const char* kOpenAiWithRetryDoc =
    "with_retry($self, max_times=5, min_delay_ms=200, max_delay_ms=30000, factor=2.0, jitter=True)\n--\n\n"
    "Wrap with retry + jittered exponential backoff. Retries 429 (rate-limited),\n"
    "timeouts, and 5xx responses. Does NOT retry 4xx (client bug) or stream calls.";
constexpr const char* kOpenAiWithRateLimitDoc =
    "with_rate_limit($self, requests_per_minute, burst=None)\n--\n\n"
    "Token-bucket rate limit. `requests_per_minute` sets steady-state rate;\n"
    "`burst` (default = rpm) is the bucket capacity for idle accumulation.\n"
    "Set `burst=1` for a strict non-bursty cadence.";

constexpr const char* kOpenAiWithCacheDoc =
    "with_cache($self, cache)\n--\n\n"
    "Wrap this provider with a Cache. Subsequent invocations hit the cache.";

constexpr const char* kOpenAiInstrumentDoc =
    "instrument($self, tracker)\n--\n\n"
    "Wrap this provider so it emits events to a `CostTracker` (and any other\n"
    "subscribers on the bus).";

constexpr const char* kWithSemanticCacheDoc =
    "with_semantic_cache($self, cache)\n--\n\n"
    "Wrap with a SemanticCache \xe2\x80\x94 looks up responses by embedding cosine.\n"
    "Use a conservative threshold (\xe2\x89\xa5 0.95) in production.";

template <class T>
void add_wrapping_methods(ClassDef& c) {
  c.methods.push_back(method<provider_with_cache<T>>("with_cache", kOpenAiWithCacheDoc));
  c.methods.push_back(method<provider_with_semantic_cache<T>>("with_semantic_cache", kWithSemanticCacheDoc));
  c.methods.push_back(method<provider_with_retry<T>>("with_retry", kOpenAiWithRetryDoc));
  c.methods.push_back(method<provider_with_rate_limit<T>>("with_rate_limit", kOpenAiWithRateLimitDoc));
  c.methods.push_back(method<provider_instrument<T>>("instrument", kOpenAiInstrumentDoc));
}

constexpr const char* kOpenAiChatDoc =
    "Chat model on OpenAI's `/v1/chat/completions` API (or any endpoint that\n"
    "speaks it).\n"
    "\n"
    "Args:\n"
    "    api_key: the key, sent as a Bearer token.\n"
    "    model: the model name, such as \"gpt-4o-mini\".\n"
    "    base_url: the API root; None means \"https://api.openai.com/v1\".\n"
    "    timeout_s: time limit of one request, in seconds.\n"
    "    on_request: optional callable `(model, body)` called with each finished\n"
    "        request body before it is sent; its result is ignored.\n"
    "\n"
    "```python\n"
    "from quorvane.providers import OpenAIChat\n"
    "llm = OpenAIChat(api_key, \"gpt-4o-mini\")\n"
    "llm.invoke([{\"role\": \"user\", \"content\": \"Hello\"}])[\"text\"]\n"
    "```";

constexpr const char* kAnthropicChatDoc =
    "Chat model on Anthropic's Messages API (`/v1/messages`).\n"
    "\n"
    "Args:\n"
    "    api_key: the key, sent in the `x-api-key` header.\n"
    "    model: the model name, such as \"claude-sonnet-4-6\".\n"
    "    base_url: the API root; None means \"https://api.anthropic.com/v1\".\n"
    "    timeout_s: time limit of one request, in seconds.\n"
    "    max_tokens: reply cap used when a call gives no `max_tokens`.\n"
    "    on_request: optional callable `(model, body)` called with each finished\n"
    "        request body before it is sent; its result is ignored.\n"
    "    thinking_budget: when set, enables extended thinking with this many\n"
    "        budget tokens.";

constexpr const char* kGeminiChatDoc =
    "Chat model on Google's Gemini API (`generateContent`); `GeminiChat.vertex`\n"
    "builds one on Vertex AI instead.\n"
    "\n"
    "Args:\n"
    "    api_key: the Gemini API key.\n"
    "    model: the model name, such as \"gemini-1.5-flash\".\n"
    "    base_url: the API root; None means\n"
    "        \"https://generativelanguage.googleapis.com\".\n"
    "    timeout_s: time limit of one request, in seconds.\n"
    "    on_request: optional callable `(model, body)` called with each finished\n"
    "        request body before it is sent; its result is ignored.";

constexpr const char* kCohereChatDoc =
    "Chat model on Cohere's v2 chat API.\n"
    "\n"
    "Args:\n"
    "    api_key: the key, sent as a Bearer token.\n"
    "    model: the model name, such as \"command-r-plus\".\n"
    "    base_url: the API root; None means \"https://api.cohere.com\".\n"
    "    timeout_s: time limit of one request, in seconds.\n"
    "    on_request: optional callable `(model, body)` called with each finished\n"
    "        request body before it is sent; its result is ignored.";

constexpr const char* kBedrockChatDoc =
    "Chat model on AWS Bedrock's InvokeModel API for Anthropic models, signed\n"
    "with AWS Signature Version 4. For other model families use\n"
    "`BedrockConverseChat`.\n"
    "\n"
    "Args:\n"
    "    access_key_id: the AWS access key id.\n"
    "    secret_access_key: the AWS secret access key.\n"
    "    region: the AWS region, such as \"us-east-1\".\n"
    "    model_id: the Bedrock model id.\n"
    "    session_token: the session token of temporary credentials, if any.\n"
    "    timeout_s: time limit of one request, in seconds.\n"
    "    max_tokens: reply cap used when a call gives no `max_tokens`.\n"
    "    endpoint_override: an endpoint URL to use in place of\n"
    "        `https://bedrock-runtime.{region}.amazonaws.com`.\n"
    "    on_request: optional callable `(model, body)` called with each finished\n"
    "        request body before it is sent; its result is ignored.";

constexpr const char* kChatSig = "(api_key, model, base_url=None, timeout_s=120, on_request=None)";

template <class T, auto New>
ClassDef provider_class(const char* name, const char* text_signature, const char* doc) {
  ClassDef c = make_class<T>(name, kModule, text_signature, doc);
  c.slots = {slot_new<New>(), slot_repr<provider_repr<T>>()};
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public helpers

Ref chat_stream_event_to_py(const core::ChatStreamEvent& event) {
  Ref d = new_dict();
  if (const auto* delta = event.as_delta()) {
    dict_set_interned(d.get(), "type", interned_text("delta"));
    dict_set_str(d.get(), "text", delta->text);
  } else if (const auto* call = event.as_tool_call_delta()) {
    dict_set_interned(d.get(), "type", interned_text("tool_call_delta"));
    dict_set_u64(d.get(), "index", call->index);
    if (call->id) dict_set_str(d.get(), "id", *call->id);
    if (call->name) dict_set_str(d.get(), "name", *call->name);
    if (call->arguments_delta) dict_set_str(d.get(), "arguments_delta", *call->arguments_delta);
  } else {
    const core::ChatResponse& r = event.as_done()->response;
    dict_set_interned(d.get(), "type", interned_text("done"));
    dict_set_str(d.get(), "text", r.text());
    dict_set_interned(d.get(), "finish_reason", interned_text(core::finish_reason_name(r.finish_reason)));
    Ref usage = new_dict();
    dict_set_u64(usage.get(), "prompt", r.usage.prompt);
    dict_set_u64(usage.get(), "completion", r.usage.completion);
    dict_set_u64(usage.get(), "total", r.usage.total);
    dict_set(d.get(), "usage", std::move(usage));
    dict_set_str(d.get(), "model", r.model);
  }
  return d;
}

ChatCallArgs chat_call_args(const Signature::Args& a) {
  CallArgs call = call_args(a, false);
  return {std::move(call.messages), std::move(call.options)};
}

Ref new_chat_stream(ChatModelPtr model, std::vector<Message> messages, ChatOptions options, StreamMode mode) {
  auto [tx, rx] = rt::channel<StreamItem>(kStreamCapacity);
  auto slot = std::make_shared<ChatStreamSlot>();
  slot->receiver.emplace(std::move(rx));
  slot->producer.spawn(chat_stream_task(std::move(model), std::move(messages), std::move(options), std::move(tx)));
  if (mode == StreamMode::Async) return new_async_stream(channel_source<StreamItem>(std::move(slot), &chat_async_item));
  return new_class_object(ChatStreamObject{ProcessBound<ChatStreamSlot>(std::move(slot))});
}

// ---------------------------------------------------------------------------
// Class descriptors

template <>
ClassDef& class_def<OpenAIChatObject>() {
  static ClassDef d = [] {
    ClassDef c = provider_class<OpenAIChatObject, openai_chat_new>("OpenAIChat", kChatSig, kOpenAiChatDoc);
    c.methods = {waiting<provider_invoke<OpenAIChatObject>>("invoke", kOpenAiInvokeDoc),
                 streaming<provider_stream<OpenAIChatObject>>("stream", kOpenAiStreamDoc)};
    add_wrapping_methods<OpenAIChatObject>(c);
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<OpenAIResponsesObject>() {
  static ClassDef d = [] {
    ClassDef c = provider_class<OpenAIResponsesObject, openai_responses_new>(
        "OpenAIResponses",
        "(api_key, model, base_url=None, timeout_s=120, instructions=None, previous_response_id=None, "
        "on_request=None)",
        kOpenAiResponsesDoc);
    c.methods = {waiting<provider_invoke<OpenAIResponsesObject>>("invoke", kInvokeSig)};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<AnthropicChatObject>() {
  static ClassDef d = [] {
    ClassDef c = provider_class<AnthropicChatObject, anthropic_chat_new>(
        "AnthropicChat",
        "(api_key, model, base_url=None, timeout_s=120, max_tokens=4096, on_request=None, thinking_budget=None)",
        kAnthropicChatDoc);
    c.methods = {waiting<provider_invoke<AnthropicChatObject>>("invoke", kAnthropicInvokeDoc),
                 streaming<provider_stream<AnthropicChatObject>>("stream", kStreamSig)};
    add_wrapping_methods<AnthropicChatObject>(c);
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<GeminiChatObject>() {
  static ClassDef d = [] {
    ClassDef c = provider_class<GeminiChatObject, gemini_chat_new>("GeminiChat", kChatSig, kGeminiChatDoc);
    c.methods = {static_method<gemini_chat_vertex>("vertex", kGeminiVertexDoc),
                 waiting<provider_invoke<GeminiChatObject>>("invoke", kGeminiInvokeDoc),
                 streaming<provider_stream<GeminiChatObject>>("stream", kStreamSig)};
    add_wrapping_methods<GeminiChatObject>(c);
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<BedrockChatObject>() {
  static ClassDef d = [] {
    ClassDef c = provider_class<BedrockChatObject, bedrock_chat_new>(
        "BedrockChat",
        "(access_key_id, secret_access_key, region, model_id, session_token=None, timeout_s=120, "
        "max_tokens=4096, endpoint_override=None, on_request=None)",
        kBedrockChatDoc);
    c.methods = {waiting<provider_invoke<BedrockChatObject>>("invoke", kInvokeSig),
                 streaming<provider_stream<BedrockChatObject>>("stream", kStreamSig)};
    add_wrapping_methods<BedrockChatObject>(c);
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<BedrockConverseChatObject>() {
  static ClassDef d = [] {
    ClassDef c = provider_class<BedrockConverseChatObject, bedrock_converse_new>(
        "BedrockConverseChat",
        "(access_key_id, secret_access_key, region, model_id, session_token=None, endpoint_override=None, "
        "timeout_s=120, max_tokens=4096, on_request=None)",
        kBedrockConverseDoc);
    c.methods = {waiting<provider_invoke<BedrockConverseChatObject>>("invoke", kInvokeSig)};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<CohereChatObject>() {
  static ClassDef d = [] {
    ClassDef c = provider_class<CohereChatObject, cohere_chat_new>("CohereChat", kChatSig, kCohereChatDoc);
    c.methods = {waiting<provider_invoke<CohereChatObject>>("invoke", kInvokeSig),
                 streaming<provider_stream<CohereChatObject>>("stream", kStreamSig)};
    add_wrapping_methods<CohereChatObject>(c);
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<ChatStreamObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<ChatStreamObject>("ChatStream", kModule, nullptr, kChatStreamDoc);
    c.slots = {slot_iter<chat_stream_iter>(), slot_next<chat_stream_next>()};
    return c;
  }();
  return d;
}

// ---------------------------------------------------------------------------
// Preset definitions

#define QV_PRESET_DEF(FN, PRESET, DOC)                                  \
  PyMethodDef* FN##_def() {                                             \
    static PyMethodDef d = function<preset_body<PRESET>>(#FN, DOC);     \
    return &d;                                                          \
  }

QV_PRESET_DEF(ollama_chat, kOllama,
              "ollama_chat(model, base_url=None, timeout_s=120)\n--\n\n"
              "Convenience constructor for a local Ollama server. Same as\n"
              "`OpenAIChat(api_key=\"ollama\", model=model, base_url=\"http://localhost:11434/v1\")`.\n"
              "\n"
              "Ollama implements the OpenAI-compatible API, so all `OpenAIChat` methods\n"
              "(`invoke`, `stream`, `with_cache`, `instrument`, \xe2\x80\xa6) work unchanged.")
QV_PRESET_DEF(groq_chat, kGroq,
              "groq_chat(api_key, model, base_url=None, timeout_s=120)\n--\n\n"
              "Groq \xe2\x80\x94 OpenAI-compatible inference for Llama / Mixtral / Whisper running\n"
              "on Groq's LPU. Default: `https://api.groq.com/openai/v1`.")
QV_PRESET_DEF(together_chat, kTogether,
              "together_chat(api_key, model, base_url=None, timeout_s=120)\n--\n\n"
              "Together AI \xe2\x80\x94 OpenAI-compatible serverless inference for hundreds of OSS\n"
              "models. Default: `https://api.together.xyz/v1`.")
QV_PRESET_DEF(mistral_chat, kMistral,
              "mistral_chat(api_key, model, base_url=None, timeout_s=120)\n--\n\n"
              "Mistral La Plateforme \xe2\x80\x94 OpenAI-compatible. Default:\n"
              "`https://api.mistral.ai/v1`. Common models: `mistral-large-latest`,\n"
              "`mistral-small-latest`, `codestral-latest`, `pixtral-large-latest`.")
QV_PRESET_DEF(deepseek_chat, kDeepseek,
              "deepseek_chat(api_key, model, base_url=None, timeout_s=120)\n--\n\n"
              "DeepSeek \xe2\x80\x94 OpenAI-compatible. Default: `https://api.deepseek.com/v1`.\n"
              "Common models: `deepseek-chat`, `deepseek-reasoner`.")
QV_PRESET_DEF(xai_chat, kXai,
              "xai_chat(api_key, model, base_url=None, timeout_s=120)\n--\n\n"
              "xAI Grok \xe2\x80\x94 OpenAI-compatible. Default: `https://api.x.ai/v1`.\n"
              "Common models: `grok-2-latest`, `grok-2-vision-latest`.")
QV_PRESET_DEF(fireworks_chat, kFireworks,
              "fireworks_chat(api_key, model, base_url=None, timeout_s=120)\n--\n\n"
              "Fireworks AI \xe2\x80\x94 OpenAI-compatible serverless inference for OSS models.\n"
              "Default: `https://api.fireworks.ai/inference/v1`.")

#undef QV_PRESET_DEF

}  // namespace qv::py
