#include "loaders/confluence.hpp"

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "http/blocking.hpp"
#include "http/status.hpp"
#include "http/url.hpp"
#include "html/html.hpp"
#include "loaders/service.hpp"
#include "loaders/web.hpp"

namespace qv::loaders {

namespace {

constexpr std::uint64_t kPageSize = 100;

std::string space_key_of(const nlohmann::json& page) {
  const nlohmann::json* v = &page;
  for (const char* k : {"space", "key"}) {
    if (!v->is_object()) return {};
    auto it = v->find(k);
    if (it == v->end()) return {};
    v = &*it;
  }
  return v->is_string() ? v->get<std::string>() : std::string();
}

const nlohmann::json* at_path(const nlohmann::json& v, std::initializer_list<const char*> keys) {
  const nlohmann::json* cur = &v;
  for (const char* k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

}  // namespace

std::optional<Document> confluence_page_to_document(const nlohmann::json& page, const std::string& space_key) {
  if (!page.is_object()) return std::nullopt;
  auto id = page.find("id");
  if (id == page.end() || !id->is_string()) return std::nullopt;
  const nlohmann::json* storage = at_path(page, {"body", "storage", "value"});
  if (!storage || !storage->is_string() || storage->get_ref<const std::string&>().empty()) return std::nullopt;
  const std::string page_id = id->get<std::string>();
  Document d;
  // Tags go first, so escaped markup in the text survives as literal brackets.
  d.content = html::decode_html_entities(html::html_to_text(storage->get_ref<const std::string&>(), true));
  d.id = page_id;
  d.metadata["page_id"] = page_id;
  if (auto t = page.find("title"); t != page.end() && t->is_string() && !t->get_ref<const std::string&>().empty())
    d.metadata["title"] = *t;
  d.metadata["space_key"] = space_key;
  if (const nlohmann::json* v = at_path(page, {"version", "number"});
      v && v->is_number_integer() && (v->is_number_unsigned() || v->get<std::int64_t>() >= 0))
    d.metadata["version"] = *v;
  d.metadata["source"] = fmt::format("confluence:{}:{}", space_key, page_id);
  return d;
}

std::vector<Document> ConfluenceLoader::load() const {
  const ConfluenceConfig& c = config_;
  http::Headers headers;
  if (const auto* basic = std::get_if<ConfluenceBasic>(&c.auth)) {
    headers.push_back({"authorization", "Basic " + crypto::base64_encode(basic->email + ":" + basic->api_token), true});
  } else {
    headers.push_back({"authorization", "Bearer " + std::get<ConfluenceBearer>(c.auth).token, true});
  }
  const service::Session session = service::Session::open(c.timeout, std::nullopt, std::move(headers));
  const std::string base(http::strip_trailing_slashes(c.base_url));
  std::vector<Document> docs;

  if (const auto* pages = std::get_if<ConfluencePages>(&c.source)) {
    for (const std::string& id : pages->ids) {
      if (c.max_pages && docs.size() >= *c.max_pages) break;
      const std::string url =
          fmt::format("{}/wiki/rest/api/content/{}?expand=body.storage,version,space", base, percent_encode(id));
      nlohmann::json page = session.get_json(url, [&](const std::string& status, const std::string& body) {
        return fmt::format("confluence page {} {}: {}", id, status, body);
      });
      if (auto d = confluence_page_to_document(page, space_key_of(page))) docs.push_back(std::move(*d));
    }
    return docs;
  }

  const std::string& space = std::get<ConfluenceSpace>(c.source).key;
  std::vector<nlohmann::json> collected;
  std::uint64_t start = 0;
  bool listing = true;
  while (listing) {
    const std::string url =
        fmt::format("{}/wiki/rest/api/content?spaceKey={}&type=page&expand=body.storage,version&limit={}&start={}",
                    base, percent_encode(space), kPageSize, start);
    nlohmann::json reply = session.get_json(url, [&](const std::string& status, const std::string& body) {
      return fmt::format("confluence content {}: {}", status, body);
    });
    std::size_t result_count = 0;
    if (auto results = reply.is_object() ? reply.find("results") : reply.end();
        reply.is_object() && results != reply.end() && results->is_array()) {
      result_count = results->size();
      for (auto& page : *results) {
        collected.push_back(std::move(page));
        if (c.max_pages && collected.size() >= *c.max_pages) {
          listing = false;
          break;
        }
      }
    }
    if (!listing) break;
    std::uint64_t size = result_count;
    if (const nlohmann::json* s = at_path(reply, {"size"});
        s && s->is_number_integer() && (s->is_number_unsigned() || s->get<std::int64_t>() >= 0))
      size = s->get<std::uint64_t>();
    const nlohmann::json* next = at_path(reply, {"_links", "next"});
    if (!next || !next->is_string() || size == 0) break;
    start += size;
  }
  // A cap of 0 gives nothing (the cap test above only runs after an append).
  if (c.max_pages && *c.max_pages == 0) return docs;
  for (const nlohmann::json& page : collected)
    if (auto d = confluence_page_to_document(page, space)) docs.push_back(std::move(*d));
  return docs;
}

}  // namespace qv::loaders
