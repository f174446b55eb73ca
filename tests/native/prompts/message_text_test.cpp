#include "core/message_text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qv::core;

void expect_one_text(const Message& m, Role role, const std::string& text) {
  EXPECT_EQ(m.role, role);
  ASSERT_EQ(m.content.size(), 1u);
  ASSERT_NE(m.content[0].as_text(), nullptr);
  EXPECT_EQ(m.content[0].as_text()->text, text);
  EXPECT_TRUE(m.tool_calls.empty());
  EXPECT_FALSE(m.tool_call_id.has_value());
  EXPECT_FALSE(m.name.has_value());
  EXPECT_FALSE(m.cache);
}

TEST(MessageText, ImagesToolCallsAndIdsAddNothing) {
  Message image_only;
  image_only.content = {ContentPart::image(ImageSource::base64("image/png", "AAAA"))};
  EXPECT_EQ(message_text(image_only), "");

  Message calls_only;
  calls_only.role = Role::Assistant;
  calls_only.tool_calls = {{"c1", "search", Json{{"q", "x"}}}};
  calls_only.tool_call_id = "id";
  calls_only.name = "bob";
  EXPECT_EQ(message_text(calls_only), "");

  Message mixed;
  mixed.content = {ContentPart::text("a"), ContentPart::image(ImageSource::url("u")), ContentPart::text("b")};
  EXPECT_EQ(message_text(mixed), "ab");
}

TEST(MessageText, OneTextMessagesKeepEmptyText) {
  expect_one_text(system_message(""), Role::System, "");
  EXPECT_EQ(message_text(system_message("")), "");
  expect_one_text(system_message("be brief"), Role::System, "be brief");
  for (Role role : {Role::System, Role::User, Role::Assistant, Role::Tool})
    expect_one_text(message_from_text(role, "hi"), role, "hi");
}

}  // namespace
