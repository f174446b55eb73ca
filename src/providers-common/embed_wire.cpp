#include "providers-common/embed_wire.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "http/service.hpp"
#include "json/reader.hpp"
#include "providers-common/wire.hpp"

namespace qv::providers {

std::vector<core::Vector> data_embedding_rows(const Json& reply, std::string_view service) {
  const Json* data = nonempty_object(&reply) ? member(reply, "data") : nullptr;
  if (!data || !data->is_array()) throw Error::provider(fmt::format("{}: missing `data`", service));
  std::vector<core::Vector> out;
  out.reserve(data->size());
  for (const auto& element : *data) {
    const Json* embedding = nonempty_object(&element) ? member(element, "embedding") : nullptr;
    if (!embedding || !embedding->is_array()) throw Error::provider(fmt::format("{}: missing `embedding`", service));
    out.push_back(float_vector(*embedding));
  }
  return out;
}

core::Vector last_row(std::vector<core::Vector> rows) {
  if (rows.empty()) throw Error::provider("embed_query: empty result");
  return std::move(rows.back());
}

http::Headers bearer_json_headers(std::string_view api_key) {
  http::Headers headers;
  headers.push_back({"authorization", fmt::format("Bearer {}", api_key), true});
  headers.push_back({"accept", "application/json", false});
  return headers;
}

namespace {

// What one "data" member held: rows, or the failure it would give.
enum class RowsState { Rows, MissingData, MissingEmbedding };

// One row object: the numbers of its last "embedding" member; false when it
// has none or that member is not an array.
bool read_row(json::Reader& r, core::Vector& out) {
  bool have = false;
  r.map("a map", [&](json::MapAccess& m) {
    while (auto key = m.next_key()) {
      if (*key != "embedding") {
        r.skip();
        continue;
      }
      if (r.peek() != json::Kind::Array) {
        r.skip();
        have = false;
        continue;
      }
      out.clear();
      r.seq("a sequence", [&](json::SeqAccess& s) {
        while (s.next()) {
          if (r.peek() == json::Kind::Number) out.push_back(static_cast<float>(r.f64()));
          else r.skip();
        }
      });
      have = true;
    }
  });
  return have;
}

RowsState read_rows(json::Reader& r, std::vector<core::Vector>& rows) {
  rows.clear();
  if (r.peek() != json::Kind::Array) {
    r.skip();
    return RowsState::MissingData;
  }
  RowsState state = RowsState::Rows;
  // Rows of one reply share a width: each later row is made at the width of
  // the one before, in one allocation with no slack.
  std::size_t width = 0;
  r.seq("a sequence", [&](json::SeqAccess& s) {
    while (s.next()) {
      if (state != RowsState::Rows || r.peek() != json::Kind::Object) {
        r.skip();
        state = RowsState::MissingEmbedding;
        continue;
      }
      core::Vector v;
      v.reserve(width);
      if (!read_row(r, v)) {
        state = RowsState::MissingEmbedding;
        continue;
      }
      // A row far narrower than the guess gives the room back, so a reply
      // of one wide row and many empty ones costs no more than its rows.
      if (v.capacity() / 2 > v.size()) v.shrink_to_fit();
      width = v.size();
      rows.push_back(std::move(v));
    }
  });
  return state;
}

}  // namespace

std::vector<core::Vector> data_embedding_rows(std::string_view text, std::string_view service) {
  std::vector<core::Vector> rows;
  RowsState state = RowsState::MissingData;
  try {
    if (json::nesting_exceeds(text, http::kMaxReplyNesting)) throw json::JsonError::custom("too deep");
    json::TextReader r(text, http::kMaxReplyNesting);
    if (r.peek() == json::Kind::Object) {
      // A repeated "data" counts once, the last one, as in a parsed document.
      r.map("a map", [&](json::MapAccess& m) {
        while (auto key = m.next_key()) {
          if (*key == "data") state = read_rows(r, rows);
          else r.skip();
        }
      });
    } else {
      r.skip();
    }
    r.finish();
  } catch (const json::JsonError&) {
    // Not one JSON value (or an odd corner such as a number beyond double):
    // the document path gives the exact verdict and text.
    std::string error;
    std::optional<Json> doc = parse_json(text, &error);
    if (!doc) throw Error::provider(fmt::format("decode: {}", error), ProviderFailure::Decode);
    return data_embedding_rows(*doc, service);
  }
  if (state == RowsState::MissingData) throw Error::provider(fmt::format("{}: missing `data`", service));
  if (state == RowsState::MissingEmbedding) throw Error::provider(fmt::format("{}: missing `embedding`", service));
  return rows;
}

asio::awaitable<std::vector<core::Vector>> post_for_data_rows(const http::Client& client, http::ServicePost post,
                                                              const Json& body, std::string_view service) {
  post.status_prefix = fmt::format("{} ", service);
  std::string name(service);  // the caller's view may not outlive a suspension
  http::StreamResponse reply = co_await http::send_json(client, std::move(post), body);
  const http::ServiceErrors errors;
  std::string text = co_await http::read_body(reply, errors, kMaxEmbeddingReplyBytes);
  co_return data_embedding_rows(std::string_view(text), name);
}

}  // namespace qv::providers
