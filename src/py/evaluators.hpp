// quorvane.evaluators: LlmJudge, PiiScrubber and the metric
// functions.
#pragma once

#include <memory>

#include "core/llm_judge.hpp"
#include "core/pii.hpp"
#include "py/frame/cls.hpp"

namespace qv::py {

struct LlmJudgeObject {
  std::shared_ptr<const core::LlmJudge> judge;
};

template <>
ClassDef& class_def<LlmJudgeObject>();

struct PiiScrubberObject {
  std::shared_ptr<const core::PiiScrubber> scrubber;
};

template <>
ClassDef& class_def<PiiScrubberObject>();

// A copy of the detector set of a PiiScrubber object (the compiled
// expressions shared); the wrong-class TypeError for anything else.
core::PiiScrubber pii_scrubber_from_py(PyObject* obj);

PyMethodDef* luhn_valid_def();
PyMethodDef* exact_match_def();
PyMethodDef* levenshtein_def();
PyMethodDef* regex_match_def();
PyMethodDef* contains_all_def();
PyMethodDef* contains_any_def();
PyMethodDef* json_validity_def();
PyMethodDef* embedding_cosine_def();
PyMethodDef* levenshtein_ratio_def();
PyMethodDef* exact_match_strict_def();
PyMethodDef* jaccard_similarity_def();
PyMethodDef* evaluate_trajectory_def();

}  // namespace qv::py
