#include "providers-voyage/embeddings.hpp"

#include "http/url.hpp"
#include "providers-common/embed_wire.hpp"
#include "providers-common/wire.hpp"
#include "trace/trace.hpp"

namespace qv::providers::voyage {

namespace {

constexpr std::string_view kTarget = "quorvane_providers_voyage";

}  // namespace

Json build_voyage_embed_body(const VoyageEmbedderConfig& config, const std::vector<std::string>& texts,
                           const std::optional<std::string>& input_type) {
  Json body = {{"input", texts}, {"model", config.model}};
  if (input_type) body["input_type"] = *input_type;
  return body;
}

asio::awaitable<std::vector<core::Vector>> VoyageEmbedder::embed_request(std::vector<std::string> texts,
                                                                       std::optional<std::string> input_type) const {
  std::string url = std::string(http::strip_trailing_slashes(config_.base_url)) + "/embeddings";
  Json body = build_voyage_embed_body(config_, texts, input_type);
  if (trace::enabled(trace::Level::Debug, kTarget))
    trace::event(trace::Level::Debug, kTarget, "voyage embed",
                 {{"model", std::string_view(config_.model)}, {"n", static_cast<std::uint64_t>(texts.size())}});
  http::ServicePost post;
  post.url = std::move(url);
  post.headers = bearer_json_headers(config_.api_key);
  co_return co_await post_for_data_rows(client_, std::move(post), body, "voyage embed");
}

asio::awaitable<core::Vector> VoyageEmbedder::embed_query(std::string text) const {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  std::vector<core::Vector> rows = co_await embed_request(std::move(texts), config_.input_type_query);
  co_return last_row(std::move(rows));
}

asio::awaitable<std::vector<core::Vector>> VoyageEmbedder::embed_documents(std::vector<std::string> texts) const {
  if (texts.empty()) co_return std::vector<core::Vector>{};
  co_return co_await embed_request(std::move(texts), config_.input_type_document);
}

}  // namespace qv::providers::voyage
