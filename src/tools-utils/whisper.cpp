#include "tools-utils/whisper.hpp"

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "error/error.hpp"
#include "fs/sandbox.hpp"
#include "json/reader.hpp"
#include "rt/blocking.hpp"
#include "text/unicode.hpp"
#include "tools-utils/filesystem.hpp"
#include "tools-utils/helpers.hpp"
#include "tools-utils/http_tool.hpp"
#include "tools-utils/openai_error.hpp"

namespace qv::tools {

using core::Json;

namespace {

struct WhisperArgs {
  std::string audio_path;
  std::optional<std::string> language, prompt, response_format;
};

WhisperArgs read_args(const Json& value) {
  json::ValueReader r(value);
  WhisperArgs a;
  json::FieldSet f{"audio_path", "language", "prompt", "response_format"};
  auto opt = [&](std::optional<std::string>& out) {
    if (r.take_null()) out.reset();
    else out = r.string();
  };
  r.record(
      "struct WhisperArgs",
      [&](json::MapAccess& m) {
        while (auto key = m.next_key()) {
          switch (f.claim(*key)) {
            case 0: a.audio_path = r.string(); break;
            case 1: opt(a.language); break;
            case 2: opt(a.prompt); break;
            case 3: opt(a.response_format); break;
            default: r.skip();
          }
        }
        f.require(0);
      },
      [&](json::SeqAccess& s) {
        if (!s.next()) throw json::invalid_length(0, "struct WhisperArgs with 4 elements");
        a.audio_path = r.string();
        for (auto* o : {&a.language, &a.prompt, &a.response_format}) {
          if (!s.next()) break;
          opt(*o);
        }
      });
  return a;
}

}  // namespace

std::string_view audio_content_type(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string ext = text::ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  if (ext == "mp3" || ext == "mpga" || ext == "mpeg") return "audio/mpeg";
  if (ext == "m4a" || ext == "mp4") return "audio/mp4";
  if (ext == "wav") return "audio/wav";
  if (ext == "ogg") return "audio/ogg";
  if (ext == "flac") return "audio/flac";
  if (ext == "webm") return "audio/webm";
  return "application/octet-stream";
}

std::string disposition_filename(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

WhisperTranscribeTool::WhisperTranscribeTool(WhisperConfig config)
    : config_(std::make_shared<const WhisperConfig>(std::move(config))),
      client_(build_tool_client("whisper", config_->timeout, kToolBodyLimit)) {
  std::error_code ec;
  root_ = std::filesystem::canonical(config_->sandbox_root, ec);
  if (ec || !std::filesystem::is_directory(root_))
    throw qv::Error::other(fmt::format("whisper build: sandbox_root {}: {}", config_->sandbox_root,
                                       ec ? ec.message() : std::string("not a directory")));
}

core::ToolSchema WhisperTranscribeTool::schema() const {
  Json params = {
      {"type", "object"},
      {"properties",
       {{"audio_path",
         {{"type", "string"},
          {"description", "Local filesystem path to the audio file (mp3, m4a, wav, mpeg, mpga, ogg, flac, webm)."}}},
        {"language",
         {{"type", "string"},
          {"description", "Optional ISO-639-1 language code. Improves accuracy when the recording language is known."}}},
        {"prompt",
         {{"type", "string"},
          {"description",
           "Optional transcript-style hint. Useful for biasing the recognizer toward domain vocabulary or "
           "recovering from a prior chunk's tail."}}},
        {"response_format",
         {{"type", "string"},
          {"enum", {"json", "text", "verbose_json"}},
          {"description", "Defaults to json. verbose_json includes timestamps."}}}}},
      {"required", {"audio_path"}}};
  return {"whisper_transcribe",
          "Transcribe an audio file to text using a Whisper-compatible endpoint. Pass `audio_path` (local file path). "
          "Optional: `language` (ISO-639-1 like \"en\"), `prompt` (transcript-style hint to bias the recognizer), "
          "`response_format` (\"json\" | \"text\" | \"verbose_json\"). Returns the transcribed text.",
          std::move(params)};
}

asio::awaitable<Json> WhisperTranscribeTool::call(Json arguments) const {
  const WhisperArgs args = decode_args("whisper", [&] { return read_args(arguments); });
  const WhisperConfig& cfg = *config_;
  const std::string& shown_path = args.audio_path;
  const std::filesystem::path path = fs::sandbox_resolve_path(root_, args.audio_path);
  const std::uint64_t cap = cfg.max_file_size_bytes;
  ReadResult file;
  try {
    file = co_await rt::blocking(&read_regular_file, root_, path, cap);
  } catch (const FileReadError& e) {
    using Stage = FileReadError::Stage;
    if (e.stage == Stage::TooLarge)
      throw qv::Error::invalid_input(
          fmt::format("whisper: file {} is {} bytes (cap {}); refusing to upload", shown_path, e.size, cap));
    const std::string why = e.stage == Stage::NotRegular ? std::string("not a regular file")
                                                         : std::system_category().message(e.os_error);
    throw qv::Error::invalid_input(fmt::format("whisper read {}: {}", shown_path, why));
  } catch (const qv::InternalFault&) {
    throw qv::Error::invalid_input(fmt::format("whisper read {}: background task failed", shown_path));
  }

  std::string name = std::filesystem::path(args.audio_path).filename().native();
  if (name.empty() || !text::is_valid_utf8(name)) name = "audio";
  const std::string_view content_type = audio_content_type(name);
  // Unpredictable, so no file content can end the upload early.
  const std::string boundary = "----quorvanewhisper" + crypto::hex_lower(crypto::random_bytes(16));

  std::string body;
  body.reserve(file.bytes.size() + 1024);
  body += "--" + boundary + "\r\n";
  body += fmt::format("Content-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n",
                      disposition_filename(name), content_type);
  body += file.bytes;
  body += "\r\n";
  multipart_part_header(boundary, body, "model", cfg.model);
  if (args.language) multipart_part_header(boundary, body, "language", *args.language);
  if (args.prompt) multipart_part_header(boundary, body, "prompt", *args.prompt);
  if (args.response_format) multipart_part_header(boundary, body, "response_format", *args.response_format);
  body += "--" + boundary + "--\r\n";

  http::Request req;
  req.method = "POST";
  req.url = endpoint(cfg.base_url, "/audio/transcriptions");
  req.headers.push_back({"authorization", "Bearer " + cfg.api_key, true});
  req.headers.push_back({"content-type", "multipart/form-data; boundary=" + boundary});
  req.body = std::move(body);
  auto reply = co_await send_step(client_, std::move(req), "whisper");
  const int status = reply.status();
  const std::string text = text::to_utf8_lossy(co_await read_body_step(reply, "whisper"));
  if (status < 200 || status > 299) throw openai_error("whisper", status, text);

  const std::string format = args.response_format.value_or("json");
  if (format == "text") co_return Json(text);
  Json parsed;
  try {
    parsed = json::parse(text);
  } catch (const json::JsonError& e) {
    throw qv::Error::other(fmt::format("whisper parse json: {}", e.what()));
  }
  if (format == "json" && parsed.is_object())
    if (auto it = parsed.find("text"); it != parsed.end() && it->is_string()) co_return *it;
  co_return parsed;
}

}  // namespace qv::tools
