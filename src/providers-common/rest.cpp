#include "providers-common/rest.hpp"

namespace qv::providers {

http::Request json_request(std::string method, std::string url, http::Headers headers, std::string body) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = std::move(headers);
  if (!body.empty()) {
    req.headers.push_back({"content-type", "application/json", false});
    req.body = std::move(body);
  }
  return req;
}

http::ServiceErrors store_errors(std::string step) {
  return http::ServiceErrors{qv::ErrorKind::Other, std::move(step) + " ", true};
}

void write_f32_array(json::Writer& w, std::span<const float> v) {
  w.begin_array();
  for (float c : v) w.f32(c);
  w.end_array();
}

}  // namespace qv::providers
