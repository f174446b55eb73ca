#include "core/embed_batch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace {

using namespace qv::core;
using namespace std::chrono_literals;

// Embeds text "k" as {k}. Records every call; each call may wait a while so
// that concurrent calls overlap, and may fail or misbehave on chosen chunks
// (chunks are recognised by their first text).
class CountingProvider : public Embeddings {
 public:
  std::string_view name() const noexcept override { return "counting"; }
  std::size_t dimensions() const noexcept override { return 1; }
  asio::awaitable<Vector> embed_query(std::string text) const override { co_return Vector{std::stof(text)}; }

  asio::awaitable<std::vector<Vector>> embed_documents(std::vector<std::string> texts) const override {
    const std::string first = texts.empty() ? "" : texts.front();
    {
      std::lock_guard lock(mu);
      calls.push_back(texts.size());
      firsts.push_back(first);
    }
    const int now = ++in_flight;
    for (int seen = max_in_flight.load(); now > seen && !max_in_flight.compare_exchange_weak(seen, now);) {
    }
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{in_flight};

    if (failed.load()) ++calls_after_failure;
    if (first == fail_on) {
      failed = true;
      throw qv::Error::timeout();
    }
    if (first == fault_on) throw std::runtime_error("provider blew up");
    if (hold_others) co_await qv::rt::sleep(200ms);  // abandoned when aborted
    // Later chunks finish first, so completion order differs from input order.
    co_await qv::rt::sleep(std::chrono::milliseconds(delay_ms_base / (1 + std::stoi(first))));
    std::vector<Vector> out;
    for (const auto& t : texts) out.push_back(Vector{std::stof(t)});
    if (first == short_on) out.pop_back();
    co_return out;
  }

  mutable std::mutex mu;
  mutable std::vector<std::size_t> calls;
  mutable std::vector<std::string> firsts;
  mutable std::atomic<int> in_flight{0};
  mutable std::atomic<int> max_in_flight{0};
  std::string fail_on = "-";
  std::string fault_on = "-";
  std::string short_on = "-";
  bool hold_others = false;
  mutable std::atomic<bool> failed{false};
  mutable std::atomic<int> calls_after_failure{0};
  int delay_ms_base = 20;
};

std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::to_string(i));
  return out;
}

std::vector<float> flat(const std::vector<Vector>& vs) {
  std::vector<float> out;
  for (const auto& v : vs) out.push_back(v.at(0));
  return out;
}

std::vector<Vector> embed(std::shared_ptr<CountingProvider> p, const std::vector<std::string>& texts,
                          std::size_t chunk, std::size_t limit) {
  return qv::rt::block_on(embed_documents_concurrent(p, texts, chunk, limit));
}

qv::Error embed_error(std::shared_ptr<CountingProvider> p, const std::vector<std::string>& texts, std::size_t chunk,
                      std::size_t limit) {
  try {
    embed(p, texts, chunk, limit);
  } catch (const qv::Error& e) {
    return e;
  }
  return qv::Error::other("<no error>");
}

TEST(EmbedConcurrent, ChunkingAndOrderTable) {
  struct Case {
    int texts;
    std::size_t chunk, limit;
    std::vector<std::size_t> chunk_sizes;  // sorted
  };
  const Case cases[] = {
      {5, 0, 4, {5}},
      {5, 2, 4, {1, 2, 2}},
      {10, 3, 2, {1, 3, 3, 3}},
      {4, 1, 0, {1, 1, 1, 1}},
      {3, 100, 1, {3}},
      {6, 1, std::size_t{1} << 61, {1, 1, 1, 1, 1, 1}},  // past the semaphore's limit: clamped
      {2, 1, SIZE_MAX, {1, 1}},
  };
  for (const auto& c : cases) {
    auto p = std::make_shared<CountingProvider>();
    auto texts = numbered(c.texts);
    auto out = embed(p, texts, c.chunk, c.limit);
    std::vector<float> expected;
    for (int i = 0; i < c.texts; ++i) expected.push_back(float(i));
    EXPECT_EQ(flat(out), expected) << c.texts << "/" << c.chunk;
    auto sizes = p->calls;
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, c.chunk_sizes) << c.texts << "/" << c.chunk;
  }
}

TEST(EmbedConcurrent, NoTextsNeverCallsTheProvider) {
  for (std::size_t limit : {std::size_t{0}, std::size_t{4}, std::size_t{1} << 61, SIZE_MAX}) {
    auto p = std::make_shared<CountingProvider>();
    EXPECT_TRUE(embed(p, {}, 3, limit).empty());
    EXPECT_TRUE(p->calls.empty());
  }
}

TEST(EmbedConcurrent, InFlightBoundIsHonoured) {
  const std::pair<std::size_t, int> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}};
  for (auto [limit, bound] : cases) {
    auto p = std::make_shared<CountingProvider>();
    p->delay_ms_base = 40;
    embed(p, numbered(6), 1, limit);
    EXPECT_LE(p->max_in_flight.load(), bound) << limit;
    EXPECT_EQ(p->calls.size(), 6u);
  }
}

TEST(EmbedConcurrent, FirstErrorWinsAndAbortsTheRest) {
  auto p = std::make_shared<CountingProvider>();
  p->fail_on = "0";
  p->hold_others = true;
  qv::Error e = embed_error(p, numbered(4), 1, 1);
  EXPECT_EQ(e.kind(), qv::ErrorKind::Timeout);
  EXPECT_STREQ(e.what(), "request timed out");
  // Only a chunk that took the freed permit before the failure was collected
  // can still reach the provider; the ones queued for a permit never do.
  EXPECT_LE(p->calls_after_failure.load(), 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(p->calls_after_failure.load(), 1);
  // The hanging call is abandoned, not left running.
  for (int i = 0; i < 500 && p->in_flight.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(p->in_flight.load(), 0);
}

TEST(EmbedConcurrent, CountMismatchAndFaults) {
  auto shorter = std::make_shared<CountingProvider>();
  shorter->short_on = "3";
  EXPECT_STREQ(embed_error(shorter, numbered(10), 3, 4).what(),
               "other: embed_documents_concurrent: expected 10 embeddings, got 9");

  auto faulty = std::make_shared<CountingProvider>();
  faulty->fault_on = "2";
  qv::Error e = embed_error(faulty, numbered(4), 2, 2);
  EXPECT_EQ(e.kind(), qv::ErrorKind::Other);
  EXPECT_EQ(e.detail().rfind("embed task join: ", 0), 0u) << e.detail();
}

}  // namespace
