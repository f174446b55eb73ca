"""batch_chat and tool_dispatch_concurrent: results by input position, the
concurrency bound, isolated failures and fail_fast."""

import threading
import time

import pytest

from fakes import openai_fake as F
from fakes.fake_http import FakeServer
from quorvane import agents as A
from quorvane import providers as P
from quorvane import tools as T


class Gauge:
    def __init__(self):
        self.lock, self.now, self.peak = threading.Lock(), 0, 0

    def __enter__(self):
        with self.lock:
            self.now += 1
            self.peak = max(self.peak, self.now)

    def __exit__(self, *exc):
        with self.lock:
            self.now -= 1


@pytest.fixture
def chat_srv():
    gauge = Gauge()

    def handler(request):
        text = request.json()["messages"][-1]["content"]
        if isinstance(text, list):
            text = text[0]["text"]
        with gauge:
            # Later inputs answer sooner, so completion order is reversed.
            time.sleep(0.05 if text.endswith("0") else 0.01)
        if text.startswith("fail"):
            return F.error_reply(400, f"bad {text}")
        return F.chat_completion(content=f"echo {text}")

    with FakeServer() as srv:
        srv.route("POST", "/v1/chat/completions", handler=handler)
        srv.gauge = gauge
        yield srv


def conv(text):
    return [{"role": "user", "content": text}]


def test_batch_chat_keeps_input_order_within_the_bound(chat_srv):
    llm = P.OpenAIChat("sk-test", "gpt-test", base_url=chat_srv.url("/v1"))
    inputs = [conv(f"q{i}") for i in range(10)]
    out = A.batch_chat(llm, inputs, max_concurrency=3)
    assert [r["text"] for r in out] == [f"echo q{i}" for i in range(10)]
    assert set(out[0]) == {"text", "finish_reason", "usage", "model"}
    assert chat_srv.gauge.peak <= 3
    assert A.batch_chat(llm, [], max_concurrency=2**63) == []
    assert [r["text"] for r in A.batch_chat(llm, inputs[:3], max_concurrency=0)] == ["echo q0", "echo q1", "echo q2"]
    # A limit beyond the semaphore's largest permit count is clamped, not a fault.
    assert len(A.batch_chat(llm, inputs[:2], max_concurrency=2**64 - 1)) == 2


def test_batch_chat_failures_are_isolated_or_raised_in_input_order(chat_srv):
    llm = P.OpenAIChat("sk-test", "gpt-test", base_url=chat_srv.url("/v1"))
    inputs = [conv("ok0"), conv("fail1"), conv("ok2"), conv("fail30"), conv("ok4")]
    out = A.batch_chat(llm, inputs)
    assert out[0]["text"] == "echo ok0" and out[2]["text"] == "echo ok2"
    assert list(out[1]) == ["error"] and "bad fail1" in out[1]["error"]
    assert out[1]["error"].startswith("provider error: ")
    before = len(chat_srv.requests)
    # The second input fails later in time than the fourth; the lower position is raised, after all ran.
    with pytest.raises(RuntimeError, match="bad fail10"):
        A.batch_chat(llm, [conv("ok0"), conv("fail10"), conv("ok2"), conv("fail3")], fail_fast=True)
    assert len(chat_srv.requests) - before == 4


@pytest.mark.parametrize("call,exc,text", [
    (lambda m: A.batch_chat(m, ()), TypeError, "argument 'inputs'"),
    (lambda m: A.batch_chat(None, ()), TypeError, "argument 'inputs'"),
    (lambda m: A.batch_chat(m, [], -1), OverflowError, ""),
    (lambda m: A.batch_chat(m, [], 1, None), TypeError, "argument 'fail_fast'"),
    (lambda m: A.batch_chat(None, [conv("x")]), ValueError, "model must be OpenAIChat"),
    (lambda m: A.batch_chat(m, [conv("x"), (conv("y"),)]), ValueError, "each input must be a list of message dicts"),
    (lambda m: A.batch_chat(m, [conv("x"), [{"role": "nobody", "content": "y"}]]), ValueError, ""),
])
def test_batch_chat_argument_errors_send_nothing(chat_srv, call, exc, text):
    llm = P.OpenAIChat("sk-test", "gpt-test", base_url=chat_srv.url("/v1"))
    with pytest.raises(exc) as info:
        call(llm)
    assert text in str(info.value)
    assert chat_srv.requests == []


def test_tool_dispatch_routes_by_name_in_call_order():
    gauge = Gauge()

    @T.tool
    def slow_echo(text: str, delay: float) -> str:
        """Echoes after a pause."""
        with gauge:
            time.sleep(delay)
        return text

    @T.tool
    def boom(x: int) -> int:
        """Always fails."""
        raise ValueError("boom")

    def shadow(x: int) -> str:
        """Replaced by the later tool of the same name."""
        return "first"

    def shadow2(x: int) -> str:
        """Wins."""
        return "second"

    shadow_first = T.tool(shadow)
    shadow_last = T.tool(shadow2, name="shadow")
    tools = [slow_echo, boom, T.CalculatorTool(), shadow_first, shadow_last]
    calls = [("slow_echo", {"text": f"t{i}", "delay": 0.04 - 0.01 * (i % 4)}) for i in range(8)]
    calls += [{"name": "calculator", "args": {"expression": "6*7"}}, ("Calculator", {}), ("boom", {"x": 1}),
              {"name": "shadow", "args": {"x": 1}, "extra": True}]
    out = A.tool_dispatch_concurrent(tools, calls, max_concurrency=3)
    assert out[:8] == [f"t{i}" for i in range(8)]
    assert gauge.peak <= 3
    assert out[8] == {"result": 42}
    assert out[9] == {"error": "other: unknown tool `Calculator`"}
    assert out[10]["error"].startswith("other: tool `boom` failed: ValueError: boom")
    assert out[11] == "second"
    with pytest.raises(RuntimeError) as info:
        A.tool_dispatch_concurrent(tools, [("slow_echo", {"text": "a", "delay": 0.0}), ("nope", {}), ("boom", {})],
                                   fail_fast=True)
    assert str(info.value) == "other: unknown tool `nope`"
    assert A.tool_dispatch_concurrent([], [("x", 1)]) == [{"error": "other: unknown tool `x`"}]
    assert A.tool_dispatch_concurrent(tools, [], max_concurrency=2**64 - 1) == []


def test_tool_dispatch_args_shapes_and_errors():
    seen = []

    def record(**kw):
        seen.append(kw)
        return {"error": "not really"}

    @T.tool
    def probe(x: int = 0) -> dict:
        """Records its arguments."""
        return record(x=x)

    assert A.tool_dispatch_concurrent([probe], [{"name": "probe"}]) == [{"error": "not really"}]
    assert seen == [{"x": 0}]
    cases = [
        (lambda: A.tool_dispatch_concurrent((), []), TypeError, "argument 'tools'"),
        (lambda: A.tool_dispatch_concurrent([], ()), TypeError, "argument 'calls'"),
        (lambda: A.tool_dispatch_concurrent([], [], -1), OverflowError, ""),
        (lambda: A.tool_dispatch_concurrent([object()], []), ValueError, ""),
        (lambda: A.tool_dispatch_concurrent([probe], [("probe", {}), ("a", 1, 2)]), ValueError,
         "tuple call must be (name, args)"),
        (lambda: A.tool_dispatch_concurrent([probe], [{"args": {}}]), ValueError, "missing 'name'"),
        (lambda: A.tool_dispatch_concurrent([probe], [["probe", {}]]), ValueError,
         "each call must be a (name, args) tuple or a {name, args} dict"),
        (lambda: A.tool_dispatch_concurrent([probe], [(1, {})]), TypeError, "cannot be converted"),
        (lambda: A.tool_dispatch_concurrent([probe], [("probe", {1j: 2})]), TypeError, ""),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        assert text in str(info.value)
    assert len(seen) == 1
