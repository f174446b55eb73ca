#include "core/vector_store_memory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>
#include <future>
#include <mutex>

#include "../core/run_util.hpp"
#include "core/error.hpp"
#include "rt/runtime.hpp"
#include "trace/trace.hpp"

namespace {

using qv::core::Message;
using qv::core::VectorStoreMemory;
using qv::testing::run;
namespace asio = boost::asio;

// Vectors by text; records batch sizes; can fail or short-change a batch.
class TableEmbeddings : public qv::core::Embeddings {
 public:
  std::map<std::string, qv::core::Vector> table;
  mutable std::vector<std::size_t> batches;
  mutable int fail_next = 0;
  mutable bool drop_one = false;

  std::string_view name() const noexcept override { return "table"; }
  std::size_t dimensions() const noexcept override { return 2; }
  asio::awaitable<qv::core::Vector> embed_query(std::string text) const override { co_return lookup(text); }
  asio::awaitable<std::vector<qv::core::Vector>> embed_documents(std::vector<std::string> texts) const override {
    batches.push_back(texts.size());
    if (fail_next > 0) {
      --fail_next;
      throw qv::Error::provider("HTTP 503: busy");
    }
    std::vector<qv::core::Vector> out;
    for (const auto& t : texts) out.push_back(lookup(t));
    if (drop_one) out.pop_back();
    co_return out;
  }

 private:
  qv::core::Vector lookup(const std::string& t) const {
    auto it = table.find(t);
    return it == table.end() ? qv::core::Vector{0.0f, 0.0f} : it->second;
  }
};

struct Fixture {
  std::shared_ptr<TableEmbeddings> emb = std::make_shared<TableEmbeddings>();
  Fixture() {
    emb->table = {{"north", {0, 1}}, {"east", {1, 0}}, {"northeast", {1, 1}}, {"twin", {1, 0}},
                  {"q-north", {0, 2}}, {"q-east", {3, 0}}, {"zero", {0, 0}}, {"long", {0, 1}}};
  }
};

std::vector<std::string> texts_of(const std::vector<std::pair<Message, float>>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(qv::core::message_text(h.first));
  return out;
}

TEST(VectorStoreMemory, RetrievalFlushesOnceAndRanks) {
  Fixture f;
  VectorStoreMemory m(f.emb, 0);
  EXPECT_EQ(m.default_top_k(), 1u);
  for (const char* t : {"north", "east", "northeast"}) m.append(Message::user(t));
  m.append(Message::system("pin"));
  EXPECT_EQ(m.pending_len(), 3u);
  auto hits = run(m.retrieve("q-north", 2));
  EXPECT_EQ(f.emb->batches, std::vector<std::size_t>{3});
  EXPECT_EQ(texts_of(hits), (std::vector<std::string>{"north", "northeast"}));
  EXPECT_FLOAT_EQ(hits[0].second, 1.0f);
  EXPECT_FLOAT_EQ(hits[1].second, 1.0f / std::sqrt(2.0f));
  EXPECT_EQ(texts_of(run(m.retrieve("q-east", 0))), std::vector<std::string>{"east"});  // default k
  EXPECT_EQ(texts_of(run(m.retrieve("q-east", 10))).size(), 3u);                        // k beyond the entries
  EXPECT_EQ(m.system(), Message::system("pin"));
  m.clear();
  EXPECT_FALSE(m.system());
  EXPECT_EQ(m.embedded_len(), 0u);
}

TEST(VectorStoreMemory, FlushCountsAndTies) {
  Fixture f;
  VectorStoreMemory m(f.emb, 4);
  EXPECT_EQ(run(m.flush()), 0u);
  m.append(Message::user("east"));
  m.append(Message::user("twin"));
  m.append(Message::user("north"));
  EXPECT_EQ(run(m.flush()), 3u);
  EXPECT_EQ(run(m.flush()), 0u);  // nothing pending, even with entries embedded
  m.append(Message::user("zero"));
  m.append(Message::user("long"));
  EXPECT_EQ(run(m.flush()), 5u);
  auto hits = run(m.retrieve("q-east", 2));
  EXPECT_EQ(texts_of(hits), (std::vector<std::string>{"east", "twin"}));  // equal scores: older first
  for (const auto& h : run(m.retrieve("zero", 5))) EXPECT_EQ(h.second, 0.0f);
}

TEST(VectorStoreMemory, FailedFlushKeepsItsBatchInOrder) {
  Fixture f;
  VectorStoreMemory m(f.emb, 4);
  m.append(Message::user("north"));
  m.append(Message::user("east"));
  f.emb->fail_next = 1;
  EXPECT_THROW(run(m.flush()), qv::Error);
  m.append(Message::user("northeast"));
  EXPECT_EQ(m.pending_len(), 3u);

  f.emb->drop_one = true;
  try {
    run(m.flush());
    ADD_FAILURE();
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.display(), "other: VectorStoreMemory: embedder returned 2 vectors for 3 messages");
  }
  EXPECT_EQ(m.embedded_len(), 0u);
  f.emb->drop_one = false;
  EXPECT_EQ(run(m.flush()), 3u);
  // The batch came back in its original order ahead of the later append.
  EXPECT_EQ(texts_of(run(m.retrieve("q-north", 3))), (std::vector<std::string>{"north", "northeast", "east"}));
}

// Records, for the memory's ranking event, whether it came from a runtime worker.
class WorkerProbe : public qv::trace::Subscriber {
 public:
  bool enabled(qv::trace::Level, std::string_view target) const override {
    return target.starts_with("quorvane_core::vector_store_memory");
  }
  void on_event(const qv::trace::Event& e) override {
    if (e.message != "vector memory rank") return;
    std::lock_guard lock(mu);
    on_worker.push_back(qv::rt::on_worker_thread());
  }
  std::mutex mu;
  std::vector<bool> on_worker;
};

TEST(VectorStoreMemory, RankingLeavesTheRuntimeWorkers) {
  Fixture f;
  auto m = std::make_shared<VectorStoreMemory>(f.emb, 2);
  for (const char* t : {"north", "east", "northeast"}) m->append(Message::user(t));
  auto probe = std::make_shared<WorkerProbe>();
  qv::trace::ScopedSubscriber scoped(probe);
  // Started as a task, the retrieval's coroutine runs on a worker.
  std::promise<std::vector<std::pair<Message, float>>> done;
  auto result = done.get_future();
  auto task = [](std::shared_ptr<VectorStoreMemory> m,
                 std::promise<std::vector<std::pair<Message, float>>>* done) -> asio::awaitable<void> {
    try {
      auto hits = co_await m->retrieve("q-north", 2);
      done->set_value(std::move(hits));
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  };
  qv::rt::spawn(task(m, &done));
  EXPECT_EQ(texts_of(result.get()), (std::vector<std::string>{"north", "northeast"}));
  std::lock_guard lock(probe->mu);
  EXPECT_EQ(probe->on_worker, std::vector<bool>{false});
}

TEST(PrefixCosine, ComparesTheCommonPrefix) {
  EXPECT_FLOAT_EQ(qv::core::prefix_cosine({1, 0, 5}, {1, 0}), 1.0f);
  EXPECT_EQ(qv::core::prefix_cosine({}, {1}), 0.0f);
  EXPECT_EQ(qv::core::prefix_cosine({0, 0}, {1, 1}), 0.0f);
}

}  // namespace
