// The Slack loader: one channel's history through conversations.history,
// threads optionally flattened inline through conversations.replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "loaders/loader.hpp"

namespace qv::loaders {

struct SlackConfig {
  std::string api_key;
  std::string channel_id;
  std::string base_url;
  std::optional<std::uint64_t> max_messages = 1000;
  bool include_threads = false;
  std::optional<std::string> oldest;
  std::optional<std::string> latest;
  std::chrono::seconds timeout{30};
};

// None when the value is no object or has no non-empty string "text".
std::optional<Document> slack_message_to_document(const SlackConfig& config, const nlohmann::json& message);

class SlackLoader final : public Loader {
 public:
  explicit SlackLoader(SlackConfig config) : config_(std::move(config)) {}
  std::vector<Document> load() const override;

 private:
  SlackConfig config_;
};

}  // namespace qv::loaders
