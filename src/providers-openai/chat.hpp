// Chat Completions client (POST {base_url}/chat/completions), also used for
// every OpenAI-compatible server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/model.hpp"
#include "http/client.hpp"
#include "http/service.hpp"
#include "providers-common/service_client.hpp"
#include "providers-common/wire.hpp"

namespace qv::providers::openai {

namespace asio = boost::asio;
using Json = nlohmann::json;

struct OpenAiChatConfig {
  std::string api_key;   // bearer token; may be empty (local servers)
  std::string base_url;  // version path included; "/chat/completions" is appended as is
  std::string model;
  std::optional<std::string> organization;  // "OpenAI-Organization" header when set
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  http::OnRequestHook on_request;  // null: none
};

// The bearer token and, when set, the "OpenAI-Organization" header.
http::Headers openai_headers(const std::string& api_key, const std::optional<std::string>& organization);

// The request body of one call; `stream` is the body's stream flag.
Json build_openai_chat_body(std::string_view model, const std::vector<core::Message>& messages,
                            const core::ChatOptions& options, bool stream);

// The same body as compact JSON text, byte for byte what the tree's dump
// gives; none when the tree's dump would fail (a text that is not UTF-8).
std::optional<std::string> write_openai_chat_body(std::string_view model, const std::vector<core::Message>& messages,
                                                  const core::ChatOptions& options, bool stream);

// The first choice of a whole reply. Throws Error::provider("missing choices")
// or ("missing message").
core::ChatResponse parse_openai_chat_reply(const Json& reply, std::string_view model);
core::ChatResponse parse_openai_chat_reply(const http::ReplyJson& reply, std::string_view model);

// "stop" → Stop, "length" → Length, "tool_calls"/"function_call" → ToolCalls,
// "content_filter" → ContentFilter, any other text → Other.
core::FinishReason openai_finish_reason(std::string_view reason) noexcept;

// The running state of one stream: fed one decoded chunk at a time, it
// appends the events the chunk gives and finally builds the whole response.
class OpenAiStreamState : public StreamStateBase {
 public:
  // A tool-call index may run ahead of the entries seen so far by at most
  // this much, and stays below kMaxToolCalls: a peer must not make the list
  // grow without bound (small steps of at most the gap add up too).
  static constexpr std::uint64_t kMaxIndexGap = 64;
  static constexpr std::uint64_t kMaxToolCalls = 1024;

  using StreamStateBase::StreamStateBase;

  // Throws Error::provider for a tool-call index out of range.
  void on_chunk(const Json& chunk, std::vector<core::ChatStreamEvent>& out);
  // The same chunk as a flat value.
  void on_chunk_doc(const DocNode& chunk, std::vector<core::ChatStreamEvent>& out);
  core::ChatResponse finish();

 private:
  template <class V>
  void take_chunk(const V& chunk, std::vector<core::ChatStreamEvent>& out);

  std::vector<std::string> args_;  // the arguments text of each call
};

class OpenAiChatModel final : public ServiceChatModel<OpenAiChatModel, OpenAiChatConfig> {
 public:
  using ServiceClient::ServiceClient;

  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message> messages,
                                             const core::ChatOptions& options) const override;
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message> messages,
                                              const core::ChatOptions& options) const override;

  // Hook, POST, status check; the 2xx reply with its body unread.
  asio::awaitable<http::StreamResponse> send(const Json& body) const;

 private:
  asio::awaitable<http::StreamResponse> send(const std::vector<core::Message>& messages,
                                             const core::ChatOptions& options, bool stream) const;
  asio::awaitable<http::StreamResponse> send_written(std::string body) const;
};

}  // namespace qv::providers::openai
