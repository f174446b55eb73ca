// Argument matching against a signature and the conversion of single
// arguments, with the interpreter's usual wording for mismatches.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "py/frame/error.hpp"

namespace qv::py {

// A callable's parameters: all positional-or-keyword, the first `required`
// without a default.
class Signature {
 public:
  static constexpr std::size_t kMaxParams = 32;

  // `callable` is how errors name it: "OpenAIChat.__new__", "sum_as_string".
  Signature(const char* callable, std::initializer_list<const char*> names, std::size_t required);

  const char* callable() const noexcept { return callable_; }
  std::size_t size() const noexcept { return names_.size(); }
  const char* name(std::size_t i) const noexcept { return names_[i]; }

  class Args;
  // Matches positional and keyword arguments; throws TypeError on a missing,
  // surplus, unknown or doubly given argument.
  Args bind(PyObject* args, PyObject* kwargs) const;

 private:
  const char* callable_;
  std::vector<const char*> names_;
  std::size_t required_;
};

// The arguments of one call, matched to parameters (borrowed references,
// alive for the call).
class Signature::Args {
 public:
  // The argument for parameter `i`, or null when it was not given.
  PyObject* raw(std::size_t i) const noexcept { return slots_[i]; }
  bool given(std::size_t i) const noexcept { return slots_[i] != nullptr; }
  // Given and not None: a parameter whose default is None treats None as absent.
  bool present(std::size_t i) const noexcept { return slots_[i] != nullptr && slots_[i] != Py_None; }
  const char* name(std::size_t i) const noexcept { return sig_->name(i); }

  // Converts parameter `i` with `conv`; a TypeError from it is labelled with
  // the parameter's name.
  template <class Conv>
  auto convert(std::size_t i, Conv&& conv) const -> decltype(conv(static_cast<PyObject*>(nullptr))) {
    return convert_labelled(i, conv, &argument_error);
  }
  // As convert, but an absent (or None) argument gives std::nullopt.
  template <class Conv>
  auto convert_opt(std::size_t i, Conv&& conv) const
      -> std::optional<decltype(conv(static_cast<PyObject*>(nullptr)))> {
    if (!present(i)) return std::nullopt;
    return convert(i, std::forward<Conv>(conv));
  }

  // As convert and convert_opt for a secret (key, token, password, DSN): a
  // failure names the parameter but never carries the value, whose text an
  // encoding error would otherwise hold.
  template <class Conv>
  auto convert_secret(std::size_t i, Conv&& conv) const -> decltype(conv(static_cast<PyObject*>(nullptr))) {
    return convert_labelled(i, conv, &secret_argument_error);
  }
  template <class Conv>
  auto convert_secret_opt(std::size_t i, Conv&& conv) const
      -> std::optional<decltype(conv(static_cast<PyObject*>(nullptr)))> {
    if (!present(i)) return std::nullopt;
    return convert_secret(i, std::forward<Conv>(conv));
  }

  // The frame's labelling of a failed parameter conversion.
  static PyErr argument_error(const char* name, PyErr err);
  // The same for a secret: a TypeError as usual (its text names types only),
  // anything else as a ValueError naming the parameter and the error's type.
  static PyErr secret_argument_error(const char* name, PyErr err);

 private:
  friend class Signature;

  template <class Conv>
  auto convert_labelled(std::size_t i, Conv& conv, PyErr (*label)(const char*, PyErr)) const
      -> decltype(conv(static_cast<PyObject*>(nullptr))) {
    try {
      return conv(slots_[i]);
    } catch (PyErr& e) {
      throw label(sig_->name(i), std::move(e));
    }
  }

  const Signature* sig_ = nullptr;
  std::array<PyObject*, kMaxParams> slots_{};
};

// Parameter `i` as a list (or dict), subclasses accepted; otherwise the
// labelled wrong-class TypeError naming "PyList" (or "PyDict").
PyObject* list_arg(const Signature::Args& a, std::size_t i);
PyObject* dict_arg(const Signature::Args& a, std::size_t i);

// Single-value conversions (throw PyErr on failure).
std::string to_string(PyObject* obj);
// As to_string, borrowed: valid while `obj` lives (str objects are immutable,
// so it may be read with the interpreter lock released).
std::string_view to_string_view(PyObject* obj);
std::uint64_t to_u64(PyObject* obj);
std::int64_t to_i64(PyObject* obj);
std::uint32_t to_u32(PyObject* obj);
std::uint8_t to_u8(PyObject* obj);  // 0..255, else OverflowError
std::size_t to_usize(PyObject* obj);
double to_f64(PyObject* obj);
float to_f32(PyObject* obj);
bool to_bool(PyObject* obj);

// Python values from native ones (new references; an interpreter failure is
// the internal fault).
Ref str_from(std::string_view text);
Ref int_from(std::int64_t v);
Ref uint_from(std::uint64_t v);
Ref float_from(double v);
Ref bool_from(bool v);
Ref none();

}  // namespace qv::py
