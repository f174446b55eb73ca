// An exception that no layer may turn into a failure of its own: user code
// in a callback asked to stop (an interrupt, a request to exit). Wrappers
// pass it on unchanged; the outermost caller rethrows `inner`.
#pragma once

#include <exception>
#include <utility>

namespace qv::rt {

// Deliberately no std::exception: a handler that reports failures by
// catching std::exception (a tool error text, a panicked task, a failed
// export) never sees it; only catch (...) does, and those rethrow.
struct Escape {
  explicit Escape(std::exception_ptr e) : inner(std::move(e)) {}
  std::exception_ptr inner;
};

// True when `e` holds an Escape.
inline bool is_escape(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const Escape&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace qv::rt
