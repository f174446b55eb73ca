// The Linear issues loader: one fixed GraphQL query, filtered by team,
// state and label names, paged by cursor.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "loaders/loader.hpp"

namespace qv::loaders {

// The query document every request sends.
extern const char* const kLinearIssuesQuery;

struct LinearConfig {
  std::string api_key;
  std::string base_url;
  std::vector<std::string> state_names;
  std::vector<std::string> label_names;
  std::optional<std::string> team_key;
  std::chrono::seconds timeout{30};
  std::uint64_t max_issues = 500;
};

// The string "message" of each error object, in order.
std::vector<std::string> graphql_error_messages(const nlohmann::json& errors);

// The variables' filter; an empty object for none.
nlohmann::json linear_filter(const LinearConfig& config);

Document linear_issue_to_document(const nlohmann::json& node);

class LinearIssuesLoader final : public Loader {
 public:
  explicit LinearIssuesLoader(LinearConfig config) : config_(std::move(config)) {}
  std::vector<Document> load() const override;

 private:
  LinearConfig config_;
};

}  // namespace qv::loaders
