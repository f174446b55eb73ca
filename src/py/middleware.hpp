// quorvane.middleware: middleware objects, the chain that collects them and
// MiddlewareChat, which is used as a model wherever one is accepted.
#pragma once

#include <string>

#include "core/middleware.hpp"
#include "py/frame/cls.hpp"

namespace qv::py {

struct LoggingMiddlewareObject {
  core::MiddlewarePtr middleware;
};
struct SystemPromptMiddlewareObject {
  std::string prompt;  // for the repr
  core::MiddlewarePtr middleware;
};
struct MessageWindowMiddlewareObject {
  std::uint64_t keep_last;  // as given (the native window keeps at least one)
  core::MiddlewarePtr middleware;
};
struct MiddlewareChainObject {
  core::MiddlewareChain chain;
};
struct MiddlewareChatObject {
  core::ChatModelPtr inner;  // the MiddlewareChatModel
};

template <>
ClassDef& class_def<MiddlewareChainObject>();
template <>
ClassDef& class_def<MiddlewareChatObject>();
template <>
ClassDef& class_def<LoggingMiddlewareObject>();
template <>
ClassDef& class_def<MessageWindowMiddlewareObject>();
template <>
ClassDef& class_def<SystemPromptMiddlewareObject>();

}  // namespace qv::py
