// Reader of the AWS event-stream binary framing (the body of Bedrock's
// streaming operations). Frames:
//   total length (4) | headers length (4) | prelude CRC-32 (4) |
//   headers | payload | message CRC-32 (4)
// all integers big-endian. Both checksums are verified and frame sizes are
// capped, so a corrupt or hostile body fails fast instead of stalling or
// exhausting memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qv::providers::bedrock {

// Largest frame accepted (the service's own limit is 16 MiB).
inline constexpr std::uint32_t kMaxEventStreamFrame = 16u * 1024 * 1024;

struct EventStreamFrame {
  // The string-typed headers (value type 7); a repeated name keeps the last
  // value. Headers of other types are stepped over.
  std::map<std::string, std::string, std::less<>> headers;
  std::string payload;

  // Exact, case-sensitive look-up; nullptr when absent.
  const std::string* header(std::string_view name) const;
};

struct EventStreamDecodeError {
  enum class Kind : std::uint8_t {
    BadHeaderType,            // value: the type byte
    BadUtf8,                  // a header name or string value
    Truncated,                // declared lengths do not fit the frame
    PreludeChecksumMismatch,  // CRC-32 of the first 8 bytes
    MessageChecksumMismatch,  // CRC-32 of everything before the last 4 bytes
    FrameTooLarge,            // value: the declared total length
    IncompleteFrame,          // the body ended inside a frame; value: bytes held
  };
  Kind kind;
  std::uint64_t value = 0;

  // "Truncated", "BadHeaderType(12)", "FrameTooLarge(20000000)", ...
  std::string debug() const;
  bool operator==(const EventStreamDecodeError&) const = default;
};

struct NeedMoreData {
  bool operator==(const NeedMoreData&) const = default;
};

struct DecodedFrame {
  EventStreamFrame frame;
  std::size_t consumed;  // the frame's total length
};

using FrameDecodeResult = std::variant<NeedMoreData, DecodedFrame, EventStreamDecodeError>;

// Decodes the frame at the front of `buffer`. Stateless; never reads past the
// first frame. A short buffer gives NeedMoreData, except that a bad prelude
// (checksum, impossible lengths, oversized frame) is reported as soon as its
// 12 bytes are there.
FrameDecodeResult decode_event_stream_frame(std::string_view buffer);

// Incremental reader: feed body chunks as they arrive, take frames out.
class EventStreamDecoder {
 public:
  EventStreamDecoder();

  void feed(std::string_view chunk);

  // The next complete frame, NeedMoreData, or an error. After an error the
  // decoder keeps returning it.
  std::variant<NeedMoreData, EventStreamFrame, EventStreamDecodeError> next();

  // Call at the end of the body: an error when bytes of an unfinished frame
  // are left over.
  std::optional<EventStreamDecodeError> finish() const;

  std::size_t buffered() const { return buf_.size() - start_; }

 private:
  std::string buf_;
  std::size_t start_ = 0;  // consumed prefix, dropped lazily
  std::optional<EventStreamDecodeError> failed_;
};

}  // namespace qv::providers::bedrock
