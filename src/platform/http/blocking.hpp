// The document loaders' HTTP client: GET requests that block the calling
// thread until done, with no runtime involved. Transfers still run on the one
// curl engine's multi handle, which the waiting caller drives itself from a
// private event loop; the curl thread takes over what it leaves behind.
//
// The time-out applies to the reply head (connecting and sending included)
// and afresh to reading the body. Redirects are followed here, not by curl,
// so that the headers the caller added never go to another origin.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace qv::http::blocking {

// Bodies larger than this fail; 50 MiB is also the sitemap protocol's bound.
inline constexpr std::size_t kDefaultMaxBody = std::size_t{50} << 20;

struct Options {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Sent as User-Agent; a value with a control character fails create().
  std::optional<std::string> user_agent = std::nullopt;
  std::size_t max_body_bytes = kDefaultMaxBody;
  int max_redirects = 10;
  // Paths go out exactly as given, dot segments included.
  bool path_as_is = false;
};

// A reply whose head has arrived; the body is read on demand.
class Reply {
 public:
  Reply(StreamResponse stream, std::string url, std::chrono::milliseconds timeout, std::size_t max_body);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;

  int status() const { return stream_.status(); }
  const Headers& headers() const { return stream_.headers(); }
  std::optional<std::string_view> header(std::string_view name) const { return stream_.header(name); }

  // The whole body as bytes; throws HttpError on a failure, the time-out or
  // a body over the cap (never truncated).
  std::string body();
  // Up to `limit` bytes of the body; the body of an error reply.
  std::string body_prefix(std::size_t limit);

 private:
  StreamResponse stream_;
  std::string url_;  // redacted, for error texts
  std::chrono::milliseconds timeout_;
  std::size_t max_body_;
};

class Client {
 public:
  // Throws HttpError Build for a bad user agent or an engine that cannot start.
  static Client create(Options options);

  // Sends a GET for `url` with `headers` (Accept "*/*" when they set none),
  // follows up to max_redirects redirects and returns the final head. The
  // headers are dropped for good once a redirect leaves the first URL's
  // scheme, host and port. Throws HttpError; its text names the URL
  // without user info or query.
  Reply get(std::string_view url, const Headers& headers = {}) const;

  // As get, with a body cap of its own for this request.
  Reply get(std::string_view url, const Headers& headers, std::size_t max_body_bytes) const;

  // Any method with a body (a POST of JSON, say), on the same terms as get.
  // A 307 or 308 repeats the method and body; 301, 302 and 303 go on as a
  // GET without a body.
  Reply send(std::string_view method, std::string_view url, const Headers& headers, std::string body) const;

  const Options& options() const noexcept { return options_; }

 private:
  Reply exchange(std::string method, std::string_view url, const Headers& headers, std::string body,
                 std::size_t max_body_bytes) const;
  Client(Options options, http::Client client) : options_(std::move(options)), client_(std::move(client)) {}
  Options options_;
  http::Client client_;
};

// "scheme://host[:port]/path" of `url`: no user info, query or fragment.
std::string redacted_url(std::string_view url);

// The proxy for a URL of `scheme` from the environment: http_proxy, then
// HTTP_PROXY (ignored while REQUEST_METHOD is set: a CGI request's "Proxy"
// header lands there), or https_proxy / HTTPS_PROXY; then all_proxy /
// ALL_PROXY. "" for none. NO_PROXY / no_proxy list the exempt hosts.
struct ProxySettings {
  std::string proxy;
  std::string no_proxy;
};
ProxySettings proxy_from_env(std::string_view scheme);

}  // namespace qv::http::blocking
