#include "providers-bedrock/embeddings.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "rt/task_set.hpp"

namespace qv::providers::bedrock {
namespace {

constexpr std::string_view kStatusPrefix = "bedrock embed ";

// The numbers of `row` as 32-bit floats; false when any element is not a number.
bool to_vector(const Json& row, core::Vector& out) {
  out.clear();
  out.reserve(row.size());
  for (const auto& v : row) {
    if (!v.is_number()) return false;
    out.push_back(static_cast<float>(v.get<double>()));
  }
  return true;
}

}  // namespace

bool is_cohere_model_id(std::string_view model_id) noexcept {
  constexpr std::string_view kPrefix = "cohere.";
  if (model_id.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = model_id[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

Json build_titan_body(std::string_view text, std::size_t dimensions, bool normalize) {
  return Json{{"dimensions", static_cast<std::uint64_t>(dimensions)}, {"inputText", text}, {"normalize", normalize}};
}

Json build_cohere_body(const std::vector<std::string>& texts, std::string_view input_type) {
  return Json{{"embedding_types", Json::array({"float"})}, {"input_type", input_type}, {"texts", texts}};
}

core::Vector parse_titan_reply(const Json& reply) {
  const Json* embedding = member(reply, "embedding");
  if (embedding == nullptr || !embedding->is_array()) throw Error::provider("titan embed: missing `embedding`");
  core::Vector v;
  if (!to_vector(*embedding, v)) throw Error::provider("titan embed: `embedding` holds a non-number");
  return v;
}

std::vector<core::Vector> parse_cohere_reply(const Json& reply, std::size_t expected) {
  const Json* embeddings = member(reply, "embeddings");
  const Json* rows = nullptr;
  if (embeddings != nullptr) {
    if (const Json* f = member(*embeddings, "float"); f != nullptr && f->is_array()) {
      rows = f;
    } else if (embeddings->is_array()) {
      rows = embeddings;
    }
  }
  if (rows == nullptr) throw Error::provider("cohere bedrock embed: missing `embeddings`");
  // A short or long reply would pair vectors with the wrong texts.
  if (rows->size() != expected) {
    throw Error::provider(
        fmt::format("cohere bedrock embed: {} rows for {} texts", rows->size(), expected));
  }
  std::vector<core::Vector> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    if (!row.is_array()) throw Error::provider("cohere bedrock embed: row not array");
    core::Vector v;
    if (!to_vector(row, v)) throw Error::provider("cohere bedrock embed: row holds a non-number");
    out.push_back(std::move(v));
  }
  return out;
}

std::shared_ptr<BedrockEmbedder> BedrockEmbedder::create(BedrockEmbedderConfig config) {
  http::Client client = http::build_service_client(config.timeout);
  auto state = std::make_shared<const State>(State{std::move(config), std::move(client)});
  return std::shared_ptr<BedrockEmbedder>(new BedrockEmbedder(std::move(state)));
}

asio::awaitable<core::Vector> BedrockEmbedder::titan_embed_one(std::shared_ptr<const State> state, std::string text) {
  const Json body = build_titan_body(text, state->config.dimensions, state->config.normalize);
  const BedrockTarget target = target_of(state->config);  // no temporaries inside co_await (g++ 12)
  const BedrockTrace trace{};
  const Json reply = co_await bedrock_signed_post(state->client, target, "/invoke", body, kStatusPrefix, trace);
  co_return parse_titan_reply(reply);
}

asio::awaitable<std::vector<core::Vector>> BedrockEmbedder::cohere_embed(std::shared_ptr<const State> state,
                                                                         std::vector<std::string> texts,
                                                                         std::string input_type) {
  const Json body = build_cohere_body(texts, input_type);
  const BedrockTarget target = target_of(state->config);
  const BedrockTrace trace{};
  const Json reply = co_await bedrock_signed_post(state->client, target, "/invoke", body, kStatusPrefix, trace);
  co_return parse_cohere_reply(reply, texts.size());
}

asio::awaitable<core::Vector> BedrockEmbedder::embed_query(std::string text) const {
  auto state = state_;
  if (state->config.format == BedrockEmbedFormat::Titan) co_return co_await titan_embed_one(state, std::move(text));
  std::vector<std::string> one;
  one.push_back(std::move(text));
  auto rows = co_await cohere_embed(state, std::move(one), state->config.cohere_input_type_query);
  if (rows.empty()) throw Error::provider("embed_query: empty result");
  co_return std::move(rows.back());
}

asio::awaitable<std::vector<core::Vector>> BedrockEmbedder::embed_documents(std::vector<std::string> texts) const {
  auto state = state_;
  if (texts.empty()) co_return std::vector<core::Vector>{};
  if (state->config.format == BedrockEmbedFormat::Cohere) {
    co_return co_await cohere_embed(state, std::move(texts), state->config.cohere_input_type_document);
  }

  // Titan: one request per text, at most `limit` outstanding, where a request
  // stays outstanding until every earlier text's answer is in as well.
  const std::size_t n = texts.size();
  const std::size_t limit = std::max<std::size_t>(1, state->config.max_concurrency);
  std::vector<std::optional<core::Vector>> vectors(n);
  std::vector<std::optional<Error>> errors(n);
  std::vector<bool> finished(n, false);
  rt::TaskSet<core::Vector> tasks;
  std::size_t started = 0;
  std::size_t handed = 0;
  while (handed < n) {
    while (started < n && started - handed < limit) {
      tasks.spawn(titan_embed_one(state, std::move(texts[started])));
      ++started;
    }
    auto joined = co_await tasks.join_next();
    if (!joined) throw InternalFault("bedrock embed: task set ran dry");
    const std::size_t i = joined->index;  // spawn order is text order
    if (joined->ok()) {
      vectors[i] = std::move(joined->value());
    } else if (const Error* e = joined->error()) {
      errors[i] = *e;
    } else {
      const rt::JoinError& f = *joined->failure();
      if (f.is_cancelled()) throw Error::cancelled();
      throw InternalFault(f.describe());
    }
    finished[i] = true;
    while (handed < n && finished[handed]) ++handed;
  }
  for (auto& e : errors) {
    if (e) throw std::move(*e);
  }
  std::vector<core::Vector> out;
  out.reserve(n);
  for (auto& v : vectors) out.push_back(std::move(*v));
  co_return out;
}

}  // namespace qv::providers::bedrock
