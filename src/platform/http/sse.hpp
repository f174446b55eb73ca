// Server-sent events (text/event-stream): a push parser independent of the
// transport, and a reader over a streamed HTTP body.
//
// Parsing follows the HTML event-stream rules: an optional leading BOM is
// dropped; lines end at CR, LF or CRLF (also when split across chunks);
// lines starting with ':' are comments; "field: value" loses one space after
// the colon; "data" lines of one event are joined with "\n"; a blank line
// dispatches the event, unless it has no data. The last event id carries
// over to later events. A final event without its blank line is dropped.
//
// The bytes must be UTF-8 (checked per line). A line longer than the cap
// (8 MiB by default) is refused: a peer must not grow memory without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/client.hpp"

namespace qv::http {

struct SseEvent {
  std::string event = "message";  // the "event" field, "message" when absent
  std::string data;
  std::string id;  // the last event id seen so far
  std::optional<std::uint64_t> retry;  // a valid "retry" field of this event
};

class SseError : public std::exception {
 public:
  enum class Kind : std::uint8_t { Utf8, Parse, Transport };

  SseError(Kind kind, std::string detail);
  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  // "UTF8 error: {}", "Parse error: {}" or "Transport error: {}".
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }

 private:
  Kind kind_;
  std::string detail_;
  std::string display_;
};

class SseParser {
 public:
  static constexpr std::size_t kDefaultMaxLine = std::size_t{8} << 20;

  explicit SseParser(std::size_t max_line = kDefaultMaxLine) : max_line_(max_line) {}

  // Appends every event completed by `bytes` to `out`. Throws SseError Utf8
  // or Parse; the parser is unusable afterwards.
  void feed(std::string_view bytes, std::vector<SseEvent>& out);
  std::vector<SseEvent> feed(std::string_view bytes);

  // End of input: a pending, undispatched event is dropped.
  void finish();
  // End of input for peers that may leave the last event unclosed: its
  // last line and the event itself are dispatched into `out`.
  void finish(std::vector<SseEvent>& out);

 private:
  void line(std::string_view text, std::vector<SseEvent>& out);
  void dispatch(std::vector<SseEvent>& out);

  std::size_t max_line_;
  std::string partial_;      // bytes of an unfinished line
  bool bom_checked_ = false;
  bool skip_lf_ = false;     // the last chunk ended in CR
  bool failed_ = false;
  std::string data_;
  std::string event_;
  std::string last_id_;
  std::optional<std::uint64_t> retry_;
  bool has_data_ = false;
};

// Events from a streamed body, read only as far as the next event needs.
class SseReader {
 public:
  explicit SseReader(StreamResponse body, std::size_t max_line = SseParser::kDefaultMaxLine);

  // The next event, or none at the end of the body. Throws SseError (a body
  // read failure, the total timeout included, is Transport); after a throw
  // every call gives none.
  asio::awaitable<std::optional<SseEvent>> next();

 private:
  StreamResponse body_;
  SseParser parser_;
  std::vector<SseEvent> ready_;
  std::size_t pos_ = 0;
  std::optional<SseError> pending_;  // raised once the events before it are out
  bool done_ = false;
};

}  // namespace qv::http
