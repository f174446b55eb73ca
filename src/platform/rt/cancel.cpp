#include "rt/cancel.hpp"

#include <vector>

#include "error/error.hpp"
#include "rt/wait.hpp"

namespace qv::rt {

namespace detail {

class CancelState final : public WaitOwner {
 public:
  bool cancelled = false;
  std::vector<std::weak_ptr<CancelState>> children;
  std::vector<std::shared_ptr<Parked>> waiters;

  void unlink(Parked& p) override {
    std::erase_if(waiters, [&](auto& w) { return w.get() == &p; });
  }

  void cancel() {
    std::vector<std::weak_ptr<CancelState>> kids;
    {
      std::lock_guard lk(mu);
      if (cancelled) return;
      cancelled = true;
      for (auto& w : waiters) fire(*w);
      waiters.clear();
      kids.swap(children);
    }
    for (auto& k : kids) {
      if (auto c = k.lock()) c->cancel();
    }
  }
};

}  // namespace detail

namespace {
thread_local const CancelToken* t_stop = nullptr;
}

StopScope::StopScope(CancelToken token) noexcept : token_(std::move(token)), saved_(t_stop) { t_stop = &token_; }

StopScope::~StopScope() { t_stop = saved_; }

const CancelToken* current_stop() noexcept { return t_stop; }

CancelToken::CancelToken() : state_(std::make_shared<detail::CancelState>()) {}

void CancelToken::cancel() const { state_->cancel(); }

bool CancelToken::is_cancelled() const {
  std::lock_guard lk(state_->mu);
  return state_->cancelled;
}

CancelToken CancelToken::child() const {
  auto c = std::make_shared<detail::CancelState>();
  {
    std::lock_guard lk(state_->mu);
    if (!state_->cancelled) {
      std::erase_if(state_->children, [](auto& w) { return w.expired(); });
      state_->children.push_back(c);
      return CancelToken(c);
    }
  }
  c->cancelled = true;
  return CancelToken(c);
}

asio::awaitable<void> CancelToken::wait_on(std::shared_ptr<detail::CancelState> s) {
  auto node = std::make_shared<detail::Parked>();
  co_await detail::park(s, node, [&] {
    if (s->cancelled) return true;
    s->waiters.push_back(node);
    return false;
  });
}

void CancelToken::throw_if_cancelled() const {
  if (is_cancelled()) throw qv::Error::cancelled();
}

}  // namespace qv::rt
