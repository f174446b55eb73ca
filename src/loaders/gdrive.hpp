// The Google Drive loader: the Drive v3 file listing, Google-apps files
// exported as text or CSV, textual files downloaded, the rest skipped or
// kept as metadata-only documents.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loaders/loader.hpp"

namespace qv::loaders {

struct GoogleDriveConfig {
  std::string access_token;
  std::optional<std::string> folder_id;
  std::optional<std::string> query;
  std::vector<std::string> mime_types;
  bool include_binaries = false;
  std::optional<std::uint64_t> max_files = 500;
  std::string base_url;
  std::chrono::seconds timeout{30};
};

bool is_text_mime(std::string_view mime_type);

// The listing's q expression: the folder as a quoted Drive string, the query
// in parentheses; "" for none.
std::string gdrive_search_expression(const GoogleDriveConfig& config);

class GoogleDriveLoader final : public Loader {
 public:
  explicit GoogleDriveLoader(GoogleDriveConfig config) : config_(std::move(config)) {}
  std::vector<Document> load() const override;

 private:
  GoogleDriveConfig config_;
};

}  // namespace qv::loaders
