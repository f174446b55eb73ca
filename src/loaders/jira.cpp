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

// ---- The search page read straight from its text: the same documents as
// jira_issue_to_document over the parsed value, without building one.

using json::Kind;

std::string string_or_skip(json::Reader& r) {
  if (r.peek() == Kind::String) return r.string();
  r.skip();
  return {};
}

// The string `inner` of an object value; "" for anything else.
std::string inner_string(json::Reader& r, std::string_view inner) {
  if (r.peek() != Kind::Object) {
    r.skip();
    return {};
  }
  std::string out;
  r.map("object", [&](json::MapAccess& m) {
    while (auto k = m.next_key()) {
      if (*k == inner)
        out = string_or_skip(r);
      else
        r.skip();
    }
  });
  return out;
}

// The strings of an array (inner empty) or the string `inner` of its objects.
std::string joined_strings(json::Reader& r, std::string_view inner) {
  if (r.peek() != Kind::Array) {
    r.skip();
    return {};
  }
  std::string out;
  r.seq("array", [&](json::SeqAccess& s) {
    while (s.next()) {
      std::string v;
      bool found = false;
      if (inner.empty()) {
        found = r.peek() == Kind::String;
        v = string_or_skip(r);
      } else if (r.peek() == Kind::Object) {
        r.map("object", [&](json::MapAccess& m) {
          while (auto k = m.next_key()) {
            if (*k == inner) {
              found = r.peek() == Kind::String;
              v = string_or_skip(r);
            } else {
              r.skip();
            }
          }
        });
      } else {
        r.skip();
      }
      if (!found) continue;
      if (!out.empty()) out += ", ";
      out += v;
    }
  });
  return out;
}

// adf_to_text over the text of one node. Children are written straight to
// `out` and cut off again when the node's type (which may come after them)
// does not take them.
void adf_pull(json::Reader& r, std::string& out) {
  if (r.peek() != Kind::Object) {
    r.skip();
    return;
  }
  const std::size_t start = out.size();
  std::string type, text;
  std::optional<std::string> a_text, a_id, a_short, a_url;
  bool has_text = false;
  auto opt_string = [&](std::optional<std::string>& slot) {
    slot.reset();
    if (r.peek() == Kind::String)
      slot = r.string();
    else
      r.skip();
  };
  r.map("ADF node", [&](json::MapAccess& m) {
    while (auto k = m.next_key()) {
      const std::string_view key = *k;
      if (key == "type") {
        type = string_or_skip(r);
      } else if (key == "text") {
        has_text = r.peek() == Kind::String;
        text = string_or_skip(r);
      } else if (key == "attrs") {
        a_text.reset(), a_id.reset(), a_short.reset(), a_url.reset();
        if (r.peek() != Kind::Object) {
          r.skip();
          continue;
        }
        r.map("attrs", [&](json::MapAccess& am) {
          while (auto ak = am.next_key()) {
            const std::string_view akey = *ak;
            if (akey == "text")
              opt_string(a_text);
            else if (akey == "id")
              opt_string(a_id);
            else if (akey == "shortName")
              opt_string(a_short);
            else if (akey == "url")
              opt_string(a_url);
            else
              r.skip();
          }
        });
      } else if (key == "content") {
        // A repeated key keeps its last value.
        out.resize(start);
        if (r.peek() != Kind::Array) {
          r.skip();
          continue;
        }
        r.seq("content", [&](json::SeqAccess& s) {
          while (s.next()) adf_pull(r, out);
        });
      } else {
        r.skip();
      }
    }
  });
  const std::string_view t = type;
  if (t == "paragraph" || t == "heading" || t == "codeBlock" || t == "blockquote" || t == "panel" || t == "rule" ||
      t == "listItem" || t == "tableRow") {
    out += '\n';
    return;
  }
  const bool takes_children = t != "text" && t != "hardBreak" && t != "mention" && t != "emoji" &&
                              t != "inlineCard" && t != "blockCard";
  if (takes_children) return;
  out.resize(start);
  if (t == "text") {
    if (has_text) out += text;
  } else if (t == "hardBreak") {
    out += '\n';
  } else if (t == "mention") {
    if (a_text)
      out += *a_text;
    else if (a_id)
      out += "@" + *a_id;
  } else if (t == "emoji") {
    if (a_text)
      out += *a_text;
    else if (a_short)
      out += *a_short;
  } else if (a_url) {  // inlineCard, blockCard
    out += *a_url;
  }
}

Document issue_pull(json::Reader& r, const std::string& base) {
  std::string key, id, summary, created, updated, status, priority, issuetype, assignee, reporter, labels,
      components, raw;
  if (r.peek() != Kind::Object) {
    r.skip();
  } else {
    r.map("issue", [&](json::MapAccess& m) {
      while (auto k = m.next_key()) {
        if (*k == "key") {
          key = string_or_skip(r);
        } else if (*k == "id") {
          id = string_or_skip(r);
        } else if (*k == "fields") {
          summary.clear(), created.clear(), updated.clear(), status.clear(), priority.clear(), issuetype.clear(),
              assignee.clear(), reporter.clear(), labels.clear(), components.clear(), raw.clear();
          if (r.peek() != Kind::Object) {
            r.skip();
            continue;
          }
          r.map("fields", [&](json::MapAccess& f) {
            while (auto fk = f.next_key()) {
              const std::string_view n = *fk;
              if (n == "summary") summary = string_or_skip(r);
              else if (n == "created") created = string_or_skip(r);
              else if (n == "updated") updated = string_or_skip(r);
              else if (n == "status") status = inner_string(r, "name");
              else if (n == "priority") priority = inner_string(r, "name");
              else if (n == "issuetype") issuetype = inner_string(r, "name");
              else if (n == "assignee") assignee = inner_string(r, "displayName");
              else if (n == "reporter") reporter = inner_string(r, "displayName");
              else if (n == "labels") labels = joined_strings(r, "");
              else if (n == "components") components = joined_strings(r, "name");
              else if (n == "description") {
                raw.clear();
                adf_pull(r, raw);
              } else r.skip();
            }
          });
        } else {
          r.skip();
        }
      }
    });
  }
  const std::string description = tidy(raw);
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
  put("issue_id", std::move(id));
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

JiraPage read_jira_page(std::string_view text, const std::string& base, std::uint64_t room) {
  JiraPage page;
  json::TextReader r(text);
  if (r.peek() != Kind::Object) {
    r.skip();
  } else {
    r.map("search result", [&](json::MapAccess& m) {
      while (auto k = m.next_key()) {
        if (*k == "issues") {
          // A key given twice keeps its last value.
          page.docs.clear();
          page.issue_count = 0;
          page.has_issues = r.peek() == Kind::Array;
          if (!page.has_issues) {
            r.skip();
            continue;
          }
          r.seq("issues", [&](json::SeqAccess& s) {
            while (s.next()) {
              ++page.issue_count;
              if (page.docs.size() < room)
                page.docs.push_back(issue_pull(r, base));
              else
                r.skip();
            }
          });
        } else if (*k == "total") {
          page.total.reset();
          const json::Value v = r.value();
          if (v.is_number_unsigned()) page.total = v.get<std::uint64_t>();
          else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) page.total = v.get<std::uint64_t>();
        } else {
          r.skip();
        }
      }
    });
  }
  r.finish();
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
