#include "core/model_json.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qv::core {
namespace {

constexpr std::string_view kRoleNames[] = {"system", "user", "assistant", "tool"};
constexpr std::string_view kPartTag = "type";
constexpr std::string_view kSourceTag = "kind";

// ---- text writer ----

void write_source(json::Writer& w, const ImageSource& source) {
  w.begin_object();
  if (const auto* u = source.as_url()) {
    w.key("kind").string("url").key("url").string(u->url);
  } else {
    const auto& b = std::get<ImageSource::Base64>(source.value);
    w.key("kind").string("base64").key("media_type").string(b.media_type).key("data").string(b.data);
  }
  w.end_object();
}

void write_part(json::Writer& w, const ContentPart& part) {
  w.begin_object();
  if (const auto* t = part.as_text()) {
    w.key("type").string("text").key("text").string(t->text);
  } else {
    w.key("type").string("image").key("source");
    write_source(w, part.as_image()->source);
  }
  w.end_object();
}

void write_tool_call(json::Writer& w, const ToolCall& call) {
  w.begin_object().key("id").string(call.id).key("name").string(call.name).key("arguments").value(call.arguments);
  w.end_object();
}

void write_message(json::Writer& w, const Message& m) {
  w.begin_object().key("role").string(role_name(m.role)).key("content").begin_array();
  for (const auto& part : m.content) write_part(w, part);
  w.end_array();
  if (!m.tool_calls.empty()) {
    w.key("tool_calls").begin_array();
    for (const auto& call : m.tool_calls) write_tool_call(w, call);
    w.end_array();
  }
  if (m.tool_call_id) w.key("tool_call_id").string(*m.tool_call_id);
  if (m.name) w.key("name").string(*m.name);
  if (m.cache) w.key("cache").boolean(true);
  w.end_object();
}

// ---- value writer ----

Json source_value(const ImageSource& source) {
  Json o = Json::object();
  if (const auto* u = source.as_url()) {
    o["kind"] = "url";
    o["url"] = u->url;
  } else {
    const auto& b = std::get<ImageSource::Base64>(source.value);
    o["kind"] = "base64";
    o["media_type"] = b.media_type;
    o["data"] = b.data;
  }
  return o;
}

Json part_value(const ContentPart& part) {
  Json o = Json::object();
  if (const auto* t = part.as_text()) {
    o["type"] = "text";
    o["text"] = t->text;
  } else {
    o["type"] = "image";
    o["source"] = source_value(part.as_image()->source);
  }
  return o;
}

// ---- readers (shared by the text and value forms) ----

ImageSource read_source(json::Reader& r) {
  ImageSource out;
  r.tagged(kSourceTag, {"url", "base64"}, "internally tagged enum ImageSource",
           [&](std::size_t variant, json::Reader& c) {
             if (variant == 0) {
               json::FieldSet f{"url"};
               ImageSource::Url u;
               c.record(
                   "struct variant ImageSource::Url",
                   [&](json::MapAccess& m) {
                     while (auto key = m.next_key()) {
                       if (f.claim(*key) == 0) u.url = c.string();
                       else c.skip();
                     }
                     f.require(0);
                   },
                   [&](json::SeqAccess& s) {
                     if (!s.next()) throw json::invalid_length(0, "struct variant ImageSource::Url with 1 element");
                     u.url = c.string();
                   });
               out = std::move(u);
             } else {
               json::FieldSet f{"media_type", "data"};
               ImageSource::Base64 b;
               c.record(
                   "struct variant ImageSource::Base64",
                   [&](json::MapAccess& m) {
                     while (auto key = m.next_key()) {
                       switch (f.claim(*key)) {
                         case 0: b.media_type = c.string(); break;
                         case 1: b.data = c.string(); break;
                         default: c.skip();
                       }
                     }
                     f.require(0);
                     f.require(1);
                   },
                   [&](json::SeqAccess& s) {
                     constexpr std::string_view kExpected = "struct variant ImageSource::Base64 with 2 elements";
                     if (!s.next()) throw json::invalid_length(0, kExpected);
                     b.media_type = c.string();
                     if (!s.next()) throw json::invalid_length(1, kExpected);
                     b.data = c.string();
                   });
               out = std::move(b);
             }
           });
  return out;
}

ContentPart read_part(json::Reader& r) {
  ContentPart out;
  r.tagged(kPartTag, {"text", "image"}, "internally tagged enum ContentPart",
           [&](std::size_t variant, json::Reader& c) {
             if (variant == 0) {
               json::FieldSet f{"text"};
               ContentPart::Text t;
               c.record(
                   "struct variant ContentPart::Text",
                   [&](json::MapAccess& m) {
                     while (auto key = m.next_key()) {
                       if (f.claim(*key) == 0) t.text = c.string();
                       else c.skip();
                     }
                     f.require(0);
                   },
                   [&](json::SeqAccess& s) {
                     if (!s.next()) throw json::invalid_length(0, "struct variant ContentPart::Text with 1 element");
                     t.text = c.string();
                   });
               out = std::move(t);
             } else {
               json::FieldSet f{"source"};
               std::optional<ImageSource> source;
               c.record(
                   "struct variant ContentPart::Image",
                   [&](json::MapAccess& m) {
                     while (auto key = m.next_key()) {
                       if (f.claim(*key) == 0) source = read_source(c);
                       else c.skip();
                     }
                     f.require(0);
                   },
                   [&](json::SeqAccess& s) {
                     if (!s.next()) throw json::invalid_length(0, "struct variant ContentPart::Image with 1 element");
                     source = read_source(c);
                   });
               out = ContentPart::Image{std::move(*source)};
             }
           });
  return out;
}

ToolCall read_tool_call(json::Reader& r) {
  ToolCall call;
  json::FieldSet f{"id", "name", "arguments"};
  r.record("struct ToolCall", [&](json::MapAccess& m) {
    while (auto key = m.next_key()) {
      switch (f.claim(*key)) {
        case 0: call.id = r.string(); break;
        case 1: call.name = r.string(); break;
        case 2: call.arguments = r.value(); break;
        default: r.skip();
      }
    }
    f.require(0);
    f.require(1);
    f.require(2);
  });
  return call;
}

std::vector<ToolCall> read_tool_calls(json::Reader& r) {
  std::vector<ToolCall> calls;
  r.seq("a sequence", [&](json::SeqAccess& s) {
    while (s.next()) calls.push_back(read_tool_call(r));
  });
  return calls;
}

std::vector<Message> read_messages(json::Reader& r) {
  std::vector<Message> out;
  r.seq("a sequence", [&](json::SeqAccess& s) {
    while (s.next()) out.push_back(read_message(r));
  });
  return out;
}

[[noreturn]] void rethrow_as_error(const json::JsonError& e) { throw qv::Error::serialization(e.display()); }

}  // namespace

std::vector<ContentPart> content_parts_from_json(json::Reader& r) {
  std::vector<ContentPart> parts;
  r.seq("a sequence", [&](json::SeqAccess& s) {
    while (s.next()) parts.push_back(read_part(r));
  });
  return parts;
}

Message read_message(json::Reader& r) {
  Message msg;
  json::FieldSet f{"role", "content", "tool_calls", "tool_call_id", "name", "cache"};
  r.record("struct Message", [&](json::MapAccess& m) {
    while (auto key = m.next_key()) {
      switch (f.claim(*key)) {
        case 0: msg.role = static_cast<Role>(r.variant(kRoleNames)); break;
        case 1: msg.content = content_parts_from_json(r); break;
        case 2: msg.tool_calls = read_tool_calls(r); break;
        case 3: msg.tool_call_id = r.optional_string(); break;
        case 4: msg.name = r.optional_string(); break;
        case 5: msg.cache = r.boolean(); break;
        default: r.skip();
      }
    }
    f.require(0);  // role is reported before content
    f.require(1);
  });
  return msg;
}

std::string message_to_json(const Message& message) {
  std::string out;
  json::Writer w(out);
  write_message(w, message);
  return out;
}

Message message_from_json(std::string_view text) {
  try {
    json::TextReader r(text);
    Message m = read_message(r);
    r.finish();
    return m;
  } catch (const json::JsonError& e) {
    rethrow_as_error(e);
  }
}

Json message_to_json_value(const Message& m) {
  Json o = Json::object();
  o["role"] = std::string(role_name(m.role));
  Json content = Json::array();
  for (const auto& part : m.content) content.push_back(part_value(part));
  o["content"] = std::move(content);
  if (!m.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& c : m.tool_calls) {
      Json call = Json::object();
      call["id"] = c.id;
      call["name"] = c.name;
      call["arguments"] = c.arguments;
      calls.push_back(std::move(call));
    }
    o["tool_calls"] = std::move(calls);
  }
  if (m.tool_call_id) o["tool_call_id"] = *m.tool_call_id;
  if (m.name) o["name"] = *m.name;
  if (m.cache) o["cache"] = true;
  return o;
}

Message message_from_json_value(const Json& value) {
  try {
    json::ValueReader r(value);
    return read_message(r);
  } catch (const json::JsonError& e) {
    rethrow_as_error(e);
  }
}

Json messages_to_json_value(const std::vector<Message>& messages) {
  Json arr = Json::array();
  for (const auto& m : messages) arr.push_back(message_to_json_value(m));
  return arr;
}

std::vector<Message> messages_from_json_value(const Json& value) {
  try {
    json::ValueReader r(value);
    return read_messages(r);
  } catch (const json::JsonError& e) {
    rethrow_as_error(e);
  }
}

Json agent_state_to_json_value(const AgentState& state) {
  Json o = Json::object();
  o["iterations"] = state.iterations;
  o["messages"] = messages_to_json_value(state.messages);
  return o;
}

AgentState agent_state_from_json_value(const Json& value) {
  try {
    AgentState state;
    json::ValueReader r(value);
    json::FieldSet f{"messages", "iterations"};
    r.record("struct AgentState", [&](json::MapAccess& m) {
      while (auto key = m.next_key()) {
        switch (f.claim(*key)) {
          case 0: state.messages = read_messages(r); break;
          case 1: state.iterations = r.u32(); break;
          default: r.skip();
        }
      }
    });
    return state;
  } catch (const json::JsonError& e) {
    rethrow_as_error(e);
  }
}

std::string content_part_to_json(const ContentPart& part) {
  std::string out;
  json::Writer w(out);
  write_part(w, part);
  return out;
}

std::string tool_call_to_json(const ToolCall& call) {
  std::string out;
  json::Writer w(out);
  write_tool_call(w, call);
  return out;
}

}  // namespace qv::core
