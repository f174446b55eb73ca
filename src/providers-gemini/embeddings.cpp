#include "providers-gemini/embeddings.hpp"

#include "http/service.hpp"
#include "http/url.hpp"
#include "providers-common/wire.hpp"
#include "trace/trace.hpp"

namespace qv::providers::gemini {

namespace {

constexpr std::string_view kTarget = "quorvane_providers_gemini";
constexpr std::string_view kModelsPrefix = "models/";

}  // namespace

std::string gemini_model_reference(std::string_view model) {
  if (model.starts_with(kModelsPrefix)) return std::string(model);
  return std::string(kModelsPrefix) + std::string(model);
}

std::string gemini_embed_url(const GeminiEmbedderConfig& config) {
  std::string_view model = config.model;
  if (model.starts_with(kModelsPrefix)) model.remove_prefix(kModelsPrefix.size());
  std::string url(http::strip_trailing_slashes(config.base_url));
  url += "/v1beta/models/";
  url += http::encode_path_segment(model);
  url += ":batchEmbedContents";
  return url;
}

Json build_gemini_embed_body(const GeminiEmbedderConfig& config, const std::vector<std::string>& texts,
                             const std::optional<std::string>& task_type) {
  std::string reference = gemini_model_reference(config.model);
  Json requests = Json::array();
  for (const auto& text : texts) {
    Json request = Json::object();
    request["content"] = {{"parts", Json::array({Json{{"text", text}}})}};
    request["model"] = reference;
    if (config.output_dimensionality) request["output_dimensionality"] = *config.output_dimensionality;
    if (task_type) request["task_type"] = *task_type;
    requests.push_back(std::move(request));
  }
  return {{"requests", std::move(requests)}};
}

std::vector<core::Vector> parse_gemini_embed_reply(const Json& reply) {
  const Json* embeddings = nonempty_object(&reply) ? member(reply, "embeddings") : nullptr;
  if (!embeddings || !embeddings->is_array()) throw Error::provider("gemini embed: missing `embeddings`");
  std::vector<core::Vector> out;
  out.reserve(embeddings->size());
  for (const auto& element : *embeddings) {
    const Json* values = nonempty_object(&element) ? member(element, "values") : nullptr;
    if (!values || !values->is_array()) throw Error::provider("gemini embed: missing `values`");
    out.push_back(float_vector(*values));
  }
  return out;
}

asio::awaitable<std::vector<core::Vector>> GeminiEmbedder::embed_batch(std::vector<std::string> texts,
                                                                       std::optional<std::string> task_type) const {
  Json body = build_gemini_embed_body(config_, texts, task_type);
  if (trace::enabled(trace::Level::Debug, kTarget))
    trace::event(trace::Level::Debug, kTarget, "gemini embed batch",
                 {{"model", std::string_view(config_.model)}, {"n", static_cast<std::uint64_t>(texts.size())}});
  http::ServicePost post;
  post.url = gemini_embed_url(config_);
  post.headers.push_back({"x-goog-api-key", config_.api_key, true});
  post.headers.push_back({"accept", "application/json", false});
  post.status_prefix = "gemini embed ";
  http::StreamResponse reply = co_await http::send_json(client_, std::move(post), body);
  Json doc = co_await http::read_json(reply);
  co_return parse_gemini_embed_reply(doc);
}

asio::awaitable<core::Vector> GeminiEmbedder::embed_query(std::string text) const {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  std::vector<core::Vector> vectors = co_await embed_batch(std::move(texts), config_.task_type_query);
  if (vectors.empty()) throw Error::provider("embed_query: empty result");
  co_return std::move(vectors.back());
}

asio::awaitable<std::vector<core::Vector>> GeminiEmbedder::embed_documents(std::vector<std::string> texts) const {
  if (texts.empty()) co_return std::vector<core::Vector>{};
  co_return co_await embed_batch(std::move(texts), config_.task_type_document);
}

}  // namespace qv::providers::gemini
