// The package's contents: one table of submodules, each with its entries in
// the order they are added. An area joins the table when its classes and
// functions exist.
#pragma once

#include <vector>

#include "py/frame/cls.hpp"

namespace qv::py {

struct Entry {
  enum class Kind { Class, Function, Constant };
  Kind kind;
  ClassDef& (*cls)() = nullptr;     // Class
  PyMethodDef* (*fn)() = nullptr;   // Function: a static definition
  const char* name = nullptr;       // Constant
  const char* value = nullptr;      // Constant
};

inline Entry class_entry(ClassDef& (*cls)()) { return {Entry::Kind::Class, cls, nullptr, nullptr, nullptr}; }
inline Entry function_entry(PyMethodDef* (*fn)()) { return {Entry::Kind::Function, nullptr, fn, nullptr, nullptr}; }
inline Entry constant_entry(const char* name, const char* value) {
  return {Entry::Kind::Constant, nullptr, nullptr, name, value};
}

struct Submodule {
  const char* name;
  std::vector<Entry> entries;
};

// The twenty submodules in creation order.
const std::vector<Submodule>& package_table();

}  // namespace qv::py
