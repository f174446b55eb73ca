"""CompiledGraph checkpoint operations: state_history, rewind_to, fork_at and
clear_thread, and how resume follows the edited history."""

import pytest

from quorvane.graph import StateGraph

KEYS = ["thread_id", "step", "state", "next_nodes", "pending_interrupt", "ts_ms"]


def chain_builder(names="abc", interrupt_after=None, interrupt_before=None):
    g = StateGraph()
    for n in names:
        g.add_node(n, lambda s, n=n: {"seen": [n]})
    g.set_entry(names[0])
    for a, b in zip(names, names[1:]):
        g.add_edge(a, b)
    if interrupt_after:
        g.interrupt_after(interrupt_after)
    if interrupt_before:
        g.interrupt_before(interrupt_before)
    return g


def chain(names="abc", interrupt_after=None):
    return chain_builder(names, interrupt_after).compile()


def steps(c, thread):
    return [(h["step"], h["state"]["seen"]) for h in c.state_history(thread)]


def test_history_entries():
    c = chain()
    c.invoke({"seen": []}, "t")
    history = c.state_history("t")
    assert all(list(h) == KEYS for h in history)
    assert [(h["thread_id"], h["step"], h["next_nodes"], h["pending_interrupt"]) for h in history] == [
        ("t", 1, ["b"], None), ("t", 2, ["c"], None), ("t", 3, [], None)]
    assert [h["state"] for h in history] == [{"seen": ["a"]}, {"seen": ["a", "b"]}, {"seen": ["a", "b", "c"]}]
    assert all(isinstance(h["ts_ms"], int) and h["ts_ms"] > 0 for h in history)
    assert history[0]["ts_ms"] <= history[-1]["ts_ms"]


def test_history_is_ordered_by_step_keeping_equal_steps_in_store_order():
    c = chain("abcde", interrupt_after="c")
    with pytest.raises(RuntimeError, match="^interrupted at node `c`$"):
        c.invoke({"seen": []}, "t")
    assert c.state_history("t")[-1]["pending_interrupt"] == {"node": "c", "payload": None}
    c.resume("t")
    # 1, 2, 3 from the first run and 1, 2 from the resume.
    assert steps(c, "t") == [
        (1, ["a"]), (1, ["a", "b", "c", "d"]),
        (2, ["a", "b"]), (2, ["a", "b", "c", "d", "e"]),
        (3, ["a", "b", "c"]),
    ]


def test_empty_thread():
    c = chain()
    assert c.state_history("none") == []
    assert c.clear_thread("none") is None


def test_rewind_then_resume_replays_from_there():
    c = chain()
    c.invoke({"seen": []}, "t")
    assert c.rewind_to("t", 3) == 0
    assert len(c.state_history("t")) == 3
    assert c.rewind_to("t", 1) == 2
    assert steps(c, "t") == [(1, ["a"])]
    assert c.resume("t", {"seen": ["again"]}) == {"seen": ["a", "again", "b", "c"]}


def test_fork_makes_an_independent_timeline():
    c = chain()
    c.invoke({"seen": []}, "t")
    original = c.state_history("t")
    assert c.fork_at("t", 2, "branch") == 2
    forked = c.state_history("branch")
    assert [h["thread_id"] for h in forked] == ["branch", "branch"]
    for f, o in zip(forked, original):
        assert (f["step"], f["state"], f["next_nodes"], f["ts_ms"]) == (o["step"], o["state"], o["next_nodes"],
                                                                        o["ts_ms"])
    # The branch continues from its own latest checkpoint (step 2).
    assert c.resume("branch", {"seen": ["fork"]}) == {"seen": ["a", "b", "fork", "c"]}
    assert c.state_history("t") == original


@pytest.mark.parametrize("call, exc, message", [
    (lambda c: c.rewind_to("t", 9), ValueError, "checkpoint error: rewind_to: thread `t` has no checkpoint at step 9"),
    (lambda c: c.rewind_to("none", 0), ValueError,
     "checkpoint error: rewind_to: thread `none` has no checkpoint at step 0"),
    (lambda c: c.fork_at("none", 0, "new"), ValueError,
     "checkpoint error: fork_at: thread `none` has no checkpoint at step 0"),
    (lambda c: c.fork_at("t", 1, "t"), ValueError,
     "checkpoint error: fork_at: target thread `t` already has checkpoints"),
    # The target test comes first, even when the source lacks the step.
    (lambda c: c.fork_at("none", 7, "t"), ValueError,
     "checkpoint error: fork_at: target thread `t` already has checkpoints"),
    (lambda c: c.rewind_to("t", -1), OverflowError, None),
    (lambda c: c.fork_at("t", 2**64, "n"), OverflowError, None),
    (lambda c: c.rewind_to("t", 1.0), TypeError, "argument 'target_step': "),
    (lambda c: c.fork_at("t", None, "n"), TypeError, "argument 'source_step': "),
    (lambda c: c.fork_at("t", 1, 2), TypeError,
     "argument 'new_thread_id': 'int' object cannot be converted to 'PyString'"),
    (lambda c: c.state_history(1), TypeError, "argument 'thread_id': 'int' object cannot be converted to 'PyString'"),
    (lambda c: c.clear_thread(None), TypeError,
     "argument 'thread_id': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda c: c.rewind_to("t"), TypeError, "missing 1 required positional argument: 'target_step'"),
])
def test_checkpoint_operation_errors_leave_the_store_alone(call, exc, message):
    c = chain()
    c.invoke({"seen": []}, "t")
    before = c.state_history("t")
    with pytest.raises(exc) as info:
        call(c)
    if message is not None:
        assert message in str(info.value)
        if exc is ValueError:
            assert str(info.value) == message
    assert c.state_history("t") == before
    assert c.state_history("new") == [] and c.state_history("n") == []


def test_clear_thread_drops_everything():
    c = chain()
    c.invoke({"seen": []}, "t")
    c.invoke({"seen": []}, "other")
    assert c.clear_thread("t") is None
    assert c.state_history("t") == []
    assert len(c.state_history("other")) == 3
    with pytest.raises(RuntimeError, match="^checkpoint error: no checkpoint for t$"):
        c.resume("t")


def test_each_compiled_graph_has_its_own_store():
    a, b = chain(), chain()
    a.invoke({"seen": []}, "t")
    assert b.state_history("t") == []
