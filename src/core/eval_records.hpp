// Records of the evaluation harness and the case synthesiser, with their
// JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::core {

// One evaluation case.
struct SynthCase {
  std::string input;
  std::optional<std::string> expected;
  bool operator==(const SynthCase&) const = default;
};

// The synthesiser's reply.
struct SynthBatch {
  std::vector<SynthCase> cases;
  bool operator==(const SynthBatch&) const = default;
};

// The outcome of one case.
struct EvalCaseResult {
  std::string input;
  std::optional<std::string> expected;
  std::optional<std::string> output;
  nlohmann::json scores = nlohmann::json::object();  // scorer name -> result
  std::optional<std::string> error;                  // set when the case failed
  nlohmann::json metadata;                           // null when none
};

struct EvalAggregate {
  std::uint64_t n_cases = 0;
  std::uint64_t n_errors = 0;
  nlohmann::json means = nlohmann::json::object();  // scorer name -> mean
};

struct EvalReport {
  std::vector<EvalCaseResult> per_case;
  EvalAggregate aggregate;
};

// Compact text: {"per_case":[{"input","expected"(or null),"output"(or null),
// "scores","error"(only when set),"metadata"}...],"aggregate":{"n_cases",
// "n_errors","means"}}.
std::string eval_report_to_json(const EvalReport& report);

// {"input":...} plus "expected" only when set.
std::string synth_case_to_json(const SynthCase& c);

// Reads a batch from an object {"cases":[...]} or an array [[...]]; cases
// from objects {"input","expected"} or arrays [input, expected?]. Throws
// qv::Error::serialization(message) at the first error; detail() is the
// reader's message ("missing field `input`", "invalid type: ..., expected a
// sequence", "invalid length 3, expected fewer elements in array", ...).
SynthBatch synth_batch_from_json(const nlohmann::json& value);

}  // namespace qv::core
