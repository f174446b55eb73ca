// Small helpers shared by the JSON service clients: reading replies by member
// path (a missing or mistyped member is simply absent), writing option values
// the way every request body writes them, and the chat stream over a reply of
// JSON server-sent events.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/model.hpp"
#include "http/client.hpp"
#include "http/service.hpp"
#include "json/doc.hpp"

namespace qv::providers {

namespace asio = boost::asio;
using Json = nlohmann::json;

// The member `key` of `value` when `value` is an object holding it.
const Json* member(const Json& value, std::string_view key) noexcept;
const Json* member(const Json* value, std::string_view key) noexcept;

// The string at `value`, or none when absent or not a string.
const std::string* string_at(const Json* value) noexcept;
// The same, copied; empty when absent or not a string.
std::string string_or_empty(const Json* value);
// The same two for the member `key` of `value`.
const std::string* string_at(const Json& value, std::string_view key) noexcept;
std::string string_or_empty(const Json& value, std::string_view key);

// An object that is not empty.
bool nonempty_object(const Json* value) noexcept;

// A non-negative JSON integer kept to its low 32 bits; 0 for anything else
// (missing, negative, written with a fraction, another kind).
std::uint32_t count_u32(const Json* value) noexcept;
// A non-negative JSON integer, if the value is one.
std::optional<std::uint64_t> index_u64(const Json* value) noexcept;

// The same readers over a flat value, where a member is an optional node:
// the stream states read each chunk through whichever form it came in.
using DocNode = json::Doc::Node;
using DocMember = std::optional<json::Doc::Node>;
DocMember member(const DocNode& value, std::string_view key) noexcept;
DocMember member(const DocMember& value, std::string_view key) noexcept;
std::optional<std::string_view> string_at(const DocMember& value) noexcept;
std::optional<std::uint64_t> index_u64(const DocMember& value) noexcept;
std::uint32_t count_u32(const DocMember& value) noexcept;
std::string describe_service_error(const DocNode& error);

// A 32-bit option widened exactly to a 64-bit JSON number; null when it is
// not finite.
Json widen(float value);

// Compact JSON text of a value; never throws (bad UTF-8 is replaced).
std::string compact(const Json& value);

// Parses one JSON document (white space around it allowed). None on failure;
// `error` then holds the parser's message when given.
std::optional<Json> parse_json(std::string_view text, std::string* error = nullptr);

// Parsed JSON, or null when the text is not one JSON document.
Json parse_or_null(std::string_view text);

// The numbers of a JSON array as 32-bit floats, in order; other elements are
// skipped.
std::vector<float> float_vector(const Json& array);

// A one-part text content list, or none when `text` is empty.
std::vector<core::ContentPart> text_content(std::string text);

// The assistant reply of a chat call: the text (no content part when it is
// empty), the tool calls, the model id, usage and finish reason.
core::ChatResponse assistant_response(std::string text, std::vector<core::ToolCall> calls, std::string model,
                                      core::TokenUsage usage, core::FinishReason finish);

// A short, key-free description of an error object a service sent inside an
// event stream: "{kind}: {message}" where the object has them, else its JSON.
std::string describe_service_error(const Json& error);

// Sets each call's arguments from the text streamed for it (parallel lists):
// the JSON it holds, or the text itself when it is not JSON. A call whose
// text is empty keeps its arguments.
void settle_arguments(std::vector<core::ToolCall>& calls, const std::vector<std::string>& texts);

// How a JSON event stream treats the data texts that are not events.
struct JsonStreamRules {
  // "[DONE]" ends the stream as the end of the body does; otherwise it is an
  // ordinary data text.
  bool done_marker_ends = false;
  // A data text that is not JSON fails the stream with "sse json: {parser
  // message}"; otherwise it is skipped. A JSON value that is not an object is
  // always skipped.
  bool bad_json_fails = false;
};

// A streamed reply and what its stream needs should the body turn out to be
// no event stream: the request's secrets, kept out of the error text that
// quotes the body, and the service's one-shot reply reader (its invoke's),
// which throws the invoke's error for a body such as the service's error
// object.
struct StreamReply {
  http::StreamResponse body;
  http::Secrets secrets = {};
  std::function<void(const Json& reply)> read_whole = {};
};

// A chat stream over server-sent events whose data are JSON objects. Each
// object goes to `feed`; the end of the body (or the done marker) gives one
// Done item with `finish()`. A failure of reading, of a data text or of
// `feed` is the stream's one error item, and the end follows it. A body
// that ends inside an event, or is no event stream at all, is such a
// failure; a whole JSON body the one-shot reader refuses fails with the
// reader's error, as an invoke would.
//
// A stream whose state also reads the flat value (reads_docs) parses each
// data text into one, which costs a few allocations where the tree costs
// several per value; a text the flat reader refuses goes through the tree's
// parser as before, so what is accepted and every error text stay the same.
class JsonChatStream : public core::ChatStream {
 public:
  JsonChatStream(StreamReply reply, JsonStreamRules rules, bool reads_docs = false)
      : events_(std::move(reply.body), std::move(reply.secrets)),
        read_whole_(std::move(reply.read_whole)),
        rules_(rules),
        reads_docs_(reads_docs) {}

  asio::awaitable<std::optional<core::ChatStreamEvent>> next() final;

 protected:
  virtual void feed(const Json& object, std::vector<core::ChatStreamEvent>& out) = 0;
  virtual void feed_doc(const DocNode& object, std::vector<core::ChatStreamEvent>& out) {
    feed(object.to_value(), out);
  }
  virtual core::ChatResponse finish() = 0;

 private:
  http::ServiceEvents events_;
  // The events of one data text; the parse itself, kept apart from next()
  // so the coroutine frame stays small.
  void take(const std::string& data, std::vector<core::ChatStreamEvent>& produced);
  // After a reading failure: the one-shot reader's error for a whole JSON
  // body that is no event stream, if it has one.
  void refuse_foreign() const;

  std::function<void(const Json&)> read_whole_;

  JsonStreamRules rules_;
  bool reads_docs_;
  std::deque<core::ChatStreamEvent> pending_;
  bool ended_ = false;
};

// A JsonChatStream driven by a service's stream state: `on_data` is the
// state's member that takes one event object (its on_event or on_chunk).
// `on_doc`, when given, is the member taking the same object as a flat value.
template <class State>
class StateChatStream final : public JsonChatStream {
 public:
  using OnData = void (State::*)(const Json&, std::vector<core::ChatStreamEvent>&);
  using OnDoc = void (State::*)(const DocNode&, std::vector<core::ChatStreamEvent>&);

  StateChatStream(StreamReply reply, JsonStreamRules rules, State state, OnData on_data,
                  OnDoc on_doc = nullptr)
      : JsonChatStream(std::move(reply), rules, on_doc != nullptr),
        state_(std::move(state)),
        on_data_(on_data),
        on_doc_(on_doc) {}

 private:
  void feed(const Json& object, std::vector<core::ChatStreamEvent>& out) override { (state_.*on_data_)(object, out); }
  void feed_doc(const DocNode& object, std::vector<core::ChatStreamEvent>& out) override {
    (state_.*on_doc_)(object, out);
  }
  core::ChatResponse finish() override { return state_.finish(); }

  State state_;
  OnData on_data_;
  OnDoc on_doc_;
};

// The stream of one reply, whose event objects go to `on_data` of `state`
// (or to `on_doc` as flat values, when given).
template <class State>
core::ChatStreamPtr json_chat_stream(StreamReply reply, JsonStreamRules rules, State state,
                                     typename StateChatStream<State>::OnData on_data,
                                     typename StateChatStream<State>::OnDoc on_doc = nullptr) {
  return std::make_unique<StateChatStream<State>>(std::move(reply), rules, std::move(state), on_data, on_doc);
}

}  // namespace qv::providers
