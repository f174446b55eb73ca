#include "core/model_json.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace {

using namespace qv::core;

std::string read_error(std::string_view text) {
  try {
    message_from_json(text);
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.kind(), qv::ErrorKind::Serialization);
    return e.detail();
  }
  return "<no error>";
}

std::string value_error(const Json& v) {
  try {
    message_from_json_value(v);
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.kind(), qv::ErrorKind::Serialization);
    return e.detail();
  }
  return "<no error>";
}

Message full_message() {
  Message m;
  m.role = Role::Assistant;
  m.content = {ContentPart::text("hi")};
  m.tool_calls = {{"c1", "search", Json{{"q", "x"}}}};
  m.cache = true;
  return m;
}

TEST(MessageJsonText, WriterTable) {
  Message name_empty = Message::user("a");
  name_empty.name = "";
  Message images;
  images.role = Role::User;
  images.content = {ContentPart::image(ImageSource::url("http://x/a.png")),
                    ContentPart::image(ImageSource::base64("image/png", "AAAA"))};
  Message scalar_args;
  scalar_args.role = Role::Assistant;
  scalar_args.tool_calls = {{"1", "f", Json("str")}, {"2", "g", Json(nullptr)}, {"3", "h", Json(-1.5)}};
  Message escapes = Message::system("q\"b\\s/\x01\n\té");

  const std::pair<Message, const char*> cases[] = {
      {Message::user("hi"), R"({"role":"user","content":[{"type":"text","text":"hi"}]})"},
      {full_message(),
       R"({"role":"assistant","content":[{"type":"text","text":"hi"}],"tool_calls":[{"id":"c1","name":"search","arguments":{"q":"x"}}],"cache":true})"},
      {name_empty, R"({"role":"user","content":[{"type":"text","text":"a"}],"name":""})"},
      {tool_result_message("c9", "42"), R"({"role":"tool","content":[{"type":"text","text":"42"}],"tool_call_id":"c9"})"},
      {Message{Role::Tool, {}, {}, std::nullopt, std::nullopt, false}, R"({"role":"tool","content":[]})"},
      {images,
       R"({"role":"user","content":[{"type":"image","source":{"kind":"url","url":"http://x/a.png"}},{"type":"image","source":{"kind":"base64","media_type":"image/png","data":"AAAA"}}]})"},
      {scalar_args,
       R"({"role":"assistant","content":[],"tool_calls":[{"id":"1","name":"f","arguments":"str"},{"id":"2","name":"g","arguments":null},{"id":"3","name":"h","arguments":-1.5}]})"},
      {escapes, "{\"role\":\"system\",\"content\":[{\"type\":\"text\",\"text\":\"q\\\"b\\\\s/\\u0001\\n\\t\xC3\xA9\"}]}"},
  };
  for (const auto& [message, text] : cases) {
    EXPECT_EQ(message_to_json(message), text);
    EXPECT_EQ(message_from_json(text), message) << text;  // and it reads back unchanged
  }
}

TEST(MessageJsonText, ReaderAcceptsTable) {
  struct Case {
    const char* text;
    Message expected;
  };
  Message tool_msg{Role::Tool, {}, {}, std::nullopt, std::nullopt, false};
  Message text_part = Message::user("a");
  Message unset_id = Message::user("x");
  Message null_args;
  null_args.role = Role::Assistant;
  null_args.tool_calls = {{"c", "n", Json(nullptr)}};
  Message url_with_extra;
  url_with_extra.role = Role::User;
  url_with_extra.content = {ContentPart::image(ImageSource::url("u"))};
  const Case cases[] = {
      {R"({"content":[],"role":"tool","cache":false,"extra":{"a":[1,2]}})", tool_msg},
      {R"({"role":"user","content":[{"text":"a","type":"text","source":{"kind":"url","url":"u"}}]})", text_part},
      {R"({"role":"user","content":[{"type":"text","text":"x"}],"tool_call_id":null,"name":null})", unset_id},
      {R"({"role":"assistant","content":[],"tool_calls":[{"name":"n","arguments":null,"id":"c","x":1}]})", null_args},
      {R"({"role":"user","content":[{"type":"image","source":{"url":"u","media_type":"m","kind":"url"}}]})",
       url_with_extra},
      {" \t\r\n{\"role\":\"tool\",\"content\":[]}\n ", tool_msg},
      {R"({"role":"user","content":[["text","a"]]})", text_part},
  };
  for (const auto& c : cases) EXPECT_EQ(message_from_json(c.text), c.expected) << c.text;
  // An unset id is written back without the key.
  EXPECT_EQ(message_to_json(message_from_json(cases[2].text)),
            R"({"role":"user","content":[{"type":"text","text":"x"}]})");
}

TEST(MessageJsonText, ReaderErrorTable) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"role":"user"})", "missing field `content` at line 1 column 15"},
      {R"({})", "missing field `role` at line 1 column 2"},
      {R"({"role":"user","content":"hi"})", "invalid type: string \"hi\", expected a sequence at line 1 column 29"},
      {R"({"role":"human","content":[]})",
       "unknown variant `human`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 15"},
      {R"({"role":"user","role":"user","content":[]})", "duplicate field `role` at line 1 column 21"},
      {R"({"role":"user","content":[{"type":"image"}]})", "missing field `source` at line 1 column 43"},
      {R"({"role":"user","content":[{"type":"video"}]})",
       "unknown variant `video`, expected `text` or `image` at line 1 column 41"},
      {R"({"role":"user","content":[{"text":"a"}]})", "missing field `type` at line 1 column 38"},
      {R"({"role":"user","content":[{"type":"image","source":{"kind":"file"}}]})",
       "unknown variant `file`, expected `url` or `base64` at line 1 column 68"},
      {R"({"role":"user","content":[5]})",
       "invalid type: integer `5`, expected internally tagged enum ContentPart at line 1 column 27"},
      {R"({"role":"user","content":[],"tool_calls":[{"id":"c","name":"n"}]})",
       "missing field `arguments` at line 1 column 63"},
      {R"({"role":"user","content":[],"tool_calls":{}})", "invalid type: map, expected a sequence at line 1 column 41"},
      {R"({"role":"user","content":[],"tool_calls":["x"]})",
       "invalid type: string \"x\", expected struct ToolCall at line 1 column 45"},
      {R"({"role":"user","content":[],"cache":1})", "invalid type: integer `1`, expected a boolean at line 1 column 37"},
      {R"({"role":"user","content":[],"name":5})", "invalid type: integer `5`, expected a string at line 1 column 36"},
      {R"("hi")", "invalid type: string \"hi\", expected struct Message at line 1 column 4"},
      {R"({"role":"user","content":[]} x)", "trailing characters at line 1 column 30"},
      {R"({"role":"user","content":[]}{})", "trailing characters at line 1 column 29"},
      {"{\n\"role\":\"user\"\n}", "missing field `content` at line 3 column 1"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(read_error(text), error) << text;
}

TEST(MessageJsonText, RoleGivenAsNonStringIsASyntaxError) {
  for (const char* text : {R"({"role":1,"content":[]})", R"({"role":null,"content":[]})",
                           R"({"role":["user"],"content":[]})", R"({"role":true,"content":[]})"}) {
    std::string e = read_error(text);
    EXPECT_NE(e, "<no error>") << text;
    EXPECT_NE(e.find(" at line 1 column "), std::string::npos) << e;
  }
}

TEST(MessageJsonText, DisplayTextCarriesPrefixAndPosition) {
  try {
    message_from_json("{}");
    FAIL();
  } catch (const qv::Error& e) {
    EXPECT_STREQ(e.what(), "serialization error: missing field `role` at line 1 column 2");
  }
}

TEST(MessageJsonValue, KeysAreSortedAndRoundTrip) {
  Message m = full_message();
  m.tool_call_id = "t";
  m.name = "n";
  Json v = message_to_json_value(m);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cache", "content", "name", "role", "tool_call_id", "tool_calls"}));
  EXPECT_EQ(message_from_json_value(v), m);

  Message img;
  img.role = Role::User;
  img.content = {ContentPart::image(ImageSource::base64("image/png", "AA")), ContentPart::text("t")};
  img.tool_calls = {{"c", "f", Json{{"b", 1}, {"a", -1.5}}}};
  EXPECT_EQ(
      qv::json::dump_compact(messages_to_json_value({Message::user("hi"), img})),
      R"([{"content":[{"text":"hi","type":"text"}],"role":"user"},)"
      R"({"content":[{"source":{"data":"AA","kind":"base64","media_type":"image/png"},"type":"image"},{"text":"t","type":"text"}],"role":"user","tool_calls":[{"arguments":{"a":-1.5,"b":1},"id":"c","name":"f"}]}])");
  EXPECT_EQ(messages_from_json_value(messages_to_json_value({Message::user("hi"), img})),
            (std::vector<Message>{Message::user("hi"), img}));
}

TEST(MessageJsonValue, ReaderErrorsCarryNoPosition) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"role":"user"})", "missing field `content`"},
      {R"({})", "missing field `role`"},
      {R"({"role":1,"content":[]})", "invalid type: integer `1`, expected string or map"},
      {R"({"role":"ai","content":[]})",
       "unknown variant `ai`, expected one of `system`, `user`, `assistant`, `tool`"},
      {R"({"role":"user","content":"hi"})", "invalid type: string \"hi\", expected a sequence"},
      {R"({"role":"user","content":[{"type":"image"}]})", "missing field `source`"},
      {R"({"role":"user","content":[{"type":"image","source":{"kind":"x"}}]})",
       "unknown variant `x`, expected `url` or `base64`"},
      {R"({"role":"user","content":[{"type":"image","source":{"kind":"base64","data":"d"}}]})",
       "missing field `media_type`"},
      {R"({"role":"user","content":[],"cache":null})", "invalid type: null, expected a boolean"},
      {R"(["user"])", "<any>"},
      {R"(null)", "invalid type: null, expected struct Message"},
  };
  for (const auto& [text, error] : cases) {
    std::string got = value_error(Json::parse(text));
    if (std::string_view(error) == "<any>") EXPECT_NE(got, "<no error>") << text;
    else EXPECT_EQ(got, error) << text;
  }
  EXPECT_EQ(value_error(Json::parse(R"({"role":{"tool":null},"content":[]})")), "<no error>");
}

TEST(AgentStateJsonValue, FormAndDefaults) {
  AgentState s{{Message::user("hi")}, 3};
  Json v = agent_state_to_json_value(s);
  EXPECT_EQ(qv::json::dump_compact(v),
            R"({"iterations":3,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}]})");
  EXPECT_EQ(agent_state_from_json_value(v), s);
  EXPECT_EQ(agent_state_from_json_value(Json::object()), AgentState{});
  EXPECT_EQ(agent_state_from_json_value(Json{{"iterations", 7}}), (AgentState{{}, 7}));
  try {
    messages_from_json_value(Json::object());
    FAIL();
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.detail(), "invalid type: map, expected a sequence");
  }
}

}  // namespace
