#include "providers-openai/embeddings.hpp"

#include "http/service.hpp"
#include "http/url.hpp"
#include "providers-openai/chat.hpp"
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
  const Json* data = nonempty_object(&reply) ? member(reply, "data") : nullptr;
  if (!data || !data->is_array()) throw Error::provider("embeddings: missing `data`");
  std::vector<core::Vector> out;
  out.reserve(data->size());
  for (const auto& element : *data) {
    const Json* embedding = nonempty_object(&element) ? member(element, "embedding") : nullptr;
    if (!embedding || !embedding->is_array()) throw Error::provider("embeddings: missing `embedding`");
    out.push_back(float_vector(*embedding));
  }
  return out;
}

asio::awaitable<std::vector<core::Vector>> OpenAiEmbedder::embed_texts(std::vector<std::string> texts) const {
  http::ServicePost post;
  post.url = http::join_url(config_.base_url, "/embeddings");
  post.headers = openai_headers(config_.api_key, std::nullopt);
  post.status_prefix = "embeddings ";
  Json body = build_openai_embeddings_body(config_, texts);
  http::StreamResponse reply = co_await http::send_json(client_, std::move(post), body);
  Json doc = co_await http::read_json(reply);
  co_return parse_openai_embeddings_reply(doc);
}

asio::awaitable<core::Vector> OpenAiEmbedder::embed_query(std::string text) const {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  std::vector<core::Vector> vectors = co_await embed_texts(std::move(texts));
  if (vectors.empty()) throw Error::provider("embed_query: empty result");
  co_return std::move(vectors.back());
}

asio::awaitable<std::vector<core::Vector>> OpenAiEmbedder::embed_documents(std::vector<std::string> texts) const {
  if (texts.empty()) co_return std::vector<core::Vector>{};
  co_return co_await embed_texts(std::move(texts));
}

}  // namespace qv::providers::openai
