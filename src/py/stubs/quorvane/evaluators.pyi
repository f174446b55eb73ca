from collections.abc import Awaitable, Callable, Sequence
from typing import Literal, Self, TypeAlias, final, type_check_only

from typing_extensions import NotRequired, TypedDict

from quorvane._types import ChatModel, JsonInput, JsonValue

__all__ = [
    "exact_match",
    "exact_match_strict",
    "levenshtein",
    "levenshtein_ratio",
    "jaccard_similarity",
    "regex_match",
    "json_validity",
    "embedding_cosine",
    "contains_all",
    "contains_any",
    "LlmJudge",
    "PairwiseEvaluator",
    "PiiScrubber",
    "luhn_valid",
    "run_eval",
    "arun_eval",
    "evaluate_trajectory",
    "synthesize_eval_cases",
    "asynthesize_eval_cases",
]

# A list or a tuple of (str, str) pairs.
_StrPairs: TypeAlias = list[tuple[str, str]] | tuple[tuple[str, str], ...]

@type_check_only
class JudgeScore(TypedDict):
    score: float
    reasoning: str

@type_check_only
class PairwiseResult(TypedDict):
    winner: Literal["left", "right", "tie"]
    confidence: float
    reason: str

@type_check_only
class PiiReplacement(TypedDict):
    kind: str
    original: str
    redacted: str
    start: int

@type_check_only
class PiiScrubResult(TypedDict):
    scrubbed: str
    replacements: list[PiiReplacement]

@type_check_only
class EvalCase(TypedDict):
    """A case as `run_eval` and `synthesize_eval_cases` read it: other keys are ignored."""

    input: str
    expected: NotRequired[str | None]
    metadata: NotRequired[JsonInput]

@type_check_only
class ExactMatchScorer(TypedDict):
    name: Literal["exact_match", "jaccard", "levenshtein"]

@type_check_only
class ContainsAllScorer(TypedDict):
    name: Literal["contains_all"]
    required: Sequence[str]

@type_check_only
class RegexScorer(TypedDict):
    name: Literal["regex"]
    pattern: str

@type_check_only
class LlmJudgeScorer(TypedDict):
    name: Literal["llm_judge"]
    model: ChatModel
    criteria: NotRequired[str | None]
    scorer_name: NotRequired[str | None]

_Scorer: TypeAlias = ExactMatchScorer | ContainsAllScorer | RegexScorer | LlmJudgeScorer

# Cases written as plain str -> str dicts pass too.
_Cases: TypeAlias = Sequence[EvalCase | dict[str, str]]

@type_check_only
class ScoreEntry(TypedDict):
    explanation: str | None
    # None when the scorer gave no finite number.
    score: float | None

@type_check_only
class CaseResult(TypedDict):
    """One case of an eval run: "error" is there only when the case failed (its text)."""

    input: str
    expected: str | None
    output: str | None
    scores: dict[str, ScoreEntry]
    error: NotRequired[str]
    metadata: JsonValue

@type_check_only
class EvalAggregate(TypedDict):
    n_cases: int
    n_errors: int
    means: dict[str, float]

@type_check_only
class EvalReport(TypedDict):
    per_case: list[CaseResult]
    aggregate: EvalAggregate

@type_check_only
class TrajectoryStep(TypedDict):
    tool: str
    input: NotRequired[JsonInput]

_Trajectory: TypeAlias = Sequence[TrajectoryStep | dict[str, str]]

def exact_match(actual: str, expected: str) -> bool: ...
def exact_match_strict(actual: str, expected: str) -> bool: ...
def levenshtein(a: str, b: str) -> int: ...
def levenshtein_ratio(a: str, b: str) -> float: ...
def jaccard_similarity(a: str, b: str) -> float: ...
def regex_match(text: str, pattern: str) -> bool: ...
def json_validity(text: str) -> bool: ...
def embedding_cosine(a: Sequence[float], b: Sequence[float]) -> float: ...
def contains_all(text: str, needles: Sequence[str]) -> bool: ...
def contains_any(text: str, needles: Sequence[str]) -> bool: ...

@final
class LlmJudge:
    """Model-as-judge: scores a prediction against a reference."""

    def __new__(cls, model: ChatModel, criteria: str | None = None) -> Self: ...
    def judge(self, prediction: str, reference: str) -> JudgeScore: ...
    async def ajudge(self, prediction: str, reference: str) -> JudgeScore: ...
    def judge_batch(self, pairs: _StrPairs) -> list[JudgeScore]: ...
    async def ajudge_batch(self, pairs: _StrPairs) -> list[JudgeScore]: ...

@final
class PairwiseEvaluator:
    """Model-as-judge: picks the better of two responses to one input."""

    def __new__(cls, model: ChatModel, criteria: str | None = None) -> Self: ...
    def compare(self, input: str, left: str, right: str, randomize_order: bool = True) -> PairwiseResult: ...
    async def acompare(self, input: str, left: str, right: str, randomize_order: bool = True) -> PairwiseResult: ...

@final
class PiiScrubber:
    """Replaces personal data in text with tokens naming its kind."""

    # extra_patterns: (kind, regex) detectors run after the built-in ones.
    def __new__(
        cls, extra_patterns: _StrPairs | None = None, only_custom: bool = False, validate_luhn: bool = True
    ) -> Self: ...
    def scrub(self, text: str) -> PiiScrubResult: ...

def luhn_valid(digits: str) -> bool: ...

# An exception from `target` is recorded on its case and the run goes on.
def run_eval(
    cases: _Cases, target: Callable[[str], str], scorers: Sequence[_Scorer], max_parallel: int = 4
) -> EvalReport: ...
async def arun_eval(
    cases: _Cases, target: Callable[[str], str | Awaitable[str]], scorers: Sequence[_Scorer], max_parallel: int = 4
) -> EvalReport: ...
def evaluate_trajectory(
    actual: _Trajectory,
    expected: _Trajectory,
    policy: Literal["contains_all", "exact_order", "subsequence", "levenshtein"] = "subsequence",
) -> float: ...

# The new cases are shaped like the seeds; the seeds are not among them.
def synthesize_eval_cases(
    seeds: _Cases, model: ChatModel, target_count: int, criteria: str | None = None
) -> list[EvalCase]: ...
async def asynthesize_eval_cases(
    seeds: _Cases, model: ChatModel, target_count: int, criteria: str | None = None
) -> list[EvalCase]: ...
