#include "loaders/github.hpp"

#include <fmt/format.h>

#include "http/url.hpp"
#include "loaders/repo_files.hpp"
#include "loaders/service.hpp"
#include "loaders/web.hpp"

namespace qv::loaders {

using namespace service;

namespace {

constexpr const char* kTarget = "quorvane_loaders::github";
constexpr std::size_t kPerPage = 100;

Session github_session(const std::string& token, std::chrono::seconds timeout) {
  return Session::open(timeout, std::string(kGithubUserAgent),
                       {{"authorization", "Bearer " + token, true},
                        {"x-github-api-version", "2022-11-28"},
                        {"accept", "application/vnd.github+json"}});
}

}  // namespace

std::vector<Document> GithubIssuesLoader::load() const {
  const GithubIssuesConfig& c = config_;
  CappedList docs(c.max_issues);
  if (docs.full()) return docs.take();
  const Session session = github_session(c.token, c.timeout);
  const std::string base(http::strip_trailing_slashes(c.base_url));
  const std::string repo_path = fmt::format("{}/repos/{}/{}", base, path_segment(c.owner), path_segment(c.repo));
  for (std::uint64_t page = 1;; ++page) {
    std::string url = fmt::format("{}/issues?state={}&per_page={}&page={}", repo_path, percent_encode(c.state),
                                  kPerPage, page);
    if (!c.labels.empty()) url += "&labels=" + encoded_list(c.labels);
    const json::Value issues = session.get_array(url, [](const std::string& s, const std::string& b) {
      return fmt::format("github issues {}: {}", s, b);
    });
    if (issues.empty()) break;
    for (const json::Value& issue : issues) {
      const std::optional<std::int64_t> number = integer_of(issue, "number");
      if (!number) continue;
      std::optional<json::Value> comments;
      if (c.include_comments) {
        const std::optional<std::uint64_t> count = unsigned_of(issue, "comments");
        if (count && *count > 0) {
          const std::string curl = fmt::format("{}/issues/{}/comments?per_page={}", repo_path, *number, kPerPage);
          comments = session.get_array(curl, [](const std::string& s, const std::string& b) {
            return fmt::format("github comments {}: {}", s, b);
          });
          if (*count > kPerPage)
            warn(kTarget, "github comments truncated to the first page",
                 {{"issue", *number}, {"comments", *count}, {"kept", comments->size()}});
        }
      }
      const std::string title = string_of(issue, "title");
      const std::string body = string_of(issue, "body");
      Document d;
      if (!title.empty()) d.content = fmt::format("# {}\n\n", title);
      d.content += body;
      if (comments && !comments->empty()) {
        d.content += "\n\n--- comments ---\n";
        for (const json::Value& cm : *comments) {
          const std::string text = string_of(cm, "body");
          if (!text.empty()) d.content += fmt::format("\n[@{}]: {}\n", string_at(cm, {"user", "login"}), text);
        }
      }
      d.id = fmt::format("{}/{}#{}", c.owner, c.repo, *number);
      d.metadata["number"] = *number;
      d.metadata["title"] = title;
      d.metadata["state"] = string_of(issue, "state");
      d.metadata["user"] = string_at(issue, {"user", "login"});
      d.metadata["is_pull_request"] = member(issue, "pull_request") != nullptr;
      if (const json::Value* labels = member(issue, "labels"); labels && labels->is_array()) {
        std::string names;
        for (const json::Value& l : *labels)
          if (const json::Value* n = member(l, "name"); n && n->is_string()) {
            if (!names.empty()) names += ',';
            names += n->get_ref<const std::string&>();
          }
        d.metadata["labels"] = names;
      }
      for (const char* k : {"created_at", "updated_at", "html_url"})
        if (const json::Value* v = member(issue, k); v && v->is_string()) d.metadata[k] = *v;
      d.metadata["source"] = fmt::format("github:{}/{}#{}", c.owner, c.repo, *number);
      if (docs.push(std::move(d))) return docs.take();
    }
    if (issues.size() < kPerPage) break;
  }
  return docs.take();
}

std::vector<Document> GithubFilesLoader::load() const {
  const GithubFilesConfig& c = config_;
  CappedList docs(c.max_files);
  if (docs.full()) return docs.take();
  const Session session = github_session(c.token, c.timeout);
  const std::string base(http::strip_trailing_slashes(c.base_url));
  const std::string repo_path = fmt::format("{}/repos/{}/{}", base, path_segment(c.owner), path_segment(c.repo));
  const std::string ref_query = percent_encode(c.ref);
  const std::string tree_url = fmt::format("{}/git/trees/{}?recursive=1", repo_path, encode_repo_path(c.ref));
  const json::Value tree = session.get_json(tree_url, [](const std::string& s, const std::string& b) {
    return fmt::format("github tree {}: {}", s, b);
  });
  if (const json::Value* t = member(tree, "truncated"); t && t->is_boolean() && t->get<bool>())
    warn(kTarget, "github tree listing truncated by the service", {{"repo", c.owner + "/" + c.repo}, {"ref", c.ref}});
  const json::Value* entries = member(tree, "tree");
  if (!entries || !entries->is_array()) return docs.take();
  const std::size_t cap = repo_reply_cap(c.max_file_size_bytes);
  for (const json::Value& entry : *entries) {
    if (string_of(entry, "type") != "blob") continue;
    const json::Value* pathv = member(entry, "path");
    if (!pathv || !pathv->is_string()) continue;
    const std::string& path = pathv->get_ref<const std::string&>();
    if (!repo_path_selected(path, c.exclude_paths, {})) continue;
    if (auto size = unsigned_of(entry, "size"); size && *size > c.max_file_size_bytes) continue;
    if (!repo_path_selected(path, {}, c.extensions)) continue;
    const std::string url = fmt::format("{}/contents/{}?ref={}", repo_path, encode_repo_path(path), ref_query);
    const std::optional<json::Value> reply = fetch_repo_file(session, url, cap, kTarget, "github", "github contents", path);
    if (!reply) continue;
    const json::Value* rpath = member(*reply, "path");
    if (!rpath || !rpath->is_string()) continue;
    std::optional<std::string> text = repo_file_text(*reply);
    if (!text) continue;
    const std::string& p = rpath->get_ref<const std::string&>();
    Document d;
    d.content = std::move(*text);
    d.id = fmt::format("{}/{}:{}", c.owner, c.repo, p);
    d.metadata["path"] = p;
    d.metadata["ref"] = c.ref;
    d.metadata["sha"] = string_of(*reply, "sha");
    d.metadata["size"] = unsigned_of(*reply, "size").value_or(0);
    if (std::string u = string_of(*reply, "html_url"); !u.empty()) d.metadata["html_url"] = u;
    d.metadata["source"] = fmt::format("github:{}/{}/{}@{}", c.owner, c.repo, p, c.ref);
    if (docs.push(std::move(d))) return docs.take();
  }
  return docs.take();
}

}  // namespace qv::loaders
