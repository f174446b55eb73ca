// quorvane.loaders: constructors of the hosted-service loader classes; each
// stores a native configuration and shares the load() trampoline.
#include "py/loaders_services.hpp"

#include "crypto/encoding.hpp"
#include "py/frame/builders.hpp"
#include "py/loaders_frame.hpp"
#include "text/unicode.hpp"

namespace qv::py {

namespace {

// Public endpoints used when no base_url is given.
constexpr const char* kGmailApi = "https://gmail.googleapis.com";
constexpr const char* kSlackApi = "https://slack.com/api";
constexpr const char* kNotionApi = "https://api.notion.com/v1";
constexpr const char* kDriveApi = "https://www.googleapis.com/drive/v3";
constexpr const char* kGithubApi = "https://api.github.com";
constexpr const char* kGitlabApi = "https://gitlab.com/api/v4";
constexpr const char* kLinearApi = "https://api.linear.app/graphql";

std::string base_url_arg(const Signature::Args& a, std::size_t i, const char* fallback) {
  auto v = a.convert_opt(i, to_string);
  return v ? std::move(*v) : std::string(fallback);
}

std::vector<std::string> list_or_empty(const Signature::Args& a, std::size_t i) {
  auto v = a.convert_opt(i, strings_from_py_sequence);
  return v ? std::move(*v) : std::vector<std::string>{};
}

bool bool_arg(const Signature::Args& a, std::size_t i, bool fallback) {
  return a.given(i) ? a.convert(i, to_bool) : fallback;
}

std::string str_arg(const Signature::Args& a, std::size_t i, const char* fallback) {
  return a.given(i) ? a.convert(i, to_string) : std::string(fallback);
}

// ASCII-lowered with a leading dot: "RS" -> ".rs", "" -> ".".
std::vector<std::string> extensions_arg(const Signature::Args& a, std::size_t i) {
  std::vector<std::string> out;
  for (const std::string& e : list_or_empty(a, i)) {
    std::string lower = text::ascii_lower(e);
    if (lower.empty() || lower.front() != '.') lower.insert(lower.begin(), '.');
    out.push_back(std::move(lower));
  }
  return out;
}

Ref gmail_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("GmailLoader.__new__", {"access_token", "user_id", "query", "include_body",
                                                     "max_messages", "base_url", "timeout_s"},
                             1);
  auto a = sig.bind(args, kwargs);
  loaders::GmailConfig c;
  c.access_token = a.convert(0, to_string);
  c.user_id = str_arg(a, 1, "me");
  c.query = a.convert_opt(2, to_string);
  c.include_body = bool_arg(a, 3, true);
  c.max_messages = cap_arg(a, 4, 100);
  c.base_url = base_url_arg(a, 5, kGmailApi);
  c.timeout = loader_timeout_arg(a, 6);
  return init_class_object(GmailLoaderObject{loaders::GmailLoader(std::move(c))}, type);
}

Ref slack_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SlackLoader.__new__", {"api_key", "channel_id", "base_url", "max_messages",
                                                     "include_threads", "oldest", "latest", "timeout_s"},
                             2);
  auto a = sig.bind(args, kwargs);
  loaders::SlackConfig c;
  c.api_key = a.convert(0, to_string);
  c.channel_id = a.convert(1, to_string);
  c.base_url = base_url_arg(a, 2, kSlackApi);
  c.max_messages = cap_arg(a, 3, 1000);
  c.include_threads = bool_arg(a, 4, false);
  c.oldest = a.convert_opt(5, to_string);
  c.latest = a.convert_opt(6, to_string);
  c.timeout = loader_timeout_arg(a, 7);
  return init_class_object(SlackLoaderObject{loaders::SlackLoader(std::move(c))}, type);
}

template <bool Pages>
Ref notion_new(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig(Pages ? "NotionLoader.from_pages" : "NotionLoader.from_database",
                             {"api_key", Pages ? "page_ids" : "database_id", "base_url", "max_pages", "timeout_s"}, 2);
  auto a = sig.bind(args, kwargs);
  loaders::NotionConfig c;
  c.api_key = a.convert(0, to_string);
  if (Pages)
    c.source = loaders::NotionPages{a.convert(1, strings_from_py_sequence)};
  else
    c.source = loaders::NotionDatabase{a.convert(1, to_string)};
  c.base_url = base_url_arg(a, 2, kNotionApi);
  c.max_pages = cap_arg(a, 3, Pages ? std::nullopt : std::optional<std::uint64_t>(1000));
  c.timeout = loader_timeout_arg(a, 4);
  return new_class_object(NotionLoaderObject{loaders::NotionLoader(std::move(c))});
}

Ref gdrive_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("GoogleDriveLoader.__new__", {"access_token", "folder_id", "query", "mime_types",
                                                           "include_binaries", "max_files", "base_url", "timeout_s"},
                             1);
  auto a = sig.bind(args, kwargs);
  loaders::GoogleDriveConfig c;
  c.access_token = a.convert(0, to_string);
  c.folder_id = a.convert_opt(1, to_string);
  c.query = a.convert_opt(2, to_string);
  c.mime_types = list_or_empty(a, 3);
  c.include_binaries = bool_arg(a, 4, false);
  c.max_files = cap_arg(a, 5, 500);
  c.base_url = base_url_arg(a, 6, kDriveApi);
  c.timeout = loader_timeout_arg(a, 7);
  return init_class_object(GoogleDriveLoaderObject{loaders::GoogleDriveLoader(std::move(c))}, type);
}

Ref github_issues_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("GithubIssuesLoader.__new__", {"token", "owner", "repo", "state", "include_comments",
                                                            "labels", "max_issues", "base_url", "timeout_s"},
                             3);
  auto a = sig.bind(args, kwargs);
  loaders::GithubIssuesConfig c;
  c.token = a.convert(0, to_string);
  c.owner = a.convert(1, to_string);
  c.repo = a.convert(2, to_string);
  c.state = str_arg(a, 3, "all");
  c.include_comments = bool_arg(a, 4, false);
  c.labels = list_or_empty(a, 5);
  c.max_issues = cap_arg(a, 6, 1000);
  c.base_url = base_url_arg(a, 7, kGithubApi);
  c.timeout = loader_timeout_arg(a, 8);
  return init_class_object(GithubIssuesLoaderObject{loaders::GithubIssuesLoader(std::move(c))}, type);
}

Ref gitlab_issues_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("GitLabIssuesLoader.__new__", {"token", "project", "base_url", "state", "include_notes",
                                                            "labels", "max_issues", "oauth"},
                             2);
  auto a = sig.bind(args, kwargs);
  loaders::GitLabIssuesConfig c;
  c.token = a.convert(0, to_string);
  c.project = a.convert(1, to_string);
  c.base_url = base_url_arg(a, 2, kGitlabApi);
  c.state = str_arg(a, 3, "all");
  c.include_notes = bool_arg(a, 4, false);
  c.labels = list_or_empty(a, 5);
  c.max_issues = cap_arg(a, 6, 1000);
  c.oauth = bool_arg(a, 7, false);
  return init_class_object(GitLabIssuesLoaderObject{loaders::GitLabIssuesLoader(std::move(c))}, type);
}

Ref github_files_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("GithubFilesLoader.__new__",
                             {"token", "owner", "repo", "ref", "extensions", "exclude_paths", "max_files",
                              "max_file_size_bytes", "base_url", "timeout_s"},
                             3);
  auto a = sig.bind(args, kwargs);
  loaders::GithubFilesConfig c;
  c.token = a.convert(0, to_string);
  c.owner = a.convert(1, to_string);
  c.repo = a.convert(2, to_string);
  c.ref = str_arg(a, 3, "main");
  c.extensions = extensions_arg(a, 4);
  if (auto excl = a.convert_opt(5, strings_from_py_sequence)) c.exclude_paths = std::move(*excl);
  c.max_files = cap_arg(a, 6, 500);
  if (a.given(7)) c.max_file_size_bytes = a.convert(7, to_u64);
  c.base_url = base_url_arg(a, 8, kGithubApi);
  c.timeout = loader_timeout_arg(a, 9);
  return init_class_object(GithubFilesLoaderObject{loaders::GithubFilesLoader(std::move(c))}, type);
}

Ref gitlab_files_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("GitLabFilesLoader.__new__",
                             {"token", "project", "base_url", "git_ref", "extensions", "exclude_paths", "max_files",
                              "max_file_size_bytes", "oauth"},
                             2);
  auto a = sig.bind(args, kwargs);
  loaders::GitLabFilesConfig c;
  c.token = a.convert(0, to_string);
  c.project = a.convert(1, to_string);
  c.base_url = base_url_arg(a, 2, kGitlabApi);
  c.ref = str_arg(a, 3, "main");
  c.extensions = extensions_arg(a, 4);
  if (auto excl = a.convert_opt(5, strings_from_py_sequence)) c.exclude_paths = std::move(*excl);
  c.max_files = cap_arg(a, 6, 500);
  if (a.given(7)) c.max_file_size_bytes = a.convert(7, to_u64);
  c.oauth = bool_arg(a, 8, false);
  return init_class_object(GitLabFilesLoaderObject{loaders::GitLabFilesLoader(std::move(c))}, type);
}

Ref jira_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("JiraIssuesLoader.__new__", {"base_url", "jql", "email", "api_token", "bearer_token",
                                                          "max_issues", "timeout_s"},
                             2);
  auto a = sig.bind(args, kwargs);
  loaders::JiraConfig c;
  c.base_url = a.convert(0, to_string);
  c.jql = a.convert(1, to_string);
  auto email = a.convert_opt(2, to_string);
  auto api_token = a.convert_opt(3, to_string);
  auto bearer = a.convert_opt(4, to_string);
  c.max_issues = a.given(5) ? a.convert(5, to_u64) : 500;
  c.timeout = loader_timeout_arg(a, 6);
  if (email && api_token && !bearer) {
    c.authorization = "Basic " + crypto::base64_encode(*email + ":" + *api_token);
  } else if (bearer && !email && !api_token) {
    c.authorization = "Bearer " + *bearer;
  } else {
    throw_error(PyExc_RuntimeError,
                "JiraIssuesLoader: pass either (email, api_token) for Cloud OR (bearer_token) for Data Center "
                "\u2014 not both, not neither");
  }
  return init_class_object(JiraIssuesLoaderObject{loaders::JiraIssuesLoader(std::move(c))}, type);
}

// Each page's dicts are made as soon as it is read, straight from its
// documents, which the next page is then read over: no native document per
// issue is built, kept or freed.
// Jira's pages: converted as each arrives while the load runs on the sync
// caller's own thread (the next page is fetched meanwhile), else kept
// native for the finish, which runs on the awaiting loop's thread.
struct JiraPages {
  std::optional<DocumentListBuilder> built;  // used with the lock only
  std::vector<std::vector<core::Document>> kept;

  Ref finish() {
    if (!built) {
      std::size_t n = 0;
      for (const auto& page : kept) n += page.size();
      built.emplace(n);
    }
    GcPause pause;
    for (const auto& page : kept)
      for (const core::Document& d : page) built->add(d, d.score);
    kept.clear();
    return built->finish();
  }
};

Call jira_load(PyObject* self) {
  auto me = borrow_ref<JiraIssuesLoaderObject>(self);
  auto pages = std::make_shared<JiraPages>();
  auto op = blocking_load([loader = loader_copy<JiraIssuesLoaderObject>(me), pages] {
    const bool here = rt::driving_block_on();
    loader->load_pages([&](const std::vector<core::Document>& docs) {
      if (!here) {
        pages->kept.push_back(docs);
        return;
      }
      Gil gil;
      GcPause pause;
      if (!pages->built) pages->built.emplace();
      for (const core::Document& d : docs) pages->built->add(d, d.score);
    });
    return true;
  });
  // The finish holds the pages too, so their objects go with the lock.
  return Call::wait(std::move(op),
                    [pages](LoadOutcomeOf<bool>& outcome) {
                      loaded_or_raise(outcome);
                      return pages->finish();
                    })
      .keep(std::move(me));
}

Ref linear_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("LinearIssuesLoader.__new__", {"api_key", "team_key", "state_names", "label_names",
                                                            "max_issues", "base_url", "timeout_s"},
                             1);
  auto a = sig.bind(args, kwargs);
  loaders::LinearConfig c;
  c.api_key = a.convert(0, to_string);
  c.team_key = a.convert_opt(1, to_string);
  c.state_names = list_or_empty(a, 2);
  c.label_names = list_or_empty(a, 3);
  c.max_issues = a.given(4) ? a.convert(4, to_u64) : 500;
  c.base_url = base_url_arg(a, 5, kLinearApi);
  c.timeout = loader_timeout_arg(a, 6);
  return init_class_object(LinearIssuesLoaderObject{loaders::LinearIssuesLoader(std::move(c))}, type);
}

constexpr const char* kGmailDoc =
    "Pulls messages through the Gmail REST API with OAuth2 bearer auth. Mint\n"
    "and refresh the access token outside (google-auth or your own flow) and\n"
    "pass it in. The body comes from walking the multipart payload: the\n"
    "text/plain part is preferred, stripped text/html is the fallback.\n"
    "\n"
    "    from quorvane.loaders import GmailLoader\n"
    "    docs = GmailLoader(\"ya29....\", query=\"from:alice@example.com after:2024/01/01\",\n"
    "                       max_messages=50).load()";
constexpr const char* kSlackDoc =
    "Pulls a channel's message history through the Slack Web API. Each message\n"
    "becomes one document; with `include_threads=True` thread replies follow\n"
    "their parent inline.\n"
    "\n"
    "    # needs a bot token with the channels:history scope\n"
    "    from quorvane.loaders import SlackLoader\n"
    "    docs = SlackLoader(\"xoxb-...\", \"C0123ABCD\", include_threads=True, max_messages=500).load()";
constexpr const char* kNotionDoc =
    "Pulls pages from a Notion database or from a list of page ids through the\n"
    "Notion REST API. Pages are flattened to text with Markdown marks for\n"
    "headings, lists, to-dos, quotes and code blocks.\n"
    "\n"
    "    from quorvane.loaders import NotionLoader\n"
    "    # all pages of a database (the most common pattern)\n"
    "    docs = NotionLoader.from_database(\"secret_...\", \"a1b2c3d4e5f6\").load()\n"
    "    # specific pages\n"
    "    docs = NotionLoader.from_pages(\"secret_...\", [\"page-id-1\", \"page-id-2\"]).load()";
constexpr const char* kDriveDoc =
    "Pulls files through the Google Drive REST API with OAuth2 bearer auth; mint\n"
    "and refresh the access token outside. Google's native formats (Docs, Sheets,\n"
    "Slides) are exported to text/plain or text/csv; plain textual uploads are\n"
    "fetched with alt=media. Binary files are skipped by default;\n"
    "`include_binaries=True` keeps them as metadata-only documents.\n"
    "\n"
    "    from quorvane.loaders import GoogleDriveLoader\n"
    "    docs = GoogleDriveLoader(\n"
    "        \"ya29....\",\n"
    "        folder_id=\"1AbCdEf\",  # or query=\"name contains 'report'\"\n"
    "        mime_types=[\"application/vnd.google-apps.document\", \"text/markdown\"],\n"
    "        max_files=200,\n"
    "    ).load()";
constexpr const char* kGithubIssuesDoc =
    "Pulls the issues and pull requests of a repository through the GitHub REST\n"
    "API. The issues listing returns both kinds, so pull requests are included\n"
    "and tagged with the metadata key \"is_pull_request\"; filter downstream if\n"
    "you want only one kind.\n"
    "\n"
    "    from quorvane.loaders import GithubIssuesLoader\n"
    "    docs = GithubIssuesLoader(\"ghp_...\", \"acme\", \"app\", state=\"open\",\n"
    "                              include_comments=True, labels=[\"bug\", \"p1\"]).load()";
constexpr const char* kGitlabIssuesDoc =
    "The GitLab counterpart of `GithubIssuesLoader`. `project` is a numeric id\n"
    "(\"12345\") or a URL-encoded path (\"group%2Fsubgroup%2Fmyproject\").\n"
    "Authentication sends a personal access token in the PRIVATE-TOKEN header by\n"
    "default, or an OAuth token as bearer authorization with `oauth=True`. Reach\n"
    "a self-hosted server with a `base_url` ending in \"/api/v4\".\n"
    "\n"
    "    from quorvane.loaders import GitLabIssuesLoader\n"
    "    docs = GitLabIssuesLoader(\"glpat-...\", \"12345\", state=\"opened\", include_notes=True).load()";
constexpr const char* kGithubFilesDoc =
    "GitHub files loader: walks a repository tree and pulls file contents for\n"
    "code and documentation retrieval; complements `GithubIssuesLoader`.\n"
    "\n"
    "    from quorvane.loaders import GithubFilesLoader\n"
    "    docs = GithubFilesLoader(\"ghp_...\", \"acme\", \"app\", ref=\"main\",\n"
    "                             extensions=[\".rs\", \".md\"], max_files=500,\n"
    "                             max_file_size_bytes=1024 * 1024).load()";
constexpr const char* kGitlabFilesDoc =
    "GitLab files loader, parallel to `GithubFilesLoader`, for code retrieval over\n"
    "self-hosted GitLab repositories: walks the repository tree, fetches each\n"
    "blob and returns one Document per file. Authentication sends a personal\n"
    "access token in the PRIVATE-TOKEN header by default, bearer authorization\n"
    "with `oauth=True`. `extensions` is an allow-list and `exclude_paths` a\n"
    "substring block-list; the defaults skip node_modules/, vendor/, target/,\n"
    "lock files and minified files.\n"
    "\n"
    "    from quorvane.loaders import GitLabFilesLoader\n"
    "    docs = GitLabFilesLoader(\"glpat-...\", \"12345\", git_ref=\"main\",\n"
    "                             extensions=[\".rs\", \".md\"], max_files=100).load()";

}  // namespace

template <>
ClassDef& class_def<GmailLoaderObject>() {
  static ClassDef d = loader_class<GmailLoaderObject>(
      "GmailLoader",
      "(access_token, user_id=\"me\", query=None, include_body=True, max_messages=..., base_url=None, timeout_s=30)",
      kGmailDoc, slot_new<gmail_new>());
  return d;
}

template <>
ClassDef& class_def<SlackLoaderObject>() {
  static ClassDef d = loader_class<SlackLoaderObject>(
      "SlackLoader",
      "(api_key, channel_id, base_url=None, max_messages=..., include_threads=False, oldest=None, latest=None, "
      "timeout_s=30)",
      kSlackDoc, slot_new<slack_new>());
  return d;
}

template <>
ClassDef& class_def<NotionLoaderObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<NotionLoaderObject>("NotionLoader", kModule, nullptr, kNotionDoc);
    c.methods = {
        static_method<notion_new<false>>(
            "from_database",
            "from_database(api_key, database_id, base_url=None, max_pages=..., timeout_s=30)\n--\n\n"
            "Construct a loader for a Notion database (queries paginated)."),
        static_method<notion_new<true>>(
            "from_pages",
            "from_pages(api_key, page_ids, base_url=None, max_pages=None, timeout_s=30)\n--\n\n"
            "Construct a loader for an explicit list of page ids."),
        waiting_noargs<load_body<NotionLoaderObject>>("load", kLoadDoc),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<GoogleDriveLoaderObject>() {
  static ClassDef d = loader_class<GoogleDriveLoaderObject>(
      "GoogleDriveLoader",
      "(access_token, folder_id=None, query=None, mime_types=None, include_binaries=False, max_files=..., "
      "base_url=None, timeout_s=30)",
      kDriveDoc, slot_new<gdrive_new>());
  return d;
}

template <>
ClassDef& class_def<GithubIssuesLoaderObject>() {
  static ClassDef d = loader_class<GithubIssuesLoaderObject>(
      "GithubIssuesLoader",
      "(token, owner, repo, state=\"all\", include_comments=False, labels=None, max_issues=..., base_url=None, "
      "timeout_s=30)",
      kGithubIssuesDoc, slot_new<github_issues_new>());
  return d;
}

template <>
ClassDef& class_def<GitLabIssuesLoaderObject>() {
  static ClassDef d = loader_class<GitLabIssuesLoaderObject>(
      "GitLabIssuesLoader",
      "(token, project, base_url=None, state=\"all\", include_notes=False, labels=None, max_issues=..., oauth=False)",
      kGitlabIssuesDoc, slot_new<gitlab_issues_new>());
  return d;
}

template <>
ClassDef& class_def<GithubFilesLoaderObject>() {
  static ClassDef d = loader_class<GithubFilesLoaderObject>(
      "GithubFilesLoader",
      "(token, owner, repo, ref=..., extensions=None, exclude_paths=None, max_files=..., max_file_size_bytes=..., "
      "base_url=None, timeout_s=30)",
      kGithubFilesDoc, slot_new<github_files_new>());
  return d;
}

template <>
ClassDef& class_def<GitLabFilesLoaderObject>() {
  static ClassDef d = loader_class<GitLabFilesLoaderObject>(
      "GitLabFilesLoader",
      "(token, project, base_url=None, git_ref=\"main\", extensions=None, exclude_paths=None, max_files=..., "
      "max_file_size_bytes=..., oauth=False)",
      kGitlabFilesDoc, slot_new<gitlab_files_new>());
  return d;
}

constexpr const char* kJiraDoc =
    "Loads the issues one JQL search finds on a Jira site (Cloud or Data Center),\n"
    "one document per issue: a heading line with the key and summary, then the\n"
    "description as plain text, with the issue's main fields as metadata.\n"
    "\n"
    "Args:\n"
    "    base_url: the site's URL, such as \"https://example.atlassian.net\".\n"
    "    jql: the JQL query.\n"
    "    email: the account's email (Cloud, with `api_token`).\n"
    "    api_token: the API token (Cloud, with `email`).\n"
    "    bearer_token: a personal access token (Data Center, alone).\n"
    "    max_issues: cap on the issues loaded.\n"
    "    timeout_s: time limit of each request, in seconds.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: neither or both credential forms were given.";

constexpr const char* kLinearDoc =
    "Loads issues from Linear's GraphQL API, one document per issue: a heading\n"
    "line with the identifier and title, then the description, with the issue's\n"
    "main fields as metadata.\n"
    "\n"
    "Args:\n"
    "    api_key: the Linear API key.\n"
    "    team_key: only issues of this team.\n"
    "    state_names: only issues in one of these states.\n"
    "    label_names: only issues with one of these labels.\n"
    "    max_issues: cap on the issues loaded.\n"
    "    base_url: the GraphQL endpoint; None means Linear's public API.\n"
    "    timeout_s: time limit of each request, in seconds.";

template <>
ClassDef& class_def<JiraIssuesLoaderObject>() {
  static ClassDef d = loader_class<JiraIssuesLoaderObject>(
      "JiraIssuesLoader",
      "(base_url, jql, email=None, api_token=None, bearer_token=None, max_issues=500, timeout_s=30)", kJiraDoc,
      slot_new<jira_new>());
  d.methods = {waiting_noargs<jira_load>("load", kLoadDoc)};
  return d;
}

template <>
ClassDef& class_def<LinearIssuesLoaderObject>() {
  static ClassDef d = loader_class<LinearIssuesLoaderObject>(
      "LinearIssuesLoader",
      "(api_key, team_key=None, state_names=None, label_names=None, max_issues=500, base_url=None, timeout_s=30)", kLinearDoc,
      slot_new<linear_new>());
  return d;
}

}  // namespace qv::py
