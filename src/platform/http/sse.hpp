// Server-sent events (text/event-stream): a push parser independent of the
// transport, and a reader over a streamed HTTP body.
//
// Parsing follows the HTML event-stream rules: an optional leading BOM is
// dropped; lines end at CR, LF or CRLF (also when split across chunks);
// lines starting with ':' are comments; "field: value" loses one space after
// the colon; "data" lines of one event are joined with "\n"; a blank line
// dispatches the event, unless it has no data. The last event id carries
// over to later events; they share one copy of it, so a long id costs its
// length once, not once per event. The parser drops a final event without
// its blank line; the reader reports it (a cut body is no answer).
//
// The bytes must be UTF-8 (checked per line). A line longer than the cap
// (8 MiB by default) is refused: a peer must not grow memory without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/client.hpp"

namespace qv::http {

// An event id, shared by every event it applies to.
class SseId {
 public:
  SseId() = default;
  explicit SseId(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  const std::string& str() const noexcept;
  friend bool operator==(const SseId& a, std::string_view b) noexcept { return a.str() == b; }

 private:
  std::shared_ptr<const std::string> text_;
};

struct SseEvent {
  std::string event = "message";  // the "event" field, "message" when absent
  std::string data;
  SseId id;  // the last event id seen so far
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
  // As feed, but stops right after the line that completes an event (at
  // most one is appended): the bytes taken, all of them when no event
  // completes. The rest is fed later, so events go out one at a time.
  std::size_t feed_one(std::string_view bytes, std::vector<SseEvent>& out);

  // Whether input so far ends inside an event: an unfinished line, or data
  // lines not yet dispatched.
  bool in_event() const noexcept { return !partial_.empty() || !data_.empty(); }
  // Whether input so far looks like no event stream at all: no event, no
  // comment and no known field, but some line that is not blank (a JSON
  // document, a page, plain text).
  bool foreign() const noexcept;
  // Whether some line of event-stream syntax has been seen: from then on
  // the input is an event stream, whatever follows.
  bool stream_like() const noexcept { return stream_like_; }

  // End of input: a pending, undispatched event is dropped.
  void finish();
  // End of input for peers that may leave the last event unclosed: its
  // last line and the event itself are dispatched into `out`.
  void finish(std::vector<SseEvent>& out);

 private:
  std::size_t feed_lines(std::string_view bytes, std::vector<SseEvent>& out, bool one);
  void line(std::string_view text, std::vector<SseEvent>& out);
  void dispatch(std::vector<SseEvent>& out);

  std::size_t max_line_;
  std::string partial_;      // bytes of an unfinished line
  bool bom_checked_ = false;
  bool skip_lf_ = false;     // the last chunk ended in CR
  bool failed_ = false;
  std::string data_;
  std::string event_;
  SseId last_id_;
  std::optional<std::uint64_t> retry_;
  bool has_data_ = false;
  bool stream_like_ = false;   // an event, a comment or a known field seen
  bool foreign_line_ = false;  // a line that is none of these and not blank
};

// Events from a streamed body, read only as far as the next event needs.
class SseReader {
 public:
  explicit SseReader(StreamResponse body, std::size_t max_line = SseParser::kDefaultMaxLine);

  // The next event, or none at the end of the body. Throws SseError (a body
  // read failure, the total timeout included, is Transport); after a throw
  // every call gives none. A body that ends inside an event is Parse, and
  // so is one that is no event stream at all (foreign_body() then holds it).
  asio::awaitable<std::optional<SseEvent>> next();

  // The start of a body found not to be an event stream, kept while no
  // line of event-stream syntax had come; `whole` when it is all of it.
  struct Foreign {
    std::string head;
    bool whole = true;
  };
  static constexpr std::size_t kForeignKeep = std::size_t{64} << 10;
  const std::optional<Foreign>& foreign_body() const noexcept { return foreign_; }

 private:
  StreamResponse body_;
  SseParser parser_;
  // The chunk being parsed, one event at a time: the events of a chunk are
  // never all built before the first is taken.
  std::string chunk_;
  std::size_t chunk_pos_ = 0;
  std::vector<SseEvent> one_;
  bool done_ = false;
  // The body's first bytes, until it shows event-stream syntax.
  std::string head_;
  bool head_whole_ = true;
  std::optional<Foreign> foreign_;
};

}  // namespace qv::http
