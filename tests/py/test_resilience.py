"""The chat-model wrapper classes of quorvane.providers and the in-place
with_retry / with_rate_limit, against local fakes of the services."""
import struct
import threading
import time

import pytest

from quorvane import middleware as M
from quorvane import providers as P
from quorvane.evaluators import PiiScrubber
from fakes import anthropic_fake, openai_fake
from fakes.fake_http import FakeServer

MSGS = [{"role": "user", "content": "hi"}]
KEY = "sk-test"
PATH = "/v1/chat/completions"


@pytest.fixture
def srv():
    with FakeServer() as s:
        yield s


@pytest.fixture
def srv2():
    with FakeServer() as s:
        yield s


def openai(srv, model="gpt-4o"):
    return P.OpenAIChat(KEY, model, base_url=srv.url("/v1"))


def ok(srv, text="ok", model="gpt-4o-2024-08-06", usage=None, **kw):
    srv.route("POST", PATH, **openai_fake.chat_completion(content=text, model=model, usage=usage), **kw)


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def sent_messages(req):
    return [(m["role"], m["content"]) for m in req.json()["messages"]]


# -- traits ------------------------------------------------------------------------

SIGNATURES = {
    "FallbackChat": "(models, fall_through_on_all=False)",
    "RaceChat": "(models)",
    "TimeoutChat": "(model, timeout_ms)",
    "PiiScrubbingChat": "(model, scrubber=None, scrub_system=False, scrub_outputs=False)",
    "PromptCachingChat": "(model, cache_system=True, cache_last_user_if_over=None, cache_indices=None)",
    "CostCappedChat": "(model, max_usd, prices=None)",
    "SelfConsistencyChat": "(model, samples=5, temperature=0.7, voter=None)",
}


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_wrapper_class_traits(name):
    cls = getattr(P, name)
    assert cls.__module__ == "quorvane.providers"
    assert cls.__text_signature__ == SIGNATURES[name]
    assert cls.invoke.__text_signature__ == "($self, messages, temperature=None, max_tokens=None)"
    assert not hasattr(cls, "stream")


def test_docstrings_open_as_documented():
    assert P.TimeoutChat.__doc__.startswith("Wrap any chat model with a per-invocation deadline.")
    assert P.CostCappedChat.__doc__.startswith("`CostCappedChat` \u2014 hard USD cap on cumulative spend across calls.")
    assert P.PiiScrubbingChat.__doc__.startswith(
        "`PiiScrubbingChat` \u2014 wrap any `ChatModel` to redact PII before send.")
    assert P.PromptCachingChat.__doc__.startswith(
        "`PromptCachingChat` \u2014 auto-mark messages as Anthropic prompt-cache breakpoints.")
    assert P.CostCappedChat.reset.__doc__ == "Reset the spend counter \u2014 e.g. at midnight UTC for a daily budget."
    assert P.OpenAIChat.with_retry.__text_signature__ == (
        "($self, max_times=5, min_delay_ms=200, max_delay_ms=30000, factor=2.0, jitter=True)")
    assert P.CohereChat.with_rate_limit.__doc__ == P.OpenAIChat.with_rate_limit.__doc__
    assert P.AnthropicChat.with_retry.__doc__ == P.OpenAIChat.with_retry.__doc__


def test_reprs_and_nesting(srv):
    gpt = openai(srv)
    fb = P.FallbackChat([openai(srv, "a"), openai(srv, "b")])
    assert repr(fb) == "fallback(a, b)"
    race = P.RaceChat([fb, gpt])
    assert repr(race) == "race(fallback, gpt-4o)"
    assert repr(P.RaceChat([race])) == "race(race)"
    assert repr(P.TimeoutChat(gpt, 10)) == "TimeoutChat()"
    assert repr(P.CostCappedChat(gpt, 1.0)) == "CostCappedChat(inner=gpt-4o, spent=$0.0000, remaining=$1.0000)"
    pii = P.PiiScrubbingChat(P.PromptCachingChat(gpt))
    assert repr(pii) == "PiiScrubbingChat(inner=gpt-4o)"
    assert repr(P.PromptCachingChat(pii)) == "PromptCachingChat(inner=gpt-4o)"
    assert repr(P.SelfConsistencyChat(P.TimeoutChat(gpt, 5))) == "SelfConsistencyChat(inner=gpt-4o)"
    conv = P.BedrockConverseChat("AKID", "secret", "us-east-1", "meta.llama3")
    assert repr(P.RaceChat([conv, P.TimeoutChat(gpt, 1)])) == "race(meta.llama3, gpt-4o)"


# -- argument errors ---------------------------------------------------------------

def constructor_cases(m):
    return [
        (lambda: P.RaceChat("abc"), TypeError, "argument 'models': 'str' object cannot be converted to 'PyList'"),
        (lambda: P.RaceChat([]), ValueError, "RaceChat: need at least one inner model"),
        (lambda: P.RaceChat([m, 1]), ValueError, "model must be OpenAIChat, OpenAIResponses, "),
        (lambda: P.FallbackChat([]), ValueError, "FallbackChat: chain must have at least one model"),
        (lambda: P.FallbackChat((m,)), TypeError, "argument 'models'"),
        (lambda: P.FallbackChat([m], fall_through_on_all=None), TypeError, "argument 'fall_through_on_all'"),
        (lambda: P.FallbackChat([], fall_through_on_all=1), TypeError, "argument 'fall_through_on_all'"),
        (lambda: P.TimeoutChat(1, 2.5), TypeError, "argument 'timeout_ms'"),
        (lambda: P.TimeoutChat(1, -1), OverflowError, ""),
        (lambda: P.TimeoutChat(1, 5), ValueError, "model must be "),
        (lambda: P.CostCappedChat(m, "1"), TypeError, "argument 'max_usd'"),
        (lambda: P.CostCappedChat(m, 1, prices=[]), TypeError, "argument 'prices': 'list' object cannot be "
                                                               "converted to 'PyDict'"),
        (lambda: P.CostCappedChat(m, 1, prices={"x": (1.0,)}), ValueError,
         "expected tuple of length 2, but got tuple of length 1"),
        (lambda: P.CostCappedChat(m, 1, prices={"x": [1.0, 2.0]}), TypeError,
         "'list' object cannot be converted to 'PyTuple'"),
        (lambda: P.CostCappedChat(m, 1, prices={1: (1.0, 2.0)}), TypeError, ""),
        (lambda: P.CostCappedChat("m", 1, prices=[]), TypeError, "argument 'prices'"),
        (lambda: P.PiiScrubbingChat(m, scrub_system=1), TypeError, "argument 'scrub_system'"),
        (lambda: P.PiiScrubbingChat("m", scrub_outputs=None), TypeError, "argument 'scrub_outputs'"),
        (lambda: P.PiiScrubbingChat(m, scrubber="x"), TypeError,
         "'str' object cannot be converted to 'PiiScrubber'"),
        (lambda: P.PiiScrubbingChat(PiiScrubber()), ValueError, "model must be "),
        (lambda: P.PromptCachingChat(m, cache_system=None), TypeError, "argument 'cache_system'"),
        (lambda: P.PromptCachingChat(m, cache_indices="01"), TypeError, "argument 'cache_indices'"),
        (lambda: P.PromptCachingChat(m, cache_indices={1}), TypeError, "argument 'cache_indices'"),
        (lambda: P.PromptCachingChat(m, cache_indices=[1, "2"]), TypeError, "argument 'cache_indices'"),
        (lambda: P.PromptCachingChat(m, cache_indices=[-1]), OverflowError, ""),
        (lambda: P.PromptCachingChat("m", cache_last_user_if_over="9"), TypeError,
         "argument 'cache_last_user_if_over'"),
        (lambda: P.SelfConsistencyChat(m, samples=None), TypeError, "argument 'samples'"),
        (lambda: P.SelfConsistencyChat(m, samples=-1), OverflowError, ""),
        (lambda: P.SelfConsistencyChat(m, temperature=None), TypeError, "argument 'temperature'"),
        (lambda: P.SelfConsistencyChat(object()), ValueError, "model must be "),
    ]


def test_constructor_argument_errors(srv):
    for make, exc, text in constructor_cases(openai(srv)):
        with pytest.raises(exc) as info:
            make()
        assert str(info.value).startswith(text), (text, str(info.value))


def test_accepted_argument_forms(srv):
    m = openai(srv)
    P.PromptCachingChat(m, cache_indices=(0, 1))
    P.PromptCachingChat(m, cache_indices=range(3), cache_last_user_if_over=None)
    P.CostCappedChat(m, 2, prices={"x": (1, 2)})
    P.TimeoutChat(m, 2 ** 64 - 1)
    P.SelfConsistencyChat(m, samples=0, voter="not callable")


def test_invoke_argument_errors_come_before_any_call(srv):
    race = P.RaceChat([openai(srv)])
    cases = [
        (lambda: race.invoke("hi"), TypeError, "argument 'messages'"),
        (lambda: race.invoke(MSGS, max_tokens=-1), OverflowError, ""),
        (lambda: race.invoke(MSGS, max_tokens=2 ** 32), OverflowError, "out of range integral type conversion"),
        (lambda: race.invoke([{"role": "user"}], temperature="x"), TypeError, "argument 'temperature'"),
        (lambda: race.invoke([{"role": "user"}]), ValueError, "missing 'content'"),
    ]
    for make, exc, text in cases:
        with pytest.raises(exc) as info:
            make()
        assert str(info.value).startswith(text)
    assert srv.requests == []


def test_invoke_options_reach_the_provider(srv):
    ok(srv)
    race = P.RaceChat([openai(srv)])
    race.invoke(MSGS, temperature=0, max_tokens=4294967295)
    race.invoke(MSGS, temperature=0.7)
    race.invoke(MSGS)
    bodies = [r.json() for r in srv.requests]
    assert bodies[0]["temperature"] == 0.0 and bodies[0]["max_tokens"] == 4294967295
    assert bodies[1]["temperature"] == pytest.approx(f32(0.7), abs=1e-7)
    assert "temperature" not in bodies[2]


# -- race, fallback, timeout -------------------------------------------------------

def test_race_first_success_wins_and_the_slow_request_is_dropped(srv, srv2):
    ok(srv, "fast")
    # The slow reply drips, so the server notices when the client goes away.
    srv2.route("POST", PATH, status=200, headers={"content-type": "application/json"},
               chunks=["{"] + [0.1, " "] * 600 + ["}"])
    race = P.RaceChat([openai(srv2, "slow-model"), openai(srv, "fast-model")])
    t0 = time.monotonic()
    reply = race.invoke(MSGS)
    assert reply["model"] == "fast-model" and reply["text"] == "fast"
    assert time.monotonic() - t0 < 30
    srv2.wait_for_requests(1)
    deadline = time.monotonic() + 30
    while srv2.requests[0].completed is None and time.monotonic() < deadline:
        time.sleep(0.02)
    assert srv2.requests[0].completed is False, srv2.requests[0]  # the client went away


def test_race_all_failed_lists_each_failure(srv, srv2):
    srv.route("POST", PATH, **openai_fake.error_reply(400, "first bad"))
    srv2.route("POST", PATH, **openai_fake.error_reply(401, "second bad"), delay_head=0.3)
    race = P.RaceChat([openai(srv), openai(srv2)])
    with pytest.raises(RuntimeError) as info:
        race.invoke(MSGS)
    lines = str(info.value).split("\n  - ")
    assert lines[0] == "other: RaceChatModel: all 2 inners failed:"
    assert "first bad" in lines[1] and "second bad" in lines[2]
    single = P.RaceChat([openai(srv)])
    with pytest.raises(RuntimeError) as one:
        single.invoke(MSGS)
    assert str(one.value).startswith("provider error: ") and "first bad" in str(one.value)


def test_fallback_walks_transient_errors_only(srv, srv2):
    srv.route("POST", PATH, status=429, json={"error": {"message": "slow down"}})
    ok(srv2, "backup answer")
    chain = P.FallbackChat([openai(srv), openai(srv2, "backup-model")])
    assert chain.invoke(MSGS)["model"] == "backup-model"

    srv.reset()
    srv2.reset()
    srv.route("POST", PATH, **openai_fake.error_reply(400, "malformed"))
    ok(srv2)
    with pytest.raises(RuntimeError, match="malformed"):
        P.FallbackChat([openai(srv), openai(srv2)]).invoke(MSGS)
    assert srv2.requests == []
    assert P.FallbackChat([openai(srv), openai(srv2)], fall_through_on_all=True).invoke(MSGS)["text"] == "ok"


def test_timeout_abandons_a_slow_call(srv, srv2):
    ok(srv, delay_head=20)
    slow = P.TimeoutChat(openai(srv), 100)
    with pytest.raises(RuntimeError, match="^request timed out$"):
        slow.invoke(MSGS)
    srv2.route("POST", PATH, **openai_fake.error_reply(400, "own error"))
    with pytest.raises(RuntimeError, match="own error"):
        P.TimeoutChat(openai(srv2), 60_000).invoke(MSGS)
    srv2.reset()
    ok(srv2)
    assert P.TimeoutChat(openai(srv2), 2 ** 64 - 1).invoke(MSGS)["text"] == "ok"
    # Both members time out: the second one's error.
    both = P.FallbackChat([P.TimeoutChat(openai(srv), 50), P.TimeoutChat(openai(srv), 50)])
    with pytest.raises(RuntimeError, match="^request timed out$"):
        both.invoke(MSGS)


# -- with_retry / with_rate_limit ----------------------------------------------------

def test_with_retry_wraps_in_place(srv):
    llm = openai(srv)
    earlier = P.RaceChat([llm])  # holds the model as it was
    srv.route("POST", PATH, status=503, body="busy")
    ok(srv)
    assert llm.with_retry(min_delay_ms=1, max_delay_ms=2, jitter=False) is None
    assert llm.invoke(MSGS)["text"] == "ok"
    assert len(srv.requests) == 2
    srv.reset()
    srv.route("POST", PATH, status=503, body="busy")
    ok(srv)
    with pytest.raises(RuntimeError, match="503"):
        earlier.invoke(MSGS)
    assert P.RaceChat([llm]).invoke(MSGS)["text"] == "ok"  # later holders get the wrapper


def test_with_retry_does_not_retry_a_400_that_mentions_500(srv):
    srv.route("POST", PATH, **openai_fake.error_reply(
        400, "This model's maximum context length is 4096 tokens. However, you requested 4500 tokens."))
    llm = openai(srv)
    llm.with_retry(min_delay_ms=1, max_delay_ms=1)
    with pytest.raises(RuntimeError, match="4500 tokens"):
        llm.invoke(MSGS)
    assert len(srv.requests) == 1


def test_with_retry_does_not_retry_a_refused_url():
    llm = P.OpenAIChat(KEY, "m", base_url="ftp://127.0.0.1:9/v1")
    llm.with_retry(max_times=1, min_delay_ms=5000, jitter=False)
    t0 = time.monotonic()
    with pytest.raises(RuntimeError, match="^provider error: send: "):
        llm.invoke(MSGS)
    assert time.monotonic() - t0 < 4  # no 5 s backoff sleep


def test_wrapping_method_argument_errors(srv):
    llm = openai(srv)
    cases = [
        (lambda: llm.with_retry(jitter=1), TypeError, "argument 'jitter': 'int' object cannot be converted to 'PyBool'"),
        (lambda: llm.with_retry(max_times=None), TypeError, "argument 'max_times'"),
        (lambda: llm.with_retry(factor="2"), TypeError, "argument 'factor'"),
        (lambda: llm.with_rate_limit(-1), OverflowError, ""),
        (lambda: llm.with_rate_limit(2 ** 32), OverflowError, ""),
        (lambda: llm.with_rate_limit(10, burst="x"), TypeError, "argument 'burst'"),
    ]
    for make, exc, text in cases:
        with pytest.raises(exc) as info:
            make()
        assert str(info.value).startswith(text)
    assert repr(llm) == "OpenAIChat(model='gpt-4o')"
    for name in ("OpenAIResponses", "BedrockConverseChat"):
        assert not hasattr(getattr(P, name), "with_retry")
        assert not hasattr(getattr(P, name), "with_rate_limit")


def test_with_rate_limit_paces_calls(srv):
    ok(srv)
    llm = openai(srv)
    assert llm.with_rate_limit(0) is None  # rate 0: never waits
    for _ in range(3):
        llm.invoke(MSGS)
    paced = openai(srv)
    paced.with_rate_limit(600, burst=0)  # burst 0 acts as 1: one call per 0.1 s
    t0 = time.monotonic()
    for _ in range(3):
        paced.invoke(MSGS)
    assert time.monotonic() - t0 >= 0.19


def test_borrow_conflict_while_invoking(srv):
    ok(srv, delay_head=0.5)
    llm = openai(srv)
    t = threading.Thread(target=llm.invoke, args=(MSGS,))
    t.start()
    srv.wait_for_requests(1)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        llm.with_retry()
    t.join()


# -- cost cap --------------------------------------------------------------------

def test_cost_cap_charges_by_the_reply_model(srv):
    ok(srv, usage={"prompt": 1_000_000, "completion": 0})
    capped = P.CostCappedChat(openai(srv, "gpt-4o-2024-08-06"), 1.0)  # gpt-4o, not gpt-4
    capped.invoke(MSGS)
    assert capped.total_usd() == 2.5
    assert capped.remaining_usd() == 0.0
    with pytest.raises(ValueError) as info:
        capped.invoke(MSGS)
    assert str(info.value) == "invalid input: CostCappedChatModel: cost cap exceeded ($2.5000 used, $1.0000 limit)"
    assert len(srv.requests) == 1
    assert capped.reset() is None and capped.total_usd() == 0.0
    # One object under two pipelines: one total.
    P.RaceChat([capped]).invoke(MSGS)
    assert capped.total_usd() == 2.5


def test_cost_cap_prices_and_ceilings(srv):
    ok(srv, usage={"prompt": 300_000, "completion": 0})
    own = P.CostCappedChat(openai(srv), 1.0, prices={"made-up-model": (1.0, 2.0)})
    own.invoke(MSGS)
    assert own.total_usd() == 0.0  # the caller's table replaces the built-in one
    per_token = P.CostCappedChat(openai(srv), 1.0, prices={"gpt-4o": (1.0, 2.0)})
    per_token.invoke(MSGS)
    assert per_token.remaining_usd() == pytest.approx(0.7)
    assert repr(per_token).endswith("spent=$0.3000, remaining=$0.7000)")
    for cap in (0, -5, float("nan")):
        closed = P.CostCappedChat(openai(srv), cap)
        with pytest.raises(ValueError, match="cost cap exceeded"):
            closed.invoke(MSGS)
    srv.reset()
    srv.route("POST", PATH, **openai_fake.error_reply(400, "inner failure"))
    with pytest.raises(ValueError, match="inner failure"):
        P.CostCappedChat(openai(srv), 1.0).invoke(MSGS)


# -- PII, prompt caching, self-consistency -----------------------------------------

def test_pii_scrubbing_chat(srv):
    ok(srv, "reply to bob@example.org")
    history = [{"role": "system", "content": "ops: root@example.com"},
               {"role": "user", "content": "mail me at jane@example.com", "cache": True},
               {"role": "assistant", "content": "noted jane@example.com"}]
    plain = P.PiiScrubbingChat(openai(srv))
    assert plain.invoke(history)["text"] == "reply to bob@example.org"
    assert sent_messages(srv.requests[-1]) == [("system", "ops: root@example.com"),
                                               ("user", "mail me at <EMAIL>"),
                                               ("assistant", "noted jane@example.com")]
    strict = P.PiiScrubbingChat(openai(srv), scrubber=PiiScrubber(only_custom=True, extra_patterns=[("K", "ops")]),
                                scrub_system=True, scrub_outputs=True)
    assert strict.invoke(history)["text"] == "reply to bob@example.org"  # the custom set has no EMAIL
    assert sent_messages(srv.requests[-1])[0] == ("system", "<K>: root@example.com")
    full = P.PiiScrubbingChat(openai(srv), scrub_outputs=True)
    assert full.invoke(MSGS)["text"] == "reply to <EMAIL>"
    assert full.invoke([])["text"] == "reply to <EMAIL>"
    assert srv.requests[-1].json()["messages"] == []
    srv.reset()
    srv.route("POST", PATH, status=500, body="down")
    with pytest.raises(ValueError, match="^provider error: "):
        full.invoke(MSGS)


def test_prompt_caching_marks_reach_the_service(srv):
    srv.route("POST", "/v1/messages", **anthropic_fake.message())
    claude = P.AnthropicChat(KEY, "claude-sonnet-4-6", base_url=srv.url("/v1"))
    long_user = "x" * 4097
    cached = P.PromptCachingChat(claude, cache_last_user_if_over=4096, cache_indices=[7])
    cached.invoke([{"role": "system", "content": "rules"}, {"role": "user", "content": long_user}])
    body = srv.requests[-1].json()
    assert "cache_control" in str(body["system"])
    assert "cache_control" in str(body["messages"][-1])
    off = P.PromptCachingChat(claude, cache_system=False)
    off.invoke([{"role": "system", "content": "rules"}, {"role": "user", "content": "short"}])
    assert "cache_control" not in str(srv.requests[-1].json())
    srv.reset()
    srv.route("POST", "/v1/messages", status=400, json={"type": "error", "error": {"type": "x", "message": "bad"}})
    with pytest.raises(ValueError):
        off.invoke(MSGS)


def test_self_consistency_votes_and_sums_usage(srv):
    for text in ["Paris", "paris.", " PARIS ", "Lyon", "Paris"]:
        ok(srv, text, usage={"prompt": 1, "completion": 2})
    vote = P.SelfConsistencyChat(openai(srv), samples=5, temperature=0.9)
    reply = vote.invoke(MSGS, temperature=0.0)
    assert reply["text"].strip().lower() == "paris"
    assert reply["usage"]["prompt"] == 5 and reply["usage"]["completion"] == 10
    assert [r.json()["temperature"] for r in srv.requests] == [pytest.approx(f32(0.9), abs=1e-7)] * 5


@pytest.mark.parametrize("voter", [lambda r: 1, lambda r: 1 / 0, "not callable", lambda: "no args"])
def test_self_consistency_voter_junk_picks_the_first_success(srv, voter):
    ok(srv, "same")
    assert P.SelfConsistencyChat(openai(srv), samples=3, voter=voter).invoke(MSGS)["text"] == "same"


def test_self_consistency_python_voter_keys(srv):
    for text in ["answer: 4", "answer: 5", "so 5", "five: 5", "4"]:
        ok(srv, text)
    seen = []

    def last_char(response):
        seen.append(sorted(response))
        return response["text"][-1]

    reply = P.SelfConsistencyChat(openai(srv), samples=5, voter=last_char).invoke(MSGS)
    assert reply["text"].endswith("5")
    assert seen == [["model", "text", "usage"]] * 5
    srv.reset()
    srv.route("POST", PATH, status=400, body="nope")
    with pytest.raises(ValueError, match="nope"):
        P.SelfConsistencyChat(openai(srv), samples=2).invoke(MSGS)


def test_wrappers_are_models_of_middleware_chats(srv):
    ok(srv)
    chain = M.MiddlewareChain().with_(M.SystemPromptMiddleware("be brief"))
    chat = M.MiddlewareChat(P.TimeoutChat(P.RaceChat([openai(srv)]), 10_000), chain)
    assert P.FallbackChat([chat]).invoke(MSGS)["text"] == "ok"
    assert sent_messages(srv.requests[-1]) == [("system", "be brief"), ("user", "hi")]


# -- token budget ------------------------------------------------------------------

def test_token_budget_strict_and_trimmed(srv):
    from quorvane import tokenizers
    ok(srv)
    history = [{"role": "system", "content": "rules"}, {"role": "user", "content": "old " * 50},
               {"role": "assistant", "content": "answer " * 50}, {"role": "user", "content": "new question"}]
    n = tokenizers.count_message_tokens("gpt-4o", history)
    assert P.TokenBudgetChat(openai(srv), n).invoke(history)["text"] == "ok"
    strict = P.TokenBudgetChat(openai(srv), n - 1)
    with pytest.raises(ValueError) as info:
        strict.invoke(history)
    assert str(info.value) == (f"invalid input: TokenBudgetChatModel: messages use ~{n} tokens, budget is {n - 1}. "
                               "Trim upstream or enable .auto_trim().")
    with pytest.raises(ValueError, match="budget is 0"):
        P.TokenBudgetChat(openai(srv), 0).invoke([])
    assert len(srv.requests) == 1
    trimmed = P.TokenBudgetChat(openai(srv), 40, auto_trim=True)
    assert trimmed.invoke(history)["text"] == "ok"
    assert sent_messages(srv.requests[-1]) == [("system", "rules"), ("user", "new question")]
    assert repr(trimmed) == "TokenBudgetChat(inner=gpt-4o)"
    srv.reset()
    srv.route("POST", PATH, status=502, body="bad gateway")
    with pytest.raises(ValueError, match="^provider error: "):
        trimmed.invoke(MSGS)


def test_token_budget_argument_errors(srv):
    cases = [
        (lambda: P.TokenBudgetChat(openai(srv), 10, auto_trim=1), TypeError, "argument 'auto_trim'"),
        (lambda: P.TokenBudgetChat("m", -1), OverflowError, ""),
        (lambda: P.TokenBudgetChat("m", "10"), TypeError, "argument 'max_tokens'"),
        (lambda: P.TokenBudgetChat("m", 10), ValueError, "model must be "),
    ]
    for make, exc, text in cases:
        with pytest.raises(exc) as info:
            make()
        assert str(info.value).startswith(text)
    assert P.TokenBudgetChat.__doc__.startswith("Token-budget wrapper. Enforces a per-invocation token cap to prevent")


# -- structured output -------------------------------------------------------------

PERSON = {"type": "object", "title": "Person", "properties": {"name": {"type": "string"}}, "required": ["name"]}


def test_with_structured_output_names_and_sends_the_schema(srv):
    ok(srv, '{"name": "Ada", "age": 36}')
    model = P.with_structured_output(openai(srv), PERSON)
    assert repr(model) == "StructuredChatModel(model='gpt-4o')"
    assert model.invoke_structured(MSGS) == {"age": 36, "name": "Ada"}
    assert list(model.invoke_structured(MSGS)) == ["age", "name"]
    fmt = srv.requests[0].json()["response_format"]
    assert fmt["type"] == "json_schema"
    assert fmt["json_schema"]["name"] == "Person" and fmt["json_schema"]["strict"] is True
    assert list(fmt["json_schema"]["schema"]) == ["properties", "required", "title", "type"]
    named = P.with_structured_output(openai(srv), PERSON, name="", strict=False)
    named.invoke(MSGS)
    assert srv.requests[-1].json()["response_format"]["json_schema"]["name"] == ""
    assert srv.requests[-1].json()["response_format"]["json_schema"]["strict"] is False
    for schema in ({"title": 5}, {"type": "object"}):
        P.with_structured_output(openai(srv), schema).invoke(MSGS)
        assert srv.requests[-1].json()["response_format"]["json_schema"]["name"] == "Output"
    with pytest.raises(TypeError, match="^No constructor defined for StructuredChatModel$"):
        P.StructuredChatModel()
    assert P.RaceChat([model]).invoke(MSGS)["text"].startswith("{")  # accepted as a model


def test_structured_output_from_pydantic_and_schema_methods(srv):
    pydantic = pytest.importorskip("pydantic")

    class City(pydantic.BaseModel):
        name: str
        population: int

    ok(srv, '{"name": "Oslo", "population": 700000}')
    assert P.with_structured_output(openai(srv), City).invoke_structured(MSGS)["name"] == "Oslo"
    sent = srv.requests[-1].json()["response_format"]["json_schema"]
    assert sent["name"] == "City" and sent["schema"]["properties"]["population"]["type"] == "integer"

    class OldStyle:
        @staticmethod
        def schema():
            return {"title": "Old", "type": "object"}

    P.with_structured_output(openai(srv), OldStyle).invoke(MSGS)
    assert srv.requests[-1].json()["response_format"]["json_schema"]["name"] == "Old"

    class Listy:
        @staticmethod
        def schema():
            return [1]

    class NotCallable:
        model_json_schema = 5

        @staticmethod
        def schema():
            raise AssertionError("never tried")

    class Raises:
        @staticmethod
        def model_json_schema():
            raise KeyError("inside")

    cases = [
        (lambda: P.with_structured_output(openai(srv), Listy), ValueError, "schema.schema() must return a dict"),
        (lambda: P.with_structured_output(openai(srv), NotCallable), TypeError, ""),
        (lambda: P.with_structured_output(openai(srv), Raises), KeyError, "'inside'"),
        (lambda: P.with_structured_output(openai(srv), '{"type": "object"}'), ValueError,
         "schema must be a dict (JSON Schema), a Pydantic model class"),
        (lambda: P.with_structured_output(openai(srv), {1: "x"}), TypeError, ""),
        (lambda: P.with_structured_output(openai(srv), {"a": {2: "x"}}), TypeError, ""),
        (lambda: P.with_structured_output(openai(srv), PERSON, strict=None), TypeError, "argument 'strict'"),
        (lambda: P.with_structured_output(openai(srv), PERSON, strict=1), TypeError, "argument 'strict'"),
        (lambda: P.with_structured_output("m", Listy, name=3), TypeError, "argument 'name'"),
        (lambda: P.with_structured_output("m", Raises), ValueError, "model must be "),
    ]
    for make, exc, text in cases:
        with pytest.raises(exc) as info:
            make()
        assert str(info.value).startswith(text), (text, str(info.value))


def test_structured_replies_that_are_not_json(srv):
    ok(srv, '```json\n{"name": "Ada"}\n```')
    model = P.with_structured_output(openai(srv), PERSON)
    for call in (model.invoke, model.invoke_structured):
        with pytest.raises(RuntimeError) as info:
            call(MSGS)
        assert str(info.value).startswith("other: structured output: model returned non-JSON for schema `Person`: ")
        assert str(info.value).endswith('--- raw ---\n```json\n{"name": "Ada"}\n```')
    srv.reset()
    ok(srv, "")
    assert model.invoke(MSGS)["text"] == ""
    with pytest.raises(RuntimeError, match="^other: structured output: model returned empty content for schema `Person`$"):
        model.invoke_structured(MSGS)
    srv.reset()
    ok(srv, "[1, 2]")
    assert model.invoke_structured(MSGS) == [1, 2]
