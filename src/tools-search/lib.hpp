// The web_search tools over Brave, Tavily and DuckDuckGo, one shape of
// results for all three, and the Tavily web_extract tool.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/tool.hpp"
#include "http/client.hpp"

namespace qv::search {

namespace asio = boost::asio;
using Json = nlohmann::json;

inline constexpr std::string_view kBraveBase = "https://api.search.brave.com";
inline constexpr std::string_view kTavilyBase = "https://api.tavily.com";
inline constexpr std::string_view kDuckDuckGoBase = "https://api.duckduckgo.com";

struct BraveSearchConfig {
  std::string api_key;
  std::string base_url = std::string(kBraveBase);
  std::chrono::nanoseconds timeout = std::chrono::seconds(20);
};

struct TavilyConfig {
  std::string api_key;
  std::string base_url = std::string(kTavilyBase);
  std::string search_depth = "basic";
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
};

struct DuckDuckGoConfig {
  std::string base_url = std::string(kDuckDuckGoBase);
  std::chrono::nanoseconds timeout = std::chrono::seconds(20);
};

// Letters, digits and "-._~" kept; every other byte as %XX (upper case).
std::string percent_encode(std::string_view text);

// One related topic of an Instant Answer as {"title", "url", "snippet"}, or
// nothing without a FirstURL.
std::optional<Json> ddg_topic_to_result(const Json& topic);

// The client of one search tool: only the whole-request time-out is set.
// Throws Error::other("http build: {}").
http::Client search_client(std::chrono::nanoseconds timeout);

class BraveSearchTool final : public core::Tool {
 public:
  explicit BraveSearchTool(BraveSearchConfig config);
  core::ToolSchema schema() const override;
  asio::awaitable<Json> call(Json arguments) const override;

 private:
  BraveSearchConfig config_;
  http::Client client_;
};

class TavilySearchTool final : public core::Tool {
 public:
  static TavilyConfig default_config(std::string api_key) { return TavilyConfig{std::move(api_key)}; }
  explicit TavilySearchTool(TavilyConfig config);
  core::ToolSchema schema() const override;
  asio::awaitable<Json> call(Json arguments) const override;

 private:
  TavilyConfig config_;
  http::Client client_;
};

class DuckDuckGoSearchTool final : public core::Tool {
 public:
  explicit DuckDuckGoSearchTool(DuckDuckGoConfig config);
  core::ToolSchema schema() const override;
  asio::awaitable<Json> call(Json arguments) const override;

 private:
  DuckDuckGoConfig config_;
  http::Client client_;
};

class TavilyExtractTool final : public core::Tool {
 public:
  explicit TavilyExtractTool(TavilyConfig config);
  core::ToolSchema schema() const override;
  asio::awaitable<Json> call(Json arguments) const override;

 private:
  TavilyConfig config_;
  http::Client client_;
};

}  // namespace qv::search
