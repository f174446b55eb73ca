// Record readers written with the reader toolkit the way its users write
// them: a chat message with tagged parts, a small evaluation batch and a
// state record. The tests drive them over text and over parsed values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace sample {

namespace json = qv::json;

struct Source {
  bool is_url = true;
  std::string url, media_type, data;
};

struct Part {
  bool is_text = true;
  std::string text;
  Source source;
};

struct Call {
  std::string id, name;
  json::Value arguments;
};

struct Message {
  std::size_t role = 0;
  std::vector<Part> content;
  std::vector<Call> tool_calls;
  std::optional<std::string> tool_call_id, name;
  bool cache = false;
};

inline constexpr std::string_view kRoles[] = {"system", "user", "assistant", "tool"};

inline Source read_source(json::Reader& r) {
  Source s;
  r.tagged("kind", {"url", "base64"}, "internally tagged enum ImageSource", [&](std::size_t v, json::Reader& c) {
    s.is_url = v == 0;
    if (s.is_url) {
      json::FieldSet f{"url"};
      c.record(
          "struct variant ImageSource::Url",
          [&](json::MapAccess& m) {
            while (auto k = m.next_key()) {
              if (f.claim(*k) == 0) s.url = c.string();
              else c.skip();
            }
            f.require(0);
          },
          [&](json::SeqAccess& q) {
            if (!q.next()) throw json::invalid_length(0, "struct variant ImageSource::Url with 1 element");
            s.url = c.string();
          });
    } else {
      json::FieldSet f{"media_type", "data"};
      c.record("struct variant ImageSource::Base64", [&](json::MapAccess& m) {
        while (auto k = m.next_key()) {
          switch (f.claim(*k)) {
            case 0: s.media_type = c.string(); break;
            case 1: s.data = c.string(); break;
            default: c.skip();
          }
        }
        f.require(0);
        f.require(1);
      });
    }
  });
  return s;
}

inline Part read_part(json::Reader& r) {
  Part p;
  r.tagged("type", {"text", "image"}, "internally tagged enum ContentPart", [&](std::size_t v, json::Reader& c) {
    p.is_text = v == 0;
    json::FieldSet f{p.is_text ? "text" : "source"};
    auto by_name = [&](json::MapAccess& m) {
      while (auto k = m.next_key()) {
        if (f.claim(*k) != 0) {
          c.skip();
        } else if (p.is_text) {
          p.text = c.string();
        } else {
          p.source = read_source(c);
        }
      }
      f.require(0);
    };
    if (p.is_text) {
      // The text variant also reads its field by position.
      c.record("struct variant ContentPart::Text", by_name, [&](json::SeqAccess& q) {
        if (!q.next()) throw json::invalid_length(0, "struct variant ContentPart::Text with 1 element");
        p.text = c.string();
      });
    } else {
      c.record("struct variant ContentPart::Image", by_name);
    }
  });
  return p;
}

inline std::vector<Part> read_parts(json::Reader& r) {
  std::vector<Part> parts;
  r.seq("a sequence", [&](json::SeqAccess& q) {
    while (q.next()) parts.push_back(read_part(r));
  });
  return parts;
}

inline Call read_call(json::Reader& r) {
  Call c;
  json::FieldSet f{"id", "name", "arguments"};
  r.record("struct ToolCall", [&](json::MapAccess& m) {
    while (auto k = m.next_key()) {
      switch (f.claim(*k)) {
        case 0: c.id = r.string(); break;
        case 1: c.name = r.string(); break;
        case 2: c.arguments = r.value(); break;
        default: r.skip();
      }
    }
    f.require(0);
    f.require(1);
    f.require(2);
  });
  return c;
}

inline Message read_message(json::Reader& r) {
  Message msg;
  json::FieldSet f{"role", "content", "tool_calls", "tool_call_id", "name", "cache"};
  r.record("struct Message", [&](json::MapAccess& m) {
    while (auto k = m.next_key()) {
      switch (f.claim(*k)) {
        case 0: msg.role = r.variant(kRoles); break;
        case 1: msg.content = read_parts(r); break;
        case 2:
          r.seq("a sequence", [&](json::SeqAccess& q) {
            while (q.next()) msg.tool_calls.push_back(read_call(r));
          });
          break;
        case 3: msg.tool_call_id = r.optional_string(); break;
        case 4: msg.name = r.optional_string(); break;
        case 5: msg.cache = r.boolean(); break;
        default: r.skip();
      }
    }
    f.require(0);
    f.require(1);
  });
  return msg;
}

struct SynthCase {
  std::string input;
  std::optional<std::string> expected;
};

inline SynthCase read_synth_case(json::Reader& r) {
  SynthCase c;
  json::FieldSet f{"input", "expected"};
  r.record(
      "struct SynthCase",
      [&](json::MapAccess& m) {
        while (auto k = m.next_key()) {
          switch (f.claim(*k)) {
            case 0: c.input = r.string(); break;
            case 1: c.expected = r.optional_string(); break;
            default: r.skip();
          }
        }
        f.require(0);
      },
      [&](json::SeqAccess& q) {
        if (!q.next()) throw json::invalid_length(0, "struct SynthCase with 2 elements");
        c.input = r.string();
        if (q.next()) c.expected = r.optional_string();
      });
  return c;
}

inline std::vector<SynthCase> read_synth_batch(json::Reader& r) {
  std::vector<SynthCase> cases;
  auto read_list = [&] {
    r.seq("a sequence", [&](json::SeqAccess& q) {
      while (q.next()) cases.push_back(read_synth_case(r));
    });
  };
  json::FieldSet f{"cases"};
  r.record(
      "struct SynthBatch",
      [&](json::MapAccess& m) {
        while (auto k = m.next_key()) {
          if (f.claim(*k) == 0) read_list();
          else r.skip();
        }
      },
      [&](json::SeqAccess& q) {
        if (q.next()) read_list();
      });
  return cases;
}

struct State {
  std::vector<Message> messages;
  std::uint32_t iterations = 0;
};

inline State read_state(json::Reader& r) {
  State s;
  json::FieldSet f{"messages", "iterations"};
  r.record("struct AgentState", [&](json::MapAccess& m) {
    while (auto k = m.next_key()) {
      switch (f.claim(*k)) {
        case 0:
          r.seq("a sequence", [&](json::SeqAccess& q) {
            while (q.next()) s.messages.push_back(read_message(r));
          });
          break;
        case 1: s.iterations = r.u32(); break;
        default: r.skip();
      }
    }
  });
  return s;
}

// A short canonical text of a message, for comparing results.
inline std::string describe(const Message& m) {
  std::string out;
  json::Writer w(out);
  w.begin_object().field("role", std::string(kRoles[m.role])).key("content").begin_array();
  for (const Part& p : m.content) {
    w.begin_object();
    if (p.is_text) {
      w.field("text", p.text);
    } else if (p.source.is_url) {
      w.field("url", p.source.url);
    } else {
      w.field("media_type", p.source.media_type).field("data", p.source.data);
    }
    w.end_object();
  }
  w.end_array().key("tool_calls").begin_array();
  for (const Call& c : m.tool_calls) {
    w.begin_array().string(c.id).string(c.name).value(c.arguments).end_array();
  }
  w.end_array();
  if (m.tool_call_id) w.field("tool_call_id", *m.tool_call_id);
  if (m.name) w.field("name", *m.name);
  w.field("cache", m.cache).end_object();
  return out;
}

}  // namespace sample
