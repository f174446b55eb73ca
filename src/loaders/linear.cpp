#include "loaders/linear.hpp"

#include <fmt/format.h>

#include "http/blocking.hpp"
#include "loaders/service.hpp"
#include "loaders/web.hpp"

namespace qv::loaders {

using namespace service;

const char* const kLinearIssuesQuery = R"(
query Issues($first: Int!, $after: String, $filter: IssueFilter) {
  issues(first: $first, after: $after, filter: $filter) {
    pageInfo { endCursor hasNextPage }
    nodes {
      id
      identifier
      title
      description
      url
      createdAt
      updatedAt
      state { name }
      team { name key }
      labels { nodes { name } }
    }
  }
}
)";

std::vector<std::string> graphql_error_messages(const nlohmann::json& errors) {
  std::vector<std::string> out;
  if (!errors.is_array()) return out;
  for (const json::Value& e : errors)
    if (const json::Value* m = member(e, "message"); m && m->is_string()) out.push_back(m->get<std::string>());
  return out;
}

nlohmann::json linear_filter(const LinearConfig& c) {
  json::Value f = json::Value::object();
  if (c.team_key) f["team"] = {{"key", {{"eq", *c.team_key}}}};
  if (!c.state_names.empty()) f["state"] = {{"name", {{"in", c.state_names}}}};
  if (!c.label_names.empty()) f["labels"] = {{"some", {{"name", {{"in", c.label_names}}}}}};
  return f;
}

Document linear_issue_to_document(const nlohmann::json& n) {
  const std::string identifier = string_of(n, "identifier");
  const std::string title = string_of(n, "title");
  const std::string description = string_of(n, "description");
  std::vector<std::string> labels;
  if (const json::Value* nodes = at(n, {"labels", "nodes"}); nodes && nodes->is_array())
    for (const json::Value& l : *nodes)
      if (const json::Value* name = member(l, "name"); name && name->is_string()) labels.push_back(name->get<std::string>());
  std::string joined;
  for (const std::string& l : labels) {
    if (!joined.empty()) joined += ", ";
    joined += l;
  }
  Document d;
  d.content = description.empty() ? fmt::format("# {} {}\n", identifier, title)
                                  : fmt::format("# {} {}\n\n{}\n", identifier, title, description);
  d.id = "linear:" + identifier;
  d.metadata["issue_id"] = string_of(n, "id");
  d.metadata["identifier"] = identifier;
  d.metadata["title"] = title;
  d.metadata["state_name"] = string_at(n, {"state", "name"});
  d.metadata["team_name"] = string_at(n, {"team", "name"});
  d.metadata["labels"] = joined;
  d.metadata["created_at"] = string_of(n, "createdAt");
  d.metadata["updated_at"] = string_of(n, "updatedAt");
  d.metadata["url"] = string_of(n, "url");
  d.metadata["source"] = "linear:" + identifier;
  d.metadata["labels_array"] = labels;
  return d;
}

std::vector<Document> LinearIssuesLoader::load() const {
  const LinearConfig& c = config_;
  std::vector<Document> docs;
  if (c.max_issues == 0) return docs;
  std::optional<http::blocking::Client> client;
  try {
    http::blocking::Options options;
    options.timeout = c.timeout;
    client.emplace(http::blocking::Client::create(std::move(options)));
  } catch (const http::HttpError& e) {
    throw LoaderError::other("linear build: " + e.text());
  }
  const json::Value filter = linear_filter(c);
  const http::Headers headers{{"authorization", c.api_key, true}, {"content-type", "application/json"}};
  static const char* kMissing = "linear: missing data.issues in response";
  std::optional<std::string> cursor;
  while (docs.size() < c.max_issues) {
    json::Value vars = json::Value::object();
    vars["first"] = std::min<std::uint64_t>(50, c.max_issues - docs.size());
    if (cursor) vars["after"] = *cursor;
    if (!filter.empty()) vars["filter"] = filter;
    json::Value body = {{"query", kLinearIssuesQuery}, {"variables", std::move(vars)}};
    std::string text;
    int status = 0;
    {
      std::optional<http::blocking::Reply> reply;
      try {
        reply.emplace(client->send("POST", c.base_url, headers, body.dump()));
      } catch (const http::HttpError& e) {
        throw LoaderError::other("linear send: " + e.text());
      }
      status = reply->status();
      try {
        text = text_of(reply->body());
      } catch (const http::HttpError& e) {
        throw LoaderError::other("linear read: " + e.text());
      }
    }
    if (status < 200 || status > 299) throw LoaderError::other(fmt::format("linear {}: {}", status, text));
    json::Value reply;
    try {
      reply = json::parse(text);
    } catch (const json::JsonError& e) {
      throw LoaderError::other(fmt::format("linear parse: {}", e.what()));
    }
    if (!reply.is_object() || reply.empty()) throw LoaderError::other(kMissing);
    if (const json::Value* errors = member(reply, "errors"); errors && errors->is_array() && !errors->empty()) {
      std::string joined;
      for (const std::string& m : graphql_error_messages(*errors)) {
        if (!joined.empty()) joined += "; ";
        joined += m;
      }
      throw LoaderError::other("linear graphql: " + joined);
    }
    const json::Value* data = member(reply, "data");
    if (!data || !data->is_object() || data->empty() || !member(*data, "issues")) throw LoaderError::other(kMissing);
    const json::Value& issues = (*data)["issues"];
    if (const json::Value* nodes = member(issues, "nodes"); nodes && nodes->is_array())
      for (const json::Value& n : *nodes) {
        if (docs.size() >= c.max_issues) break;
        docs.push_back(linear_issue_to_document(n));
      }
    const json::Value* info = member(issues, "pageInfo");
    if (!info || !info->is_object() || docs.size() >= c.max_issues) break;
    const json::Value* more = member(*info, "hasNextPage");
    const json::Value* end = member(*info, "endCursor");
    if (!more || !more->is_boolean() || !more->get<bool>() || !end || !end->is_string()) break;
    cursor = end->get<std::string>();
  }
  return docs;
}

}  // namespace qv::loaders
