"""quorvane.observability: prices and the cost tracker fed by instrumented
providers (invoke, batch, streams), progress observables, the shutdown
signal and the resume registry, with threads released by the tests."""

import gc
import threading
import time

import pytest

from quorvane import observability as O
from quorvane import providers as P
from fakes import openai_fake
from fakes.fake_http import FakeServer

KEY = "sk-test"


@pytest.fixture
def srv():
    with FakeServer() as s:
        yield s


def eventually(pred, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.005)
    return pred()


def cost(prompt, completion, price):
    return prompt / 1e6 * price[0] + completion / 1e6 * price[1]


def test_submodule_contents_in_order():
    assert O.__all__ == ["CostTracker", "default_prices", "Progress", "ProgressObserver", "ResumeRegistry",
                         "ShutdownSignal"]
    assert not hasattr(O, "ResumeFuture")
    assert O.CostTracker.__text_signature__ == "(prices)"
    assert O.CostTracker.__doc__.startswith("Accumulates token + USD usage across LLM calls.")
    assert O.ProgressObserver.__doc__.startswith("A watcher of one `Progress` value")
    assert O.ProgressObserver.__text_signature__ is None
    assert O.default_prices.__doc__.splitlines()[0].startswith("Built-in price sheet")


def test_default_prices_golden_rows():
    prices = O.default_prices()
    assert len(prices) == 47
    golden = {"gpt-4o-mini": (0.15, 0.6), "gpt-4o": (2.5, 10.0), "o1": (15.0, 60.0), "claude-opus-4-7": (15.0, 75.0),
              "gemini-2.0-flash": (0.075, 0.3), "deepseek-reasoner": (0.55, 2.19), "titan-embed-text-v1": (0.1, 0.0)}
    for k, v in golden.items():
        assert prices[k] == v
    prices["gpt-4o"] = (0.0, 0.0)
    assert O.default_prices()["gpt-4o"] == (2.5, 10.0), "every call returns a fresh dict"


@pytest.mark.parametrize("arg, exc, text", [
    (None, TypeError, "argument 'prices'"),
    ({"m": [1.0, 2.0]}, TypeError, "argument 'prices'"),
    ({1: (1.0, 2.0)}, TypeError, "argument 'prices'"),
    ({"m": (1.0,)}, ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ({"m": ("x", 1.0)}, TypeError, "argument 'prices'"),
])
def test_cost_tracker_constructor_errors(arg, exc, text):
    with pytest.raises(exc) as info:
        O.CostTracker(arg)
    assert text in str(info.value)


def test_instrumented_invoke_batch_and_failures_are_priced_bit_exactly(srv):
    srv.route("POST", "/v1/chat/completions", **openai_fake.chat_completion("hi", usage={"prompt": 1000, "completion": 500}))
    chat = P.OpenAIChat(KEY, "gpt-4o-mini", base_url=srv.url("/v1"))
    tracker = O.CostTracker(O.default_prices())
    assert chat.instrument(tracker) is None
    chat.invoke([{"role": "user", "content": "hi"}])
    assert eventually(lambda: tracker.snapshot()["calls"] == 1)
    one = cost(1000, 500, (0.15, 0.6))
    assert tracker.usd() == one
    assert repr(tracker) == "CostTracker(calls=1, usd=$0.0004)"
    assert tracker.snapshot() == {"calls": 1, "prompt_tokens": 1000, "completion_tokens": 500, "usd": one,
                                  "per_model": {"gpt-4o-mini": {"calls": 1, "prompt_tokens": 1000,
                                                                "completion_tokens": 500, "usd": one}}}
    # A failing call counts nothing.
    srv.reset()
    srv.route("POST", "/v1/chat/completions", **openai_fake.error_reply(400))
    with pytest.raises(RuntimeError):
        chat.invoke([{"role": "user", "content": "hi"}])
    time.sleep(0.05)
    assert tracker.snapshot()["calls"] == 1
    tracker.reset()
    assert tracker.snapshot() == {"calls": 0, "prompt_tokens": 0, "completion_tokens": 0, "usd": 0.0, "per_model": {}}


def test_versioned_and_unpriced_models_and_double_instrumentation(srv):
    srv.route("POST", "/v1/chat/completions", **openai_fake.chat_completion("hi", usage={"prompt": 10, "completion": 20}))
    versioned = P.OpenAIChat(KEY, "gpt-4o-2024-11-20", base_url=srv.url("/v1"))
    unknown = P.OpenAIChat(KEY, "house-model", base_url=srv.url("/v1"))
    tracker = O.CostTracker(O.default_prices())
    versioned.instrument(tracker)
    versioned.instrument(tracker)  # wrapped twice: each call counts twice
    unknown.instrument(tracker)
    versioned.invoke([{"role": "user", "content": "x"}])
    unknown.invoke([{"role": "user", "content": "x"}])
    assert eventually(lambda: tracker.snapshot()["calls"] == 3)
    snap = tracker.snapshot()
    assert snap["per_model"]["gpt-4o-2024-11-20"]["calls"] == 2
    assert snap["per_model"]["gpt-4o-2024-11-20"]["usd"] == 2 * cost(10, 20, (2.5, 10.0)) or \
        snap["per_model"]["gpt-4o-2024-11-20"]["usd"] == cost(10, 20, (2.5, 10.0)) + cost(10, 20, (2.5, 10.0))
    assert snap["per_model"]["house-model"] == {"calls": 1, "prompt_tokens": 10, "completion_tokens": 20, "usd": 0.0}


def test_instrument_argument_error(srv):
    chat = P.OpenAIChat(KEY, "m", base_url=srv.url("/v1"))
    with pytest.raises(TypeError) as info:
        chat.instrument({"gpt-4o": (1.0, 2.0)})
    assert str(info.value) == "argument 'tracker': 'dict' object cannot be converted to 'CostTracker'"
    assert P.OpenAIChat.instrument.__text_signature__ == "($self, tracker)"


def test_streams_are_priced_and_dropped_streams_are_not(srv):
    srv.route("POST", "/v1/chat/completions",
              **openai_fake.chat_stream(text=["Hel", "lo"], usage={"prompt": 7, "completion": 2}))
    chat = P.OpenAIChat(KEY, "gpt-4o-mini", base_url=srv.url("/v1"))
    tracker = O.CostTracker(O.default_prices())
    chat.instrument(tracker)
    events = list(chat.stream([{"role": "user", "content": "hi"}]))
    assert events[-1]["type"] == "done"
    assert eventually(lambda: tracker.snapshot()["calls"] == 1), "a streamed call is counted"
    snap = tracker.snapshot()
    assert snap["completion_tokens"] > 0 and snap["usd"] > 0
    # A stream given up before its end is not charged.
    srv.reset()
    srv.route("POST", "/v1/chat/completions", sse_delay=0.5,
              **openai_fake.chat_stream(text=["a", "b", "c"], usage={"prompt": 7, "completion": 3}))
    it = chat.stream([{"role": "user", "content": "hi"}])
    next(it)
    del it
    gc.collect()
    assert eventually(lambda: srv.requests[-1].completed is False), "the transfer was abandoned"
    time.sleep(0.05)
    assert tracker.snapshot()["calls"] == 1


def test_calls_from_many_threads_all_count(srv):
    srv.route("POST", "/v1/chat/completions", **openai_fake.chat_completion("hi", usage={"prompt": 3, "completion": 4}))
    chat = P.OpenAIChat(KEY, "gpt-4o", base_url=srv.url("/v1"))
    tracker = O.CostTracker({"gpt-4o": (1, 2)})  # ints are accepted
    chat.instrument(tracker)
    threads = [threading.Thread(target=lambda: [chat.invoke([{"role": "user", "content": "x"}]) for _ in range(5)])
               for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert eventually(lambda: tracker.snapshot()["calls"] == 20)
    assert tracker.snapshot()["prompt_tokens"] == 60


# -- Progress ---------------------------------------------------------------------


def test_progress_set_without_observers_is_kept():
    p = O.Progress(5)
    assert repr(p) == "Progress(observers=0)"
    p.set(6)
    assert p.snapshot() == 6, "a write with no observer is stored, not discarded"
    assert p.observer().snapshot() == 6


def test_progress_versions_collapse_and_keys_sort():
    p = O.Progress({"b": 1, "a": 2})
    assert list(p.snapshot()) == ["a", "b"]
    o = p.observer()
    keep = p.observer()
    assert p.observer_count() == 2
    del keep
    assert p.observer_count() == 1 and repr(p) == "Progress(observers=1)"
    p.observer()  # not kept: gone at once
    assert p.observer_count() == 1
    for v in (1, 2, 3):
        p.set(v)
    assert o.snapshot() == 3
    assert o.wait_changed() is True
    p.set(3)  # an equal value is still a write
    assert o.wait_changed() is True
    with pytest.raises(TypeError):
        p.set({1: "x"})
    assert p.snapshot() == 3
    assert repr(o) == "ProgressObserver()"
    with pytest.raises(TypeError) as info:
        O.ProgressObserver()
    assert str(info.value) == "No constructor defined for ProgressObserver"


def test_progress_waits_wake_on_writes_and_on_the_producer_going():
    p = O.Progress(0)
    o = p.observer()
    results = []
    t = threading.Thread(target=lambda: results.append(o.wait_changed()))
    t.start()
    assert eventually(lambda: _lent(o))
    assert o.wait_changed() is False, "a second waiter on one observer returns at once"
    p.set(1)
    t.join(10)
    assert results == [True]
    t = threading.Thread(target=lambda: results.append(o.wait_changed()))
    t.start()
    assert eventually(lambda: _lent(o))
    del p
    gc.collect()
    t.join(10)
    assert results == [True, False]
    assert o.wait_changed() is False
    assert o.snapshot() == 1


def _lent(observer):
    try:
        observer.snapshot()
        return False
    except RuntimeError as e:
        assert str(e) == "observer closed"
        return True


# -- ShutdownSignal ---------------------------------------------------------------


def test_shutdown_signal_wakes_every_waiter_and_late_ones_at_once():
    s = O.ShutdownSignal()
    assert repr(s) == "ShutdownSignal(signaled=false)" and s.is_signaled() is False
    threads = [threading.Thread(target=s.wait) for _ in range(4)]
    for t in threads:
        t.start()
    time.sleep(0.02)
    s.signal()
    s.signal()
    for t in threads:
        t.join(10)
        assert not t.is_alive()
    assert s.wait() is None
    assert repr(s) == "ShutdownSignal(signaled=true)"
    with pytest.raises(TypeError):
        s.wait(1.0)
    with pytest.raises(TypeError):
        O.ShutdownSignal(1)


def test_shutdown_signal_racing_a_starting_wait_never_hangs():
    for _ in range(200):
        s = O.ShutdownSignal()
        t = threading.Thread(target=s.wait)
        t.start()
        s.signal()
        t.join(10)
        assert not t.is_alive()


# -- ResumeRegistry ---------------------------------------------------------------


def test_resume_registry_lifecycle():
    r = O.ResumeRegistry()
    assert repr(r) == "ResumeRegistry(pending=0)"
    fa = r.register("a")
    r.register("b")
    assert r.pending_count() == 2 and sorted(r.pending_ids()) == ["a", "b"]
    with pytest.raises(RuntimeError) as info:
        r.register("a")
    assert str(info.value) == "other: thread `a` is already pending a resume"
    r.resume("a", {"z": 1, "y": (1, 2), "big": 2**70, "nan": float("nan")})
    assert fa.await_resume() == {"big": float(2**70), "nan": None, "y": "(1, 2)", "z": 1}
    with pytest.raises(RuntimeError) as info:
        fa.await_resume()
    assert str(info.value) == "await_resume can only be called once"
    with pytest.raises(RuntimeError) as info:
        r.resume("a", 1)
    assert str(info.value) == "other: no pending resume for `a`"
    assert r.cancel("b") is True and r.cancel("b") is False
    with pytest.raises(TypeError) as info:
        r.register(5)
    assert "argument 'thread_id'" in str(info.value)
    f = r.register("")
    with pytest.raises(TypeError):
        r.resume("", {1: 2})
    assert r.pending_count() == 1, "a failed conversion leaves the id pending"
    assert repr(f) == "ResumeFuture()"
    with pytest.raises(TypeError) as info:
        type(f)()
    assert str(info.value) == "No constructor defined for ResumeFuture"


def test_resume_waiters_are_released_by_resume_cancel_and_registry_drop():
    r = O.ResumeRegistry()
    got = []
    futures = {k: r.register(k) for k in ("x", "y", "z")}
    threads = [threading.Thread(target=lambda f=f: got.append(f.await_resume())) for f in futures.values()]
    for t in threads:
        t.start()
    time.sleep(0.02)
    r.resume("x", "value")
    r.cancel("y")
    del r
    gc.collect()
    for t in threads:
        t.join(10)
        assert not t.is_alive()
    assert sorted(got, key=str) == [None, None, "value"]
