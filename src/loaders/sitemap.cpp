#include "loaders/sitemap.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "http/blocking.hpp"
#include "http/status.hpp"
#include "html/patterns.hpp"
#include "loaders/web.hpp"
#include "text/unicode.hpp"
#include "text/xml_unescape.hpp"
#include "trace/trace.hpp"

namespace qv::loaders {

namespace {

constexpr const char* kTarget = "quorvane_loaders::sitemap";

void warn(std::string message) {
  if (trace::enabled(trace::Level::Warn, kTarget)) trace::event(trace::Level::Warn, kTarget, message);
}

// Case-insensitive for ASCII; no non-ASCII character lower-cases into this
// needle, so this equals searching the fully lower-cased text.
bool mentions_sitemap_index(std::string_view text) { return html::end_of_last(text, "<sitemapindex") != 0; }

bool is_web_url(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

// None when the engine gives up (its match or depth limit).
std::optional<bool> pattern_hits(const text::Regex& re, std::string_view url) {
  try {
    return re.is_match(url);
  } catch (const text::RegexError&) {
    return std::nullopt;
  }
}

}  // namespace

SitemapEntries parse_sitemap(std::string_view text) {
  SitemapEntries out;
  std::vector<std::string>& values = mentions_sitemap_index(text) ? out.children : out.pages;
  std::size_t pos = 0;
  const html::Finder locs(html::patterns::sitemap_loc, text);
  while (values.size() < kSitemapMaxUrlsPerFile) {
    auto m = locs.find(pos);
    if (!m) break;
    pos = m->end() > m->start() ? m->end() : m->end() + 1;
    std::string_view raw = text::trim(m->str(text, 1));
    if (raw.empty()) continue;
    try {
      values.push_back(text::xml_unescape(raw));
    } catch (const text::XmlUnescapeError& e) {
      warn(fmt::format("sitemap loc skipped: {}", e.what()));
    }
  }
  return out;
}

std::string SitemapLoader::fetch_sitemap(std::string_view url) const {
  try {
    const auto client = page_client(timeout_, user_agent_);
    auto reply = client.get(url);
    if (reply.status() < 200 || reply.status() > 299) {
      std::string body;
      try {
        body = body_text(reply.body());
      } catch (const http::HttpError&) {
      }
      throw LoaderError::other(fmt::format("sitemap {} {}: {}", http::blocking::redacted_url(url),
                                           http::status_line(reply.status()), body));
    }
    return body_text(reply.body());
  } catch (const http::HttpError& e) {
    throw LoaderError::http(e.text());
  }
}

std::vector<Document> SitemapLoader::load() const {
  SitemapEntries top = parse_sitemap(fetch_sitemap(sitemap_url_));
  std::vector<std::string> pages = std::move(top.pages);
  std::size_t visited = 0;
  for (const std::string& child : top.children) {
    if (pages.size() >= 2 * max_urls_ || visited >= kSitemapMaxChildren) break;
    ++visited;
    if (!is_web_url(child)) {
      warn(fmt::format("sitemap child skipped: not an http(s) URL: {}", http::blocking::redacted_url(child)));
      continue;
    }
    std::string body;
    try {
      body = fetch_sitemap(child);
    } catch (const LoaderError& e) {
      warn(fmt::format("sitemap child fetch failed: {}: {}", http::blocking::redacted_url(child), e.display()));
      continue;
    }
    SitemapEntries entries = parse_sitemap(body);
    for (std::string& p : entries.pages) pages.push_back(std::move(p));
  }

  std::vector<std::string_view> selected;
  std::unordered_set<std::string_view> seen;
  for (const std::string& url : pages) {
    if (selected.size() >= max_urls_) break;
    if (!seen.insert(url).second) continue;
    // A pattern that hits the engine's limits drops the URL.
    auto passes = [&](const std::shared_ptr<const text::Regex>& re, const char* which, bool wanted) {
      if (!re) return true;
      auto hit = pattern_hits(*re, url);
      if (!hit) {
        warn(fmt::format("sitemap url dropped: {} pattern hit its match limit: {}", which,
                         http::blocking::redacted_url(url)));
        return false;
      }
      return *hit == wanted;
    };
    if (!passes(include_, "include", true) || !passes(exclude_, "exclude", false)) continue;
    if (!is_web_url(url)) {
      warn(fmt::format("sitemap url skipped: not an http(s) URL: {}", http::blocking::redacted_url(url)));
      continue;
    }
    selected.push_back(url);
  }

  std::vector<Document> out;
  out.reserve(selected.size());
  for (std::string_view url : selected) {
    std::vector<Document> docs;
    try {
      docs = WebLoader(std::string(url), user_agent_, timeout_).load();
    } catch (const LoaderError& e) {
      warn(fmt::format("sitemap page fetch failed: {}: {}", http::blocking::redacted_url(url), e.display()));
      continue;
    }
    for (Document& d : docs) {
      d.metadata["sitemap_source"] = sitemap_url_;
      out.push_back(std::move(d));
    }
  }
  return out;
}

}  // namespace qv::loaders
