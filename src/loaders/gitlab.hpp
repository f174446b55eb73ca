// The GitLab loaders (REST API v4, gitlab.com or self-hosted): a project's
// issues with their notes, and the files of a project at one reference.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loaders/loader.hpp"
#include "loaders/repo_files.hpp"

namespace qv::loaders {

inline constexpr const char* kGitlabUserAgent = "quorvane-gitlab-loader/0.1";

// The project as one path segment: a numeric id and an already encoded path
// ("group%2Fapp") go unchanged, a plain path ("group/app") is encoded; an
// existing %XX is kept, every other byte outside the unreserved set encoded.
std::string gitlab_project_segment(std::string_view project);

struct GitLabIssuesConfig {
  std::string token;
  std::string project;
  std::string base_url;
  std::string state = "all";
  bool include_notes = false;
  std::vector<std::string> labels;
  std::optional<std::uint64_t> max_issues = 1000;
  bool oauth = false;
  std::chrono::seconds timeout{30};
};

class GitLabIssuesLoader final : public Loader {
 public:
  explicit GitLabIssuesLoader(GitLabIssuesConfig config) : config_(std::move(config)) {}
  std::vector<Document> load() const override;

 private:
  GitLabIssuesConfig config_;
};

struct GitLabFilesConfig {
  std::string token;
  std::string project;
  std::string ref = "main";
  std::string base_url;
  std::vector<std::string> extensions;
  std::vector<std::string> exclude_paths = default_repo_exclude_paths();
  std::optional<std::uint64_t> max_files = 500;
  std::uint64_t max_file_size_bytes = 1'048'576;
  bool oauth = false;
  std::chrono::seconds timeout{30};
};

class GitLabFilesLoader final : public Loader {
 public:
  explicit GitLabFilesLoader(GitLabFilesConfig config) : config_(std::move(config)) {}
  std::vector<Document> load() const override;

 private:
  GitLabFilesConfig config_;
};

}  // namespace qv::loaders
