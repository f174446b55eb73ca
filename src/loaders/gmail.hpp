// The Gmail loader: the messages of one mailbox through the REST API, one
// document per message (subject heading, plain-text body, header metadata).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "loaders/loader.hpp"

namespace qv::loaders {

struct GmailConfig {
  std::string access_token;
  std::string user_id = "me";
  std::optional<std::string> query;
  bool include_body = true;
  std::optional<std::uint64_t> max_messages = 100;
  std::string base_url;
  std::chrono::seconds timeout{30};
};

// base64url data with white space removed, unpadded or canonically padded,
// that decodes to UTF-8; none otherwise.
std::optional<std::string> decode_base64url_text(std::string_view data);

// Depth-first, pre-order: the decoded body of the first part of exactly
// `mime_type` whose data decodes.
std::optional<std::string> find_body_part(const nlohmann::json& part, std::string_view mime_type);

// The value of the first header named `name` (ASCII case ignored) with a
// string value; "" when none.
std::string find_header(const nlohmann::json& headers, std::string_view name);

class GmailLoader final : public Loader {
 public:
  explicit GmailLoader(GmailConfig config) : config_(std::move(config)) {}
  std::vector<Document> load() const override;

 private:
  GmailConfig config_;
};

}  // namespace qv::loaders
