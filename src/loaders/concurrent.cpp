#include "loaders/concurrent.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"
#include "rt/blocking.hpp"
#include "rt/task_set.hpp"

namespace qv::loaders {

namespace {

LoaderError panicked(std::uint64_t position, const char* what) {
  return LoaderError::other(
      fmt::format("loader task panicked: job for loader {} panicked with message {:?}", position, what));
}

// Runs on a pool thread; every failure of the load itself becomes an outcome
// here, so what the pool rethrows can only be its own.
LoadOutcome run_load(const LoaderHandle& loader, std::uint64_t position) {
  try {
    return loader->load();
  } catch (const LoaderError& e) {
    return e;
  } catch (const std::exception& e) {
    return panicked(position, e.what());
  } catch (...) {
    return LoaderError::other(fmt::format("loader task panicked: job for loader {} panicked", position));
  }
}

}  // namespace

boost::asio::awaitable<std::pair<std::uint64_t, LoadOutcome>> load_one_with_permit(std::uint64_t position,
                                                                                    LoaderHandle loader,
                                                                                    rt::Semaphore semaphore) {
  std::optional<rt::Permit> permit = co_await semaphore.acquire_unless_closed();
  if (!permit) co_return std::pair<std::uint64_t, LoadOutcome>{position, LoaderError::other("loader semaphore closed")};
  LoadOutcome outcome = LoaderError::other("");
  try {
    outcome = co_await rt::blocking(&run_load, std::move(loader), position);
  } catch (const qv::Error& e) {
    if (e.kind() != ErrorKind::Cancelled) throw;
    outcome = LoaderError::other(fmt::format("loader task panicked: job for loader {} was cancelled", position));
  }
  permit->release();
  co_return std::pair<std::uint64_t, LoadOutcome>{position, std::move(outcome)};
}

struct ConcurrentLoads::Queue {
  Queue(std::vector<LoaderHandle> l, std::size_t jobs, Finish f)
      : loaders(std::move(l)), finish(std::move(f)), live(jobs) {}
  std::vector<LoaderHandle> loaders;  // each slot touched only by the job that took it
  Finish finish;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> live;
  std::atomic<bool> stop{false};
};

namespace {

using Done = ConcurrentLoads::Done;

// On a pool thread: the loads nobody has taken, one after another.
void drain(const std::shared_ptr<ConcurrentLoads::Queue>& q, const rt::UnboundedSender<Done>& out) {
  while (!q->stop.load(std::memory_order_relaxed)) {
    const std::size_t i = q->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= q->loaders.size()) return;
    LoadOutcome outcome = run_load(std::exchange(q->loaders[i], nullptr), i);
    if (auto* docs = std::get_if<std::vector<Document>>(&outcome); docs && q->finish) {
      try {
        q->finish(i, *docs);
      } catch (const std::exception& e) {
        outcome = panicked(i, e.what());
      }
    }
    if (!out.send(Done{i, std::move(outcome)})) return;  // nobody takes outcomes any more
  }
}

boost::asio::awaitable<void> load_job(std::shared_ptr<ConcurrentLoads::Queue> q, rt::UnboundedSender<Done> out) {
  std::string why;
  try {
    co_await rt::blocking(&drain, q, out);
  } catch (const qv::Error& e) {
    why = e.display();
  } catch (const std::exception& e) {
    why = e.what();
  }
  // A job that ended normally left nothing untaken; the last to end after
  // a failure delivers what nobody took.
  if (q->live.fetch_sub(1, std::memory_order_acq_rel) != 1 || why.empty()) co_return;
  for (std::size_t i; (i = q->next.fetch_add(1, std::memory_order_relaxed)) < q->loaders.size();) {
    LoaderError e = LoaderError::other("loader join: " + why);
    if (!out.send(Done{i, std::move(e)})) break;
  }
}

}  // namespace

ConcurrentLoads::ConcurrentLoads(std::vector<LoaderHandle> loaders, std::uint64_t max_concurrency, Finish finish)
    : n_(loaders.size()) {
  if (loaders.empty()) return;
  // More jobs than loaders change nothing.
  const std::size_t jobs = static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(max_concurrency, n_)));
  queue_ = std::make_shared<Queue>(std::move(loaders), jobs, std::move(finish));
  auto [tx, rx] = rt::unbounded_channel<Done>();
  done_ = std::move(rx);
  for (std::size_t j = 0; j < jobs; ++j) jobs_.spawn(load_job(queue_, tx));
}

ConcurrentLoads::~ConcurrentLoads() {
  if (queue_) queue_->stop.store(true, std::memory_order_relaxed);
}

boost::asio::awaitable<std::optional<ConcurrentLoads::Done>> ConcurrentLoads::next() {
  if (taken_ >= n_) co_return std::nullopt;
  auto wait = done_.recv();
  std::optional<Done> d = co_await std::move(wait);
  if (d) ++taken_;
  co_return d;
}

std::optional<ConcurrentLoads::Done> ConcurrentLoads::try_next() {
  if (taken_ >= n_) return std::nullopt;
  std::optional<Done> d = done_.try_recv();
  if (d) ++taken_;
  return d;
}

boost::asio::awaitable<std::vector<LoadOutcome>> run_loaders_concurrent(std::vector<LoaderHandle> loaders,
                                                                        std::uint64_t max_concurrency) {
  std::vector<LoadOutcome> result;
  if (loaders.empty()) co_return result;
  ConcurrentLoads loads(std::move(loaders), max_concurrency);
  const std::size_t n = loads.size();
  std::vector<std::optional<LoadOutcome>> slots(n);
  while (auto done = co_await loads.next()) {
    if (done->first < n) slots[done->first] = std::move(done->second);
  }
  result.reserve(n);
  for (auto& slot : slots) {
    result.push_back(slot ? std::move(*slot) : LoadOutcome(LoaderError::other("loader slot lost")));
  }
  co_return result;
}

}  // namespace qv::loaders
