#include "providers-jina/embeddings.hpp"

#include "http/url.hpp"
#include "providers-common/embed_wire.hpp"
#include "providers-common/wire.hpp"
#include "trace/trace.hpp"

namespace qv::providers::jina {

namespace {

constexpr std::string_view kTarget = "quorvane_providers_jina";

}  // namespace

Json build_jina_embed_body(const JinaEmbedderConfig& config, const std::vector<std::string>& texts,
                           const std::optional<std::string>& task) {
  Json body = {{"input", texts}, {"model", config.model}};
  if (task) body["task"] = *task;
  if (config.output_dimensions) body["dimensions"] = *config.output_dimensions;
  return body;
}

asio::awaitable<std::vector<core::Vector>> JinaEmbedder::embed_request(std::vector<std::string> texts,
                                                                       std::optional<std::string> task) const {
  std::string url = std::string(http::strip_trailing_slashes(config_.base_url)) + "/embeddings";
  Json body = build_jina_embed_body(config_, texts, task);
  if (trace::enabled(trace::Level::Debug, kTarget))
    trace::event(trace::Level::Debug, kTarget, "jina embed",
                 {{"model", std::string_view(config_.model)}, {"n", static_cast<std::uint64_t>(texts.size())}});
  http::ServicePost post;
  post.url = std::move(url);
  post.headers = bearer_json_headers(config_.api_key);
  co_return co_await post_for_data_rows(client_, std::move(post), body, "jina embed");
}

asio::awaitable<core::Vector> JinaEmbedder::embed_query(std::string text) const {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  std::vector<core::Vector> rows = co_await embed_request(std::move(texts), config_.task_query);
  co_return last_row(std::move(rows));
}

asio::awaitable<std::vector<core::Vector>> JinaEmbedder::embed_documents(std::vector<std::string> texts) const {
  if (texts.empty()) co_return std::vector<core::Vector>{};
  co_return co_await embed_request(std::move(texts), config_.task_document);
}

}  // namespace qv::providers::jina
