#include "tools-utils/http_request.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "error/error.hpp"
#include "http/url.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "text/unicode.hpp"
#include "tools-utils/helpers.hpp"
#include "tools-utils/http_tool.hpp"

namespace qv::tools {

using core::Json;

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct ParsedUrl {
  std::string scheme, host, full;
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// `url` parsed once, relative to `base` when given; the same text is then
// both checked and requested.
std::optional<ParsedUrl> parse_url(const std::string& url, const std::string* base) {
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  if (base && curl_url_set(u.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto full = url_part(u.get(), CURLUPART_URL);
  if (!scheme || !full) return std::nullopt;
  // A URL without a host (file:///x) parses; it matches no listed host.
  return ParsedUrl{std::move(*scheme), url_part(u.get(), CURLUPART_HOST).value_or(""), std::move(*full)};
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_|~`").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

bool usable_value(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

}  // namespace

static http::Client make_client(std::chrono::nanoseconds timeout) {
  http::ClientConfig cc;
  cc.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  cc.follow_redirects = false;  // followed in call(), each hop checked
  cc.max_body_bytes = kToolBodyLimit;
  try {
    return http::Client::create(std::move(cc));
  } catch (const http::HttpError& e) {
    throw qv::Error::other(fmt::format("http build: {}", e.text()));
  }
}

HttpRequestTool::HttpRequestTool(HttpRequestConfig config)
    : config_(std::move(config)), client_(make_client(config_.timeout)) {}

core::ToolSchema HttpRequestTool::schema() const {
  std::string methods;
  for (const auto& m : config_.allowed_methods) {
    if (!methods.empty()) methods += ", ";
    methods += m;
  }
  Json params = {
      {"type", "object"},
      {"properties",
       {{"method", {{"type", "string"}, {"description", "HTTP method (GET/POST/etc)."}}},
        {"url", {{"type", "string"}, {"description", "Full URL."}}},
        {"headers",
         {{"type", "object"}, {"description", "Optional header map."}, {"additionalProperties", {{"type", "string"}}}}},
        {"body", {{"description", "Optional JSON request body (for POST/PUT/PATCH)."}}}}},
      {"required", {"method", "url"}}};
  return {"http_request",
          fmt::format("Make an HTTP request. Allowed methods: {}. Returns {{status, headers, body}}. Body is parsed "
                      "as JSON when possible.",
                      methods),
          std::move(params)};
}

void HttpRequestTool::check_target(const std::string& url, const std::string& shown_url) const {
  auto parsed = parse_url(url, nullptr);
  const bool web = parsed && (parsed->scheme == "http" || parsed->scheme == "https");
  if (config_.allowed_hosts.empty()) return;
  bool listed = false;
  if (parsed)
    for (const auto& h : config_.allowed_hosts) listed = listed || (!parsed->host.empty() && text::ascii_iequal(h, parsed->host));
  if (!listed || !web) throw qv::Error::invalid_input(fmt::format("http_request: host not in allowlist (url={})", shown_url));
}

asio::awaitable<Json> HttpRequestTool::call(Json arguments) const {
  const std::string* method_arg = string_member(arguments, "method");
  if (!method_arg) throw qv::Error::invalid_input("http_request: missing `method`");
  const std::string method = text::to_upper(*method_arg);
  if (!config_.allowed_methods.contains(method))
    throw qv::Error::invalid_input(fmt::format("http_request: method `{}` not in allowlist", method));
  const std::string* url_arg = string_member(arguments, "url");
  if (!url_arg) throw qv::Error::invalid_input("http_request: missing `url`");
  if (!config_.allowed_hosts.empty()) check_target(*url_arg, *url_arg);
  if (!is_token(method)) throw qv::Error::invalid_input("http_request: bad method: invalid HTTP method");

  http::Request req;
  req.method = method;
  req.url = *url_arg;
  bool has_content_type = false;
  if (auto it = arguments.find("headers"); it != arguments.end() && it->is_object())
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) continue;
      has_content_type = has_content_type || text::ascii_iequal(name, "content-type");
      req.headers.push_back({name, value.get<std::string>()});
    }
  if (auto it = arguments.find("body"); it != arguments.end() && !it->is_null()) {
    req.body = json::dump_compact(*it);
    if (!has_content_type) req.headers.push_back({"content-type", "application/json"});
  }

  // Only http and https, on the first request and on every redirect.
  auto first = parse_url(req.url, nullptr);
  if (first && first->scheme != "http" && first->scheme != "https")
    throw qv::Error::other(fmt::format("http_request send: unsupported URL scheme `{}`", first->scheme));
  // The parsed form is what was checked, so it is what is requested.
  if (first) req.url = first->full;

  const std::string first_url = req.url;
  http::StreamResponse reply;
  for (int hop = 0;; ++hop) {
    const std::string current_url = req.url;
    reply = co_await send_step(client_, req, "http_request");
    const int status = reply.status();
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    auto location = redirect ? http::find_header(reply.headers(), "location") : std::nullopt;
    if (!location) break;
    if (hop >= kHttpRequestMaxRedirects)
      throw qv::Error::other("http_request send: too many redirects");
    auto next = parse_url(std::string(*location), &current_url);
    if (!next) throw qv::Error::other("http_request send: bad redirect location");
    if (next->scheme != "http" && next->scheme != "https")
      throw qv::Error::other(fmt::format("http_request send: redirect to unsupported URL scheme `{}`", next->scheme));
    if (!config_.allowed_hosts.empty()) check_target(next->full, next->full);
    if (status == 303 || ((status == 301 || status == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.clear();
      std::erase_if(req.headers, [](const http::Header& h) { return text::ascii_iequal(h.name, "content-type"); });
    }
    // Headers the model set for one origin (credentials, API keys under any
    // name) do not travel to another: once the chain leaves the first
    // origin they are gone for good, as in the loaders' client. Only the
    // type of a body still being sent stays with it.
    if (!http::same_origin(first_url, next->full))
      std::erase_if(req.headers, [&](const http::Header& h) {
        return req.body.empty() || !text::ascii_iequal(h.name, "content-type");
      });
    req.url = next->full;
  }

  Json headers = Json::object();
  for (const auto& h : reply.headers())
    if (usable_value(h.value)) headers[text::ascii_lower(h.name)] = h.value;
  const int status = reply.status();
  const std::string bytes = co_await read_body_step(reply, "http_request", " body");
  std::string text = text::to_utf8_lossy(bytes);
  Json body;
  try {
    body = json::parse(text);
  } catch (const json::JsonError&) {
    body = std::move(text);
  }
  co_return Json{{"status", status}, {"headers", std::move(headers)}, {"body", std::move(body)}};
}

}  // namespace qv::tools
