"""broadcast_chat_stream and multiplex_chat_streams against the OpenAI fake's
event streams."""

import sys
import threading
import time

import pytest

from fakes import openai_fake as F
from fakes.fake_http import FakeServer, sse_event
from quorvane import agents as A
from quorvane import providers as P

MESSAGES = [{"role": "user", "content": "hi"}]


@pytest.fixture
def srv():
    with FakeServer() as s:
        yield s


def model(srv, name="gpt-test"):
    return P.OpenAIChat("sk-test", name, base_url=srv.url("/v1"))


def drain(it):
    return list(it)


# --- broadcast ---

def test_two_subscribers_see_the_same_events_then_the_end(srv):
    # The body waits until both have subscribed: the first subscription
    # starts the stream, which could otherwise end before the second.
    both_in = threading.Event()
    srv.route("POST", "/v1/chat/completions", sse_delay=0.01, hold=both_in,
              **F.chat_stream(text=["a", "b", "c"], model="m-1"))
    handle = A.broadcast_chat_stream(model(srv), MESSAGES)
    assert handle.receiver_count() == 0 and repr(handle) == "BroadcastHandle(receivers=0)"
    one, two = handle.subscribe(), handle.subscribe()
    assert handle.receiver_count() == 2 and repr(handle) == "BroadcastHandle(receivers=2)"
    both_in.set()
    got_one, got_two = drain(one), drain(two)
    assert got_one == got_two
    assert got_one[:3] == [{"type": "delta", "text": t} for t in "abc"]
    assert got_one[-1] == {"type": "done", "text": "abc", "finish_reason": "stop", "model": "gpt-test"}
    for sub in (one, two):
        with pytest.raises(StopIteration, match="broadcast subscriber exhausted"):
            next(sub)
        with pytest.raises(StopIteration):
            next(sub)
    deadline = time.time() + 10
    while handle.receiver_count() and time.time() < deadline:
        time.sleep(0.01)
    assert handle.receiver_count() == 0
    late = handle.subscribe()
    with pytest.raises(StopIteration):
        next(late)


def test_a_slow_subscriber_lags_while_a_fast_one_does_not(srv):
    pieces = [f"t{i}" for i in range(200)]
    both_in = threading.Event()
    srv.route("POST", "/v1/chat/completions", hold=both_in, **F.chat_stream(text=pieces))
    handle = A.broadcast_chat_stream(model(srv), MESSAGES, capacity=4)
    slow, fast = handle.subscribe(), handle.subscribe()
    both_in.set()
    fast_events = drain(fast)
    assert fast_events[-1]["type"] == "done"
    slow_events = drain(slow)
    lags = [e for e in slow_events if e["type"] == "lagged"]
    assert lags and all(e["skipped"] > 0 for e in lags)
    deltas = [e for e in slow_events if e["type"] == "delta"]
    total = len(pieces) + 1  # the deltas and the final event
    assert len(deltas) + (slow_events[-1]["type"] == "done") + sum(e["skipped"] for e in lags) == total
    assert list(lags[0]) == ["type", "skipped"]


def test_fixed_texts_are_shared_strs_not_made_per_result(srv):
    # Event types, roles and finish reasons come from a small fixed set: each
    # is the one interned str, in every subscriber's events and every message.
    both_in = threading.Event()
    srv.route("POST", "/v1/chat/completions", hold=both_in, **F.chat_stream(text=["a", "b"]))
    handle = A.broadcast_chat_stream(model(srv), MESSAGES)
    one, two = handle.subscribe(), handle.subscribe()
    both_in.set()
    events = drain(one) + drain(two)
    fixed = [e["type"] for e in events] + [e["finish_reason"] for e in events if e["type"] == "done"]
    assert len(fixed) == 8
    assert all(sys.intern(v) is v for v in fixed)
    srv.reset()
    srv.route("POST", "/v1/chat/completions", **F.chat_completion(content="done"))
    out = A.ReactAgent(model(srv), []).invoke("hi")
    roles = [m["role"] for m in out["messages"]]
    assert roles == ["user", "assistant"] and all(sys.intern(r) is r for r in roles)


def test_each_subscriber_gets_its_own_dicts_over_one_str_per_text(srv):
    # Every event is made into Python objects once: its texts are the same
    # strs in every subscriber's dicts, but each subscriber's dicts are its
    # own, so what one reader does to them no other reader sees.
    both_in = threading.Event()
    srv.route("POST", "/v1/chat/completions", hold=both_in, **F.chat_stream(text=["a", "b", "c"]))
    handle = A.broadcast_chat_stream(model(srv), MESSAGES)
    subs = [handle.subscribe() for _ in range(3)]
    both_in.set()
    first = drain(subs[0])
    expected = [dict(e) for e in first]
    for e in first:
        e["text"] = "changed"
        e["seen"] = True
    rest = [drain(s) for s in subs[1:]]
    for got in rest:
        assert got == expected
        assert all(x is not y for x, y in zip(got, first))
    assert [e["type"] for e in expected] == ["delta"] * 3 + ["done"]
    for i in range(len(expected)):
        assert rest[0][i]["text"] is rest[1][i]["text"]


@pytest.mark.parametrize("capacity", [1, 8, 64])
def test_subscribers_at_many_paces_each_see_the_stream_in_order_with_every_loss_counted(srv, capacity):
    # Readers in their own threads, some pausing: however their reads and
    # the source interleave, each sees the deltas in order, and every gap is
    # exactly a lag notice's count.
    pieces = [f"t{i}" for i in range(300)]
    all_in = threading.Event()
    srv.route("POST", "/v1/chat/completions", hold=all_in, **F.chat_stream(text=pieces))
    handle = A.broadcast_chat_stream(model(srv), MESSAGES, capacity=capacity)
    subs = [handle.subscribe() for _ in range(5)]
    seen = [[] for _ in subs]

    def read(i):
        for n, event in enumerate(subs[i]):
            seen[i].append(event)
            if i and n % (10 * i) == 0:
                time.sleep(0.001)

    threads = [threading.Thread(target=read, args=(i,)) for i in range(len(subs))]
    for t in threads:
        t.start()
    all_in.set()
    for t in threads:
        t.join(60)
        assert not t.is_alive()
    for events in seen:
        assert events[-1]["type"] == "done"
        expect = 0  # place of the next event in the source: the deltas, then the final event
        for e in events:
            if e["type"] == "lagged":
                assert e["skipped"] > 0
                expect += e["skipped"]
            elif e["type"] == "delta":
                assert e == {"type": "delta", "text": pieces[expect]}
                expect += 1
            else:
                assert e["type"] == "done" and expect == len(pieces)
                expect += 1
        assert expect == len(pieces) + 1


def test_broadcast_errors_and_arguments(srv):
    srv.route("POST", "/v1/chat/completions", **F.error_reply(401, "no key"))
    with pytest.raises(RuntimeError, match="no key"):
        A.broadcast_chat_stream(model(srv), MESSAGES)
    cases = [
        (lambda: A.broadcast_chat_stream(model(srv), ()), TypeError, "argument 'messages'"),
        (lambda: A.broadcast_chat_stream(model(srv), MESSAGES, None), TypeError, "argument 'capacity'"),
        (lambda: A.broadcast_chat_stream(model(srv), MESSAGES, -1), OverflowError, ""),
        (lambda: A.broadcast_chat_stream(model(srv), MESSAGES, 64, "hot"), TypeError, "argument 'temperature'"),
        (lambda: A.broadcast_chat_stream(model(srv), MESSAGES, 64, None, 2**32), OverflowError, ""),
        (lambda: A.broadcast_chat_stream(None, MESSAGES), ValueError, "model must be OpenAIChat"),
        (lambda: A.broadcast_chat_stream(model(srv), MESSAGES, 2**40), ValueError,
         "broadcast_chat_stream: capacity must be at most 1048576"),
    ]
    requests = len(srv.requests)
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        assert text in str(info.value)
    assert len(srv.requests) == requests
    for cls in (A.BroadcastHandle, A.BroadcastSubscriber, A.MultiplexStream):
        with pytest.raises(TypeError, match="No constructor defined for"):
            cls()


# --- multiplex ---

def per_model(request):
    name = request.json()["model"]
    if name == "broken":
        return F.error_reply(500, "down")
    return {"sse": F.chat_stream_events(text=[f"{name}-{i}" for i in range(3)], model=name), "sse_delay": 0.005}


def test_multiplex_labels_order_and_init_failures(srv):
    srv.route("POST", "/v1/chat/completions", handler=per_model)
    stream = A.multiplex_chat_streams([("one", model(srv, "m1")), ("two", model(srv, "m2")),
                                       ("bad]x", model(srv, "broken")), ("", model(srv, "broken"))], MESSAGES)
    events = drain(stream)
    for label, name in (("one", "m1"), ("two", "m2")):
        mine = [e for e in events if e.get("model_label") == label and e["type"] != "error"]
        assert [e["text"] for e in mine if e["type"] == "delta"] == [f"{name}-{i}" for i in range(3)]
        assert mine[-1]["type"] == "done" and mine[-1]["model"] == name
        assert list(mine[0]) == ["model_label", "type", "text"]
    errors = [e for e in events if e["type"] == "error"]
    assert len(errors) == 2
    cut = [e for e in errors if e["model_label"] == "bad"][0]
    assert cut["error"].startswith("x] stream init: ") and list(cut) == ["type", "model_label", "error"]
    unnamed = [e for e in errors if e["model_label"] == "?"][0]
    assert unnamed["error"].startswith("other: [] stream init: ")
    with pytest.raises(StopIteration, match="multiplex stream exhausted"):
        next(stream)


def test_multiplex_arguments_and_dropping_early(srv):
    cases = [
        (lambda: A.multiplex_chat_streams([], MESSAGES), ValueError,
         "multiplex_chat_streams: need at least one (label, model) pair"),
        (lambda: A.multiplex_chat_streams([["a", model(srv)]], MESSAGES), ValueError,
         "each model entry must be a (label, model) tuple"),
        (lambda: A.multiplex_chat_streams([("a",)], MESSAGES), ValueError, "each tuple must be exactly (label, model)"),
        (lambda: A.multiplex_chat_streams([(1, model(srv))], MESSAGES), TypeError, ""),
        (lambda: A.multiplex_chat_streams([("a", None)], MESSAGES), ValueError, "model must be OpenAIChat"),
        (lambda: A.multiplex_chat_streams((), MESSAGES), TypeError, "argument 'models'"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        assert text in str(info.value)
    srv.route("POST", "/v1/chat/completions", sse_delay=0.01, **F.chat_stream(text=[str(i) for i in range(50)]))
    stream = A.multiplex_chat_streams([("a", model(srv))], MESSAGES)
    assert next(stream)["model_label"] == "a"
    del stream  # the pump and the model task stop at their next delivery
    time.sleep(0.1)


# --- a body cut inside an event ---

def cut_in_last_piece(where):
    """The OpenAI stream of Hel and lo, cut inside the event carrying lo."""
    body = b"".join(sse_event(data=d) for d in F.chat_stream_events(text=["Hel", "lo"]))
    at = body.index(b'"lo"') + 4
    return body[:at] if where == "mid-line" else body[:body.index(b"\n", at) + 1]


@pytest.mark.parametrize("where", ["mid-line", "mid-event"])
def test_a_cut_body_is_an_error_item_for_every_subscriber_and_label(srv, where):
    both_in = threading.Event()
    srv.route("POST", "/v1/chat/completions", body=cut_in_last_piece(where), hold=both_in,
              headers={"content-type": "text/event-stream"})
    handle = A.broadcast_chat_stream(model(srv), MESSAGES)
    subs = [handle.subscribe(), handle.subscribe()]
    both_in.set()
    cut = "provider error: sse: Parse error: the body ended inside an event"
    for sub in subs:
        assert drain(sub) == [{"type": "delta", "text": "Hel"}, {"type": "error", "error": cut}]

    srv.reset()
    srv.route("POST", "/v1/chat/completions", body=cut_in_last_piece(where),
              headers={"content-type": "text/event-stream"})
    events = drain(A.multiplex_chat_streams([("a", model(srv)), ("b", model(srv))], MESSAGES))
    for label in ("a", "b"):
        mine = [e for e in events if e["model_label"] == label]
        assert [e["type"] for e in mine] == ["delta", "error"], mine
        assert mine[0]["text"] == "Hel" and mine[1]["error"].endswith(cut.removeprefix("provider error: "))
