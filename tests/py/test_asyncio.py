"""The bridge between the runtime and asyncio: every waiting method's twin,
results and errors as the sync method gives them, cancellation, contexts,
several loops, uvloop, and what happens at the edges (no loop, a loop closed
or a process ending with calls in flight, fork)."""

import asyncio
import contextvars
import importlib
import inspect
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from bounded import THREADED_FORK_UNSUPPORTED
from fakes import openai_fake as F
from fakes.fake_http import FakeServer

import quorvane
from quorvane.graph import END, START, Send, StateGraph
from quorvane.providers import OpenAIChat

from twin_table import TWINS

SUBMODULES = sorted(name for name in dir(quorvane) if inspect.ismodule(getattr(quorvane, name)))
REPLY = {
    "id": "c1", "object": "chat.completion", "model": "m",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "hello"}, "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 3, "completion_tokens": 1, "total_tokens": 4},
}
HI = [{"role": "user", "content": "hi"}]


def runtime_twins():
    """Every twin the module declares, as 'submodule.Class.method' or 'submodule.function'."""
    found = set()
    for sub in SUBMODULES:
        module = getattr(quorvane, sub)
        for name, obj in vars(module).items():
            if inspect.isclass(obj):
                for attr in vars(obj):
                    doc = getattr(getattr(obj, attr), "__doc__", None) or ""
                    if doc.startswith(("Awaitable twin of `", "Async-iterator twin of `")):
                        found.add(f"{sub}.{name}.{attr[1:]}")
            elif callable(obj):
                doc = getattr(obj, "__doc__", None) or ""
                if doc.startswith(("Awaitable twin of `", "Async-iterator twin of `")):
                    found.add(f"{sub}.{name[1:]}")
    return found


def resolve(path):
    sub, *rest = path.split(".")
    obj = getattr(quorvane, sub)
    for part in rest[:-1]:
        obj = getattr(obj, part)
    return obj, rest[-1]


@pytest.mark.parametrize("path", TWINS)
def test_every_waiting_method_has_its_twin(path):
    owner, name = resolve(path)
    sync, twin = getattr(owner, name), getattr(owner, "a" + name, None)
    assert twin is not None, f"{path} has no twin a{name}"
    assert twin.__text_signature__ == sync.__text_signature__
    assert twin.__doc__.startswith(("Awaitable twin of `" + name + "`", "Async-iterator twin of `" + name + "`"))


def test_the_table_names_every_twin():
    # A twin the module declares but the table lacks would go unchecked.
    assert sorted(runtime_twins() - set(TWINS)) == []


@pytest.fixture()
def chat_server():
    with FakeServer() as srv:
        srv.route("POST", "/v1/chat/completions", json=REPLY)
        yield srv


def test_awaited_results_and_errors_equal_the_sync_ones(chat_server):
    llm = OpenAIChat("k", "m", base_url=chat_server.url("/v1"))
    sync = llm.invoke(HI)

    async def main():
        got = await llm.ainvoke(HI)
        with pytest.raises(TypeError) as awaited:
            await llm.ainvoke("hi")
        return got, awaited.value

    got, awaited_error = asyncio.run(main())
    assert got == sync
    with pytest.raises(TypeError) as sync_error:
        llm.invoke("hi")
    assert str(awaited_error) == str(sync_error.value)


def test_a_twin_needs_a_running_loop(chat_server):
    llm = OpenAIChat("k", "m", base_url=chat_server.url("/v1"))
    with pytest.raises(RuntimeError, match="^no running event loop$"):
        llm.ainvoke(HI)


def test_many_calls_at_once_on_one_loop_and_a_future_awaited_twice(chat_server):
    llm = OpenAIChat("k", "m", base_url=chat_server.url("/v1"))

    async def main():
        replies = await asyncio.gather(*[llm.ainvoke(HI) for _ in range(200)])
        fut = llm.ainvoke(HI)
        first = await fut
        second = await fut  # a done future answers again, as asyncio's do
        return replies, first, second

    replies, first, second = asyncio.run(main())
    assert {r["text"] for r in replies} == {"hello"} and first == second


async def _take_each(it, how):
    """The stream's events, each next one awaited as `how` says, then the end."""
    got = []
    while True:
        if how == "anext() with a default":
            # Python 3.11 crashed here once an __anext__ raised at the call.
            item = await anext(it, None)
            if item is None:
                return got
            got.append(item)
            continue
        try:
            nxt = it.__anext__() if how != "anext()" else anext(it)
            if how == "ensure_future":
                got.append(await asyncio.ensure_future(nxt))
            elif how == "wait_for":
                got.append(await asyncio.wait_for(nxt, 30))
            elif how == "gather":
                got.extend(await asyncio.gather(nxt))
            elif how == "awaited twice":
                first = await nxt
                assert await nxt == first
                got.append(first)
            else:
                got.append(await nxt)
        except StopAsyncIteration:
            return got


@pytest.mark.parametrize("how", ["async for", "await", "anext()", "anext() with a default", "ensure_future",
                                 "wait_for", "gather", "awaited twice"])
def test_a_streams_items_come_however_they_are_awaited(how):
    # The events arrive in one piece: after the first, the rest are there
    # before they are asked for, and are handed out without a wait.
    pieces = [f"t{i}" for i in range(20)]
    with FakeServer() as srv:
        srv.route("POST", "/v1/chat/completions", **F.chat_stream(text=pieces))
        llm = OpenAIChat("k", "m", base_url=srv.url("/v1"))
        want = list(llm.stream(HI))

        async def main():
            it = llm.astream(HI)
            if how == "async for":
                return [e async for e in it]
            return await _take_each(it, how)

        assert asyncio.run(main()) == want
    assert [e["text"] for e in want if e["type"] == "delta"] == pieces


def test_a_second_ask_while_the_first_waits_fails_when_awaited(chat_server):
    gate = threading.Event()
    chat_server.reset()
    chat_server.route("POST", "/v1/chat/completions", hold=gate, **F.chat_stream(text=["a"]))
    llm = OpenAIChat("k", "m", base_url=chat_server.url("/v1"))

    async def main():
        it = llm.astream(HI)
        first = it.__anext__()
        second = it.__anext__()  # handed out, not raised: anext(it, default) relies on it
        with pytest.raises(RuntimeError, match="already running"):
            await second
        gate.set()
        return (await first)["type"], [e["type"] async for e in it]

    first, rest = asyncio.run(main())
    assert first == "delta" and rest == ["done"]


def test_loops_in_several_threads_at_once(chat_server):
    llm = OpenAIChat("k", "m", base_url=chat_server.url("/v1"))
    results, errors = [], []

    async def calls():
        return await asyncio.gather(*[llm.ainvoke(HI) for _ in range(20)])

    def worker():
        try:
            results.append(asyncio.run(asyncio.wait_for(calls(), 60)))
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(90)
    assert errors == [] and len(results) == 4 and all(len(r) == 20 for r in results)


def test_uvloop():
    uvloop = pytest.importorskip("uvloop")
    g = StateGraph()
    g.add_node("n", lambda s: {"v": s["v"] + 1})
    g.add_edge(START, "n")
    g.add_edge("n", END)
    compiled = g.compile()

    async def main():
        return await asyncio.gather(*[compiled.ainvoke({"v": i}) for i in range(50)])

    assert [r["v"] for r in uvloop.run(main())] == list(range(1, 51))


def fan_out_graph(node):
    g = StateGraph(max_parallel=64)
    g.add_node("fan", lambda s: {"__sends__": [Send("work", {"i": i}) for i in range(s["n"])]})
    g.add_node("work", node)
    g.add_edge(START, "fan")
    g.add_edge("work", END)
    return g.compile()


VAR = contextvars.ContextVar("qv_test_var", default="unset")


def test_callbacks_see_the_awaiting_tasks_context_and_async_nodes_run_on_its_loop():
    seen = []

    async def node(s):
        seen.append((VAR.get(), threading.current_thread() is threading.main_thread()))
        await asyncio.sleep(0)
        return {"out": [s["i"]]}

    def sync_node(s):
        seen.append((VAR.get(), threading.current_thread() is threading.main_thread()))
        return {"out": [s["i"]]}

    async def main(graph):
        VAR.set("from the task")
        return await graph.ainvoke({"n": 8})

    for graph, on_loop in ((fan_out_graph(node), True), (fan_out_graph(sync_node), False)):
        seen.clear()
        state = asyncio.run(main(graph))
        assert sorted(state["out"]) == list(range(8))
        # Plain callables never run on the loop's thread; coroutines run there.
        assert seen == [("from the task", on_loop)] * 8


def test_async_nodes_equal_sync_nodes_in_result_and_error():
    async def anode(s):
        if s["i"] == 3:
            raise ValueError("three")
        return {"out": [s["i"] * 2]}

    def snode(s):
        if s["i"] == 3:
            raise ValueError("three")
        return {"out": [s["i"] * 2]}

    async def awaited(graph, state):
        return await graph.ainvoke(state)

    runs = (lambda g, st: g.invoke(st), lambda g, st: asyncio.run(awaited(g, st)))
    results, errors = [], []
    for node in (anode, snode):
        for run in runs:
            results.append(sorted(run(fan_out_graph(node), {"n": 3})["out"]))
            with pytest.raises(RuntimeError) as e:
                run(fan_out_graph(node), {"n": 5})
            errors.append(str(e.value))
    assert results == [[0, 2, 4]] * 4
    assert len(set(errors)) == 1 and "three" in errors[0]


def test_cancelling_an_awaited_call_closes_its_connection():
    with FakeServer() as srv:
        srv.route("POST", "/v1/chat/completions", json=REPLY, delay_head=30)
        llm = OpenAIChat("k", "m", base_url=srv.url("/v1"))

        async def main():
            task = asyncio.ensure_future(llm.ainvoke(HI))
            while not srv.requests:
                await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            with pytest.raises(TimeoutError):
                async with asyncio.timeout(0.05):
                    await llm.ainvoke(HI)

        asyncio.run(main())


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, ()),
    (("why",), {}, ("why",)),
    ((), {"msg": "why"}, ("why",)),
])
def test_the_future_of_an_awaited_call_cancels_as_asyncios_own(args, kwargs, message):
    with FakeServer() as srv:
        srv.route("POST", "/v1/chat/completions", json=REPLY, delay_head=30)
        srv.route("POST", "/fast/chat/completions", json=REPLY)
        llm = OpenAIChat("k", "m", base_url=srv.url("/v1"))

        async def main():
            fut = llm.ainvoke(HI)
            while not srv.requests:
                await asyncio.sleep(0.01)
            first = fut.cancel(*args, **kwargs)
            again = fut.cancel()
            with pytest.raises(asyncio.CancelledError) as e:
                await fut
            # Its loop goes on with other calls.
            reply = await OpenAIChat("k", "m", base_url=srv.url("/fast")).ainvoke(HI)
            return first, again, fut.cancelled(), e.value.args, reply["text"]

        assert asyncio.run(main()) == (True, False, True, message, "hello")


def test_a_cancelled_run_stops_before_its_next_superstep_and_its_thread_resumes():
    calls = []

    async def slow(s):
        calls.append(1)
        if len(calls) == 1:
            await asyncio.sleep(3600)
        return {"b": True}

    g = StateGraph()
    g.add_node("a", lambda s: {"a": True})
    g.add_node("b", slow)
    g.add_node("c", lambda s: {"c": True})
    g.add_edge(START, "a")
    g.add_edge("a", "b")
    g.add_edge("b", "c")
    g.add_edge("c", END)
    compiled = g.compile()

    async def main():
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(0.3):
                await compiled.ainvoke({"x": 1}, thread_id="t")

    asyncio.run(main())
    # The superstep that finished is kept; nothing of the cancelled one is.
    assert [(c["step"], c["next_nodes"]) for c in compiled.state_history("t")] == [(1, ["b"])]
    assert compiled.resume("t") == {"a": True, "b": True, "c": True, "x": 1}


def run_child(code):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120,
                          env=env)


@pytest.mark.parametrize("ending", [
    "loop closed", "interpreter exit",
    pytest.param("fork", marks=pytest.mark.skipif(THREADED_FORK_UNSUPPORTED is not None,
                                                  reason=str(THREADED_FORK_UNSUPPORTED))),
    "keyboard interrupt"])
def test_calls_in_flight_at_the_edges(ending):
    code = f"""
    import asyncio, os, signal, sys, threading
    sys.path.insert(0, {os.path.join(os.path.dirname(__file__), '..')!r})
    from fakes.fake_http import FakeServer
    from quorvane.providers import OpenAIChat
    srv = FakeServer().__enter__()
    srv.route("POST", "/v1/chat/completions", json={{"choices": []}}, delay_head=30)
    srv.route("POST", "/fast/chat/completions", json={REPLY!r})
    llm = OpenAIChat("k", "m", base_url=srv.url("/v1"))
    ending = {ending!r}
    if ending == "loop closed":
        loop = asyncio.new_event_loop()
        async def start():
            return [asyncio.ensure_future(llm.ainvoke([{{"role": "user", "content": "hi"}}])) for _ in range(5)]
        tasks = loop.run_until_complete(start())
        loop.run_until_complete(asyncio.sleep(0.1))
        loop.close()
        print("closed")
    elif ending == "interpreter exit":
        async def main():
            tasks = [asyncio.ensure_future(llm.ainvoke([{{"role": "user", "content": "hi"}}])) for _ in range(5)]
            await asyncio.sleep(0.1)
            print("exiting")
            sys.exit(0)
        asyncio.run(main())
    elif ending == "fork":
        async def main():
            tasks = [asyncio.ensure_future(llm.ainvoke([{{"role": "user", "content": "hi"}}])) for _ in range(5)]
            await asyncio.sleep(0.1)
            pid = os.fork()
            if pid == 0:
                # The child's own calls work; the parent's in flight are not its own.
                fast = OpenAIChat("k", "m", base_url=srv.url("/fast"))
                os._exit(7 if fast.invoke([{{"role": "user", "content": "hi"}}])["text"] == "hello" else 8)
            _, status = os.waitpid(pid, 0)
            print("child", os.waitstatus_to_exitcode(status))
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
        asyncio.run(main())
    else:
        # A parent started in the background can pass SIGINT on ignored, and
        # then neither Python nor asyncio installs a handler: take it back.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        async def main():
            threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
            await llm.ainvoke([{{"role": "user", "content": "hi"}}])
        try:
            asyncio.run(main())
        except KeyboardInterrupt:
            print("interrupted")
    """
    done = run_child(code)
    assert "Traceback" not in done.stderr or ending == "interpreter exit" and "SystemExit" not in done.stderr, done.stderr
    expected = {"loop closed": "closed", "interpreter exit": "exiting", "fork": "child", "keyboard interrupt": "interrupted"}
    assert expected[ending] in done.stdout, (done.stdout, done.stderr)
    assert done.returncode == 0, done.stderr
    if ending == "fork":
        assert "child 7" in done.stdout, done.stdout


@pytest.mark.parametrize("kind", ["async", "sync"])
def test_request_hooks_of_an_awaited_call_see_its_context(chat_server, kind):
    seen = []

    async def async_hook(model, body):
        await asyncio.sleep(0)
        seen.append((VAR.get(), threading.current_thread() is threading.main_thread(), body["model"]))

    def sync_hook(model, body):
        seen.append((VAR.get(), threading.current_thread() is threading.main_thread(), body["model"]))

    hook = async_hook if kind == "async" else sync_hook
    llm = OpenAIChat("k", "m", base_url=chat_server.url("/v1"), on_request=hook)

    async def main():
        VAR.set("caller")
        return await llm.ainvoke(HI)

    assert asyncio.run(main())["text"] == "hello"
    # A coroutine hook is awaited on the caller's loop; a plain one runs off it.
    assert seen == [("caller", kind == "async", "m")]


def routed_graph(router):
    g = StateGraph()
    g.add_node("start", lambda s: {"seen": [s["go"]]})
    g.add_node("left", lambda s: {"seen": ["left"]})
    g.add_node("right", lambda s: {"seen": ["right"]})
    g.add_edge(START, "start")
    g.add_conditional_edges("start", router)
    g.add_edge("left", END)
    g.add_edge("right", END)
    return g.compile()


async def async_router(s):
    await asyncio.sleep(0)
    return s["go"]


def sync_router(s):
    return s["go"]


async def async_target(q):
    await asyncio.sleep(0)
    if q == "boom":
        raise ValueError("no")
    return q.upper()


def sync_target(q):
    if q == "boom":
        raise ValueError("no")
    return q.upper()


@pytest.mark.parametrize("awaited", [False, True], ids=["sync run", "awaited run"])
def test_async_routers_and_eval_targets_equal_sync_ones(awaited):
    from quorvane.evaluators import arun_eval, run_eval

    cases = [{"input": "a", "reference": "A"}, {"input": "boom", "reference": "X"}]
    scorers = [{"name": "exact_match"}]

    async def awaited_runs(router, target):
        return await routed_graph(router).ainvoke({"go": "right"}), await arun_eval(cases, target, scorers)

    def runs(router, target):
        if awaited:
            return asyncio.run(awaited_runs(router, target))
        return routed_graph(router).invoke({"go": "right"}), run_eval(cases, target, scorers)

    if awaited:
        assert runs(async_router, async_target) == runs(sync_router, sync_target)
        state, report = runs(async_router, async_target)
        assert state["seen"] == ["right", "right"]
    else:
        # A sync run refuses a router's or a target's coroutine, as it always has.
        with pytest.raises(RuntimeError, match="got coroutine"):
            runs(async_router, sync_target)
        assert "coroutine" in run_eval(cases, async_target, scorers)["per_case"][0]["error"]


def test_function_embeddings_twin_equals_the_sync_call_and_awaits_coroutine_functions():
    from quorvane.embeddings import FunctionEmbeddings

    def rows(texts):
        return [[1.0, float(len(t))] for t in texts]

    async def async_rows(texts):
        await asyncio.sleep(0)
        return [[float(threading.current_thread() is threading.main_thread()), float(len(t))] for t in texts]

    def broken(texts):
        raise KeyError("no rows")

    def not_rows(texts):
        return "rows"

    async def main():
        got = [await FunctionEmbeddings(rows, 2).aembed_query("abc"),
               await FunctionEmbeddings(async_rows, 2).aembed_query("abc")]
        errors = []
        for func in (broken, not_rows):
            with pytest.raises((KeyError, TypeError)) as e:
                await FunctionEmbeddings(func, 2).aembed_query("a")
            errors.append((type(e.value), str(e.value)))
        return got, errors

    got, errors = asyncio.run(main())
    # The coroutine function ran on the loop's thread; its answer is the same shape.
    assert got == [[1.0, 3.0], [1.0, 3.0]]
    sync_errors = []
    for func in (broken, not_rows):
        with pytest.raises((KeyError, TypeError)) as e:
            FunctionEmbeddings(func, 2).embed_query("a")
        sync_errors.append((type(e.value), str(e.value)))
    assert errors == sync_errors
