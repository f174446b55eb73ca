// quorvane.evaluators: the PiiScrubber class.
#pragma once

#include <memory>

#include "core/pii.hpp"
#include "py/frame/cls.hpp"

namespace qv::py {

struct PiiScrubberObject {
  std::shared_ptr<const core::PiiScrubber> scrubber;
};

template <>
ClassDef& class_def<PiiScrubberObject>();

// A copy of the detector set of a PiiScrubber object (the compiled
// expressions shared); the wrong-class TypeError for anything else.
core::PiiScrubber pii_scrubber_from_py(PyObject* obj);

}  // namespace qv::py
