// What kind of runtime thread the calling thread is (internal).
#pragma once

namespace qv::rt::thread_role {

enum class Role { None, Worker, Blocking };

// Marks the calling thread and names it after the runtime.
void set(Role role, void* runtime = nullptr) noexcept;
Role current() noexcept;
// The runtime a worker thread serves (null elsewhere).
void* runtime() noexcept;
// In a forked child the calling thread is no runtime thread any more.
void reset_after_fork() noexcept;

}  // namespace qv::rt::thread_role
