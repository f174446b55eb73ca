// The frame every loader class of quorvane.loaders shares: the load()
// trampoline, the argument helpers and the class table row.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/document.hpp"
#include "loaders/error.hpp"
#include "py/frame/args.hpp"
#include "py/frame/cls.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"

namespace qv::py {

inline constexpr const char* kModule = "quorvane.loaders";
inline constexpr const char* kLoadDoc =
    "load($self)\n--\n\n"
    "Read or fetch everything the loader names and return it at once.\n"
    "\n"
    "Returns:\n"
    "    List of document dicts (`content`, `metadata`, and `id` where the\n"
    "    source gives one); metadata values are str.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: reading, fetching or decoding failed; nothing is returned.";

// Runs `load` with the lock released; a LoaderError raises RuntimeError.
template <class F>
auto unlocked_load(F&& load) -> decltype(load()) {
  std::optional<decltype(load())> out;
  std::optional<loaders::LoaderError> failure;
  {
    GilRelease unlocked;
    try {
      out.emplace(load());
    } catch (const loaders::LoaderError& e) {
      failure = e;
    }
  }
  if (failure) throw_error(PyExc_RuntimeError, failure->display());
  return std::move(*out);
}

// The load frame of every loader class: a shared borrow, the native load with
// the lock released, documents converted, a LoaderError as RuntimeError.
template <class T>
Ref load_body(PyObject* self) {
  auto me = borrow_ref<T>(self);
  return scored_documents_to_py(unlocked_load([&] { return me->loader.load(); }));
}

// Named apart from the providers' timeout argument (milliseconds): two
// functions of one name and parameters are one symbol to the linker, and a
// call the compiler did not inline got the other one's value.
inline std::chrono::seconds loader_timeout_arg(const Signature::Args& a, std::size_t i) {
  const std::uint64_t s = a.given(i) ? a.convert(i, to_u64) : 30;
  // About three years: beyond any real wait, and deadlines in nanoseconds
  // stay in range.
  return std::chrono::seconds(std::min<std::uint64_t>(s, 100'000'000));
}

// A cap shown as "...": left out gives `fallback`, None gives no cap.
inline std::optional<std::uint64_t> cap_arg(const Signature::Args& a, std::size_t i,
                                            std::optional<std::uint64_t> fallback) {
  if (!a.given(i)) return fallback;
  return a.convert_opt(i, to_u64);
}

template <class T>
ClassDef loader_class(const char* name, const char* signature, const char* doc, PyType_Slot new_slot) {
  ClassDef c = make_class<T>(name, kModule, signature, doc);
  c.slots = {new_slot};
  c.methods = {method_noargs<load_body<T>>("load", kLoadDoc)};
  return c;
}

}  // namespace qv::py
