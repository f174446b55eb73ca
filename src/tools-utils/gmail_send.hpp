// The "gmail_send" tool: one plain-text message through the Gmail API in the
// name of the account whose token the application supplied. A configured
// sender is pinned: the model may not send as anyone else.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/tool.hpp"
#include "http/client.hpp"

namespace qv::tools {

namespace asio = boost::asio;

inline constexpr std::string_view kGmailApiBase = "https://gmail.googleapis.com";

struct GmailConfig {
  std::string access_token;
  std::optional<std::string> base_url;
  std::optional<std::string> from_addr;
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
};

struct MailFields {
  std::string from, to, subject, body;
  std::optional<std::string> cc, bcc, reply_to;
};

// The Internet message text: headers, a blank line, the body unchanged.
// The body is declared 8bit when it holds any byte above 127.
std::string gmail_message_text(const MailFields& m);

class GmailSendTool final : public core::Tool {
 public:
  // Throws Error::other("gmail_send build: {}").
  explicit GmailSendTool(GmailConfig config);

  core::ToolSchema schema() const override;
  asio::awaitable<core::Json> call(core::Json arguments) const override;

 private:
  std::shared_ptr<const GmailConfig> config_;
  http::Client client_;
};

}  // namespace qv::tools
