// The one converter of Python chat-model objects to their native model.
// Every class whose objects stand for a chat model has one row in its
// ordered table (model_arg.cpp); areas that take a model argument call
// model_from_py and never test classes themselves.
#pragma once

#include "core/model.hpp"
#include "py/frame/python.hpp"

namespace qv::py {

// The shared model `obj` holds (the same handle, not a copy; for a provider
// on which with_retry / with_rate_limit ran, the wrapped one). Classes are
// tried in the table's order, subclasses included; a borrow conflict raises
// the borrow error; any other object raises ValueError "model must be ...".
// Needs the lock and never releases it.
core::ChatModelPtr model_from_py(PyObject* obj);

}  // namespace qv::py
