#include "providers-bedrock/event_stream.hpp"

#include <fmt/format.h>

#include "crypto/crc32.hpp"

namespace qv::providers::bedrock {
namespace {

using Kind = EventStreamDecodeError::Kind;

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += n + 1;
  }
  return true;
}

EventStreamDecodeError err(Kind k, std::uint64_t v = 0) { return {k, v}; }

}  // namespace

const std::string* EventStreamFrame::header(std::string_view name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? nullptr : &it->second;
}

std::string EventStreamDecodeError::debug() const {
  switch (kind) {
    case Kind::BadHeaderType: return fmt::format("BadHeaderType({})", value);
    case Kind::BadUtf8: return "BadUtf8";
    case Kind::Truncated: return "Truncated";
    case Kind::PreludeChecksumMismatch: return "PreludeChecksumMismatch";
    case Kind::MessageChecksumMismatch: return "MessageChecksumMismatch";
    case Kind::FrameTooLarge: return fmt::format("FrameTooLarge({})", value);
    case Kind::IncompleteFrame: return fmt::format("IncompleteFrame({})", value);
  }
  return "Unknown";
}

FrameDecodeResult decode_event_stream_frame(std::string_view buffer) {
  if (buffer.size() < 12) return NeedMoreData{};
  const auto* b = reinterpret_cast<const unsigned char*>(buffer.data());
  const std::uint64_t total = be32(b);
  const std::uint64_t hlen = be32(b + 4);
  if (crypto::crc32(buffer.substr(0, 8)) != be32(b + 8)) return err(Kind::PreludeChecksumMismatch);
  if (hlen + 16 > total) return err(Kind::Truncated);
  if (total > kMaxEventStreamFrame) return err(Kind::FrameTooLarge, total);
  if (buffer.size() < total) return NeedMoreData{};
  if (crypto::crc32(buffer.substr(0, total - 4)) != be32(b + total - 4)) {
    return err(Kind::MessageChecksumMismatch);
  }

  DecodedFrame out{{}, static_cast<std::size_t>(total)};
  const std::string_view hs = buffer.substr(12, hlen);
  const auto* h = reinterpret_cast<const unsigned char*>(hs.data());
  std::uint64_t p = 0;
  while (p < hlen) {
    const std::uint64_t n = h[p];
    if (p + 1 + n >= hlen) return err(Kind::Truncated);
    const std::string_view name = hs.substr(p + 1, n);
    if (!valid_utf8(name)) return err(Kind::BadUtf8);
    const std::uint8_t type = h[p + 1 + n];
    std::uint64_t e;
    switch (type) {
      case 0:
      case 1: e = p + n + 2; break;
      case 2: e = p + n + 3; break;
      case 3: e = p + n + 4; break;
      case 4: e = p + n + 6; break;
      case 5:
      case 8: e = p + n + 10; break;
      case 9: e = p + n + 18; break;
      case 6:
      case 7: {
        if (p + n + 4 > hlen) return err(Kind::Truncated);
        const std::uint64_t len = std::uint64_t{h[p + n + 2]} << 8 | h[p + n + 3];
        e = p + n + 4 + len;
        break;
      }
      default: return err(Kind::BadHeaderType, type);
    }
    if (e > hlen) return err(Kind::Truncated);
    if (type == 7) {
      const std::string_view value = hs.substr(p + n + 4, e - (p + n + 4));
      if (!valid_utf8(value)) return err(Kind::BadUtf8);
      out.frame.headers.insert_or_assign(std::string(name), std::string(value));
    }
    p = e;
  }
  out.frame.payload.assign(buffer.substr(12 + hlen, total - hlen - 16));
  return out;
}

EventStreamDecoder::EventStreamDecoder() { buf_.reserve(8192); }

void EventStreamDecoder::feed(std::string_view chunk) {
  if (failed_) return;
  // Drop the consumed prefix before it dominates the buffer.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(chunk);
}

std::variant<NeedMoreData, EventStreamFrame, EventStreamDecodeError> EventStreamDecoder::next() {
  if (failed_) return *failed_;
  auto r = decode_event_stream_frame(std::string_view(buf_).substr(start_));
  if (auto* e = std::get_if<EventStreamDecodeError>(&r)) {
    failed_ = *e;
    return *e;
  }
  if (auto* d = std::get_if<DecodedFrame>(&r)) {
    start_ += d->consumed;
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = 0;
    }
    return std::move(d->frame);
  }
  return NeedMoreData{};
}

std::optional<EventStreamDecodeError> EventStreamDecoder::finish() const {
  if (failed_) return failed_;
  if (buffered() > 0) return EventStreamDecodeError{Kind::IncompleteFrame, buffered()};
  return std::nullopt;
}

}  // namespace qv::providers::bedrock
