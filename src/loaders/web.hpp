// Remote loaders' shared pieces and the web page loader.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http/blocking.hpp"
#include "loaders/loader.hpp"

namespace qv::loaders {

inline constexpr const char* kDefaultUserAgent = "quorvane-loaders/0.1.1";

// One URL component: unreserved ASCII kept, every other UTF-8 byte as %XX.
std::string percent_encode(std::string_view text);

// The page body as text: UTF-8 whatever the declared charset, malformed
// sequences replaced, a byte-order mark kept.
std::string body_text(std::string_view bytes);

// The client of one page or sitemap fetch.
http::blocking::Client page_client(std::chrono::seconds timeout, const std::string& user_agent);

// One page fetched as is: every status is a document ("status_code").
class WebLoader final : public Loader {
 public:
  WebLoader(std::string url, std::string user_agent, std::chrono::seconds timeout)
      : url_(std::move(url)), user_agent_(std::move(user_agent)), timeout_(timeout) {}
  std::vector<Document> load() const override;

 private:
  std::string url_;
  std::string user_agent_;
  std::chrono::seconds timeout_;
};

}  // namespace qv::loaders
