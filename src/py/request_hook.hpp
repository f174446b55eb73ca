// The request hook of the chat provider classes: a Python object shown every
// request body just before it is sent.
#pragma once

#include "http/service.hpp"
#include "py/frame/python.hpp"

namespace qv::py {

// Trace target of the hook's warnings.
inline constexpr const char* kProvidersTraceTarget = "quorvane::providers";

// A hook around `obj` (any object, callable or not; one new reference is
// kept). Each call takes the interpreter lock itself, calls
// obj(model, body_as_python) and ignores the result; a failure is only a
// WARN trace event. Needs the lock.
http::OnRequestHook on_request_hook_from_py(PyObject* obj);

}  // namespace qv::py
