// The HTTP-service tools against tests/fakes/tools_fake.py: what they send,
// how they read replies, their error texts and their limits.
#include <chrono>

#include "../http/support.hpp"
#include "support.hpp"
#include "tools-utils/image.hpp"
#include "tools-utils/openai_error.hpp"
#include "tools-utils/tts.hpp"
#include "tools-utils/web_fetch.hpp"
#include "tools-utils/webhook.hpp"

namespace qv::tools {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using http::testing::FakeHttp;

// The webhook paths tools_fake.py serves.
const std::string kSlackPath = "/services/T0000/B0000/XXXXXXXX";
const std::string kDiscordPath = "/api/webhooks/1234567890/token";

Json route(std::string method, std::string path, Json reply) {
  reply["method"] = std::move(method);
  reply["path"] = std::move(path);
  return reply;
}

// One fake for the whole file; each test scripts paths of its own.
class HttpTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    other_ = new FakeHttp(Json::array({route("GET", "/final", {{"body", "<p>final page</p>"}}),
                                       route("POST", "/v1/audio/speech", {{"body", "AUDIO"}})}));
    const std::string page20k = std::string(20000, 'x');
    Json routes = Json::array({
        route("POST", "/redir/v1/audio/speech",
              {{"status", 307}, {"headers", {{"Location", other_->url("/v1/audio/speech")}}}}),
        route("POST", "/e401/v1/audio/speech",
              {{"status", 401}, {"json", {{"error", {{"message", "Incorrect API key provided"}, {"code", "invalid_api_key"}}}}}}),
        route("POST", "/e500/v1/audio/speech", {{"status", 500}, {"body", "upstream broke"}}),
        route("POST", "/etwo/v1/audio/speech", {{"status", 400}, {"body", R"({"error":{"message":"m"}} {"x":1})"}}),
        route("POST", "/eempty/v1/audio/speech", {{"status", 500}, {"body", ""}}),
        route("POST", "/empty/v1/audio/speech", {{"status", 200}, {"body", ""}}),
        route("POST", "/slow/v1/audio/speech", {{"status", 200}, {"body", "late"}, {"delay_head", 3}}),
        route("POST", "/e400/v1/images/generations",
              {{"status", 400}, {"json", {{"error", {{"message", "Invalid size"}, {"code", nullptr}}}}}}),
        route("POST", "/e502/v1/images/generations", {{"status", 502}, {"body", "<html><b>Bad gateway</b></html>"}}),
        route("POST", "/extra/v1/images/generations",
              {{"json", {{"created", 1}, {"data", {{{"url", "u"}, {"revised_prompt", "r"}}}}, {"usage", 5}}}}),
        route("POST", "/nodata/v1/images/generations", {{"json", {{"data", "none"}}}}),
        route("POST", "/array/v1/images/generations", {{"json", Json::array({1})}}),
        route("POST", "/notjson/v1/images/generations", {{"body", "not json"}}),
        route("POST", "/hook/600", {{"body", std::string(600, 'a')}}),
        route("POST", "/hook/512", {{"body", std::string(512, 'b')}}),
        route("POST", "/hook/404", {{"status", 404}, {"body", "no such hook"}}),
        route("POST", "/hook/huge", {{"pattern_bytes", (16 << 20) + 1}}),
        route("POST", "/hook/to-file", {{"status", 302}, {"headers", {{"Location", "file:///etc/passwd"}}}}),
        route("GET", "/page/20k", {{"body", "<p>" + page20k + "</p>"}}),
        route("GET", "/page/16k", {{"body", std::string(16384, 'y')}}),
        route("GET", "/page/wide", {{"body", [] {
                                       std::string s;
                                       for (int i = 0; i < 100; ++i) s += "\u20ac";
                                       return s;
                                     }()}}),
        route("GET", "/page/404", {{"status", 404}, {"body", std::string(5000, 'n')}}),
        route("GET", "/page/599", {{"status", 599}, {"body", "odd"}}),
        route("GET", "/page/nav",
              {{"body", "<nav>Menu</nav><script>x()</script><p>Tom &amp; Jerry</p><footer>F</footer>"}}),
        route("GET", "/page/json", {{"json", {{"a", 1}}}}),
        route("GET", "/page/to-file", {{"status", 302}, {"headers", {{"Location", "file:///etc/passwd"}}}}),
        route("GET", "/page/to-ftp", {{"status", 301}, {"headers", {{"Location", "ftp://127.0.0.1/x"}}}}),
        route("GET", "/page/huge", {{"pattern_bytes", (16 << 20) + 1}}),
        route("GET", "/page/slow", {{"body", "late"}, {"delay_head", 3}}),
        route("GET", "/page/ua", {{"body", "ok"}}),
    });
    fake_ = new FakeHttp(routes, "tools_fake.py");
    fake_->requests();  // both are up
  }
  static void TearDownTestSuite() {
    delete fake_;
    delete other_;
  }

  static std::string url(const std::string& path) { return fake_->url(path); }
  // Requests the fake recorded for `path`.
  static std::vector<Json> requests_to(const std::string& path) {
    std::vector<Json> out;
    for (auto& r : fake_->requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }

  static TtsAudioTool tts(const std::string& base, const std::string& dir, std::string key = "sk-test") {
    TtsConfig cfg(std::move(key));
    cfg.base_url = base;
    cfg.output_dir = dir;
    return TtsAudioTool(std::move(cfg));
  }
  static DalleImageTool dalle(const std::string& base) {
    DalleConfig cfg("sk-img");
    cfg.base_url = base;
    return DalleImageTool(std::move(cfg));
  }
  static WebhookTool hook(const std::string& path, WebhookPreset preset) {
    return WebhookTool({url(path), "notify", "Post a message.", preset, 10s});
  }

  static inline FakeHttp* fake_ = nullptr;
  static inline FakeHttp* other_ = nullptr;
};

TEST(OpenAiErrorReplies, DecodesOnlyTheWellFormedShape) {
  struct Case {
    std::string body;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases{
      {R"({"error":{"message":"M","type":"t","param":null,"code":null}})", "M"},
      {R"( {"error" : {"message":"a\nb","code":"c"}, "extra": [1]} )", "a\nb"},
      {R"([["M"]])", "M"},
      {R"([["M", "c"]])", "M"},
      {R"([["M", "c", "x"]])", std::nullopt},
      {R"([[]])", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"error":{"message":"M","code":429}})", std::nullopt},
      {R"({"error":{"message":null}})", std::nullopt},
      {R"({"error":"rate limited"})", std::nullopt},
      {R"({"error":{"message":"M"}}{"error":{"message":"N"}})", std::nullopt},
      {R"({"error":{"message":"M","message":"N"}})", std::nullopt},
      {R"({"error":{"code":"c"}})", std::nullopt},
      {R"({"detail":"x"})", std::nullopt},
      {"<html>502</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_openai_error_message(c.body), c.message) << c.body;
  EXPECT_EQ(openai_error("dalle", 502, "<html>\xff</html>").display(), "provider error: dalle 502: <html>\ufffd</html>");
  EXPECT_EQ(openai_error("tts", 500, "").display(), "provider error: tts 500: ");
  EXPECT_EQ(openai_error("whisper", 429, R"({"error":{"message":"slow down"}})").display(),
            "provider error: whisper 429: slow down");
}

TEST_F(HttpTools, TtsSendsTheRequestAndWritesTheAudio) {
  TempDir dir;
  const auto tool = tts(url("/v1///"), dir.path().string());
  EXPECT_EQ(tool.name(), "tts_speak");
  auto r = call(tool, {{"text", "hello"}, {"voice", "alloy"}, {"output_path", "a.mp3"}, {"ignored", 1}});
  EXPECT_EQ(r, (Json{{"audio_path", "a.mp3"}, {"format", "mp3"}, {"size_bytes", 9}}));
  EXPECT_EQ(read_file(dir / "a.mp3"), "MP3:hello");
  auto sent = requests_to("/v1/audio/speech");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer sk-test");
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(sent[0]["body"], R"({"input":"hello","model":"tts-1","response_format":"mp3","voice":"alloy"})");

  struct Speed {
    Json speed;
    std::string written;
  };
  for (const auto& s : std::vector<Speed>{{1.1, "1.100000023841858"}, {1e39, "null"}, {9, "9.0"}}) {
    const std::string name = "s" + s.written + ".wav";
    call(tool, {{"text", "x"}, {"voice", "echo"}, {"output_path", name}, {"format", "wav"}, {"speed", s.speed},
                {"model", "tts-1-hd"}});
    const std::string body = requests_to("/v1/audio/speech").back()["body"];
    EXPECT_NE(body.find("\"speed\":" + s.written + ","), std::string::npos) << body;
    EXPECT_NE(body.find("\"model\":\"tts-1-hd\""), std::string::npos);
  }
  // The array form, and a success with an empty body.
  auto empty = tts(url("/empty/v1"), dir.path().string());
  EXPECT_EQ(call(empty, Json::array({"t", "nova", "e.mp3", nullptr, nullptr, nullptr}))["size_bytes"], 0);
  EXPECT_EQ(read_file(dir / "e.mp3"), "");
}

TEST_F(HttpTools, TtsRefusesBadArgumentsBeforeSending) {
  TempDir dir;
  const auto tool = tts(url("/refuse/v1"), dir.path().string());
  const std::string max = std::string(4096, 'a');
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "\u20ac";
  struct Case {
    Json args;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {{{"text", "hi"}, {"output_path", "x"}}, "tts args: missing field `voice`"},
           {{{"text", "hi"}, {"voice", "a"}, {"voice", "b"}}, "tts args: missing field `output_path`"},
           {Json::array({"t", "v"}), "tts args: invalid length 2, expected struct TtsArgs with 6 elements"},
           {Json::array({"t", "v", "p", nullptr, nullptr, nullptr, 1}),
            "tts args: invalid length 7, expected fewer elements in array"},
           {5, "tts args: invalid type: integer `5`, expected struct TtsArgs"},
           {{{"text", 1}, {"voice", "v"}, {"output_path", "p"}}, "tts args: invalid type: integer `1`, expected a string"},
           {{{"text", ""}, {"voice", "v"}, {"output_path", "p"}}, "tts: text must be non-empty"},
           {{{"text", max + "a"}, {"voice", "v"}, {"output_path", "p"}},
            "tts: text length 4097 > cap 4096 (configurable via TtsConfig::with_max_text_len)"},
           {{{"text", wide}, {"voice", "v"}, {"output_path", "p"}},
            "tts: text length 6000 > cap 4096 (configurable via TtsConfig::with_max_text_len)"},
       })
    EXPECT_EQ(call_error(tool, c.args).display(), "invalid input: " + c.text) << c.args.dump().substr(0, 80);
  EXPECT_TRUE(requests_to("/refuse/v1/audio/speech").empty());
  // Exactly the cap in bytes passes (and fails later, at the unscripted path).
  EXPECT_EQ(call_error(tool, {{"text", max}, {"voice", "v"}, {"output_path", "p"}}).kind(), qv::ErrorKind::Provider);
}

TEST_F(HttpTools, TtsServiceErrors) {
  TempDir dir;
  struct Case {
    std::string base, text;
  };
  for (const auto& c : std::vector<Case>{
           {"/e401/v1", "provider error: tts 401: Incorrect API key provided"},
           {"/e500/v1", "provider error: tts 500: upstream broke"},
           {"/etwo/v1", R"(provider error: tts 400: {"error":{"message":"m"}} {"x":1})"},
           {"/eempty/v1", "provider error: tts 500: "},
       })
    EXPECT_EQ(call_error(tts(url(c.base), dir.path().string()), {{"text", "t"}, {"voice", "v"}, {"output_path", "o.mp3"}})
                  .display(),
              c.text);
  // The fake's own check of the key.
  EXPECT_EQ(call_error(tts(url("/v1"), dir.path().string(), ""), {{"text", "t"}, {"voice", "v"}, {"output_path", "o.mp3"}})
                .display(),
            "provider error: tts 401: You didn't provide an API key.");
  EXPECT_FALSE(fs::exists(dir / "o.mp3"));

  TtsConfig slow("k");
  slow.base_url = url("/slow/v1");
  slow.output_dir = dir.path().string();
  slow.timeout = 1s;
  auto err = call_error(TtsAudioTool(std::move(slow)), {{"text", "t"}, {"voice", "v"}, {"output_path", "o.mp3"}});
  EXPECT_EQ(err.display().rfind("other: tts send: ", 0), 0u) << err.display();
  TtsConfig closed("k");
  closed.base_url = "http://127.0.0.1:1/v1";
  closed.output_dir = dir.path().string();
  err = call_error(TtsAudioTool(std::move(closed)), {{"text", "t"}, {"voice", "v"}, {"output_path", "o.mp3"}});
  EXPECT_EQ(err.display().rfind("other: tts send: ", 0), 0u) << err.display();
}

TEST_F(HttpTools, TtsKeysStayWithTheirHostAcrossRedirects) {
  TempDir dir;
  call(tts(url("/redir/v1"), dir.path().string(), "sk-secret"), {{"text", "t"}, {"voice", "v"}, {"output_path", "r.mp3"}});
  EXPECT_EQ(read_file(dir / "r.mp3"), "AUDIO");
  const auto sent = other_->requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_FALSE(sent.back()["headers"].contains("authorization")) << sent.back()["headers"].dump();
}

TEST_F(HttpTools, TtsWritesOnlyBeneathItsDirectory) {
  TempDir base;
  const auto root = base / "out";
  fs::create_directories(root);
  fs::create_directories(base / "elsewhere");
  fs::create_symlink(base / "elsewhere", root / "link");
  write_file(root / "notes.txt", "keep me");
  write_file(root / "old.mp3", "old");
  const auto tool = tts(url("/v1"), root.string());
  const Json speak{{"text", "new"}, {"voice", "v"}};
  auto with_path = [&](const std::string& p) {
    Json a = speak;
    a["output_path"] = p;
    return a;
  };
  struct Case {
    std::string path, text;
  };
  for (const auto& c : std::vector<Case>{
           {"../x.mp3", "other: path escapes sandbox: " + (base / "x.mp3").string() + " not under " + root.string()},
           {"link/x.mp3", "other: path escapes sandbox: " + (root / "link/x.mp3").string() + " not under " + root.string()},
           {"notes.txt", "other: tts write notes.txt: File exists"},
           {"missing/a.mp3", "other: tts write missing/a.mp3: No such file or directory"},
       })
    EXPECT_EQ(call_error(tool, with_path(c.path)).display(), c.text) << c.path;
  EXPECT_EQ(read_file(root / "notes.txt"), "keep me");
  EXPECT_FALSE(fs::exists(base / "x.mp3"));
  EXPECT_FALSE(fs::exists(base / "elsewhere/x.mp3"));
  EXPECT_FALSE(fs::exists(root / "missing"));
  // The format's extension is the explicit permission to replace.
  EXPECT_EQ(call(tool, with_path("old.mp3"))["size_bytes"], 7);
  EXPECT_EQ(read_file(root / "old.mp3"), "MP3:new");
  // An absolute path names a place under the directory.
  call(tool, with_path("/abs.mp3"));
  EXPECT_EQ(read_file(root / "abs.mp3"), "MP3:new");
}

TEST_F(HttpTools, ImageRequestsAndReplies) {
  const auto tool = dalle(url("/v1/"));
  EXPECT_EQ(tool.name(), "image_generate");
  auto r = call(tool, {{"prompt", "a cat"}});
  EXPECT_EQ(r, (Json{{"images", {{{"revised_prompt", "a cat"}, {"url", "https://images.example/img-0.png"}}}}}));
  call(tool, Json::array({"a cat"}));
  auto sent = requests_to("/v1/images/generations");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["body"], R"({"model":"dall-e-3","prompt":"a cat"})");
  EXPECT_EQ(sent[1]["body"], sent[0]["body"]);
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer sk-img");

  r = call(tool, {{"prompt", ""}, {"n", 2}, {"size", "7x7"}, {"quality", "ultra"}, {"response_format", "b64_json"}});
  EXPECT_EQ(r["images"].size(), 2u);
  EXPECT_TRUE(r["images"][1].contains("b64_json"));
  EXPECT_EQ(requests_to("/v1/images/generations").back()["body"],
            R"({"model":"dall-e-3","n":2,"prompt":"","quality":"ultra","response_format":"b64_json","size":"7x7"})");
  call(tool, {{"prompt", "p"}, {"n", nullptr}, {"size", nullptr}});
  EXPECT_EQ(requests_to("/v1/images/generations").back()["body"], R"({"model":"dall-e-3","prompt":"p"})");

  const std::size_t before = requests_to("/v1/images/generations").size();
  struct Case {
    Json args;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {{{"size", "1"}}, "dalle args: missing field `prompt`"},
           {Json::array(), "dalle args: invalid length 0, expected struct DalleArgs with 5 elements"},
           {{{"prompt", "p"}, {"n", 256}}, "dalle args: invalid value: integer `256`, expected u8"},
           {{{"prompt", "p"}, {"n", -1}}, "dalle args: invalid value: integer `-1`, expected u8"},
           {{{"prompt", "p"}, {"n", 2.5}}, "dalle args: invalid type: floating point `2.5`, expected u8"},
           {{{"prompt", nullptr}}, "dalle args: invalid type: null, expected a string"},
           {"p", "dalle args: invalid type: string \"p\", expected struct DalleArgs"},
       })
    EXPECT_EQ(call_error(tool, c.args).display(), "invalid input: " + c.text) << c.args.dump();
  EXPECT_EQ(requests_to("/v1/images/generations").size(), before);
  EXPECT_EQ(call(tool, {{"prompt", "p"}, {"n", 0}})["images"], Json::array());

  EXPECT_EQ(call(dalle(url("/extra/v1")), {{"prompt", "p"}}),
            (Json{{"images", {{{"url", "u"}, {"revised_prompt", "r"}}}}}));
  EXPECT_EQ(call(dalle(url("/nodata/v1")), {{"prompt", "p"}}), (Json{{"images", Json::array()}}));
  EXPECT_EQ(call(dalle(url("/array/v1")), {{"prompt", "p"}}), (Json{{"images", Json::array()}}));
  EXPECT_EQ(call_error(dalle(url("/notjson/v1")), {{"prompt", "p"}}).display().rfind("other: dalle parse json: ", 0), 0u);
  EXPECT_EQ(call_error(dalle(url("/e400/v1")), {{"prompt", "p"}}).display(), "provider error: dalle 400: Invalid size");
  EXPECT_EQ(call_error(dalle(url("/e502/v1")), {{"prompt", "p"}}).display(),
            "provider error: dalle 502: <html><b>Bad gateway</b></html>");
}

TEST_F(HttpTools, WebhookPresetsShapeTheBody) {
  const auto slack = hook(kSlackPath, WebhookPreset::Slack);
  EXPECT_EQ(slack.name(), "notify");
  EXPECT_EQ(slack.schema().parameters["required"], Json::array({"message"}));
  struct Case {
    Json args;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           {{{"message", "hi"}}, R"({"text":"hi"})"},
           {{{"message", "hi"}, {"username", nullptr}}, R"({"text":"hi"})"},
           {{{"message", "hi"}, {"username", ""}, {"channel", "#x"}}, R"({"text":"hi","username":""})"},
           {Json::array({" ", "bot"}), R"({"text":" ","username":"bot"})"},
       }) {
    EXPECT_EQ(call(slack, c.args), (Json{{"status_code", 200}, {"body", "ok"}})) << c.args.dump();
    EXPECT_EQ(requests_to(kSlackPath).back()["body"], c.body);
  }
  const auto discord = hook(kDiscordPath, WebhookPreset::Discord);
  EXPECT_EQ(call(discord, {{"message", "hi"}, {"username", "U"}}), (Json{{"status_code", 204}, {"body", ""}}));
  EXPECT_EQ(requests_to(kDiscordPath).back()["body"], R"({"content":"hi","username":"U"})");

  const auto generic = hook("/hook/512", WebhookPreset::Generic);
  EXPECT_TRUE(generic.schema().parameters["properties"].contains("message"));
  EXPECT_FALSE(generic.schema().parameters["properties"].contains("username"));
  call(generic, {{"message", "[1, 2]"}, {"username", "ignored"}});
  EXPECT_EQ(requests_to("/hook/512").back()["body"], "[1,2]");
  EXPECT_EQ(requests_to("/hook/512").back()["headers"]["content-type"], "application/json");
}

TEST_F(HttpTools, WebhookFailuresAndReplyBodies) {
  const auto generic = hook("/hook/never", WebhookPreset::Generic);
  struct Case {
    Json args;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {Json::object(), "invalid input: webhook args: missing field `message`"},
           {{{"message", ""}}, "invalid input: webhook: message must be non-empty"},
           {{{"message", 3}}, "invalid input: webhook args: invalid type: integer `3`, expected a string"},
           {"m", "invalid input: webhook args: invalid type: string \"m\", expected struct WebhookArgs"},
       })
    EXPECT_EQ(call_error(generic, c.args).display(), c.text) << c.args.dump();
  EXPECT_EQ(call_error(generic, {{"message", "{oops"}}).display().rfind(
                "invalid input: webhook generic: body not valid JSON: ", 0),
            0u);
  EXPECT_TRUE(requests_to("/hook/never").empty());

  EXPECT_EQ(call(hook("/hook/600", WebhookPreset::Slack), {{"message", "m"}})["body"], std::string(512, 'a') + "...");
  EXPECT_EQ(call(hook("/hook/512", WebhookPreset::Slack), {{"message", "m"}})["body"], std::string(512, 'b'));
  EXPECT_EQ(call_error(hook("/hook/404", WebhookPreset::Slack), {{"message", "m"}}).display(),
            "provider error: webhook 404: no such hook");
  EXPECT_EQ(call_error(hook("/hook/huge", WebhookPreset::Slack), {{"message", "m"}}).display(),
            "other: webhook read body: response body larger than 16777216 bytes");
  EXPECT_EQ(call_error(hook("/hook/to-file", WebhookPreset::Slack), {{"message", "m"}}).display().rfind(
                "other: webhook send: ", 0),
            0u);
  const WebhookTool closed({"http://127.0.0.1:1/x", "n", "d", WebhookPreset::Slack, 10s});
  EXPECT_EQ(call_error(closed, {{"message", "m"}}).display().rfind("other: webhook send: ", 0), 0u);
  // A multi-byte character at the cut is never split.
  std::string wide(511, 'a');
  wide += "\u00e9\u00e9";
  EXPECT_EQ(truncate_body(wide), std::string(511, 'a') + "...");
}

TEST_F(HttpTools, WebFetchBuildsWithItsUserAgent) {
  for (const std::string& bad : std::vector<std::string>{"bad\nagent", "bad\ragent", std::string("nul\0", 4)}) {
    WebFetchConfig cfg;
    cfg.user_agent = bad;
    EXPECT_EQ(error_of([&] { WebFetchTool{cfg}; }).display(), "other: web_fetch build: invalid User-Agent header value");
  }
  WebFetchConfig cfg;
  cfg.user_agent = "agent\t\u00e9t\u00e9";
  const WebFetchTool tool(cfg);
  call(tool, {{"url", url("/page/ua")}});
  call(tool, {{"url", url("/page/ua")}});
  auto sent = requests_to("/page/ua");
  ASSERT_EQ(sent.size(), 2u);
  // The fake reads header bytes as Latin-1: each UTF-8 byte arrives unchanged.
  EXPECT_EQ(sent[0]["headers"]["user-agent"], "agent\t\u00c3\u00a9t\u00c3\u00a9");
  EXPECT_EQ(sent[0]["connection"], sent[1]["connection"]);  // one client, one pooled connection
  call(WebFetchTool({}), {{"url", url("/page/ua")}});
  EXPECT_EQ(requests_to("/page/ua").back()["headers"]["user-agent"], "quorvane-web-fetch/0.1");
}

TEST_F(HttpTools, WebFetchCapsTheText) {
  const WebFetchTool tool({});
  auto r = call(tool, {{"url", url("/page/20k")}});
  EXPECT_EQ(r["char_count"], 16384);
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["text"], std::string(16384, 'x'));
  EXPECT_EQ(r["url"], url("/page/20k"));
  r = call(tool, {{"url", url("/page/16k")}});
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(r["char_count"], 16384);
  EXPECT_EQ(call(tool, {{"url", url("/page/20k")}, {"max_chars", 0}})["char_count"], 20000);
  EXPECT_EQ(call(tool, Json::array({url("/page/20k"), nullptr}))["char_count"], 16384);
  WebFetchConfig uncapped;
  uncapped.default_max_chars = 0;
  EXPECT_EQ(call(WebFetchTool(uncapped), {{"url", url("/page/20k")}})["char_count"], 20000);
  r = call(tool, {{"url", url("/page/wide")}, {"max_chars", 150}});
  EXPECT_EQ(r["char_count"], 150);
  EXPECT_EQ(r["truncated"], true);
  r = call(tool, {{"url", url("/page/wide")}, {"max_chars", 301}});
  EXPECT_EQ(r["char_count"], 300);
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(call(tool, {{"url", url("/page/wide")}, {"max_chars", 4}})["char_count"], 3);
}

TEST_F(HttpTools, WebFetchRefusesAndReports) {
  const WebFetchTool tool({});
  const std::string scheme = "invalid input: web_fetch: `url` must start with http:// or https://";
  struct Case {
    Json args;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {{{"url", "HTTP://127.0.0.1/"}}, scheme},
           {{{"url", "ftp://127.0.0.1/"}}, scheme},
           {{{"url", " http://127.0.0.1/"}}, scheme},
           {{{"url", "file:///etc/passwd"}}, scheme},
           {{{"url", "http://x"}, {"max_chars", -1}}, "invalid input: web_fetch args: invalid value: integer `-1`, expected usize"},
           {{{"url", "http://x"}, {"max_chars", 1.5}}, "invalid input: web_fetch args: invalid type: floating point `1.5`, expected usize"},
           {Json::array(), "invalid input: web_fetch args: invalid length 0, expected struct FetchArgs with 2 elements"},
           {Json::array({"a", 1, 2}), "invalid input: web_fetch args: invalid length 3, expected fewer elements in array"},
           {{{"max_chars", 1}}, "invalid input: web_fetch args: missing field `url`"},
       })
    EXPECT_EQ(call_error(tool, c.args).display(), c.text) << c.args.dump();
  EXPECT_EQ(call_error(tool, {{"url", "http://"}}).display().rfind("other: web_fetch send: ", 0), 0u);
  EXPECT_EQ(call_error(tool, {{"url", url("/page/404")}}).display(),
            "other: web_fetch 404 Not Found: " + std::string(1024, 'n'));
  EXPECT_EQ(call_error(tool, {{"url", url("/page/599")}}).display(), "other: web_fetch 599 <unknown status code>: odd");
  for (const char* path : {"/page/to-file", "/page/to-ftp"})
    EXPECT_EQ(call_error(tool, {{"url", url(path)}}).display().rfind("other: web_fetch send: ", 0), 0u) << path;
  EXPECT_EQ(call_error(tool, {{"url", url("/page/huge")}}).display(),
            "other: web_fetch decode: response body larger than 16777216 bytes");
  WebFetchConfig quick;
  quick.timeout = 1s;
  EXPECT_EQ(call_error(WebFetchTool(quick), {{"url", url("/page/slow")}}).display().rfind("other: web_fetch send: ", 0),
            0u);
}

TEST_F(HttpTools, WebFetchConvertsWhateverArrives) {
  const WebFetchTool strip({});
  EXPECT_EQ(call(strip, {{"url", url("/page/nav")}})["text"], "Tom &amp; Jerry");
  WebFetchConfig keep_cfg;
  keep_cfg.strip_boilerplate = false;
  const std::string kept = call(WebFetchTool(keep_cfg), {{"url", url("/page/nav")}})["text"];
  EXPECT_NE(kept.find("Menu"), std::string::npos);
  EXPECT_NE(kept.find("F"), std::string::npos);
  EXPECT_EQ(kept.find("x()"), std::string::npos);
  EXPECT_EQ(call(strip, {{"url", url("/page/json")}})["text"], R"({"a": 1})");

  // A redirect to another server is followed; "url" keeps the address asked for.
  const std::string start = "/page/redirect-" + std::to_string(other_->port());
  fake_->requests();
  http::Client admin = http::Client::create();
  http::Request add;
  add.method = "POST";
  add.url = url("/__fake/routes");
  add.body = Json{{"routes", {route("GET", start, {{"status", 302}, {"headers", {{"Location", other_->url("/final")}}}})}}}.dump();
  ASSERT_EQ(rt::block_on(admin.send(std::move(add))).status, 200);
  auto r = call(strip, {{"url", url(start)}});
  EXPECT_EQ(r["text"], "final page");
  EXPECT_EQ(r["url"], url(start));
}

}  // namespace
}  // namespace qv::tools
