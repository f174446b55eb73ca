// quorvane.evaluators: LlmJudge, PairwiseEvaluator, PiiScrubber, the metric
// functions, run_eval and synthesize_eval_cases.
#pragma once

#include <memory>

#include "core/llm_judge.hpp"
#include "core/pairwise.hpp"
#include "core/pii.hpp"
#include "py/frame/cls.hpp"

namespace qv::py {

struct LlmJudgeObject {
  std::shared_ptr<const core::LlmJudge> judge;
};

template <>
ClassDef& class_def<LlmJudgeObject>();

struct PairwiseEvaluatorObject {
  std::shared_ptr<const core::PairwiseEvaluator> evaluator;
};

template <>
ClassDef& class_def<PairwiseEvaluatorObject>();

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
PyMethodDef* run_eval_def();
PyMethodDef* synthesize_eval_cases_def();

}  // namespace qv::py
