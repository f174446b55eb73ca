#include "rt/thread_role.hpp"

#include <pthread.h>

#include "rt/runtime.hpp"

namespace qv::rt::thread_role {

namespace {
thread_local Role tl_role = Role::None;
thread_local void* tl_runtime = nullptr;
}  // namespace

void set(Role role, void* rt) noexcept {
  tl_role = role;
  tl_runtime = rt;
  if (role != Role::None) pthread_setname_np(pthread_self(), kThreadName);
}

Role current() noexcept { return tl_role; }

void* runtime() noexcept { return tl_runtime; }

void reset_after_fork() noexcept {
  tl_role = Role::None;
  tl_runtime = nullptr;
}

}  // namespace qv::rt::thread_role
