#include "stores-weaviate/weaviate_store.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "crypto/uuid.hpp"
#include "error/error.hpp"
#include "http/status.hpp"
#include "http/url.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "providers-common/rest.hpp"
#include "trace/trace.hpp"

namespace qv::stores {

namespace asio = boost::asio;
using providers::is_success;

namespace {

constexpr std::string_view kTarget = "quorvane_stores_weaviate";
constexpr std::string_view kContentKey = "__content";

bool name_start(char c) noexcept { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool name_char(char c) noexcept { return name_start(c) || (c >= '0' && c <= '9'); }

// Properties hold scalars; arrays and objects go as their JSON text.
nlohmann::json properties_of(const core::Document& doc) {
  nlohmann::json props = nlohmann::json::object();
  props[std::string(kContentKey)] = doc.content;
  for (const auto& [key, value] : doc.metadata) {
    if (value.is_array() || value.is_object()) props[key] = json::dump_compact(value);
    else props[key] = value;
  }
  return props;
}

// GraphQL input syntax of a scalar (the text JSON writes for it).
void append_scalar(std::string& out, const nlohmann::json& v) {
  if (v.is_string()) json::append_string(out, v.get_ref<const std::string&>());
  else json::append_compact(out, v);
}

// One operand: {operator:Equal,path:["key"],value<Kind>:v}. Arrays and
// objects are compared as the JSON text `add` stored them as; their member
// names never reach the query text.
void append_operand(std::string& out, const std::string& key, const nlohmann::json& value) {
  out += "{operator:Equal,path:[";
  json::append_string(out, key);
  out += "],";
  if (value.is_boolean()) {
    out += "valueBoolean:";
    append_scalar(out, value);
  } else if (value.is_number_integer() &&
             (!value.is_number_unsigned() ||
              value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    out += "valueInt:";
    append_scalar(out, value);
  } else if (value.is_number()) {
    out += "valueNumber:";
    append_scalar(out, value);
  } else {
    out += "valueString:";
    if (value.is_array() || value.is_object()) json::append_string(out, json::dump_compact(value));
    else append_scalar(out, value);
  }
  out += "}";
}

core::Document hit_document(const nlohmann::json& hit) {
  core::Document doc;
  if (!hit.is_object()) return doc;
  if (auto add = hit.find("_additional"); add != hit.end() && add->is_object()) {
    if (auto id = add->find("id"); id != add->end() && id->is_string()) doc.id = id->get<std::string>();
    if (auto d = add->find("distance"); d != add->end() && d->is_number()) {
      const float distance = static_cast<float>(d->get<double>());
      doc.score = 1.0f - distance;
    }
  }
  for (auto it = hit.begin(); it != hit.end(); ++it) {
    if (it.key() == kContentKey) {
      if (it->is_string()) doc.content = it->get<std::string>();
    } else if (it.key() != "_additional") {
      doc.metadata.insert_or_assign(it.key(), *it);
    }
  }
  return doc;
}

// The value at data/<outer>/<class>, when every step is an object member.
const nlohmann::json* find_path(const nlohmann::json& root, std::string_view outer, const std::string& class_name) {
  const nlohmann::json* at = &root;
  for (std::string_view step : {std::string_view("data"), outer, std::string_view(class_name)}) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(step);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

struct BatchEntry {
  bool has_result = false;
  std::optional<std::string> status;
  nlohmann::json errors;  // null when absent
};

std::vector<BatchEntry> parse_batch_reply(std::string_view text) {
  std::vector<BatchEntry> entries;
  json::TextReader r(text, http::kMaxReplyNesting);
  r.seq("a sequence", [&](json::SeqAccess& s) {
    while (s.next()) {
      BatchEntry e;
      json::FieldSet fields{"id", "result"};
      r.record("struct BatchEntry", [&](json::MapAccess& m) {
        while (auto key = m.next_key()) {
          switch (fields.claim(*key)) {
            case 0: r.optional_string(); break;
            case 1: {
              if (r.take_null()) break;
              e.has_result = true;
              json::FieldSet inner{"status", "errors"};
              r.record("struct BatchResult", [&](json::MapAccess& m2) {
                while (auto k2 = m2.next_key()) {
                  switch (inner.claim(*k2)) {
                    case 0: e.status = r.optional_string(); break;
                    case 1: e.errors = r.value(); break;
                    default: r.skip();
                  }
                }
              });
              break;
            }
            default: r.skip();
          }
        }
      });
      entries.push_back(std::move(e));
    }
  });
  r.finish();
  return entries;
}

}  // namespace

std::optional<std::string> weaviate_class_name(std::string_view name) {
  if (name.empty() || !name_start(name.front())) return std::nullopt;
  if (!std::all_of(name.begin(), name.end(), name_char)) return std::nullopt;
  std::string out(name);
  if (out.front() >= 'a' && out.front() <= 'z') out.front() = static_cast<char>(out.front() - 'a' + 'A');
  return out;
}

std::string weaviate_batch_body(const std::string& class_name, const std::vector<core::Document>& docs,
                                const std::vector<std::vector<float>>& vectors, const std::vector<std::string>& ids) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("objects").begin_array();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    w.begin_object().field("class", class_name).field("id", ids[i]).field("properties", properties_of(docs[i]));
    w.key("vector");
    providers::write_f32_array(w, vectors[i]);
    w.end_object();
  }
  w.end_array().end_object();
  return out;
}

std::string weaviate_where(const retrieval::MetadataFilter* filter) {
  if (!filter) return {};
  std::string arg;
  if (filter->size() == 1) {
    append_operand(arg, filter->begin()->first, filter->begin()->second);
  } else {
    arg = "{operands:[";
    bool first = true;
    for (const auto& [key, value] : *filter) {
      if (!first) arg += ',';
      first = false;
      append_operand(arg, key, value);
    }
    arg += "],operator:And}";
  }
  return ", where: " + arg;
}

std::string weaviate_get_query(const std::string& class_name, std::span<const float> query, std::uint64_t k,
                               const retrieval::MetadataFilter* filter) {
  return fmt::format("{{ Get {{ {}( nearVector: {{ vector: {} }}, limit: {}{} ) {{ __content _additional {{ id distance }} }} }} }}",
                     class_name, json::f32_vector_text(query), k, weaviate_where(filter));
}

std::shared_ptr<WeaviateStore> WeaviateStore::create(WeaviateConfig config) {
  http::Client client = http::build_service_client(config.timeout, qv::ErrorKind::Other);
  return std::make_shared<WeaviateStore>(std::move(config), std::move(client));
}

WeaviateStore::WeaviateStore(WeaviateConfig config, http::Client client)
    : config_(std::move(config)), client_(std::move(client)) {
  if (config_.api_key) secrets_ = http::secrets_of({{"authorization", "Bearer " + *config_.api_key, true}});
  const crypto::Uuid ns = crypto::uuid_v5(crypto::kUuidNamespaceOid, config_.class_name);
  namespace_bytes_.assign(reinterpret_cast<const char*>(ns.bytes.data()), ns.bytes.size());
}

std::string WeaviateStore::object_id(std::string_view id) const {
  crypto::Uuid ns;
  std::copy(namespace_bytes_.begin(), namespace_bytes_.end(), ns.bytes.begin());
  return crypto::uuid_v5(ns, id).to_string();
}

http::Request WeaviateStore::request(std::string method, std::string path, std::string body) const {
  http::Headers headers;
  if (config_.api_key) headers.push_back({"authorization", "Bearer " + *config_.api_key, true});
  std::string url = std::string(http::strip_trailing_slashes(config_.url)) + "/v1" + path;
  return providers::json_request(std::move(method), std::move(url), std::move(headers), std::move(body));
}

asio::awaitable<std::vector<std::string>> WeaviateStore::add(std::vector<core::Document> docs,
                                                             std::vector<std::vector<float>> embeddings) {
  retrieval::check_add_lengths(docs.size(), embeddings.size());
  std::vector<std::string> ids;
  ids.reserve(docs.size());
  for (const auto& doc : docs) ids.push_back(doc.id ? object_id(*doc.id) : crypto::uuid_v4().to_string());
  http::Request req =
      request("POST", "/batch/objects", weaviate_batch_body(config_.class_name, docs, embeddings, ids));
  const http::ServiceErrors errors = providers::store_errors("weaviate batch");
  http::StreamResponse reply = co_await http::send_request(client_, std::move(req), "weaviate batch upsert: ", errors);
  const int status = reply.status();
  if (!is_success(status)) {
    std::string text = co_await http::error_body_text(reply, secrets_);
    throw Error::other(fmt::format("weaviate batch {}: {}", http::status_line(status), text));
  }
  std::string text = co_await http::read_body(reply, errors, providers::kMaxStoreReplyBytes);
  std::vector<BatchEntry> entries;
  try {
    entries = parse_batch_reply(text);
  } catch (const json::JsonError& e) {
    throw http::decode_error(errors, e.message());
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const BatchEntry& e = entries[i];
    if (e.has_result && !e.errors.is_null() && e.status.value_or("") != "SUCCESS")
      throw Error::other(fmt::format("weaviate batch object {} failed: {}", i, json::dump_compact(e.errors)));
  }
  co_return ids;
}

asio::awaitable<std::vector<core::Document>> WeaviateStore::similarity_search(
    std::span<const float> query_embedding, std::uint64_t k, const retrieval::MetadataFilter* filter) {
  std::string body;
  json::Writer w(body);
  w.begin_object().field("query", weaviate_get_query(config_.class_name, query_embedding, k, filter)).end_object();
  http::Request req = request("POST", "/graphql", std::move(body));
  const http::ServiceErrors errors = providers::store_errors("weaviate search");
  http::StreamResponse reply = co_await http::send_request(client_, std::move(req), "weaviate search: ", errors);
  if (!is_success(reply.status())) {
    std::string text = co_await http::error_body_text(reply, secrets_);
    throw Error::other("weaviate search: " + text);
  }
  nlohmann::json value = co_await http::read_json(reply, errors, providers::kMaxStoreReplyBytes);
  if (value.is_object()) {
    if (auto e = value.find("errors"); e != value.end() && e->is_array() && !e->empty())
      throw Error::other("weaviate graphql error: " + json::dump_compact(*e));
  }
  std::vector<core::Document> docs;
  const nlohmann::json* hits = find_path(value, "Get", config_.class_name);
  if (!hits || !hits->is_array()) co_return docs;
  docs.reserve(hits->size());
  for (const auto& hit : *hits) docs.push_back(hit_document(hit));
  co_return docs;
}

asio::awaitable<void> WeaviateStore::remove(std::span<const std::string> ids) {
  for (const std::string& id : ids) {
    std::vector<std::string> targets;
    if (auto uuid = crypto::Uuid::parse_any(id)) targets.push_back(uuid->to_string());
    targets.push_back(object_id(id));
    for (const std::string& target : targets) {
      http::Request req = request("DELETE", "/objects/" + config_.class_name + "/" + http::encode_path_segment(target), {});
      const http::ServiceErrors errors = providers::store_errors("weaviate delete");
      http::StreamResponse reply = co_await http::send_request(client_, std::move(req), "weaviate delete: ", errors);
      const int status = reply.status();
      if (is_success(status) || status == 404) continue;
      std::string text = co_await http::error_body_text(reply, secrets_);
      throw Error::other(fmt::format("weaviate delete {}: {}", http::status_line(status), text));
    }
  }
}

asio::awaitable<std::uint64_t> WeaviateStore::len() {
  std::string body;
  json::Writer w(body);
  w.begin_object().field("query", fmt::format("{{ Aggregate {{ {} {{ meta {{ count }} }} }} }}", config_.class_name));
  w.end_object();
  http::Request req = request("POST", "/graphql", std::move(body));
  std::uint64_t count = 0;
  const http::ServiceErrors errors = providers::store_errors("weaviate count");
  try {
    http::StreamResponse reply = co_await http::send_request(client_, std::move(req), "", errors);
    if (is_success(reply.status())) {
      nlohmann::json value = co_await http::read_json(reply, errors, providers::kMaxStoreReplyBytes);
      const nlohmann::json* rows = find_path(value, "Aggregate", config_.class_name);
      if (rows && rows->is_array() && !rows->empty() && (*rows)[0].is_object()) {
        const nlohmann::json& first = (*rows)[0];
        auto meta = first.find("meta");
        if (meta != first.end() && meta->is_object()) {
          auto n = meta->find("count");
          if (n != meta->end() && n->is_number_unsigned()) count = n->get<std::uint64_t>();
        }
      }
    }
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::Cancelled) throw;  // abandoned, not failed
    count = 0;  // a store that cannot count reports 0
  }
  co_return count;
}

asio::awaitable<void> WeaviateStore::ensure_class() {
  std::string body;
  json::Writer w(body);
  w.begin_object().field("class", config_.class_name).key("properties").begin_array();
  w.begin_object().key("dataType").begin_array().string("text").end_array().field("name", kContentKey).end_object();
  w.end_array().field("vectorizer", "none").end_object();
  http::Request req = request("POST", "/schema", std::move(body));
  const http::ServiceErrors errors = providers::store_errors("weaviate ensure_class");
  http::StreamResponse reply =
      co_await http::send_request(client_, std::move(req), "weaviate ensure_class: ", errors);
  const int status = reply.status();
  if (!is_success(status)) {
    std::string text = co_await http::error_body_text(reply, secrets_);
    // 422 also answers a malformed class: only "already exists" is success.
    if (status != 422 || text.find("already exists") == std::string::npos)
      throw Error::other(fmt::format("weaviate ensure_class {}: {}", http::status_line(status), text));
  }
  if (trace::enabled(trace::Level::Debug, kTarget))
    trace::event(trace::Level::Debug, kTarget, "weaviate class ready",
                 {{"class", config_.class_name}, {"status", http::status_line(status)}});
}

}  // namespace qv::stores
