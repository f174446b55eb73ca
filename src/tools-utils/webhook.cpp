#include "tools-utils/webhook.hpp"

#include <fmt/format.h>

#include "error/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "text/unicode.hpp"
#include "tools-utils/helpers.hpp"
#include "tools-utils/http_tool.hpp"

namespace qv::tools {

using core::Json;

namespace {

struct WebhookArgs {
  std::string message;
  std::optional<std::string> username;
};

WebhookArgs read_args(const Json& value) {
  json::ValueReader r(value);
  WebhookArgs a;
  json::FieldSet f{"message", "username"};
  r.record(
      "struct WebhookArgs",
      [&](json::MapAccess& m) {
        while (auto key = m.next_key()) {
          switch (f.claim(*key)) {
            case 0: a.message = r.string(); break;
            case 1: a.username = r.optional_string(); break;
            default: r.skip();
          }
        }
        f.require(0);
      },
      [&](json::SeqAccess& s) {
        if (!s.next()) throw json::invalid_length(0, "struct WebhookArgs with 2 elements");
        a.message = r.string();
        if (s.next()) a.username = r.optional_string();
      });
  return a;
}

}  // namespace

std::string truncate_body(std::string_view text) {
  if (text.size() <= 512) return std::string(text);
  return std::string(cut_at_char(text, 512)) + "...";
}

WebhookTool::WebhookTool(WebhookConfig config)
    : config_(std::make_shared<const WebhookConfig>(std::move(config))),
      client_(build_tool_client("webhook", config_->timeout, kToolBodyLimit)) {}

core::ToolSchema WebhookTool::schema() const {
  core::ToolSchema s;
  s.name = config_->name;
  s.description = config_->description;
  if (config_->preset == WebhookPreset::Generic) {
    s.parameters = Json{{"type", "object"},
                        {"properties",
                         {{"message",
                           {{"type", "string"},
                            {"description",
                             "FULL JSON body (as a string) for the webhook endpoint. Must be valid JSON \u2014 this "
                             "tool forwards it verbatim as the POST body."}}}}},
                        {"required", Json::array({"message"})}};
  } else {
    s.parameters =
        Json{{"type", "object"},
             {"properties",
              {{"message", {{"type", "string"}, {"description", "Text to send. Keep under ~2000 chars."}}},
               {"username", {{"type", "string"}, {"description", "Optional sender display name."}}}}},
             {"required", Json::array({"message"})}};
  }
  return s;
}

asio::awaitable<Json> WebhookTool::call(Json arguments) const {
  const WebhookArgs args = decode_args("webhook", [&] { return read_args(arguments); });
  if (args.message.empty()) throw qv::Error::invalid_input("webhook: message must be non-empty");
  const WebhookConfig& cfg = *config_;
  Json body;
  switch (cfg.preset) {
    case WebhookPreset::Slack:
    case WebhookPreset::Discord:
      body = Json::object();
      body[cfg.preset == WebhookPreset::Slack ? "text" : "content"] = args.message;
      if (args.username) body["username"] = *args.username;
      break;
    case WebhookPreset::Generic:
      try {
        body = json::parse(args.message);
      } catch (const json::JsonError& e) {
        throw qv::Error::invalid_input(fmt::format("webhook generic: body not valid JSON: {}", e.what()));
      }
      break;
  }

  auto reply = co_await post_json(client_, cfg.url, nullptr, body, "webhook");
  const std::string text = truncate_body(text::to_utf8_lossy(reply.body));
  if (!reply.ok()) throw qv::Error::provider(fmt::format("webhook {}: {}", reply.status, text));
  co_return Json{{"status_code", static_cast<unsigned>(reply.status)}, {"body", text}};
}

}  // namespace qv::tools
