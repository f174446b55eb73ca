// quorvane.evaluators: the judges, the PII scrubber, the metric functions,
// the evaluation harness and case synthesis. Model calls wait with the
// interpreter lock released; scrubbing and the metrics run on the calling
// thread with the lock held and never wait.
#include "py/evaluators.hpp"

#include <fmt/format.h>

#include "core/eval_harness.hpp"
#include "core/eval_synth.hpp"
#include "core/evaluators.hpp"
#include "core/pairwise.hpp"
#include "core/trajectory.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/frame/json_conv.hpp"
#include "py/frame/pytool.hpp"
#include "py/model_arg.hpp"
#include "py/runtime.hpp"

namespace qv::py {

namespace {

namespace asio = boost::asio;

constexpr const char* kModule = "quorvane.evaluators";

// Pairs of str from a list or tuple of 2-tuples.
std::vector<std::pair<std::string, std::string>> string_pairs_from_py(PyObject* obj) {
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
  auto extra = a.convert_opt(0, string_pairs_from_py);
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
    "for audit logging (`start` is a byte offset into the input). The record\n"
    "holds no secret: `original` is masked, one `*` per byte of the replaced\n"
    "text, so `start + len(original)` is still its end in the input's UTF-8.\n"
    "\n"
    "`validate_luhn=False` masks every sequence of 13 to 19 digits as a credit\n"
    "card. `extra_patterns` adds `(kind, regex)` detectors after the built-in\n"
    "ones; `only_custom=True` uses the extra patterns alone. Extra patterns\n"
    "take no look-around or backreferences, and a pattern that runs away on a\n"
    "text makes `scrub` raise rather than return a half-scrubbed text.";

Ref llm_judge_new_py(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("LlmJudge.__new__", {"model", "criteria"}, 1);
  auto a = sig.bind(args, kwargs);
  auto criteria = a.convert_opt(1, to_string);
  core::ChatModelPtr model = model_from_py(a.raw(0));
  auto judge = std::make_shared<const core::LlmJudge>(core::llm_judge_new(std::move(model), std::move(criteria)));
  return init_class_object(LlmJudgeObject{std::move(judge)}, type);
}

// The coroutines own the judge handle: the Python object may go while they wait.
asio::awaitable<core::JudgeScore> judge_owned(std::shared_ptr<const core::LlmJudge> judge, std::string prediction,
                                              std::string reference) {
  co_return co_await core::llm_judge_score(*judge, std::move(prediction), std::move(reference));
}

// One pair at a time; the first failure ends the batch.
asio::awaitable<std::vector<core::JudgeScore>> judge_batch_owned(
    std::shared_ptr<const core::LlmJudge> judge, std::vector<std::pair<std::string, std::string>> pairs) {
  std::vector<core::JudgeScore> out;
  out.reserve(pairs.size());
  for (auto& [prediction, reference] : pairs)
    out.push_back(co_await core::llm_judge_score(*judge, std::move(prediction), std::move(reference)));
  co_return out;
}

Ref judge_score_to_py(const core::JudgeScore& s) {
  Ref out = new_dict();
  dict_set_f64(out.get(), "score", static_cast<double>(s.score));
  dict_set_str(out.get(), "reasoning", s.reasoning);
  return out;
}

Call llm_judge_judge(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("LlmJudge.judge", {"prediction", "reference"}, 2);
  auto a = sig.bind(args, kwargs);
  std::string prediction = a.convert(0, to_string);
  std::string reference = a.convert(1, to_string);
  auto judge = borrow_ref<LlmJudgeObject>(self)->judge;
  return Call::wait(judge_owned(std::move(judge), std::move(prediction), std::move(reference)), &judge_score_to_py);
}

Ref judge_scores_to_py(const std::vector<core::JudgeScore>& scores) {
  Ref list = new_list();
  for (const auto& s : scores) list_append(list.get(), judge_score_to_py(s).get());
  return list;
}

Call llm_judge_judge_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("LlmJudge.judge_batch", {"pairs"}, 1);
  auto a = sig.bind(args, kwargs);
  auto pairs = a.convert(0, string_pairs_from_py);
  auto judge = borrow_ref<LlmJudgeObject>(self)->judge;
  return Call::wait(judge_batch_owned(std::move(judge), std::move(pairs)), &judge_scores_to_py);
}

constexpr const char* kLlmJudgeDoc =
    "LLM-as-judge evaluator. Wraps a ChatModel to score prediction vs\n"
    "reference on a 0.0\u20131.0 scale. Returns `{score, reasoning}` dict.\n"
    "\n"
    "```python\n"
    "from quorvane.evaluators import LlmJudge\n"
    "from quorvane.providers import OpenAIChat\n"
    "\n"
    "grader = OpenAIChat(api_key=\"...\", model=\"gpt-4o-mini\")  # cheap\n"
    "judge = LlmJudge(grader, criteria=\"Rate factual accuracy only.\")\n"
    "judge.judge(\"The capital is Paris.\", \"Paris is the capital of France.\")\n"
    "# {\"score\": 0.95, \"reasoning\": \"Matches in both facts and intent.\"}\n"
    "```\n"
    "\n"
    "`criteria=None` uses the default: a match in meaning and factual content,\n"
    "paraphrases allowed. Pair the judge with a cheap model to keep evaluation\n"
    "cost low, typically under $0.001 per sample.";

Ref exact_match_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("exact_match", {"actual", "expected"}, 2);
  auto a = sig.bind(args, kwargs);
  return bool_from(core::exact_match(a.convert(0, to_string_view), a.convert(1, to_string_view)));
}

Ref exact_match_strict_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("exact_match_strict", {"actual", "expected"}, 2);
  auto a = sig.bind(args, kwargs);
  return bool_from(a.convert(0, to_string_view) == a.convert(1, to_string_view));
}

Ref levenshtein_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("levenshtein", {"a", "b"}, 2);
  auto a = sig.bind(args, kwargs);
  return uint_from(core::levenshtein(a.convert(0, to_string_view), a.convert(1, to_string_view)));
}

Ref levenshtein_ratio_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("levenshtein_ratio", {"a", "b"}, 2);
  auto a = sig.bind(args, kwargs);
  return float_from(core::levenshtein_ratio(a.convert(0, to_string_view), a.convert(1, to_string_view)));
}

Ref jaccard_similarity_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("jaccard_similarity", {"a", "b"}, 2);
  auto a = sig.bind(args, kwargs);
  return float_from(core::jaccard_similarity(a.convert(0, to_string_view), a.convert(1, to_string_view)));
}

Ref regex_match_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("regex_match", {"text", "pattern"}, 2);
  auto a = sig.bind(args, kwargs);
  const std::string_view text = a.convert(0, to_string_view);
  const std::string_view pattern = a.convert(1, to_string_view);
  return bool_from(value_error_on_failure([&] { return core::regex_match(text, pattern); }));
}

Ref contains_all_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("contains_all", {"text", "needles"}, 2);
  auto a = sig.bind(args, kwargs);
  const std::string_view text = a.convert(0, to_string_view);
  for (const auto& needle : a.convert(1, strings_from_py_sequence))
    if (text.find(needle) == std::string_view::npos) return bool_from(false);
  return bool_from(true);
}

Ref contains_any_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("contains_any", {"text", "needles"}, 2);
  auto a = sig.bind(args, kwargs);
  const std::string_view text = a.convert(0, to_string_view);
  for (const auto& needle : a.convert(1, strings_from_py_sequence))
    if (text.find(needle) != std::string_view::npos) return bool_from(true);
  return bool_from(false);
}

Ref json_validity_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("json_validity", {"text"}, 1);
  auto a = sig.bind(args, kwargs);
  return bool_from(core::json_validity(a.convert(0, to_string_view)));
}

Ref embedding_cosine_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("embedding_cosine", {"a", "b"}, 2);
  auto a = sig.bind(args, kwargs);
  const auto va = a.convert(0, floats_from_py_sequence);
  const auto vb = a.convert(1, floats_from_py_sequence);
  return float_from(value_error_on_failure([&] { return core::embedding_cosine(va, vb); }));
}

Ref luhn_valid_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("luhn_valid", {"digits"}, 1);
  auto a = sig.bind(args, kwargs);
  return bool_from(core::luhn_check(a.convert(0, to_string_view)));
}

// A str is a bare tool name; a dict needs a str "tool" and may carry "input".
core::TrajectoryStep trajectory_step_from_py(PyObject* item) {
  if (PyUnicode_Check(item)) return {to_string(item), std::nullopt};
  if (!PyDict_Check(item)) throw_value_error("trajectory entries must be str or dict");
  PyObject* tool = PyDict_GetItemString(item, "tool");
  if (tool == nullptr) throw_value_error("trajectory dict missing `tool` key");
  core::TrajectoryStep step{to_string(tool), std::nullopt};
  if (PyObject* input = PyDict_GetItemString(item, "input")) step.input = py_to_json(input);
  return step;
}

std::vector<core::TrajectoryStep> trajectory_from_py(PyObject* list) {
  std::vector<core::TrajectoryStep> out;
  const Py_ssize_t n = PyList_Size(list);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    Ref item = Ref::borrow(PyList_GetItem(list, i));
    out.push_back(trajectory_step_from_py(item.get()));
  }
  return out;
}

core::TrajectoryPolicy trajectory_policy_from(std::string_view name) {
  if (name == "contains_all") return core::TrajectoryPolicy::ContainsAll;
  if (name == "exact_order") return core::TrajectoryPolicy::ExactOrder;
  if (name == "subsequence") return core::TrajectoryPolicy::Subsequence;
  if (name == "levenshtein") return core::TrajectoryPolicy::Levenshtein;
  throw_value_error(fmt::format(
      "unknown policy `{}`; expected one of contains_all, exact_order, subsequence, levenshtein", name));
}

Ref evaluate_trajectory_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("evaluate_trajectory", {"actual", "expected", "policy"}, 2);
  auto a = sig.bind(args, kwargs);
  PyObject* actual_list = list_arg(a, 0);
  PyObject* expected_list = list_arg(a, 1);
  const std::string policy_name = a.given(2) ? a.convert(2, to_string) : std::string("subsequence");
  const auto actual = trajectory_from_py(actual_list);
  const auto expected = trajectory_from_py(expected_list);
  return float_from(core::evaluate_trajectory(actual, expected, trajectory_policy_from(policy_name)));
}


// --- PairwiseEvaluator ---

Ref pairwise_new_py(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("PairwiseEvaluator.__new__", {"model", "criteria"}, 1);
  auto a = sig.bind(args, kwargs);
  auto criteria = a.convert_opt(1, to_string);
  core::ChatModelPtr model = model_from_py(a.raw(0));
  auto evaluator = std::make_shared<const core::PairwiseEvaluator>(
      core::pairwise_evaluator_new(std::move(model), std::move(criteria)));
  return init_class_object(PairwiseEvaluatorObject{std::move(evaluator)}, type);
}

asio::awaitable<core::PairwiseResult> compare_owned(std::shared_ptr<const core::PairwiseEvaluator> evaluator,
                                                    std::string input, std::string left, std::string right,
                                                    bool randomize_order) {
  co_return co_await core::pairwise_compare(*evaluator, std::move(input), std::move(left), std::move(right),
                                            randomize_order);
}

Ref pairwise_result_to_py(const core::PairwiseResult& r) {
  Ref out = new_dict();
  dict_set_str(out.get(), "winner", core::pairwise_winner_name(r.winner));
  dict_set_f64(out.get(), "confidence", static_cast<double>(r.confidence));
  dict_set_str(out.get(), "reason", r.reason);
  return out;
}

Call pairwise_compare_py(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("PairwiseEvaluator.compare", {"input", "left", "right", "randomize_order"}, 3);
  auto a = sig.bind(args, kwargs);
  std::string input = a.convert(0, to_string);
  std::string left = a.convert(1, to_string);
  std::string right = a.convert(2, to_string);
  const bool randomize = a.given(3) ? a.convert(3, to_bool) : true;
  auto evaluator = borrow_ref<PairwiseEvaluatorObject>(self)->evaluator;
  auto op = compare_owned(std::move(evaluator), std::move(input), std::move(left), std::move(right), randomize);
  return Call::wait(std::move(op), &pairwise_result_to_py);
}

constexpr const char* kPairwiseDoc =
    "LLM-as-judge for **pairwise A/B comparison**. Asks the model which of two\n"
    "responses to one input is better and returns `{winner, confidence, reason}`\n"
    "with `winner` one of \"left\", \"right\" or \"tie\". For scoring a single output\n"
    "against a reference on an absolute scale, use `LlmJudge`.\n"
    "\n"
    "`randomize_order=True` (default) shuffles the A/B labels deterministically\n"
    "per `(input, left, right)` triple, which halves position bias; `False`\n"
    "always shows `left` as A, for reproducible test fixtures.";

// --- run_eval ---

PyObject* dict_item(PyObject* dict, const char* key) { return PyDict_GetItemString(dict, key); }

std::optional<std::string> opt_string_item(PyObject* dict, const char* key) {
  PyObject* v = dict_item(dict, key);
  if (v == nullptr || v == Py_None) return std::nullopt;
  return to_string(v);
}

std::vector<core::EvalCase> eval_cases_from_py(PyObject* list) {
  std::vector<core::EvalCase> out;
  out.reserve(static_cast<std::size_t>(PyList_Size(list)));
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    Ref item = Ref::borrow(PyList_GetItem(list, i));
    if (!PyDict_Check(item.get())) throw_value_error("each case must be a dict");
    PyObject* input = dict_item(item.get(), "input");
    if (input == nullptr) throw_value_error("case missing `input`");
    core::EvalCase c;
    c.input = to_string(input);
    c.expected = opt_string_item(item.get(), "expected");
    PyObject* metadata = dict_item(item.get(), "metadata");
    if (metadata != nullptr && metadata != Py_None) c.metadata = py_to_json(metadata);
    out.push_back(std::move(c));
  }
  return out;
}

core::ScorerPtr scorer_from_py(PyObject* spec) {
  if (!PyDict_Check(spec)) throw_value_error("each scorer must be a dict");
  PyObject* name_obj = dict_item(spec, "name");
  if (name_obj == nullptr) throw_value_error("scorer missing `name`");
  const std::string name = to_string(name_obj);
  if (name == "exact_match") return core::exact_match_scorer();
  if (name == "jaccard") return core::jaccard_scorer();
  if (name == "levenshtein") return core::levenshtein_scorer();
  if (name == "contains_all") {
    PyObject* required = dict_item(spec, "required");
    if (required == nullptr) throw_value_error("contains_all scorer needs `required`");
    return core::contains_all_scorer(strings_from_py_sequence(required));
  }
  if (name == "regex") {
    PyObject* pattern = dict_item(spec, "pattern");
    if (pattern == nullptr) throw_value_error("regex scorer needs `pattern`");
    return core::regex_scorer(to_string(pattern));
  }
  if (name == "llm_judge") {
    PyObject* model = dict_item(spec, "model");
    if (model == nullptr) throw_value_error("llm_judge scorer needs `model`");
    core::ChatModelPtr chat = model_from_py(model);
    auto criteria = opt_string_item(spec, "criteria");
    auto scorer_name = opt_string_item(spec, "scorer_name");
    return core::llm_judge_scorer(std::move(chat), std::move(criteria), std::move(scorer_name));
  }
  throw_value_error(fmt::format(
      "unknown scorer `{}` (valid: exact_match, jaccard, levenshtein, contains_all, regex, llm_judge)", name));
}

// The Python callable as the harness's target: one positional str in, a str
// out. An exception that is no error (KeyboardInterrupt, the internal fault)
// aborts the run instead of being recorded.
class PythonEvalTarget final : public core::EvalTarget, public std::enable_shared_from_this<PythonEvalTarget> {
 public:
  explicit PythonEvalTarget(Ref func) : func_(std::move(func)) {}

  asio::awaitable<std::string> call(std::string input) const override {
    auto op = call_python([self = shared_from_this(), input = std::move(input)] { return self->call_locked(input); });
    co_return co_await std::move(op);
  }

 private:
  std::string call_locked(const std::string& input) const {
    Ref arg = str_from(input);
    Ref result;
    try {
      result = Ref::checked(PyObject_CallFunctionObjArgs(func_.get(), arg.get(), nullptr));
      // Awaited in an awaited run; a sync run refuses a coroutine below.
      if (awaited_call() && detail::is_awaitable(result.get())) result = await_if_awaitable(std::move(result));
    } catch (PyErr& e) {
      escape_unless_error(e);
      throw qv::Error::other("target threw: " + py_err_to_string(std::move(e)));
    }
    try {
      return to_string(result.get());
    } catch (PyErr& e) {
      throw qv::Error::other("target return type: " + py_err_to_string(std::move(e)));
    }
  }

  Ref func_;
};

asio::awaitable<core::EvalReport> run_eval_owned(std::vector<core::EvalCase> cases,
                                                 std::shared_ptr<const core::EvalTarget> target,
                                                 std::vector<core::ScorerPtr> scorers, std::uint64_t max_parallel) {
  co_return co_await core::run_eval_harness(std::move(cases), std::move(target), std::move(scorers), max_parallel);
}

Ref eval_report_to_py(const core::EvalReport& report) {
  Ref json_module = Ref::checked(PyImport_ImportModule("json"));
  Ref out = py_json_loads(json_module.get(), core::eval_report_to_json(report));
  if (!PyDict_Check(out.get())) throw_error(PyExc_RuntimeError, "report wasn't a dict");
  return out;
}

Call run_eval_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("run_eval", {"cases", "target", "scorers", "max_parallel"}, 3);
  auto a = sig.bind(args, kwargs);
  PyObject* case_list = list_arg(a, 0);
  PyObject* scorer_list = list_arg(a, 2);
  const std::uint64_t max_parallel = a.given(3) ? a.convert(3, to_u64) : 4;
  std::vector<core::EvalCase> cases = eval_cases_from_py(case_list);
  std::vector<core::ScorerPtr> scorers;
  for (Py_ssize_t i = 0; i < PyList_Size(scorer_list); ++i) {
    Ref spec = Ref::borrow(PyList_GetItem(scorer_list, i));
    scorers.push_back(scorer_from_py(spec.get()));
  }
  auto target = std::make_shared<const PythonEvalTarget>(Ref::borrow(a.raw(1)));
  auto op = run_eval_owned(std::move(cases), std::move(target), std::move(scorers), max_parallel);
  return Call::wait(std::move(op), &eval_report_to_py);
}

// --- synthesize_eval_cases ---

std::vector<core::EvalCase> seeds_from_py(PyObject* list) {
  std::vector<core::EvalCase> out;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    Ref item = Ref::borrow(PyList_GetItem(list, i));
    if (!PyDict_Check(item.get())) throw_value_error("each seed must be a dict");
    PyObject* input = dict_item(item.get(), "input");
    if (input == nullptr) throw_value_error("seed missing `input`");
    core::EvalCase c;
    c.input = to_string(input);
    c.expected = opt_string_item(item.get(), "expected");
    out.push_back(std::move(c));
  }
  return out;
}

asio::awaitable<std::vector<core::EvalCase>> synthesize_owned(std::vector<core::EvalCase> seeds,
                                                              core::ChatModelPtr model, std::uint64_t target_count,
                                                              std::optional<std::string> criteria) {
  co_return co_await core::synthesize_eval_cases(std::move(seeds), std::move(model), target_count,
                                                 std::move(criteria));
}

Ref eval_cases_to_py(const std::vector<core::EvalCase>& cases) {
  Ref list = new_list();
  for (const auto& c : cases) {
    Ref item = new_dict();
    dict_set_str(item.get(), "input", c.input);
    if (c.expected) dict_set_str(item.get(), "expected", *c.expected);
    list_append(list.get(), item.get());
  }
  return list;
}

Call synthesize_eval_cases_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("synthesize_eval_cases", {"seeds", "model", "target_count", "criteria"}, 3);
  auto a = sig.bind(args, kwargs);
  PyObject* seed_list = list_arg(a, 0);
  const std::uint64_t target_count = a.convert(2, to_u64);
  auto criteria = a.convert_opt(3, to_string);
  std::vector<core::EvalCase> seeds = seeds_from_py(seed_list);
  core::ChatModelPtr model = model_from_py(a.raw(1));
  auto op = synthesize_owned(std::move(seeds), std::move(model), target_count, std::move(criteria));
  return Call::wait(std::move(op), &eval_cases_to_py);
}

}  // namespace

#define QV_EVALUATOR_DEF(FN, DOC)                              \
  PyMethodDef* FN##_def() {                                    \
    static PyMethodDef d = function<FN##_body>(#FN, DOC);      \
    return &d;                                                 \
  }
#define QV_WAITING_EVALUATOR_DEF(FN, DOC)                      \
  PyMethodDef* FN##_def() {                                    \
    static PyMethodDef d = waiting<FN##_body>(#FN, DOC);       \
    return &d;                                                 \
  }

QV_EVALUATOR_DEF(luhn_valid,
                 "luhn_valid(digits)\n--\n\n"
                 "Standalone Luhn-check helper. `True` if the digit string (spaces /\n"
                 "dashes OK, they're stripped) passes the Luhn mod-10 checksum \u2014\n"
                 "standard credit-card validity filter.")
QV_EVALUATOR_DEF(exact_match,
                 "exact_match(actual, expected)\n--\n\n"
                 "Exact match (trim + case-fold). Returns True if `actual` matches `expected`.")
QV_EVALUATOR_DEF(levenshtein,
                 "levenshtein(a, b)\n--\n\n"
                 "Raw Levenshtein edit distance (number of single-char edits).")
QV_EVALUATOR_DEF(regex_match,
                 "regex_match(text, pattern)\n--\n\n"
                 "Returns True if the regex pattern matches anywhere in `text`. Raises\n"
                 "`ValueError` if the pattern doesn't compile.")
QV_EVALUATOR_DEF(contains_all,
                 "contains_all(text, needles)\n--\n\n"
                 "True if every substring in `needles` appears in `text`.")
QV_EVALUATOR_DEF(contains_any,
                 "contains_any(text, needles)\n--\n\n"
                 "True if at least one substring in `needles` appears in `text`.")
QV_EVALUATOR_DEF(json_validity,
                 "json_validity(text)\n--\n\n"
                 "True if `text` parses as valid JSON.")
QV_EVALUATOR_DEF(embedding_cosine,
                 "embedding_cosine(a, b)\n--\n\n"
                 "Cosine similarity of two equal-length embedding vectors. Result in\n"
                 "`[-1.0, 1.0]`. Raises `ValueError` if the lengths don't match.\n"
                 "Zero-vector inputs return 0.0 (no NaN).")
QV_EVALUATOR_DEF(levenshtein_ratio,
                 "levenshtein_ratio(a, b)\n--\n\n"
                 "Levenshtein ratio in `[0.0, 1.0]`. 1.0 = identical.")
QV_EVALUATOR_DEF(exact_match_strict,
                 "exact_match_strict(actual, expected)\n--\n\n"
                 "Strict byte-equal match. No trimming, no case-folding.")
QV_EVALUATOR_DEF(jaccard_similarity,
                 "jaccard_similarity(a, b)\n--\n\n"
                 "Jaccard token-set similarity in `[0.0, 1.0]`. Word-order invariant.")
QV_EVALUATOR_DEF(evaluate_trajectory,
                 "evaluate_trajectory(actual, expected, policy=\"subsequence\")\n--\n\n"
                 "Score an agent trajectory against an expected one. `actual` and `expected`\n"
                 "are lists of dicts with at least a `tool` key (`input` is optional). The\n"
                 "`policy` argument selects the scoring rule:\n"
                 "* `\"contains_all\"` \u2014 fraction of expected tools that appear in actual.\n"
                 "* `\"exact_order\"` \u2014 1.0 if sequences match exactly, else 0.0.\n"
                 "* `\"subsequence\"` \u2014 LCS(actual, expected) / len(expected).\n"
                 "* `\"levenshtein\"` \u2014 1 - editdistance/maxlen on tool-name strings.\n"
                 "\n"
                 "Returns a float in `[0.0, 1.0]`.")

QV_WAITING_EVALUATOR_DEF(run_eval,
                 "run_eval(cases, target, scorers, max_parallel=4)\n--\n\n"
                 "Run a golden-dataset evaluation against a target callable and return\n"
                 "`{\"per_case\": [...], \"aggregate\": {\"n_cases\", \"n_errors\", \"means\"}}`.\n"
                 "\n"
                 "`cases` is a list of dicts with \"input\" (str), an optional \"expected\"\n"
                 "(str) and an optional \"metadata\" (any JSON-like value). `target` is a\n"
                 "Python callable from the input string to an output string; an exception\n"
                 "it raises is recorded as that case's \"error\" and the run goes on.\n"
                 "`scorers` is a list of dicts such as `{\"name\": \"exact_match\"}`,\n"
                 "`{\"name\": \"jaccard\"}`, `{\"name\": \"levenshtein\"}`,\n"
                 "`{\"name\": \"contains_all\", \"required\": [\"foo\", \"bar\"]}`,\n"
                 "`{\"name\": \"regex\", \"pattern\": r\"\\d+\"}` or\n"
                 "`{\"name\": \"llm_judge\", \"model\": llm}`. `max_parallel` (default 4) bounds\n"
                 "how many target invocations are in flight.\n"
                 "\n"
                 "```python\n"
                 "from quorvane.evaluators import run_eval\n"
                 "\n"
                 "def target(question):\n"
                 "    return llm.invoke([{\"role\": \"user\", \"content\": question}])[\"text\"]\n"
                 "\n"
                 "report = run_eval(\n"
                 "    [{\"input\": \"what is 2+2?\", \"expected\": \"4\"},\n"
                 "     {\"input\": \"capital of france?\", \"expected\": \"Paris\"}],\n"
                 "    target,\n"
                 "    [{\"name\": \"exact_match\"}, {\"name\": \"jaccard\"}],\n"
                 "    max_parallel=4,\n"
                 ")\n"
                 "print(report[\"aggregate\"][\"means\"])\n"
                 "```")
QV_WAITING_EVALUATOR_DEF(synthesize_eval_cases,
                 "synthesize_eval_cases(seeds, model, target_count, criteria=None)\n--\n\n"
                 "Synthesise additional eval cases from a few seeds. Asks the LLM to\n"
                 "produce `target_count` more cases that match the seeds' shape.\n"
                 "\n"
                 "`seeds` \u2014 a list of dicts with \"input\" (str) and optionally \"expected\"\n"
                 "(str or None), as `run_eval` takes them.\n"
                 "\n"
                 "`model` \u2014 the chat model that writes the new cases (one call).\n"
                 "\n"
                 "`target_count` \u2014 desired number of new cases. Caller may receive fewer\n"
                 "after dedup against seeds and after empty-input filtering.\n"
                 "\n"
                 "`criteria` \u2014 optional plain-language constraints for the new cases.\n"
                 "\n"
                 "Returns a list of dicts shaped like the seeds. Seeds are NOT included.\n"
                 "\n"
                 "```python\n"
                 "more = synthesize_eval_cases(seeds, llm, 20)\n"
                 "report = run_eval(seeds + more, target, [{\"name\": \"jaccard\"}])\n"
                 "```")

#undef QV_EVALUATOR_DEF
#undef QV_WAITING_EVALUATOR_DEF

core::PiiScrubber pii_scrubber_from_py(PyObject* obj) { return *borrow_ref<PiiScrubberObject>(obj)->scrubber; }

template <>
ClassDef& class_def<LlmJudgeObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<LlmJudgeObject>("LlmJudge", kModule, "(model, criteria=None)", kLlmJudgeDoc);
    c.slots = {slot_new<llm_judge_new_py>()};
    c.methods = {waiting<llm_judge_judge>("judge", "judge($self, prediction, reference)\n--\n\n"
        "Ask the model to score a prediction against a reference.\n"
        "\n"
        "Args:\n"
        "    prediction: the text to grade.\n"
        "    reference: the expected answer.\n"
        "\n"
        "Returns:\n"
        "    `{\"score\": float from 0.0 to 1.0, \"reasoning\": str}`.\n"
        "\n"
        "Raises:\n"
        "    RuntimeError: the model call failed or its reply could not be read."),
                 waiting<llm_judge_judge_batch>(
                     "judge_batch",
                     "judge_batch($self, pairs)\n--\n\n"
                     "Score a list of (prediction, reference) tuples. Serial \u2014 one call\n"
                     "per pair. Use concurrent.futures.ThreadPoolExecutor or the agent\n"
                     "stream API for parallelism at the Python level.")};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<PiiScrubberObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<PiiScrubberObject>("PiiScrubber", kModule,
                                               "(extra_patterns=None, only_custom=False, validate_luhn=True)",
                                               kPiiScrubberDoc);
    c.slots = {slot_new<pii_scrubber_new>()};
    c.methods = {method<pii_scrubber_scrub>("scrub", "scrub($self, text)\n--\n\n"
        "Replace every finding in a text with its `<KIND>` token.\n"
        "\n"
        "Args:\n"
        "    text: the text to scrub.\n"
        "\n"
        "Returns:\n"
        "    `{\"scrubbed\": str, \"replacements\": [{\"kind\", \"original\", \"redacted\",\n"
        "    \"start\"}, ...]}`; `original` is masked and `start` is a byte offset.")};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<PairwiseEvaluatorObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<PairwiseEvaluatorObject>("PairwiseEvaluator", kModule, "(model, criteria=None)",
                                                     kPairwiseDoc);
    c.slots = {slot_new<pairwise_new_py>()};
    c.methods = {waiting<pairwise_compare_py>(
        "compare", "compare($self, input, left, right, randomize_order=True)\n--\n\n"
            "Ask the model which of two responses to one input is better.\n"
            "\n"
            "Args:\n"
            "    input: the input both responses answer.\n"
            "    left: the first response.\n"
            "    right: the second response.\n"
            "    randomize_order: shuffle which one the model sees first (deterministic\n"
            "        per triple); False always shows `left` first.\n"
            "\n"
            "Returns:\n"
            "    `{\"winner\": \"left\" | \"right\" | \"tie\", \"confidence\": float,\n"
            "    \"reason\": str}`.\n"
            "\n"
            "Raises:\n"
            "    RuntimeError: the model call failed or its reply could not be read.")};
    return c;
  }();
  return d;
}

}  // namespace qv::py
