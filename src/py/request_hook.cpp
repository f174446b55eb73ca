#include "py/request_hook.hpp"

#include <memory>
#include <string>
#include <utility>

#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/error.hpp"
#include "py/frame/json_conv.hpp"
#include "py/frame/pytool.hpp"
#include "rt/escape.hpp"
#include "trace/trace.hpp"

namespace qv::py {

namespace {

void warn(const char* message, std::string error) {
  trace::event(trace::Level::Warn, kProvidersTraceTarget, message, {{"error", std::move(error)}});
}

// The Python side of one call; the caller holds the lock. Throws only the
// rt::Escape of an exception that is no error.
void call_hook_locked(PyObject* fn, std::string_view model, const nlohmann::json& body) {
  const bool report = trace::enabled(trace::Level::Warn, kProvidersTraceTarget);
  Ref py_body;
  try {
    // json_to_py builds fresh objects: nothing the hook does reaches `body`.
    py_body = json_to_py(body);
  } catch (PyErr& e) {
    if (report) warn("on_request: failed to convert body to Python", py_err_to_string(std::move(e)));
    return;
  } catch (const std::exception& e) {
    if (report) warn("on_request: failed to convert body to Python", e.what());
    PyErr_Clear();
    return;
  }
  try {
    Ref name = str_from(model);
    Ref args = Ref::steal(must(PyTuple_Pack(2, name.get(), py_body.get())));
    // The result is released unexamined; only an awaited call's hook that
    // returns an awaitable has it run on the caller's loop first.
    Ref result = Ref::steal(PyObject_Call(fn, args.get(), nullptr));
    if (result && awaited_call() && detail::is_awaitable(result.get())) {
      try {
        result = await_if_awaitable(std::move(result));
      } catch (PyErr& e) {
        e.restore();
        result = Ref();
      }
    }
    if (!result) {
      PyErr err = PyErr::fetch();
      escape_unless_error(err);
      if (report) warn("on_request: Python callback raised", py_err_to_string(std::move(err)));
    }
  } catch (const rt::Escape&) {
    throw;
  } catch (PyErr& e) {
    if (report) warn("on_request: Python callback raised", py_err_to_string(std::move(e)));
  } catch (const std::exception& e) {
    if (report) warn("on_request: Python callback raised", e.what());
    PyErr_Clear();
  }
}

}  // namespace

http::OnRequestHook on_request_hook_from_py(PyObject* obj) {
  // One holder shared by every copy of the hook; the reference is released
  // (deferred when needed) with the last copy.
  auto holder = std::make_shared<const Ref>(Ref::borrow(obj));
  return http::make_request_hook([holder](std::string_view model, const nlohmann::json& body) {
    std::shared_ptr<const Ref> keep = holder;
    if (PythonCall::refused()) return;  // the interpreter is exiting: nothing to observe
    try {
      with_python([&] { call_hook_locked(keep->get(), model, body); });
    } catch (const qv::Error&) {
      // refused at the last moment: the request goes on unobserved
    }
  });
}

}  // namespace qv::py
