// HTTP client on libcurl. The transfers of the process run on a few curl
// multi handles, each driven by a dedicated thread ("quorvane-http");
// requests may be sent from any thread and the awaiting coroutine resumes
// on its own executor.
//
// Only http and https are allowed; redirects are off unless configured; TLS
// checks the peer against the system CA store, or the roots SSL_CERT_FILE /
// SSL_CERT_DIR name (crypto/trust_roots.hpp); HTTP/2 is negotiated over TLS
// where the server offers it. Connections are pooled and reused. Requests
// offer every content coding libcurl decodes (gzip, deflate, br, zstd as
// built) and bodies arrive decoded: sizes and limits are in decoded bytes,
// while the reply's headers stay as sent (Content-Length and
// Content-Encoding describe the bytes on the wire).
//
// Failures are thrown as HttpError, whose text never holds the request URL
// or any header value. Cancelling the awaiting coroutine (its cancellation
// slot) aborts the transfer and throws qv::Error::cancelled(), like every
// wait of the runtime library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace qv::http {

namespace asio = boost::asio;

class HttpError : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    Build,       // the client could not be created
    InvalidRequest,  // bad URL, method or header, refused before sending
    Transport,   // resolve, connect, TLS, broken connection, protocol error
    Timeout,     // the total timeout ran out
    TooLarge,    // a body went past the reader's limit
  };

  HttpError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const noexcept { return kind_; }
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

struct Header {
  std::string name = {};
  std::string value = {};
  // Kept out of every diagnostic (curl's verbose output is never enabled,
  // and no error text shows header values in any case).
  bool sensitive = false;
};
using Headers = std::vector<Header>;

// First value of `name` (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// One field of a multipart/form-data body.
struct MultipartPart {
  std::string name = {};
  std::string data = {};
  std::optional<std::string> filename = std::nullopt;
  std::optional<std::string> content_type = std::nullopt;
};

struct Request {
  std::string method = "GET";  // an HTTP token: GET, POST, PUT, PATCH, DELETE, HEAD, ...
  std::string url = {};        // absolute http:// or https:// URL
  // Sent with names in lower case, in this order. Names must be HTTP tokens,
  // values must hold no control character other than tab.
  Headers headers = {};
  std::string body = {};  // sent when non-empty, or always for POST/PUT/PATCH
  // When non-empty the body is multipart/form-data built from these parts
  // (curl sets the content type with its boundary); `body` must be empty.
  std::vector<MultipartPart> multipart = {};
  // Overrides the client's total timeout for this request.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
  // When set, the proxy URL to go through ("" for none) and the hosts that
  // bypass it; when unset, curl's own environment lookup applies.
  std::optional<std::string> proxy = std::nullopt;
  std::optional<std::string> no_proxy = std::nullopt;
  // Sends "/./" and "/../" in the path as written (object keys may hold them).
  bool path_as_is = false;
  // HTTP/2 from the first byte on plain http (h2c prior knowledge, as gRPC
  // peers expect); https negotiates HTTP/2 through ALPN in any case.
  bool http2_prior_knowledge = false;
};

struct ClientConfig {
  // Total time per request: from the start (connecting included) until the
  // whole body has been read, a streamed body included. None: no limit.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
  bool follow_redirects = false;
  long max_redirects = 10;
  // Largest body send() and StreamResponse::read_all() accept by default.
  std::size_t max_body_bytes = std::size_t{256} << 20;
  // Sent as User-Agent with every request that sets none itself. A value
  // with a control character other than tab fails Client::create.
  std::optional<std::string> user_agent = std::nullopt;
};

struct Response {
  int status = 0;
  Headers headers = {};  // names in lower case, in arrival order
  std::string body = {};
  Headers trailers = {};  // fields sent after the body (HTTP/2 trailers), names in lower case

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

namespace detail {
struct Transfer;
}

// A reply whose head has arrived and whose body is read on demand. The
// transfer is paused while the reader lags behind (a bounded buffer), so a
// slow consumer never makes the body pile up in memory. Destroying it before
// the end aborts the transfer and releases the connection.
class StreamResponse {
 public:
  StreamResponse() = default;
  explicit StreamResponse(std::shared_ptr<detail::Transfer> transfer);
  StreamResponse(StreamResponse&&) noexcept;
  StreamResponse& operator=(StreamResponse&&) noexcept;
  StreamResponse(const StreamResponse&) = delete;
  StreamResponse& operator=(const StreamResponse&) = delete;
  ~StreamResponse();

  int status() const;
  const Headers& headers() const;
  // The trailer fields received so far; complete once the body has ended.
  Headers trailers() const;
  std::optional<std::string_view> header(std::string_view name) const;

  // The next piece of the body, or none at its end (then again none).
  // Throws HttpError on a transport failure or the total timeout.
  asio::awaitable<std::optional<std::string>> next_chunk();

  // The rest of the body. More than `limit` bytes throws HttpError TooLarge.
  asio::awaitable<std::string> read_all(std::size_t limit);
  asio::awaitable<std::string> read_all();  // the client's max_body_bytes

  // Reads at most `limit` bytes of the rest, then abandons the transfer;
  // for error bodies, which the peer controls.
  asio::awaitable<std::string> read_prefix(std::size_t limit);

  // True once the whole body has been handed out (or the reply is empty).
  bool finished() const;
  // Bytes received and not yet read; bounded by the pause mark.
  std::size_t buffered_bytes() const;

 private:
  std::shared_ptr<detail::Transfer> transfer_;
};

class Client {
 public:
  // Throws HttpError Build when the HTTP engine cannot start.
  static Client create(ClientConfig config = {});

  // Sends and reads the whole body (up to max_body_bytes). A status outside
  // 2xx is a normal result, not an error.
  asio::awaitable<Response> send(Request request) const;

  // Sends and returns once the reply head has arrived (interim 1xx replies
  // and followed redirects are skipped); the body is read from the result.
  asio::awaitable<StreamResponse> send_streaming(Request request) const;

  const ClientConfig& config() const noexcept;

 private:
  struct State;
  explicit Client(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace qv::http
