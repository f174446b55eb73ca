"""quorvane.graph: building and compiling, the node and router protocol, Send,
subgraphs, invoke and resume, interrupts, limits, conversions and diagrams."""

import asyncio
import sys
import threading

import pytest

from quorvane.graph import END, START, CompiledGraph, GraphStream, Send, StateGraph


def graph(nodes, edges=(), entry=None, routers=(), **kw):
    """A compiled graph from {name: func}, [(from, to)], an entry and [(from, router)]."""
    g = StateGraph(**kw)
    for name, fn in nodes.items():
        g.add_node(name, fn)
    if entry is not None:
        g.set_entry(entry)
    for a, b in edges:
        g.add_edge(a, b)
    for a, r in routers:
        g.add_conditional_edges(a, r)
    return g.compile()


def mark(name):
    return lambda s: {"seen": [name]}


def failure(fn, *args, exc=RuntimeError):
    with pytest.raises(exc) as info:
        fn(*args)
    return str(info.value)


# -- class traits ------------------------------------------------------------------

@pytest.mark.parametrize("cls, sig, doc", [
    (StateGraph, "(max_parallel=16, recursion_limit=25)",
     "Python StateGraph builder. State is always a JSON object (`dict`)."),
    (Send, "(goto, update)", "Fan-out command"),
    (CompiledGraph, None, "A runnable graph, made by `StateGraph.compile()`"),
    (GraphStream, None, "Python-facing graph event stream."),
])
def test_class_traits(cls, sig, doc):
    assert cls.__module__ == "quorvane.graph"
    assert cls.__text_signature__ == sig
    if doc is None:
        assert cls.__doc__ is None
    else:
        assert cls.__doc__.startswith(doc)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls", [CompiledGraph, GraphStream])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
        cls()


def test_instances_have_no_dict_and_default_repr():
    g = StateGraph()
    with pytest.raises(AttributeError):
        g.anything = 1
    assert repr(g).startswith("<quorvane.graph.StateGraph object at ")
    c = graph({}, entry=END)
    assert repr(c).startswith("<quorvane.graph.CompiledGraph object at ")


@pytest.mark.parametrize("method, sig", [
    (StateGraph.add_node, "($self, name, func)"),
    (StateGraph.add_edge, "($self, from, to)"),
    (StateGraph.add_conditional_edges, "($self, from, router)"),
    (StateGraph.add_subgraph, "($self, name, sub)"),
    (StateGraph.set_entry, "($self, node)"),
    (StateGraph.interrupt_before, "($self, node)"),
    (StateGraph.interrupt_after, "($self, node)"),
    (StateGraph.compile, "($self, checkpointer=None)"),
    (StateGraph.to_mermaid, "($self)"),
    (CompiledGraph.invoke, "($self, state, thread_id=None)"),
    (CompiledGraph.resume, "($self, thread_id, update=None)"),
    (CompiledGraph.stream, "($self, state, thread_id=None)"),
    (CompiledGraph.state_history, "($self, thread_id)"),
    (CompiledGraph.get_state, "($self, thread_id)"),
    (CompiledGraph.rewind_to, "($self, thread_id, target_step)"),
    (CompiledGraph.fork_at, "($self, thread_id, source_step, new_thread_id)"),
    (CompiledGraph.clear_thread, "($self, thread_id)"),
    (CompiledGraph.to_ascii, "($self)"),
])
def test_method_signatures(method, sig):
    assert method.__text_signature__ == sig


def test_method_docstrings():
    assert CompiledGraph.invoke.__doc__ == "Synchronously run the graph. Releases the GIL for the duration."
    assert CompiledGraph.resume.__doc__ == (
        "Resume an interrupted graph. `update` is merged into the checkpointed state\n"
        "via the reducer before execution continues.")
    assert StateGraph.compile.__doc__.startswith(
        "Compile the graph. Moves ownership \u2014 subsequent `add_*` calls raise.\n\n`checkpointer`: ")
    assert StateGraph.add_edge.__doc__.startswith("Run `to` after `from`.\n")
    assert StateGraph.add_subgraph.__doc__.startswith("Embed a `CompiledGraph` as a single node in this graph.")


# -- Send ----------------------------------------------------------------------------

class BadStr:
    def __str__(self):
        raise ValueError("no text")


class Surrogate:
    def __str__(self):
        return "a\ud800b"


@pytest.mark.parametrize("goto, update, text", [
    ("w", {"k": 1}, "Send(goto='w', update={'k': 1})"),
    ("it's", 1, "Send(goto='it's', update=1)"),  # not escaped
    ("w", None, "Send(goto='w', update=None)"),
    ("w", BadStr(), "Send(goto='w', update=?)"),
    ("w", Surrogate(), "Send(goto='w', update=a\ufffdb)"),
])
def test_send_text_form(goto, update, text):
    s = Send(goto, update)
    assert repr(s) == text and str(s) == text


def test_send_fields_are_private():
    update = {"k": [1]}
    s = Send(goto="w", update=update)
    for attr in ("goto", "update", "other"):
        assert not hasattr(s, attr)
        with pytest.raises(AttributeError):
            setattr(s, attr, 1)
    update["k"].append(2)  # kept unconverted: the text form sees the change
    assert repr(s) == "Send(goto='w', update={'k': [1, 2]})"
    assert Send("w", 1) != Send("w", 1)


@pytest.mark.parametrize("args, kwargs, message", [
    ((1, {}), {}, r"^argument 'goto': 'int' object cannot be converted to 'PyString'$"),
    (("w",), {}, r"missing 1 required positional argument: 'update'"),
    (("w", 1, 2), {}, r"positional argument"),
    (("w",), {"upd": 1}, r"'upd'"),
])
def test_send_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        Send(*args, **kwargs)


# -- building and compiling --------------------------------------------------------

def test_constructor_arguments():
    with pytest.raises(OverflowError):
        StateGraph(max_parallel=-1)
    with pytest.raises(OverflowError):
        StateGraph(recursion_limit=2**64)
    with pytest.raises(TypeError, match=r"^argument 'max_parallel': "):
        StateGraph(max_parallel=None)
    with pytest.raises(TypeError, match=r"^argument 'recursion_limit': "):
        StateGraph(recursion_limit=1.5)
    with pytest.raises(TypeError):
        StateGraph(1, 2, 3)


def concurrency_probe(max_parallel, tasks=6):
    """The most node calls seen running at once for a fan-out of `tasks` sleepers."""
    lock = threading.Lock()
    state = {"active": 0, "peak": 0}

    def work(s):
        with lock:
            state["active"] += 1
            state["peak"] = max(state["peak"], state["active"])
        threading.Event().wait(0.02)  # releases the interpreter lock
        with lock:
            state["active"] -= 1
        return {"done": [s["i"]]}

    c = graph({"split": lambda s: {"__sends__": [Send("work", {"i": i}) for i in range(tasks)]}, "work": work},
              entry="split", max_parallel=max_parallel)
    out = c.invoke({"done": []})
    assert sorted(out["done"]) == list(range(tasks))
    return state["peak"]


@pytest.mark.parametrize("max_parallel, bound", [(0, 1), (1, 1), (2, 2)])
def test_max_parallel_bounds_node_tasks(max_parallel, bound):
    # 0 is taken as 1.
    assert concurrency_probe(max_parallel) <= bound


@pytest.mark.parametrize("call, message", [
    (lambda g: g.add_node(1, mark("a")), "argument 'name': 'int' object cannot be converted to 'PyString'"),
    (lambda g: g.add_edge("a", 2), "argument 'to': 'int' object cannot be converted to 'PyString'"),
    (lambda g: g.add_edge(b"a", "b"), "argument 'from': 'bytes' object cannot be converted to 'PyString'"),
    (lambda g: g.add_conditional_edges(None, mark("a")),
     "argument 'from': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda g: g.add_subgraph("s", {}), "argument 'sub': 'dict' object cannot be converted to 'CompiledGraph'"),
    (lambda g: g.add_subgraph("s", StateGraph()),
     "argument 'sub': 'StateGraph' object cannot be converted to 'CompiledGraph'"),
    (lambda g: g.set_entry(1), "argument 'node': 'int' object cannot be converted to 'PyString'"),
    (lambda g: g.interrupt_before([]), "argument 'node': 'list' object cannot be converted to 'PyString'"),
    (lambda g: g.interrupt_after(1.0), "argument 'node': 'float' object cannot be converted to 'PyString'"),
])
def test_building_argument_errors(call, message):
    g = StateGraph()
    with pytest.raises(TypeError) as info:
        call(g)
    assert str(info.value) == message
    # The failed call left no borrow behind.
    g.add_node("a", mark("a"))
    g.set_entry("a")
    assert g.compile().invoke({"seen": []}) == {"seen": ["a"]}


def test_str_subclass_names_are_accepted():
    class Name(str):
        pass

    c = graph({Name("a"): mark("a")}, entry=Name("a"))
    assert c.invoke({"seen": []}) == {"seen": ["a"]}


def test_compile_spends_the_builder():
    g = StateGraph()
    g.add_node("a", mark("a"))
    g.set_entry("a")
    c = g.compile()
    spent = [
        lambda: g.add_node("b", mark("b")),
        lambda: g.add_edge("a", "b"),
        lambda: g.add_conditional_edges("a", mark("b")),
        lambda: g.add_subgraph("s", c),
        lambda: g.set_entry("a"),
        lambda: g.interrupt_before("a"),
        lambda: g.interrupt_after("a"),
        g.compile,
    ]
    for call in spent:
        assert failure(call) == "graph already compiled"
    assert failure(g.to_mermaid) == "graph already compiled \u2014 use CompiledGraph.to_mermaid"
    assert failure(g.to_ascii) == "graph already compiled \u2014 use CompiledGraph.to_ascii"
    # Argument errors come before the spent test.
    with pytest.raises(TypeError, match="^argument 'name'"):
        g.add_node(1, mark("a"))
    # The first compiled graph keeps working.
    assert c.invoke({"seen": []}) == {"seen": ["a"]}


@pytest.mark.parametrize("build, message", [
    (lambda g: g.add_node("a", mark("a")), "entry point not set"),
    (lambda g: g.set_entry("ghost"), "unknown node `ghost`"),
    (lambda g: (g.add_node("a", mark("a")), g.set_entry("a"), g.add_edge("a", "nowhere")), "unknown node `nowhere`"),
    (lambda g: (g.add_node("a", mark("a")), g.set_entry("a"), g.add_edge("from_nowhere", "a")),
     "unknown node `from_nowhere`"),
])
def test_failed_compile_spends_the_builder(build, message):
    g = StateGraph()
    build(g)
    assert failure(g.compile) == message
    assert failure(g.add_node, "ghost", mark("ghost")) == "graph already compiled"
    assert failure(g.compile) == "graph already compiled"


def test_building_accepts_what_only_a_run_checks():
    g = StateGraph()
    g.add_node("a", 5)  # not callable: found out when it runs
    g.add_node("b", mark("first"))
    g.add_node("b", mark("second"))  # replaces
    g.set_entry("b")
    g.interrupt_before("no such node")
    c = g.compile()
    assert c.invoke({"seen": []}) == {"seen": ["second"]}


# -- node result protocol ----------------------------------------------------------

class Updates(dict):
    pass


async def async_node(state):
    await asyncio.sleep(0)
    return {"a": 1}


NODE_RESULTS = [
    ("none", None, {}, {"seen": ["after"]}),
    ("dict", {"a": 1}, {}, {"a": 1, "seen": ["after"]}),
    ("dict subclass", Updates(a=1), {}, {"a": 1, "seen": ["after"]}),
    ("str", "text", {}, {"seen": ["after"], "value": "text"}),
    ("list appends to value", [1, 2], {"value": [0]}, {"seen": ["after"], "value": [0, 1, 2]}),
    ("send outside __sends__", Send("x", 1), {}, {"seen": ["after"], "value": "Send(goto='x', update=1)"}),
    ("goto ignores other keys", {"__goto__": "x", "k": 1}, {}, {"seen": ["x"]}),
    ("update and goto", {"__update__": {"a": 1}, "__goto__": "x"}, {}, {"a": 1, "seen": ["x"]}),
    ("empty goto lets edges decide", {"__update__": None, "__goto__": []}, {}, {"seen": ["after"]}),
    ("goto skips non-names", {"__goto__": ["x", 5, "y"]}, {}, {"seen": ["x", "y"]}),
    ("goto end", {"__goto__": END}, {}, {"seen": []}),
    ("update only", {"__update__": {"seen": ["u"]}}, {}, {"seen": ["u", "after"]}),
    ("non-object update is ignored", {"__update__": 5}, {}, {"seen": ["after"]}),
    ("nan update is none", {"__update__": float("nan")}, {}, {"seen": ["after"]}),
    ("coroutine node", async_node, {}, {"a": 1, "seen": ["after"]}),
]


@pytest.mark.parametrize("ret, initial, expected", [c[1:] for c in NODE_RESULTS], ids=[c[0] for c in NODE_RESULTS])
def test_node_result_protocol(ret, initial, expected):
    fn = ret if callable(ret) and not isinstance(ret, type) else (lambda s: ret)
    c = graph({"n": fn, "after": mark("after"), "x": mark("x"), "y": mark("y")}, [("n", "after")], entry="n")
    out = c.invoke({"seen": [], **initial})
    # Tasks of one superstep merge in completion order.
    assert {**out, "seen": sorted(out["seen"])} == {**expected, "seen": sorted(expected["seen"])}


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("nope")


def raises(exc):
    def node(state):
        raise exc
    return node


async def async_raises(state):
    raise ValueError("async bad")


def cyclic(state):
    loop = []
    loop.append(loop)
    return {"a": loop}


NODE_FAILURES = [
    ("raises", raises(ValueError("bad")), "ValueError: bad"),
    ("str of exception fails", raises(Unprintable()), "Unprintable: <exception str() failed>"),
    ("coroutine raises", async_raises, "ValueError: async bad"),
    ("not callable", 5, "TypeError: 'int' object is not callable"),
    ("goto tuple", lambda s: {"__goto__": ("x",)}, "__goto__ must be a str or list[str]"),
    ("goto number", lambda s: {"__goto__": 1}, "__goto__ must be a str or list[str]"),
    ("sends tuple", lambda s: {"__sends__": (Send("x", 1),)}, "__sends__ must be a list"),
    ("sends item without goto", lambda s: {"__sends__": [{"update": 1}]}, "__sends__ dict missing 'goto'"),
    ("sends item not str goto", lambda s: {"__sends__": [{"goto": 5}]},
     "TypeError: 'int' object cannot be converted to 'PyString'"),
    ("sends int item", lambda s: {"__sends__": [5]}, "__sends__ items must be Send or dict"),
    ("dict with int key", lambda s: {1: "a"}, "TypeError: 'int' object cannot be converted to 'PyString'"),
]


@pytest.mark.parametrize("fn, text", [c[1:] for c in NODE_FAILURES], ids=[c[0] for c in NODE_FAILURES])
def test_node_failures(fn, text):
    c = graph({"n": fn, "x": mark("x")}, entry="n")
    assert failure(c.invoke, {}, "t") == f"node `n` failed: {text}"
    assert c.state_history("t") == []


@pytest.mark.parametrize("fn", [
    cyclic,
    lambda s: {"__update__": {"a": cyclic(s)["a"]}},
    lambda s: {"__sends__": [Send("x", cyclic(s))]},
    lambda s: {"__sends__": [{"goto": "x", "update": cyclic(s)}]},
], ids=["cyclic update", "cyclic __update__", "cyclic Send update", "cyclic dict send"])
def test_cyclic_node_results_fail_the_node(fn):
    c = graph({"n": fn, "x": mark("x")}, entry="n")
    assert failure(c.invoke, {}).startswith("node `n` failed: RecursionError: ")
    # The graph is still usable afterwards.
    assert graph({"x": mark("x")}, entry="x").invoke({"seen": []}) == {"seen": ["x"]}


def test_node_gets_a_fresh_sorted_copy_of_the_state():
    seen = []

    def n(state):
        seen.append(list(state))
        state["b"] = "changed"  # changes nothing in the engine's state
        state.clear()
        return None

    c = graph({"n": n, "m": n}, [("n", "m")], entry="n")
    assert c.invoke({"b": 1, "a": 2}) == {"a": 2, "b": 1}
    assert seen == [["a", "b"], ["a", "b"]]


def test_a_lone_node_runs_on_the_calling_thread_and_may_call_back_in():
    threads = []

    def n(state):
        threads.append(threading.get_ident())
        inner = graph({"m": lambda s: {"deep": 1}}, entry="m")
        return {"inner": inner.invoke({})["deep"]}

    c = graph({"n": n}, entry="n")
    assert c.invoke({})["inner"] == 1
    assert threads == [threading.get_ident()]


def test_coroutine_node_gets_its_own_event_loop_inside_a_running_loop():
    async def n(state):
        return {"loop": id(asyncio.get_running_loop())}

    c = graph({"n": n}, entry="n")

    async def main():
        return id(asyncio.get_running_loop()), c.invoke({})

    outer, out = asyncio.run(main())
    assert out["loop"] != outer


# -- routers -------------------------------------------------------------------------

async def async_router(state):
    return "x"


ROUTES = [
    ("name", lambda s: "x", {"seen": ["n", "x"]}),
    ("list", lambda s: ["y", "x"], {"seen": ["n", "x", "y"]}),
    ("empty list", lambda s: [], {"seen": ["n"]}),
    ("end", lambda s: END, {"seen": ["n"]}),
    ("reads merged state", lambda s: "x" if s["seen"] == ["n"] else "y", {"seen": ["n", "x"]}),
]


@pytest.mark.parametrize("router, expected", [c[1:] for c in ROUTES], ids=[c[0] for c in ROUTES])
def test_router_results(router, expected):
    c = graph({"n": mark("n"), "x": mark("x"), "y": mark("y")}, entry="n", routers=[("n", router)])
    out = c.invoke({"seen": []})
    assert sorted(out["seen"]) == expected["seen"]


def raising_router(state):
    raise ValueError("no way")


BAD_ROUTES = [
    ("raises", raising_router, "ValueError: no way"),
    ("none", lambda s: None, "must return a str or list[str], got NoneType"),
    ("tuple", lambda s: ("x",), "must return a str or list[str], got tuple"),
    ("dict", lambda s: {"x": 1}, "must return a str or list[str], got dict"),
    ("list with a number", lambda s: ["x", 1], "must return a str or list[str], got a list item of type int"),
    ("coroutine", async_router, "must return a str or list[str], got coroutine"),
    ("not callable", 3, "TypeError: 'int' object is not callable"),
]


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("router, text", [c[1:] for c in BAD_ROUTES], ids=[c[0] for c in BAD_ROUTES])
def test_router_failures_fail_the_run(router, text):
    # A broken router must not look like a branch that simply ended.
    c = graph({"n": mark("n"), "x": mark("x")}, entry="n", routers=[("n", router)])
    assert failure(c.invoke, {"seen": []}, "t") == f"router of `n` failed: {text}"
    assert c.state_history("t") == []


def test_router_from_start_and_unknown_target():
    c = graph({"x": mark("x")}, routers=[(START, lambda s: "x")])
    assert c.invoke({"seen": []}) == {"seen": ["x"]}
    c = graph({"x": mark("x")}, routers=[(START, lambda s: "ghost")])
    assert failure(c.invoke, {}) == "unknown node `ghost`"


def test_router_of_start_failing():
    c = graph({"x": mark("x")}, routers=[(START, raising_router)])
    assert failure(c.invoke, {}) == "router of `__start__` failed: ValueError: no way"


# -- Send fan-out -------------------------------------------------------------------

def fan_out(sends, worker=None, **kw):
    def split(state):
        return {"__update__": {"items": [1, 2]}, "__sends__": sends() if callable(sends) else sends}

    worker = worker or (lambda s: {"got": [s.get("item", "none")], "items_seen": [len(s.get("items", []))]})
    return graph({"split": split, "w": worker}, entry="split", **kw).invoke({"got": [], "items_seen": []})


@pytest.mark.parametrize("sends, got", [
    ([Send("w", {"item": i}) for i in range(5)], [0, 1, 2, 3, 4]),
    ([{"goto": "w", "update": {"item": "d"}}], ["d"]),
    ([{"goto": "w"}], ["none"]),  # null override: a plain copy
    ([Send("w", None)], ["none"]),
    ([Send("w", 5), Send("w", [1]), Send("w", "s")], ["none", "none", "none"]),  # non-objects are ignored
    ([Send(END, {"item": 1})], []),
    ([], []),
])
def test_send_fan_out(sends, got):
    out = fan_out(sends)
    assert sorted(out["got"], key=str) == sorted(got, key=str)
    # Every forked task sees the state merged from the splitting node.
    assert out["items_seen"] == [2] * len(got)


def test_same_send_twice_gives_two_tasks():
    s = Send("w", {"item": 7})
    assert fan_out([s, s])["got"] == [7, 7]


def test_send_update_is_read_when_the_node_returns():
    def sends():
        update = {"item": 1}
        s = Send("w", update)
        update["item"] = 9
        return [s]

    assert fan_out(sends)["got"] == [9]


def test_send_to_unknown_node_fails_the_run():
    assert failure(fan_out, [Send("ghost", {})]) == "unknown node `ghost`"


def test_workers_and_goto_in_one_result():
    c = graph({
        "split": lambda s: {"__goto__": "x", "__sends__": [Send("w", {"item": 1})]},
        "w": lambda s: {"got": [s["item"]]},
        "x": mark("x"),
    }, entry="split")
    assert c.invoke({"got": [], "seen": []}) == {"got": [1], "seen": ["x"]}


# -- subgraphs ---------------------------------------------------------------------

def test_subgraph_runs_to_completion_and_its_state_is_the_update():
    sub = graph({"s1": mark("s1"), "s2": mark("s2")}, [("s1", "s2")], entry="s1")
    g = StateGraph()
    g.add_node("c", mark("c"))
    g.add_subgraph("team", sub)
    g.add_subgraph("team2", sub)  # one subgraph under two names
    g.set_entry("c")
    g.add_edge("c", "team")
    g.add_edge("team", "team2")
    out = g.compile().invoke({"seen": []})
    # The subgraph's whole final state comes back as the update, so the
    # entries it received are appended a second time.
    after_team = ["c", "c", "s1", "s2"]
    assert out == {"seen": after_team + after_team + ["s1", "s2"]}
    assert sub.invoke({"seen": []}) == {"seen": ["s1", "s2"]}


@pytest.mark.parametrize("make_sub, text", [
    (lambda: graph({"s": raises(ValueError("boom"))}, entry="s"), "subgraph: node `s` failed: ValueError: boom"),
    (lambda: graph({"s": mark("s")}, entry="s", recursion_limit=0), "subgraph: recursion limit (0) reached"),
])
def test_subgraph_failures(make_sub, text):
    g = StateGraph()
    g.add_subgraph("team", make_sub())
    g.set_entry("team")
    assert failure(g.compile().invoke, {}) == text


def test_subgraph_interrupt_fails_the_parent_node():
    sg = StateGraph()
    sg.add_node("s", mark("s"))
    sg.set_entry("s")
    sg.interrupt_before("s")
    g = StateGraph()
    g.add_subgraph("team", sg.compile())
    g.set_entry("team")
    assert failure(g.compile().invoke, {}) == "subgraph: interrupted at node `s`"


# -- invoke ------------------------------------------------------------------------

def test_invoke_returns_a_new_sorted_dict():
    c = graph({}, entry=END)
    state = {"b": 1, "a": [1, {"z": None, "y": 2**63 - 1}], "c": -2**63, "d": 1.5, "e": True, "f": "\u00e9"}
    out = c.invoke(state, thread_id="t")
    assert out == state and out is not state
    assert list(out) == ["a", "b", "c", "d", "e", "f"]
    assert list(out["a"][1]) == ["y", "z"]
    assert list(state) == ["b", "a", "c", "d", "e", "f"]  # the argument is untouched
    # Integers beyond 64 bits travel as floats.
    assert c.invoke({"big": 2**64 + 1}) == {"big": float(2**64 + 1)}
    assert c.state_history("t") == []  # no node ran, nothing saved


@pytest.mark.parametrize("args, kwargs, exc, message", [
    (([1],), {}, TypeError, r"^argument 'state': 'list' object cannot be converted to 'PyDict'$"),
    (([1], 5), {}, TypeError, r"^argument 'state': 'list' object cannot be converted to 'PyDict'$"),
    (({}, 5), {}, TypeError, r"^argument 'thread_id': 'int' object cannot be converted to 'PyString'$"),
    (({1: "a"},), {}, TypeError, r"^'int' object cannot be converted to 'PyString'$"),
    (({"a": {"b": {2: 1}}},), {}, TypeError, r"^'int' object cannot be converted to 'PyString'$"),
    ((), {}, TypeError, r"missing 1 required positional argument: 'state'"),
    (({},), {"thread": "x"}, TypeError, r"'thread'"),
])
def test_invoke_argument_errors(args, kwargs, exc, message):
    calls = []
    c = graph({"n": lambda s: calls.append(1)}, entry="n")
    with pytest.raises(exc, match=message):
        c.invoke(*args, **kwargs)
    assert calls == []


def deep_list(depth):
    v = []
    for _ in range(depth):
        v = [v]
    return v


@pytest.mark.parametrize("make_state", [
    lambda: (lambda d: (d.__setitem__("self", d), d)[1])({}),
    lambda: {"l": (lambda l: (l.append(l), l)[1])([])},
    lambda: {"deep": deep_list(100_000)},
], ids=["cyclic dict", "cyclic list", "very deep"])
def test_unconvertible_states_raise_recursion_error(make_state):
    c = graph({"n": mark("n")}, entry="n")
    for method in (c.invoke, c.stream):
        with pytest.raises(RecursionError):
            method(make_state())
    with pytest.raises(RecursionError):
        c.resume("t", make_state())
    assert c.invoke({"seen": []}) == {"seen": ["n"]}


def test_moderately_deep_state_round_trips():
    c = graph({"n": lambda s: {"copy": s["deep"]}}, entry="n")
    out = c.invoke({"deep": deep_list(200)}, thread_id="t")
    assert out["copy"] == deep_list(200)


def test_empty_thread_id_is_used_as_given():
    c = graph({"n": mark("n")}, entry="n")
    c.invoke({"seen": []}, "")
    assert [h["thread_id"] for h in c.state_history("")] == [""]


def test_invoke_with_a_used_thread_id_starts_over():
    c = graph({"n": lambda s: {"runs": [1]}}, entry="n")
    assert c.invoke({"runs": []}, "t") == {"runs": [1]}
    assert c.invoke({"runs": [5]}, "t") == {"runs": [5, 1]}
    assert [h["state"] for h in c.state_history("t")] == [{"runs": [1]}, {"runs": [5, 1]}]
    assert c.resume("t") == {"runs": [5, 1]}


def test_concurrent_invokes_from_python_threads():
    c = graph({"a": lambda s: {"n": s["n"] + 1}, "b": lambda s: {"n": s["n"] * 10}}, [("a", "b")], entry="a")
    results = {}

    def run(i):
        results[i] = c.invoke({"n": i}, thread_id=f"t{i}")["n"]

    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {i: (i + 1) * 10 for i in range(8)}


def test_node_may_run_another_graph():
    inner = graph({"i": lambda s: {"x": s["x"] * 2}}, entry="i")
    outer = graph({"o": lambda s: {"x": inner.invoke({"x": s["x"]})["x"] + 1}}, entry="o")
    assert outer.invoke({"x": 5}) == {"x": 11}


# -- limits --------------------------------------------------------------------------

def chain_graph(length, **kw):
    names = [f"n{i}" for i in range(length)]
    return graph({n: mark(n) for n in names}, list(zip(names, names[1:])), entry=names[0], **kw)


@pytest.mark.parametrize("length, limit, error", [
    (3, 3, None),  # a run that finishes within the limit never fails on it
    (25, 25, None),
    (4, 3, "recursion limit (3) reached"),
    (26, 25, "recursion limit (25) reached"),
    (1, 0, "recursion limit (0) reached"),
    (0, 0, None),
])
def test_recursion_limit(length, limit, error):
    c = chain_graph(length, recursion_limit=limit) if length else graph({}, entry=END, recursion_limit=limit)
    if error:
        assert failure(c.invoke, {"seen": []}) == error
    else:
        assert c.invoke({"seen": []}) == {"seen": [f"n{i}" for i in range(length)]}


def test_default_recursion_limit_and_resume_after_it():
    c = graph({"loop": lambda s: {"n": s["n"] + 1}}, [("loop", "loop")], entry="loop")
    assert failure(c.invoke, {"n": 0}, "t") == "recursion limit (25) reached"
    assert c.state_history("t")[-1]["state"] == {"n": 25}
    # A resume gets a fresh allowance from the last checkpoint.
    assert failure(c.resume, "t") == "recursion limit (25) reached"
    assert c.state_history("t")[-1]["state"] == {"n": 50}


# -- interrupts and resume --------------------------------------------------------

def abc(**interrupts):
    g = StateGraph()
    for n in "abc":
        g.add_node(n, mark(n))
    g.set_entry("a")
    g.add_edge("a", "b")
    g.add_edge("b", "c")
    for kind, node in interrupts.items():
        getattr(g, kind)(node)
    return g.compile()


def test_interrupt_before_and_resume():
    c = abc(interrupt_before="b")
    assert failure(c.invoke, {"seen": []}, "t") == "interrupted at node `b`"
    history = c.state_history("t")
    assert [h["step"] for h in history] == [1, 1]
    assert history[-1]["pending_interrupt"] == {"node": "b", "payload": None}
    assert history[-1]["next_nodes"] == ["b"] and history[-1]["state"] == {"seen": ["a"]}
    assert c.resume("t") == {"seen": ["a", "b", "c"]}
    # The resumed run numbers its supersteps from 1 again.
    assert [h["step"] for h in c.state_history("t")] == [1, 1, 1, 2]


def test_interrupt_after_and_resume_with_update():
    c = abc(interrupt_after="a")
    assert failure(c.invoke, {"seen": [], "k": 1}, "t") == "interrupted at node `a`"
    last = c.state_history("t")[-1]
    assert last["state"] == {"k": 1, "seen": ["a"]} and last["next_nodes"] == ["b"]
    assert c.resume("t", {"seen": ["x"], "k": 2}) == {"k": 2, "seen": ["a", "x", "b", "c"]}


@pytest.mark.parametrize("update, expected", [
    (None, [1, 2]),
    ({}, [1, 2]),
    ({"log": [3]}, [1, 2, 3]),
    ({"log": 5}, 5),
])
def test_resume_update_merges_into_the_checkpoint(update, expected):
    g = StateGraph()
    g.add_node("a", lambda s: {"log": [1, 2]})
    g.add_node("b", lambda s: None)
    g.set_entry("a")
    g.add_edge("a", "b")
    g.interrupt_before("b")
    c = g.compile()
    with pytest.raises(RuntimeError):
        c.invoke({}, "t")
    assert c.resume("t", update)["log"] == expected


def test_resume_never_stops_before_its_first_superstep_only():
    g = StateGraph()
    g.add_node("a", lambda s: {"n": s.get("n", 0) + 1})
    g.set_entry("a")
    g.add_edge("a", "a")
    g.interrupt_before("a")
    c = g.compile()
    assert failure(c.invoke, {}, "t") == "interrupted at node `a`"
    # It runs a once, then stops before it again in its second superstep.
    assert failure(c.resume, "t") == "interrupted at node `a`"
    assert c.state_history("t")[-1]["state"] == {"n": 1}
    assert failure(c.resume, "t") == "interrupted at node `a`"
    assert c.state_history("t")[-1]["state"] == {"n": 2}


def test_resume_of_a_finished_thread_runs_nothing_and_saves_nothing():
    calls = []
    c = graph({"a": lambda s: calls.append(1)}, entry="a")
    c.invoke({"x": 1}, "t")
    before = c.state_history("t")
    assert c.resume("t", {"y": 2}) == {"x": 1, "y": 2}
    assert calls == [1]
    assert c.state_history("t") == before


def test_resume_after_a_node_failure_continues_from_the_last_superstep():
    attempts = []

    def flaky(state):
        attempts.append(1)
        if len(attempts) == 1:
            raise ValueError("first try")
        return {"seen": ["b"]}

    c = graph({"a": mark("a"), "b": flaky}, [("a", "b")], entry="a")
    assert failure(c.invoke, {"seen": []}, "t") == "node `b` failed: ValueError: first try"
    assert c.resume("t") == {"seen": ["a", "b"]}


@pytest.mark.parametrize("args, kwargs, exc, message", [
    (("nope",), {}, RuntimeError, r"^checkpoint error: no checkpoint for nope$"),
    ((5,), {}, TypeError, r"^argument 'thread_id': 'int' object cannot be converted to 'PyString'$"),
    (("t", [1]), {}, TypeError, r"^argument 'update': 'list' object cannot be converted to 'PyDict'$"),
    (("t", {1: 2}), {}, TypeError, r"^'int' object cannot be converted to 'PyString'$"),
    ((), {}, TypeError, r"missing 1 required positional argument: 'thread_id'"),
])
def test_resume_errors(args, kwargs, exc, message):
    c = abc(interrupt_before="b")
    with pytest.raises(RuntimeError):
        c.invoke({"seen": []}, "t")
    with pytest.raises(exc, match=message):
        c.resume(*args, **kwargs)
    # Nothing ran: the thread still waits before b.
    assert c.state_history("t")[-1]["pending_interrupt"] == {"node": "b", "payload": None}


# -- diagrams ----------------------------------------------------------------------

EXAMPLE_MERMAID = """graph TD
    __end__(((End)))
    __start__((Start))
    answer[answer]
    plan[plan]
    web_search[web search]
    __start__ --> plan
    answer --> __end__
    plan --> web_search
    web_search_q{?}
    web_search -.-> web_search_q
"""

EXAMPLE_ASCII = """quorvane StateGraph
  nodes (5):
    - End
    - Start
    - answer
    - plan
    - web search
  edges:
    Start -> plan
    answer -> End
    plan -> web search
    web search -> ? (conditional)
"""


def example_builder():
    g = StateGraph()
    for n in ("plan", "web search", "answer"):
        g.add_node(n, mark(n))
    g.set_entry("plan")
    g.add_edge("plan", "web search")
    g.add_edge("plan", "web search")  # duplicates collapse
    g.add_conditional_edges("web search", lambda s: "answer")
    g.add_conditional_edges("web search", lambda s: [])
    g.add_edge("answer", END)
    return g


def test_diagrams_of_builder_and_compiled_graph():
    g = example_builder()
    assert g.to_mermaid() == EXAMPLE_MERMAID
    assert g.to_ascii() == EXAMPLE_ASCII
    c = g.compile()
    assert c.to_mermaid() == EXAMPLE_MERMAID
    assert c.to_ascii() == EXAMPLE_ASCII
    with pytest.raises(TypeError):
        c.to_mermaid(1)


def test_diagram_of_an_empty_builder_and_odd_names():
    g = StateGraph()
    assert g.to_mermaid() == "graph TD\n"
    assert g.to_ascii() == "quorvane StateGraph\n  nodes (0):\n  edges:\n"
    for n in ("caf\u00e9", "1st", "Zed"):
        g.add_node(n, mark(n))
    assert g.to_mermaid() == "graph TD\n    n1st[1st]\n    Zed[Zed]\n    caf_[caf\u00e9]\n"


# -- exceptions that are no errors ---------------------------------------------------

class Stop(BaseException):
    pass


def raise_(exc):
    def fn(s):
        raise exc
    return fn


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), Stop("halt")], ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("where", ["node", "router"])
def test_non_error_exceptions_end_the_run_unchanged(exc, where):
    after = []
    if where == "node":
        c = graph({"a": raise_(exc), "b": lambda s: after.append(1)}, entry="a", edges=[("a", "b")])
    else:
        c = graph({"a": mark("a"), "b": lambda s: after.append(1)}, entry="a", edges=[("a", "b")],
                  routers=[("a", raise_(exc))])
    with pytest.raises(type(exc)) as info:
        c.invoke({"seen": []})
    assert info.value is exc
    with pytest.raises(type(exc)) as info:
        list(c.stream({"seen": []}))
    assert info.value is exc
    assert after == []


# -- each node call gets a state of its own ---------------------------------------------

def _append_in_place(s):
    s["xs"].append("mine")


def _replace_in_place(s):
    s["xs"][0] = "mine"


def _clear_in_place(s):
    s["xs"].clear()
    s["n"] = -1


def _nested_in_place(s):
    s["ms"][0]["role"] = "mine"


kept = []


def _keep_and_change_later(s):
    kept.append(s["xs"])
    if len(kept) > 1:
        kept[0].append("late")


@pytest.mark.parametrize("meddle", [_append_in_place, _replace_in_place, _clear_in_place, _nested_in_place,
                                    _keep_and_change_later])
def test_a_node_changing_its_state_in_place_changes_nothing_else(meddle):
    kept.clear()
    seen = []

    def step(s):
        seen.append((list(s["xs"]), [dict(m) for m in s["ms"]], s["n"]))
        meddle(s)
        return {"__update__": {"xs": [f"x{len(seen)}"], "n": len(seen)},
                "__goto__": ["a"] if len(seen) < 4 else [END]}

    c = graph({"a": step}, entry="a")
    out = c.invoke({"xs": ["x0"], "ms": [{"role": "user"}], "n": 0}, "t")
    want = [["x0", "x1", "x2", "x3"][:k + 1] for k in range(4)]
    assert [s[0] for s in seen] == want
    assert all(s[1] == [{"role": "user"}] for s in seen)
    assert [s[2] for s in seen] == [0, 1, 2, 3]
    assert out == {"xs": ["x0", "x1", "x2", "x3", "x4"], "ms": [{"role": "user"}], "n": 4}
    assert [h["state"]["xs"] for h in c.state_history("t")] == [["x0", "x1"], ["x0", "x1", "x2"],
                                                                 ["x0", "x1", "x2", "x3"], out["xs"]]


def test_parallel_tasks_and_the_caller_each_get_their_own_lists():
    def left(s):
        s["xs"].append("left")
        return {"l": list(s["xs"])}

    def right(s):
        s["xs"].append("right")
        return {"r": list(s["xs"])}

    def join(s):
        return {"j": list(s["xs"])}

    c = graph({"l": left, "r": right, "j": join}, edges=[(START, "l"), (START, "r"), ("l", "j"), ("r", "j")])
    out = c.invoke({"xs": ["a"]}, "p")
    assert out["l"] == ["a", "left"] and out["r"] == ["a", "right"] and out["j"] == ["a"]
    out["xs"].append("caller")
    assert c.get_state("p")["state"]["xs"] == ["a"]
    again = c.invoke({"xs": ["a"]}, "p2")
    assert again["xs"] == ["a"]


def test_a_send_override_appending_to_a_list_does_not_reach_the_other_branch():
    def split(s):
        return {"__sends__": [Send("w", {"xs": [f"s{i}"]}) for i in range(3)], "__update__": {"xs": ["split"]}}

    def work(s):
        return {"seen": [",".join(s["xs"])]}

    c = graph({"split": split, "w": work}, entry="split")
    out = c.invoke({"xs": ["a"]})
    assert sorted(out["seen"]) == ["a,split,s0", "a,split,s1", "a,split,s2"]
    assert out["xs"] == ["a", "split"]
