// The Jira issues loader: one JQL search through the v3 REST search
// endpoint, descriptions converted from the Atlassian Document Format.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "loaders/loader.hpp"

namespace qv::loaders {

struct JiraConfig {
  std::string base_url;
  std::string authorization;  // the whole Authorization value; never shown
  std::string jql;
  std::chrono::seconds timeout{30};
  std::uint64_t max_issues = 500;
};

// Appends the plain text of an ADF node.
void adf_to_text(const nlohmann::json& node, std::string& out);

// One search result as a document.
Document jira_issue_to_document(const nlohmann::json& issue, const std::string& base);

// One search reply read from its text: the documents of its first `room`
// issues, how many issues it listed and its "total". Throws JsonError.
struct JiraPage {
  std::vector<Document> docs;
  std::size_t issue_count = 0;
  bool has_issues = false;
  std::optional<std::uint64_t> total;
};
JiraPage read_jira_page(std::string_view text, const std::string& base, std::uint64_t room);
// The same read into `page`, whose documents from an earlier read are
// written over in place (their strings keep their room); afterwards
// `page.docs` holds this page's documents only.
void read_jira_page(std::string_view text, const std::string& base, std::uint64_t room, JiraPage& page);

class JiraIssuesLoader final : public Loader {
 public:
  explicit JiraIssuesLoader(JiraConfig config) : config_(std::move(config)) {}
  std::vector<Document> load() const override;
  // The same documents, given to `each` a page at a time once the page is
  // read whole, with the same requests and errors. The documents are
  // written over by the next page, so `each` copies what it keeps.
  using EachPage = std::function<void(const std::vector<Document>&)>;
  void load_pages(const EachPage& each) const;

 private:
  // Pages until done: to `each` when given, else moved into `docs`.
  void pages(const EachPage* each, std::vector<Document>& docs) const;
  JiraConfig config_;
};

}  // namespace qv::loaders
