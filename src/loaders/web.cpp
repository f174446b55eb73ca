#include "loaders/web.hpp"

#include "http/body_text.hpp"
#include "http/url.hpp"

namespace qv::loaders {

std::string percent_encode(std::string_view text) { return http::encode_path_segment(text); }

std::string body_text(std::string_view bytes) { return http::utf8_lossy(bytes); }

namespace {

// Tab and visible ASCII only; anything else gives "".
std::string content_type_of(const http::blocking::Reply& reply) {
  auto v = reply.header("content-type");
  if (!v) return {};
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  return std::string(*v);
}

}  // namespace

http::blocking::Client page_client(std::chrono::seconds timeout, const std::string& user_agent) {
  http::blocking::Options options;
  options.timeout = timeout;
  options.user_agent = user_agent;
  return http::blocking::Client::create(std::move(options));
}

std::vector<Document> WebLoader::load() const {
  try {
    const auto client = page_client(timeout_, user_agent_);
    auto reply = client.get(url_);
    Document d;
    d.metadata["status_code"] = reply.status();
    d.metadata["content_type"] = content_type_of(reply);
    d.content = body_text(reply.body());
    d.id = url_;
    d.metadata["source"] = url_;
    std::vector<Document> out;
    out.push_back(std::move(d));
    return out;
  } catch (const http::HttpError& e) {
    throw LoaderError::http(e.text());
  }
}

}  // namespace qv::loaders
