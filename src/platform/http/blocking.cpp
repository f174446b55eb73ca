#include "http/blocking.hpp"

#include <cstdlib>
#include <exception>
#include <functional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "http/transfer.hpp"
#include "http/url.hpp"

namespace qv::http::blocking {

namespace {

// `location` resolved against `base`, or none when it is no http(s) URL.
std::optional<std::string> resolve(std::string_view base, std::string_view location) {
  std::optional<std::string> out = resolve_url(base, location);
  if (!out) return std::nullopt;
  auto p = parse_url(*out);
  if (!p || (p->scheme != "http" && p->scheme != "https")) return std::nullopt;
  return out;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v && *v) return std::string(v);
  return std::nullopt;
}

// Runs `ctx` until `finished()` or `until`. While nothing is ready the
// thread drives the transfers itself, so a reply is read here with no
// hand-off to the curl thread and back; while another thread drives them it
// sleeps until that thread posts the wake-up.
template <class Finished>
void run_here(asio::io_context& ctx, const Finished& finished, std::chrono::steady_clock::time_point until) {
  const std::function<bool()> ready = [&] {
    ctx.poll();
    return finished();
  };
  const std::function<void()> wait = [&] {
    if (until == std::chrono::steady_clock::time_point::max())
      ctx.run_one();
    else
      ctx.run_one_until(until);
  };
  while (!finished()) {
    if (ctx.poll() > 0) continue;
    if (finished() || std::chrono::steady_clock::now() >= until) return;
    detail::drive_or_wait(until, ready, wait);
  }
}

// Runs `op` on a private loop on this thread for at most `limit`; when it
// runs out, the operation is cancelled (which aborts its transfer) and
// `timed_out` is set.
template <class T>
T run_for(asio::awaitable<T> op, std::chrono::milliseconds limit, bool& timed_out) {
  detail::PrivateLoop own_loop;
  asio::io_context ctx(1);
  asio::cancellation_signal cancel;
  std::optional<T> value;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(op), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, T v) {
                   if (e)
                     error = std::move(e);
                   else
                     value.emplace(std::move(v));
                 }));
  auto finished = [&] { return value.has_value() || error != nullptr; };
  run_here(ctx, finished, std::chrono::steady_clock::now() + limit);
  if (!finished()) {
    timed_out = true;
    cancel.emit(asio::cancellation_type::terminal);
    run_here(ctx, finished, std::chrono::steady_clock::time_point::max());
  }
  // The curl thread may still hold work on `ctx` just after posting to it:
  // the context outlives that hold.
  ctx.run();
  if (value) {
    timed_out = false;
    return std::move(*value);
  }
  std::rethrow_exception(error);
}

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

[[noreturn]] void rethrow_labelled(std::exception_ptr e, bool timed_out, std::string_view what,
                                   std::chrono::milliseconds limit) {
  if (timed_out)
    throw HttpError(HttpError::Kind::Timeout, fmt::format("{}: timed out after {}", what, seconds_text(limit)));
  try {
    std::rethrow_exception(e);
  } catch (const HttpError& err) {
    throw HttpError(err.kind(), fmt::format("{}: {}", what, err.text()));
  } catch (const std::exception& err) {
    throw HttpError(HttpError::Kind::Transport, fmt::format("{}: {}", what, err.what()));
  }
}

}  // namespace

std::string redacted_url(std::string_view url) {
  auto p = parse_url(url);
  if (!p) return "<invalid URL>";
  return p->scheme + "://" + p->authority() + p->path;
}

ProxySettings proxy_from_env(std::string_view scheme) {
  std::optional<std::string> proxy;
  if (scheme == "https") {
    proxy = env("https_proxy");
    if (!proxy) proxy = env("HTTPS_PROXY");
  } else {
    proxy = env("http_proxy");
    if (!proxy && !std::getenv("REQUEST_METHOD")) proxy = env("HTTP_PROXY");
  }
  if (!proxy) proxy = env("all_proxy");
  if (!proxy) proxy = env("ALL_PROXY");
  std::optional<std::string> no_proxy = env("no_proxy");
  if (!no_proxy) no_proxy = env("NO_PROXY");
  return {proxy.value_or(""), no_proxy.value_or("")};
}

Reply::Reply(StreamResponse stream, std::string url, std::chrono::milliseconds timeout, std::size_t max_body)
    : stream_(std::move(stream)), url_(std::move(url)), timeout_(timeout), max_body_(max_body) {}

std::string Reply::body() {
  bool timed_out = false;
  try {
    return run_for(stream_.read_all(max_body_), timeout_, timed_out);
  } catch (...) {
    rethrow_labelled(std::current_exception(), timed_out, "reading the body of " + url_, timeout_);
  }
}

std::string Reply::body_prefix(std::size_t limit) {
  bool timed_out = false;
  try {
    return run_for(stream_.read_prefix(limit), timeout_, timed_out);
  } catch (...) {
    rethrow_labelled(std::current_exception(), timed_out, "reading the body of " + url_, timeout_);
  }
}

Client Client::create(Options options) {
  ClientConfig config;
  config.follow_redirects = false;
  config.max_body_bytes = options.max_body_bytes;
  config.user_agent = options.user_agent;
  http::Client client = http::Client::create(std::move(config));
  return Client(std::move(options), std::move(client));
}

Reply Client::get(std::string_view url, const Headers& headers) const {
  return get(url, headers, options_.max_body_bytes);
}

Reply Client::get(std::string_view url, const Headers& headers, std::size_t max_body_bytes) const {
  return exchange("GET", url, headers, {}, max_body_bytes);
}

Reply Client::send(std::string_view method, std::string_view url, const Headers& headers, std::string body) const {
  return exchange(std::string(method), url, headers, std::move(body), options_.max_body_bytes);
}

Reply Client::exchange(std::string method, std::string_view url, const Headers& headers, std::string body,
                       std::size_t max_body_bytes) const {
  std::string current(url);
  const std::string first(url);
  bool keep_headers = true;
  for (int hops = 0;; ++hops) {
    const std::string shown = redacted_url(current);
    Request req;
    req.method = method;
    req.url = current;
    req.body = body;
    if (keep_headers) req.headers = headers;
    if (!find_header(req.headers, "accept")) req.headers.push_back({"accept", "*/*"});
    const std::optional<UrlParts> here = parse_url(current);
    ProxySettings proxy = proxy_from_env(here ? here->scheme : "");
    req.proxy = std::move(proxy.proxy);
    req.no_proxy = std::move(proxy.no_proxy);
    req.path_as_is = options_.path_as_is;

    bool timed_out = false;
    StreamResponse reply;
    try {
      reply = run_for(client_.send_streaming(std::move(req)), options_.timeout, timed_out);
    } catch (...) {
      rethrow_labelled(std::current_exception(), timed_out, method + " " + shown, options_.timeout);
    }
    std::optional<std::string_view> location = reply.header("location");
    if (!is_redirect(reply.status()) || !location) {
      return Reply(std::move(reply), shown, options_.timeout, max_body_bytes);
    }
    if (hops >= options_.max_redirects)
      throw HttpError(HttpError::Kind::Transport,
                      fmt::format("{} {}: more than {} redirects", method, redacted_url(url), options_.max_redirects));
    std::optional<std::string> next = resolve(current, *location);
    if (!next) throw HttpError(HttpError::Kind::InvalidRequest, fmt::format("{} {}: redirect to an invalid or "
                                                                            "non-http(s) URL", method, shown));
    if (!same_origin(*next, first)) keep_headers = false;
    if (reply.status() != 307 && reply.status() != 308 && method != "GET" && method != "HEAD") {
      method = "GET";
      body.clear();
    }
    current = std::move(*next);
  }
}

}  // namespace qv::http::blocking
