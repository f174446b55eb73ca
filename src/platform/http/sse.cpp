#include "http/sse.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "http/body_text.hpp"

namespace qv::http {

namespace {

// The first CR or LF at or after `from`, or npos. Two memchr passes: far
// faster than a per-byte set search on long data lines.
std::size_t find_line_end(std::string_view bytes, std::size_t from) noexcept {
  const char* begin = bytes.data() + from;
  const std::size_t n = bytes.size() - from;
  const void* lf = std::memchr(begin, '\n', n);
  const std::size_t lf_at = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - begin) : n;
  const void* cr = std::memchr(begin, '\r', lf_at);
  const std::size_t at = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - begin) : lf_at;
  return at == n ? std::string_view::npos : from + at;
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view prefix_of(SseError::Kind kind) {
  switch (kind) {
    case SseError::Kind::Utf8: return "UTF8 error: ";
    case SseError::Kind::Parse: return "Parse error: ";
    case SseError::Kind::Transport: return "Transport error: ";
  }
  return "";
}

// What a line says about the body: blank, event-stream syntax (a comment or
// a known field), or anything else.
enum class LineKind : std::uint8_t { Blank, Syntax, Other };

LineKind kind_of(std::string_view text) noexcept {
  if (text.empty()) return LineKind::Blank;
  if (text[0] == ':') return LineKind::Syntax;
  const std::string_view field = text.substr(0, text.find(':'));
  if (field == "data" || field == "event" || field == "id" || field == "retry") return LineKind::Syntax;
  return text.find_first_not_of(" \t") == std::string_view::npos ? LineKind::Blank : LineKind::Other;
}

}  // namespace

const std::string& SseId::str() const noexcept {
  static const std::string empty;
  return text_ ? *text_ : empty;
}

SseError::SseError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {
  display_ = std::string(prefix_of(kind)) + detail_;
}

std::vector<SseEvent> SseParser::feed(std::string_view bytes) {
  std::vector<SseEvent> out;
  feed(bytes, out);
  return out;
}

void SseParser::feed(std::string_view bytes, std::vector<SseEvent>& out) { feed_lines(bytes, out, false); }

std::size_t SseParser::feed_one(std::string_view bytes, std::vector<SseEvent>& out) {
  return feed_lines(bytes, out, true);
}

std::size_t SseParser::feed_lines(std::string_view bytes, std::vector<SseEvent>& out, bool one) {
  if (failed_) throw SseError(SseError::Kind::Parse, "the event stream already failed");
  const std::size_t given = bytes.size();
  if (!bom_checked_) {
    // The BOM itself may arrive split; hold its bytes until it is decided.
    while (!bytes.empty() && partial_.size() < kBom.size() && bytes[0] == kBom[partial_.size()]) {
      partial_.push_back(bytes[0]);
      bytes.remove_prefix(1);
    }
    if (partial_.size() == kBom.size()) {
      partial_.clear();
      bom_checked_ = true;
    } else if (bytes.empty()) {
      return given;
    } else {
      bom_checked_ = true;  // not a BOM: the held bytes are ordinary line bytes
    }
  }
  const std::size_t skipped = given - bytes.size();
  const std::size_t events_before = out.size();
  try {
    std::size_t start = 0;
    while (start < bytes.size()) {
      if (skip_lf_) {
        skip_lf_ = false;
        if (bytes[start] == '\n') {
          ++start;
          continue;
        }
      }
      std::size_t end = find_line_end(bytes, start);
      if (end == std::string_view::npos) {
        if (partial_.size() + (bytes.size() - start) > max_line_)
          throw SseError(SseError::Kind::Parse, fmt::format("line longer than {} bytes", max_line_));
        partial_.append(bytes.substr(start));
        break;
      }
      if (partial_.size() + (end - start) > max_line_)
        throw SseError(SseError::Kind::Parse, fmt::format("line longer than {} bytes", max_line_));
      if (partial_.empty()) {
        line(bytes.substr(start, end - start), out);
      } else {
        partial_.append(bytes.substr(start, end - start));
        std::string text = std::move(partial_);
        partial_.clear();
        line(text, out);
      }
      skip_lf_ = bytes[end] == '\r';
      start = end + 1;
      if (one && out.size() != events_before) return skipped + start;
    }
  } catch (...) {
    failed_ = true;
    throw;
  }
  return given;
}

bool SseParser::foreign() const noexcept {
  if (stream_like_) return false;
  const LineKind last = kind_of(partial_);
  return last != LineKind::Syntax && (foreign_line_ || last == LineKind::Other);
}

void SseParser::finish() {
  // An event not closed by a blank line is never dispatched.
  partial_.clear();
  data_.clear();
  event_.clear();
  retry_.reset();
}

void SseParser::finish(std::vector<SseEvent>& out) {
  if (!failed_ && !partial_.empty()) {
    std::string text = std::move(partial_);
    partial_.clear();
    line(text, out);
  }
  if (!failed_) dispatch(out);
  finish();
}

void SseParser::line(std::string_view text, std::vector<SseEvent>& out) {
  if (!is_valid_utf8(text)) throw SseError(SseError::Kind::Utf8, "invalid utf-8 sequence in the event stream");
  if (!stream_like_) {
    const LineKind kind = kind_of(text);
    stream_like_ = kind == LineKind::Syntax;
    foreign_line_ = foreign_line_ || kind == LineKind::Other;
  }
  if (text.empty()) {
    dispatch(out);
    return;
  }
  if (text[0] == ':') return;
  std::string_view field = text, value;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // One event's data is bounded like one line, with room for its line feeds.
    if (data_.size() + value.size() + 1 > 2 * max_line_)
      throw SseError(SseError::Kind::Parse, fmt::format("event data longer than {} bytes", 2 * max_line_));
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    // A repeated id keeps the copy the earlier events share.
    if (value.find('\0') == std::string_view::npos && !(last_id_ == value)) last_id_ = SseId(std::string(value));
  } else if (field == "retry") {
    bool digits = !value.empty();
    std::uint64_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;
    }
    if (digits) retry_ = n;
  }
}

void SseParser::dispatch(std::vector<SseEvent>& out) {
  if (data_.empty()) {
    event_.clear();
    retry_.reset();
    return;
  }
  data_.pop_back();  // the line feed after the last data line
  SseEvent ev;
  ev.data = std::move(data_);
  if (!event_.empty()) ev.event = std::move(event_);
  ev.id = last_id_;
  ev.retry = retry_;
  out.push_back(std::move(ev));
  data_.clear();
  event_.clear();
  retry_.reset();
}

SseReader::SseReader(StreamResponse body, std::size_t max_line) : body_(std::move(body)), parser_(max_line) {}

asio::awaitable<std::optional<SseEvent>> SseReader::next() {
  for (;;) {
    if (chunk_pos_ < chunk_.size()) {
      one_.clear();
      std::optional<SseError> fault;
      try {
        chunk_pos_ += parser_.feed_one(std::string_view(chunk_).substr(chunk_pos_), one_);
      } catch (const SseError& e) {
        fault = e;
      }
      if (!one_.empty()) co_return std::move(one_.front());
      if (fault) {
        // The events before the fault are out already; none come after it.
        chunk_.clear();
        chunk_pos_ = 0;
        done_ = true;
        body_ = StreamResponse();
        throw *fault;
      }
      continue;
    }
    // A body without event-stream syntax so far is kept (a bounded start of
    // it), to be shown should it turn out to be no event stream at all.
    if (!parser_.stream_like() && !done_) {
      const std::size_t room = kForeignKeep - head_.size();
      head_.append(chunk_, 0, std::min(room, chunk_.size()));
      head_whole_ = head_whole_ && chunk_.size() <= room;
    } else if (!head_.empty()) {
      head_ = std::string();
    }
    chunk_.clear();
    chunk_pos_ = 0;
    if (done_) co_return std::nullopt;
    std::optional<std::string> chunk;
    try {
      chunk = co_await body_.next_chunk();
    } catch (const HttpError& e) {
      done_ = true;
      body_ = StreamResponse();
      throw SseError(SseError::Kind::Transport, e.text());
    }
    if (!chunk) {
      done_ = true;
      body_ = StreamResponse();
      const bool foreign = parser_.foreign();
      const bool cut = parser_.in_event();
      parser_.finish();
      if (foreign) {
        foreign_ = Foreign{std::move(head_), head_whole_};
        throw SseError(SseError::Kind::Parse, "the body is not an event stream");
      }
      // The WHATWG rules drop an unfinished last event; for a reply that is
      // a lost answer, never a finished one.
      if (cut) throw SseError(SseError::Kind::Parse, "the body ended inside an event");
      continue;
    }
    chunk_ = std::move(*chunk);
  }
}

}  // namespace qv::http
