#include "tools-utils/openai_error.hpp"

#include <fmt/format.h>

#include "json/reader.hpp"
#include "text/unicode.hpp"

namespace qv::tools {

namespace {

std::string read_body(json::Reader& r) {
  std::string message;
  json::FieldSet f{"message", "code"};
  auto code = [&] { (void)r.optional_string(); };  // checked, not kept
  r.record(
      "struct OpenAiErrorBody",
      [&](json::MapAccess& m) {
        while (auto key = m.next_key()) {
          switch (f.claim(*key)) {
            case 0: message = r.string(); break;
            case 1: code(); break;
            default: r.skip();
          }
        }
        f.require(0);
      },
      [&](json::SeqAccess& s) {
        if (!s.next()) throw json::invalid_length(0, "struct OpenAiErrorBody with 2 elements");
        message = r.string();
        if (s.next()) code();
      });
  return message;
}

}  // namespace

std::optional<std::string> decode_openai_error_message(std::string_view body) {
  try {
    json::TextReader r(body);
    std::string message;
    json::FieldSet f{"error"};
    r.record(
        "struct OpenAiError",
        [&](json::MapAccess& m) {
          while (auto key = m.next_key()) {
            if (f.claim(*key) == 0) message = read_body(r);
            else r.skip();
          }
          f.require(0);
        },
        [&](json::SeqAccess& s) {
          if (!s.next()) throw json::invalid_length(0, "struct OpenAiError with 1 element");
          message = read_body(r);
        });
    r.finish();
    return message;
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}

qv::Error openai_error(std::string_view tool, int status, std::string_view body) {
  auto message = decode_openai_error_message(body);
  return qv::Error::provider(
      fmt::format("{} {}: {}", tool, status, message ? std::move(*message) : text::to_utf8_lossy(body)));
}

}  // namespace qv::tools
