#include "http/service.hpp"

#include <algorithm>

#include "json/reader.hpp"

#include <fmt/format.h>

#include "http/body_text.hpp"
#include "http/status.hpp"
#include "rt/blocking.hpp"
#include "rt/escape.hpp"
#include "trace/trace.hpp"

namespace qv::http {

namespace {

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
std::string json_message(const std::exception& e) {
  std::string_view m = e.what();
  if (!m.empty() && m.front() == '[') {
    if (auto end = m.find("] "); end != std::string_view::npos) m.remove_prefix(end + 2);
  }
  return std::string(m);
}

// How the retry rules should see a transfer that failed.
qv::ProviderFailure failure_of(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Transport: return qv::ProviderFailure::Connection;
    case HttpError::Kind::Timeout: return qv::ProviderFailure::Timeout;
    case HttpError::Kind::TooLarge: return qv::ProviderFailure::Decode;
    case HttpError::Kind::Build:
    case HttpError::Kind::InvalidRequest: break;
  }
  return qv::ProviderFailure::Request;
}

const ServiceErrors kProviderErrors;

// The start of a body for an error text: decoded as UTF-8, secrets removed
// first (a cut must not leave half of one), then cut on a character bound.
std::string shown_start(std::string_view body, const Secrets& secrets) {
  std::string text = redact(decode_body_text(body, ""), secrets);
  if (text.size() <= kForeignBodyShown) return text;
  std::size_t end = kForeignBodyShown;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "...";
}

}  // namespace

qv::Error ServiceErrors::error(std::string text, qv::ProviderFailure failure, std::uint16_t status) const {
  return kind == qv::ErrorKind::Other ? qv::Error::other(std::move(text))
                                      : qv::Error::provider(std::move(text), failure, status);
}

Client build_service_client(std::chrono::milliseconds timeout, qv::ErrorKind kind) {
  try {
    ClientConfig config;
    config.timeout = timeout;
    return Client::create(std::move(config));
  } catch (const HttpError& e) {
    throw ServiceErrors{kind}.error(fmt::format("http build: {}", e.text()), qv::ProviderFailure::Request);
  }
}

qv::Error status_error(std::string_view status_prefix, int status, std::string_view body_text,
                       const ServiceErrors& errors) {
  if (status == 429) return qv::Error::rate_limited();
  return errors.error(fmt::format("{}{}: {}", status_prefix, status_line(status), body_text),
                      qv::ProviderFailure::Status, static_cast<std::uint16_t>(status));
}

qv::Error decode_error(const ServiceErrors& errors, std::string_view detail) {
  if (errors.opaque_decode)
    return errors.error(errors.step_prefix + "decode: error decoding response body", qv::ProviderFailure::Decode);
  return errors.error(fmt::format("{}decode: {}", errors.step_prefix, detail), qv::ProviderFailure::Decode);
}

Secrets secrets_of(const Headers& headers) {
  Secrets out;
  for (const Header& h : headers) {
    if (!h.sensitive || h.value.empty()) continue;
    out.push_back(h.value);
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find_first_of(" ,"), rest.size());
      // Short words are scheme names ("Bearer"), not secrets.
      if (end >= 8 && end < h.value.size()) out.emplace_back(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  return out;
}

std::string redact(std::string text, const Secrets& secrets) {
  // Longest first, so a whole header value goes before the key inside it.
  std::vector<const std::string*> order;
  for (const auto& s : secrets) {
    if (!s.empty()) order.push_back(&s);
  }
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->size() > b->size(); });
  constexpr std::string_view kMark = "[redacted]";
  for (const std::string* s : order) {
    for (std::size_t at = text.find(*s); at != std::string::npos; at = text.find(*s, at + kMark.size())) {
      text.replace(at, s->size(), kMark);
    }
  }
  return text;
}

asio::awaitable<void> check_status(StreamResponse& reply, std::string_view status_prefix, const Secrets& secrets) {
  co_await check_status(reply, status_prefix, secrets, kProviderErrors);
}

asio::awaitable<void> check_status(StreamResponse& reply, std::string_view status_prefix, const Secrets& secrets,
                                   const ServiceErrors& errors) {
  int status = reply.status();
  if (status >= 200 && status <= 299) co_return;
  std::string prefix(status_prefix);  // the caller's view may not outlive a suspension
  std::string text;
  if (status != 429) text = co_await error_body_text(reply, secrets);
  reply = StreamResponse();  // a 429 body is discarded unread
  throw status_error(prefix, status, std::move(text), errors);
}

asio::awaitable<std::string> error_body_text(StreamResponse& reply, Secrets secrets) {
  std::string content_type(reply.header("content-type").value_or(""));
  std::string text;
  try {
    text = decode_body_text(co_await reply.read_prefix(kErrorBodyLimit), content_type);
  } catch (const HttpError&) {
    text.clear();  // an unreadable body counts as empty
  }
  co_return redact(std::move(text), secrets);
}

asio::awaitable<StreamResponse> send_request(const Client& client, Request request, std::string transport_prefix,
                                             ServiceErrors errors) {
  const Secrets secrets = secrets_of(request.headers);
  std::optional<StreamResponse> reply;
  std::optional<HttpError> failure;
  try {
    reply.emplace(co_await client.send_streaming(std::move(request)));
  } catch (const HttpError& e) {
    failure = e;
  }
  if (failure)
    throw errors.error(transport_prefix + redact(failure->text(), secrets), failure_of(failure->kind()));
  co_return std::move(*reply);
}

std::optional<std::string> declared_non_event_stream(const StreamResponse& reply) {
  const auto type = reply.header("content-type");
  if (!type) return std::nullopt;
  std::string base(type->substr(0, type->find(';')));
  while (!base.empty() && (base.back() == ' ' || base.back() == '\t')) base.pop_back();
  for (char& c : base) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (base == "text/event-stream") return std::nullopt;
  return std::string(*type);
}

qv::Error not_an_event_stream(std::string_view content_type) {
  return qv::Error::provider(fmt::format("decode: expected an event stream, got `{}`", content_type),
                             qv::ProviderFailure::Decode);
}

asio::awaitable<void> call_request_hook(const OnRequestHook& hook, std::string_view model, const nlohmann::json& body) {
  if (!hook) co_return;
  // The pool job must own what it touches (a cancelled wait leaves it running).
  auto job = [hook, model = std::string(model), body = std::make_shared<const nlohmann::json>(body)] {
    try {
      (*hook)(model, *body);
    } catch (const rt::Escape&) {
      throw;  // not a failure of the hook: a request to stop
    } catch (...) {
      // The hook observes only; its failure never stops the request.
    }
  };
  co_await rt::blocking(std::move(job));
}

asio::awaitable<StreamResponse> send_bytes(const Client& client, ServicePost post, std::string body) {
  const Secrets secrets = secrets_of(post.headers);
  Request req;
  req.method = "POST";
  req.url = std::move(post.url);
  req.headers = std::move(post.headers);
  req.body = std::move(body);
  std::string transport_prefix = post.errors.step_prefix + "send: ";
  StreamResponse reply = co_await send_request(client, std::move(req), std::move(transport_prefix), post.errors);
  co_await check_status(reply, post.status_prefix, secrets, post.errors);
  co_return reply;
}

asio::awaitable<StreamResponse> send_json(const Client& client, ServicePost post, const nlohmann::json& body,
                                          std::string_view model, const OnRequestHook& hook) {
  co_await call_request_hook(hook, model, body);
  std::string bytes;
  try {
    bytes = body.dump();
  } catch (const nlohmann::json::exception& e) {
    throw qv::Error::serialization(json_message(e));
  }
  post.headers.push_back({"content-type", "application/json", false});
  co_return co_await send_bytes(client, std::move(post), std::move(bytes));
}

asio::awaitable<StreamResponse> send_json(const Client& client, ServicePost post, const nlohmann::json& body) {
  const OnRequestHook no_hook{};
  co_return co_await send_json(client, std::move(post), body, std::string_view(), no_hook);
}

void count_streamed(std::size_t bytes, std::size_t& total) {
  total += bytes;
  if (total > kMaxStreamedReplyBytes)
    throw qv::Error::provider(fmt::format("stream: reply larger than {} bytes", kMaxStreamedReplyBytes),
                              qv::ProviderFailure::Decode);
}

void append_streamed(std::string& dst, std::string_view piece, std::size_t& total) {
  count_streamed(piece.size(), total);
  dst.append(piece);
}

asio::awaitable<std::string> read_body(StreamResponse& reply, const ServiceErrors& errors,
                                       std::optional<std::size_t> limit) {
  std::string text;
  std::optional<HttpError> failure;
  try {
    if (limit) text = co_await reply.read_all(*limit);
    else text = co_await reply.read_all();
  } catch (const HttpError& e) {
    failure = e;
  }
  // A failed read keeps the client's description even when decoding is opaque.
  if (failure)
    throw errors.error(fmt::format("{}decode: {}", errors.step_prefix, failure->text()), failure_of(failure->kind()));
  co_return text;
}

asio::awaitable<nlohmann::json> read_json(StreamResponse& reply) {
  co_return co_await read_json(reply, kProviderErrors, std::nullopt);
}

namespace {

// Replies are written out and copied recursively later: refuse absurd nesting.
void refuse_deep(const std::string& text, const ServiceErrors& errors) {
  if (json::nesting_exceeds(text, kMaxReplyNesting)) throw decode_error(errors, "recursion limit exceeded");
}

// Built within a memory budget (a short text can describe many empty
// containers), and a number out of range becomes no number instead of
// failing the reply: only a client that reads it can tell.
json::ParseOptions reply_options(const std::string& text) {
  json::ParseOptions options;
  options.build_budget = 2 * text.size() + kReplyBuildSlack;
  options.discard_out_of_range = true;
  return options;
}

// After the strict reader refused the text: the budget failure as it is,
// anything else in the words of the usual parser (or its tree, should it
// accept the text).
nlohmann::json refused_reply(const std::string& text, const json::JsonError& e, const ServiceErrors& errors) {
  if (e.message() == "reply too large to decode") throw decode_error(errors, e.message());
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& failure) {
    throw decode_error(errors, json_message(failure));
  }
}

}  // namespace

nlohmann::json decode_json_text(const std::string& text, const ServiceErrors& errors) {
  refuse_deep(text, errors);
  try {
    return json::parse(text, reply_options(text));
  } catch (const json::JsonError& e) {
    return refused_reply(text, e, errors);
  }
}

ReplyJson decode_json_doc(const std::string& text, const ServiceErrors& errors) {
  refuse_deep(text, errors);
  try {
    return json::Doc::parse(text, reply_options(text));
  } catch (const json::JsonError& e) {
    return refused_reply(text, e, errors);
  }
}

asio::awaitable<nlohmann::json> read_json(StreamResponse& reply, const ServiceErrors& errors,
                                          std::optional<std::size_t> limit) {
  std::string text = co_await read_body(reply, errors, limit);
  co_return decode_json_text(text, errors);
}

asio::awaitable<ReplyJson> read_json_doc(StreamResponse& reply) {
  std::optional<std::size_t> no_limit;
  std::string text = co_await read_body(reply, kProviderErrors, no_limit);
  co_return decode_json_doc(text, kProviderErrors);
}

asio::awaitable<std::optional<SseEvent>> ServiceEvents::next_event() {
  std::optional<std::string> failure;
  qv::ProviderFailure where = qv::ProviderFailure::Decode;
  try {
    co_return co_await reader_.next();
  } catch (const SseError& e) {
    failure = e.display();
    if (e.kind() == SseError::Kind::Transport) where = qv::ProviderFailure::Connection;
  }
  if (const auto& foreign = reader_.foreign_body()) *failure += ": " + shown_start(foreign->head, secrets_);
  throw qv::Error::provider(fmt::format("sse: {}", *failure), where);
}

asio::awaitable<std::optional<std::string>> ServiceEvents::next_data() {
  auto ev = co_await next_event();
  if (!ev) co_return std::nullopt;
  co_return std::move(ev->data);
}

void trace_invoke(std::string_view target, std::string_view message, std::string_view model) {
  if (!trace::enabled(trace::Level::Debug, target)) return;
  trace::event(trace::Level::Debug, target, message, {{"model", model}});
}

}  // namespace qv::http
