#include "providers-cohere/embeddings.hpp"

#include "http/service.hpp"
#include "http/url.hpp"
#include "providers-cohere/chat.hpp"
#include "providers-common/wire.hpp"

namespace qv::providers::cohere {

Json build_cohere_embed_body(std::string_view model, const std::vector<std::string>& texts,
                             std::string_view input_type) {
  return {{"embedding_types", Json::array({"float"})},
          {"input_type", std::string(input_type)},
          {"model", std::string(model)},
          {"texts", texts}};
}

std::vector<core::Vector> parse_cohere_embed_reply(const Json& reply) {
  const Json* rows = member(member(reply, "embeddings"), "float");
  if (!rows || !rows->is_array()) throw Error::provider("cohere embed: missing embeddings.float");
  std::vector<core::Vector> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    if (!row.is_array()) throw Error::provider("cohere embed: row not array");
    out.push_back(float_vector(row));
  }
  return out;
}

asio::awaitable<std::vector<core::Vector>> CohereEmbedder::embed_request(std::vector<std::string> texts,
                                                                         std::string_view input_type) const {
  http::ServicePost post;
  post.url = std::string(http::strip_trailing_slashes(config_.base_url)) + "/v2/embed";
  post.headers = cohere_headers(config_.api_key);
  post.status_prefix = "embeddings ";
  Json body = build_cohere_embed_body(config_.model, texts, input_type);
  http::StreamResponse reply = co_await http::send_json(client_, std::move(post), body);
  Json doc = co_await http::read_json(reply);
  co_return parse_cohere_embed_reply(doc);
}

asio::awaitable<core::Vector> CohereEmbedder::embed_query(std::string text) const {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  std::vector<core::Vector> vectors = co_await embed_request(std::move(texts), config_.input_type_query);
  if (vectors.empty()) throw Error::provider("embed_query: empty result");
  co_return std::move(vectors.back());
}

asio::awaitable<std::vector<core::Vector>> CohereEmbedder::embed_documents(std::vector<std::string> texts) const {
  if (texts.empty()) co_return std::vector<core::Vector>{};
  co_return co_await embed_request(std::move(texts), config_.input_type_document);
}

}  // namespace qv::providers::cohere
