#include <gtest/gtest.h>

#include "../http/support.hpp"
#include "rt/rt.hpp"
#include "trace/trace.hpp"
#include "tracing/setup.hpp"

namespace {

namespace tracing = qv::tracing;
using qv::http::testing::FakeHttp;

// The LangSmith host is a setting; aimed at a local fake, the export carries
// both headers and the protobuf body to the traces path.
TEST(LangSmith, ExportsCarryTheKeyAndProjectToTheTracesPath) {
  FakeHttp fake(nlohmann::json::array({{{"method", "POST"}, {"path", "/otel/v1/traces"}, {"status", 200}}}));
  auto provider = tracing::build_langsmith_provider("ls-key", "proj", fake.url("/otel/v1/traces"));
  {
    qv::trace::Span span(qv::trace::Level::Info, "quorvane_test", "work", {{"n", 1}});
  }
  qv::rt::block_on(provider->shutdown());
  EXPECT_THROW(qv::rt::block_on(provider->shutdown()), qv::Error) << "a second shutdown reports";
  auto reqs = fake.wait_for([](const nlohmann::json& r) { return r.size() >= 1; });
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/otel/v1/traces");
  EXPECT_EQ(reqs[0]["headers"]["x-api-key"], "ls-key");
  EXPECT_EQ(reqs[0]["headers"]["langsmith-project"], "proj");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/x-protobuf");
}

TEST(HeaderValues, PercentDecodingOnlyWhenEveryEscapeIsWhole) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : {Case{"abc%41", "abcA"}, Case{"50%zz", "50%zz"}, Case{"x%4", "x%4"}, Case{"%E2%82%AC", "\xe2\x82\xac"},
                 Case{"%FF", "%FF"}, Case{"plain", "plain"}}) {
    EXPECT_EQ(tracing::decode_header_value(c.in), c.out) << c.in;
  }
}

}  // namespace
