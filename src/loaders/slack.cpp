#include "loaders/slack.hpp"

#include <fmt/format.h>

#include "http/url.hpp"
#include "loaders/service.hpp"

namespace qv::loaders {

using namespace service;

namespace {

constexpr const char* kTarget = "quorvane_loaders::slack";

// The "ok" convention: an object whose "ok" is true; else the error code.
std::optional<std::string> api_failure(const json::Value& reply) {
  const json::Value* ok = member(reply, "ok");
  if (ok && ok->is_boolean() && ok->get<bool>()) return std::nullopt;
  const json::Value* err = member(reply, "error");
  return err && err->is_string() ? err->get<std::string>() : std::string("unknown");
}

bool has_thread(const json::Value& m) {
  const json::Value* count = member(m, "reply_count");
  if (!count || !count->is_number_integer()) return false;
  if (!count->is_number_unsigned() && count->get<std::int64_t>() <= 0) return false;
  if (count->is_number_unsigned() && count->get<std::uint64_t>() == 0) return false;
  const json::Value* ts = member(m, "ts");
  return ts && ts->is_string();
}

}  // namespace

std::optional<Document> slack_message_to_document(const SlackConfig& c, const nlohmann::json& m) {
  const json::Value* text = member(m, "text");
  if (!text || !text->is_string() || text->get_ref<const std::string&>().empty()) return std::nullopt;
  Document d;
  d.content = text->get<std::string>();
  d.metadata["channel"] = c.channel_id;
  if (const json::Value* u = member(m, "user"); u && u->is_string()) d.metadata["user"] = *u;
  const json::Value* ts = member(m, "ts");
  if (ts && ts->is_string()) {
    d.metadata["ts"] = *ts;
    d.id = fmt::format("{}:{}", c.channel_id, ts->get_ref<const std::string&>());
  }
  if (const json::Value* t = member(m, "type"); t && t->is_string()) d.metadata["type"] = *t;
  if (const json::Value* th = member(m, "thread_ts"); th && th->is_string() && ts && ts->is_string() && *th != *ts)
    d.metadata["thread_ts"] = *th;
  d.metadata["source"] = fmt::format("slack:{}", c.channel_id);
  return d;
}

std::vector<Document> SlackLoader::load() const {
  const SlackConfig& c = config_;
  CappedList docs(c.max_messages);
  if (docs.full()) return docs.take();
  const Session session = Session::open(c.timeout, std::nullopt, {{"authorization", "Bearer " + c.api_key, true}});
  const std::string root(http::strip_trailing_slashes(c.base_url));
  std::optional<std::string> cursor;
  for (;;) {
    std::string url = fmt::format("{}/conversations.history?channel={}&limit=100", root, form_encode(c.channel_id));
    if (cursor) url += "&cursor=" + form_encode(*cursor);
    if (c.oldest) url += "&oldest=" + form_encode(*c.oldest);
    if (c.latest) url += "&latest=" + form_encode(*c.latest);
    const json::Value page = session.get_json(url, [](const std::string& status, const std::string& body) {
      return fmt::format("slack conversations.history {}: {}", status, body);
    });
    if (auto failure = api_failure(page)) throw LoaderError::other("slack conversations.history api: " + *failure);
    cursor.reset();
    if (const json::Value* next = at(page, {"response_metadata", "next_cursor"});
        next && next->is_string() && !next->get_ref<const std::string&>().empty())
      cursor = next->get<std::string>();
    if (const json::Value* msgs = member(page, "messages"); msgs && msgs->is_array()) {
      for (const json::Value& m : *msgs) {
        if (auto d = slack_message_to_document(c, m))
          if (docs.push(std::move(*d))) return docs.take();
        if (!c.include_threads || !has_thread(m)) continue;
        const std::string& ts = m["ts"].get_ref<const std::string&>();
        const std::string replies_url = fmt::format("{}/conversations.replies?channel={}&ts={}&limit=1000", root,
                                                    form_encode(c.channel_id), form_encode(ts));
        const json::Value thread =
            session.get_json(replies_url, [](const std::string& status, const std::string& body) {
              return fmt::format("slack conversations.replies {}: {}", status, body);
            });
        if (auto failure = api_failure(thread))
          throw LoaderError::other("slack conversations.replies api: " + *failure);
        // One request per thread: a longer thread is cut, and that is said.
        if (const json::Value* more = at(thread, {"response_metadata", "next_cursor"});
            more && more->is_string() && !more->get_ref<const std::string&>().empty())
          warn(kTarget, "slack thread replies truncated after the first page", {{"channel", c.channel_id}, {"ts", ts}});
        const json::Value* replies = member(thread, "messages");
        if (!replies || !replies->is_array()) continue;
        for (std::size_t i = 1; i < replies->size(); ++i)
          if (auto d = slack_message_to_document(c, (*replies)[i]))
            if (docs.push(std::move(*d))) return docs.take();
      }
    }
    if (!cursor) return docs.take();
  }
}

}  // namespace qv::loaders
