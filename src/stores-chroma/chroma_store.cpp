#include "stores-chroma/chroma_store.hpp"

#include <fmt/format.h>

#include "crypto/uuid.hpp"
#include "error/error.hpp"
#include "http/service.hpp"
#include "http/status.hpp"
#include "http/url.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "providers-common/rest.hpp"

namespace qv::stores {

namespace asio = boost::asio;
using providers::is_success;

namespace {

// Null, arrays and objects go as their JSON text: the server keeps scalars only.
nlohmann::json metadata_of(const core::Metadata& metadata) {
  nlohmann::json out = nlohmann::json::object();
  if (metadata.empty()) {
    out["source"] = "quorvane";
    return out;
  }
  for (const auto& [key, value] : metadata) {
    if (value.is_null() || value.is_array() || value.is_object()) out[key] = json::dump_compact(value);
    else out[key] = value;
  }
  return out;
}

// One member of the reply: an array (one inner array per query) of arrays
// of items, or null. Only the first inner array is kept.
template <class ReadItem>
void read_nested(json::Reader& r, bool nullable, ReadItem read_item) {
  if (nullable && r.take_null()) return;
  bool first = true;
  r.seq("a sequence", [&](json::SeqAccess& outer) {
    while (outer.next()) {
      r.seq("a sequence", [&](json::SeqAccess& inner) {
        while (inner.next()) read_item(first);
      });
      first = false;
    }
  });
}

asio::awaitable<std::string> status_text(http::StreamResponse& reply) {
  const int status = reply.status();
  http::Secrets none;
  std::string body = co_await http::error_body_text(reply, std::move(none));
  co_return fmt::format("{}: {}", http::status_line(status), body);
}

// Sends `req`: a transport failure throws "{step}: {}", a status outside
// 2xx "{step} {status}: {body}".
asio::awaitable<http::StreamResponse> exchange(const http::Client& client, http::Request req, std::string step) {
  const http::ServiceErrors errors = providers::store_errors(step);
  http::StreamResponse reply = co_await http::send_request(client, std::move(req), step + ": ", errors);
  if (!is_success(reply.status())) {
    std::string text = co_await status_text(reply);
    throw Error::other(step + " " + text);
  }
  co_return reply;
}

}  // namespace

std::string chroma_add_body(const std::vector<core::Document>& docs, const std::vector<std::vector<float>>& vectors,
                            const std::vector<std::string>& ids) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("documents").begin_array();
  for (const auto& d : docs) w.string(d.content);
  w.end_array().key("embeddings").begin_array();
  for (const auto& v : vectors) providers::write_f32_array(w, v);
  w.end_array().key("ids").begin_array();
  for (const auto& id : ids) w.string(id);
  w.end_array().key("metadatas").begin_array();
  for (const auto& d : docs) w.value(metadata_of(d.metadata));
  w.end_array().end_object();
  return out;
}

std::string chroma_query_body(std::span<const float> query, std::uint64_t k, const retrieval::MetadataFilter* filter) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("include").begin_array().string("documents").string("metadatas").string("distances").end_array();
  w.field("n_results", k).key("query_embeddings").begin_array();
  providers::write_f32_array(w, query);
  w.end_array();
  // The server wants exactly one operator per where object: one pair as is,
  // more joined under "$and"; an empty filter sends none.
  if (filter && !filter->empty()) {
    w.key("where");
    if (filter->size() == 1) {
      w.begin_object().field(filter->begin()->first, filter->begin()->second).end_object();
    } else {
      w.begin_object().key("$and").begin_array();
      for (const auto& [key, value] : *filter) w.begin_object().field(key, value).end_object();
      w.end_array().end_object();
    }
  }
  w.end_object();
  return out;
}

std::vector<core::Document> parse_chroma_query_reply(std::string_view text) {
  std::vector<std::string> ids;
  std::vector<std::optional<float>> distances;
  std::vector<std::optional<std::string>> documents;
  std::vector<std::optional<nlohmann::json>> metadatas;
  json::TextReader r(text, http::kMaxReplyNesting);
  json::FieldSet fields{"ids", "distances", "documents", "metadatas"};
  r.record("struct QueryResponse", [&](json::MapAccess& m) {
    while (auto key = m.next_key()) {
      switch (fields.claim(*key)) {
        case 0:
          read_nested(r, false, [&](bool keep) {
            std::string id = r.string();
            if (keep) ids.push_back(std::move(id));
          });
          break;
        case 1:
          read_nested(r, true, [&](bool keep) {
            const float d = r.f32();
            if (keep) distances.emplace_back(d);
          });
          break;
        case 2:
          read_nested(r, true, [&](bool keep) {
            std::optional<std::string> doc = r.optional_string();
            if (keep) documents.push_back(std::move(doc));
          });
          break;
        case 3:
          read_nested(r, true, [&](bool keep) {
            std::optional<nlohmann::json> meta;
            if (!r.take_null()) {
              nlohmann::json object = nlohmann::json::object();
              r.map("a map", [&](json::MapAccess& mm) {
                while (auto k = mm.next_key()) {
                  std::string name(*k);
                  object[name] = r.value();
                }
              });
              meta = std::move(object);
            }
            if (keep) metadatas.push_back(std::move(meta));
          });
          break;
        default: r.skip();
      }
    }
    fields.require(0);
  });
  r.finish();
  std::vector<core::Document> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    core::Document doc;
    doc.id = std::move(ids[i]);
    if (i < documents.size() && documents[i]) doc.content = std::move(*documents[i]);
    if (i < metadatas.size() && metadatas[i]) {
      for (auto it = metadatas[i]->begin(); it != metadatas[i]->end(); ++it)
        doc.metadata.insert_or_assign(it.key(), std::move(*it));
    }
    if (i < distances.size()) doc.score = distances[i];
    out.push_back(std::move(doc));
  }
  return out;
}

std::shared_ptr<ChromaStore> ChromaStore::create(ChromaConfig config) {
  http::Client client = http::build_service_client(config.timeout, qv::ErrorKind::Other);
  return std::make_shared<ChromaStore>(std::move(config), std::move(client));
}

ChromaStore::ChromaStore(ChromaConfig config, http::Client client)
    : config_(std::move(config)), client_(std::move(client)) {}

std::optional<std::string> ChromaStore::cached_collection_id() const {
  std::lock_guard lock(mutex_);
  return id_;
}

std::string ChromaStore::collection_url(const std::string& id) const {
  return std::string(http::strip_trailing_slashes(config_.url)) + "/api/v1/collections/" +
         http::encode_path_segment(id);
}

asio::awaitable<std::string> ChromaStore::collection_id() {
  if (auto cached = cached_collection_id()) co_return *cached;
  std::string url = http::append_query(std::string(http::strip_trailing_slashes(config_.url)) + "/api/v1/collections",
                                       {{"tenant", config_.tenant}, {"database", config_.database}});
  std::string body;
  json::Writer w(body);
  w.begin_object().field("get_or_create", true).field("name", config_.collection).end_object();
  http::Request req = providers::json_request("POST", std::move(url), {}, std::move(body));
  http::StreamResponse reply = co_await exchange(client_, std::move(req), "chroma create_collection");
  const http::ServiceErrors errors{qv::ErrorKind::Other, "", true};
  nlohmann::json value = co_await http::read_json(reply, errors, providers::kMaxStoreReplyBytes);
  const nlohmann::json* id = value.is_object() && value.contains("id") ? &value["id"] : nullptr;
  if (!id || !id->is_string()) throw Error::other("chroma: collection response missing `id`");
  std::string text = id->get<std::string>();
  {
    std::lock_guard lock(mutex_);
    id_ = text;
  }
  co_return text;
}

asio::awaitable<std::vector<std::string>> ChromaStore::add(std::vector<core::Document> docs,
                                                           std::vector<std::vector<float>> embeddings) {
  if (docs.size() != embeddings.size())
    throw Error::other(
        fmt::format("chroma add: docs.len()={} != embeddings.len()={}", docs.size(), embeddings.size()));
  if (docs.empty()) co_return std::vector<std::string>{};
  std::string id = co_await collection_id();
  std::vector<std::string> ids;
  ids.reserve(docs.size());
  for (const auto& doc : docs) ids.push_back(doc.id ? *doc.id : crypto::uuid_v4().to_string());
  // Upsert: the add endpoint silently keeps the old record of an existing id.
  http::Request req =
      providers::json_request("POST", collection_url(id) + "/upsert", {}, chroma_add_body(docs, embeddings, ids));
  co_await exchange(client_, std::move(req), "chroma add");
  co_return ids;
}

asio::awaitable<std::vector<core::Document>> ChromaStore::similarity_search(std::span<const float> query_embedding,
                                                                            std::uint64_t k,
                                                                            const retrieval::MetadataFilter* filter) {
  std::string id = co_await collection_id();
  http::Request req = providers::json_request("POST", collection_url(id) + "/query", {},
                                              chroma_query_body(query_embedding, k, filter));
  http::StreamResponse reply = co_await exchange(client_, std::move(req), "chroma query");
  const http::ServiceErrors errors = providers::store_errors("chroma query");
  std::string text = co_await http::read_body(reply, errors, providers::kMaxStoreReplyBytes);
  std::vector<core::Document> docs;
  try {
    docs = parse_chroma_query_reply(text);
  } catch (const json::JsonError& e) {
    throw http::decode_error(errors, e.message());
  }
  co_return docs;
}

asio::awaitable<void> ChromaStore::remove(std::span<const std::string> ids) {
  if (ids.empty()) co_return;
  std::string id = co_await collection_id();
  std::string body;
  json::Writer w(body);
  w.begin_object().key("ids").begin_array();
  for (const auto& i : ids) w.string(i);
  w.end_array().end_object();
  http::Request req = providers::json_request("POST", collection_url(id) + "/delete", {}, std::move(body));
  co_await exchange(client_, std::move(req), "chroma delete");
}

asio::awaitable<std::uint64_t> ChromaStore::len() {
  std::uint64_t count = 0;
  try {
    std::string id = co_await collection_id();
    http::Request req = providers::json_request("GET", collection_url(id) + "/count", {}, {});
    http::StreamResponse reply = co_await exchange(client_, std::move(req), "chroma count");
    const http::ServiceErrors errors = providers::store_errors("chroma count");
    nlohmann::json value = co_await http::read_json(reply, errors, providers::kMaxStoreReplyBytes);
    if (value.is_number_unsigned()) count = value.get<std::uint64_t>();
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::Cancelled) throw;  // abandoned, not failed
    count = 0;  // a store that cannot count reports 0
  }
  co_return count;
}

}  // namespace qv::stores
