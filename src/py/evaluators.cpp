// quorvane.evaluators: PiiScrubber. Scrubbing runs on the calling thread
// with the interpreter lock held; it never waits.
#include "py/evaluators.hpp"

#include <fmt/format.h>

#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"

namespace qv::py {

namespace {

constexpr const char* kModule = "quorvane.evaluators";

// (kind, pattern) pairs from a list or tuple of 2-tuples of str.
std::vector<std::pair<std::string, std::string>> extra_patterns_from_py(PyObject* obj) {
  if (!PyList_Check(obj) && !PyTuple_Check(obj))
    throw PyErr::wrong_class(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "PySequence");
  Ref seq = Ref::checked(PySequence_Tuple(obj));
  std::vector<std::pair<std::string, std::string>> out;
  const Py_ssize_t n = PyTuple_Size(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto [kind, pattern] = tuple2_items(PyTuple_GetItem(seq.get(), i));
    std::string k = to_string(kind);
    out.emplace_back(std::move(k), to_string(pattern));
  }
  return out;
}

Ref pii_scrubber_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("PiiScrubber.__new__", {"extra_patterns", "only_custom", "validate_luhn"}, 0);
  auto a = sig.bind(args, kwargs);
  auto extra = a.convert_opt(0, extra_patterns_from_py);
  const bool only_custom = a.given(1) ? a.convert(1, to_bool) : false;
  const bool validate_luhn = a.given(2) ? a.convert(2, to_bool) : true;
  core::PiiScrubber scrubber = only_custom ? core::PiiScrubber{} : core::pii_scrubber_new();
  scrubber.validate_luhn = validate_luhn;
  if (extra) {
    for (auto& [kind, pattern] : *extra) {
      try {
        scrubber.detectors.push_back(core::pii_detector(std::move(kind), pattern));
      } catch (const text::RegexError& e) {
        throw_value_error(fmt::format("invalid regex `{}`: {}", pattern, e.what()));
      }
    }
  }
  return init_class_object(PiiScrubberObject{std::make_shared<const core::PiiScrubber>(std::move(scrubber))}, type);
}

Ref pii_scrubber_scrub(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("PiiScrubber.scrub", {"text"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<PiiScrubberObject>(self);
  const std::string text = a.convert(0, to_string);
  core::PiiScrubResult result = core::pii_scrub(*me->scrubber, text);
  Ref out = new_dict();
  dict_set_str(out.get(), "scrubbed", result.scrubbed);
  Ref list = new_list();
  for (const auto& r : result.replacements) {
    Ref item = new_dict();
    dict_set_str(item.get(), "kind", r.kind);
    dict_set_str(item.get(), "original", r.original);
    dict_set_str(item.get(), "redacted", r.redacted);
    dict_set_u64(item.get(), "start", r.start);
    list_append(list.get(), item.get());
  }
  dict_set(out.get(), "replacements", std::move(list));
  return out;
}

constexpr const char* kPiiScrubberDoc =
    "PII scrubber. Detects emails, phones, SSNs, credit cards (Luhn-validated),\n"
    "AWS access keys, JWTs and IPv4/IPv6 addresses, and replaces each finding\n"
    "with a `<KIND>` token such as `<EMAIL>`. `scrub(text)` returns the scrubbed\n"
    "text and one `{kind, original, redacted, start}` record per replacement\n"
    "for audit logging (`start` is a byte offset into the input).\n"
    "\n"
    "`validate_luhn=False` masks every sequence of 13 to 19 digits as a credit\n"
    "card. `extra_patterns` adds `(kind, regex)` detectors after the built-in\n"
    "ones; `only_custom=True` uses the extra patterns alone.";

}  // namespace

core::PiiScrubber pii_scrubber_from_py(PyObject* obj) { return *borrow_ref<PiiScrubberObject>(obj)->scrubber; }

template <>
ClassDef& class_def<PiiScrubberObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<PiiScrubberObject>("PiiScrubber", kModule,
                                               "(extra_patterns=None, only_custom=False, validate_luhn=True)",
                                               kPiiScrubberDoc);
    c.slots = {slot_new<pii_scrubber_new>()};
    c.methods = {method<pii_scrubber_scrub>("scrub", "scrub($self, text)\n--\n\n")};
    return c;
  }();
  return d;
}

}  // namespace qv::py
