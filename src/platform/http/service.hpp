// The common frame of the JSON service clients: request hook, one POST,
// status check, whole-JSON or event-stream reply, and the fixed error texts
// of each step, all as qv::Error:
//   client build   -> Provider "http build: {}"
//   no reply head  -> Provider "send: {}"      (bad URL or header included)
//   status 429     -> RateLimited, no retry-after (body discarded)
//   other non-2xx  -> Provider "{prefix}{status} {reason}: {body text}"
//   body unreadable or not JSON -> Provider "decode: {}"
//   event stream failure        -> Provider "sse: {}"
// The total timeout of the client never turns into Error::Timeout. A client
// may pick another error kind and a name before each step (ServiceErrors):
// the rerank clients say Other "cohere send: {}".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "http/client.hpp"
#include "http/sse.hpp"
#include "json/doc.hpp"

namespace qv::http {

// Observes each request body right before it is sent: model name, finished
// body. Shared and thread-safe; it can neither change nor stop the request.
// Null means no hook. Held by pointer so that copies never copy the callable
// (a Python callable must not be copied without the interpreter lock).
using RequestHookFn = std::function<void(std::string_view model, const nlohmann::json& body)>;
using OnRequestHook = std::shared_ptr<const RequestHookFn>;

inline OnRequestHook make_request_hook(RequestHookFn fn) {
  return fn ? std::make_shared<const RequestHookFn>(std::move(fn)) : nullptr;
}

// Deepest nesting of arrays and objects accepted in a reply or event.
inline constexpr std::size_t kMaxReplyNesting = 128;

// A streamed reply gathers at most this much text and tool-call input.
inline constexpr std::size_t kMaxStreamedReplyBytes = std::size_t{64} << 20;

// Appends a streamed piece to `dst`, counting it in `total`; past
// kMaxStreamedReplyBytes the stream fails instead of growing without bound.
void append_streamed(std::string& dst, std::string_view piece, std::size_t& total);
// Counts `bytes` kept in another form (a whole tool call) against the same cap.
void count_streamed(std::size_t bytes, std::size_t& total);

// Error bodies are read up to this many bytes for the status error text.
inline constexpr std::size_t kErrorBodyLimit = std::size_t{1} << 20;

// Configured secrets (keys, tokens) that no error text may carry, even when
// a server echoes them back in its reply.
using Secrets = std::vector<std::string>;

// The values of the sensitive headers, and each long word in them (the key
// of "Bearer <key>").
Secrets secrets_of(const Headers& headers);

// `text` with every occurrence of a secret replaced by "[redacted]".
std::string redact(std::string text, const Secrets& secrets);

// How one client's failures read: their kind (Provider or Other) and the
// text before "send: " and "decode: " ("cohere " gives "cohere send: {}").
struct ServiceErrors {
  qv::ErrorKind kind = qv::ErrorKind::Provider;
  std::string step_prefix = {};
  // A body that is not the expected JSON says only that decoding failed,
  // without the parser's detail.
  bool opaque_decode = false;

  // The error of this kind with `text` (Provider or Other); a provider
  // error also says where it arose.
  qv::Error error(std::string text, qv::ProviderFailure failure = qv::ProviderFailure::Unknown,
                  std::uint16_t status = 0) const;
};

// The HTTP client of one service client: the total timeout is its only
// setting. Throws "http build: {}" (Provider unless `kind` says otherwise).
Client build_service_client(std::chrono::milliseconds timeout, qv::ErrorKind kind = qv::ErrorKind::Provider);

struct ServicePost {
  std::string url = {};
  // The service's own headers (mark keys and tokens sensitive).
  // send_json adds "content-type: application/json".
  Headers headers = {};
  // Goes before "{status} {reason}: {body}" in a status error, e.g.
  // "embeddings " or "bedrock embed "; empty for the plain form.
  std::string status_prefix = {};
  ServiceErrors errors = {};
};

// Calls `hook` (when set) with `model` and `body` on the blocking pool and
// waits for it, then POSTs `body` as compact JSON and checks the status.
// Returns the 2xx reply with its body unread. A body that cannot be
// serialised throws Error::serialization. The hook's own failures are
// swallowed: the request always goes out as built.
asio::awaitable<StreamResponse> send_json(const Client& client, ServicePost post, const nlohmann::json& body,
                                          std::string_view model, const OnRequestHook& hook);
asio::awaitable<StreamResponse> send_json(const Client& client, ServicePost post, const nlohmann::json& body);

// POSTs bytes already serialised (and possibly signed) with exactly the
// given headers, then checks the status as send_json does.
asio::awaitable<StreamResponse> send_bytes(const Client& client, ServicePost post, std::string body);

// Sends a request of any method and returns the reply head whatever its
// status. A failure before the head arrives (bad URL or header, connection,
// the total timeout) throws `errors.error(transport_prefix + client text)`,
// with the sensitive header values removed. For REST peers whose texts differ
// per operation ("qdrant upsert: {}").
asio::awaitable<StreamResponse> send_request(const Client& client, Request request, std::string transport_prefix,
                                             ServiceErrors errors);

// The body of a failed reply as text for an error message: at most
// kErrorBodyLimit bytes, decoded with its declared character set, `secrets`
// removed; empty when it cannot be read.
asio::awaitable<std::string> error_body_text(StreamResponse& reply, Secrets secrets);

// The status step alone, for a reply obtained otherwise: returns normally on
// 2xx; otherwise reads the body (capped, a failed read counting as empty)
// and throws RateLimited for 429 or the provider status error.
// The body text has `secrets` removed.
asio::awaitable<void> check_status(StreamResponse& reply, std::string_view status_prefix,
                                   const Secrets& secrets = {});
// The same with the kind of `errors` (no defaulted class argument here: g++
// 12 destroys such a temporary twice inside co_await).
asio::awaitable<void> check_status(StreamResponse& reply, std::string_view status_prefix, const Secrets& secrets,
                                   const ServiceErrors& errors);

// "{prefix}{status} {reason}: {body}" as Error::provider (or the kind of
// `errors`), or RateLimited for 429.
qv::Error status_error(std::string_view status_prefix, int status, std::string_view body_text,
                       const ServiceErrors& errors = {});

// Calls the hook (when set) on the blocking pool with a copy of the body and
// waits for it, swallowing whatever it throws.
asio::awaitable<void> call_request_hook(const OnRequestHook& hook, std::string_view model,
                                        const nlohmann::json& body);

// Memory a decoded reply may take beyond twice its size.
inline constexpr std::size_t kReplyBuildSlack = std::size_t{16} << 20;

// Reads the whole reply and parses it as one JSON document (white space
// around it allowed, nothing else): Error::provider("decode: {}"). The
// decoded values may take about 2x the text plus kReplyBuildSlack, else
// "decode: reply too large to decode"; a number too large for a double
// becomes a discarded value.
asio::awaitable<nlohmann::json> read_json(StreamResponse& reply);
// The same with the texts of `errors`, reading at most `limit` bytes (none:
// the client's own limit).
asio::awaitable<nlohmann::json> read_json(StreamResponse& reply, const ServiceErrors& errors,
                                          std::optional<std::size_t> limit);
// What read_json_doc decoded: the flat value, or the tree for a text only
// the usual parser accepts.
using ReplyJson = std::variant<json::Doc, nlohmann::json>;
// read_json with the reply read into a flat value, for readers that take a
// few members out of it and build nothing else: the same checks, limits and
// error texts.
asio::awaitable<ReplyJson> read_json_doc(StreamResponse& reply);
// The decode step of both, over a reply text already read.
nlohmann::json decode_json_text(const std::string& text, const ServiceErrors& errors);
ReplyJson decode_json_doc(const std::string& text, const ServiceErrors& errors);
// The whole reply as text for a decoder of its own; a failed read throws
// "{step_prefix}decode: {}".
asio::awaitable<std::string> read_body(StreamResponse& reply, const ServiceErrors& errors,
                                       std::optional<std::size_t> limit);
// The decode failure of `errors` with the decoder's `detail` (dropped when
// opaque_decode is set).
qv::Error decode_error(const ServiceErrors& errors, std::string_view detail);

// The content type a 2xx reply to a streaming request declares when it is
// not an event stream (an HTML page, a JSON document); none when it is one
// or declares no type. Such a reply fails the stream as the same reply fails
// an invoke: read it with read_json, apply the invoke's reader, and throw
// not_an_event_stream if that reader accepts it.
std::optional<std::string> declared_non_event_stream(const StreamResponse& reply);
qv::Error not_an_event_stream(std::string_view content_type);

// A body that is not an event stream is shown in an error text by at most
// this many bytes of its start.
inline constexpr std::size_t kForeignBodyShown = 300;

// Event data texts of a streamed reply. A reader failure throws
// Error::provider("sse: {}") once; afterwards next_data gives none. For a
// body that is no event stream at all the text ends with the start of the
// body, `secrets` removed.
class ServiceEvents {
 public:
  explicit ServiceEvents(StreamResponse reply, Secrets secrets = {})
      : reader_(std::move(reply)), secrets_(std::move(secrets)) {}

  // The next event's data, or none at the end of the body.
  asio::awaitable<std::optional<std::string>> next_data();
  // The next whole event (for services that read the event name).
  asio::awaitable<std::optional<SseEvent>> next_event();
  // After a failure for a body that is no event stream: its start (see
  // SseReader::foreign_body).
  const std::optional<SseReader::Foreign>& foreign_body() const noexcept { return reader_.foreign_body(); }

 private:
  SseReader reader_;
  Secrets secrets_;
};

// The one DEBUG event of an invoke, with the field `model`; built only when
// DEBUG is admitted for `target`.
void trace_invoke(std::string_view target, std::string_view message, std::string_view model);

}  // namespace qv::http
