// The Cohere, Jina and Voyage rerank clients on their fakes: golden bodies,
// URLs, hit mapping, the strict reply decoder and every fixed error text; a
// fuzz pass over the decoder.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "json/error.hpp"
#include "providers-common/rerank.hpp"
#include "rerankers-cohere/rerank.hpp"
#include "rerankers-jina/rerank.hpp"
#include "rerankers-voyage/rerank.hpp"

#include "../providers/support.hpp"

namespace {

using namespace qv::core;
using namespace qv::providers::testing;
using Json = nlohmann::json;
using qv::retrieval::RerankerPtr;

Document doc(std::string content, std::optional<std::string> id = std::nullopt, Metadata meta = {},
             std::optional<float> score = std::nullopt) {
  return Document{std::move(content), std::move(id), std::move(meta), score};
}

std::vector<Document> three_docs() {
  return {doc("alpha", "a", {{"k", 1}}, 0.5f), doc("beta"), doc("", "c", {{"s", "x"}})};
}

struct RerankCase {
  const char* fake;
  const char* path;       // the request path under the root "/v1///"
  const char* send_text;  // "cohere send: "
  const char* status;     // "cohere "
  const char* decode;     // "cohere decode: "
  const char* hits_key;
  const char* golden;     // body of rerank("q", three_docs(), 10)
  std::function<RerankerPtr(std::string root)> make;
};

const RerankCase kClients[] = {
    {"cohere", "/v1/v2/rerank", "cohere send: ", "cohere ", "cohere decode: ", "results",
     R"({"documents":["alpha","beta",""],"model":"rerank-english-v3.0","query":"q","return_documents":false,"top_n":3})",
     [](std::string root) {
       qv::rerankers::cohere::CohereRerankConfig c;
       c.api_key = "co-secret";
       c.base_url = std::move(root);
       c.model = "rerank-english-v3.0";
       return qv::rerankers::cohere::CohereRerankClient::create(c);
     }},
    {"jina", "/v1/rerank", "jina send: ", "jina rerank ", "jina decode: ", "results",
     R"({"documents":["alpha","beta",""],"model":"jina-reranker-v2-base-multilingual","query":"q","return_documents":false,"top_n":3})",
     [](std::string root) {
       qv::rerankers::jina::JinaRerankConfig c;
       c.api_key = "co-secret";
       c.base_url = std::move(root);
       c.model = "jina-reranker-v2-base-multilingual";
       return qv::rerankers::jina::JinaRerankClient::create(c);
     }},
    {"voyage", "/v1/rerank", "voyage send: ", "voyage rerank ", "voyage decode: ", "data",
     R"({"documents":["alpha","beta",""],"model":"rerank-2","query":"q","return_documents":false,"top_k":3,"truncation":false})",
     [](std::string root) {
       qv::rerankers::voyage::VoyageRerankConfig c;
       c.api_key = "co-secret";
       c.base_url = std::move(root);
       c.model = "rerank-2";
       c.truncation = false;
       return qv::rerankers::voyage::VoyageRerankClient::create(c);
     }},
};

std::string hits_reply(const char* key, const std::string& hits) { return fmt::format(R"({{"{}":{}}})", key, hits); }

TEST(RerankClients, RequestsHitsAndErrorsOnTheirFakes) {
  for (const RerankCase& c : kClients) {
    SCOPED_TRACE(c.fake);
    ServiceFake fake(c.fake);
    RerankerPtr r = c.make(fake.url("/v1///"));

    EXPECT_TRUE(run(r->rerank("q", {}, 0)).empty());
    EXPECT_TRUE(fake.requests().empty());

    // Reply order kept, out-of-range hits skipped, repeats kept, old scores replaced.
    fake.route(c.path, {{"body", hits_reply(c.hits_key,
                                            R"([{"index":2,"relevance_score":0.9,"document":{"text":"x"}},)"
                                            R"({"index":5,"relevance_score":0.8},{"index":0,"relevance_score":1},)"
                                            R"({"index":2,"relevance_score":0.1}])")}});
    std::vector<Document> out = run(r->rerank("q", three_docs(), 10));
    std::vector<Document> expected = {doc("", "c", {{"s", "x"}}, 0.9f), doc("alpha", "a", {{"k", 1}}, 1.0f),
                                      doc("", "c", {{"s", "x"}}, 0.1f)};
    EXPECT_EQ(out, expected);
    Json req = fake.only_request();
    EXPECT_EQ(req["path"], c.path);
    EXPECT_EQ(req["body"], c.golden);
    EXPECT_EQ(req["headers"]["authorization"], "Bearer co-secret");
    EXPECT_EQ(req["headers"]["accept"], "application/json");
    EXPECT_EQ(req["headers"]["content-type"], "application/json");

    fake.reset();
    fake.route(c.path, {{"body", hits_reply(c.hits_key, "[]")}});
    EXPECT_TRUE(run(r->rerank("q", three_docs(), 0)).empty());
    EXPECT_NE(fake.only_request()["body"].get<std::string>().find(":0"), std::string::npos);

    const std::string decode = c.decode;
    const std::pair<Json, std::string> cases[] = {
        {{{"status", 400}, {"body", "bad"}}, std::string(c.status) + "400 Bad Request: bad"},
        {{{"body", "{}"}}, decode},
        {{{"body", hits_reply(c.hits_key, "{}")}}, decode},
        {{{"body", hits_reply(c.hits_key, R"([{"index":-1,"relevance_score":1}])")}}, decode},
        {{{"body", hits_reply(c.hits_key, R"([{"index":1.5,"relevance_score":1}])")}}, decode},
        {{{"body", hits_reply(c.hits_key, R"([{"index":1e0,"relevance_score":1}])")}}, decode},
        {{{"body", hits_reply(c.hits_key, R"([{"index":1,"relevance_score":null}])")}}, decode},
        {{{"body", hits_reply(c.hits_key, R"([{"index":1}])")}}, decode},
        {{{"body", hits_reply(c.hits_key, R"([{"index":1,"index":2,"relevance_score":1}])")}}, decode},
        {{{"body", hits_reply(c.hits_key, "[]") + "x"}}, decode},
        {{{"body", R"({"other":[]})"}}, decode},
        {{{"status", 429}, {"body", "slow"}}, ""},
    };
    for (const auto& [reply, text] : cases) {
      SCOPED_TRACE(reply.dump());
      fake.reset();
      fake.route(c.path, reply);
      qv::Error err = run_error(r->rerank("q", three_docs(), 3));
      if (text.empty()) {
        EXPECT_EQ(err.kind(), qv::ErrorKind::RateLimited);
        continue;
      }
      EXPECT_EQ(err.kind(), qv::ErrorKind::Other);
      // The decode failure carries none of the JSON reader's detail.
      if (text == decode) EXPECT_EQ(err.detail(), decode + "error decoding response body");
      else EXPECT_EQ(err.detail(), text);
    }

    // The other service's hit key is a decoding failure too.
    fake.reset();
    fake.route(c.path, {{"body", hits_reply(c.hits_key == std::string("data") ? "results" : "data", "[]")}});
    EXPECT_EQ(run_error(r->rerank("q", three_docs(), 3)).detail(), decode + "error decoding response body");

    // An unparsable root builds; the first call fails to send.
    qv::Error err = run_error(c.make("not a url")->rerank("q", three_docs(), 1));
    EXPECT_EQ(err.kind(), qv::ErrorKind::Other);
    EXPECT_TRUE(err.detail().starts_with(c.send_text)) << err.detail();
  }
}

TEST(RerankReply, ArrayFormsAndExtraKeys) {
  using qv::providers::parse_rerank_reply;
  auto hits = parse_rerank_reply(R"([[[1,0.25],{"index":0,"relevance_score":2,"x":{}}]] )", "results");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].index, 1u);
  EXPECT_EQ(hits[0].relevance_score, 0.25f);
  EXPECT_EQ(hits[1].relevance_score, 2.0f);
  for (const char* bad : {R"([])", R"([[],[]])", R"([[[1]]])", R"([[[1,0.5,3]]])", R"({"results":[],"results":[]})"}) {
    EXPECT_THROW(parse_rerank_reply(bad, "results"), qv::json::JsonError) << bad;
  }
}

// Random replies: hits or a JsonError, never a crash or another exception.
std::string random_reply(std::mt19937& rng, int depth) {
  static const char* atoms[] = {"0", "1", "-1", "2.5", "1e3", "null", "true", "\"s\"", "18446744073709551615"};
  static const char* keys[] = {"results", "index", "relevance_score", "data", "x"};
  int pick = std::uniform_int_distribution<int>(0, depth > 4 ? 0 : 2)(rng);
  if (pick == 0) return atoms[rng() % 9];
  std::string out(1, pick == 1 ? '[' : '{');
  for (int i = std::uniform_int_distribution<int>(0, 3)(rng); i > 0; --i) {
    if (out.size() > 1) out += ',';
    if (pick == 2) out += fmt::format("\"{}\":", keys[rng() % 5]);
    out += random_reply(rng, depth + 1);
  }
  out += pick == 1 ? ']' : '}';
  return out;
}

TEST(RerankReply, FuzzedRepliesGiveHitsOrADecodeError) {
  std::mt19937 rng(103);
  std::size_t decoded = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string text = random_reply(rng, 0);
    try {
      auto hits = qv::providers::parse_rerank_reply(text, "results");
      auto picked = qv::providers::pick_reranked(three_docs(), hits);
      EXPECT_LE(picked.size(), hits.size());
      ++decoded;
    } catch (const qv::json::JsonError&) {
    }
  }
  EXPECT_GT(decoded, 0u);
}

}  // namespace
