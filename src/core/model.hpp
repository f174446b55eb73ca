// The chat data model every component exchanges, and the chat-model
// interface. Records are plain values: copying copies everything, nothing is
// shared between copies. Text is UTF-8 and carried unchanged (URLs, media
// types and base64 data are never checked or decoded here).
//
// JSON forms live in core/model_json.hpp, MessagePack in core/model_msgpack.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace qv::core {

namespace asio = boost::asio;
using Json = nlohmann::json;

// One byte; the numbering is part of the stored forms.
enum class Role : std::uint8_t { System = 0, User = 1, Assistant = 2, Tool = 3 };

// "system", "user", "assistant", "tool".
std::string_view role_name(Role role) noexcept;
// Exact, case-sensitive match of the four names above; nullopt otherwise.
std::optional<Role> role_from_name(std::string_view name) noexcept;

// Where an image comes from. Variant index 0 = Url, 1 = Base64.
struct ImageSource {
  struct Url {
    std::string url;
    bool operator==(const Url&) const = default;
  };
  struct Base64 {
    std::string media_type;
    std::string data;  // base64 text, kept undecoded
    bool operator==(const Base64&) const = default;
  };

  std::variant<Url, Base64> value;

  ImageSource() = default;
  ImageSource(Url u) : value(std::move(u)) {}
  ImageSource(Base64 b) : value(std::move(b)) {}
  static ImageSource url(std::string u) { return Url{std::move(u)}; }
  static ImageSource base64(std::string media_type, std::string data) {
    return Base64{std::move(media_type), std::move(data)};
  }

  const Url* as_url() const noexcept { return std::get_if<Url>(&value); }
  const Base64* as_base64() const noexcept { return std::get_if<Base64>(&value); }
  bool operator==(const ImageSource&) const = default;
};

// One piece of message content. Variant index 0 = Text, 1 = Image.
struct ContentPart {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Image {
    ImageSource source;
    bool operator==(const Image&) const = default;
  };

  std::variant<Text, Image> value;

  ContentPart() = default;
  ContentPart(Text t) : value(std::move(t)) {}
  ContentPart(Image i) : value(std::move(i)) {}
  static ContentPart text(std::string t) { return Text{std::move(t)}; }
  static ContentPart image(ImageSource s) { return Image{std::move(s)}; }

  const Text* as_text() const noexcept { return std::get_if<Text>(&value); }
  const Image* as_image() const noexcept { return std::get_if<Image>(&value); }
  bool operator==(const ContentPart&) const = default;
};

// A model's request to run a tool. `arguments` is kept exactly as received
// (normally an object, but any JSON value is held and written back as is).
struct ToolCall {
  std::string id;
  std::string name;
  Json arguments;
  bool operator==(const ToolCall&) const = default;
};

// One conversation turn. Field order is the order of every stored form.
// No cross-field rule is enforced: any role may carry any field.
struct Message {
  Role role = Role::User;
  std::vector<ContentPart> content;  // may be empty
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> tool_call_id;  // unset differs from ""
  std::optional<std::string> name;          // unset differs from ""
  bool cache = false;                       // provider prompt-cache breakpoint

  // Convenience: a message of `role` holding one text part.
  static Message of(Role role, std::string text);
  static Message system(std::string text) { return of(Role::System, std::move(text)); }
  static Message user(std::string text) { return of(Role::User, std::move(text)); }
  static Message assistant(std::string text) { return of(Role::Assistant, std::move(text)); }

  bool operator==(const Message&) const = default;
};

// The agent graphs' state: the running conversation (oldest first) and the
// number of model turns taken.
struct AgentState {
  std::vector<Message> messages;
  std::uint32_t iterations = 0;
  bool operator==(const AgentState&) const = default;
};

// A tool message answering `tool_call_id`: one text part holding `text`
// (also when empty), tool_call_id set, nothing else.
Message tool_result_message(std::string_view tool_call_id, std::string text);

// The texts of the message's text parts concatenated in order, no separator;
// images add nothing.
std::string message_text(const Message& message);

// ---------------------------------------------------------------------------
// Chat-model records

// What a model is told about a tool it may call.
struct ToolSchema {
  std::string name;
  std::string description;
  Json parameters;  // JSON Schema of the arguments object
  bool operator==(const ToolSchema&) const = default;
};

// Per-call options. The default has every optional absent and no tools.
struct ChatOptions {
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::vector<std::string>> stop;  // absent differs from empty
  std::optional<std::uint64_t> seed;
  std::vector<ToolSchema> tools;
  std::optional<Json> response_format;
  std::optional<Json> tool_choice;
  bool operator==(const ChatOptions&) const = default;
};

struct TokenUsage {
  std::uint32_t prompt = 0;
  std::uint32_t completion = 0;
  std::uint32_t total = 0;
  std::uint32_t cache_creation = 0;  // tokens written to the prompt cache
  std::uint32_t cache_read = 0;      // tokens served from it
  bool operator==(const TokenUsage&) const = default;
};

enum class FinishReason : std::uint8_t { Stop, Length, ToolCalls, ContentFilter, Other };

// Lower-cased variant name with nothing inserted: "stop", "length",
// "toolcalls", "contentfilter", "other".
std::string_view finish_reason_name(FinishReason reason) noexcept;

struct ChatResponse {
  Message message;  // the assistant message: text parts and tool calls
  FinishReason finish_reason = FinishReason::Stop;
  TokenUsage usage;
  std::string model;

  // Concatenation of the message's text parts.
  std::string text() const { return message_text(message); }
  bool operator==(const ChatResponse&) const = default;
};

// One event of a streamed reply.
struct ChatStreamEvent {
  // The next piece of assistant text.
  struct Delta {
    std::string text;
    bool operator==(const Delta&) const = default;
  };
  // The next piece of the tool call at position `index` of the reply.
  struct ToolCallDelta {
    std::uint32_t index = 0;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> arguments_delta;  // next piece of the arguments JSON text
    bool operator==(const ToolCallDelta&) const = default;
  };
  // The final event: the complete reply.
  struct Done {
    ChatResponse response;
    bool operator==(const Done&) const = default;
  };

  std::variant<Delta, ToolCallDelta, Done> value;

  ChatStreamEvent() = default;
  ChatStreamEvent(Delta d) : value(std::move(d)) {}
  ChatStreamEvent(ToolCallDelta d) : value(std::move(d)) {}
  ChatStreamEvent(Done d) : value(std::move(d)) {}

  const Delta* as_delta() const noexcept { return std::get_if<Delta>(&value); }
  const ToolCallDelta* as_tool_call_delta() const noexcept { return std::get_if<ToolCallDelta>(&value); }
  const Done* as_done() const noexcept { return std::get_if<Done>(&value); }
  bool operator==(const ChatStreamEvent&) const = default;
};

// One item of a stream as a value: an event or an error.
using ChatStreamItem = std::variant<ChatStreamEvent, qv::Error>;

// ---------------------------------------------------------------------------
// Streams

// A pull stream of items. Each item is an event or an error:
//   - next() returns an event;
//   - next() throws qv::Error for an error item (a stream may deliver an
//     error after some events);
//   - next() returns std::nullopt once the stream is exhausted, and keeps
//     returning it.
// Only one next() may be outstanding at a time; the consumer owns the stream
// and may move it between threads. Destroying the stream (or abandoning an
// outstanding next()) abandons the producer's work, e.g. the HTTP transfer.
//
// The service clients produce at most one Done or one error item and then
// end. A stream must not refer to the ChatOptions it was opened with (they
// are only borrowed until stream() completes), and should keep whatever it
// needs alive itself (e.g. a shared_ptr to the client's state).
class ChatStream {
 public:
  virtual ~ChatStream() = default;
  virtual asio::awaitable<std::optional<ChatStreamEvent>> next() = 0;
};
using ChatStreamPtr = std::unique_ptr<ChatStream>;

// A stream over a prepared list of items, delivered in order (an Error item
// is thrown from next(), then the following items continue). For replaying a
// stored reply, for wrappers and for tests.
class VectorChatStream final : public ChatStream {
 public:
  explicit VectorChatStream(std::vector<ChatStreamItem> items) : items_(std::move(items)) {}
  asio::awaitable<std::optional<ChatStreamEvent>> next() override;

 private:
  std::vector<ChatStreamItem> items_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// The chat-model interface

// Used through std::shared_ptr<ChatModel>; implementations are thread-safe:
// any number of operations may run on one model at once, from any thread.
// Operations are const (the model is shared and read-only); a model with
// running state (buckets, totals, caches) guards it itself.
//
// invoke/stream/batch return lazy awaitables: nothing happens until they are
// awaited, and destroying or cancelling them abandons the call. Messages pass
// in by value (the operation owns them); `options` is borrowed and must
// outlive the awaitable. The caller keeps the model alive while awaiting
// (hold the shared_ptr). Failures are thrown as qv::Error.
class ChatModel {
 public:
  virtual ~ChatModel() = default;

  // The model's name, owned by the model (or by the model it wraps; wrappers
  // ask their inner model each time). Never fails, no I/O.
  virtual std::string_view name() const noexcept = 0;

  virtual asio::awaitable<ChatResponse> invoke(std::vector<Message> messages,
                                               const ChatOptions& options) const = 0;

  // Opens a stream; failing to open it throws. Items then come from the
  // returned stream (see ChatStream).
  virtual asio::awaitable<ChatStreamPtr> stream(std::vector<Message> messages,
                                                const ChatOptions& options) const = 0;

  // One response per conversation in input order, by calling this model's
  // own invoke() on each conversation in turn (never concurrently) with the
  // same options. The first error is rethrown unchanged and the remaining
  // conversations are never sent. Not virtual: every model keeps it.
  asio::awaitable<std::vector<ChatResponse>> batch(std::vector<std::vector<Message>> conversations,
                                                   const ChatOptions& options) const;
};
using ChatModelPtr = std::shared_ptr<ChatModel>;

}  // namespace qv::core
