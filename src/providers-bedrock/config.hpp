// What every Bedrock runtime request shares: the configurations, the
// endpoint of a region, the model id in the path, and the signed POST.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/model.hpp"
#include "crypto/sigv4.hpp"
#include "http/client.hpp"
#include "http/service.hpp"
#include "providers-common/wire.hpp"

namespace qv::providers::bedrock {

namespace asio = boost::asio;
using Json = nlohmann::json;

// Tracing target of the Bedrock requests.
inline constexpr std::string_view kTraceTarget = "quorvane_providers_bedrock";

// Both chat models (InvokeModel and Converse) are built from this.
struct BedrockChatConfig {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;  // "" is a present, empty token
  std::string region;
  std::string model_id;  // also the model's name
  std::optional<std::string> endpoint_override;  // base URL in place of the regional endpoint
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  http::OnRequestHook on_request;  // null: none
  std::uint32_t max_tokens = 4096;  // when a call sets none
};

// Stores `hook` in the configuration, replacing any hook already there.
BedrockChatConfig bedrock_config_with_on_request(BedrockChatConfig config, http::OnRequestHook hook);

enum class BedrockEmbedFormat : std::uint8_t { Titan, Cohere };

struct BedrockEmbedderConfig {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  std::string region;
  std::string model_id;
  std::size_t dimensions = 0;
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::optional<std::string> endpoint_override;
  BedrockEmbedFormat format = BedrockEmbedFormat::Titan;
  std::size_t max_concurrency = 8;  // Titan requests in flight per embed_documents; 0 counts as 1
  bool normalize = true;
  std::string cohere_input_type_document = "search_document";
  std::string cohere_input_type_query = "search_query";
};

struct BedrockEndpoint {
  std::string base_url;  // no trailing "/", no user info
  std::string host;      // authority of base_url, as the Host header carries it
  std::string scheme;    // lower case; empty when the override is no URL
  bool loopback = false;  // the host is a loopback one
};

// The regional runtime endpoint, or the override; every trailing "/" removed.
BedrockEndpoint bedrock_endpoint(std::string_view region, const std::optional<std::string>& endpoint_override);

// ASCII letters, digits and "-._~/" stay; every other byte becomes %XX.
std::string encode_model_id(std::string_view model_id);

// Where and as whom one request goes.
struct BedrockTarget {
  crypto::AwsCredentials credentials;
  std::string region;
  std::string model_id;
  std::optional<std::string> endpoint_override;
};
BedrockTarget target_of(const BedrockChatConfig& config);
BedrockTarget target_of(const BedrockEmbedderConfig& config);

// The DEBUG event emitted between signing and sending; none for `message`
// empty. `with_host` adds the endpoint host as a field.
struct BedrockTrace {
  std::string_view message;
  bool with_host = false;
};

// Serialises `body`, signs it (Signature Version 4, service "bedrock") with a
// fresh clock reading and POSTs it to "/model/{id}{suffix}". Returns the
// reply once its head is in, whatever its status. Credentials go only over
// https, or plain http to a loopback host. Throws Error::provider("send: {}")
// when nothing could be sent or no reply head came back.
asio::awaitable<http::StreamResponse> bedrock_signed_send(const http::Client& client, const BedrockTarget& target,
                                                          std::string_view suffix, const Json& body,
                                                          BedrockTrace trace);

// The JSON operations: bedrock_signed_send, then the status check (429 is
// Error::rate_limited; other non-2xx Error::provider("{prefix}{status}
// {reason}: {body}")) and the whole reply decoded as JSON ("decode: {}").
asio::awaitable<Json> bedrock_signed_post(const http::Client& client, const BedrockTarget& target,
                                          std::string_view suffix, const Json& body,
                                          std::string_view status_prefix, BedrockTrace trace);

// The streaming operations' status step: returns on 2xx, otherwise reads the
// body text (a failed read gives "") and throws
// Error::provider("{prefix}{status} {reason}: {text}"), 429 included.
asio::awaitable<void> check_stream_status(http::StreamResponse& reply, std::string_view status_prefix,
                                          const http::Secrets& secrets);

// The target's credentials, kept out of error texts.
http::Secrets secrets_of(const BedrockTarget& target);

}  // namespace qv::providers::bedrock
