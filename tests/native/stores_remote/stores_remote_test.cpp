// The counts of the remote stores, which Python cannot reach: every failure
// counts as 0 (and so as empty).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "stores-chroma/chroma_store.hpp"
#include "stores-qdrant/qdrant_store.hpp"
#include "stores-weaviate/weaviate_store.hpp"
#include "support.hpp"
#include "trace/trace.hpp"

namespace qv::stores {
namespace {

using http::testing::FakeHttp;
using http::testing::run;
using nlohmann::json;

template <class Store>
std::uint64_t count(const std::shared_ptr<Store>& store) {
  return run(store->len());
}

json route(const char* method, const char* path, json reply) {
  reply["method"] = method;
  reply["path"] = path;
  return reply;
}

TEST(RemoteStoreCount, QdrantReadsResultCountAndElseZero) {
  const char* p = "/collections/c/points/count";
  FakeHttp fake(json::array({route("POST", p, {{"json", {{"result", {{"count", 7}}}, {"status", "ok"}}}}),
                             route("POST", p, {{"json", {{"result", {{"count", -1}}}}}}),
                             route("POST", p, {{"json", {{"result", {{"count", 1.5}}}}}}),
                             route("POST", p, {{"json", {{"status", "ok"}}}}),
                             route("POST", p, {{"status", 500}, {"json", {{"result", {{"count", 3}}}}}})}));
  auto store = QdrantStore::create({fake.url() + "///", "c", "key", std::nullopt});
  EXPECT_EQ(count(store), 7u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(count(store), 0u) << i;
  EXPECT_TRUE(run(store->is_empty()));
}

TEST(RemoteStoreCount, ChromaResolvesTheCollectionThenCounts) {
  FakeHttp fake(json::array({route("POST", "/api/v1/collections", {{"json", {{"id", "cid"}}}}),
                             route("GET", "/api/v1/collections/cid/count", {{"json", 7}}),
                             route("GET", "/api/v1/collections/cid/count", {{"json", 7.0}}),
                             route("GET", "/api/v1/collections/cid/count", {{"json", -1}}),
                             route("GET", "/api/v1/collections/cid/count", {{"json", "7"}})}));
  ChromaConfig config;
  config.url = fake.url();
  config.collection = "docs";
  auto store = ChromaStore::create(config);
  EXPECT_FALSE(store->cached_collection_id());
  EXPECT_EQ(count(store), 7u);
  EXPECT_EQ(store->cached_collection_id(), "cid");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(count(store), 0u) << i;
}

TEST(RemoteStoreCount, ChromaCollectionFailureCountsZeroAndIsNotCached) {
  FakeHttp fake(json::array({route("POST", "/api/v1/collections", {{"json", {{"name", "docs"}}}})}));
  ChromaConfig config;
  config.url = fake.url();
  config.collection = "docs";
  auto store = ChromaStore::create(config);
  EXPECT_EQ(count(store), 0u);
  EXPECT_TRUE(run(store->is_empty()));
  EXPECT_FALSE(store->cached_collection_id());
}

TEST(RemoteStoreCount, WeaviateAggregateCount) {
  const char* p = "/v1/graphql";
  FakeHttp fake(json::array(
      {route("POST", p, {{"json", {{"data", {{"Aggregate", {{"Doc", {{{"meta", {{"count", 4}}}}}}}}}}}}}),
       route("POST", p, {{"json", {{"data", {{"Aggregate", {{"Doc", {{{"meta", {{"count", 4.0}}}}}}}}}}}}}),
       route("POST", p, {{"json", {{"errors", {{{"message", "x"}}}}}}}),
       route("POST", p, {{"status", 503}, {"body", "down"}})}));
  auto store = WeaviateStore::create({fake.url(), "Doc", std::nullopt});
  EXPECT_EQ(count(store), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(count(store), 0u) << i;
}

TEST(RemoteStoreCount, UnreachableServersCountZero) {
  // A port nothing listens on: bound, noted and closed again.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  const std::string url = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
  EXPECT_EQ(count(QdrantStore::create({url, "c", std::nullopt, std::nullopt})), 0u);
  ChromaConfig config;
  config.url = url;
  config.collection = "docs";
  EXPECT_EQ(count(ChromaStore::create(config)), 0u);
  EXPECT_EQ(count(WeaviateStore::create({url, "Doc", "bad\nkey"})), 0u);
}

TEST(RemoteStoreSetUp, ReadyEventsCarryTheirFields) {
  auto capture = std::make_shared<trace::CaptureSubscriber>(trace::Level::Debug);
  trace::ScopedSubscriber scope(capture);
  FakeHttp fake(json::array({route("PUT", "/collections/c%2Fd", {{"status", 409}, {"body", "exists"}}),
                             route("POST", "/v1/schema", {{"status", 422},
                                                          {"body", "class name \"Doc\" already exists"}})}));
  run(QdrantStore::create({fake.url(), "c/d", std::nullopt, std::nullopt})->ensure_collection(3, "Cosine"));
  run(WeaviateStore::create({fake.url(), "Doc", std::nullopt})->ensure_class());
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "quorvane_stores_qdrant");
  EXPECT_EQ(events[0].message, "qdrant collection ready");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].name, "collection");
  EXPECT_EQ(trace::field_text(events[0].fields[0].value), "c/d");
  EXPECT_EQ(events[1].target, "quorvane_stores_weaviate");
  EXPECT_EQ(events[1].message, "weaviate class ready");
  ASSERT_EQ(events[1].fields.size(), 2u);
  EXPECT_EQ(events[1].fields[0].name, "class");
  EXPECT_EQ(trace::field_text(events[1].fields[1].value), "422 Unprocessable Entity");
}

TEST(WeaviateClassName, GraphQlNamesOnlyFirstLetterUpperCased) {
  EXPECT_EQ(weaviate_class_name("article"), "Article");
  EXPECT_EQ(weaviate_class_name("Article_2"), "Article_2");
  EXPECT_EQ(weaviate_class_name("_x"), "_x");
  for (const char* bad : {"", "2a", "a-b", "a b", "a{", "A)"}) EXPECT_EQ(weaviate_class_name(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace qv::stores
