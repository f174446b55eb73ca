#include "tools-utils/gmail_send.hpp"

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "error/error.hpp"
#include "http/status.hpp"
#include "json/reader.hpp"
#include "text/unicode.hpp"
#include "tools-utils/helpers.hpp"
#include "tools-utils/http_tool.hpp"

namespace qv::tools {

using core::Json;

namespace {

struct SendArgs {
  std::string to, subject, body;
  std::optional<std::string> cc, bcc, reply_to, from;
};

SendArgs read_args(const Json& value) {
  json::ValueReader r(value);
  SendArgs a;
  json::FieldSet f{"to", "subject", "body", "cc", "bcc", "reply_to", "from"};
  auto opt = [&](std::optional<std::string>& out) {
    if (r.take_null()) out.reset();
    else out = r.string();
  };
  r.record(
      "struct SendArgs",
      [&](json::MapAccess& m) {
        while (auto key = m.next_key()) {
          switch (f.claim(*key)) {
            case 0: a.to = r.string(); break;
            case 1: a.subject = r.string(); break;
            case 2: a.body = r.string(); break;
            case 3: opt(a.cc); break;
            case 4: opt(a.bcc); break;
            case 5: opt(a.reply_to); break;
            case 6: opt(a.from); break;
            default: r.skip();
          }
        }
        f.require(0);
        f.require(1);
        f.require(2);
      },
      [&](json::SeqAccess& s) {
        std::string* required[] = {&a.to, &a.subject, &a.body};
        for (std::size_t i = 0; i < 3; ++i) {
          if (!s.next()) throw json::invalid_length(i, "struct SendArgs with 7 elements");
          *required[i] = r.string();
        }
        std::optional<std::string>* optional[] = {&a.cc, &a.bcc, &a.reply_to, &a.from};
        for (auto* o : optional) {
          if (!s.next()) break;
          opt(*o);
        }
      });
  return a;
}

void no_line_break(std::string_view field, const std::string* value) {
  if (value && value->find_first_of("\r\n") != std::string::npos)
    throw qv::Error::invalid_input(fmt::format("gmail_send: `{}` must not contain a line break", field));
}

bool has_8bit(std::string_view s) {
  for (unsigned char c : s)
    if (c > 127) return true;
  return false;
}

}  // namespace

std::string gmail_message_text(const MailFields& m) {
  std::string out;
  out.reserve(m.body.size() + 256);
  auto line = [&](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  line("From", m.from);
  line("To", m.to);
  if (m.cc) line("Cc", *m.cc);
  if (m.bcc) line("Bcc", *m.bcc);
  if (m.reply_to) line("Reply-To", *m.reply_to);
  line("Subject", m.subject);
  out += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n";
  out += has_8bit(m.body) ? "Content-Transfer-Encoding: 8bit\r\n" : "Content-Transfer-Encoding: 7bit\r\n";
  out += "\r\n";
  out += m.body;
  return out;
}

GmailSendTool::GmailSendTool(GmailConfig config)
    : config_(std::make_shared<const GmailConfig>(std::move(config))),
      client_(build_tool_client("gmail_send", config_->timeout, kToolBodyLimit)) {}

core::ToolSchema GmailSendTool::schema() const {
  auto prop = [](const char* description) {
    Json p = {{"type", "string"}};
    if (description) p["description"] = description;
    return p;
  };
  Json params = {{"type", "object"},
                 {"properties",
                  {{"to", prop("Recipient address(es), comma-separated.")},
                   {"subject", prop(nullptr)},
                   {"body", prop("Plain-text body.")},
                   {"cc", prop("Optional CC address(es).")},
                   {"bcc", prop("Optional BCC address(es).")},
                   {"reply_to", prop("Optional Reply-To address.")},
                   {"from", prop("Optional override for the From address.")}}},
                 {"required", {"to", "subject", "body"}}};
  return {"gmail_send",
          "Send an email via Gmail. Provide `to`, `subject`, and `body`. Optional `cc`, `bcc`, `reply_to`. Returns "
          "the sent message id.",
          std::move(params)};
}

asio::awaitable<Json> GmailSendTool::call(Json arguments) const {
  SendArgs args = decode_args("gmail_send", [&] { return read_args(arguments); });
  const GmailConfig& cfg = *config_;
  if (text::trim(args.to).empty()) throw qv::Error::invalid_input("gmail_send: `to` cannot be empty");
  no_line_break("from", args.from ? &*args.from : nullptr);
  no_line_break("to", &args.to);
  no_line_break("cc", args.cc ? &*args.cc : nullptr);
  no_line_break("bcc", args.bcc ? &*args.bcc : nullptr);
  no_line_break("reply_to", args.reply_to ? &*args.reply_to : nullptr);
  no_line_break("subject", &args.subject);
  // The account's configured sender is fixed; the model may repeat it but
  // not replace it.
  if (cfg.from_addr && args.from && *args.from != *cfg.from_addr)
    throw qv::Error::invalid_input("gmail_send: `from` must match the configured sender");

  MailFields m;
  m.from = args.from ? *args.from : cfg.from_addr.value_or(std::string("me"));
  m.to = std::move(args.to);
  m.subject = std::move(args.subject);
  m.body = std::move(args.body);
  m.cc = std::move(args.cc);
  m.bcc = std::move(args.bcc);
  m.reply_to = std::move(args.reply_to);
  const std::string raw = crypto::base64_encode(gmail_message_text(m), crypto::Base64Alphabet::UrlSafe,
                                                crypto::Base64Padding::Forbidden);

  const std::string url = endpoint(cfg.base_url.value_or(std::string(kGmailApiBase)), "/gmail/v1/users/me/messages/send");
  Json payload = Json::object();
  payload["raw"] = raw;
  auto reply = co_await post_json(client_, url, &cfg.access_token, payload, "gmail_send");
  if (!reply.ok())
    throw qv::Error::other(fmt::format("gmail_send {}: {}", http::status_line(reply.status), text::to_utf8_lossy(reply.body)));
  Json answer;
  try {
    answer = json::parse(reply.body);
  } catch (const json::JsonError& e) {
    throw qv::Error::other(fmt::format("gmail_send decode: {}", e.what()));
  }
  Json out = Json::object();
  out["id"] = std::string();
  out["thread_id"] = std::string();
  if (answer.is_object()) {
    if (auto it = answer.find("id"); it != answer.end() && it->is_string()) out["id"] = *it;
    if (auto it = answer.find("threadId"); it != answer.end() && it->is_string()) out["thread_id"] = *it;
  }
  co_return out;
}

}  // namespace qv::tools
