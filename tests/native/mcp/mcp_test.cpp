#include <random>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "mcp/client.hpp"
#include "mcp/http.hpp"
#include "mcp/message.hpp"
#include "mcp/server.hpp"
#include "mcp/stdio.hpp"
#include "trace/trace.hpp"
#include "proc/interactive.hpp"
#include "rt/runtime.hpp"

namespace qv::mcp {
namespace {

std::string err_text(std::string_view body) {
  try {
    decode_sse_body(body);
  } catch (const McpFailure& f) {
    return f.error.display();
  }
  return "";
}

TEST(Sse, DecodesTheFirstValueTable) {
  struct Case {
    std::string body;
    std::optional<std::string> value;  // compact JSON of the result
  };
  const Case cases[] = {
      {"event: message\ndata: [1, 2]\n\n", "[1,2]"},
      {"data: [1,\ndata: 2]\n\n", "[1,2]"},
      {"data:[1,2]\n\n", "[1,2]"},
      {"data: [DONE]\n\ndata: 7\n\n", "7"},
      {"data: {\"a\":1}", "{\"a\":1}"},  // a last event without its blank line
      {"data: 1\r\n\r\n", "1"},
      {": comment\n: more\n", std::nullopt},
      {"", std::nullopt},
      {"id: 3\nretry: 5\ndata: true\n\n", "true"},
  };
  for (const auto& c : cases) {
    auto got = decode_sse_body(c.body);
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.body;
    if (got) EXPECT_EQ(got->dump(), *c.value) << c.body;
  }
  EXPECT_EQ(err_text("data: nope\n\n").rfind("protocol: sse json parse: ", 0), 0u);
  EXPECT_NE(err_text("data: nope\n\n").find("\n--- payload ---\nnope"), std::string::npos);
  EXPECT_EQ(err_text("data: \xff\n\n").rfind("protocol: sse utf8: ", 0), 0u);
}

TEST(Sse, RandomBytesNeverCrash) {
  std::mt19937 rng(7);
  const std::string pieces[] = {"data:", "data: ", "\n", "\r\n", ":", "[DONE]", "{", "}", "1", "\"", "\xff", " ", "event: x\n"};
  for (int i = 0; i < 3000; ++i) {
    std::string body;
    const int n = static_cast<int>(rng() % 30);
    for (int k = 0; k < n; ++k) {
      if (rng() % 4 == 0) body.push_back(static_cast<char>(rng() % 256));
      else body += pieces[rng() % std::size(pieces)];
    }
    try {
      decode_sse_body(body);
    } catch (const McpFailure& f) {
      EXPECT_EQ(f.error.kind(), McpError::Kind::Protocol);
    }
  }
}

TEST(Messages, ErrorTextsAndDurations) {
  EXPECT_EQ(McpError::transport("response channel dropped").display(), "transport: response channel dropped");
  EXPECT_EQ(McpError::protocol("x").to_error().display(), "other: protocol: x");
  EXPECT_EQ(McpError::server(-32602, "bad").display(), "server error -32602: bad");
  EXPECT_EQ(McpError::timeout(std::chrono::seconds(30)).display(), "timeout after 30s");
  EXPECT_EQ(short_duration(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(short_duration(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(short_duration(std::chrono::microseconds(3)), "3\xC2\xB5s");
  EXPECT_EQ(short_duration(std::chrono::nanoseconds(0)), "0ns");
}

TEST(Messages, OutcomeDecoding) {
  struct Case {
    const char* message;
    const char* display;  // "" for success
    const char* result;
  };
  const Case cases[] = {
      {R"({"id":3,"error":null})", "server error -1: ", ""},
      {R"({"id":3,"error":{"code":1.5,"message":7}})", "server error -1: ", ""},
      {R"({"id":3,"error":{"code":18446744073709551615}})", "server error -1: ", ""},
      {R"({"id":3,"error":{"code":-32601,"message":"m"},"result":1})", "server error -32601: m", ""},
      {R"({"id":3})", "", "null"},
      {R"({"id":3,"result":{"a":1}})", "", "{\"a\":1}"},
  };
  for (const auto& c : cases) {
    auto out = decode_outcome(json::parse(c.message));
    if (auto* e = std::get_if<McpError>(&out)) {
      EXPECT_EQ(e->display(), c.display) << c.message;
    } else {
      EXPECT_STREQ(c.display, "") << c.message;
      EXPECT_EQ(std::get<Json>(out).dump(), c.result) << c.message;
    }
  }
}

TEST(Messages, DescriptorReading) {
  struct Case {
    const char* value;
    const char* reason;  // "" when it reads
  };
  const Case cases[] = {
      {R"({"name":"echo","inputSchema":{"type":"object"}})", ""},
      {R"({"name":"echo","description":null,"inputSchema":null})", ""},
      {R"({"name":"echo","description":5,"inputSchema":{}})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"echo"})", "missing field `inputSchema`"},
      {R"({"inputSchema":{}})", "missing field `name`"},
      {R"(["echo",null,{}])", ""},
      {R"(["echo"])", "invalid length 1, expected struct McpToolDescriptor with 3 elements"},
      {R"(["echo",null,{},1])", "invalid length 4, expected fewer elements in array"},
      {R"("echo")", "invalid type: string \"echo\", expected struct McpToolDescriptor"},
  };
  for (const auto& c : cases) {
    auto got = read_descriptor(json::parse(c.value));
    if (auto* reason = std::get_if<std::string>(&got)) EXPECT_EQ(*reason, c.reason) << c.value;
    else EXPECT_STREQ(c.reason, "") << c.value;
  }
}

TEST(Routing, MethodsAreNeverResponses) {
  Pending p;
  auto [tx, rx] = rt::oneshot<Outcome>();
  p.waiting[2] = std::move(tx);
  // A request of the server with our waiting id is answered, not delivered.
  auto reply = route_message(p, json::parse(R"({"id":2,"method":"ping"})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  auto other = route_message(p, json::parse(R"({"id":"x","method":"sampling/createMessage"})"));
  EXPECT_EQ(other->dump(), R"({"error":{"code":-32601,"message":"method not found: sampling/createMessage"},"id":"x","jsonrpc":"2.0"})");
  for (const char* m : {R"({"id":"2","result":1})", R"({"id":-1,"result":1})", R"({"id":2.0,"result":1})", "[1]"})
    EXPECT_FALSE(route_message(p, json::parse(m)));
  EXPECT_EQ(p.waiting.size(), 1u);
  std::optional<std::uint64_t> delivered;
  route_message(p, json::parse(R"({"id":2,"result":"ok"})"), &delivered);
  EXPECT_EQ(delivered, 2u);
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<Json>(*got), "ok");
}

TEST(Server, RandomLinesGetReplyOrNothing) {
  McpServerCore core;
  std::mt19937 rng(11);
  const std::string pieces[] = {"{", "}", "[", "]", "\"id\"", "\"method\"", ":", ",", "1", "null", "\"ping\"",
                                "\"tools/call\"", "\"params\"", " ", "\"x\""};
  for (int i = 0; i < 3000; ++i) {
    std::string line;
    const int n = static_cast<int>(rng() % 25);
    for (int k = 0; k < n; ++k) line += pieces[rng() % std::size(pieces)];
    auto reply = rt::block_on(handle_line(core, line));
    if (reply) EXPECT_NO_THROW(json::parse(*reply)) << line;
  }
  for (int i = 0; i < 3000; ++i) {
    std::string bytes(rng() % 40, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng() % 256);
    auto reply = rt::block_on(handle_line(core, bytes));
    if (reply) {
      Json v = json::parse(*reply);
      EXPECT_EQ(v["error"]["code"], -32700);
    }
  }
}

TEST(Lines, SplitsCapsAndKeepsTheLastLine) {
  std::string data = "a\r\nbb\n" + std::string(100, 'x') + "\nc\n\nlast";
  std::size_t pos = 0;
  proc::LineReader r(
      [&](char* buf, std::size_t n) -> boost::asio::awaitable<std::size_t> {
        const std::size_t k = std::min<std::size_t>({n, 7, data.size() - pos});
        std::memcpy(buf, data.data() + pos, k);
        pos += k;
        co_return k;
      },
      50, 16);
  std::vector<std::string> got;
  for (;;) {
    auto item = rt::block_on(r.next());
    if (item.kind == proc::LineReader::Kind::End) break;
    got.push_back(item.kind == proc::LineReader::Kind::TooLong ? "<long>" : item.text);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "bb", "<long>", "c", "", "last"}));
}

TEST(Stdio, BannerAndStderrBecomeEvents) {
  auto capture = std::make_shared<trace::CaptureSubscriber>(trace::Level::Debug);
  trace::ScopedSubscriber scoped(capture);
  // A server in sh: a banner line, then the answer to "initialize" (always
  // id 1); its stderr holds bad bytes between two good lines.
  const char* script =
      "read l; echo 'starting up'; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}';"
      "printf 'err1\\n\\377\\nerr2\\n' >&2; exec cat >/dev/null";
  auto client = rt::block_on(connect_stdio("sh", {"-c", script}, 5, {}));
  std::vector<std::string> seen;
  for (int i = 0; i < 200 && seen.size() < 3; ++i) {
    seen.clear();
    for (const auto& e : capture->events())
      if (e.target == "mcp::server_stderr") seen.push_back(e.message);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"err1", "\xEF\xBF\xBD", "err2"}));
  bool banner = false;
  for (const auto& e : capture->events())
    if (e.target == kTraceTarget && e.message == "mcp: malformed line" && e.level == trace::Level::Warn) banner = true;
  EXPECT_TRUE(banner);
  client.reset();
}

// Requests sent one after another find the writer's lock free: none may
// arm a timer on the runtime for a lock wait that never happens.
TEST(Stdio, SequentialRequestsTakeTheFreeWriterLockAtOnce) {
  // Answers every line carrying an id, numbering replies as the client does.
  const char* script =
      "i=1; while read l; do case \"$l\" in *'\"id\"'*) "
      "echo \"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"id\\\":$i,\\\"result\\\":{}}\"; i=$((i+1));; esac; done";
  auto client = rt::block_on(connect_stdio("sh", {"-c", script}, 5, {}));
  const auto before = testing::timed_lock_waits();
  for (int i = 0; i < 20; ++i) {
    auto got = rt::block_on(client->request("ping", Json::object()));
    EXPECT_TRUE(got.is_object());
  }
  EXPECT_EQ(testing::timed_lock_waits() - before, 0u);
  client.reset();
}

}  // namespace
}  // namespace qv::mcp
