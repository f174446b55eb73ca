#include "providers-openai/embeddings.hpp"

#include "http/service.hpp"
#include "http/url.hpp"
#include "providers-openai/chat.hpp"
#include "providers-common/embed_wire.hpp"
#include "providers-common/wire.hpp"

namespace qv::providers::openai {

Json build_openai_embeddings_body(const OpenAiEmbedderConfig& config, const std::vector<std::string>& texts) {
  Json body = Json::object();
  body["model"] = config.model;
  body["input"] = texts;
  if (config.override_dimensions) body["dimensions"] = *config.override_dimensions;
  return body;
}

std::vector<core::Vector> parse_openai_embeddings_reply(const Json& reply) {
  return data_embedding_rows(reply, "embeddings");
}

asio::awaitable<std::vector<core::Vector>> OpenAiEmbedder::embed_texts(std::vector<std::string> texts) const {
  http::ServicePost post;
  post.url = http::join_url(config_.base_url, "/embeddings");
  post.headers = openai_headers(config_.api_key, std::nullopt);
  Json body = build_openai_embeddings_body(config_, texts);
  co_return co_await post_for_data_rows(client_, std::move(post), body, "embeddings");
}

asio::awaitable<core::Vector> OpenAiEmbedder::embed_query(std::string text) const {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  std::vector<core::Vector> vectors = co_await embed_texts(std::move(texts));
  co_return last_row(std::move(vectors));
}

asio::awaitable<std::vector<core::Vector>> OpenAiEmbedder::embed_documents(std::vector<std::string> texts) const {
  if (texts.empty()) co_return std::vector<core::Vector>{};
  co_return co_await embed_texts(std::move(texts));
}

}  // namespace qv::providers::openai
