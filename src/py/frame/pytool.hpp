// A Python callable as a shared tool, and the text a Python exception becomes
// wherever a Python failure turns into a shared error.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/tool.hpp"
#include "py/frame/error.hpp"

namespace qv::py {

// A str's text as UTF-8, lone surrogates replaced by U+FFFD. Needs the lock.
std::string lossy_utf8(PyObject* str);

// "QualName: message" of a Python exception; "attempted to fetch exception
// but none was set" when none is pending. Needs the lock.
std::string py_err_to_string(PyErr err);

// Runs a Python call's result to completion when it is awaitable: with
// asyncio.run on this thread, or on a helper thread with its own loop when
// this thread's loop is already running. Needs the lock; returns the value.
Ref await_if_awaitable(Ref result);

// The tool behind FunctionTool: calls `func` with the arguments as keyword
// arguments (a JSON object) or as its one positional argument (anything
// else), on the blocking pool with the interpreter lock.
class PythonFunctionTool final : public core::Tool, public std::enable_shared_from_this<PythonFunctionTool> {
 public:
  PythonFunctionTool(std::string name, std::string description, nlohmann::json parameters, Ref func)
      : name_(std::move(name)), description_(std::move(description)), parameters_(std::move(parameters)),
        func_(std::move(func)) {}

  core::ToolSchema schema() const override { return {name_, description_, parameters_}; }
  boost::asio::awaitable<nlohmann::json> call(nlohmann::json arguments) const override;

  // The call itself, with the interpreter lock held by the caller.
  nlohmann::json call_locked(const nlohmann::json& arguments) const;
  PyObject* func() const noexcept { return func_.get(); }

 private:
  std::string name_;
  std::string description_;
  nlohmann::json parameters_;
  Ref func_;
};

// The given name (even ""), else func.__name__ when it is a str, else nothing.
std::optional<std::string> callable_name_or_default(std::optional<std::string> name, PyObject* func);

// The value under "type" of a JSON object, when there is one.
const nlohmann::json* lookup_type_key(const nlohmann::json& object);

}  // namespace qv::py
