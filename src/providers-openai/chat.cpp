#include "providers-openai/chat.hpp"

#include <fmt/format.h>

#include "http/url.hpp"
#include "json/writer.hpp"
#include "text/unicode.hpp"
#include "providers-common/wire.hpp"
#include "providers-openai/wire.hpp"

namespace qv::providers::openai {

using core::ChatStreamEvent;
using core::ContentPart;
using core::Message;

namespace {

constexpr std::string_view kTarget = "quorvane_providers_openai";
// "[DONE]" ends a streamed reply; a data text that is not JSON fails it.
constexpr JsonStreamRules kStreamRules{.done_marker_ends = true, .bad_json_fails = true};

bool all_text(const Message& m) {
  for (const auto& part : m.content)
    if (!part.as_text()) return false;
  return true;
}

Json content_array(const Message& m) {
  Json parts = Json::array();
  for (const auto& part : m.content) {
    if (const auto* t = part.as_text()) {
      parts.push_back({{"type", "text"}, {"text", t->text}});
    } else if (const auto* img = part.as_image()) {
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", image_url(img->source)}}}});
    }
  }
  return parts;
}

Json message_json(const Message& m) {
  Json out = Json::object();
  out["role"] = std::string(core::role_name(m.role));
  out["content"] = all_text(m) ? Json(core::message_text(m)) : content_array(m);
  if (!m.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& call : m.tool_calls) {
      calls.push_back({{"id", call.id},
                       {"type", "function"},
                       {"function", {{"name", call.name}, {"arguments", compact(call.arguments)}}}});
    }
    out["tool_calls"] = std::move(calls);
  }
  if (m.tool_call_id) out["tool_call_id"] = *m.tool_call_id;
  if (m.name) out["name"] = *m.name;
  return out;
}

}  // namespace

http::Headers openai_headers(const std::string& api_key, const std::optional<std::string>& organization) {
  http::Headers headers;
  headers.push_back({"authorization", "Bearer " + api_key, true});
  if (organization) headers.push_back({"OpenAI-Organization", *organization, false});
  return headers;
}

Json build_openai_chat_body(std::string_view model, const std::vector<Message>& messages,
                            const core::ChatOptions& options, bool stream) {
  Json body = Json::object();
  body["model"] = std::string(model);
  Json list = Json::array();
  for (const auto& m : messages) list.push_back(message_json(m));
  body["messages"] = std::move(list);
  body["stream"] = stream;
  if (options.temperature) body["temperature"] = widen(*options.temperature);
  if (options.top_p) body["top_p"] = widen(*options.top_p);
  if (options.max_tokens) body["max_tokens"] = *options.max_tokens;
  if (options.stop) body["stop"] = *options.stop;
  if (options.seed) body["seed"] = *options.seed;
  if (!options.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : options.tools) {
      tools.push_back({{"type", "function"},
                       {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}});
    }
    body["tools"] = std::move(tools);
  }
  if (options.response_format) body["response_format"] = *options.response_format;
  if (options.tool_choice) body["tool_choice"] = *options.tool_choice;
  return body;
}

namespace {

// The body as the tree's dump writes it: keys in the same (byte) order, texts
// escaped the same way, nested values and numbers through the tree's own
// dump. A text that is not valid UTF-8 stops it: the tree then fails on it
// with its own message.
class BodyText {
 public:
  explicit BodyText(std::string& out) : w_(out) {}

  bool ok() const noexcept { return ok_; }
  json::Writer& w() noexcept { return w_; }

  BodyText& text(std::string_view s) {
    if (!text::is_valid_utf8(s)) ok_ = false;
    w_.string(s);
    return *this;
  }
  BodyText& tree(const Json& v) {
    w_.raw(v.dump());
    return *this;
  }
  BodyText& text_field(std::string_view key, std::string_view s) {
    w_.key(key);
    return text(s);
  }
  BodyText& tree_field(std::string_view key, const Json& v) {
    w_.key(key);
    return tree(v);
  }

  void message(const Message& m) {
    w_.begin_object();
    w_.key("content");
    if (!all_text(m)) {
      content_parts(m);
    } else if (m.content.size() == 1) {
      text(m.content.front().as_text()->text);
    } else {
      text(core::message_text(m));
    }
    if (m.name) text_field("name", *m.name);
    w_.key("role").string(core::role_name(m.role));
    if (m.tool_call_id) text_field("tool_call_id", *m.tool_call_id);
    if (!m.tool_calls.empty()) {
      w_.key("tool_calls").begin_array();
      for (const auto& call : m.tool_calls) {
        w_.begin_object().key("function").begin_object();
        text_field("arguments", compact(call.arguments)).text_field("name", call.name);
        w_.end_object();
        text_field("id", call.id);
        w_.key("type").string("function").end_object();
      }
      w_.end_array();
    }
    w_.end_object();
  }

 private:
  void content_parts(const Message& m) {
    w_.begin_array();
    for (const auto& part : m.content) {
      if (const auto* t = part.as_text()) {
        w_.begin_object();
        text_field("text", t->text);
        w_.key("type").string("text").end_object();
      } else if (const auto* img = part.as_image()) {
        w_.begin_object().key("image_url").begin_object();
        text_field("url", image_url(img->source));
        w_.end_object().key("type").string("image_url").end_object();
      }
    }
    w_.end_array();
  }

  json::Writer w_;
  bool ok_ = true;
};

}  // namespace

std::optional<std::string> write_openai_chat_body(std::string_view model, const std::vector<Message>& messages,
                                                  const core::ChatOptions& options, bool stream) {
  std::string out;
  out.reserve(256 + 128 * messages.size());
  BodyText b(out);
  json::Writer& w = b.w();
  try {
    w.begin_object();
    if (options.max_tokens) w.key("max_tokens").u64(*options.max_tokens);
    w.key("messages").begin_array();
    for (const auto& m : messages) b.message(m);
    w.end_array();
    b.text_field("model", model);
    if (options.response_format) b.tree_field("response_format", *options.response_format);
    if (options.seed) w.key("seed").u64(*options.seed);
    if (options.stop) {
      w.key("stop").begin_array();
      for (const auto& s : *options.stop) b.text(s);
      w.end_array();
    }
    w.key("stream").boolean(stream);
    if (options.temperature) b.tree_field("temperature", widen(*options.temperature));
    if (options.tool_choice) b.tree_field("tool_choice", *options.tool_choice);
    if (!options.tools.empty()) {
      w.key("tools").begin_array();
      for (const auto& t : options.tools) {
        w.begin_object().key("function").begin_object();
        b.text_field("description", t.description).text_field("name", t.name).tree_field("parameters", t.parameters);
        w.end_object().key("type").string("function").end_object();
      }
      w.end_array();
    }
    if (options.top_p) b.tree_field("top_p", widen(*options.top_p));
    w.end_object();
  } catch (const Json::exception&) {
    return std::nullopt;  // a nested value the tree cannot write: its own path says why
  }
  if (!b.ok()) return std::nullopt;
  return out;
}

core::FinishReason openai_finish_reason(std::string_view reason) noexcept {
  if (reason == "stop") return core::FinishReason::Stop;
  if (reason == "length") return core::FinishReason::Length;
  if (reason == "tool_calls" || reason == "function_call") return core::FinishReason::ToolCalls;
  if (reason == "content_filter") return core::FinishReason::ContentFilter;
  return core::FinishReason::Other;
}

namespace {

template <class P>
core::TokenUsage read_usage(const P& usage) {
  core::TokenUsage u;
  u.prompt = count_u32(member(usage, "prompt_tokens"));
  u.completion = count_u32(member(usage, "completion_tokens"));
  u.total = count_u32(member(usage, "total_tokens"));
  return u;
}

// The two forms a chunk comes in: the tree (a member is a pointer) and the
// flat value (a member is an optional node).
const Json* first_element(const Json* array) { return &(*array)[0]; }
DocMember first_element(const DocMember& array) { return *array->elements().begin(); }
const Json& elements_of(const Json* array) { return *array; }
json::Doc::Elements elements_of(const DocMember& array) { return array->elements(); }

}  // namespace

namespace {

std::string owned(const std::string* s) { return *s; }
std::string owned(const std::optional<std::string_view>& s) { return std::string(*s); }

// Either form of the reply: the tree, or the flat value read straight from
// the reply text.
template <class V>
core::ChatResponse read_chat_reply(const V& reply, std::string_view model) {
  const auto choices = member(reply, "choices");
  if (!choices || !choices->is_array() || choices->empty()) throw Error::provider("missing choices");
  const auto first = first_element(choices);
  const auto message = member(first, "message");
  if (!message) throw Error::provider("missing message");

  core::ChatResponse out;
  out.model = std::string(model);
  out.message.role = core::Role::Assistant;
  if (const auto content = string_at(member(message, "content")); content && !content->empty())
    out.message.content.push_back(ContentPart::text(owned(content)));

  if (const auto calls = member(message, "tool_calls"); calls && calls->is_array()) {
    for (const auto& call : elements_of(calls)) {
      const auto id = string_at(member(call, "id"));
      const auto function = member(call, "function");
      if (!id || !function || !function->is_object()) continue;
      const auto fname = string_at(member(function, "name"));
      const auto args = string_at(member(function, "arguments"));
      if (!fname || !args) continue;
      out.message.tool_calls.push_back(core::ToolCall{owned(id), owned(fname), parse_or_null(*args)});
    }
  }

  const auto reason = string_at(member(first, "finish_reason"));
  out.finish_reason = reason ? openai_finish_reason(*reason) : core::FinishReason::Stop;
  out.usage = read_usage(member(reply, "usage"));
  return out;
}

}  // namespace

core::ChatResponse parse_openai_chat_reply(const Json& reply, std::string_view model) {
  return read_chat_reply(reply, model);
}

core::ChatResponse parse_openai_chat_reply(const http::ReplyJson& reply, std::string_view model) {
  if (const auto* doc = std::get_if<json::Doc>(&reply)) return read_chat_reply(doc->root(), model);
  return read_chat_reply(std::get<Json>(reply), model);
}

template <class V>
void OpenAiStreamState::take_chunk(const V& chunk, std::vector<ChatStreamEvent>& out) {
  if (!chunk.is_object()) return;
  // Compatible servers report a failure in the middle of a stream as a chunk
  // holding only "error"; it must not end the stream as a success.
  if (const auto error = member(chunk, "error"); error && !error->is_null() && !member(chunk, "choices"))
    throw Error::provider("stream error: " + describe_service_error(*error));

  const auto choices = member(chunk, "choices");
  decltype(first_element(choices)) choice{};
  if (choices && choices->is_array() && !choices->empty()) choice = first_element(choices);
  if (choice) {
    const auto delta = member(choice, "delta");
    if (delta && delta->is_object()) {
      if (const auto content = string_at(member(delta, "content")); content && !content->empty()) {
        http::append_streamed(text_, *content, streamed_);
        out.push_back(ChatStreamEvent::Delta{std::string(*content)});
      }
      if (const auto calls = member(delta, "tool_calls"); calls && calls->is_array()) {
        for (const auto& element : elements_of(calls)) {
          std::uint64_t index = index_u64(member(element, "index")).value_or(0);
          if (index >= calls_.size() + kMaxIndexGap || index >= kMaxToolCalls)
            throw Error::provider(fmt::format("stream: tool call index {} out of range", index));
          while (calls_.size() <= index) {
            calls_.push_back(core::ToolCall{{}, {}, nullptr});
            args_.emplace_back();
          }
          ChatStreamEvent::ToolCallDelta ev;
          ev.index = static_cast<std::uint32_t>(index);
          if (element.is_object()) {
            const auto id = string_at(member(element, "id"));
            const auto function = member(element, "function");
            const auto fname = string_at(member(function, "name"));
            const auto fargs = string_at(member(function, "arguments"));
            if (id && !id->empty()) calls_[index].id = *id;
            if (fname && !fname->empty()) calls_[index].name = *fname;
            if (fargs) http::append_streamed(args_[index], *fargs, streamed_);
            if (id) ev.id = std::string(*id);
            if (fname) ev.name = std::string(*fname);
            if (fargs) ev.arguments_delta = std::string(*fargs);
          }
          out.push_back(std::move(ev));
        }
      }
    }
    if (const auto reason = string_at(member(choice, "finish_reason")))
      finish_ = openai_finish_reason(*reason);
  }
  if (const auto usage = member(chunk, "usage")) usage_ = read_usage(usage);
}

void OpenAiStreamState::on_chunk(const Json& chunk, std::vector<ChatStreamEvent>& out) { take_chunk(chunk, out); }

void OpenAiStreamState::on_chunk_doc(const DocNode& chunk, std::vector<ChatStreamEvent>& out) {
  take_chunk(chunk, out);
}

core::ChatResponse OpenAiStreamState::finish() {
  settle_arguments(calls_, args_);
  args_.clear();
  return take_response(usage_, finish_);
}

namespace {

http::ServicePost chat_post(const OpenAiChatConfig& config) {
  http::ServicePost post;
  post.url = http::join_url(config.base_url, "/chat/completions");
  post.headers = openai_headers(config.api_key, config.organization);
  return post;
}

}  // namespace

asio::awaitable<http::StreamResponse> OpenAiChatModel::send(const Json& body) const {
  http::ServicePost post = chat_post(config_);
  co_return co_await http::send_json(client_, std::move(post), body, config_.model, config_.on_request);
}

asio::awaitable<http::StreamResponse> OpenAiChatModel::send_written(std::string body) const {
  http::ServicePost post = chat_post(config_);
  post.headers.push_back({"content-type", "application/json", false});
  co_return co_await http::send_bytes(client_, std::move(post), std::move(body));
}

asio::awaitable<http::StreamResponse> OpenAiChatModel::send(const std::vector<Message>& messages,
                                                            const core::ChatOptions& options, bool stream) const {
  // A hook observes the tree; without one the body is written straight from
  // the messages.
  std::optional<std::string> written;
  if (!config_.on_request) written = write_openai_chat_body(config_.model, messages, options, stream);
  if (written) co_return co_await send_written(std::move(*written));
  Json body = build_openai_chat_body(config_.model, messages, options, stream);
  co_return co_await send(body);
}

asio::awaitable<core::ChatResponse> OpenAiChatModel::invoke(std::vector<Message> messages,
                                                            const core::ChatOptions& options) const {
  http::trace_invoke(kTarget, "openai invoke", config_.model);
  http::StreamResponse reply = co_await send(messages, options, false);
  const http::ReplyJson doc = co_await http::read_json_doc(reply);
  co_return parse_openai_chat_reply(doc, config_.model);
}

asio::awaitable<core::ChatStreamPtr> OpenAiChatModel::stream(std::vector<Message> messages,
                                                             const core::ChatOptions& options) const {
  http::StreamResponse reply = co_await send(messages, options, true);
  // Not an event stream: it fails as an invoke fails on the same reply.
  if (auto type = http::declared_non_event_stream(reply)) {
    const Json doc = co_await http::read_json(reply);
    parse_openai_chat_reply(doc, config_.model);
    throw http::not_an_event_stream(*type);
  }
  StreamReply source{std::move(reply), http::secrets_of(chat_post(config_).headers),
                     [model = config_.model](const Json& whole) { parse_openai_chat_reply(whole, model); }};
  co_return json_chat_stream(std::move(source), kStreamRules, OpenAiStreamState(config_.model),
                             &OpenAiStreamState::on_chunk, &OpenAiStreamState::on_chunk_doc);
}

}  // namespace qv::providers::openai
