#include "core/model_msgpack.hpp"

#include "json/msgpack.hpp"

namespace qv::core {
namespace {

using json::msgpack::Encoder;

void put_source(Encoder& e, const ImageSource& source) {
  if (const auto* u = source.as_url()) {
    e.array_header(2);
    e.str("url");
    e.str(u->url);
  } else {
    const auto& b = std::get<ImageSource::Base64>(source.value);
    e.array_header(3);
    e.str("base64");
    e.str(b.media_type);
    e.str(b.data);
  }
}

void put_part(Encoder& e, const ContentPart& part) {
  e.array_header(2);
  if (const auto* t = part.as_text()) {
    e.str("text");
    e.str(t->text);
  } else {
    e.str("image");
    put_source(e, part.as_image()->source);
  }
}

void put_tool_call(Encoder& e, const ToolCall& call) {
  e.array_header(3);
  e.str(call.id);
  e.str(call.name);
  e.value(call.arguments);
}

void put_message(Encoder& e, const Message& m) {
  const std::size_t fields = 2 + (m.tool_calls.empty() ? 0 : 1) + (m.tool_call_id ? 1 : 0) + (m.name ? 1 : 0) +
                             (m.cache ? 1 : 0);
  e.array_header(fields);
  e.str(role_name(m.role));
  e.array_header(m.content.size());
  for (const auto& part : m.content) put_part(e, part);
  if (!m.tool_calls.empty()) {
    e.array_header(m.tool_calls.size());
    for (const auto& call : m.tool_calls) put_tool_call(e, call);
  }
  if (m.tool_call_id) e.str(*m.tool_call_id);
  if (m.name) write_message_name_field(e, m.name);
  if (m.cache) write_message_cache_field(e);
}

}  // namespace

void write_message_name_field(json::msgpack::Encoder& enc, const std::optional<std::string>& name) {
  if (name) enc.str(*name);
  else enc.nil();
}

void write_message_cache_field(json::msgpack::Encoder& enc) { enc.boolean(true); }

Bytes agent_state_to_msgpack(const AgentState& state) {
  Bytes out;
  Encoder e(out);
  e.array_header(2);
  e.array_header(state.messages.size());
  for (const auto& m : state.messages) put_message(e, m);
  e.uint(state.iterations);
  return out;
}

void message_to_msgpack(const Message& message, Bytes& out) {
  Encoder e(out);
  put_message(e, message);
}

void content_part_to_msgpack(const ContentPart& part, Bytes& out) {
  Encoder e(out);
  put_part(e, part);
}

void tool_call_to_msgpack(const ToolCall& call, Bytes& out) {
  Encoder e(out);
  put_tool_call(e, call);
}

void json_value_to_msgpack(const Json& value, Bytes& out) { json::msgpack::append(out, value); }

}  // namespace qv::core
