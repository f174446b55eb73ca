"""CompiledGraph.stream and GraphStream: the event dicts in order, the end of
a successful and of a failed run, borrows while waiting, dropping a stream."""

import re
import threading
import time

import pytest

from quorvane.graph import END, START, Send, StateGraph

EXHAUSTED = "^graph stream exhausted$"


def graph(nodes, edges=(), entry=None, routers=(), interrupt_before=(), **kw):
    g = StateGraph(**kw)
    for name, fn in nodes.items():
        g.add_node(name, fn)
    if entry is not None:
        g.set_entry(entry)
    for a, b in edges:
        g.add_edge(a, b)
    for a, r in routers:
        g.add_conditional_edges(a, r)
    for n in interrupt_before:
        g.interrupt_before(n)
    return g.compile()


def mark(name):
    return lambda s: {"seen": [name]}


def drain(stream):
    """Every event, then ("error", text) when the stream ends with the run's error."""
    out = []
    while True:
        try:
            out.append(next(stream))
        except StopIteration as e:
            assert str(e) == "graph stream exhausted"
            return out
        except RuntimeError as e:
            out.append(("error", str(e)))
            assert_ended(stream)
            return out


def assert_ended(stream):
    for _ in range(3):
        with pytest.raises(StopIteration, match=EXHAUSTED):
            next(stream)


def test_successful_run_events_in_order():
    c = graph({"a": lambda s: {"b": 1, "a": 2}, "b": lambda s: None}, [("a", "b")], entry="a")
    stream = c.stream({"x": 1}, thread_id="run")
    assert iter(stream) is stream
    events = drain(stream)
    assert events == [
        {"type": "graph_start", "thread_id": "run"},
        {"type": "node_start", "node": "a", "step": 1},
        {"type": "node_end", "node": "a", "step": 1, "update": {"a": 2, "b": 1}},
        {"type": "node_start", "node": "b", "step": 2},
        {"type": "node_end", "node": "b", "step": 2, "update": {}},  # None is an empty update
        {"type": "graph_end", "thread_id": "run", "steps": 2},
    ]
    assert [list(e) for e in events] == [
        ["type", "thread_id"],
        ["type", "node", "step"],
        ["type", "node", "step", "update"],
        ["type", "node", "step"],
        ["type", "node", "step", "update"],
        ["type", "thread_id", "steps"],
    ]
    assert list(events[2]["update"]) == ["a", "b"]
    assert_ended(stream)
    assert [h["step"] for h in c.state_history("run")] == [1, 2]


def test_for_loop_and_generated_thread_id():
    c = graph({"a": mark("a")}, entry="a")
    events = list(c.stream({"seen": []}))
    assert [e["type"] for e in events] == ["graph_start", "node_start", "node_end", "graph_end"]
    tid = events[0]["thread_id"]
    assert re.fullmatch(r"t\d+", tid)
    assert events[-1]["thread_id"] == tid
    # The generated thread went with its run (as for invoke).
    assert c.state_history(tid) == []


def test_generated_thread_ids_are_strictly_increasing():
    # Runs started within one millisecond must still get threads of their own.
    c = graph({}, entry=END)
    ids = [next(c.stream({}))["thread_id"] for _ in range(30)]
    numbers = [int(t[1:]) for t in ids]
    assert numbers == sorted(set(numbers))


def test_fan_out_events():
    c = graph({
        "split": lambda s: {"__sends__": [Send("w", {"i": i}) for i in range(3)]},
        "w": lambda s: {"done": [s["i"]]},
    }, entry="split")
    events = drain(c.stream({"done": []}, "f"))
    workers = [e for e in events if e.get("node") == "w"]
    assert sorted(e["update"]["done"][0] for e in workers if e["type"] == "node_end") == [0, 1, 2]
    assert {e["step"] for e in workers} == {2}
    assert events[-1] == {"type": "graph_end", "thread_id": "f", "steps": 2}


def raising(state):
    raise ValueError("bad")


# (name, graph, event types, the error raised after the events or None when
# an event already told of the ending and the stream ends normally)
FAILED_RUNS = [
    ("node error", dict(nodes={"a": mark("a"), "b": raising}, edges=[("a", "b")], entry="a"),
     ["graph_start", "node_start", "node_end", "node_start", "node_error"], None),
    ("recursion limit", dict(nodes={"a": mark("a")}, edges=[("a", "a")], entry="a", recursion_limit=2),
     ["graph_start", "node_start", "node_end", "node_start", "node_end"], "recursion limit (2) reached"),
    ("unknown node before the first superstep", dict(nodes={"a": mark("a")}, routers=[(START, lambda s: "ghost")]),
     ["graph_start"], "unknown node `ghost`"),
    ("router failure", dict(nodes={"a": mark("a")}, entry="a", routers=[("a", lambda s: None)]),
     ["graph_start", "node_start", "node_end"], "router of `a` failed: must return a str or list[str], got NoneType"),
    ("interrupt", dict(nodes={"a": mark("a"), "b": mark("b")}, edges=[("a", "b")], entry="a",
                       interrupt_before=["b"]),
     ["graph_start", "node_start", "node_end", "interrupt"], None),
]


@pytest.mark.parametrize("shape, types, error", [c[1:] for c in FAILED_RUNS], ids=[c[0] for c in FAILED_RUNS])
def test_unsuccessful_run_never_ends_as_if_it_succeeded(shape, types, error):
    # No "graph_end"; a failure no event tells of is raised after the last event.
    events = drain(graph(**shape).stream({"seen": []}, "t"))
    if error is None:
        assert [e["type"] for e in events] == types
    else:
        assert [e["type"] for e in events[:-1]] == types
        assert events[-1] == ("error", error)


def test_node_error_and_interrupt_event_fields():
    events = drain(graph({"b": raising}, entry="b").stream({}, "t"))
    assert events[1:3] == [
        {"type": "node_start", "node": "b", "step": 1},
        {"type": "node_error", "node": "b", "step": 1, "error": "node `b` failed: ValueError: bad"},
    ]
    events = drain(graph({"b": mark("b")}, entry="b", interrupt_before=["b"]).stream({}, "t"))
    assert events[1] == {"type": "interrupt", "node": "b", "step": 0, "payload": None}
    assert list(events[1]) == ["type", "node", "step", "payload"]


@pytest.mark.parametrize("args, message", [
    (([1],), r"^argument 'state': 'list' object cannot be converted to 'PyDict'$"),
    (({}, 5), r"^argument 'thread_id': 'int' object cannot be converted to 'PyString'$"),
    (({1: 1},), r"^'int' object cannot be converted to 'PyString'$"),
])
def test_stream_argument_errors_start_no_run(args, message):
    calls = []
    c = graph({"a": lambda s: calls.append(1)}, entry="a")
    with pytest.raises(TypeError, match=message):
        c.stream(*args)
    assert list(c.stream({}, "after")) and calls == [1]


def test_long_run_delivers_every_event_through_the_bounded_channel():
    names = [f"n{i}" for i in range(100)]
    c = graph({n: mark(n) for n in names}, list(zip(names, names[1:])), entry="n0", recursion_limit=200)
    stream = c.stream({"seen": []}, "long")
    events = drain(stream)
    assert len(events) == 2 + 2 * len(names)
    assert [e["node"] for e in events if e["type"] == "node_end"] == names
    assert events[-1]["steps"] == 100


def wait_for(predicate, bound=30.0):
    deadline = time.monotonic() + bound
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.005)


def test_dropped_stream_lets_the_run_finish():
    c = graph({"a": mark("a"), "b": mark("b")}, [("a", "b")], entry="a")
    stream = c.stream({"seen": []}, "dropped")
    del stream
    wait_for(lambda: len(c.state_history("dropped")) == 2)
    assert c.state_history("dropped")[-1]["state"] == {"seen": ["a", "b"]}


class Gate:
    """A node that signals when it runs and waits to be let go."""

    def __init__(self):
        self.entered = threading.Event()
        self.release = threading.Event()

    def __call__(self, state):
        self.entered.set()
        self.release.wait(30)
        return {"gate": True}


def test_second_next_while_one_waits_is_refused():
    gate = Gate()
    stream = graph({"g": gate}, entry="g").stream({}, "b")
    assert next(stream)["type"] == "graph_start"
    assert next(stream)["type"] == "node_start"
    assert gate.entered.wait(30)
    results = []

    def call():
        try:
            results.append(next(stream))
        except RuntimeError as e:
            results.append(str(e))

    threads = [threading.Thread(target=call) for _ in range(2)]
    for t in threads:
        t.start()
    # One of the two waits inside __next__; the other is refused at once.
    wait_for(lambda: "Already borrowed" in results)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        iter(stream)
    gate.release.set()
    for t in threads:
        t.join(30)
    assert sorted(map(str, results)) == sorted(["Already borrowed",
                                                str({"type": "node_end", "node": "g", "step": 1,
                                                     "update": {"gate": True}})])
    assert next(stream)["type"] == "graph_end"
    assert_ended(stream)


def test_stream_can_be_iterated_from_another_thread():
    c = graph({"a": mark("a")}, entry="a")
    stream = c.stream({"seen": []}, "x")
    out = []
    t = threading.Thread(target=lambda: out.extend(stream))
    t.start()
    t.join(30)
    assert [e["type"] for e in out] == ["graph_start", "node_start", "node_end", "graph_end"]


# A stream's run on a thread the caller did not name keeps no checkpoints
# once it ends, however it ends: nobody could name that thread again, and a
# service streaming every request would grow without bound.

def _boom(s):
    raise ValueError("boom")


def _dropped(c, b_ran):
    first = next(c.stream({"n": 0}))
    # The run goes on to its end detached; by the time its last node runs it
    # has saved a checkpoint, so an empty history after that means dropped.
    assert b_ran.wait(30)
    return [first]


ENDINGS = {
    "drained": (lambda c, b_ran: drain(c.stream({"n": 0})), None),
    "failed": (lambda c, b_ran: drain(c.stream({"n": 0})), _boom),
    "dropped after its first event": (_dropped, None),
    "stopped at an interrupt": (lambda c, b_ran: drain(c.stream({"n": 0})), "interrupt"),
}


@pytest.mark.parametrize("run, second", ENDINGS.values(), ids=ENDINGS.keys())
def test_a_stream_without_a_thread_id_keeps_no_checkpoints(run, second):
    b_ran = threading.Event()

    def b(s):
        b_ran.set()
        return second(s) if callable(second) else {"n": 2}

    c = graph({"a": lambda s: {"n": 1}, "b": b}, [("a", "b")], entry="a",
              interrupt_before=["b"] if second == "interrupt" else ())
    events = run(c, b_ran)
    thread = events[0]["thread_id"]
    deadline = time.monotonic() + 30
    while c.state_history(thread) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert c.state_history(thread) == []
    # A named thread keeps its checkpoints, as before.
    drain(c.stream({"n": 0}, thread_id="named"))
    assert c.state_history("named") != []
