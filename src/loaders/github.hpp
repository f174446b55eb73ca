// The GitHub loaders: a repository's issues (and pull requests) with their
// comments, and the files of a repository at one reference.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loaders/loader.hpp"
#include "loaders/repo_files.hpp"

namespace qv::loaders {

inline constexpr const char* kGithubUserAgent = "quorvane-github-loader/0.1";

struct GithubIssuesConfig {
  std::string token;
  std::string owner;
  std::string repo;
  std::string state = "all";
  bool include_comments = false;
  std::vector<std::string> labels;
  std::optional<std::uint64_t> max_issues = 1000;
  std::string base_url;
  std::chrono::seconds timeout{30};
};

class GithubIssuesLoader final : public Loader {
 public:
  explicit GithubIssuesLoader(GithubIssuesConfig config) : config_(std::move(config)) {}
  std::vector<Document> load() const override;

 private:
  GithubIssuesConfig config_;
};

struct GithubFilesConfig {
  std::string token;
  std::string owner;
  std::string repo;
  std::string ref = "main";
  std::vector<std::string> extensions;  // lower case with a leading dot
  std::vector<std::string> exclude_paths = default_repo_exclude_paths();
  std::optional<std::uint64_t> max_files = 500;
  std::uint64_t max_file_size_bytes = 1'048'576;
  std::string base_url;
  std::chrono::seconds timeout{30};
};

class GithubFilesLoader final : public Loader {
 public:
  explicit GithubFilesLoader(GithubFilesConfig config) : config_(std::move(config)) {}
  std::vector<Document> load() const override;

 private:
  GithubFilesConfig config_;
};

}  // namespace qv::loaders
