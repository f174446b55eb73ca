// The Jina and Voyage embeddings clients on their fakes: bodies, URLs,
// headers, row handling and every fixed error text; a fuzz pass over the
// reply decoder they share.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <variant>

#include "providers-common/embed_wire.hpp"
#include "providers-common/wire.hpp"
#include "providers-jina/embeddings.hpp"
#include "providers-voyage/embeddings.hpp"
#include "trace/trace.hpp"

#include "../providers/support.hpp"

namespace {

using namespace qv::core;
using namespace qv::providers::testing;
using Json = nlohmann::json;
using qv::providers::jina::JinaEmbedder;
using qv::providers::jina::JinaEmbedderConfig;
using qv::providers::voyage::VoyageEmbedder;
using qv::providers::voyage::VoyageEmbedderConfig;

JinaEmbedderConfig jina_config(std::string base) {
  JinaEmbedderConfig c;
  c.api_key = "jina-secret";
  c.base_url = std::move(base);
  c.model = "jina-embeddings-v3";
  c.task_document = "retrieval.passage";
  c.task_query = "retrieval.query";
  c.dimensions = 1024;
  c.timeout = std::chrono::seconds(10);
  return c;
}

VoyageEmbedderConfig voyage_config(std::string base) {
  VoyageEmbedderConfig c;
  c.api_key = "voyage-secret";
  c.base_url = std::move(base);
  c.model = "voyage-3";
  c.input_type_document = "document";
  c.input_type_query = "query";
  c.dimensions = 1024;
  c.timeout = std::chrono::seconds(10);
  return c;
}

TEST(EmbedClientBodies, KeysSortedOptionalKeysOnlyWhenSet) {
  JinaEmbedderConfig j = jina_config("u");
  EXPECT_EQ(build_jina_embed_body(j, {"a", ""}, std::nullopt).dump(),
            R"({"input":["a",""],"model":"jina-embeddings-v3"})");
  j.output_dimensions = 256;
  EXPECT_EQ(build_jina_embed_body(j, {"a"}, std::string("retrieval.query")).dump(),
            R"({"dimensions":256,"input":["a"],"model":"jina-embeddings-v3","task":"retrieval.query"})");
  VoyageEmbedderConfig v = voyage_config("u");
  EXPECT_EQ(build_voyage_embed_body(v, {"a"}, std::nullopt).dump(), R"({"input":["a"],"model":"voyage-3"})");
  EXPECT_EQ(build_voyage_embed_body(v, {"a"}, std::string("query")).dump(),
            R"({"input":["a"],"input_type":"query","model":"voyage-3"})");
}

// One client under test: its fake, its name in error texts, and how to build
// it over a root.
struct ClientCase {
  const char* fake;
  const char* service;  // "jina embed"
  const char* key;
  const char* doc_field;  // the body key of the operation's task / input type
  const char* doc_value;
  const char* query_value;
  std::function<EmbeddingsPtr(std::string)> make;
};

const ClientCase kClients[] = {
    {"jina", "jina embed", "jina-secret", "task", "retrieval.passage", "retrieval.query",
     [](std::string base) { return JinaEmbedder::create(jina_config(std::move(base))); }},
    {"voyage", "voyage embed", "voyage-secret", "input_type", "document", "query",
     [](std::string base) { return VoyageEmbedder::create(voyage_config(std::move(base))); }},
};

TEST(EmbedClients, RequestsRowsAndErrorsOnTheirFakes) {
  for (const ClientCase& c : kClients) {
    SCOPED_TRACE(c.fake);
    ServiceFake fake(c.fake);
    auto e = c.make(fake.url("/v1///"));
    EXPECT_EQ(e->dimensions(), 1024u);
    EXPECT_TRUE(run(e->embed_documents({})).empty());
    EXPECT_TRUE(fake.requests().empty());

    // Rows come in reply order and count, whatever the texts and the index say.
    fake.route("/v1/embeddings",
               {{"body", R"({"data":[{"index":1,"embedding":[0.5,"x",1]},{"index":0,"embedding":[]},{"embedding":[2]}]})"}});
    EXPECT_EQ(run(e->embed_documents({"a", "b"})), (std::vector<Vector>{{0.5f, 1.0f}, {}, {2.0f}}));
    Json req = fake.only_request();
    EXPECT_EQ(req["path"], "/v1/embeddings");
    EXPECT_EQ(req["headers"]["authorization"], std::string("Bearer ") + c.key);
    EXPECT_EQ(req["headers"]["accept"], "application/json");
    EXPECT_EQ(req["headers"]["content-type"], "application/json");
    Json body = Json::parse(req["body"].get<std::string>());
    EXPECT_EQ(body[c.doc_field], c.doc_value);
    EXPECT_EQ(body["input"], (Json{"a", "b"}));

    fake.reset();
    fake.route("/v1/embeddings", {{"body", R"({"data":[{"embedding":[1]},{"embedding":[2]}]} )"}});
    EXPECT_EQ(run(e->embed_query("q")), (Vector{2.0f}));  // the last row
    body = Json::parse(fake.only_request()["body"].get<std::string>());
    EXPECT_EQ(body[c.doc_field], c.query_value);
    EXPECT_EQ(body["input"], (Json{"q"}));

    const std::string s = c.service;
    const std::pair<Json, std::string> cases[] = {
        {{{"status", 500}, {"body", "oops"}}, s + " 500 Internal Server Error: oops"},
        {{{"status", 599}, {"body", "odd"}}, s + " 599 <unknown status code>: odd"},
        {{{"body", R"({"data":{}})"}}, s + ": missing `data`"},
        {{{"body", R"([{"embedding":[1]}])"}}, s + ": missing `data`"},
        {{{"body", R"({"data":[[1,2]]})"}}, s + ": missing `embedding`"},
        {{{"body", R"({"data":[{"embedding":[1]},{"embedding":null}]})"}}, s + ": missing `embedding`"},
        {{{"body", R"({"data":[]})"}}, "embed_query: empty result"},
        {{{"body", R"({"data":[]} x)"}}, "decode: "},
        {{{"body", "not json"}}, "decode: "},
        {{{"status", 429}, {"body", "slow down"}, {"headers", {{"retry-after", "7"}}}}, ""},
    };
    for (const auto& [reply, expected] : cases) {
      SCOPED_TRACE(reply.dump());
      fake.reset();
      fake.route("/v1/embeddings", reply);
      qv::Error err = run_error(e->embed_query("q"));
      if (expected.empty()) {
        EXPECT_EQ(err.kind(), qv::ErrorKind::RateLimited);
        EXPECT_FALSE(err.retry_after_ms());
        continue;
      }
      EXPECT_EQ(err.kind(), qv::ErrorKind::Provider);
      if (expected == "decode: ") EXPECT_TRUE(err.detail().starts_with(expected)) << err.detail();
      else EXPECT_EQ(err.detail(), expected);
      EXPECT_EQ(err.display().find(c.key), std::string::npos);
    }

    // An empty root gives the URL "/embeddings", which cannot be sent.
    qv::Error err = run_error(c.make("")->embed_documents({"a"}));
    EXPECT_TRUE(err.detail().starts_with("send: ")) << err.detail();
  }
}

TEST(EmbedClients, KeyWithAControlCharacterIsASendFailure) {
  ServiceFake fake("jina");
  JinaEmbedderConfig c = jina_config(fake.url("/v1"));
  c.api_key = "sk-\nsecret";
  qv::Error err = run_error(JinaEmbedder::create(c)->embed_documents({"a"}));
  EXPECT_TRUE(err.detail().starts_with("send: ")) << err.detail();
  EXPECT_EQ(err.display().find("secret"), std::string::npos);
  EXPECT_TRUE(fake.requests().empty());
}

TEST(EmbedClients, OneDebugEventPerRequest) {
  ServiceFake fake("voyage");
  fake.route("/v1/embeddings", {{"body", R"({"data":[{"embedding":[1]}]})"}});
  TraceCapture capture;
  auto e = VoyageEmbedder::create(voyage_config(fake.url("/v1")));
  run(e->embed_documents({"a", "b"}));
  run(e->embed_documents({}));
  std::size_t seen = 0;
  for (const auto& ev : capture.events()) {
    if (ev.message != "voyage embed") continue;
    ++seen;
    EXPECT_EQ(ev.target, "quorvane_providers_voyage");
  }
  EXPECT_EQ(seen, 1u);
}

// Random JSON values: the decoder gives rows or a provider error, nothing else.
Json random_json(std::mt19937& rng, int depth) {
  switch (std::uniform_int_distribution<int>(0, depth > 3 ? 4 : 7)(rng)) {
    case 0: return nullptr;
    case 1: return std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    case 2: return std::uniform_real_distribution<double>(-1e40, 1e40)(rng);
    case 3: return std::uniform_int_distribution<std::int64_t>(-5, 5)(rng);
    case 4: return std::string(1, static_cast<char>('a' + rng() % 3));
    case 5:
    case 6: {
      Json a = Json::array();
      for (int i = std::uniform_int_distribution<int>(0, 4)(rng); i > 0; --i) a.push_back(random_json(rng, depth + 1));
      return a;
    }
    default: {
      static const char* keys[] = {"data", "embedding", "index", "x"};
      Json o = Json::object();
      for (int i = std::uniform_int_distribution<int>(0, 3)(rng); i > 0; --i)
        o[keys[rng() % 4]] = random_json(rng, depth + 1);
      return o;
    }
  }
}

// Rows, or the provider error's text, of one decoder run.
template <class In>
std::variant<std::vector<Vector>, std::string> decoded(const In& in) {
  try {
    return qv::providers::data_embedding_rows(in, "jina embed");
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.kind(), qv::ErrorKind::Provider);
    return e.detail();
  }
}

// The reply text is read straight into rows; it must agree with the
// document path on every input, repeated keys and broken text included.
TEST(EmbedClients, FuzzedRepliesDecodeAlikeFromTextAndDocument) {
  std::mt19937 rng(18);
  for (int i = 0; i < 3000; ++i) {
    Json reply = random_json(rng, 0);
    auto from_doc = decoded(reply);
    if (auto* text = std::get_if<std::string>(&from_doc)) EXPECT_TRUE(text->starts_with("jina embed: missing `"));
    EXPECT_EQ(decoded(std::string_view(reply.dump())), from_doc) << reply.dump();
  }
  const char* texts[] = {
      R"({"data":[{"embedding":[1]}],"data":{}})", R"({"data":{},"data":[]})",
      R"({"data":[{"embedding":[1],"embedding":"x"}]})", R"({"data":[{"embedding":"x","embedding":[1,2]}]})",
      R"({"data":[{"embedding":[1e400]}]})", R"({"data":[]} x)", R"({"data":[{"embedding":[1,)", "",
      R"( {"x":1,"data":[{"embedding":[-0,18446744073709551616]},{}]} )",
  };
  for (const char* text : texts) {
    auto from_text = decoded(std::string_view(text));
    std::string error;
    auto doc = qv::providers::parse_json(text, &error);
    if (!doc) EXPECT_EQ(from_text, decltype(from_text)("decode: " + error)) << text;
    else EXPECT_EQ(from_text, decoded(*doc)) << text;
  }
}

// Rows read from text hold no slack beside their numbers: each is made at
// the width of the row before, and one far narrower than that guess (a wide
// row, then many empty ones) gives the room back.
TEST(EmbedClients, RowsFromTextHoldNoMoreRoomThanTheirNumbers) {
  auto reply = [](const std::vector<std::size_t>& widths) {
    Json data = Json::array();
    for (std::size_t w : widths) data.push_back({{"embedding", std::vector<double>(w, 0.5)}});
    return Json{{"data", data}}.dump();
  };
  struct Case {
    std::vector<std::size_t> widths;
    std::size_t most_room;  // floats, over all rows
  };
  std::vector<std::size_t> wide_then_empty{20000};
  wide_then_empty.resize(2001, 0);
  const Case cases[] = {
      {std::vector<std::size_t>(300, 384), 300 * 384 + 384},  // the first row may grow with slack
      {wide_then_empty, 2 * 20000},
      {{5, 384, 384, 3, 384}, 2 * (5 + 384 + 384 + 3 + 384)},
  };
  for (const Case& c : cases) {
    const std::string text = reply(c.widths);
    const auto rows = qv::providers::data_embedding_rows(std::string_view(text), "jina embed");
    ASSERT_EQ(rows.size(), c.widths.size());
    std::size_t room = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].size(), c.widths[i]);
      room += rows[i].capacity();
    }
    EXPECT_LE(room, c.most_room) << c.widths.size() << " rows";
  }
}

}  // namespace
