#include "providers-bedrock/config.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/error.hpp"
#include "http/body_text.hpp"
#include "http/status.hpp"
#include "http/url.hpp"
#include "json/writer.hpp"
#include "trace/trace.hpp"

namespace qv::providers::bedrock {
namespace {

// Credentials and signatures go only over TLS, except to a local test peer.
bool transport_allowed(const BedrockEndpoint& endpoint) {
  if (endpoint.scheme == "https") return true;
  return endpoint.scheme == "http" && endpoint.loopback;
}

}  // namespace

BedrockChatConfig bedrock_config_with_on_request(BedrockChatConfig config, http::OnRequestHook hook) {
  config.on_request = std::move(hook);
  return config;
}

BedrockEndpoint bedrock_endpoint(std::string_view region, const std::optional<std::string>& endpoint_override) {
  // The region becomes part of the host: it must not be able to name another one.
  if (!endpoint_override) {
    const bool label = !region.empty() && std::all_of(region.begin(), region.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!label) throw qv::Error::invalid_input("region must hold only letters, digits and hyphens");
  }
  if (!endpoint_override) return {fmt::format("https://bedrock-runtime.{}.amazonaws.com", region),
                                   fmt::format("bedrock-runtime.{}.amazonaws.com", region), "https", false};
  // One parse, the HTTP engine's own, decides the check, the signed host and
  // the request's target alike.
  const std::optional<http::UrlParts> url = http::parse_url(*endpoint_override);
  if (!url) return {};  // refused below like any endpoint without TLS
  if (url->has_query || url->has_fragment) {
    throw qv::Error::invalid_input("endpoint_override must not hold a query or a fragment");
  }
  // User info never reaches the Host header, a trace or the request.
  return {url->base(), url->authority(), url->scheme, http::is_loopback_host(url->host)};
}

// One path segment: a '/' in an ARN is encoded too, so an id can never reach
// another path (dot segments included).
std::string encode_model_id(std::string_view model_id) { return crypto::aws_uri_encode(model_id, true); }

BedrockTarget target_of(const BedrockChatConfig& c) {
  return {{c.access_key_id, c.secret_access_key, c.session_token}, c.region, c.model_id, c.endpoint_override};
}

BedrockTarget target_of(const BedrockEmbedderConfig& c) {
  return {{c.access_key_id, c.secret_access_key, c.session_token}, c.region, c.model_id, c.endpoint_override};
}

namespace {

// Everything up to the send: endpoint, body bytes, signature, trace event.
http::Request signed_request(const BedrockTarget& target, std::string_view suffix, const Json& body,
                             BedrockTrace trace) {
  const BedrockEndpoint endpoint = bedrock_endpoint(target.region, target.endpoint_override);
  const std::string path = fmt::format("/model/{}{}", encode_model_id(target.model_id), suffix);
  std::string bytes = json::dump_compact(body);

  if (!transport_allowed(endpoint)) {
    throw Error::provider("send: refusing to send AWS credentials without TLS: the endpoint must be https "
                          "(plain http only to a loopback host)");
  }

  const auto now = std::chrono::system_clock::now();
  if (now.time_since_epoch().count() < 0) throw InternalFault("system time before Unix epoch");
  const std::string canonical_uri = crypto::aws_uri_encode(path, false);  // the second encoding
  crypto::SigV4Request sr;
  sr.method = "POST";
  sr.host = endpoint.host;
  sr.path = canonical_uri;
  sr.payload = bytes;
  sr.headers = {{"content-type", "application/json"}};
  sr.region = target.region;
  sr.service = "bedrock";
  sr.timestamp = now;
  crypto::SigV4Headers signed_headers = crypto::sigv4_sign(target.credentials, sr);

  if (!trace.message.empty() && trace::enabled(trace::Level::Debug, kTraceTarget)) {
    if (trace.with_host) {
      trace::event(trace::Level::Debug, kTraceTarget, trace.message,
                   {{"model", target.model_id}, {"host", endpoint.host}});
    } else {
      trace::event(trace::Level::Debug, kTraceTarget, trace.message, {{"model", target.model_id}});
    }
  }

  http::Request req;
  req.method = "POST";
  req.url = endpoint.base_url + path;
  req.headers.push_back({"content-type", "application/json", false});
  req.headers.push_back({"authorization", std::move(signed_headers.authorization), true});
  req.headers.push_back({"x-amz-date", std::move(signed_headers.x_amz_date), false});
  req.headers.push_back({"x-amz-content-sha256", std::move(signed_headers.x_amz_content_sha256), false});
  if (signed_headers.x_amz_security_token) {
    req.headers.push_back({"x-amz-security-token", std::move(*signed_headers.x_amz_security_token), true});
  }
  req.body = std::move(bytes);
  return req;
}

}  // namespace

asio::awaitable<http::StreamResponse> bedrock_signed_send(const http::Client& client, const BedrockTarget& target,
                                                          std::string_view suffix, const Json& body,
                                                          BedrockTrace trace) {
  http::Request req = signed_request(target, suffix, body, trace);
  std::optional<http::StreamResponse> reply;
  std::optional<std::string> failure;
  try {
    reply.emplace(co_await client.send_streaming(std::move(req)));
  } catch (const http::HttpError& e) {
    failure = e.text();
  }
  if (failure) throw Error::provider(fmt::format("send: {}", *failure));
  co_return std::move(*reply);
}

asio::awaitable<Json> bedrock_signed_post(const http::Client& client, const BedrockTarget& target,
                                          std::string_view suffix, const Json& body,
                                          std::string_view status_prefix, BedrockTrace trace) {
  const std::string prefix(status_prefix);
  http::StreamResponse reply = co_await bedrock_signed_send(client, target, suffix, body, trace);
  co_await http::check_status(reply, prefix, secrets_of(target));
  co_return co_await http::read_json(reply);
}

http::Secrets secrets_of(const BedrockTarget& target) {
  http::Secrets out{target.credentials.access_key_id, target.credentials.secret_access_key};
  if (target.credentials.session_token) out.push_back(*target.credentials.session_token);
  return out;
}

asio::awaitable<void> check_stream_status(http::StreamResponse& reply, std::string_view status_prefix,
                                          const http::Secrets& secrets) {
  const int status = reply.status();
  if (status >= 200 && status <= 299) co_return;
  const std::string prefix(status_prefix);
  const std::string content_type(reply.header("content-type").value_or(""));
  std::string text;
  try {
    text = http::decode_body_text(co_await reply.read_prefix(http::kErrorBodyLimit), content_type);
  } catch (const http::HttpError&) {
    text.clear();  // an unreadable body counts as empty
  }
  reply = http::StreamResponse();
  throw Error::provider(fmt::format("{}{}: {}", prefix, http::status_line(status), http::redact(std::move(text), secrets)));
}

}  // namespace qv::providers::bedrock
