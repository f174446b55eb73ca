#include "tools-utils/tts.hpp"

#include <sys/stat.h>

#include <cstring>

#include <fmt/format.h>

#include "error/error.hpp"
#include "fs/sandbox.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "rt/blocking.hpp"
#include "tools-utils/helpers.hpp"
#include "tools-utils/http_tool.hpp"
#include "tools-utils/openai_error.hpp"

namespace qv::tools {

using core::Json;

namespace {

struct TtsArgs {
  std::string text, voice, output_path;
  std::optional<std::string> format;
  std::optional<float> speed;
  std::optional<std::string> model;
};

TtsArgs read_args(const Json& value) {
  json::ValueReader r(value);
  TtsArgs a;
  json::FieldSet f{"text", "voice", "output_path", "format", "speed", "model"};
  auto speed = [&]() -> std::optional<float> {
    if (r.take_null()) return std::nullopt;
    return r.f32();
  };
  auto field = [&](std::size_t i) {
    switch (i) {
      case 0: a.text = r.string(); break;
      case 1: a.voice = r.string(); break;
      case 2: a.output_path = r.string(); break;
      case 3: a.format = r.optional_string(); break;
      case 4: a.speed = speed(); break;
      case 5: a.model = r.optional_string(); break;
      default: r.skip();
    }
  };
  r.record(
      "struct TtsArgs",
      [&](json::MapAccess& m) {
        while (auto key = m.next_key()) field(f.claim(*key));
        for (std::size_t i = 0; i < 3; ++i) f.require(i);
      },
      [&](json::SeqAccess& s) {
        for (std::size_t i = 0; i < 6 && s.next(); ++i) field(i);
        if (s.count() < 3) throw json::invalid_length(s.count(), "struct TtsArgs with 6 elements");
      });
  return a;
}

void write_audio(std::filesystem::path root, std::filesystem::path path, std::string bytes, fs::WriteMode mode) {
  fs::write_file(root, path, bytes, mode);
}

}  // namespace

TtsAudioTool::TtsAudioTool(TtsConfig config)
    : config_(std::make_shared<const TtsConfig>(std::move(config))),
      client_(build_tool_client("tts", config_->timeout, kMediaBodyLimit)) {
  std::error_code ec;
  root_ = std::filesystem::canonical(config_->output_dir, ec);
  if (ec) throw qv::Error::other(fmt::format("tts build: output_dir {}: {}", config_->output_dir, ec.message()));
}

core::ToolSchema TtsAudioTool::schema() const {
  core::ToolSchema s;
  s.name = "tts_speak";
  s.description =
      "Synthesize speech from text using a TTS-compatible endpoint and write the audio file to disk. Required: "
      "`text` (what to say), `voice` (\"alloy\" | \"echo\" | \"fable\" | \"onyx\" | \"nova\" | \"shimmer\"), "
      "`output_path` (local file path where the audio file will be written). Optional: `format` (mp3 default; "
      "opus|aac|flac|wav|pcm), `speed` (0.25-4.0, default 1.0), `model` (`tts-1` faster/cheap, `tts-1-hd` higher "
      "fidelity). Returns `{audio_path, format, size_bytes}`.";
  s.parameters = Json{
      {"type", "object"},
      {"properties",
       {{"text", {{"type", "string"}, {"description", "What to say. Max 4096 chars by default."}}},
        {"voice", {{"type", "string"}, {"enum", {"alloy", "echo", "fable", "onyx", "nova", "shimmer"}}}},
        {"output_path",
         {{"type", "string"},
          {"description",
           "Local filesystem path where the audio file will be written. Parent dir must exist. The tool refuses to "
           "overwrite existing files unless the path explicitly ends with the extension matching `format`."}}},
        {"format", {{"type", "string"}, {"enum", {"mp3", "opus", "aac", "flac", "wav", "pcm"}}}},
        {"speed", {{"type", "number"}, {"minimum", 0.25}, {"maximum", 4.0}}},
        {"model", {{"type", "string"}, {"enum", {"tts-1", "tts-1-hd"}}}}}},
      {"required", Json::array({"text", "voice", "output_path"})}};
  return s;
}

asio::awaitable<Json> TtsAudioTool::call(Json arguments) const {
  const TtsArgs args = decode_args("tts", [&] { return read_args(arguments); });
  const TtsConfig& cfg = *config_;
  if (args.text.empty()) throw qv::Error::invalid_input("tts: text must be non-empty");
  if (args.text.size() > cfg.max_text_len)
    throw qv::Error::invalid_input(fmt::format(
        "tts: text length {} > cap {} (configurable via TtsConfig::with_max_text_len)", args.text.size(),
        cfg.max_text_len));
  const std::string format = args.format.value_or("mp3");
  const std::string model = args.model.value_or(cfg.model);

  // The model picks the path: it must stay beneath the root, and an existing
  // file is replaced only through a path with the format's extension.
  const std::filesystem::path target = fs::sandbox_resolve_path(root_, args.output_path);
  const bool may_replace = args.output_path.ends_with("." + format);
  const auto mode = may_replace ? fs::WriteMode::Replace : fs::WriteMode::CreateNew;
  if (!may_replace && fs::exists_beneath(root_, target, false))
    throw qv::Error::other(fmt::format("tts write {}: {}", args.output_path, std::strerror(EEXIST)));

  Json body{{"model", model}, {"voice", args.voice}, {"input", args.text}, {"response_format", format}};
  if (args.speed) body["speed"] = json::f32_value(*args.speed);

  auto reply = co_await post_json(client_, endpoint(cfg.base_url, "/audio/speech"), &cfg.api_key, body, "tts");
  if (!reply.ok()) throw openai_error("tts", reply.status, reply.body);
  std::string audio = std::move(reply.body);

  const std::size_t size = audio.size();
  try {
    co_await rt::blocking(&write_audio, root_, target, std::move(audio), mode);
  } catch (const std::system_error& e) {
    throw qv::Error::other(fmt::format("tts write {}: {}", args.output_path, e.code().message()));
  } catch (const qv::InternalFault&) {
    throw qv::Error::other(fmt::format("tts write {}: background task failed", args.output_path));
  }
  co_return Json{{"audio_path", args.output_path}, {"format", format}, {"size_bytes", size}};
}

}  // namespace qv::tools
