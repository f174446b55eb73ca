#include "loaders/notion.hpp"

#include <fmt/format.h>

#include "http/url.hpp"
#include "loaders/service.hpp"
#include "loaders/web.hpp"

namespace qv::loaders {

using namespace service;

std::optional<std::string> notion_page_title(const nlohmann::json& page) {
  const json::Value* props = member(page, "properties");
  if (!props || !props->is_object()) return std::nullopt;
  // nlohmann's object map keeps keys in byte order.
  for (const auto& [name, prop] : props->items()) {
    if (string_of(prop, "type") != "title") continue;
    const json::Value* runs = member(prop, "title");
    if (!runs || !runs->is_array()) return std::nullopt;
    std::string text;
    for (const json::Value& r : *runs) text += string_of(r, "plain_text");
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

std::optional<std::string> render_notion_block(const nlohmann::json& block) {
  const json::Value* type = member(block, "type");
  if (!type || !type->is_string()) return std::nullopt;
  const std::string& t = type->get_ref<const std::string&>();
  const json::Value* body = member(block, t);
  if (!body || !body->is_object()) return std::nullopt;
  const json::Value* runs = member(*body, "rich_text");
  if (!runs || !runs->is_array()) return std::nullopt;
  std::string text;
  for (const json::Value& r : *runs) text += string_of(r, "plain_text");
  if (t == "heading_1") return "# " + text;
  if (t == "heading_2") return "## " + text;
  if (t == "heading_3") return "### " + text;
  if (t == "bulleted_list_item") return "- " + text;
  if (t == "numbered_list_item") return "1. " + text;
  if (t == "to_do") {
    const json::Value* checked = member(*body, "checked");
    const bool done = checked && checked->is_boolean() && checked->get<bool>();
    return fmt::format("- [{}] {}", done ? "x" : " ", text);
  }
  if (t == "quote") return "> " + text;
  if (t == "code") return fmt::format("```{}\n{}\n```", string_of(*body, "language"), text);
  if (text.empty()) return std::nullopt;
  return text;
}

namespace {

struct Entry {
  std::string id;
  std::optional<std::string> title;
};

}  // namespace

std::vector<Document> NotionLoader::load() const {
  const NotionConfig& c = config_;
  const Session session = Session::open(c.timeout, std::nullopt,
                                        {{"authorization", "Bearer " + c.api_key, true},
                                         {"notion-version", "2022-06-28"}});
  const std::string root(http::strip_trailing_slashes(c.base_url));
  std::vector<Entry> entries;

  if (const auto* pages = std::get_if<NotionPages>(&c.source)) {
    for (const std::string& id : pages->ids) {
      if (c.max_pages && entries.size() >= *c.max_pages) break;
      Entry e{id, std::nullopt};
      // The title is a nicety: any failure leaves the page without one.
      try {
        Fetched f = session.fetch(fmt::format("{}/pages/{}", root, path_segment(id)));
        if (f.status >= 200 && f.status <= 299) e.title = notion_page_title(parse_json(f.body, root));
      } catch (const LoaderError&) {
      }
      entries.push_back(std::move(e));
    }
  } else {
    const std::string& db = std::get<NotionDatabase>(c.source).id;
    // A cap of 0 takes no row.
    if (c.max_pages && *c.max_pages == 0) return {};
    const std::string url = fmt::format("{}/databases/{}/query", root, path_segment(db));
    std::optional<std::string> cursor;
    bool more = true;
    while (more) {
      json::Value body = json::Value::object();
      body["page_size"] = 100;
      if (cursor) body["start_cursor"] = *cursor;
      Fetched f = session.fetch(url, "POST", body.dump(), {{"content-type", "application/json"}});
      if (f.status < 200 || f.status > 299) throw Session::refused(f, [](const std::string& s, const std::string& b) {
        return fmt::format("notion db query {}: {}", s, b);
      });
      const json::Value reply = parse_json(f.body, url);
      more = false;
      if (!reply.is_object()) break;
      if (const json::Value* rows = member(reply, "results"); rows && rows->is_array()) {
        for (const json::Value& row : *rows) {
          const json::Value* id = member(row, "id");
          if (!id || !id->is_string()) continue;
          entries.push_back({id->get<std::string>(), notion_page_title(row)});
          if (c.max_pages && entries.size() >= *c.max_pages) break;
        }
      }
      if (c.max_pages && entries.size() >= *c.max_pages) break;
      const json::Value* has_more = member(reply, "has_more");
      const json::Value* next = member(reply, "next_cursor");
      if (has_more && has_more->is_boolean() && has_more->get<bool>() && next && next->is_string()) {
        cursor = next->get<std::string>();
        more = true;
      }
    }
  }

  std::vector<Document> docs;
  docs.reserve(entries.size());
  for (Entry& e : entries) {
    std::string content;
    std::optional<std::string> cursor;
    for (;;) {
      std::string url = fmt::format("{}/blocks/{}/children?page_size=100", root, path_segment(e.id));
      if (cursor) url += "&start_cursor=" + percent_encode(*cursor);
      const json::Value reply = session.get_json(url, [](const std::string& s, const std::string& b) {
        return fmt::format("notion blocks {}: {}", s, b);
      });
      if (const json::Value* blocks = member(reply, "results"); blocks && blocks->is_array())
        for (const json::Value& b : *blocks)
          if (auto line = render_notion_block(b); line && !line->empty()) {
            if (!content.empty()) content += '\n';
            content += *line;
          }
      const json::Value* has_more = member(reply, "has_more");
      const json::Value* next = member(reply, "next_cursor");
      if (!(has_more && has_more->is_boolean() && has_more->get<bool>() && next && next->is_string())) break;
      cursor = next->get<std::string>();
    }
    Document d;
    d.content = std::move(content);
    d.id = e.id;
    d.metadata["source"] = "notion:" + e.id;
    d.metadata["page_id"] = e.id;
    if (e.title) d.metadata["title"] = *e.title;
    docs.push_back(std::move(d));
  }
  return docs;
}

}  // namespace qv::loaders
