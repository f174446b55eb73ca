// The Notion loader: listed pages, or the rows of a database, each page's
// top-level blocks flattened to Markdown-flavoured lines.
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

struct NotionPages {
  std::vector<std::string> ids;
};
struct NotionDatabase {
  std::string id;
};

struct NotionConfig {
  std::variant<NotionPages, NotionDatabase> source;
  std::optional<std::uint64_t> max_pages;
  std::string api_key;
  std::string base_url;
  std::chrono::seconds timeout{30};
};

// The first non-empty title property's text, properties in name order.
std::optional<std::string> notion_page_title(const nlohmann::json& page);

// One block's line; none for a block that renders nothing.
std::optional<std::string> render_notion_block(const nlohmann::json& block);

class NotionLoader final : public Loader {
 public:
  explicit NotionLoader(NotionConfig config) : config_(std::move(config)) {}
  std::vector<Document> load() const override;

 private:
  NotionConfig config_;
};

}  // namespace qv::loaders
