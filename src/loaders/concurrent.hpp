// Many loaders at once on the shared runtime: loads on the blocking pool, at
// most a fixed number in flight, outcomes kept by position.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "loaders/loader.hpp"
#include "rt/semaphore.hpp"
#include "rt/task_set.hpp"
#include "rt/unbounded.hpp"

namespace qv::loaders {

using LoadOutcome = std::variant<std::vector<Document>, LoaderError>;

// Waits for a permit, runs the load on the blocking pool, gives the permit
// back, and delivers (position, outcome). A fault inside load becomes
// "loader task panicked: {}"; only a pool that cannot start a thread makes
// the task itself fail.
boost::asio::awaitable<std::pair<std::uint64_t, LoadOutcome>> load_one_with_permit(std::uint64_t position,
                                                                                    LoaderHandle loader,
                                                                                    rt::Semaphore semaphore);

// Loads started at once, their outcomes taken as each completes: a caller can
// use the first documents while later loads still run. At most
// max(1, min(max_concurrency, loaders)) run at once: that many jobs on the
// blocking pool, each taking the next load nobody has taken until none is
// left, so a load costs no hop of its own. Releasing it stops the loads not
// yet started. Should no job be able to run, every load nobody took yields
// its position with "loader join: {}".
class ConcurrentLoads {
 public:
  using Done = std::pair<std::uint64_t, LoadOutcome>;
  // Runs on the pool thread that made a load's documents, before its outcome
  // is delivered: work on them that need not wait for the caller. A throw
  // makes the outcome "loader task panicked: {}".
  using Finish = std::function<void(std::uint64_t position, std::vector<Document>& docs)>;
  ConcurrentLoads(std::vector<LoaderHandle> loaders, std::uint64_t max_concurrency, Finish finish = {});
  ~ConcurrentLoads();
  ConcurrentLoads(ConcurrentLoads&&) = delete;

  std::size_t size() const noexcept { return n_; }
  // The next finished load, waiting for one; nullopt once all were taken.
  boost::asio::awaitable<std::optional<Done>> next();
  // A finished load without waiting.
  std::optional<Done> try_next();

  struct Queue;

 private:
  std::size_t n_;
  std::size_t taken_ = 0;
  std::shared_ptr<Queue> queue_;
  rt::UnboundedReceiver<Done> done_;
  rt::TaskSet<void> jobs_;
};

// One outcome per loader, in input order. Runs at most
// max(1, min(max_concurrency, loaders)) loads at once. A task that ends
// without delivering fills its own position with "loader join: {}".
boost::asio::awaitable<std::vector<LoadOutcome>> run_loaders_concurrent(std::vector<LoaderHandle> loaders,
                                                                        std::uint64_t max_concurrency);

}  // namespace qv::loaders
