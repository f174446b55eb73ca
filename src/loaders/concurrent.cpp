#include "loaders/concurrent.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/error.hpp"
#include "rt/blocking.hpp"
#include "rt/task_set.hpp"

namespace qv::loaders {

namespace {

// Runs on a pool thread; every failure of the load itself becomes an outcome
// here, so what the pool rethrows can only be its own.
LoadOutcome run_load(const LoaderHandle& loader, std::uint64_t position) {
  try {
    return loader->load();
  } catch (const LoaderError& e) {
    return e;
  } catch (const std::exception& e) {
    return LoaderError::other(
        fmt::format("loader task panicked: job for loader {} panicked with message {:?}", position, e.what()));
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

boost::asio::awaitable<std::vector<LoadOutcome>> run_loaders_concurrent(std::vector<LoaderHandle> loaders,
                                                                        std::uint64_t max_concurrency) {
  std::vector<LoadOutcome> result;
  if (loaders.empty()) co_return result;
  const std::size_t n = loaders.size();
  // More permits than loaders change nothing; capping keeps a huge limit
  // from reaching the semaphore's own bound.
  rt::Semaphore semaphore(std::max<std::uint64_t>(1, std::min<std::uint64_t>(max_concurrency, n)));
  rt::TaskSet<std::pair<std::uint64_t, LoadOutcome>> tasks;
  for (std::size_t i = 0; i < n; ++i) tasks.spawn(load_one_with_permit(i, std::move(loaders[i]), semaphore));
  std::vector<std::optional<LoadOutcome>> slots(n);
  while (auto joined = co_await tasks.join_next()) {
    if (joined->ok()) {
      auto& [position, outcome] = joined->value();
      slots[position] = std::move(outcome);
      continue;
    }
    const std::string why = joined->failure() ? joined->failure()->describe() : joined->error()->display();
    // Tasks are spawned in input order, so the spawn index is the position.
    if (joined->index < n) slots[joined->index] = LoaderError::other("loader join: " + why);
  }
  result.reserve(n);
  for (auto& slot : slots) {
    result.push_back(slot ? std::move(*slot) : LoadOutcome(LoaderError::other("loader slot lost")));
  }
  co_return result;
}

}  // namespace qv::loaders
