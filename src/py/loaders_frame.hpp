// The frame every loader class of quorvane.loaders shares: the load()
// trampoline, the argument helpers and the class table row.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/document.hpp"
#include "loaders/error.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/cls.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "rt/blocking.hpp"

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

// What a load made, or the LoaderError it threw.
template <class R>
using LoadOutcomeOf = std::variant<R, loaders::LoaderError>;

// `load` as a blocking job: the sync method runs it on the caller's thread
// with the lock released, its twin on the blocking pool. `load` must own
// what it reads, since a cancelled twin leaves a started load to finish.
template <class F>
auto blocking_load(F load) -> boost::asio::awaitable<LoadOutcomeOf<std::invoke_result_t<F&>>> {
  using Out = LoadOutcomeOf<std::invoke_result_t<F&>>;
  auto job = [load = std::move(load)]() mutable -> Out {
    try {
      return Out(std::in_place_index<0>, load());
    } catch (const loaders::LoaderError& e) {
      return Out(std::in_place_index<1>, e);
    }
  };
  auto run = rt::blocking(std::move(job));
  co_return co_await std::move(run);
}

// The loaded value; a LoaderError raises RuntimeError with its text.
template <class R>
R& loaded_or_raise(LoadOutcomeOf<R>& outcome) {
  if (auto* e = std::get_if<loaders::LoaderError>(&outcome)) throw_error(PyExc_RuntimeError, e->display());
  return std::get<0>(outcome);
}

// The loader of `me`, copied for a job that may outlive the call.
template <class T, class Borrow>
auto loader_copy(const Borrow& me) {
  return std::make_shared<const decltype(T::loader)>(me->loader);
}

// The load frame of every loader class: a shared borrow, the native load as
// a blocking job, documents converted, a LoaderError as RuntimeError.
template <class T>
Call load_body(PyObject* self) {
  auto me = borrow_ref<T>(self);
  auto op = blocking_load([loader = loader_copy<T>(me)] { return loader->load(); });
  return Call::wait(std::move(op),
                    [](LoadOutcomeOf<std::vector<core::Document>>& outcome) {
                      return scored_documents_to_py(std::move(loaded_or_raise(outcome)));
                    })
      .keep(std::move(me));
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
  c.methods = {waiting_noargs<load_body<T>>("load", kLoadDoc)};
  return c;
}

}  // namespace qv::py
