#include <gtest/gtest.h>

#include <atomic>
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
