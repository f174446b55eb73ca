"""LlmJudge against the local OpenAI fake: the request it sends, how it reads
replies, and its failures."""

import json

import pytest

from fakes import openai_fake as F
from fakes.fake_http import FakeServer
from quorvane import evaluators as ev
from quorvane import providers as P

SYSTEM = ("You are a strict evaluator. Score how well a prediction matches a reference answer on a 0.0\u20131.0 "
          "scale based on the given criteria. Return ONLY the JSON object specified by the schema. Keep reasoning "
          "short (\u22642 sentences).")
DEFAULT_CRITERIA = ("Does the prediction match the reference answer in meaning and factual content? Paraphrases "
                    "count as correct. Missing key facts, factual errors, or off-topic content should lower the "
                    "score.")


@pytest.fixture
def srv():
    with FakeServer() as s:
        yield s


def judge_for(srv, *replies, criteria=None):
    for content in replies:
        srv.route("POST", "/v1/chat/completions", **F.chat_completion(content=content))
    return ev.LlmJudge(P.OpenAIChat("sk-test", "gpt-test", base_url=srv.url("/v1")), criteria)


def test_request_carries_prompts_and_strict_schema(srv):
    judge = judge_for(srv, '{"score": 0.95, "reasoning": "Same facts."}')
    got = judge.judge("Paris {x}", "The capital is Paris.")
    assert got == {"score": 0.949999988079071, "reasoning": "Same facts."}
    assert list(got) == ["score", "reasoning"]
    body = srv.requests[0].json()
    assert len(SYSTEM.encode()) == 224 and len(DEFAULT_CRITERIA.encode()) == 188
    assert [m["role"] for m in body["messages"]] == ["system", "user"]
    texts = [m["content"] if isinstance(m["content"], str) else m["content"][0]["text"] for m in body["messages"]]
    assert texts == [SYSTEM, "Criteria:\n" + DEFAULT_CRITERIA + "\n\n---\n\nReference answer:\nThe capital is "
                     "Paris.\n\n---\n\nPrediction:\nParis {x}\n\nScore the prediction."]
    fmt = body["response_format"]
    assert fmt["type"] == "json_schema"
    assert fmt["json_schema"]["name"] == "JudgeScore" and fmt["json_schema"]["strict"] is True
    schema = fmt["json_schema"]["schema"]
    assert schema["required"] == ["score", "reasoning"] and schema["additionalProperties"] is False
    assert "temperature" not in body and "max_tokens" not in body


def test_given_criteria_even_empty_replace_the_default(srv):
    judge = judge_for(srv, '{"score": 1, "reasoning": ""}', criteria="")
    assert judge.judge("a", "b") == {"score": 1.0, "reasoning": ""}
    user = srv.requests[0].json()["messages"][1]
    text = user["content"] if isinstance(user["content"], str) else user["content"][0]["text"]
    assert text.startswith("Criteria:\n\n\n---\n\nReference answer:\nb")


@pytest.mark.parametrize("content,want", [
    ('[0.5, "positional"]', {"score": 0.5, "reasoning": "positional"}),
    ('{"score": 0, "reasoning": "r", "extra": 1}', {"score": 0.0, "reasoning": "r"}),
    ('{"score": 1.00000003, "reasoning": "r"}', {"score": 1.0, "reasoning": "r"}),
    ('{"reasoning": "r"}', "parse error: LlmJudge: malformed JudgeScore: "),
    ('{"score": "high", "reasoning": "r"}', "parse error: LlmJudge: malformed JudgeScore: "),
    ('[0.5]', "parse error: LlmJudge: malformed JudgeScore: "),
    ('"text"', "parse error: LlmJudge: malformed JudgeScore: "),
    ('{"score": 1.5, "reasoning": "r"}', "parse error: LlmJudge: score 1.5 out of [0.0, 1.0]"),
    ('{"score": -0.25, "reasoning": "r"}', "parse error: LlmJudge: score -0.25 out of [0.0, 1.0]"),
    ("", "other: structured output: model returned empty content for schema `JudgeScore`"),
    ("Looks right to me.", "other: structured output: model returned non-JSON for schema `JudgeScore`"),
])
def test_reply_decoding(srv, content, want):
    judge = judge_for(srv, content)
    if isinstance(want, dict):
        assert judge.judge("p", "r") == want
    else:
        with pytest.raises(RuntimeError) as info:
            judge.judge("p", "r")
        assert str(info.value).startswith(want), str(info.value)
    assert len(srv.requests) == 1


def test_provider_error_is_not_retried(srv):
    srv.route("POST", "/v1/chat/completions", **F.error_reply(400, "bad schema"))
    judge = ev.LlmJudge(P.OpenAIChat("sk-test", "gpt-test", base_url=srv.url("/v1")))
    with pytest.raises(RuntimeError):
        judge.judge("p", "r")
    assert len(srv.requests) == 1


def test_batch_runs_in_order_and_stops_at_first_failure(srv):
    judge = judge_for(srv, '{"score": 0.5, "reasoning": "one"}', '{"score": 1, "reasoning": "two"}')
    assert judge.judge_batch([]) == []
    assert srv.requests == []
    got = judge.judge_batch([("p1", "r1"), ("p2", "r2")])
    assert got == [{"score": 0.5, "reasoning": "one"}, {"score": 1.0, "reasoning": "two"}]
    sent = [json.dumps(r.json()["messages"][1]) for r in srv.requests]
    assert "Prediction:\\np1" in sent[0] and "Prediction:\\np2" in sent[1]

    srv.reset()
    judge = judge_for(srv, '{"score": 2, "reasoning": "bad"}', '{"score": 1, "reasoning": "never"}')
    with pytest.raises(RuntimeError, match="out of"):
        judge.judge_batch([("a", "b"), ("c", "d")])
    assert len(srv.requests) == 1


@pytest.mark.parametrize("call,exc,text", [
    (lambda m: ev.LlmJudge(None), ValueError, "model must be OpenAIChat, OpenAIResponses"),
    (lambda m: ev.LlmJudge(m, 3), TypeError, "argument 'criteria'"),
    (lambda m: ev.LlmJudge(m).judge(1, "r"), TypeError, "argument 'prediction'"),
    (lambda m: ev.LlmJudge(m).judge("p", None), TypeError, "argument 'reference'"),
    (lambda m: ev.LlmJudge(m).judge_batch("ab"), TypeError, "argument 'pairs'"),
    (lambda m: ev.LlmJudge(m).judge_batch([("a", "b", "c")]), ValueError, "expected tuple of length 2"),
])
def test_argument_errors_send_nothing(srv, call, exc, text):
    model = P.OpenAIChat("sk-test", "gpt-test", base_url=srv.url("/v1"))
    with pytest.raises(exc) as info:
        call(model)
    assert text in str(info.value)
    assert srv.requests == []
