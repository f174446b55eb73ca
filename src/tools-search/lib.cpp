#include "tools-search/lib.hpp"

#include <fmt/format.h>

#include "error/error.hpp"
#include "http/status.hpp"
#include "http/url.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "providers-common/wire.hpp"
#include "text/unicode.hpp"

namespace qv::search {

namespace {

using providers::string_or_empty;

constexpr std::size_t kMaxResults = 20;

std::size_t result_count(const Json& args) {
  auto it = args.find("max_results");
  if (it == args.end()) return 5;
  if (it->is_number_unsigned()) return std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1, kMaxResults);
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()), 1, kMaxResults);
  return 5;
}

const std::string& query_of(const Json& args, std::string_view tool) {
  if (args.is_object())
    if (auto it = args.find("query"); it != args.end() && it->is_string()) return it->get_ref<const std::string&>();
  throw qv::Error::invalid_input(fmt::format("{}: missing `query`", tool));
}

Json search_schema(const char* description) {
  Json params = {{"type", "object"},
                 {"properties",
                  {{"query", {{"type", "string"}, {"description", "Search query."}}},
                   {"max_results",
                    {{"type", "integer"},
                     {"description", "Max number of results to return (default 5, max 20)."},
                     {"default", 5}}}}},
                 {"required", {"query"}}};
  return params;
}

std::string base(std::string_view url) { return std::string(http::strip_trailing_slashes(url)); }

Json record(std::string title, std::string url, std::string snippet) {
  return Json{{"title", std::move(title)}, {"url", std::move(url)}, {"snippet", std::move(snippet)}};
}

asio::awaitable<http::StreamResponse> send(const http::Client& client, http::Request req, std::string_view step) {
  try {
    co_return co_await client.send_streaming(std::move(req));
  } catch (const http::HttpError& e) {
    throw qv::Error::other(fmt::format("{} send: {}", step, e.text()));
  }
}

// The body of a failing status; a body that cannot be read counts as empty.
asio::awaitable<std::string> error_body(http::StreamResponse& reply) {
  try {
    co_return text::to_utf8_lossy(co_await reply.read_all());
  } catch (const http::HttpError&) {
    co_return std::string();
  }
}

asio::awaitable<Json> read_json(http::StreamResponse& reply, std::string_view read_step, std::string_view parse_step) {
  std::string bytes;
  try {
    bytes = co_await reply.read_all();
  } catch (const http::HttpError& e) {
    throw qv::Error::other(fmt::format("{}: {}", read_step, e.text()));
  }
  try {
    co_return json::parse(text::to_utf8_lossy(bytes));
  } catch (const json::JsonError& e) {
    throw qv::Error::other(fmt::format("{}: {}", parse_step, e.what()));
  }
}

asio::awaitable<void> fail_on_status(http::StreamResponse& reply, std::string_view step) {
  const int status = reply.status();
  if (status >= 200 && status <= 299) co_return;
  const std::string body = co_await error_body(reply);
  throw qv::Error::other(fmt::format("{} {}: {}", step, http::status_line(status), body));
}

const Json* array_member(const Json& v, std::string_view key) {
  const Json* m = providers::member(v, key);
  return m && m->is_array() ? m : nullptr;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<Json> ddg_topic_to_result(const Json& topic) {
  const std::string* url = providers::string_at(topic, "FirstURL");
  if (!url || url->empty()) return std::nullopt;
  const std::string text = string_or_empty(topic, "Text");
  const auto cut = text.find(" - ");
  if (cut == std::string::npos) return record(text, *url, text);
  return record(text.substr(0, cut), *url, text.substr(cut + 3));
}

http::Client search_client(std::chrono::nanoseconds timeout) {
  http::ClientConfig cc;
  cc.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  cc.max_body_bytes = std::size_t{16} << 20;
  try {
    return http::Client::create(std::move(cc));
  } catch (const http::HttpError& e) {
    throw qv::Error::other(fmt::format("http build: {}", e.text()));
  }
}

// ---- Brave ----

BraveSearchTool::BraveSearchTool(BraveSearchConfig config)
    : config_(std::move(config)), client_(search_client(config_.timeout)) {}

core::ToolSchema BraveSearchTool::schema() const {
  return {"web_search", "Search the public web via Brave Search. Returns title, url, and snippet for the top results.",
          search_schema(nullptr)};
}

asio::awaitable<Json> BraveSearchTool::call(Json arguments) const {
  const std::string& query = query_of(arguments, "brave_search");
  const std::size_t n = result_count(arguments);
  http::Request req;
  req.url = fmt::format("{}/res/v1/web/search?q={}&count={}", base(config_.base_url), percent_encode(query), n);
  req.headers.push_back({"accept", "application/json"});
  req.headers.push_back({"x-subscription-token", config_.api_key, true});
  auto reply = co_await send(client_, std::move(req), "brave");
  if (reply.status() == 429) {
    co_await error_body(reply);
    throw qv::Error::rate_limited();
  }
  co_await fail_on_status(reply, "brave");
  const Json body = co_await read_json(reply, "brave decode", "brave decode");
  Json results = Json::array();
  const Json* web = providers::member(body, "web");
  if (const Json* list = web ? array_member(*web, "results") : nullptr)
    for (const auto& item : *list) {
      if (results.size() >= n) break;
      results.push_back(
          record(string_or_empty(item, "title"), string_or_empty(item, "url"), string_or_empty(item, "description")));
    }
  co_return Json{{"results", std::move(results)}};
}

// ---- Tavily ----

TavilySearchTool::TavilySearchTool(TavilyConfig config)
    : config_(std::move(config)), client_(search_client(config_.timeout)) {}

core::ToolSchema TavilySearchTool::schema() const {
  return {"web_search", "Search the public web via Tavily. Returns title, url, and snippet for the top results.",
          search_schema(nullptr)};
}

asio::awaitable<Json> TavilySearchTool::call(Json arguments) const {
  const std::string& query = query_of(arguments, "tavily_search");
  const std::size_t n = result_count(arguments);
  http::Request req;
  req.method = "POST";
  req.url = base(config_.base_url) + "/search";
  req.headers.push_back({"content-type", "application/json"});
  req.body = json::dump_compact(
      Json{{"api_key", config_.api_key}, {"query", query}, {"max_results", n}, {"search_depth", config_.search_depth}});
  auto reply = co_await send(client_, std::move(req), "tavily");
  co_await fail_on_status(reply, "tavily");
  const Json body = co_await read_json(reply, "tavily decode", "tavily decode");
  Json results = Json::array();
  if (const Json* list = array_member(body, "results"))
    for (const auto& item : *list) {
      if (results.size() >= n) break;
      results.push_back(
          record(string_or_empty(item, "title"), string_or_empty(item, "url"), string_or_empty(item, "content")));
    }
  co_return Json{{"results", std::move(results)}};
}

// ---- DuckDuckGo ----

DuckDuckGoSearchTool::DuckDuckGoSearchTool(DuckDuckGoConfig config)
    : config_(std::move(config)), client_(search_client(config_.timeout)) {}

core::ToolSchema DuckDuckGoSearchTool::schema() const {
  return {"web_search",
          "Search the public web via DuckDuckGo's Instant Answer API (no API key required). Best for definitions, "
          "encyclopedic queries, and disambiguation. For deep web search, prefer BraveSearch or TavilySearch.",
          search_schema(nullptr)};
}

asio::awaitable<Json> DuckDuckGoSearchTool::call(Json arguments) const {
  const std::string& query = query_of(arguments, "duckduckgo_search");
  const std::size_t n = result_count(arguments);
  http::Request req;
  req.url = fmt::format("{}/?q={}&format=json&no_html=1&no_redirect=1&skip_disambig=1", base(config_.base_url),
                        percent_encode(query));
  req.headers.push_back({"user-agent", "quorvane/0.1"});
  auto reply = co_await send(client_, std::move(req), "ddg");
  co_await fail_on_status(reply, "ddg");
  const Json body = co_await read_json(reply, "ddg body", "ddg decode");
  Json results = Json::array();
  results.get_ref<Json::array_t&>().reserve(n);
  const std::string abstract = string_or_empty(body, "AbstractText");
  const std::string abstract_url = string_or_empty(body, "AbstractURL");
  if (!abstract.empty() && !abstract_url.empty()) {
    const std::string* heading = providers::string_at(body, "Heading");
    results.push_back(record(heading ? *heading : std::string("Summary"), abstract_url, abstract));
  }
  auto add = [&](const Json& topic) {
    if (results.size() >= n) return;
    if (auto r = ddg_topic_to_result(topic)) results.push_back(std::move(*r));
  };
  if (const Json* topics = array_member(body, "RelatedTopics"))
    for (const auto& t : *topics) {
      if (results.size() >= n) break;
      if (const Json* group = array_member(t, "Topics")) {
        for (const auto& inner : *group) add(inner);
      } else {
        add(t);
      }
    }
  co_return Json{{"results", std::move(results)}};
}

// ---- Tavily extract ----

TavilyExtractTool::TavilyExtractTool(TavilyConfig config)
    : config_(std::move(config)), client_(search_client(config_.timeout)) {}

core::ToolSchema TavilyExtractTool::schema() const {
  Json params = {
      {"type", "object"},
      {"properties",
       {{"urls",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description", "URLs to extract (1-20). Supply the URLs from web_search results."}}},
        {"extract_depth",
         {{"type", "string"},
          {"enum", {"basic", "advanced"}},
          {"description",
           "`basic` is faster/cheaper; `advanced` pulls more complete text for JS-heavy pages. Default: basic."}}}}},
      {"required", {"urls"}}};
  return {"web_extract",
          "Fetch full article text from a list of URLs via Tavily /extract. Use after `web_search` to read the top "
          "results rather than relying on snippets.",
          std::move(params)};
}

asio::awaitable<Json> TavilyExtractTool::call(Json arguments) const {
  const Json* urls_arg = providers::member(arguments, "urls");
  std::vector<std::string> urls;
  if (urls_arg && urls_arg->is_string()) {
    urls.push_back(urls_arg->get<std::string>());
  } else if (urls_arg && urls_arg->is_array()) {
    for (const auto& u : *urls_arg)
      if (u.is_string() && urls.size() < kMaxResults) urls.push_back(u.get<std::string>());
  } else {
    throw qv::Error::invalid_input("tavily_extract: missing `urls` (expected array of strings)");
  }
  if (urls.empty()) throw qv::Error::invalid_input("tavily_extract: `urls` is empty");
  const std::string* depth = providers::string_at(arguments, "extract_depth");

  http::Request req;
  req.method = "POST";
  req.url = base(config_.base_url) + "/extract";
  req.headers.push_back({"content-type", "application/json"});
  req.body = json::dump_compact(
      Json{{"api_key", config_.api_key}, {"urls", urls}, {"extract_depth", depth ? *depth : std::string("basic")}});
  auto reply = co_await send(client_, std::move(req), "tavily extract");
  co_await fail_on_status(reply, "tavily extract");
  const Json body = co_await read_json(reply, "tavily extract decode", "tavily extract decode");
  Json results = Json::array();
  if (const Json* list = array_member(body, "results"))
    for (const auto& item : *list) {
      std::string content;
      if (item.is_object() && item.contains("raw_content")) content = string_or_empty(item, "raw_content");
      else content = string_or_empty(item, "content");
      results.push_back({{"url", string_or_empty(item, "url")}, {"content", std::move(content)}});
    }
  Json failed = Json::array();
  if (const Json* list = array_member(body, "failed_results"))
    for (const auto& item : *list) {
      const std::string* err = providers::string_at(item, "error");
      failed.push_back({{"url", string_or_empty(item, "url")}, {"error", err ? *err : std::string("unknown")}});
    }
  co_return Json{{"results", std::move(results)}, {"failed_results", std::move(failed)}};
}

}  // namespace qv::search
