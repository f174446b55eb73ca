#include "providers-common/rerank.hpp"

#include <algorithm>

#include "http/url.hpp"
#include "json/reader.hpp"
#include "providers-common/embed_wire.hpp"

namespace qv::providers {

namespace {

constexpr std::string_view kHit = "struct RerankHit";
constexpr std::string_view kResponse = "struct RerankResponse";

RerankHit read_hit(json::Reader& r) {
  RerankHit hit;
  json::FieldSet fields{"index", "relevance_score"};
  r.record(
      kHit,
      [&](json::MapAccess& m) {
        while (auto key = m.next_key()) {
          switch (fields.claim(*key)) {
            case 0: hit.index = r.u64(); break;
            case 1: hit.relevance_score = r.f32(); break;
            default: r.skip();
          }
        }
        fields.require(0);
        fields.require(1);
      },
      [&](json::SeqAccess& s) {
        if (!s.next()) throw json::invalid_length(0, "struct RerankHit with 2 elements");
        hit.index = r.u64();
        if (!s.next()) throw json::invalid_length(1, "struct RerankHit with 2 elements");
        hit.relevance_score = r.f32();
      });
  return hit;
}

void read_hits(json::Reader& r, std::vector<RerankHit>& hits) {
  r.seq("a sequence", [&](json::SeqAccess& s) {
    while (s.next()) hits.push_back(read_hit(r));
  });
}

}  // namespace

nlohmann::json build_rerank_body(const RerankWire& wire, const RerankRequest& request, std::string_view query,
                                 const std::vector<core::Document>& documents, std::uint64_t top_k) {
  nlohmann::json texts = nlohmann::json::array();
  for (const auto& d : documents) texts.push_back(d.content);
  nlohmann::json body = {{"documents", std::move(texts)},
                         {"model", request.model},
                         {"query", query},
                         {"return_documents", false}};
  body[std::string(wire.count_key)] = std::min<std::uint64_t>(top_k, documents.size());
  if (request.truncation) body["truncation"] = *request.truncation;
  return body;
}

std::vector<RerankHit> parse_rerank_reply(std::string_view text, std::string_view hits_key) {
  std::vector<RerankHit> hits;
  json::TextReader r(text, http::kMaxReplyNesting);
  json::FieldSet fields{hits_key};
  r.record(
      kResponse,
      [&](json::MapAccess& m) {
        while (auto key = m.next_key()) {
          if (fields.claim(*key) == 0) read_hits(r, hits);
          else r.skip();
        }
        fields.require(0);
      },
      [&](json::SeqAccess& s) {
        if (!s.next()) throw json::invalid_length(0, "struct RerankResponse with 1 element");
        read_hits(r, hits);
      });
  r.finish();
  return hits;
}

std::vector<core::Document> pick_reranked(const std::vector<core::Document>& documents,
                                          const std::vector<RerankHit>& hits) {
  std::vector<core::Document> out;
  out.reserve(hits.size());
  for (const RerankHit& hit : hits) {
    if (hit.index >= documents.size()) continue;
    core::Document doc = documents[static_cast<std::size_t>(hit.index)];
    doc.score = hit.relevance_score;
    out.push_back(std::move(doc));
  }
  return out;
}

asio::awaitable<std::vector<core::Document>> rerank_call(const http::Client& client, const RerankWire& wire,
                                                         RerankRequest request, std::string query,
                                                         std::vector<core::Document> documents,
                                                         std::uint64_t top_k) {
  if (documents.empty()) co_return std::vector<core::Document>{};
  http::ServiceErrors errors{qv::ErrorKind::Other, std::string(wire.step_prefix), true};
  http::ServicePost post;
  post.url = std::string(http::strip_trailing_slashes(request.base_url)) + std::string(wire.path);
  post.headers = bearer_json_headers(request.api_key);
  post.status_prefix = std::string(wire.status_prefix);
  post.errors = errors;
  nlohmann::json body = build_rerank_body(wire, request, query, documents, top_k);
  http::StreamResponse reply = co_await http::send_json(client, std::move(post), body);
  std::string text = co_await http::read_body(reply, errors, kMaxEmbeddingReplyBytes);
  std::vector<RerankHit> hits;
  try {
    hits = parse_rerank_reply(text, wire.hits_key);
  } catch (const json::JsonError& e) {
    throw http::decode_error(errors, e.message());
  }
  co_return pick_reranked(documents, hits);
}

}  // namespace qv::providers
