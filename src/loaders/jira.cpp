#include "loaders/jira.hpp"

#include <cstring>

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

// Runs of three or more line feeds become two, in place; the view is
// trimmed of white space.
std::string_view tidy(std::string& s) {
  std::size_t to = 0, run = 0;
  for (const char ch : s) {
    run = ch == '\n' ? run + 1 : 0;
    if (run <= 2) s[to++] = ch;
  }
  s.resize(to);
  return text::trim(s);
}

// "# KEY summary" and the description below it, when there is one.
void write_content(std::string& out, std::string_view key, std::string_view summary, std::string_view description) {
  out.clear();
  out.reserve(key.size() + summary.size() + description.size() + 6);
  out += "# ";
  out += key;
  out += ' ';
  out += summary;
  out += '\n';
  if (!description.empty()) {
    out += '\n';
    out += description;
    out += '\n';
  }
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
// jira_issue_to_document over the parsed value, without building one. One
// sink over the reader's events; every value it has no use for is skipped
// unread, as the pull reader would.

using json::Kind;

// A key or type against a literal: a compare of known length, inlined.
template <std::size_t N>
bool is(std::string_view s, const char (&literal)[N]) {
  return s.size() == N - 1 && std::memcmp(s.data(), literal, N - 1) == 0;
}

struct IssueText {
  std::string key, id, summary, created, updated, status, priority, issuetype, assignee, reporter, labels,
      components, raw, url, source;

  void clear_fields() {
    for (std::string* f : {&summary, &created, &updated, &status, &priority, &issuetype, &assignee, &reporter,
                           &labels, &components, &raw})
      f->clear();
  }
  void clear() {
    key.clear();
    id.clear();
    clear_fields();
  }
};

// The issue written into `d`. An empty document takes the texts over; one
// written before by this function keeps its entries and copies the texts
// into their strings, which allocates nothing once they have grown.
void put_issue(IssueText& t, const std::string& base, Document& d) {
  write_content(d.content, t.key, t.summary, tidy(t.raw));
  t.source.assign("jira:").append(t.key);
  t.url.assign(base).append("/browse/").append(t.key);
  if (!d.id) d.id.emplace();
  *d.id = t.source;
  // In key order: an entry is new only at the end, which needs no search.
  auto at = d.metadata.begin();
  auto put = [&](std::string_view name, std::string& value) {
    if (at != d.metadata.end() && at->first != name) at = d.metadata.erase(at, d.metadata.end());
    if (at == d.metadata.end()) {
      d.metadata.emplace_hint(at, name, std::move(value));
      return;
    }
    at->second.get_ref<std::string&>() = value;
    ++at;
  };
  put("assignee", t.assignee);
  put("components", t.components);
  put("created", t.created);
  put("issue_id", t.id);
  put("issue_key", t.key);
  put("issuetype", t.issuetype);
  put("labels", t.labels);
  put("priority", t.priority);
  put("reporter", t.reporter);
  put("source", t.source);
  put("status", t.status);
  put("summary", t.summary);
  put("updated", t.updated);
  put("url", t.url);
}

// What an ADF node's type makes of it; Children for any other type.
enum class NodeType : std::uint8_t { Children, Line, Text, HardBreak, Mention, Emoji, Card };

NodeType node_type(std::string_view t) {
  switch (t.size()) {
    case 4:
      if (is(t, "text")) return NodeType::Text;
      if (is(t, "rule")) return NodeType::Line;
      break;
    case 5:
      if (is(t, "panel")) return NodeType::Line;
      if (is(t, "emoji")) return NodeType::Emoji;
      break;
    case 7:
      if (is(t, "heading")) return NodeType::Line;
      if (is(t, "mention")) return NodeType::Mention;
      break;
    case 8:
      if (is(t, "listItem") || is(t, "tableRow")) return NodeType::Line;
      break;
    case 9:
      if (is(t, "paragraph") || is(t, "codeBlock")) return NodeType::Line;
      if (is(t, "hardBreak")) return NodeType::HardBreak;
      if (is(t, "blockCard")) return NodeType::Card;
      break;
    case 10:
      if (is(t, "blockquote")) return NodeType::Line;
      if (is(t, "inlineCard")) return NodeType::Card;
      break;
    default: break;
  }
  return NodeType::Children;
}

// One ADF node being read. Its children are written straight to the text and
// cut off again when the node's type (which may come after them) does not
// take them.
struct AdfNode {
  std::size_t start = 0;
  NodeType type = NodeType::Children;
  std::string text;
  bool has_text = false;
  std::optional<std::string> a_text, a_id, a_short, a_url;

  void reset(std::size_t at) {
    start = at;
    type = NodeType::Children;
    text.clear();
    has_text = false;
    a_text.reset(), a_id.reset(), a_short.reset(), a_url.reset();
  }

  // adf_to_text's rule for the node, its children already in `out`.
  void finish(std::string& out) const {
    switch (type) {
      case NodeType::Children: return;
      case NodeType::Line: out += '\n'; return;
      default: break;
    }
    out.resize(start);
    switch (type) {
      case NodeType::Text:
        if (has_text) out += text;
        return;
      case NodeType::HardBreak: out += '\n'; return;
      case NodeType::Mention:
        if (a_text)
          out += *a_text;
        else if (a_id)
          out += "@" + *a_id;
        return;
      case NodeType::Emoji:
        if (a_text)
          out += *a_text;
        else if (a_short)
          out += *a_short;
        return;
      case NodeType::Card:
        if (a_url) out += *a_url;
        return;
      default: return;
    }
  }
};

class PageSink final : public json::PartSink {
 public:
  PageSink(JiraPage& page, const std::string& base, std::uint64_t room) : page_(page), base_(base), room_(room) {
    frames_.reserve(16);
  }

  // The page's documents are the first `kept` ones; any after them are left
  // from an earlier read.
  std::size_t kept() const { return kept_; }

  // What the next value is to the page: set by key() for a member, by the
  // array for an element.
  enum class Role : std::uint8_t {
    Skip, Page, Issues, Issue, Total, Any, Str, Fields, Named, Labels, Label, Components, Component, ComponentName,
    Node, NodeType, NodeText, Attrs, Attr, Content
  };

  void key(std::string_view k) override {
    const Frame& f = frames_.back();
    next_ = Role::Skip;
    switch (f.role) {
      case Role::Page:
        if (is(k, "issues")) next_ = Role::Issues;
        else if (is(k, "total")) next_ = Role::Total;
        return;
      case Role::Issue:
        if (is(k, "key")) str(issue_.key);
        else if (is(k, "id")) str(issue_.id);
        else if (is(k, "fields")) next_ = Role::Fields;
        return;
      case Role::Fields: return field(k);
      case Role::Named:
        if (k == f.inner) str(*f.target);
        return;
      case Role::Component:
        if (is(k, "name")) next_ = Role::ComponentName;
        return;
      case Role::Node: {
        if (is(k, "type")) next_ = Role::NodeType;
        else if (is(k, "text")) next_ = Role::NodeText;
        else if (is(k, "attrs")) next_ = Role::Attrs;
        else if (is(k, "content")) next_ = Role::Content;
        return;
      }
      case Role::Attrs: {
        AdfNode& n = node();
        if (is(k, "text")) attr(n.a_text);
        else if (is(k, "id")) attr(n.a_id);
        else if (is(k, "shortName")) attr(n.a_short);
        else if (is(k, "url")) attr(n.a_url);
        return;
      }
      case Role::Any: next_ = Role::Any; return;
      default: return;
    }
  }

  bool want(Kind kind) override {
    if (frames_.empty()) {
      next_ = Role::Page;
    } else {
      switch (frames_.back().role) {  // an element: its array says what it is
        case Role::Issues: next_ = Role::Issue; break;
        case Role::Labels: next_ = Role::Label; break;
        case Role::Components: next_ = Role::Component; break;
        case Role::Content: next_ = Role::Node; break;
        case Role::Any: next_ = Role::Any; break;
        default: break;
      }
    }
    // A value of another kind than the one used counts as absent: "" or
    // nothing, as over the parsed value.
    switch (next_) {
      case Role::Skip: return false;
      case Role::Page: return kind == Kind::Object;
      case Role::Issues:
        kept_ = 0;  // a key given twice keeps its last value
        page_.issue_count = 0;
        page_.has_issues = kind == Kind::Array;
        return page_.has_issues;
      case Role::Issue:
        ++page_.issue_count;
        if (kept_ >= room_) return false;
        issue_.clear();
        if (kind == Kind::Object) return true;
        keep_issue();
        return false;
      case Role::Total:
        // Read whole, as a value: only an integer >= 0 is a total.
        page_.total.reset();
        return true;
      case Role::Any: return true;
      case Role::Str:
        target_->clear();
        return kind == Kind::String;
      case Role::Fields:
        issue_.clear_fields();
        return kind == Kind::Object;
      case Role::Named:
      case Role::Labels:
      case Role::Components:
        target_->clear();
        return kind == (next_ == Role::Named ? Kind::Object : Kind::Array);
      case Role::Label: return kind == Kind::String;
      case Role::Component:
        component_found_ = false;
        component_.clear();
        return kind == Kind::Object;
      case Role::ComponentName:
        component_found_ = kind == Kind::String;
        component_.clear();
        return component_found_;
      case Role::Node:
        if (frames_.back().role == Role::Fields) issue_.raw.clear();  // the description
        return kind == Kind::Object;
      case Role::NodeType:
        // Of another kind it is no type: the node takes its children.
        node().type = NodeType::Children;
        return kind == Kind::String;
      case Role::NodeText: {
        AdfNode& n = node();
        n.has_text = kind == Kind::String;
        n.text.clear();
        return n.has_text;
      }
      case Role::Attrs: {
        AdfNode& n = node();
        n.a_text.reset(), n.a_id.reset(), n.a_short.reset(), n.a_url.reset();
        return kind == Kind::Object;
      }
      case Role::Attr:
        attr_->reset();
        return kind == Kind::String;
      case Role::Content:
        issue_.raw.resize(node().start);  // a key given twice keeps its last value
        return kind == Kind::Array;
    }
    return false;
  }

  void string(std::string_view s) override {
    switch (next_) {
      case Role::Str: target_->assign(s); return;
      case Role::Label: {
        std::string& labels = *frames_.back().target;
        if (!labels.empty()) labels += ", ";
        labels += s;
        return;
      }
      case Role::ComponentName: component_.assign(s); return;
      case Role::NodeType: node().type = node_type(s); return;
      case Role::NodeText: node().text.assign(s); return;
      case Role::Attr: attr_->emplace(s); return;
      default: return;
    }
  }
  void unsigned_number(std::uint64_t u) override {
    if (next_ == Role::Total) page_.total = u;
  }
  void null() override {}
  void boolean(bool) override {}
  void signed_number(std::int64_t) override {}
  void float_number(double) override {}
  void discarded() override {}

  void begin_array() override { open(); }
  void begin_object() override { open(); }
  void end_array() override { frames_.pop_back(); }
  void end_object() override {
    const Role role = frames_.back().role;
    frames_.pop_back();
    switch (role) {
      case Role::Issue: keep_issue(); return;
      case Role::Component:
        if (component_found_) {
          std::string& components = *frames_.back().target;
          if (!components.empty()) components += ", ";
          components += component_;
        }
        return;
      case Role::Node:
        nodes_[--depth_].finish(issue_.raw);
        return;
      default: return;
    }
  }

 private:
  struct Frame {
    Role role = Role::Skip;
    std::string* target = nullptr;  // Named, Labels, Components
    std::string_view inner = {};     // Named: the member whose string is taken
  };

  void str(std::string& s) {
    next_ = Role::Str;
    target_ = &s;
  }
  void attr(std::optional<std::string>& a) {
    next_ = Role::Attr;
    attr_ = &a;
  }
  void named(std::string& s, std::string_view inner) {
    next_ = Role::Named;
    target_ = &s;
    inner_ = inner;
  }
  void field(std::string_view n) {
    IssueText& t = issue_;
    if (is(n, "summary")) str(t.summary);
    else if (is(n, "created")) str(t.created);
    else if (is(n, "updated")) str(t.updated);
    else if (is(n, "status")) named(t.status, "name");
    else if (is(n, "priority")) named(t.priority, "name");
    else if (is(n, "issuetype")) named(t.issuetype, "name");
    else if (is(n, "assignee")) named(t.assignee, "displayName");
    else if (is(n, "reporter")) named(t.reporter, "displayName");
    else if (is(n, "labels")) next_ = Role::Labels, target_ = &t.labels;
    else if (is(n, "components")) next_ = Role::Components, target_ = &t.components;
    else if (is(n, "description")) next_ = Role::Node;
  }

  AdfNode& node() { return nodes_[depth_ - 1]; }

  // The issue read as the page's next document, over one left from before
  // where there is one.
  void keep_issue() {
    if (kept_ == page_.docs.size()) page_.docs.emplace_back();
    put_issue(issue_, base_, page_.docs[kept_++]);
  }

  // A container accepted by want(): `next_` is its role.
  void open() {
    Frame& f = frames_.emplace_back();  // filled in place: cheaper than a copy
    f.role = next_;
    switch (next_) {
      case Role::Named: f.target = target_, f.inner = inner_; break;
      case Role::Labels:
      case Role::Components: f.target = target_; break;
      case Role::Node:
        if (depth_ == nodes_.size()) nodes_.emplace_back();
        nodes_[depth_++].reset(issue_.raw.size());
        break;
      case Role::Total: f.role = Role::Any; break;
      default: break;
    }
  }

  JiraPage& page_;
  const std::string& base_;
  const std::uint64_t room_;
  std::size_t kept_ = 0;
  std::vector<Frame> frames_;
  Role next_ = Role::Skip;
  std::string* target_ = nullptr;
  std::string_view inner_;
  std::optional<std::string>* attr_ = nullptr;
  IssueText issue_;
  bool component_found_ = false;
  std::string component_;
  // Open ADF nodes, innermost last; kept for reuse across issues.
  std::vector<AdfNode> nodes_;
  std::size_t depth_ = 0;
};

}  // namespace

Document jira_issue_to_document(const nlohmann::json& issue, const std::string& base) {
  static const json::Value kNone;
  const json::Value* fp = member(issue, "fields");
  const json::Value& f = fp ? *fp : kNone;
  const std::string key = string_of(issue, "key");
  const std::string summary = string_of(f, "summary");
  std::string raw;
  if (const json::Value* desc = member(f, "description")) adf_to_text(*desc, raw);
  Document d;
  write_content(d.content, key, summary, tidy(raw));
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

void read_jira_page(std::string_view text, const std::string& base, std::uint64_t room, JiraPage& page) {
  page.issue_count = 0;
  page.has_issues = false;
  page.total.reset();
  PageSink sink(page, base, room);
  json::parse_parts(text, sink);
  page.docs.resize(sink.kept());
}

JiraPage read_jira_page(std::string_view text, const std::string& base, std::uint64_t room) {
  JiraPage page;
  read_jira_page(text, base, room, page);
  return page;
}

std::vector<Document> JiraIssuesLoader::load() const {
  std::vector<Document> docs;
  pages(nullptr, docs);
  return docs;
}

void JiraIssuesLoader::load_pages(const EachPage& each) const {
  std::vector<Document> none;
  pages(&each, none);
}

void JiraIssuesLoader::pages(const EachPage* each, std::vector<Document>& docs) const {
  const JiraConfig& c = config_;
  if (c.max_issues == 0) return;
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
  std::uint64_t got = 0;
  // Given to `each`, the page's documents are copied out, so the next page
  // is written over them.
  JiraPage page;
  while (got < c.max_issues) {
    json::Value body = json::Value::object();
    body["fields"] = {"summary", "description", "status", "priority", "issuetype", "assignee",
                      "reporter", "labels", "components", "created", "updated"};
    body["jql"] = c.jql;
    body["maxResults"] = std::min<std::uint64_t>(50, c.max_issues - got);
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
    if (!each) page.docs.clear();
    try {
      read_jira_page(text, base, c.max_issues - got, page);
    } catch (const json::JsonError& e) {
      throw LoaderError::other(fmt::format("jira parse: {}", e.what()));
    }
    if (!page.has_issues || page.issue_count == 0) break;
    got += page.docs.size();
    if (each) {
      (*each)(page.docs);
    } else {
      for (Document& d : page.docs) docs.push_back(std::move(d));
    }
    const std::uint64_t next = start_at + page.issue_count;
    if (!page.total || got >= c.max_issues || *page.total <= next) break;
    start_at = next;
  }
}

}  // namespace qv::loaders
