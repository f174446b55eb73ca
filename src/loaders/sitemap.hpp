// The sitemap loader: the pages a sitemap (or a one-level sitemap index)
// lists, each loaded as a web page.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loaders/loader.hpp"
#include "text/regex.hpp"

namespace qv::loaders {

// Protocol bounds: URLs taken from one file, child sitemaps fetched.
inline constexpr std::size_t kSitemapMaxUrlsPerFile = 50'000;
inline constexpr std::size_t kSitemapMaxChildren = 50'000;

struct SitemapEntries {
  std::vector<std::string> pages;
  std::vector<std::string> children;  // set only for an index
};

// The <loc> values of one sitemap text, XML-unescaped, at most
// kSitemapMaxUrlsPerFile of them; a value that does not unescape is dropped
// with a warning. Never fails: a text that is no sitemap gives nothing.
SitemapEntries parse_sitemap(std::string_view text);

class SitemapLoader final : public Loader {
 public:
  SitemapLoader(std::string sitemap_url, std::string user_agent, std::chrono::seconds timeout,
                std::shared_ptr<const text::Regex> include, std::shared_ptr<const text::Regex> exclude,
                std::uint64_t max_urls)
      : sitemap_url_(std::move(sitemap_url)),
        user_agent_(std::move(user_agent)),
        timeout_(timeout),
        include_(std::move(include)),
        exclude_(std::move(exclude)),
        max_urls_(max_urls) {}
  std::vector<Document> load() const override;

  // The body of one sitemap as text; a status outside 2xx fails.
  std::string fetch_sitemap(std::string_view url) const;

 private:
  std::string sitemap_url_;
  std::string user_agent_;
  std::chrono::seconds timeout_;
  std::shared_ptr<const text::Regex> include_;
  std::shared_ptr<const text::Regex> exclude_;
  std::uint64_t max_urls_;
};

}  // namespace qv::loaders
