#include "cache/record.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "json/reader.hpp"
#include "text/unicode.hpp"

namespace qv::cache {

namespace {

// Lists reserve at most this much ahead of the elements actually read.
constexpr std::size_t kReserveBytes = 1 << 20;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_str(std::string& out, std::string_view s) {
  put_u64(out, s.size());
  out.append(s);
}
void put_opt(std::string& out, const std::optional<std::string>& s) {
  out.push_back(s ? 1 : 0);
  if (s) put_str(out, *s);
}

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  std::string_view take_fixed(std::size_t n) {
    if (data_.size() - pos_ < n) throw RecordError("io error: unexpected end of file");
    auto s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::uint64_t uint(std::size_t n) {
    auto s = take_fixed(n);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(s[i])} << (8 * i);
    return v;
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(uint(4)); }
  std::uint64_t u64() { return uint(8); }
  std::uint8_t byte() { return static_cast<std::uint8_t>(uint(1)); }
  std::string str() {
    const std::uint64_t n = u64();
    if (n > data_.size() - pos_) throw RecordError("io error: ");
    std::string_view s = data_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    if (auto bad = text::validate_utf8(s)) throw RecordError("string is not valid utf8: " + bad->message());
    return std::string(s);
  }
  std::optional<std::string> opt() {
    const std::uint8_t tag = byte();
    if (tag > 1) throw RecordError("tag for enum is not valid, found " + std::to_string(tag));
    if (tag == 0) return std::nullopt;
    return str();
  }
  template <class T>
  void reserve_for(std::vector<T>& v, std::uint64_t count) {
    v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kReserveBytes / sizeof(T))));
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string encode_cached_response(const core::ChatResponse& r) {
  const core::Message& m = r.message;
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(m.role));
  put_u64(out, m.content.size());
  for (const auto& part : m.content) {
    if (const auto* t = part.as_text()) {
      put_str(out, "text");
      put_str(out, t->text);
      continue;
    }
    put_str(out, "image");
    const auto& src = part.as_image()->source;
    if (const auto* u = src.as_url()) {
      put_str(out, "url");
      put_str(out, u->url);
    } else {
      put_str(out, "base64");
      put_str(out, src.as_base64()->media_type);
      put_str(out, src.as_base64()->data);
    }
  }
  put_u64(out, m.tool_calls.size());
  for (const auto& call : m.tool_calls) {
    put_str(out, call.id);
    put_str(out, call.name);
    // As JSON text: the bare value form carries no kind marks and cannot be read back.
    put_str(out, call.arguments.dump(-1, ' ', false, core::Json::error_handler_t::replace));
  }
  put_opt(out, m.tool_call_id);
  put_opt(out, m.name);
  out.push_back(m.cache ? 1 : 0);
  put_u32(out, static_cast<std::uint32_t>(r.finish_reason));
  put_u32(out, r.usage.prompt);
  put_u32(out, r.usage.completion);
  put_u32(out, r.usage.total);
  put_u32(out, r.usage.cache_creation);
  put_u32(out, r.usage.cache_read);
  put_str(out, r.model);
  return out;
}

core::ChatResponse decode_cached_response(std::string_view record) {
  Reader in(record);
  core::ChatResponse r;
  core::Message& m = r.message;
  const std::uint32_t role = in.u32();
  if (role >= 4) throw RecordError("invalid value: integer `" + std::to_string(role) + "`, expected variant index 0 <= i < 4");
  m.role = static_cast<core::Role>(role);
  const std::uint64_t parts = in.u64();
  in.reserve_for(m.content, parts);
  for (std::uint64_t i = 0; i < parts; ++i) {
    const std::string kind = in.str();
    if (kind == "text") {
      m.content.push_back(core::ContentPart::text(in.str()));
    } else if (kind == "image") {
      const std::string source = in.str();
      if (source == "url") {
        m.content.push_back(core::ContentPart::image(core::ImageSource::url(in.str())));
      } else if (source == "base64") {
        std::string media = in.str();
        m.content.push_back(core::ContentPart::image(core::ImageSource::base64(std::move(media), in.str())));
      } else {
        throw RecordError("unknown image source kind `" + source + "`");
      }
    } else {
      throw RecordError("unknown content part kind `" + kind + "`");
    }
  }
  const std::uint64_t calls = in.u64();
  in.reserve_for(m.tool_calls, calls);
  for (std::uint64_t i = 0; i < calls; ++i) {
    core::ToolCall call;
    call.id = in.str();
    call.name = in.str();
    const std::string args = in.str();
    try {
      call.arguments = json::parse(args);
    } catch (const std::exception& e) {
      throw RecordError(std::string("tool call arguments: ") + e.what());
    }
    m.tool_calls.push_back(std::move(call));
  }
  m.tool_call_id = in.opt();
  m.name = in.opt();
  const std::uint8_t flag = in.byte();
  if (flag > 1) throw RecordError("invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(flag));
  m.cache = flag == 1;
  const std::uint32_t finish = in.u32();
  if (finish >= 5)
    throw RecordError("invalid value: integer `" + std::to_string(finish) + "`, expected variant index 0 <= i < 5");
  r.finish_reason = static_cast<core::FinishReason>(finish);
  r.usage.prompt = in.u32();
  r.usage.completion = in.u32();
  r.usage.total = in.u32();
  r.usage.cache_creation = in.u32();
  r.usage.cache_read = in.u32();
  r.model = in.str();
  return r;
}

}  // namespace qv::cache
