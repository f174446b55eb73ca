#include "http/client.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "crypto/trust_roots.hpp"
#include "error/error.hpp"
#include "http/transfer.hpp"

namespace qv::http {

namespace {

using detail::Engine;
using detail::Transfer;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

// Tab is the only control character a header value may hold.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Percent-encodes the bytes no URL may carry raw (controls, blanks,
// non-ASCII and a few delimiters), leaving the URL's structure alone.
std::string normalise_url(std::string_view url) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() {
    if (h) curl_url_cleanup(h);
  }
};

// Returns the URL to send and the query text to keep out of error texts.
std::pair<std::string, std::string> check_url(std::string_view raw) {
  std::string url = normalise_url(raw);
  UrlHandle u;
  if (!u.h) throw HttpError(HttpError::Kind::InvalidRequest, "invalid URL: out of memory");
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) throw HttpError(HttpError::Kind::InvalidRequest, fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  char* scheme = nullptr;
  std::string s;
  if (curl_url_get(u.h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
    s = scheme;
    curl_free(scheme);
  }
  if (s != "http" && s != "https")
    throw HttpError(HttpError::Kind::InvalidRequest, fmt::format("invalid URL: unsupported scheme `{}`", s));
  char* host = nullptr;
  bool has_host = curl_url_get(u.h, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  if (host) curl_free(host);
  if (!has_host) throw HttpError(HttpError::Kind::InvalidRequest, "invalid URL: no host");
  std::string query;
  if (auto q = url.find('?'); q != std::string::npos) query = url.substr(q + 1);
  if (auto h = query.find('#'); h != std::string::npos) query.resize(h);
  return {std::move(url), std::move(query)};
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  {
    std::lock_guard lock(t->mutex);
    if (t->head_done) {
      // Trailers: each field as one line after the body.
      auto colon = line.find(':');
      if (colon != std::string_view::npos && colon > 0) {
        Header h;
        for (char c : line.substr(0, colon)) h.name.push_back(ascii_lower(c));
        h.value = std::string(trim_ows(line.substr(colon + 1)));
        t->trailers.push_back(std::move(h));
      }
      return len;
    }
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {
      t->pending_headers.clear();
      return len;
    }
    // A redirect curl is about to follow is not the reply.
    if (t->follow_redirects && (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
        find_header(t->pending_headers, "location")) {
      t->pending_headers.clear();
      return len;
    }
    {
      std::lock_guard lock(t->mutex);
      t->status = static_cast<int>(code);
      t->headers = std::move(t->pending_headers);
      t->head_done = true;
    }
    t->pending_headers.clear();
    t->notify();
    return len;
  }
  if (line.substr(0, 5) == "HTTP/") {
    t->pending_headers.clear();
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->pending_headers.empty()) {
    auto& last = t->pending_headers.back().value;
    last.push_back(' ');
    last.append(trim_ows(line));
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  Header h;
  for (char c : line.substr(0, colon)) h.name.push_back(ascii_lower(c));
  h.value = std::string(trim_ows(line.substr(colon + 1)));
  t->pending_headers.push_back(std::move(h));
  return len;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  bool wake = false, pause = false;
  {
    std::lock_guard lock(t->mutex);
    if (t->abandoned) return 0;  // fails the transfer; nobody is reading
    if (!t->head_done) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      t->status = static_cast<int>(code);
      t->headers = std::move(t->pending_headers);
      t->head_done = true;
      wake = true;
    }
    if (t->buffered >= detail::kHighWater) {
      // curl keeps these bytes and hands them over again on resume.
      t->paused = true;
      pause = true;
    } else if (len > 0) {
      t->chunks.push(data, len);
      t->buffered += len;
      wake = true;
    }
  }
  if (wake) t->notify();
  return pause ? CURL_WRITEFUNC_PAUSE : len;
}

template <typename T>
void set(CURL* easy, CURLoption opt, T value) {
  CURLcode rc = curl_easy_setopt(easy, opt, value);
  if (rc != CURLE_OK)
    throw HttpError(HttpError::Kind::InvalidRequest, fmt::format("request setup failed: {}", curl_easy_strerror(rc)));
}

std::shared_ptr<Transfer> prepare(const ClientConfig& config, Request& req) {
  if (!is_token(req.method)) throw HttpError(HttpError::Kind::InvalidRequest, "invalid HTTP method");
  for (const auto& h : req.headers) {
    if (!is_token(h.name)) throw HttpError(HttpError::Kind::InvalidRequest, "invalid header name");
    if (!valid_header_value(h.value))
      throw HttpError(HttpError::Kind::InvalidRequest, fmt::format("invalid header value for `{}`", h.name));
  }
  // Part names, file names and types go into part headers.
  for (const auto& p : req.multipart) {
    if (!valid_header_value(p.name) || (p.filename && !valid_header_value(*p.filename)) ||
        (p.content_type && !valid_header_value(*p.content_type)))
      throw HttpError(HttpError::Kind::InvalidRequest, "invalid multipart part name, file name or type");
  }
  if (!req.multipart.empty() && !req.body.empty())
    throw HttpError(HttpError::Kind::InvalidRequest, "a request cannot have both a body and multipart parts");
  auto [url, query] = check_url(req.url);

  auto t = std::make_shared<Transfer>();
  t->scrub = std::move(query);
  t->follow_redirects = config.follow_redirects;
  t->max_body_bytes = config.max_body_bytes;
  t->easy = curl_easy_init();
  if (!t->easy) throw HttpError(HttpError::Kind::Transport, "curl handle could not be created");
  CURL* e = t->easy;

  set(e, CURLOPT_URL, url.c_str());
  set(e, CURLOPT_PROTOCOLS_STR, "http,https");
  set(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(e, CURLOPT_NOSIGNAL, 1L);
  set(e, CURLOPT_ERRORBUFFER, t->errbuf);
  set(e, CURLOPT_PRIVATE, static_cast<void*>(t.get()));
  set(e, CURLOPT_HEADERFUNCTION, &on_header);
  set(e, CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
  set(e, CURLOPT_WRITEFUNCTION, &on_write);
  set(e, CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
  set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // HTTP/2 over TLS where this libcurl has it; HTTP/1.1 otherwise.
  const bool plain = url.rfind("http:", 0) == 0;
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   static_cast<long>(req.http2_prior_knowledge && plain ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE
                                                                        : CURL_HTTP_VERSION_2TLS));
  set(e, CURLOPT_FOLLOWLOCATION, config.follow_redirects ? 1L : 0L);
  if (config.follow_redirects) set(e, CURLOPT_MAXREDIRS, config.max_redirects);

  // Every coding this libcurl decodes ("" offers them all) is asked for, and
  // a reply compressed unasked is decoded too: the body handed on, and so
  // every limit on it, is in decoded bytes. A caller's own Accept-Encoding
  // header goes out in place of curl's.
  set(e, CURLOPT_ACCEPT_ENCODING, "");
  // Roots from SSL_CERT_FILE / SSL_CERT_DIR, read for each request; curl's
  // built-in defaults otherwise. The peer is always verified.
  const crypto::TrustRoots roots = crypto::trust_roots();
  if (roots.file) set(e, CURLOPT_CAINFO, roots.file->c_str());
  if (roots.dir) set(e, CURLOPT_CAPATH, roots.dir->c_str());

  if (req.proxy) set(e, CURLOPT_PROXY, req.proxy->c_str());
  if (req.no_proxy) set(e, CURLOPT_NOPROXY, req.no_proxy->c_str());
  if (req.path_as_is) set(e, CURLOPT_PATH_AS_IS, 1L);

  auto timeout = req.timeout ? req.timeout : config.timeout;
  if (timeout) {
    long ms = std::max<long>(1, static_cast<long>(timeout->count()));
    t->timeout_ms = ms;
    set(e, CURLOPT_TIMEOUT_MS, ms);
    t->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  }

  // Method and body.
  std::string method = req.method;
  for (auto& c : method) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  bool has_content_type = false;
  for (const auto& h : req.headers)
    if (iequals(h.name, "content-type")) has_content_type = true;
  const bool with_body = !req.multipart.empty() || !req.body.empty() || method == "POST" || method == "PUT" ||
                         method == "PATCH";
  if (!req.multipart.empty()) {
    t->mime = curl_mime_init(e);
    for (const auto& p : req.multipart) {
      curl_mimepart* part = curl_mime_addpart(t->mime);
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.data.data(), p.data.size());
      if (p.filename) curl_mime_filename(part, p.filename->c_str());
      if (p.content_type) curl_mime_type(part, p.content_type->c_str());
    }
    set(e, CURLOPT_MIMEPOST, t->mime);
  } else if (with_body) {
    t->request_body = std::move(req.body);
    set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    set(e, CURLOPT_POSTFIELDS, t->request_body.data());
  }
  if (method == "GET" && !with_body) {
    set(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    set(e, CURLOPT_NOBODY, 1L);
  } else if (method != "POST" || !with_body) {
    set(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Headers: lower-case names, caller's order. curl's own form-encoded
  // content type and Expect: 100-continue are suppressed.
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    if (!next) throw HttpError(HttpError::Kind::Transport, "out of memory");
    t->header_list = next;
  };
  for (const auto& h : req.headers) {
    std::string name;
    for (char c : h.name) name.push_back(ascii_lower(c));
    // "name;" is curl's way to send a header with an empty value.
    append(h.value.empty() ? name + ";" : name + ": " + h.value);
  }
  if (config.user_agent) {
    bool has_user_agent = false;
    for (const auto& h : req.headers)
      if (iequals(h.name, "user-agent")) has_user_agent = true;
    if (!has_user_agent) append(config.user_agent->empty() ? "user-agent;" : "user-agent: " + *config.user_agent);
  }
  if (with_body && req.multipart.empty() && !has_content_type) append("content-type:");
  append("expect:");
  set(e, CURLOPT_HTTPHEADER, t->header_list);
  return t;
}

std::shared_ptr<Transfer> checked(const std::shared_ptr<Transfer>& t) {
  if (!t) throw HttpError(HttpError::Kind::Transport, "the reply was already consumed");
  return t;
}

// Waits until `ready` holds (checked under the transfer's lock).
template <typename Pred>
asio::awaitable<void> wait_until(const std::shared_ptr<Transfer>& t, Pred ready) {
  for (;;) {
    {
      std::lock_guard lock(t->mutex);
      if (ready()) co_return;
    }
    co_await detail::wait_for_signal(t);
  }
}

// Aborts the transfer unless released (the awaiting coroutine was cancelled
// or failed before handing the reply over).
struct AbortGuard {
  std::shared_ptr<Transfer> t;
  ~AbortGuard() {
    if (!t) return;
    {
      std::lock_guard lock(t->mutex);
      t->abandoned = true;
    }
    Engine::instance().abort(t);
  }
};

}  // namespace

bool detail::coded_reply(const Headers& headers) {
  auto coding = find_header(headers, "content-encoding");
  return coding && !trim_ows(*coding).empty() && !iequals(trim_ows(*coding), "identity");
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

struct Client::State {
  ClientConfig config;
};

Client Client::create(ClientConfig config) {
  if (config.user_agent && !valid_header_value(*config.user_agent))
    throw HttpError(HttpError::Kind::Build, "invalid User-Agent header value");
  Engine::instance();
  auto state = std::make_shared<State>();
  state->config = std::move(config);
  return Client(std::move(state));
}

const ClientConfig& Client::config() const noexcept { return state_->config; }

asio::awaitable<StreamResponse> Client::send_streaming(Request request) const {
  auto t = prepare(state_->config, request);
  AbortGuard guard{t};
  Engine::instance().submit(t);
  co_await wait_until(t, [&] { return t->head_done || t->finished; });
  {
    std::lock_guard lock(t->mutex);
    if (!t->head_done) {
      guard.t.reset();
      throw *t->error;
    }
  }
  guard.t.reset();
  co_return StreamResponse(std::move(t));
}

asio::awaitable<Response> Client::send(Request request) const {
  StreamResponse reply = co_await send_streaming(std::move(request));
  Response out;
  out.status = reply.status();
  out.headers = reply.headers();
  out.body = co_await reply.read_all(state_->config.max_body_bytes);
  out.trailers = reply.trailers();
  co_return out;
}

StreamResponse::StreamResponse(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
StreamResponse::StreamResponse(StreamResponse&&) noexcept = default;

StreamResponse& StreamResponse::operator=(StreamResponse&& other) noexcept {
  if (this != &other) {
    StreamResponse old(std::move(*this));
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

StreamResponse::~StreamResponse() {
  if (!transfer_) return;
  bool running;
  {
    std::lock_guard lock(transfer_->mutex);
    transfer_->abandoned = true;
    running = !transfer_->finished;
  }
  if (running) Engine::instance().abort(std::move(transfer_));
}

int StreamResponse::status() const { return checked(transfer_)->status; }

const Headers& StreamResponse::headers() const { return checked(transfer_)->headers; }

Headers StreamResponse::trailers() const {
  auto t = checked(transfer_);
  std::lock_guard lock(t->mutex);
  return t->trailers;
}

std::optional<std::string_view> StreamResponse::header(std::string_view name) const {
  return find_header(headers(), name);
}

bool StreamResponse::finished() const {
  if (!transfer_) return true;
  std::lock_guard lock(transfer_->mutex);
  return transfer_->finished && transfer_->chunks.empty();
}

std::size_t StreamResponse::buffered_bytes() const {
  if (!transfer_) return 0;
  std::lock_guard lock(transfer_->mutex);
  return transfer_->buffered;
}

asio::awaitable<std::optional<std::string>> StreamResponse::next_chunk() {
  if (!transfer_) co_return std::nullopt;
  Transfer& t = *transfer_;
  co_await wait_until(transfer_, [&] { return !t.chunks.empty() || t.finished; });
  std::optional<std::string> chunk;
  bool resume = false;
  {
    std::lock_guard lock(t.mutex);
    if (!t.chunks.empty()) {
      chunk = t.chunks.pop();
      t.buffered -= chunk->size();
      if (t.paused && !t.unpause_requested && t.buffered < detail::kLowWater) {
        t.unpause_requested = true;
        resume = true;
      }
    } else if (t.error) {
      throw *t.error;
    }
  }
  if (resume) Engine::instance().unpause(transfer_);
  co_return chunk;
}

asio::awaitable<std::string> StreamResponse::read_all(std::size_t limit) {
  std::string out;
  // A declared length (within the limit) is taken at its word for the
  // buffer: growing by doubling copies and strands several times the body.
  // Under a content coding it counts the bytes before decoding, no guide.
  if (auto declared = header("content-length"); declared && !detail::coded_reply(headers())) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), n);
    if (ec == std::errc() && end == declared->data() + declared->size() && n <= limit) out.reserve(n);
  }
  for (;;) {
    std::optional<std::string> chunk;
    std::optional<HttpError> failure;
    try {
      chunk = co_await next_chunk();
    } catch (const HttpError& e) {
      failure = e;
    }
    // curl refused to hold kPauseHold more decoded bytes past those read:
    // with a limit that near, the body is over it.
    const bool over = failure && failure->kind() == HttpError::Kind::TooLarge &&
                      out.size() + detail::kPauseHold >= limit;
    if (failure && !over) throw *failure;
    if (!over && !chunk) break;
    if (over || out.size() + chunk->size() > limit) {
      StreamResponse drop(std::move(*this));
      throw HttpError(HttpError::Kind::TooLarge, fmt::format("response body larger than {} bytes", limit));
    }
    // Grown by doubling, but never past the limit: a body that stops at the
    // limit (a decoded bomb, say) holds no buffer of twice its size.
    if (out.size() + chunk->size() > out.capacity())
      out.reserve(std::min(limit, std::max(out.size() + chunk->size(), 2 * out.capacity())));
    out += *chunk;
  }
  co_return out;
}

asio::awaitable<std::string> StreamResponse::read_all() {
  std::size_t limit = transfer_ ? transfer_->max_body_bytes : 0;
  co_return co_await read_all(limit);
}

asio::awaitable<std::string> StreamResponse::read_prefix(std::size_t limit) {
  std::string out;
  while (out.size() < limit) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return out;
    out += *chunk;
  }
  out.resize(limit);
  StreamResponse drop(std::move(*this));
  co_return out;
}

}  // namespace qv::http
