#include "loaders/gitlab.hpp"

#include <fmt/format.h>

#include "http/url.hpp"
#include "loaders/repo_files.hpp"
#include "loaders/service.hpp"
#include "loaders/web.hpp"

namespace qv::loaders {

using namespace service;

namespace {

constexpr const char* kTarget = "quorvane_loaders::gitlab";
constexpr std::size_t kPerPage = 100;
constexpr std::uint64_t kMaxTreePages = 10;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

Session gitlab_session(const std::string& token, bool oauth, std::chrono::seconds timeout) {
  http::Headers auth;
  if (oauth)
    auth.push_back({"authorization", "Bearer " + token, true});
  else
    auth.push_back({"private-token", token, true});
  return Session::open(timeout, std::string(kGitlabUserAgent), std::move(auth));
}

}  // namespace

std::string gitlab_project_segment(std::string_view project) {
  if (project == ".") return "%2E";
  if (project == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < project.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(project[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == '%' && i + 2 < project.size() && is_hex(project[i + 1]) && is_hex(project[i + 2])) {
      out.append(project.substr(i, 3));
      i += 2;
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::vector<Document> GitLabIssuesLoader::load() const {
  const GitLabIssuesConfig& c = config_;
  CappedList docs(c.max_issues);
  const Session session = gitlab_session(c.token, c.oauth, c.timeout);
  const std::string base(http::strip_trailing_slashes(c.base_url));
  const std::string project_path = fmt::format("{}/projects/{}", base, gitlab_project_segment(c.project));
  const std::string state = c.state == "open" ? "opened" : c.state;
  for (std::uint64_t page = 1;; ++page) {
    std::string url = fmt::format("{}/issues?state={}&per_page={}&page={}", project_path, percent_encode(state),
                                  kPerPage, page);
    if (!c.labels.empty()) url += "&labels=" + encoded_list(c.labels);
    const json::Value issues = session.get_array(url, [](const std::string& s, const std::string& b) {
      return fmt::format("gitlab issues {}: {}", s, b);
    });
    if (issues.empty()) break;
    for (const json::Value& issue : issues) {
      if (docs.full()) return docs.take();
      const std::optional<std::int64_t> iid = integer_of(issue, "iid");
      std::optional<json::Value> notes;
      if (c.include_notes && iid && *iid > 0) {
        const std::string nurl = fmt::format("{}/issues/{}/notes?per_page={}", project_path, *iid, kPerPage);
        notes = session.get_array(nurl, [](const std::string& s, const std::string& b) {
          return fmt::format("gitlab notes {}: {}", s, b);
        });
        if (notes->size() >= kPerPage)
          warn(kTarget, "gitlab notes truncated to the first page", {{"issue", *iid}, {"kept", notes->size()}});
      }
      if (!iid) continue;
      const std::string title = string_of(issue, "title");
      Document d;
      if (!title.empty()) d.content = fmt::format("# {}\n\n", title);
      d.content += string_of(issue, "description");
      if (notes) {
        std::vector<const json::Value*> kept;
        for (const json::Value& n : *notes) {
          const json::Value* sys = member(n, "system");
          if (sys && sys->is_boolean() && sys->get<bool>()) continue;
          kept.push_back(&n);
        }
        if (!kept.empty()) {
          d.content += "\n\n--- notes ---\n";
          for (const json::Value* n : kept) {
            const std::string text = string_of(*n, "body");
            if (!text.empty()) d.content += fmt::format("\n[@{}]: {}\n", string_at(*n, {"author", "username"}), text);
          }
        }
      }
      d.id = fmt::format("{}#{}", c.project, *iid);
      d.metadata["iid"] = *iid;
      d.metadata["title"] = title;
      d.metadata["state"] = string_of(issue, "state");
      d.metadata["author"] = string_at(issue, {"author", "username"});
      if (const json::Value* labels = member(issue, "labels"); labels && labels->is_array()) {
        std::string names;
        for (const json::Value& l : *labels)
          if (l.is_string()) {
            if (!names.empty()) names += ',';
            names += l.get_ref<const std::string&>();
          }
        d.metadata["labels"] = names;
      }
      for (const char* k : {"created_at", "updated_at", "web_url"})
        if (const json::Value* v = member(issue, k); v && v->is_string()) d.metadata[k] = *v;
      d.metadata["source"] = fmt::format("gitlab:{}#{}", c.project, *iid);
      docs.push(std::move(d));
    }
    if (issues.size() < kPerPage) break;
  }
  return docs.take();
}

std::vector<Document> GitLabFilesLoader::load() const {
  const GitLabFilesConfig& c = config_;
  CappedList docs(c.max_files);
  if (docs.full()) return docs.take();
  const Session session = gitlab_session(c.token, c.oauth, c.timeout);
  const std::string base(http::strip_trailing_slashes(c.base_url));
  const std::string project_path = fmt::format("{}/projects/{}", base, gitlab_project_segment(c.project));
  const std::string ref = percent_encode(c.ref);
  std::vector<std::string> paths;
  for (std::uint64_t page = 1; page <= kMaxTreePages; ++page) {
    const std::string url =
        fmt::format("{}/repository/tree?ref={}&recursive=true&per_page={}&page={}", project_path, ref, kPerPage, page);
    const json::Value entries = session.get_array(url, [](const std::string& s, const std::string& b) {
      return fmt::format("gitlab tree {}: {}", s, b);
    });
    for (const json::Value& e : entries) {
      if (string_of(e, "type") != "blob") continue;
      const json::Value* p = member(e, "path");
      if (p && p->is_string()) paths.push_back(p->get<std::string>());
    }
    if (entries.size() < kPerPage) break;
    if (page == kMaxTreePages)
      warn(kTarget, "gitlab tree listing cut after its tenth page", {{"project", c.project}, {"ref", c.ref}});
  }
  const std::size_t cap = repo_reply_cap(c.max_file_size_bytes);
  for (const std::string& path : paths) {
    if (!repo_path_selected(path, c.exclude_paths, c.extensions)) continue;
    const std::string url =
        fmt::format("{}/repository/files/{}?ref={}", project_path, path_segment(path), ref);
    const std::optional<json::Value> reply = fetch_repo_file(session, url, cap, kTarget, "gitlab", "gitlab file", path);
    if (!reply) continue;
    const json::Value* fp = member(*reply, "file_path");
    if (!fp || !fp->is_string()) continue;
    const std::optional<std::uint64_t> size = unsigned_of(*reply, "size");
    if (size && *size > c.max_file_size_bytes) continue;
    std::optional<std::string> text = repo_file_text(*reply);
    if (!text) continue;
    const std::string& p = fp->get_ref<const std::string&>();
    Document d;
    d.content = std::move(*text);
    d.id = fmt::format("{}:{}", c.project, p);
    d.metadata["path"] = p;
    d.metadata["ref"] = c.ref;
    d.metadata["blob_id"] = string_of(*reply, "blob_id");
    d.metadata["size"] = size.value_or(0);
    if (std::string lc = string_of(*reply, "last_commit_id"); !lc.empty()) d.metadata["last_commit_id"] = lc;
    d.metadata["source"] = fmt::format("gitlab:{}/{}@{}", c.project, p, c.ref);
    if (docs.push(std::move(d))) return docs.take();
  }
  return docs.take();
}

}  // namespace qv::loaders
