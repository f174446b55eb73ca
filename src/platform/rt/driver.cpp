#include "rt/driver.hpp"

#include <boost/asio/post.hpp>

namespace qv::rt {

namespace {
thread_local std::shared_ptr<const Carried> t_carried;
}  // namespace

const std::shared_ptr<const Carried>& carried() noexcept { return t_carried; }

CarriedScope::CarriedScope(std::shared_ptr<const Carried> value) noexcept : saved_(std::move(t_carried)) {
  t_carried = std::move(value);
}
CarriedScope::~CarriedScope() { t_carried = std::move(saved_); }

}  // namespace qv::rt

namespace qv::rt::detail {

namespace {
thread_local Driver* t_driver = nullptr;
thread_local Inline t_inline = Inline::Forbid;  // Allow, Forbid or Deadline
// Under Deadline: the waits the deadlines around the running handler hold.
thread_local std::size_t t_excuse = DeadlineExcuse::kNone;
std::atomic<IdleWork*> g_idle_work{nullptr};
}  // namespace

void set_idle_work(IdleWork* work) noexcept { g_idle_work.store(work, std::memory_order_release); }
IdleWork* idle_work() noexcept { return g_idle_work.load(std::memory_order_acquire); }

Driver* current_driver() noexcept { return t_driver; }

DriverScope::DriverScope(Driver* d) noexcept : saved_(t_driver) { t_driver = d; }
DriverScope::~DriverScope() { t_driver = saved_; }

bool inline_allowed() noexcept { return t_inline == Inline::Allow && t_driver != nullptr && t_driver->alone(); }

bool inline_forbidden() noexcept { return t_inline == Inline::Forbid; }

bool holding_allowed() noexcept {
  return t_inline == Inline::Deadline && t_driver != nullptr && t_excuse != DeadlineExcuse::kNone &&
         t_driver->alone_but(t_excuse);
}

void note_deadline_caller(DeadlineExcuse& excuse) noexcept {
  Driver* d = t_driver;
  if (!d) return;
  std::size_t outer = 0;
  if (t_inline == Inline::Deadline && t_excuse != DeadlineExcuse::kNone)
    outer = t_excuse;
  else if (t_inline != Inline::Allow)
    return;
  if (!d->alone_but(outer)) return;
  excuse.caller_alone = true;
  excuse.outer = outer;
  excuse.before = d->tracked();
}

void deadline_started(DeadlineExcuse& excuse) noexcept {
  // Nothing else ran since the caller was alone: what came since is the
  // deadline's own.
  std::size_t waits = DeadlineExcuse::kNone;
  if (Driver* d = t_driver; d && excuse.caller_alone) {
    const std::size_t now = d->tracked();
    waits = excuse.outer + (now > excuse.before ? now - excuse.before : 0);
  }
  excuse.waits.store(waits, std::memory_order_relaxed);
  t_excuse = waits;
}

InlineScope::InlineScope(Inline mode, const DeadlineExcuse* excuse) noexcept
    : saved_(t_inline), saved_excuse_(t_excuse), set_(mode != Inline::Keep) {
  if (!set_) return;
  // A deadline's op is no more than what runs it: under Forbid it stays so.
  t_inline = mode == Inline::Deadline && saved_ == Inline::Forbid ? Inline::Forbid : mode;
  if (mode == Inline::Deadline)
    t_excuse = excuse ? excuse->waits.load(std::memory_order_relaxed) : DeadlineExcuse::kNone;
}
InlineScope::~InlineScope() {
  if (!set_) return;
  t_inline = saved_;
  t_excuse = saved_excuse_;
}

void Driver::offer(std::shared_ptr<BlockingJob> job) {
  std::lock_guard lk(mu_);
  if (!ctx_) return;
  // Counted like any handler: a thread doing idle work comes back for it,
  // and while it waits the operation is not alone, so the running handler's
  // next job queues behind it instead of running first (the pool is full
  // here: this job may be what its threads wait for).
  if (load_) load_->queued.fetch_add(1, std::memory_order_seq_cst);
  asio::post(*ctx_, [self = shared_from_this(), job = std::move(job)] {
    if (self->load_) self->load_->queued.fetch_sub(1, std::memory_order_relaxed);
    {
      std::lock_guard lk(self->mu_);
      if (!self->ctx_) return;
    }
    run_if_unclaimed(job);
  });
  if (load_) wake_if_idle(*load_);
}

void Driver::retire() {
  std::lock_guard lk(mu_);
  ctx_ = nullptr;
}

asio::any_io_executor mark_with_current_driver(asio::any_io_executor ex) {
  Driver* d = t_driver;
  const std::shared_ptr<const Carried>& c = carried();
  if (!d && !c) return ex;
  return RoutedExecutor(std::move(ex), d ? d->shared_from_this() : nullptr, Inline::Keep, nullptr, nullptr, c);
}

asio::any_io_executor without_inline(asio::any_io_executor ex) {
  return RoutedExecutor(std::move(ex), nullptr, Inline::Forbid, nullptr, nullptr, carried());
}

asio::any_io_executor under_deadline(asio::any_io_executor ex, std::shared_ptr<const DeadlineExcuse> excuse) {
  return RoutedExecutor(std::move(ex), nullptr, Inline::Deadline, nullptr, std::move(excuse), carried());
}

asio::any_io_executor carrying(asio::any_io_executor ex, std::shared_ptr<const Carried> value) {
  if (!value) value = carried();
  if (!value) return ex;
  return RoutedExecutor(std::move(ex), nullptr, Inline::Keep, nullptr, nullptr, std::move(value));
}

}  // namespace qv::rt::detail
