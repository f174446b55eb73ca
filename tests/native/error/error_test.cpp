#include "error/error.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* label;
  qv::Error error;
  const char* text;
};

TEST(ErrorDisplay, EveryVariantRendersItsText) {
  const Case cases[] = {
      {"provider", qv::Error::provider("HTTP 500: boom"), "provider error: HTTP 500: boom"},
      {"provider empty", qv::Error::provider(""), "provider error: "},
      {"rate hint", qv::Error::rate_limited(1500), "rate limited (retry after 1500ms)"},
      {"rate hint 0", qv::Error::rate_limited(0), "rate limited (retry after 0ms)"},
      {"rate no hint", qv::Error::rate_limited(), "rate limited"},
      {"timeout", qv::Error::timeout(), "request timed out"},
      {"invalid", qv::Error::invalid_input("k must be > 0"), "invalid input: k must be > 0"},
      {"template", qv::Error::template_error("undefined variable `x`"), "template error: undefined variable `x`"},
      {"serialization", qv::Error::serialization("expected value at line 3 column 7"),
       "serialization error: expected value at line 3 column 7"},
      {"tool not found", qv::Error::tool_not_found("web_search"), "tool `web_search` not found"},
      {"tool failed", qv::Error::tool_failed("calculator", "division by zero"),
       "tool `calculator` failed: division by zero"},
      {"parse", qv::Error::parse("no JSON object"), "parse error: no JSON object"},
      {"cancelled", qv::Error::cancelled(), "cancelled"},
      {"other nested", qv::Error::other("tool `x` failed: boom"), "other: tool `x` failed: boom"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.error.what(), c.text) << c.label;
    EXPECT_EQ(c.error.display(), c.text) << c.label;
  }
}

TEST(ErrorDisplay, KindsAndPayloadsSurviveCopyAndThrow) {
  qv::Error original = qv::Error::tool_failed("calc", "bad");
  try {
    throw original;
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.kind(), qv::ErrorKind::ToolFailed);
    EXPECT_EQ(e.detail(), "calc");
    EXPECT_EQ(e.cause(), "bad");
    EXPECT_STREQ(e.what(), "tool `calc` failed: bad");
  }
  qv::Error copy = qv::Error::rate_limited(7);
  qv::Error moved = std::move(copy);
  EXPECT_EQ(moved.retry_after_ms(), std::optional<std::uint64_t>(7));
  EXPECT_STREQ(moved.what(), "rate limited (retry after 7ms)");
}

}  // namespace
