// quorvane.tracing: installing and shutting down trace export.
#pragma once

#include "py/frame/cls.hpp"

namespace qv::py {

PyMethodDef* init_otlp_def();
PyMethodDef* init_stdout_def();
PyMethodDef* init_langsmith_def();
PyMethodDef* init_otlp_http_def();
PyMethodDef* tracing_shutdown_def();

}  // namespace qv::py
