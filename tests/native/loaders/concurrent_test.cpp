#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "loaders/concurrent.hpp"
#include "rt/runtime.hpp"

namespace qv::loaders {
namespace {

class FakeLoader final : public Loader {
 public:
  enum class Mode { Docs, Error, Fault };
  FakeLoader(Mode mode, std::string text, std::atomic<int>* running = nullptr, std::atomic<int>* peak = nullptr)
      : mode_(mode), text_(std::move(text)), running_(running), peak_(peak) {}
  std::vector<Document> load() const override {
    if (running_) {
      const int now = ++*running_;
      int seen = peak_->load();
      while (now > seen && !peak_->compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --*running_;
    }
    if (mode_ == Mode::Error) throw LoaderError::other(text_);
    if (mode_ == Mode::Fault) throw std::logic_error(text_);
    Document d;
    d.content = text_;
    return {d};
  }

 private:
  Mode mode_;
  std::string text_;
  std::atomic<int>* running_;
  std::atomic<int>* peak_;
};

TEST(RunLoadersConcurrent, FaultsAndErrorsStayAtTheirPositions) {
  std::vector<LoaderHandle> loaders = {
      std::make_shared<FakeLoader>(FakeLoader::Mode::Docs, "a"),
      std::make_shared<FakeLoader>(FakeLoader::Mode::Fault, "boom"),
      std::make_shared<FakeLoader>(FakeLoader::Mode::Error, "own text"),
      std::make_shared<FakeLoader>(FakeLoader::Mode::Docs, "d"),
  };
  auto out = rt::block_on(run_loaders_concurrent(std::move(loaders), 2));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(std::get<0>(out[0]).at(0).content, "a");
  const auto& fault = std::get<1>(out[1]);
  EXPECT_EQ(fault.kind(), LoaderError::Kind::Other);
  EXPECT_TRUE(fault.display().starts_with("loader task panicked: ")) << fault.display();
  EXPECT_NE(fault.display().find("boom"), std::string::npos);
  EXPECT_EQ(std::get<1>(out[2]).display(), "own text");
  EXPECT_EQ(std::get<0>(out[3]).at(0).content, "d");
}

TEST(RunLoadersConcurrent, NeverMoreLoadsThanPermits) {
  std::atomic<int> running{0}, peak{0};
  std::vector<LoaderHandle> loaders;
  for (int i = 0; i < 12; ++i) {
    loaders.push_back(std::make_shared<FakeLoader>(FakeLoader::Mode::Docs, std::to_string(i), &running, &peak));
  }
  auto out = rt::block_on(run_loaders_concurrent(std::move(loaders), 3));
  EXPECT_LE(peak.load(), 3);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(std::get<0>(out[i]).at(0).content, std::to_string(i));
}

// Counts its loads; the first waits until the test opens the gate.
class GatedLoader final : public Loader {
 public:
  GatedLoader(std::atomic<int>& started, std::atomic<int>& ended, std::atomic<bool>& gate)
      : started_(started), ended_(ended), gate_(gate) {}
  std::vector<Document> load() const override {
    if (++started_ == 1)
      while (!gate_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++ended_;
    return {};
  }

 private:
  std::atomic<int>& started_;
  std::atomic<int>& ended_;
  std::atomic<bool>& gate_;
};

TEST(ConcurrentLoads, ReleasedLoadsStartNoMore) {
  std::atomic<int> started{0}, ended{0};
  std::atomic<bool> gate{false};
  std::vector<LoaderHandle> loaders;
  for (int i = 0; i < 20; ++i) loaders.push_back(std::make_shared<GatedLoader>(started, ended, gate));
  {
    ConcurrentLoads loads(std::move(loaders), 1);
    while (started.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  gate = true;
  for (int i = 0; i < 5000 && ended.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(ended.load(), 1);
  // The job that ran the first load takes no other once released.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(started.load(), 1);
}

TEST(ConcurrentLoads, EveryOutcomeOnceWhateverTheJobCount) {
  for (std::uint64_t jobs : {1u, 3u, 64u}) {
    std::vector<LoaderHandle> loaders;
    for (int i = 0; i < 40; ++i)
      loaders.push_back(std::make_shared<FakeLoader>(i % 7 ? FakeLoader::Mode::Docs : FakeLoader::Mode::Error,
                                                     std::to_string(i)));
    ConcurrentLoads loads(std::move(loaders), jobs);
    std::vector<int> seen(40, 0);
    while (auto done = rt::block_on(loads.next())) {
      ASSERT_LT(done->first, 40u);
      ++seen[done->first];
      if (done->first % 7) {
        EXPECT_EQ(std::get<0>(done->second).at(0).content, std::to_string(done->first));
      } else {
        EXPECT_EQ(std::get<1>(done->second).display(), std::to_string(done->first));
      }
    }
    EXPECT_EQ(seen, std::vector<int>(40, 1)) << jobs;
    EXPECT_FALSE(loads.try_next());
  }
}

TEST(ConcurrentLoads, FinishRunsBeforeDeliveryAndItsThrowIsAnOutcome) {
  std::vector<LoaderHandle> loaders;
  for (int i = 0; i < 12; ++i)
    loaders.push_back(std::make_shared<FakeLoader>(i % 4 == 3 ? FakeLoader::Mode::Error : FakeLoader::Mode::Docs,
                                                   std::to_string(i)));
  std::atomic<int> finished{0};
  // Loads that failed never reach it; a throw from it replaces the documents.
  ConcurrentLoads loads(std::move(loaders), 3, [&](std::uint64_t position, std::vector<Document>& docs) {
    ++finished;
    EXPECT_NE(position % 4, 3u);
    if (position == 5) throw std::runtime_error("no room");
    docs.at(0).content += "!";
  });
  std::vector<int> seen(12, 0);
  while (auto done = rt::block_on(loads.next())) {
    const std::uint64_t i = done->first;
    ASSERT_LT(i, 12u);
    ++seen[i];
    if (i == 5) {
      EXPECT_EQ(std::get<1>(done->second).display(),
                "loader task panicked: job for loader 5 panicked with message \"no room\"");
    } else if (i % 4 == 3) {
      EXPECT_EQ(std::get<1>(done->second).display(), std::to_string(i));
    } else {
      EXPECT_EQ(std::get<0>(done->second).at(0).content, std::to_string(i) + "!");
    }
  }
  EXPECT_EQ(seen, std::vector<int>(12, 1));
  EXPECT_EQ(finished.load(), 9);
}

TEST(LoadOneWithPermit, ClosedSemaphoreLoadsNothing) {
  std::atomic<int> running{0}, peak{0};
  rt::Semaphore sem(1);
  sem.close();
  auto loader = std::make_shared<FakeLoader>(FakeLoader::Mode::Docs, "x", &running, &peak);
  auto [pos, outcome] = rt::block_on(load_one_with_permit(7, loader, sem));
  EXPECT_EQ(pos, 7u);
  EXPECT_EQ(std::get<1>(outcome).display(), "loader semaphore closed");
  EXPECT_EQ(peak.load(), 0);
}

}  // namespace
}  // namespace qv::loaders
