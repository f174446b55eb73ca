#include "loaders/jira.hpp"

#include <fmt/format.h>

#include "http/blocking.hpp"
#include "http/url.hpp"
#include "loaders/service.hpp"
#include "loaders/web.hpp"
#include "text/unicode.hpp"

namespace qv::loaders {

using namespace service;

void adf_to_text(const nlohmann::json& node, std::string& out) {
  if (!node.is_object()) return;
  const std::string type = string_of(node, "type");
  auto children = [&] {
    if (const json::Value* content = member(node, "content"); content && content->is_array())
      for (const json::Value& child : *content) adf_to_text(child, out);
  };
  const json::Value* attrs = member(node, "attrs");
  static const json::Value kNone;
  const json::Value& a = attrs ? *attrs : kNone;
  if (type == "paragraph" || type == "heading" || type == "codeBlock" || type == "blockquote" || type == "panel" ||
      type == "rule" || type == "listItem" || type == "tableRow") {
    children();
    out += '\n';
  } else if (type == "text") {
    out += string_of(node, "text");
  } else if (type == "hardBreak") {
    out += '\n';
  } else if (type == "mention") {
    if (const json::Value* t = member(a, "text"); t && t->is_string())
      out += t->get_ref<const std::string&>();
    else if (const json::Value* id = member(a, "id"); id && id->is_string())
      out += "@" + id->get<std::string>();
  } else if (type == "emoji") {
    if (const json::Value* t = member(a, "text"); t && t->is_string())
      out += t->get_ref<const std::string&>();
    else
      out += string_of(a, "shortName");
  } else if (type == "inlineCard" || type == "blockCard") {
    out += string_of(a, "url");
  } else {
    children();
  }
}

namespace {

// Runs of three or more line feeds become two; white space trimmed.
std::string tidy(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t run = 0;
  for (char ch : s) {
    if (ch == '\n') {
      if (++run <= 2) out.push_back(ch);
      continue;
    }
    run = 0;
    out.push_back(ch);
  }
  return std::string(text::trim(out));
}

std::string name_of(const json::Value& fields, std::string_view key, std::string_view inner) {
  const json::Value* v = member(fields, key);
  return v ? string_of(*v, inner) : std::string();
}

std::string joined(const json::Value* arr, const char* inner) {
  std::string out;
  if (!arr || !arr->is_array()) return out;
  for (const json::Value& e : *arr) {
    const json::Value* s = inner ? member(e, inner) : &e;
    if (!s || !s->is_string()) continue;
    if (!out.empty()) out += ", ";
    out += s->get_ref<const std::string&>();
  }
  return out;
}

}  // namespace

Document jira_issue_to_document(const nlohmann::json& issue, const std::string& base) {
  static const json::Value kNone;
  const json::Value* fp = member(issue, "fields");
  const json::Value& f = fp ? *fp : kNone;
  const std::string key = string_of(issue, "key");
  const std::string summary = string_of(f, "summary");
  std::string description;
  if (const json::Value* desc = member(f, "description")) {
    std::string raw;
    adf_to_text(*desc, raw);
    description = tidy(raw);
  }
  Document d;
  d.content = description.empty() ? fmt::format("# {} {}\n", key, summary)
                                  : fmt::format("# {} {}\n\n{}\n", key, summary, description);
  d.id = "jira:" + key;
  d.metadata["issue_id"] = string_of(issue, "id");
  d.metadata["issue_key"] = key;
  d.metadata["summary"] = summary;
  d.metadata["status"] = name_of(f, "status", "name");
  d.metadata["priority"] = name_of(f, "priority", "name");
  d.metadata["issuetype"] = name_of(f, "issuetype", "name");
  d.metadata["assignee"] = name_of(f, "assignee", "displayName");
  d.metadata["reporter"] = name_of(f, "reporter", "displayName");
  d.metadata["labels"] = joined(member(f, "labels"), nullptr);
  d.metadata["components"] = joined(member(f, "components"), "name");
  d.metadata["created"] = string_of(f, "created");
  d.metadata["updated"] = string_of(f, "updated");
  d.metadata["url"] = base + "/browse/" + key;
  d.metadata["source"] = "jira:" + key;
  return d;
}

std::vector<Document> JiraIssuesLoader::load() const {
  const JiraConfig& c = config_;
  std::vector<Document> docs;
  if (c.max_issues == 0) return docs;
  std::optional<http::blocking::Client> client;
  try {
    http::blocking::Options options;
    options.timeout = c.timeout;
    client.emplace(http::blocking::Client::create(std::move(options)));
  } catch (const http::HttpError& e) {
    throw LoaderError::other("jira build: " + e.text());
  }
  const std::string base(http::strip_trailing_slashes(c.base_url));
  const std::string url = base + "/rest/api/3/search";
  const http::Headers headers{{"authorization", c.authorization, true},
                              {"accept", "application/json"},
                              {"content-type", "application/json"}};
  std::uint64_t start_at = 0;
  while (docs.size() < c.max_issues) {
    json::Value body = json::Value::object();
    body["fields"] = {"summary", "description", "status", "priority", "issuetype", "assignee",
                      "reporter", "labels", "components", "created", "updated"};
    body["jql"] = c.jql;
    body["maxResults"] = std::min<std::uint64_t>(50, c.max_issues - docs.size());
    body["startAt"] = start_at;
    std::string text;
    int status = 0;
    {
      std::optional<http::blocking::Reply> reply;
      try {
        reply.emplace(client->send("POST", url, headers, body.dump()));
      } catch (const http::HttpError& e) {
        throw LoaderError::other("jira send: " + e.text());
      }
      status = reply->status();
      try {
        text = body_text(reply->body());
      } catch (const http::HttpError& e) {
        throw LoaderError::other("jira read: " + e.text());
      }
    }
    if (status < 200 || status > 299) throw LoaderError::other(fmt::format("jira {}: {}", status, text));
    json::Value reply;
    try {
      reply = json::parse(text);
    } catch (const json::JsonError& e) {
      throw LoaderError::other(fmt::format("jira parse: {}", e.what()));
    }
    const json::Value* issues = member(reply, "issues");
    if (!issues || !issues->is_array() || issues->empty()) break;
    for (const json::Value& issue : *issues) {
      if (docs.size() >= c.max_issues) break;
      docs.push_back(jira_issue_to_document(issue, base));
    }
    const std::optional<std::uint64_t> total = unsigned_of(reply, "total");
    const std::uint64_t next = start_at + issues->size();
    if (!total || docs.size() >= c.max_issues || *total <= next) break;
    start_at = next;
  }
  return docs;
}

}  // namespace qv::loaders
