#include "providers-bedrock/config.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/error.hpp"
#include "http/body_text.hpp"
#include "http/status.hpp"
#include "json/writer.hpp"
#include "trace/trace.hpp"

namespace qv::providers::bedrock {
namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The host name of an authority: user info, port and IPv6 brackets removed.
std::string host_name(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    return lower_ascii(authority.substr(1, close == std::string_view::npos ? authority.npos : close - 1));
  }
  if (auto colon = authority.find(':'); colon != std::string_view::npos) authority = authority.substr(0, colon);
  return lower_ascii(authority);
}

bool is_loopback(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted-decimal form.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// Credentials and signatures go only over TLS, except to a local test peer.
bool transport_allowed(std::string_view base_url, std::string_view host) {
  const auto sep = base_url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = lower_ascii(base_url.substr(0, sep));
  if (scheme == "https") return true;
  return scheme == "http" && is_loopback(host_name(host));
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
  std::string base = endpoint_override ? *endpoint_override : fmt::format("https://bedrock-runtime.{}.amazonaws.com", region);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string_view rest = base;
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) rest.remove_prefix(sep + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  // User info never reaches the Host header, and must not reach a trace.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return {base, std::string(authority)};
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

  if (!transport_allowed(endpoint.base_url, endpoint.host)) {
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
  co_await http::check_status(reply, prefix);
  co_return co_await http::read_json(reply);
}

asio::awaitable<void> check_stream_status(http::StreamResponse& reply, std::string_view status_prefix) {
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
  throw Error::provider(fmt::format("{}{}: {}", prefix, http::status_line(status), text));
}

}  // namespace qv::providers::bedrock
