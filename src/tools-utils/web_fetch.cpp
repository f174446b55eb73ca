#include "tools-utils/web_fetch.hpp"

#include <fmt/format.h>

#include "error/error.hpp"
#include "http/status.hpp"
#include "json/reader.hpp"
#include "html/html.hpp"
#include "text/unicode.hpp"
#include "tools-utils/helpers.hpp"
#include "tools-utils/http_tool.hpp"

namespace qv::tools {

using core::Json;

namespace {

// At most this much of an error page goes into the error text.
constexpr std::size_t kErrorTextBytes = 1024;

struct FetchArgs {
  std::string url;
  std::optional<std::size_t> max_chars;
};

FetchArgs read_args(const Json& value) {
  json::ValueReader r(value);
  FetchArgs a;
  json::FieldSet f{"url", "max_chars"};
  auto max_chars = [&] {
    if (r.take_null()) a.max_chars.reset();
    else a.max_chars = static_cast<std::size_t>(r.unsigned_int(SIZE_MAX, "usize"));
  };
  r.record(
      "struct FetchArgs",
      [&](json::MapAccess& m) {
        while (auto key = m.next_key()) {
          switch (f.claim(*key)) {
            case 0: a.url = r.string(); break;
            case 1: max_chars(); break;
            default: r.skip();
          }
        }
        f.require(0);
      },
      [&](json::SeqAccess& s) {
        if (!s.next()) throw json::invalid_length(0, "struct FetchArgs with 2 elements");
        a.url = r.string();
        if (s.next()) max_chars();
      });
  return a;
}

}  // namespace

WebFetchTool::WebFetchTool(WebFetchConfig config)
    : config_(std::make_shared<const WebFetchConfig>(std::move(config))),
      client_(build_tool_client("web_fetch", config_->timeout, kToolBodyLimit, config_->user_agent)) {}

core::ToolSchema WebFetchTool::schema() const {
  core::ToolSchema s;
  s.name = "web_fetch";
  s.description =
      "Fetch a URL and return its clean text content (HTML tags / scripts / styles / nav-boilerplate stripped). "
      "Use for known-good static pages (docs, README, Wikipedia). For JS-heavy sites, prefer `web_extract` "
      "(Tavily) if available.";
  s.parameters = Json{
      {"type", "object"},
      {"properties",
       {{"url", {{"type", "string"}, {"description", "Absolute URL (http/https)."}}},
        {"max_chars",
         {{"type", "integer"},
          {"description", "Optional cap on returned text length. 0 = no cap. Default ~16K chars."}}}}},
      {"required", Json::array({"url"})}};
  return s;
}

asio::awaitable<Json> WebFetchTool::call(Json arguments) const {
  const FetchArgs args = decode_args("web_fetch", [&] { return read_args(arguments); });
  if (!args.url.starts_with("http://") && !args.url.starts_with("https://"))
    throw qv::Error::invalid_input("web_fetch: `url` must start with http:// or https://");

  http::Request req;
  req.url = args.url;
  auto reply = co_await send_step(client_, std::move(req), "web_fetch");
  const int status = reply.status();
  if (status < 200 || status > 299) {
    std::string text;
    try {
      // A few bytes more, so a character cut by the read is dropped whole.
      text = text::to_utf8_lossy(co_await reply.read_prefix(kErrorTextBytes + 4));
    } catch (const http::HttpError&) {
      text.clear();
    }
    throw qv::Error::other(
        fmt::format("web_fetch {}: {}", http::status_line(status), cut_at_char(text, kErrorTextBytes)));
  }
  const std::string page = text::to_utf8_lossy(co_await read_body_step(reply, "web_fetch", " decode"));
  std::string text = html::html_to_text(page, config_->strip_boilerplate);

  const std::size_t cap = args.max_chars.value_or(config_->default_max_chars);
  bool truncated = false;
  if (cap > 0 && text.size() > cap) {
    text.resize(cut_at_char(text, cap).size());
    truncated = true;
  }
  const std::size_t count = text.size();
  co_return Json{{"char_count", count}, {"text", std::move(text)}, {"truncated", truncated}, {"url", args.url}};
}

}  // namespace qv::tools
