#include "loaders/gmail.hpp"

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "http/url.hpp"
#include "html/html.hpp"
#include "loaders/service.hpp"
#include "loaders/web.hpp"
#include "text/unicode.hpp"

namespace qv::loaders {

using namespace service;

std::optional<std::string> decode_base64url_text(std::string_view data) {
  std::string packed;
  packed.reserve(data.size());
  for (char32_t c : text::code_points(data))
    if (!text::is_white_space(c)) text::append_utf8(packed, c);
  std::optional<std::string> bytes =
      crypto::base64_decode(packed, crypto::Base64Alphabet::UrlSafe, crypto::Base64Padding::Forbidden);
  if (!bytes) bytes = crypto::base64_decode(packed, crypto::Base64Alphabet::UrlSafe, crypto::Base64Padding::Required);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> find_body_part(const nlohmann::json& part, std::string_view mime_type) {
  if (!part.is_object()) return std::nullopt;
  if (string_of(part, "mimeType") == mime_type) {
    if (const json::Value* data = at(part, {"body", "data"}); data && data->is_string())
      if (auto text = decode_base64url_text(data->get_ref<const std::string&>())) return text;
  }
  if (const json::Value* parts = member(part, "parts"); parts && parts->is_array())
    for (const json::Value& child : *parts)
      if (auto found = find_body_part(child, mime_type)) return found;
  return std::nullopt;
}

std::string find_header(const nlohmann::json& headers, std::string_view name) {
  if (!headers.is_array()) return {};
  for (const json::Value& h : headers) {
    const json::Value* n = member(h, "name");
    const json::Value* v = member(h, "value");
    if (n && n->is_string() && v && v->is_string() && text::ascii_iequal(n->get_ref<const std::string&>(), name))
      return v->get<std::string>();
  }
  return {};
}

namespace {

std::optional<Document> message_document(const GmailConfig& c, const json::Value& msg) {
  const json::Value* id = member(msg, "id");
  if (!id || !id->is_string()) return std::nullopt;
  const std::string message_id = id->get<std::string>();
  const std::string thread_id = string_of(msg, "threadId");
  const std::string snippet = string_of(msg, "snippet");
  std::string labels;
  if (const json::Value* ids = member(msg, "labelIds"); ids && ids->is_array())
    for (const json::Value& l : *ids)
      if (l.is_string()) {
        if (!labels.empty()) labels += ',';
        labels += l.get_ref<const std::string&>();
      }
  static const json::Value kNone;
  const json::Value* headers = at(msg, {"payload", "headers"});
  if (!headers) headers = &kNone;
  const std::string from = find_header(*headers, "From"), to = find_header(*headers, "To"),
                    subject = find_header(*headers, "Subject"), date = find_header(*headers, "Date");

  std::string body;
  if (c.include_body) {
    if (const json::Value* payload = member(msg, "payload"); payload && payload->is_object()) {
      if (auto plain = find_body_part(*payload, "text/plain"))
        body = std::move(*plain);
      else if (auto html = find_body_part(*payload, "text/html"))
        body = html::decode_html_entities(html::html_to_text(*html, true));
    }
  }
  if (body.empty()) body = snippet;

  Document d;
  d.content = subject.empty() ? body : fmt::format("# {}\n\n{}", subject, body);
  const std::string doc_id = fmt::format("gmail:{}/{}", c.user_id, message_id);
  d.id = doc_id;
  d.metadata["message_id"] = message_id;
  if (!thread_id.empty()) d.metadata["thread_id"] = thread_id;
  if (!from.empty()) d.metadata["from"] = from;
  if (!to.empty()) d.metadata["to"] = to;
  if (!subject.empty()) d.metadata["subject"] = subject;
  if (!date.empty()) d.metadata["date"] = date;
  if (!labels.empty()) d.metadata["labels"] = labels;
  d.metadata["snippet"] = snippet;
  d.metadata["source"] = doc_id;
  return d;
}

}  // namespace

std::vector<Document> GmailLoader::load() const {
  const GmailConfig& c = config_;
  CappedList docs(c.max_messages);
  // A cap of 0 asks for nothing.
  if (docs.full()) return docs.take();
  const Session session = Session::open(c.timeout, std::nullopt, {{"authorization", "Bearer " + c.access_token, true}});
  const std::string root(http::strip_trailing_slashes(c.base_url));
  const std::string user = path_segment(c.user_id);
  std::optional<std::string> token;
  for (;;) {
    std::string url = fmt::format("{}/gmail/v1/users/{}/messages?maxResults=100", root, user);
    if (c.query) url += "&q=" + percent_encode(*c.query);
    if (token) url += "&pageToken=" + percent_encode(*token);
    const json::Value page = session.get_json(
        url, [](const std::string& status, const std::string& body) {
          return fmt::format("gmail messages.list {}: {}", status, body);
        });
    std::vector<std::string> ids;
    if (const json::Value* msgs = member(page, "messages"); msgs && msgs->is_array())
      for (const json::Value& m : *msgs)
        if (const json::Value* id = member(m, "id"); id && id->is_string()) ids.push_back(id->get<std::string>());
    token.reset();
    if (const json::Value* next = member(page, "nextPageToken");
        next && next->is_string() && !next->get_ref<const std::string&>().empty())
      token = next->get<std::string>();

    for (const std::string& id : ids) {
      const std::string get_url = fmt::format("{}/gmail/v1/users/{}/messages/{}?format={}", root, user,
                                              path_segment(id), c.include_body ? "full" : "metadata");
      const json::Value msg = session.get_json(get_url, [&](const std::string& status, const std::string& body) {
        return fmt::format("gmail messages.get {} {}: {}", id, status, body);
      });
      if (auto d = message_document(c, msg))
        if (docs.push(std::move(*d))) return docs.take();
    }
    if (!token) return docs.take();
  }
}

}  // namespace qv::loaders
