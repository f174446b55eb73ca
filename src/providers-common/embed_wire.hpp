// What the embeddings clients share beyond the service frame: the reply of
// rows under "data", the last row of a query and the bearer headers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/embeddings.hpp"
#include "http/client.hpp"
#include "http/service.hpp"

namespace qv::providers {

// Largest embeddings reply read: 2,048 rows of 3,072 floats written out in
// full, with room for the envelope. A peer cannot make us buffer more.
inline constexpr std::size_t kMaxEmbeddingReplyBytes = std::size_t{2048} * 3072 * 26 + (std::size_t{1} << 20);

// The vectors of {"data": [{"embedding": [numbers...]}, ...]} in array order
// (non-numbers skipped, "index" not read). Throws Error::provider
// "{service}: missing `data`" or "{service}: missing `embedding`".
std::vector<core::Vector> data_embedding_rows(const nlohmann::json& reply, std::string_view service);
// The same from the reply's text, read straight into vectors (no document
// tree in between); text that is not one JSON value throws
// Error::provider("decode: {}") as http::read_json does.
std::vector<core::Vector> data_embedding_rows(std::string_view text, std::string_view service);

// The last row of a query reply; Error::provider("embed_query: empty result")
// when there is none.
core::Vector last_row(std::vector<core::Vector> rows);

// "authorization: Bearer {key}" (sensitive) and "accept: application/json".
http::Headers bearer_json_headers(std::string_view api_key);

// One request of a service answering with "data" rows: POSTs `body` with
// the caller's URL and headers, checks the status ("{service} {status}:
// {body}") and reads the rows (at most kMaxEmbeddingReplyBytes).
boost::asio::awaitable<std::vector<core::Vector>> post_for_data_rows(const http::Client& client,
                                                                    http::ServicePost post,
                                                                    const nlohmann::json& body,
                                                                    std::string_view service);

}  // namespace qv::providers
