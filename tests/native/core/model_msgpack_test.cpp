#include "core/model_msgpack.hpp"

#include <gtest/gtest.h>

#include "json/msgpack.hpp"

namespace {

using namespace qv::core;

Bytes hex(std::string_view h) {
  Bytes out;
  std::string digits;
  for (char c : h)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes of_value(const Json& v) {
  Bytes out;
  json_value_to_msgpack(v, out);
  return out;
}

TEST(AgentStateMsgpack, VectorTable) {
  Message cached = Message::user("hi");
  cached.cache = true;
  const std::pair<AgentState, const char*> cases[] = {
      {AgentState{}, "92 90 00"},
      {AgentState{{Message::user("hi")}, 1}, "92 91 92 a4 75 73 65 72 91 92 a4 74 65 78 74 a2 68 69 01"},
      {AgentState{{}, 200}, "92 90 cc c8"},
      {AgentState{{}, 70000}, "92 90 ce 00 01 11 70"},
      {AgentState{{cached}, 0}, "92 91 93 a4 75 73 65 72 91 92 a4 74 65 78 74 a2 68 69 c3 00"},
      {AgentState{{tool_result_message("c", "")}, 0}, "92 91 93 a4 74 6f 6f 6c 91 92 a4 74 65 78 74 a0 a1 63 00"},
  };
  for (const auto& [state, bytes] : cases) EXPECT_EQ(agent_state_to_msgpack(state), hex(bytes)) << bytes;
}

TEST(AgentStateMsgpack, OptionalFieldsLeaveNoPlaceholder) {
  Message with_name{Role::User, {}, {}, std::nullopt, std::string("x"), false};
  Message with_id{Role::User, {}, {}, std::string("x"), std::nullopt, false};
  Bytes a, b;
  message_to_msgpack(with_name, a);
  message_to_msgpack(with_id, b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, hex("93 a4 75 73 65 72 90 a1 78"));

  Message all;
  all.role = Role::Assistant;
  all.content = {ContentPart::image(ImageSource::url("u")), ContentPart::image(ImageSource::base64("m", "d"))};
  all.tool_calls = {{"i", "n", Json(nullptr)}};
  all.tool_call_id = "t";
  all.name = "";
  all.cache = true;
  Bytes c;
  message_to_msgpack(all, c);
  EXPECT_EQ(c, hex("96 a9 61 73 73 69 73 74 61 6e 74"
                   " 92 92 a5 69 6d 61 67 65 92 a3 75 72 6c a1 75"
                   "    92 a5 69 6d 61 67 65 93 a6 62 61 73 65 36 34 a1 6d a1 64"
                   " 91 93 a1 69 a1 6e c0"
                   " a1 74 a0 c3"));
}

TEST(JsonValueMsgpack, FormatChoices) {
  const std::pair<Json, const char*> cases[] = {
      {Json::parse(R"({"b":1,"a":-1.5})"), "82 a1 61 cb bf f8 00 00 00 00 00 00 a1 62 01"},
      {Json(-33), "d0 df"},
      {Json(-32), "e0"},
      {Json(0.5), "cb 3f e0 00 00 00 00 00 00"},
      {Json(nullptr), "c0"},
      {Json(false), "c2"},
      {Json(255), "cc ff"},
      {Json(65536), "ce 00 01 00 00"},
      {Json(-129), "d1 ff 7f"},
  };
  for (const auto& [value, bytes] : cases) EXPECT_EQ(of_value(value), hex(bytes)) << value.dump();

  Bytes s40 = of_value(Json(std::string(40, 'a')));
  ASSERT_EQ(s40.size(), 42u);
  EXPECT_EQ(s40[0], 0xd9);
  EXPECT_EQ(s40[1], 40);
}

TEST(MessageFieldWriters, PositionalForm) {
  Bytes out;
  qv::json::msgpack::Encoder e(out);
  write_message_name_field(e, std::string("n"));
  write_message_name_field(e, std::nullopt);
  write_message_cache_field(e);
  EXPECT_EQ(out, hex("a1 6e c0 c3"));
}

}  // namespace
