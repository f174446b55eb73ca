// The finished spans handed to exporters, in the shape OTLP carries them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace qv::tracing {

using AttrValue = std::variant<std::string, bool, std::int64_t, double>;

struct KeyValue {
  std::string key;
  AttrValue value;
};

// "String", bool, int or double as display text.
std::string attr_text(const AttrValue& v);

struct SpanEvent {
  std::string name;
  std::uint64_t time_unix_nano = 0;
  std::vector<KeyValue> attributes;
};

enum class StatusCode : std::uint8_t { Unset = 0, Ok = 1, Error = 2 };

struct SpanData {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  std::array<std::uint8_t, 8> parent_span_id{};  // all zero: a root span
  std::string name;
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  std::vector<KeyValue> attributes;
  std::uint32_t dropped_attributes = 0;
  std::vector<SpanEvent> events;
  std::uint32_t dropped_events = 0;
  StatusCode status = StatusCode::Unset;
  std::string status_message;
};

struct Resource {
  std::vector<KeyValue> attributes;
};

inline constexpr const char* kScopeName = "quorvane";

// One ExportTraceServiceRequest holding `spans` under one resource and the
// "quorvane" scope, protobuf-encoded.
std::string encode_export_request(const Resource& resource, const std::vector<SpanData>& spans);

std::string hex(const std::uint8_t* bytes, std::size_t n);

}  // namespace qv::tracing
