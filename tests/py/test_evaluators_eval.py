"""PairwiseEvaluator, run_eval and synthesize_eval_cases against the local
OpenAI fake, and the restricted dialect of caller-supplied regexes."""

import json
import os
import subprocess
import sys
import threading
import time

import pytest

from fakes import openai_fake as F
from fakes.fake_http import FakeServer
from quorvane import evaluators as ev
from quorvane import providers as P

PAIRWISE_SYSTEM = ("You are a strict pairwise evaluator. Two candidate responses (A and B) are given for the same "
                   "input. Return ONLY the JSON object specified by the schema. Keep `reason` short (\u22642 "
                   "sentences).")
PAIRWISE_CRITERIA = ("Pick the response that better answers the user's input \u2014 accuracy, completeness, "
                     "helpfulness, and absence of hallucinations matter. Treat tone differences as ties unless the "
                     "criteria say otherwise.")
SYNTH_SYSTEM = ("You expand a small set of evaluation seed cases into more cases. The expansion must preserve the "
                "seeds' shape (input format, kind of expected answer, difficulty) while introducing variety. Return "
                "ONLY the JSON object specified by the schema. Do not duplicate any seed. Do not produce empty "
                "inputs.")


@pytest.fixture
def srv():
    with FakeServer() as s:
        yield s


def model(srv):
    return P.OpenAIChat("sk-test", "gpt-test", base_url=srv.url("/v1"))


def reply(srv, *contents):
    for content in contents:
        srv.route("POST", "/v1/chat/completions", **F.chat_completion(content=content))


def texts(request):
    out = []
    for m in request.json()["messages"]:
        out.append(m["content"] if isinstance(m["content"], str) else m["content"][0]["text"])
    return out


def siphash_even(data: bytes) -> bool:
    """CPython's own bytes hash is SipHash-1-3; PYTHONHASHSEED=0 zeroes its key."""
    code = f"import sys; print(hash(bytes.fromhex('{data.hex()}')) & (2**64 - 1))"
    out = subprocess.run([sys.executable, "-c", code], env={**os.environ, "PYTHONHASHSEED": "0"},
                         capture_output=True, text=True, check=True).stdout
    return int(out) % 2 == 0


# --- PairwiseEvaluator ---

def test_pairwise_request_and_texts(srv):
    reply(srv, '{"winner": "A", "confidence": 0.8, "reason": "clearer"}')
    judge = ev.PairwiseEvaluator(model(srv), "  be strict \n")
    got = judge.compare("q {x}", " left ", "right", randomize_order=False)
    assert got == {"winner": "left", "confidence": 0.800000011920929, "reason": "clearer"}
    assert list(got) == ["winner", "confidence", "reason"]
    system, user = texts(srv.requests[0])
    assert system == PAIRWISE_SYSTEM and len(system.encode()) == 191
    assert user == "Criteria:\nbe strict\n\nInput:\nq {x}\n\nResponse A:\n left \n\nResponse B:\nright"
    fmt = srv.requests[0].json()["response_format"]["json_schema"]
    assert fmt["name"] == "PairwiseJudgement" and fmt["strict"] is True
    assert fmt["schema"]["required"] == ["winner", "confidence", "reason"]
    assert fmt["schema"]["additionalProperties"] is False
    assert len(PAIRWISE_CRITERIA.encode()) == 199
    reply(srv, '{"winner": "tie"}')
    ev.PairwiseEvaluator(model(srv)).compare("i", "l", "r", False)
    assert texts(srv.requests[1])[1].startswith("Criteria:\n" + PAIRWISE_CRITERIA + "\n\nInput:\ni")


def test_pairwise_order_follows_the_siphash_parity(srv):
    judge = ev.PairwiseEvaluator(model(srv))
    triples = [("input", "left", "right"), ("q", "a", "b"), ("caf\u00e9", "x", "y"), ("", "", ""),
               ("2+2?", "4", "four"), ("long " * 20, "l", "r")]
    reply(srv, '{"winner": "A", "confidence": 1, "reason": ""}')  # repeated for every request
    for i, (q, left, right) in enumerate(triples):
        got = judge.compare(q, left, right)
        swapped = siphash_even(q.encode() + b"\xff" + left.encode() + b"\xff" + right.encode() + b"\xff")
        shown_a = texts(srv.requests[i])[1].split("Response A:\n")[1].split("\n\nResponse B:")[0]
        assert shown_a == (right if swapped else left)
        assert got["winner"] == ("right" if swapped else "left")
    # The same triple is always shown the same way.
    srv.reset()
    reply(srv, '{"winner": "b"}')
    again = judge.compare(*triples[0])
    assert again["winner"] == ("left" if siphash_even(b"input\xffleft\xffright\xff") else "right")


@pytest.mark.parametrize("content,want", [
    ('{"winner": "a", "confidence": 0.5, "reason": "r"}', {"winner": "left", "confidence": 0.5, "reason": "r"}),
    ('{"winner": "B"}', {"winner": "right", "confidence": 0.0, "reason": ""}),
    ('{"winner": "b", "confidence": 7}', {"winner": "right", "confidence": 1.0, "reason": ""}),
    ('{"winner": "b", "confidence": -0.5}', {"winner": "right", "confidence": 0.0, "reason": ""}),
    ('["tie", 0.5, "even"]', {"winner": "tie", "confidence": 0.5, "reason": "even"}),
    ('["Draw"]', {"winner": "tie", "confidence": 0.0, "reason": ""}),
    ('{"winner": "EQUAL", "extra": 1}', {"winner": "tie", "confidence": 0.0, "reason": ""}),
    ('{"winner": "neither"}', {"winner": "tie", "confidence": 0.0, "reason": ""}),
    ('{"winner": " A"}', "other: pairwise: judge returned unknown winner ` a`"),
    ('{"winner": "Left"}', "other: pairwise: judge returned unknown winner `left`"),
    ('{"confidence": 1}', "other: pairwise: bad judgement json: missing field `winner`"),
    ('{"winner": "a", "confidence": "high"}', "other: pairwise: bad judgement json: invalid type"),
    ('[]', "other: pairwise: bad judgement json: invalid length 0"),
    ('["a", 1, "r", 4]', "other: pairwise: bad judgement json: invalid length"),
    ('"a"', "other: pairwise: bad judgement json: invalid type"),
    ("", "other: structured output: model returned empty content for schema `PairwiseJudgement`"),
])
def test_pairwise_reply_decoding(srv, content, want):
    reply(srv, content)
    judge = ev.PairwiseEvaluator(model(srv))
    if isinstance(want, dict):
        assert judge.compare("i", "l", "r", randomize_order=False) == want
    else:
        with pytest.raises(RuntimeError) as info:
            judge.compare("i", "l", "r", randomize_order=False)
        assert str(info.value).startswith(want), str(info.value)
    assert len(srv.requests) == 1


def test_pairwise_surface_and_argument_errors(srv):
    assert ev.PairwiseEvaluator.__text_signature__ == "(model, criteria=None)"
    assert ev.PairwiseEvaluator.compare.__text_signature__ == "($self, input, left, right, randomize_order=True)"
    assert "**pairwise A/B comparison**" in ev.PairwiseEvaluator.__doc__
    judge = ev.PairwiseEvaluator(model(srv))
    cases = [
        (lambda: ev.PairwiseEvaluator(None), ValueError, "model must be OpenAIChat"),
        (lambda: ev.PairwiseEvaluator(model(srv), 1), TypeError, "argument 'criteria'"),
        (lambda: judge.compare(1, "l", "r"), TypeError, "argument 'input'"),
        (lambda: judge.compare("i", "l", None), TypeError, "argument 'right'"),
        (lambda: judge.compare("i", "l", "r", 1), TypeError, "argument 'randomize_order'"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        assert text in str(info.value)
    assert srv.requests == []


# --- run_eval ---

def test_run_eval_report_shape_and_means():
    calls = []

    def target(q):
        calls.append(q)
        return {"what is 2+2?": " 4 ", "capital?": "paris is it"}[q]

    cases = [{"input": "what is 2+2?", "expected": "4", "metadata": {"b": 1, "a": [1]}},
             {"input": "capital?", "expected": "Paris", "ignored": True}]
    report = ev.run_eval(cases, target, [{"name": "exact_match"}, {"name": "jaccard"}, {"name": "levenshtein"}])
    assert calls == ["what is 2+2?", "capital?"]
    assert list(report) == ["per_case", "aggregate"]
    first, second = report["per_case"]
    assert list(first) == ["input", "expected", "output", "scores", "metadata"]
    assert first["metadata"] == {"a": [1], "b": 1} and list(first["metadata"]) == ["a", "b"]
    assert second["metadata"] is None
    assert first["scores"] == {"exact_match": {"explanation": None, "score": 1.0},
                               "jaccard": {"explanation": None, "score": 1.0},
                               "levenshtein": {"explanation": None, "score": 0.3333333432674408}}
    assert second["scores"]["jaccard"]["score"] == 0.3333333432674408
    assert report["aggregate"] == {"n_cases": 2, "n_errors": 0,
                                   "means": {"exact_match": 0.5, "jaccard": (1 + 0.3333333432674408) / 2,
                                             "levenshtein": report["aggregate"]["means"]["levenshtein"]}}


def test_run_eval_failures_are_data():
    def target(q):
        if q == "boom":
            raise ValueError("boom")
        if q == "int":
            return 42
        return q

    cases = [{"input": "boom", "expected": "x"}, {"input": "int"}, {"input": "ok"}, {"input": "ok2", "expected": None}]
    scorers = [{"name": "exact_match"}, {"name": "regex", "pattern": "("}, {"name": "regex", "pattern": r"^ok\d?$"},
               {"name": "contains_all", "required": []}]
    report = ev.run_eval(cases, target, scorers, max_parallel=0)
    boom, wrong, ok, ok2 = report["per_case"]
    assert boom["output"] is None and boom["scores"] == {}
    assert boom["error"] == "other: target threw: ValueError: boom"
    assert list(boom) == ["input", "expected", "output", "scores", "error", "metadata"]
    assert wrong["error"].startswith("other: target return type: TypeError: ") and "int" in wrong["error"]
    assert "error" not in ok
    assert ok["scores"]["exact_match"] == {
        "explanation": "scorer error: invalid input: ExactMatchScorer requires `expected`", "score": 0.0}
    # The later regex of the same name replaces the broken one.
    assert ok["scores"]["regex"] == {"explanation": None, "score": 1.0}
    assert ok["scores"]["contains_all"]["score"] == 1.0
    assert report["aggregate"]["n_cases"] == 4 and report["aggregate"]["n_errors"] == 2
    assert report["aggregate"]["means"] == {"contains_all": 1.0, "exact_match": 0.0, "regex": 1.0}

    broken = ev.run_eval([{"input": "a"}], lambda q: q, [{"name": "regex", "pattern": "("}])
    assert broken["per_case"][0]["scores"]["regex"]["explanation"].startswith(
        "scorer error: invalid input: RegexScorer pattern: parse error: invalid regex `(`: ")
    gated = ev.run_eval([{"input": "a"}], lambda q: q, [{"name": "regex", "pattern": "a(?=b)"}])
    assert "look-around is not supported" in gated["per_case"][0]["scores"]["regex"]["explanation"]


def test_run_eval_non_errors_abort_the_run():
    calls = []

    def target(q):
        calls.append(q)
        if q == "stop":
            raise KeyboardInterrupt
        return q

    with pytest.raises(KeyboardInterrupt):
        ev.run_eval([{"input": "a"}, {"input": "stop"}, {"input": "never"}], target, [], max_parallel=4)
    assert calls == ["a", "stop"]


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
def test_run_eval_empty_and_coroutine_targets():
    assert ev.run_eval([], lambda q: q, []) == {"per_case": [], "aggregate": {"n_cases": 0, "n_errors": 0,
                                                                              "means": {}}}

    async def target(q):
        return q

    report = ev.run_eval([{"input": "a"}], target, [])
    assert report["per_case"][0]["error"].startswith("other: target return type: TypeError: ")
    assert "coroutine" in report["per_case"][0]["error"]
    assert report["per_case"][0]["scores"] == {}


@pytest.mark.parametrize("args,exc,text", [
    (("x", [], []), TypeError, "argument 'cases'"),
    (([], None, ()), TypeError, "argument 'scorers'"),
    (([], None, [], None), TypeError, "argument 'max_parallel'"),
    (([], None, [], -1), OverflowError, ""),
    (([1], None, [{"name": "nope"}]), ValueError, "each case must be a dict"),
    (([{"expected": "x"}], None, []), ValueError, "case missing `input`"),
    (([{"input": None}], None, []), TypeError, ""),
    (([{"input": "a", "expected": 1}], None, []), TypeError, ""),
    (([{"input": "a", "metadata": {1: 2}}], None, []), TypeError, ""),
    (([{"input": "a"}], None, ["exact_match"]), ValueError, "each scorer must be a dict"),
    (([{"input": "a"}], None, [{"nam": "x"}]), ValueError, "scorer missing `name`"),
    (([{"input": "a"}], None, [{"name": "Exact_match"}]), ValueError,
     "unknown scorer `Exact_match` (valid: exact_match, jaccard, levenshtein, contains_all, regex, llm_judge)"),
    (([{"input": "a"}], None, [{"name": "regex"}]), ValueError, "regex scorer needs `pattern`"),
    (([{"input": "a"}], None, [{"name": "regex", "pattern": None}]), TypeError, ""),
    (([{"input": "a"}], None, [{"name": "contains_all"}]), ValueError, "contains_all scorer needs `required`"),
    (([{"input": "a"}], None, [{"name": "contains_all", "required": "ab"}]), TypeError, ""),
    (([{"input": "a"}], None, [{"name": "llm_judge"}]), ValueError, "llm_judge scorer needs `model`"),
    (([{"input": "a"}], None, [{"name": "llm_judge", "model": None}]), ValueError, "model must be OpenAIChat"),
])
def test_run_eval_argument_errors_call_nothing(args, exc, text):
    called = []
    args = list(args)
    args[1] = lambda q: called.append(q) or q
    with pytest.raises(exc) as info:
        ev.run_eval(*args)
    assert text in str(info.value)
    assert called == []


def test_run_eval_with_a_judge_keeps_case_order_while_calls_overlap(srv):
    def judge_reply(request):
        user = texts(request)[1]
        slow = "Prediction:\nslow" in user
        if slow:
            time.sleep(0.3)
        score = 0.8 if slow else 0.25
        return F.chat_completion(content=json.dumps({"score": score, "reasoning": "r"}))

    srv.route("POST", "/v1/chat/completions", handler=judge_reply)
    in_target = []
    lock = threading.Lock()

    def target(q):
        with lock:
            in_target.append(q)
        return q

    cases = [{"input": "slow", "expected": "x"}, {"input": "fast", "expected": "y"}, {"input": "fast2"}]
    report = ev.run_eval(cases, target, [{"name": "llm_judge", "model": model(srv), "scorer_name": "judge_a"}],
                         max_parallel=3)
    assert in_target == ["slow", "fast", "fast2"]
    per = report["per_case"]
    assert [c["input"] for c in per] == ["slow", "fast", "fast2"]
    assert per[0]["scores"]["judge_a"]["score"] == 0.800000011920929
    assert per[1]["scores"]["judge_a"]["score"] == 0.25
    assert per[2]["scores"]["judge_a"] == {
        "explanation": "scorer error: invalid input: LlmJudgeScorer requires `expected`", "score": 0.0}
    assert list(report["aggregate"]["means"]) == ["judge_a"]
    assert len(srv.requests) == 2


# --- synthesize_eval_cases ---

def test_synthesis_request_text(srv):
    reply(srv, '{"cases": []}')
    seeds = [{"input": "2+2?", "expected": "4"}, {"input": "caf\u00e9 \"x\"", "expected": None}]
    assert ev.synthesize_eval_cases(seeds, model(srv), 10) == []
    system, user = texts(srv.requests[0])
    assert system == SYNTH_SYSTEM and len(system) == 297
    assert user == ("Seeds (do NOT duplicate any of these in your output):\n"
                    "[\n  {\n    \"input\": \"2+2?\",\n    \"expected\": \"4\"\n  },\n"
                    "  {\n    \"input\": \"caf\u00e9 \\\"x\\\"\"\n  }\n]\n\n"
                    "Generate 10 new cases following the same shape. Output JSON object {\"cases\": [...]} "
                    "with at most 10 items.")
    fmt = srv.requests[0].json()["response_format"]["json_schema"]
    assert fmt["name"] == "EvalSynthBatch" and fmt["strict"] is True
    item = fmt["schema"]["properties"]["cases"]["items"]
    assert item["required"] == ["input", "expected"] and item["additionalProperties"] is False
    assert fmt["schema"]["additionalProperties"] is False

    ev.synthesize_eval_cases(seeds[:1], model(srv), 1, criteria="  short ")
    assert texts(srv.requests[1])[1].startswith("Constraints / criteria:\n  short \n\nSeeds (do NOT")
    ev.synthesize_eval_cases(seeds[:1], model(srv), 1, criteria=" \u3000")
    assert texts(srv.requests[2])[1].startswith("Seeds (do NOT")


def test_synthesis_filters_and_cuts(srv):
    cases = [{"input": "  2+2? "}, {"input": "TWO + two?", "expected": " "}, {"input": "   "},
             {"input": " new one ", "expected": "x"}, {"input": "two+two?", "expected": ""},
             {"input": "two+two?"}, {"input": "beyond"}]
    reply(srv, json.dumps({"cases": cases, "note": "ignored"}))
    got = ev.synthesize_eval_cases([{"input": "2+2?", "expected": "4"}], model(srv), 4)
    assert got == [{"input": "TWO + two?"}, {"input": " new one ", "expected": "x"}, {"input": "two+two?"},
                   {"input": "two+two?"}]
    srv.reset()
    reply(srv, '[[["positional", "p"]]]')
    assert ev.synthesize_eval_cases([{"input": "s"}], model(srv), 3) == [{"input": "positional", "expected": "p"}]


@pytest.mark.parametrize("content", ['{"cases": null}', '{"cases": [{"expected": "x"}]}', '[{"input": "a"}]',
                                     '{"cases": [{"input": "a", "expected": 3}]}', '7'])
def test_synthesis_bad_batches(srv, content):
    reply(srv, content)
    with pytest.raises(RuntimeError) as info:
        ev.synthesize_eval_cases([{"input": "s"}], model(srv), 3)
    assert str(info.value).startswith("other: synth: bad batch json: "), str(info.value)


def test_synthesis_empty_results_and_argument_errors(srv):
    for content in ['{"cases": []}', "{}", "[]"]:
        srv.reset()
        reply(srv, content)
        assert ev.synthesize_eval_cases([{"input": "s"}], model(srv), 2) == []
    srv.reset()
    assert ev.synthesize_eval_cases([{"input": "s"}], model(srv), 0) == []
    with pytest.raises(RuntimeError, match=r"^invalid input: synthesize_eval_cases: need at least one seed$"):
        ev.synthesize_eval_cases([], model(srv), 0)
    cases = [
        (lambda: ev.synthesize_eval_cases((), model(srv), 1), TypeError, "argument 'seeds'"),
        (lambda: ev.synthesize_eval_cases([], model(srv), -1), OverflowError, ""),
        (lambda: ev.synthesize_eval_cases([], model(srv), 1, 3), TypeError, "argument 'criteria'"),
        (lambda: ev.synthesize_eval_cases(["s"], model(srv), 1), ValueError, "each seed must be a dict"),
        (lambda: ev.synthesize_eval_cases([{"x": 1}], model(srv), 1), ValueError, "seed missing `input`"),
        (lambda: ev.synthesize_eval_cases([{"input": 1}], model(srv), 1), TypeError, ""),
        (lambda: ev.synthesize_eval_cases([{"input": "s"}], None, 0), ValueError, "model must be OpenAIChat"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        assert text in str(info.value)
    assert srv.requests == []


# --- module surface and regex_match's dialect ---

def test_module_order():
    assert ev.__all__ == [
        "exact_match", "exact_match_strict", "levenshtein", "levenshtein_ratio", "jaccard_similarity", "regex_match",
        "json_validity", "embedding_cosine", "contains_all", "contains_any", "LlmJudge", "PairwiseEvaluator",
        "PiiScrubber", "luhn_valid", "run_eval", "arun_eval", "evaluate_trajectory", "synthesize_eval_cases",
        "asynthesize_eval_cases"]
    assert ev.run_eval.__text_signature__ == "(cases, target, scorers, max_parallel=4)"
    assert ev.synthesize_eval_cases.__text_signature__ == "(seeds, model, target_count, criteria=None)"
    assert ev.synthesize_eval_cases.__doc__.startswith(
        "Synthesise additional eval cases from a few seeds. Asks the LLM to\n"
        "produce `target_count` more cases that match the seeds' shape.")


@pytest.mark.parametrize("pattern", [r"a(?=b)", r"(a)\1", r"(?<=a)b", r"(?1)(a)", r"(?(1)a)", r"\Ka"])
def test_regex_match_refuses_what_is_not_plain_matching(pattern):
    with pytest.raises(ValueError) as info:
        ev.regex_match("ab", pattern)
    assert str(info.value).startswith(f"parse error: invalid regex `{pattern}`: ")


def test_regex_match_limit_is_an_error():
    assert ev.regex_match("xx1", r"(x+x+)+\d")
    with pytest.raises(ValueError) as info:
        ev.regex_match("x" * 40, r"(x+x+)+\d")
    assert str(info.value) == "invalid input: regex `(x+x+)+\\d`: match limit exceeded"


def test_fuzz_model_replies_and_caller_patterns(srv):
    import random
    rng = random.Random(11)
    atoms = ['"a"', '"B"', '"tie"', "0.5", "7", "-1", "null", "true", '"x"', "[]", "{}", '"input"', '"cases"']

    def value(depth=0):
        roll = rng.random()
        if depth > 3 or roll < 0.4:
            return rng.choice(atoms)
        if roll < 0.7:
            return "[" + ",".join(value(depth + 1) for _ in range(rng.randrange(4))) + "]"
        keys = ["winner", "confidence", "reason", "cases", "input", "expected", "x"]
        return "{" + ",".join(f'"{rng.choice(keys)}":{value(depth + 1)}' for _ in range(rng.randrange(4))) + "}"

    replies = [value() for _ in range(120)]
    srv.route("POST", "/v1/chat/completions", handler=lambda r: F.chat_completion(content=replies.pop()))
    judge = ev.PairwiseEvaluator(model(srv))
    for i in range(60):
        try:
            got = judge.compare("i", "l", "r", randomize_order=bool(i % 2))
            assert got["winner"] in ("left", "right", "tie") and 0.0 <= got["confidence"] <= 1.0
        except RuntimeError as e:
            assert str(e).startswith(("other: pairwise: ", "other: structured output: ")), str(e)
        try:
            cases = ev.synthesize_eval_cases([{"input": "s"}], model(srv), 3)
            assert len(cases) <= 3 and all(c["input"].strip() for c in cases)
        except RuntimeError as e:
            assert str(e).startswith(("other: synth: bad batch json: ", "other: structured output: ")), str(e)

    pieces = ["a", "(", ")", "?", "=", "!", "<", "*", "+", "\\", "1", "[", "]", "^", "$", "|", "{2}", "#", "x", "P"]
    for _ in range(2000):
        pattern = "".join(rng.choice(pieces) for _ in range(rng.randrange(1, 10)))
        try:
            assert ev.regex_match("a(x)1 aa", pattern) in (True, False)
        except ValueError as e:
            assert str(e).startswith(("parse error: invalid regex `", "invalid input: regex `")), str(e)
