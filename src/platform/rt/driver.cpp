#include "rt/driver.hpp"

#include <boost/asio/post.hpp>

namespace qv::rt::detail {

namespace {
thread_local Driver* t_driver = nullptr;
}  // namespace

Driver* current_driver() noexcept { return t_driver; }

DriverScope::DriverScope(Driver* d) noexcept : saved_(t_driver) { t_driver = d; }
DriverScope::~DriverScope() { t_driver = saved_; }

void Driver::offer(std::shared_ptr<BlockingJob> job) {
  std::lock_guard lk(mu_);
  if (!ctx_) return;
  asio::post(*ctx_, [self = shared_from_this(), job = std::move(job)] {
    {
      std::lock_guard lk(self->mu_);
      if (!self->ctx_) return;
    }
    run_if_unclaimed(job);
  });
}

void Driver::retire() {
  std::lock_guard lk(mu_);
  ctx_ = nullptr;
}

asio::any_io_executor mark_with_current_driver(asio::any_io_executor ex) {
  Driver* d = t_driver;
  if (!d) return ex;
  return MarkedExecutor(std::move(ex), d->shared_from_this());
}

}  // namespace qv::rt::detail
