// The Confluence loader: pages by id, or a whole space, through the REST
// content API; each storage-format body becomes plain text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "loaders/loader.hpp"

namespace qv::loaders {

struct ConfluencePages {
  std::vector<std::string> ids;
};
struct ConfluenceSpace {
  std::string key;
};
struct ConfluenceBasic {
  std::string email;
  std::string api_token;
};
struct ConfluenceBearer {
  std::string token;
};

struct ConfluenceConfig {
  std::variant<ConfluencePages, ConfluenceSpace> source;
  // Pages mode: documents; space mode: listed pages, tested after each one
  // is appended (so 0 acts as 1). None: no cap.
  std::optional<std::uint64_t> max_pages;
  std::string base_url;
  std::variant<ConfluenceBasic, ConfluenceBearer> auth;
  std::chrono::seconds timeout{30};
};

// None for a value without a string id or with no storage body.
std::optional<Document> confluence_page_to_document(const nlohmann::json& page, const std::string& space_key);

class ConfluenceLoader final : public Loader {
 public:
  explicit ConfluenceLoader(ConfluenceConfig config) : config_(std::move(config)) {}
  std::vector<Document> load() const override;

 private:
  ConfluenceConfig config_;
};

}  // namespace qv::loaders
