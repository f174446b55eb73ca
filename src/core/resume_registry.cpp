#include "core/resume_registry.hpp"

#include <exception>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "rt/oneshot.hpp"
#include "sync/fork_lock.hpp"

namespace qv::core {

struct ResumeWaiter::State {
  rt::OneshotReceiver<nlohmann::json> receiver;
};

ResumeWaiter::~ResumeWaiter() = default;

asio::awaitable<std::optional<nlohmann::json>> ResumeWaiter::wait() {
  if (!state_) co_return std::nullopt;
  co_return co_await state_->receiver.recv();
}

struct ResumeRegistry::Impl {
  mutable sync::Mutex mu;
  // Set when something other than an expected failure escapes while the lock
  // is held; from then on the map is not trusted.
  mutable bool poisoned = false;
  std::map<std::string, rt::OneshotSender<nlohmann::json>, std::less<>> pending;
};

namespace {

// Holds the lock and poisons the registry when unwinding through it.
class Locked {
 public:
  Locked(sync::Mutex& mu, bool& poisoned) : lock_(mu), poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  ~Locked() {
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }
  bool poisoned() const { return poisoned_; }

 private:
  std::lock_guard<sync::Mutex> lock_;
  bool& poisoned_;
  int exceptions_;
};

}  // namespace

ResumeRegistry::ResumeRegistry() : impl_(std::make_unique<Impl>()) {}
ResumeRegistry::~ResumeRegistry() = default;

ResumeWaiter ResumeRegistry::register_(std::string_view thread_id) {
  // Errors are decided under the lock but thrown after it is released, so
  // that an expected failure never poisons the registry.
  bool poisoned = false, duplicate = false;
  std::shared_ptr<ResumeWaiter::State> state;
  {
    Locked lock(impl_->mu, impl_->poisoned);
    if (lock.poisoned()) {
      poisoned = true;
    } else if (impl_->pending.find(thread_id) != impl_->pending.end()) {
      duplicate = true;
    } else {
      auto [tx, rx] = rt::oneshot<nlohmann::json>();
      state = std::make_shared<ResumeWaiter::State>(ResumeWaiter::State{std::move(rx)});
      impl_->pending.emplace(std::string(thread_id), std::move(tx));
    }
  }
  if (poisoned) throw qv::Error::other("resume registry poisoned");
  if (duplicate) throw qv::Error::other(fmt::format("thread `{}` is already pending a resume", thread_id));
  return ResumeWaiter(std::move(state));
}

void ResumeRegistry::resume(std::string_view thread_id, nlohmann::json value) {
  bool poisoned = false, missing = false;
  {
    Locked lock(impl_->mu, impl_->poisoned);
    if (lock.poisoned()) {
      poisoned = true;
    } else if (auto it = impl_->pending.find(thread_id); it == impl_->pending.end()) {
      missing = true;
    } else {
      auto sender = std::move(it->second);
      impl_->pending.erase(it);
      // A receiver already dropped makes send() discard the value; that is
      // still a successful resume.
      sender.send(std::move(value));
    }
  }
  if (poisoned) throw qv::Error::other("resume registry poisoned");
  if (missing) throw qv::Error::other(fmt::format("no pending resume for `{}`", thread_id));
}

bool ResumeRegistry::cancel(std::string_view thread_id) {
  rt::OneshotSender<nlohmann::json> removed;
  {
    Locked lock(impl_->mu, impl_->poisoned);
    if (lock.poisoned()) return false;
    auto it = impl_->pending.find(thread_id);
    if (it == impl_->pending.end()) return false;
    removed = std::move(it->second);
    impl_->pending.erase(it);
  }
  // `removed` closes the channel here, after the lock is released.
  return true;
}

std::size_t ResumeRegistry::pending_count() const {
  Locked lock(impl_->mu, impl_->poisoned);
  return lock.poisoned() ? 0 : impl_->pending.size();
}

std::vector<std::string> ResumeRegistry::pending_ids() const {
  Locked lock(impl_->mu, impl_->poisoned);
  std::vector<std::string> ids;
  if (lock.poisoned()) return ids;
  ids.reserve(impl_->pending.size());
  for (const auto& [id, sender] : impl_->pending) ids.push_back(id);
  return ids;
}

}  // namespace qv::core
