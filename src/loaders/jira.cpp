#include "loaders/jira.hpp"

#include <fmt/format.h>

#include "json/doc.hpp"

#include "http/blocking.hpp"
#include "http/url.hpp"
#include "loaders/service.hpp"
#include "loaders/web.hpp"
#include "text/unicode.hpp"

namespace qv::loaders {

using namespace service;

namespace {

// The walkers read both value forms, the tree and the flat value, through
// these few accessors, so both give the same documents.
using Node = json::Doc::Node;

const json::Value* get(const json::Value& v, std::string_view key) { return member(v, key); }
std::optional<Node> get(Node v, std::string_view key) { return v.find(key); }
std::string_view text(const json::Value& v) { return v.get_ref<const std::string&>(); }
std::string_view text(Node v) { return v.string(); }
const json::Value& items(const json::Value& v) { return v; }
json::Doc::Elements items(Node v) { return v.elements(); }

// The member's string, or "" when missing or not a string.
template <class V>
std::string_view string_in(const V& v, std::string_view key) {
  const auto m = get(v, key);
  return m && m->is_string() ? text(*m) : std::string_view();
}

template <class V>
void adf_walk(const V& node, std::string& out) {
  if (!node.is_object()) return;
  const std::string_view type = string_in(node, "type");
  auto children = [&] {
    if (const auto content = get(node, "content"); content && content->is_array())
      for (const auto& child : items(*content)) adf_walk(child, out);
  };
  const auto attrs = get(node, "attrs");
  auto attr = [&](std::string_view key) -> std::optional<std::string_view> {
    if (!attrs) return std::nullopt;
    const auto a = get(*attrs, key);
    if (a && a->is_string()) return text(*a);
    return std::nullopt;
  };
  if (type == "paragraph" || type == "heading" || type == "codeBlock" || type == "blockquote" || type == "panel" ||
      type == "rule" || type == "listItem" || type == "tableRow") {
    children();
    out += '\n';
  } else if (type == "text") {
    out += string_in(node, "text");
  } else if (type == "hardBreak") {
    out += '\n';
  } else if (type == "mention") {
    if (const auto t = attr("text")) {
      out += *t;
    } else if (const auto id = attr("id")) {
      out += '@';
      out += *id;
    }
  } else if (type == "emoji") {
    if (const auto t = attr("text"))
      out += *t;
    else if (const auto name = attr("shortName"))
      out += *name;
  } else if (type == "inlineCard" || type == "blockCard") {
    if (const auto url = attr("url")) out += *url;
  } else {
    children();
  }
}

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

template <class V>
std::string name_of(const V& fields, std::string_view key, std::string_view inner) {
  const auto v = get(fields, key);
  return v ? std::string(string_in(*v, inner)) : std::string();
}

// The strings of an array (inner empty) or the string `inner` of its
// objects, joined.
template <class V>
std::string joined(const V& fields, std::string_view key, std::string_view inner) {
  std::string out;
  const auto arr = get(fields, key);
  if (!arr || !arr->is_array()) return out;
  for (const auto& e : items(*arr)) {
    std::string_view s;
    if (inner.empty()) {
      if (!e.is_string()) continue;
      s = text(e);
    } else {
      const auto m = get(e, inner);
      if (!m || !m->is_string()) continue;
      s = text(*m);
    }
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

template <class V>
Document issue_document(const V& issue, const std::string& base) {
  const auto fields = get(issue, "fields");
  std::string key(string_in(issue, "key")), summary, description, created, updated, status, priority, issuetype,
      assignee, reporter, labels, components;
  if (fields) {
    const auto& f = *fields;
    summary = string_in(f, "summary");
    if (const auto desc = get(f, "description")) {
      std::string raw;
      adf_walk(*desc, raw);
      description = tidy(raw);
    }
    created = string_in(f, "created");
    updated = string_in(f, "updated");
    status = name_of(f, "status", "name");
    priority = name_of(f, "priority", "name");
    issuetype = name_of(f, "issuetype", "name");
    assignee = name_of(f, "assignee", "displayName");
    reporter = name_of(f, "reporter", "displayName");
    labels = joined(f, "labels", "");
    components = joined(f, "components", "name");
  }
  Document d;
  d.content = description.empty() ? fmt::format("# {} {}\n", key, summary)
                                  : fmt::format("# {} {}\n\n{}\n", key, summary, description);
  d.id = "jira:" + key;
  // In key order, each at the end: no search, and the texts are moved in.
  auto put = [&](const char* name, std::string value) {
    d.metadata.emplace_hint(d.metadata.end(), name, std::move(value));
  };
  put("assignee", std::move(assignee));
  put("components", std::move(components));
  put("created", std::move(created));
  put("issue_id", std::string(string_in(issue, "id")));
  put("issue_key", key);
  put("issuetype", std::move(issuetype));
  put("labels", std::move(labels));
  put("priority", std::move(priority));
  put("reporter", std::move(reporter));
  put("source", "jira:" + key);
  put("status", std::move(status));
  put("summary", std::move(summary));
  put("updated", std::move(updated));
  put("url", base + "/browse/" + key);
  return d;
}

}  // namespace

void adf_to_text(const nlohmann::json& node, std::string& out) { adf_walk(node, out); }

Document jira_issue_to_document(const nlohmann::json& issue, const std::string& base) {
  return issue_document(issue, base);
}

JiraPage read_jira_page(std::string_view text, const std::string& base, std::uint64_t room) {
  JiraPage page;
  // Numbers too large for a double may sit in members never read.
  json::ParseOptions options;
  options.discard_out_of_range = true;
  const json::Doc doc = json::Doc::parse(text, options);
  const Node root = doc.root();
  if (const auto issues = root.find("issues"); issues && issues->is_array()) {
    page.has_issues = true;
    page.issue_count = issues->size();
    page.docs.reserve(std::min<std::uint64_t>(room, page.issue_count));
    for (Node issue : issues->elements()) {
      if (page.docs.size() >= room) break;
      page.docs.push_back(issue_document(issue, base));
    }
  }
  if (const auto total = root.find("total"); total && total->type() == json::Doc::Type::Unsigned)
    page.total = total->unsigned_value();
  return page;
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
        text = text_of(reply->body());
      } catch (const http::HttpError& e) {
        throw LoaderError::other("jira read: " + e.text());
      }
    }
    if (status < 200 || status > 299) throw LoaderError::other(fmt::format("jira {}: {}", status, text));
    JiraPage page;
    try {
      page = read_jira_page(text, base, c.max_issues - docs.size());
    } catch (const json::JsonError& e) {
      throw LoaderError::other(fmt::format("jira parse: {}", e.what()));
    }
    if (!page.has_issues || page.issue_count == 0) break;
    for (Document& d : page.docs) docs.push_back(std::move(d));
    const std::uint64_t next = start_at + page.issue_count;
    if (!page.total || docs.size() >= c.max_issues || *page.total <= next) break;
    start_at = next;
  }
  return docs;
}

}  // namespace qv::loaders
