// What the clients of REST stores (Qdrant, Chroma, Weaviate) share: requests
// of any method with a JSON body, the success test and the vector arrays of
// their bodies. Every failure of these clients is Error::Other.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "http/client.hpp"
#include "http/service.hpp"
#include "json/writer.hpp"

namespace qv::providers {

// Replies of a store are read up to this size.
inline constexpr std::size_t kMaxStoreReplyBytes = std::size_t{256} << 20;

inline bool is_success(int status) noexcept { return status >= 200 && status <= 299; }

// A request with `body` as its JSON text (content type set); an empty body
// text sends no body and no content type.
http::Request json_request(std::string method, std::string url, http::Headers headers, std::string body);

// Errors of one step of a store client: Other, "{step} decode: {}", the
// decoder's detail withheld ("error decoding response body").
http::ServiceErrors store_errors(std::string step);

// "[c1,c2,...]": each component widened to a double, null when not finite.
void write_f32_array(json::Writer& w, std::span<const float> v);

}  // namespace qv::providers
