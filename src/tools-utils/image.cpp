#include "tools-utils/image.hpp"

#include <fmt/format.h>

#include "error/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "text/unicode.hpp"
#include "tools-utils/helpers.hpp"
#include "tools-utils/http_tool.hpp"
#include "tools-utils/openai_error.hpp"

namespace qv::tools {

using core::Json;

namespace {

struct DalleArgs {
  std::string prompt;
  std::optional<std::string> size, quality;
  std::optional<std::uint8_t> n;
  std::optional<std::string> response_format;
};

DalleArgs read_args(const Json& value) {
  json::ValueReader r(value);
  DalleArgs a;
  json::FieldSet f{"prompt", "size", "quality", "n", "response_format"};
  auto field = [&](std::size_t i) {
    switch (i) {
      case 0: a.prompt = r.string(); break;
      case 1: a.size = r.optional_string(); break;
      case 2: a.quality = r.optional_string(); break;
      case 3:
        if (r.take_null()) a.n.reset();
        else a.n = static_cast<std::uint8_t>(r.unsigned_int(255, "u8"));
        break;
      case 4: a.response_format = r.optional_string(); break;
      default: r.skip();
    }
  };
  r.record(
      "struct DalleArgs",
      [&](json::MapAccess& m) {
        while (auto key = m.next_key()) field(f.claim(*key));
        f.require(0);
      },
      [&](json::SeqAccess& s) {
        for (std::size_t i = 0; i < 5 && s.next(); ++i) field(i);
        if (s.count() == 0) throw json::invalid_length(0, "struct DalleArgs with 5 elements");
      });
  return a;
}

}  // namespace

DalleImageTool::DalleImageTool(DalleConfig config)
    : config_(std::make_shared<const DalleConfig>(std::move(config))),
      client_(build_tool_client("dalle", config_->timeout, kMediaBodyLimit)) {}

core::ToolSchema DalleImageTool::schema() const {
  core::ToolSchema s;
  s.name = "image_generate";
  s.description =
      "Generate one or more images from a text prompt using a DALL-E-compatible endpoint. Required: `prompt` "
      "(description of the desired image). Optional: `size` (e.g. \"1024x1024\", \"1024x1792\", \"1792x1024\"), "
      "`quality` (\"standard\" | \"hd\"), `n` (number of images, dall-e-3 enforces 1), `response_format` (\"url\" "
      "returns hosted CDN URLs, default; \"b64_json\" returns base64-encoded PNGs inline). Returns `{images: "
      "[{url|b64_json: ...}, ...]}`.";
  s.parameters = Json{
      {"type", "object"},
      {"properties",
       {{"prompt", {{"type", "string"}}},
        {"size",
         {{"type", "string"},
          {"description", "Output dimensions like \"1024x1024\". DALL-E 3 supports 1024x1024, 1024x1792, 1792x1024."}}},
        {"quality",
         {{"type", "string"}, {"enum", {"standard", "hd"}}, {"description", "DALL-E 3 only. \"hd\" costs ~2x more."}}},
        {"n",
         {{"type", "integer"},
          {"minimum", 1},
          {"maximum", 10},
          {"description", "Number of images. dall-e-3 enforces 1."}}},
        {"response_format",
         {{"type", "string"},
          {"enum", {"url", "b64_json"}},
          {"description",
           "url returns hosted CDN URLs (expire in ~1h). b64_json returns base64 PNGs inline (huge payload)."}}}}},
      {"required", Json::array({"prompt"})}};
  return s;
}

asio::awaitable<Json> DalleImageTool::call(Json arguments) const {
  const DalleArgs args = decode_args("dalle", [&] { return read_args(arguments); });
  const DalleConfig& cfg = *config_;
  Json body{{"model", cfg.model}, {"prompt", args.prompt}};
  if (args.size) body["size"] = *args.size;
  if (args.quality) body["quality"] = *args.quality;
  if (args.n) body["n"] = *args.n;
  if (args.response_format) body["response_format"] = *args.response_format;

  auto reply =
      co_await post_json(client_, endpoint(cfg.base_url, "/images/generations"), &cfg.api_key, body, "dalle");
  const std::string text = text::to_utf8_lossy(reply.body);
  if (!reply.ok()) throw openai_error("dalle", reply.status, text);

  Json parsed;
  try {
    parsed = json::parse(text);
  } catch (const json::JsonError& e) {
    throw qv::Error::other(fmt::format("dalle parse json: {}", e.what()));
  }
  Json images = Json::array();
  if (parsed.is_object())
    if (auto it = parsed.find("data"); it != parsed.end() && it->is_array()) images = std::move(*it);
  co_return Json{{"images", std::move(images)}};
}

}  // namespace qv::tools
