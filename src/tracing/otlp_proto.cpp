// A small protobuf writer for the OTLP trace messages: every message is
// built into its own buffer, then written length-delimited into its parent.
#include <cstring>

#include <fmt/format.h>

#include "tracing/span.hpp"

namespace qv::tracing {

namespace {

enum WireType : std::uint8_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

class Writer {
 public:
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void tag(std::uint32_t field, WireType w) { varint((std::uint64_t{field} << 3) | w); }
  void uint_field(std::uint32_t field, std::uint64_t v) {
    if (v == 0) return;
    tag(field, kVarint);
    varint(v);
  }
  void fixed64_field(std::uint32_t field, std::uint64_t v) {
    tag(field, kFixed64);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void bytes_field(std::uint32_t field, std::string_view b) {
    tag(field, kLen);
    varint(b.size());
    out_.append(b);
  }
  void string_field(std::uint32_t field, std::string_view s) {
    if (!s.empty()) bytes_field(field, s);
  }
  void message_field(std::uint32_t field, const Writer& m) { bytes_field(field, m.out_); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// AnyValue: string_value 1, bool_value 2, int_value 3, double_value 4.
Writer any_value(const AttrValue& v) {
  Writer w;
  if (const auto* s = std::get_if<std::string>(&v)) {
    w.bytes_field(1, *s);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    w.tag(2, kVarint);
    w.varint(*b ? 1 : 0);
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    w.tag(3, kVarint);
    w.varint(static_cast<std::uint64_t>(*i));
  } else {
    double d = std::get<double>(v);
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    w.fixed64_field(4, bits);
  }
  return w;
}

void key_values(Writer& parent, std::uint32_t field, const std::vector<KeyValue>& kvs) {
  for (const auto& kv : kvs) {
    Writer m;
    m.bytes_field(1, kv.key);
    m.message_field(2, any_value(kv.value));
    parent.message_field(field, m);
  }
}

std::string_view id_view(const auto& arr) { return {reinterpret_cast<const char*>(arr.data()), arr.size()}; }

bool all_zero(const std::array<std::uint8_t, 8>& a) {
  for (auto b : a)
    if (b) return false;
  return true;
}

Writer span_message(const SpanData& s) {
  Writer w;
  w.bytes_field(1, id_view(s.trace_id));
  w.bytes_field(2, id_view(s.span_id));
  if (!all_zero(s.parent_span_id)) w.bytes_field(4, id_view(s.parent_span_id));
  w.string_field(5, s.name);
  w.uint_field(6, 1);  // SPAN_KIND_INTERNAL
  w.fixed64_field(7, s.start_unix_nano);
  w.fixed64_field(8, s.end_unix_nano);
  key_values(w, 9, s.attributes);
  w.uint_field(10, s.dropped_attributes);
  for (const auto& e : s.events) {
    Writer ev;
    ev.fixed64_field(1, e.time_unix_nano);
    ev.string_field(2, e.name);
    key_values(ev, 3, e.attributes);
    w.message_field(11, ev);
  }
  w.uint_field(12, s.dropped_events);
  Writer status;
  status.string_field(2, s.status_message);
  status.uint_field(3, static_cast<std::uint64_t>(s.status));
  w.message_field(15, status);
  return w;
}

}  // namespace

std::string attr_text(const AttrValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return fmt::format("{}", std::get<double>(v));
}

std::string hex(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

std::string encode_export_request(const Resource& resource, const std::vector<SpanData>& spans) {
  Writer scope;
  scope.string_field(1, kScopeName);
  Writer scope_spans;
  scope_spans.message_field(1, scope);
  for (const auto& s : spans) scope_spans.message_field(2, span_message(s));
  Writer res;
  key_values(res, 1, resource.attributes);
  Writer resource_spans;
  resource_spans.message_field(1, res);
  resource_spans.message_field(2, scope_spans);
  Writer request;
  request.message_field(1, resource_spans);
  return request.take();
}

}  // namespace qv::tracing
