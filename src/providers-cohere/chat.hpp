// Cohere chat client, version 2 (POST {base_url}/v2/chat).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/model.hpp"
#include "http/client.hpp"
#include "http/service.hpp"
#include "providers-common/service_client.hpp"

namespace qv::providers::cohere {

namespace asio = boost::asio;
using Json = nlohmann::json;

struct CohereChatConfig {
  std::string api_key;
  std::string base_url;  // trailing '/' removed, then "/v2/chat"
  std::string model;
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  http::OnRequestHook on_request;
};

Json build_cohere_chat_body(std::string_view model, const std::vector<core::Message>& messages,
                            const core::ChatOptions& options, bool stream);

// Throws Error::provider("cohere: missing `message`").
core::ChatResponse parse_cohere_chat_reply(std::string_view model, const Json& reply);

// The running state of one stream.
class CohereStreamState : public StreamStateBase {
 public:
  using StreamStateBase::StreamStateBase;

  void on_event(const Json& event, std::vector<core::ChatStreamEvent>& out);
  core::ChatResponse finish();

 private:
  std::vector<std::string> args_;  // the arguments text of each call
};

// The headers of every Cohere request: bearer key (sensitive), accept and
// the JSON content type.
http::Headers cohere_headers(const std::string& api_key);

class CohereChatModel final : public ServiceChatModel<CohereChatModel, CohereChatConfig> {
 public:
  using ServiceClient::ServiceClient;

  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message> messages,
                                             const core::ChatOptions& options) const override;
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message> messages,
                                              const core::ChatOptions& options) const override;

  asio::awaitable<http::StreamResponse> send(const Json& body) const;
};

}  // namespace qv::providers::cohere
