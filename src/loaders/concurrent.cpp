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

ConcurrentLoads::ConcurrentLoads(std::vector<LoaderHandle> loaders, std::uint64_t max_concurrency)
    : n_(loaders.size()) {
  if (loaders.empty()) return;
  // More permits than loaders change nothing; capping keeps a huge limit
  // from reaching the semaphore's own bound.
  rt::Semaphore semaphore(std::max<std::uint64_t>(1, std::min<std::uint64_t>(max_concurrency, n_)));
  for (std::size_t i = 0; i < n_; ++i) tasks_.spawn(load_one_with_permit(i, std::move(loaders[i]), semaphore));
}

std::optional<ConcurrentLoads::Done> ConcurrentLoads::take(std::optional<rt::Joined<Done>> joined) {
  if (!joined) return std::nullopt;
  if (joined->ok()) return std::move(joined->value());
  const std::string why = joined->failure() ? joined->failure()->describe() : joined->error()->display();
  // Tasks are spawned in input order, so the spawn index is the position.
  return Done{joined->index, LoaderError::other("loader join: " + why)};
}

boost::asio::awaitable<std::optional<ConcurrentLoads::Done>> ConcurrentLoads::next() {
  auto wait = tasks_.join_next();
  std::optional<rt::Joined<Done>> joined = co_await std::move(wait);
  co_return take(std::move(joined));
}

std::optional<ConcurrentLoads::Done> ConcurrentLoads::try_next() { return take(tasks_.try_join_next()); }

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
