#include "stores-qdrant/qdrant_store.hpp"

#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "crypto/uuid.hpp"
#include "error/error.hpp"
#include "http/url.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "providers-common/rest.hpp"
#include "trace/trace.hpp"

namespace qv::stores {

namespace asio = boost::asio;
using providers::is_success;

namespace {

constexpr std::string_view kTarget = "quorvane_stores_qdrant";
constexpr std::string_view kContentKey = "__content";

void write_vector(json::Writer& w, std::span<const float> v, const std::optional<std::string>& name) {
  if (!name) {
    providers::write_f32_array(w, v);
    return;
  }
  w.begin_object().key(*name);
  providers::write_f32_array(w, v);
  w.end_object();
}

// The payload: the text under "__content", then the metadata, whose own
// "__content" wins.
nlohmann::json payload_of(const core::Document& doc) {
  nlohmann::json payload = nlohmann::json::object();
  payload[std::string(kContentKey)] = doc.content;
  for (const auto& [key, value] : doc.metadata) payload[key] = value;
  return payload;
}

std::string hit_id(const nlohmann::json& id) {
  if (id.is_string()) return id.get<std::string>();
  std::string text = json::dump_compact(id);
  std::size_t begin = 0, end = text.size();
  while (begin < end && text[begin] == '"') ++begin;
  while (end > begin && text[end - 1] == '"') --end;
  return text.substr(begin, end - begin);
}

// The integer a search reply's id text stands for: canonical decimal digits
// (no sign, no leading zero) within the unsigned 64-bit range.
std::optional<std::uint64_t> integer_point_id(std::string_view id) {
  if (id.empty() || (id.size() > 1 && id[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  if (ec != std::errc{} || p != id.data() + id.size()) return std::nullopt;
  return v;
}

core::Document read_hit(json::Reader& r) {
  core::Document doc;
  json::FieldSet fields{"id", "score", "payload"};
  nlohmann::json payload;
  r.record("struct SearchHit", [&](json::MapAccess& m) {
    while (auto key = m.next_key()) {
      switch (fields.claim(*key)) {
        case 0: doc.id = hit_id(r.value()); break;
        case 1: doc.score = r.f32(); break;
        case 2: payload = r.value(); break;
        default: r.skip();
      }
    }
    fields.require(0);
    fields.require(1);
  });
  if (payload.is_object()) {
    for (auto it = payload.begin(); it != payload.end(); ++it) {
      if (it.key() == kContentKey) {
        if (it->is_string()) doc.content = it->get<std::string>();
      } else {
        doc.metadata.insert_or_assign(it.key(), std::move(*it));
      }
    }
  }
  return doc;
}

// {"status": optional string}; anything else is ignored.
void parse_upsert_reply(std::string_view text) {
  json::TextReader r(text, http::kMaxReplyNesting);
  json::FieldSet fields{"status"};
  r.record("struct UpsertResponse", [&](json::MapAccess& m) {
    while (auto key = m.next_key()) {
      if (fields.claim(*key) == 0) r.optional_string();
      else r.skip();
    }
  });
  r.finish();
}

std::uint64_t parse_count_reply(std::string_view text) {
  json::TextReader r(text, http::kMaxReplyNesting);
  std::uint64_t count = 0;
  json::FieldSet outer{"result"};
  r.record("struct CountResp", [&](json::MapAccess& m) {
    while (auto key = m.next_key()) {
      if (outer.claim(*key) != 0) {
        r.skip();
        continue;
      }
      json::FieldSet inner{"count"};
      r.record("struct CountInner", [&](json::MapAccess& m2) {
        while (auto k2 = m2.next_key()) {
          if (inner.claim(*k2) == 0) count = r.u64();
          else r.skip();
        }
        inner.require(0);
      });
    }
    outer.require(0);
  });
  r.finish();
  return count;
}

// Sends `req`; a reply outside 2xx throws Other "{failed}{body text}".
asio::awaitable<http::StreamResponse> exchange(const http::Client& client, http::Request req,
                                               std::string transport_prefix, std::string failed_prefix,
                                               http::Secrets secrets) {
  const http::ServiceErrors errors = providers::store_errors("");
  http::StreamResponse reply = co_await http::send_request(client, std::move(req), std::move(transport_prefix), errors);
  if (!is_success(reply.status())) {
    std::string text = co_await http::error_body_text(reply, std::move(secrets));
    throw Error::other(failed_prefix + text);
  }
  co_return reply;
}

}  // namespace

std::string qdrant_upsert_body(const std::vector<core::Document>& docs, const std::vector<std::vector<float>>& vectors,
                               const std::vector<std::string>& ids, const std::optional<std::string>& vector_name) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("points").begin_array();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    w.begin_object().field("id", ids[i]).field("payload", payload_of(docs[i])).key("vector");
    write_vector(w, vectors[i], vector_name);
    w.end_object();
  }
  w.end_array().end_object();
  return out;
}

std::string qdrant_search_body(std::span<const float> query, std::uint64_t k, const retrieval::MetadataFilter* filter,
                               const std::optional<std::string>& vector_name) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (filter) {
    w.key("filter").begin_object().key("must").begin_array();
    for (const auto& [key, value] : *filter) {
      w.begin_object().field("key", key).key("match").begin_object().field("value", value).end_object().end_object();
    }
    w.end_array().end_object();
  }
  w.field("limit", k);
  // The search endpoint names a vector as {"name", "vector"}; it refuses
  // the {name: [...]} form of the points and a "using" member.
  w.key("vector");
  if (vector_name) {
    w.begin_object().field("name", *vector_name).key("vector");
    providers::write_f32_array(w, query);
    w.end_object();
  } else {
    providers::write_f32_array(w, query);
  }
  w.field("with_payload", true);
  w.end_object();
  return out;
}

std::vector<core::Document> parse_qdrant_search_reply(std::string_view text) {
  std::vector<core::Document> docs;
  json::TextReader r(text, http::kMaxReplyNesting);
  json::FieldSet fields{"result"};
  r.record("struct SearchResponse", [&](json::MapAccess& m) {
    while (auto key = m.next_key()) {
      if (fields.claim(*key) != 0) {
        r.skip();
        continue;
      }
      r.seq("a sequence", [&](json::SeqAccess& s) {
        while (s.next()) docs.push_back(read_hit(r));
      });
    }
    fields.require(0);
  });
  r.finish();
  return docs;
}

std::shared_ptr<QdrantStore> QdrantStore::create(QdrantConfig config) {
  http::Client client = http::build_service_client(config.timeout, qv::ErrorKind::Other);
  return std::make_shared<QdrantStore>(std::move(config), std::move(client));
}

QdrantStore::QdrantStore(QdrantConfig config, http::Client client)
    : config_(std::move(config)), client_(std::move(client)) {
  if (config_.api_key) secrets_ = http::secrets_of({{"api-key", *config_.api_key, true}});
  const crypto::Uuid ns = crypto::uuid_v5(crypto::kUuidNamespaceOid, config_.collection);
  id_namespace_.assign(reinterpret_cast<const char*>(ns.bytes.data()), ns.bytes.size());
}

std::string QdrantStore::point_id(const std::string& id) const {
  if (auto uuid = crypto::Uuid::parse_any(id)) return uuid->to_string();
  crypto::Uuid ns;
  std::copy(id_namespace_.begin(), id_namespace_.end(), ns.bytes.begin());
  return crypto::uuid_v5(ns, id).to_string();
}

std::string QdrantStore::collection_path() const {
  return "/collections/" + http::encode_path_segment(config_.collection);
}

http::Request QdrantStore::request(std::string method, std::string path, std::string body) const {
  http::Headers headers;
  if (config_.api_key) headers.push_back({"api-key", *config_.api_key, true});
  std::string url = http::join_url(http::strip_trailing_slashes(config_.url), path);
  return providers::json_request(std::move(method), std::move(url), std::move(headers), std::move(body));
}

asio::awaitable<std::vector<std::string>> QdrantStore::add(std::vector<core::Document> docs,
                                                           std::vector<std::vector<float>> embeddings) {
  retrieval::check_add_lengths(docs.size(), embeddings.size());
  std::vector<std::string> ids;
  ids.reserve(docs.size());
  for (const core::Document& doc : docs) ids.push_back(doc.id ? point_id(*doc.id) : crypto::uuid_v4().to_string());
  std::string body = qdrant_upsert_body(docs, embeddings, ids, config_.vector_name);
  http::Request req = request("PUT", collection_path() + "/points?wait=true", std::move(body));
  http::StreamResponse reply =
      co_await exchange(client_, std::move(req), "qdrant upsert: ", "qdrant upsert failed: ", secrets_);
  const http::ServiceErrors errors = providers::store_errors("qdrant upsert");
  std::string text = co_await http::read_body(reply, errors, providers::kMaxStoreReplyBytes);
  try {
    parse_upsert_reply(text);
  } catch (const json::JsonError& e) {
    throw http::decode_error(errors, e.message());
  }
  co_return ids;
}

asio::awaitable<std::vector<core::Document>> QdrantStore::similarity_search(std::span<const float> query_embedding,
                                                                            std::uint64_t k,
                                                                            const retrieval::MetadataFilter* filter) {
  std::string body = qdrant_search_body(query_embedding, k, filter, config_.vector_name);
  http::Request req = request("POST", collection_path() + "/points/search", std::move(body));
  http::StreamResponse reply =
      co_await exchange(client_, std::move(req), "qdrant search: ", "qdrant search: ", secrets_);
  const http::ServiceErrors errors = providers::store_errors("qdrant search");
  std::string text = co_await http::read_body(reply, errors, providers::kMaxStoreReplyBytes);
  std::vector<core::Document> docs;
  try {
    docs = parse_qdrant_search_reply(text);
  } catch (const json::JsonError& e) {
    throw http::decode_error(errors, e.message());
  }
  co_return docs;
}

asio::awaitable<void> QdrantStore::remove(std::span<const std::string> ids) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("points").begin_array();
  for (const std::string& id : ids) {
    // A point stored under an integer comes back from a search as its
    // decimal digits; those digits name the integer point again, beside
    // the point this store would have made of the same text.
    if (auto n = integer_point_id(id)) w.u64(*n);
    w.string(point_id(id));
  }
  w.end_array().end_object();
  http::Request req = request("POST", collection_path() + "/points/delete?wait=true", std::move(body));
  co_await exchange(client_, std::move(req), "qdrant delete: ", "qdrant delete: ", secrets_);
}

asio::awaitable<std::uint64_t> QdrantStore::len() {
  http::Request req = request("POST", collection_path() + "/points/count", R"({"exact":true})");
  std::uint64_t count = 0;
  const http::ServiceErrors errors = providers::store_errors("qdrant count");
  try {
    http::StreamResponse reply = co_await http::send_request(client_, std::move(req), "", errors);
    if (is_success(reply.status())) {
      std::string text = co_await http::read_body(reply, errors, providers::kMaxStoreReplyBytes);
      count = parse_count_reply(text);
    }
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::Cancelled) throw;  // abandoned, not failed
    count = 0;  // a store that cannot count reports 0
  } catch (const json::JsonError&) {
    count = 0;
  }
  co_return count;
}

asio::awaitable<void> QdrantStore::ensure_collection(std::uint64_t dim, std::string distance) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("vectors");
  if (config_.vector_name) w.begin_object().key(*config_.vector_name);
  w.begin_object().field("distance", distance).field("size", dim).end_object();
  if (config_.vector_name) w.end_object();
  w.end_object();
  http::Request req = request("PUT", collection_path(), std::move(body));
  const http::ServiceErrors errors = providers::store_errors("qdrant collection");
  http::StreamResponse reply = co_await http::send_request(client_, std::move(req), "qdrant PUT collection: ", errors);
  const int status = reply.status();
  if (!is_success(status) && status != 409) {
    std::string text = co_await http::error_body_text(reply, secrets_);
    throw Error::other("qdrant collection create failed: " + text);
  }
  if (trace::enabled(trace::Level::Debug, kTarget))
    trace::event(trace::Level::Debug, kTarget, "qdrant collection ready", {{"collection", config_.collection}});
}

}  // namespace qv::stores
