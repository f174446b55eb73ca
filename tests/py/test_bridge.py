"""The bridge between blocking Python calls and the shared runtime: nested
calls at any fan-out, deep nesting, Ctrl-C while a call waits. Scenarios that
could hang or crash run in a child interpreter with a time-out."""

import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)


def run_child(code, timeout=120, **kw):
    """Runs `code` in a fresh interpreter; returns the finished process."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [env.get("PYTHONPATH"), TESTS]))
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                              text=True, timeout=timeout, **kw)
    except subprocess.TimeoutExpired:
        pytest.fail(f"child interpreter still running after {timeout} s (deadlock?)")


PRELUDE = """
import sys, threading, time
from quorvane.graph import Send, StateGraph

def one_node(fn, **kw):
    g = StateGraph(**kw)
    g.add_node("a", fn)
    g.set_entry("a")
    return g.compile()

def fan_out(n, work, **kw):
    g = StateGraph(**kw)
    g.add_node("split", lambda s: {"__sends__": [Send("work", {"i": i}) for i in range(n)]})
    g.add_node("work", work)
    g.set_entry("split")
    return g.compile()

inner = one_node(lambda s: {"x": 1})

def sleep_then_nest(s):
    time.sleep(0.2)
    inner.invoke({})
    return {"done": [s["i"]]}
"""

# Every node call waits inside a nested call while holding a pool thread;
# more of them than the pool has threads.
NESTED_FAN_OUT = {
    "600 sends": """
        out = fan_out(600, sleep_then_nest, max_parallel=600).invoke({"done": []})
        assert sorted(out["done"]) == list(range(600))
    """,
    "5000 sends": """
        out = fan_out(5000, sleep_then_nest, max_parallel=5000).invoke({"done": []})
        assert sorted(out["done"]) == list(range(5000))
    """,
    "33 threads": """
        g = fan_out(16, sleep_then_nest)
        results = []
        def run():
            results.append(len(g.invoke({"done": []})["done"]))
        threads = [threading.Thread(target=run) for _ in range(33)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert results == [16] * 33
    """,
    "700 graph streams with a hook": """
        from fakes import openai_fake
        from fakes.fake_http import FakeServer
        from quorvane.providers import OpenAIChat
        with FakeServer() as srv:
            srv.route("POST", "/v1/chat/completions", delay_head=0.2, **openai_fake.chat_completion(content="ok"))
            llm = OpenAIChat("sk-test", "m", base_url=srv.url("/v1"), on_request=lambda model, body: None)
            g = one_node(lambda s: {"text": llm.invoke([{"role": "user", "content": "hi"}])["text"]})
            streams = [g.stream({}) for _ in range(700)]
            ends = [[e for e in s][-1] for s in streams]
            assert all(e["type"] == "graph_end" for e in ends), ends[:3]
    """,
}


@pytest.mark.parametrize("body", NESTED_FAN_OUT.values(), ids=NESTED_FAN_OUT.keys())
def test_nested_calls_finish_at_any_fan_out(body):
    p = run_child(PRELUDE + textwrap.dedent(body) + "\nprint('ok')\n", timeout=240)
    assert p.returncode == 0 and p.stdout.strip() == "ok", p.stderr[-2000:]


# A node that calls its own graph without end: the nesting stops with
# RecursionError (caught by the node, or ending the run), never a crash.
RECURSION = """
import sys
from quorvane.graph import StateGraph
sys.setrecursionlimit({limit})
caught = []
def node(s):
    try:
        g.invoke({{"d": s["d"] + 1}})
    except RecursionError as e:
        caught.append(str(e))
    return {{}}
b = StateGraph()
b.add_node("a", node)
b.set_entry("a")
g = b.compile()
try:
    g.invoke({{"d": 0}})
except RuntimeError as e:
    assert "RecursionError" in str(e)[-300:]
else:
    assert caught and caught[0].startswith("maximum recursion depth exceeded"), caught[:1]
print("ok")
"""


@pytest.mark.parametrize("limit", [5000, 100000])
def test_deep_nesting_raises_recursion_error(limit):
    p = run_child(RECURSION.format(limit=limit))
    assert p.returncode == 0 and p.stdout.strip() == "ok", (p.returncode, p.stderr[-1000:])


# Ctrl-C while a call waits: KeyboardInterrupt comes at once and the stalled
# transfer is dropped.
INTERRUPT = """
import os, signal, threading, time
# A parent started in the background can pass SIGINT on ignored, and then
# Python installs no handler: take the usual one back.
signal.signal(signal.SIGINT, signal.default_int_handler)
from fakes.fake_http import FakeServer
from quorvane.graph import StateGraph
from quorvane.providers import OpenAIChat

MSGS = [{{"role": "user", "content": "hi"}}]
with FakeServer() as srv:
    # A reply that trickles in for minutes: the client notices a drop at once.
    srv.route("POST", "/v1/chat/completions", headers={{"content-type": "{ctype}"}}, body="data: " + " " * 600,
              drip_delay=0.1)
    llm = OpenAIChat("sk-test", "m", base_url=srv.url("/v1"))
    b = StateGraph()
    b.add_node("a", lambda s: {{"t": llm.invoke(MSGS)["text"]}})
    b.set_entry("a")
    g = b.compile()
    wait = {wait}
    sent = []
    def interrupt():
        srv.wait_for_requests(1)
        time.sleep(0.3)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt, daemon=True).start()
    try:
        wait()
    except KeyboardInterrupt:
        print(round(time.monotonic() - sent[0], 3))
    else:
        print("no interrupt")
    if {direct}:
        deadline = time.monotonic() + 10
        while srv.requests[0].completed is None and time.monotonic() < deadline:
            time.sleep(0.02)
        assert srv.requests[0].completed is False, "transfer still open"
"""

INTERRUPTED_WAITS = {
    "chat invoke": ("lambda: llm.invoke(MSGS)", "application/json", True),
    "chat stream": ("lambda: next(llm.stream(MSGS))", "text/event-stream", True),
    "graph invoke": ("lambda: g.invoke({})", "application/json", False),
    "graph stream": ("lambda: list(g.stream({}))", "application/json", False),
}


def assert_interrupted_at_once(p):
    """The child caught KeyboardInterrupt and printed how long it took."""
    assert p.returncode == 0, p.stderr[-1500:]
    latency = p.stdout.split()[0]
    assert latency != "no", p.stdout
    assert float(latency) < 5.0  # the reply would take 30 s or more


@pytest.mark.parametrize("wait, ctype, direct", INTERRUPTED_WAITS.values(), ids=INTERRUPTED_WAITS.keys())
def test_ctrl_c_interrupts_a_waiting_call(wait, ctype, direct):
    assert_interrupted_at_once(run_child(INTERRUPT.format(wait=wait, ctype=ctype, direct=direct), timeout=60))


# Ctrl-C while a graph waits inside a router, or while a stream's detached
# run waits: KeyboardInterrupt comes at once and the run stops, so its
# stalled transfer is dropped and the node after it never runs. The signal
# goes only once the main thread is inside the wait (the request is out, and
# a stream is held by __next__).
ROUTED_INTERRUPT = """
import os, signal, threading, time
# A parent started in the background can pass SIGINT on ignored, and then
# Python installs no handler: take the usual one back.
signal.signal(signal.SIGINT, signal.default_int_handler)
from fakes.fake_http import FakeServer
from quorvane.graph import StateGraph
from quorvane.providers import OpenAIChat

MSGS = [{{"role": "user", "content": "hi"}}]
with FakeServer() as srv:
    # A reply that trickles in for a minute.
    srv.route("POST", "/v1/chat/completions", headers={{"content-type": "application/json"}}, body="x" * 600,
              drip_delay=0.1)
    llm = OpenAIChat("sk-test", "m", base_url=srv.url("/v1"))
    ran_after = []
    b = StateGraph()
    b.add_node("a", {node})
    b.add_node("b", lambda s: ran_after.append(1) or {{}})
    b.set_entry("a")
    b.add_conditional_edges("a", {router})
    g = b.compile()
    stream = g.stream({{}}) if {streamed} else None
    seen, sent = [], []

    def interrupt():
        srv.wait_for_requests(1)
        if stream is not None:
            # Every event before the wait has been read, and __next__ holds
            # the stream (iter fails meanwhile): it is the waiting one.
            while "{last}" not in seen:
                time.sleep(0.005)
            while True:
                try:
                    iter(stream)
                except RuntimeError:
                    break
                time.sleep(0.005)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
    try:
        if stream is None:
            g.invoke({{}})
        for event in stream or ():
            seen.append(event["type"])
    except KeyboardInterrupt:
        print(round(time.monotonic() - sent[0], 3))
    else:
        print("no interrupt")
    deadline = time.monotonic() + 20
    while srv.requests[0].completed is None and time.monotonic() < deadline:
        time.sleep(0.02)
    assert srv.requests[0].completed is False, "the run went on: transfer still open"
    assert ran_after == [], "the run went on past the interrupted step"
"""

# (node, router, streamed, the last event before the wait)
ROUTED_INTERRUPTS = {
    "router waits, invoke": ("lambda s: {}", "lambda s: llm.invoke(MSGS) and 'b'", False, ""),
    "router waits, stream": ("lambda s: {}", "lambda s: llm.invoke(MSGS) and 'b'", True, "node_end"),
    "node waits, stream": ("lambda s: {'t': llm.invoke(MSGS)['text']}", "lambda s: 'b'", True, "node_start"),
}


@pytest.mark.parametrize("node, router, streamed, last", ROUTED_INTERRUPTS.values(), ids=ROUTED_INTERRUPTS.keys())
def test_ctrl_c_stops_a_graph_run_waiting_in_a_router_or_a_stream(node, router, streamed, last):
    code = ROUTED_INTERRUPT.format(node=node, router=router, streamed=streamed, last=last)
    assert_interrupted_at_once(run_child(code, timeout=90))


# A stream in flight when the process forks: in the child its producer and
# the threads that serve it do not exist, so reading it fails at once.
FORKED = """
import os, time
from fakes import openai_fake
from fakes.fake_http import FakeServer
from quorvane.graph import StateGraph
from quorvane.providers import OpenAIChat

with FakeServer() as srv:
    srv.route("POST", "/v1/chat/completions", sse_delay=0.5, **openai_fake.chat_stream(text=["a"] * 20))
    llm = OpenAIChat("sk-test", "m", base_url=srv.url("/v1"))
    b = StateGraph()
    b.add_node("a", lambda s: time.sleep(1.5) or {{}})
    b.set_entry("a")
    stream = {make}
    next(stream)
    pid = os.fork()
    if pid == 0:
        try:
            next(stream)
            os._exit(3)
        except RuntimeError as e:
            os._exit(0 if "cannot be used after fork()" in str(e) else 4)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))
"""


@pytest.mark.parametrize("make", [
    "llm.stream([{'role': 'user', 'content': 'hi'}])",
    "b.compile().stream({})",
    "__import__('quorvane.agents').agents.broadcast_chat_stream(llm, [{'role': 'user', 'content': 'hi'}])"
    ".subscribe()",
], ids=["chat stream", "graph stream", "broadcast subscriber"])
def test_stream_read_in_a_forked_child_fails_at_once(make):
    p = run_child(FORKED.format(make=make), timeout=60)
    assert p.returncode == 0 and p.stdout.split()[-1:] == ["0"], (p.stdout, p.stderr[-1500:])


@pytest.mark.parametrize("pause_ms", [30, 40, 45, 50, 55])
def test_a_pool_thread_retiring_as_the_interpreter_exits_leaves_it_cleanly(pause_ms):
    # The thread gives its kept state back when it retires, 50 ms after its
    # call; exiting around then once aborted the process ("exception not
    # rethrown") when the module had not told the layer of the exit.
    for _ in range(3):
        p = run_child(f"""
            import time
            import quorvane_probe as probe
            probe.set_blocking_keep_alive(50)
            probe.call_on_pool(lambda: 1)
            time.sleep({pause_ms} / 1000)
        """, timeout=60)
        assert p.returncode == 0, p.stderr[-2000:]


def test_a_retired_pool_thread_gives_its_python_thread_state_back():
    # Pool threads keep the thread state of their first Python call; one
    # that ends after its idle time frees it (its thread-local data goes),
    # and the next call starts on a fresh one.
    out = run_child("""
        import gc, threading, time, weakref
        import quorvane_probe as probe

        class Marker:
            pass

        local = threading.local()
        refs = []

        def f():
            if not hasattr(local, "marker"):
                local.marker = Marker()
                refs.append(weakref.ref(local.marker))
            local.n = getattr(local, "n", 0) + 1
            return local.n

        probe.set_blocking_keep_alive(50)
        counts = [probe.call_on_pool(f) for _ in range(5)]
        assert max(counts) > 1, counts
        assert refs and all(r() is not None for r in refs)
        for _ in range(200):
            time.sleep(0.05)
            gc.collect()
            if all(r() is None for r in refs):
                break
        assert all(r() is None for r in refs), "a retired thread kept its state"
        assert probe.call_on_pool(f) == 1
        print("done")
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "done\n"


# An escape (SystemExit, KeyboardInterrupt) raised by a Python callback
# leaves the call unchanged: the same exception object, never a RuntimeError
# naming a panicked task, a tool error text or a failure reply, and never
# swallowed by a fallback or a counter that ignores failures. Each row's
# callback raises from its call number `after` + 1 on (the first task passes
# where there are several).

class Escape:
    """A callback that raises `exc` once it has been called `after` times."""

    def __init__(self, exc, after=0):
        self.exc, self.after, self.calls = exc, after, 0

    def __call__(self, *args):
        self.calls += 1
        if self.calls > self.after:
            raise self.exc
        return None


def _refused_url():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}/v1"


def _escaping_chat(hook):
    from quorvane.providers import OpenAIChat
    return OpenAIChat("sk-test", "m", base_url=_refused_url(), timeout_s=5, on_request=hook)


def _escaping_embeddings(hook):
    from quorvane.embeddings import FunctionEmbeddings

    def embed(texts):
        hook()
        return [[1.0, 0.0] for _ in texts]
    return FunctionEmbeddings(embed, 2)


def _retriever(hook):
    from quorvane import retrieval as R
    store = R.MemoryVectorStore()
    store.add([{"content": "a", "id": "a"}], [[1.0, 0.0]])
    return R.VectorRetriever(_escaping_embeddings(hook), store)


def _fan_out_graph(hook):
    from quorvane.graph import Send, StateGraph
    g = StateGraph()
    g.add_node("split", lambda s: {"__sends__": [Send("work", {"i": i}) for i in range(4)]})
    g.add_node("work", lambda s: hook() or {})
    g.set_entry("split")
    return g.compile()


def _tool(hook):
    from quorvane.tools import tool

    def probe(x: int) -> int:
        """Probe."""
        hook()
        return x
    return tool(probe)


def _chat_server(**reply):
    """A fake chat endpoint answering every request with one completion."""
    from fakes import openai_fake
    from fakes.fake_http import FakeServer
    srv = FakeServer()
    srv.route("POST", "/v1/chat/completions", **openai_fake.chat_completion(**reply))
    return srv


def _voted(hook):
    from quorvane.providers import OpenAIChat, SelfConsistencyChat
    with _chat_server(content="four") as srv:
        chat = SelfConsistencyChat(OpenAIChat("sk-test", "m", base_url=srv.url("/v1")), samples=3, voter=hook)
        return chat.invoke([{"role": "user", "content": "hi"}])


def _async_tool(hook):
    from quorvane.tools import tool

    async def probe(x: int) -> int:
        """Probe."""
        hook()
        return x
    return tool(probe)


def _agent_tool(hook, stream=False, make_tool=_tool):
    from quorvane.agents import ReactAgent
    from quorvane.providers import OpenAIChat
    call = {"id": "c1", "name": "probe", "arguments": '{"x": 1}'}
    with _chat_server(tool_calls=[call], finish_reason="tool_calls") as srv:
        agent = ReactAgent(OpenAIChat("sk-test", "m", base_url=srv.url("/v1")), [make_tool(hook)])
        return list(agent.stream("go")) if stream else agent.invoke("go")


def _retried(hook):
    chat = _escaping_chat(hook)
    chat.with_retry(max_times=2, min_delay_ms=1, max_delay_ms=2)
    return chat.invoke([{"role": "user", "content": "hi"}])


def _router_graph(hook):
    from quorvane.graph import StateGraph
    g = StateGraph()
    g.add_node("a", lambda s: {})
    g.add_node("b", lambda s: {})
    g.set_entry("a")
    g.add_conditional_edges("a", lambda s: hook() or "b")
    return g.compile()


def _mcp_serve(request, **server):
    """Serves one JSON-RPC request line on a pipe in place of standard input."""
    import json
    from quorvane.mcp import McpServer
    r, w = os.pipe()
    os.write(w, (json.dumps({"jsonrpc": "2.0", "id": 1, **request}) + "\n").encode())
    os.close(w)
    saved = os.dup(0)
    os.dup2(r, 0)
    os.close(r)
    try:
        McpServer(**server).serve_stdio()
    finally:
        os.dup2(saved, 0)
        os.close(saved)


def _mcp_tool(hook):
    _mcp_serve({"method": "tools/call", "params": {"name": "probe", "arguments": {"x": 1}}}, tools=[_tool(hook)])


def _mcp_resource(hook):
    _mcp_serve({"method": "resources/read", "params": {"uri": "mem://a"}}, tools=[],
               resources=[{"uri": "mem://a", "reader": lambda: hook() or "a"}])


def _mcp_prompt(hook):
    _mcp_serve({"method": "prompts/get", "params": {"name": "p"}}, tools=[],
               prompts=[{"name": "p", "renderer": lambda args: hook() or []}])


def _token_memory(hook):
    from quorvane.memory import TokenBufferMemory
    TokenBufferMemory(100, lambda m: hook() or 1).append({"role": "user", "content": "hi"})


def _example_selector(hook):
    from quorvane.prompts import LengthBasedExampleSelector
    return LengthBasedExampleSelector([{"input": "a", "output": "b"}], 100, counter=lambda t: hook() or 1).select()


ESCAPES = {
    "evaluate_generation": (1, lambda h: __import__("quorvane.retrieval").retrieval.evaluate_generation(
        _escaping_chat(h), [{"query": "q", "answer": "a", "contexts": ["c"]}] * 3)),
    "batch_chat": (1, lambda h: __import__("quorvane.agents").agents.batch_chat(
        _escaping_chat(h), [[{"role": "user", "content": "hi"}]] * 3)),
    "tool_dispatch_concurrent": (1, lambda h: __import__("quorvane.agents").agents.tool_dispatch_concurrent(
        [_tool(h)], [("probe", {"x": i}) for i in range(3)])),
    "embed_documents_concurrent": (1, lambda h: __import__("quorvane.embeddings").embeddings.embed_documents_concurrent(
        _escaping_embeddings(h), ["a", "b", "c"], chunk_size=1)),
    "RaceEmbeddings": (0, lambda h: __import__("quorvane.embeddings").embeddings.RaceEmbeddings(
        [_escaping_embeddings(h)]).embed_documents(["a"])),
    "FallbackEmbeddings": (0, lambda h: __import__("quorvane.embeddings").embeddings.FallbackEmbeddings(
        [_escaping_embeddings(h), _escaping_embeddings(lambda: None)]).embed_documents(["a"])),
    "retrieve_concurrent": (1, lambda h: __import__("quorvane.retrieval").retrieval.retrieve_concurrent(
        _retriever(h), ["q", "r", "s"], k=1)),
    "evaluate_retrieval": (1, lambda h: __import__("quorvane.retrieval").retrieval.evaluate_retrieval(
        _retriever(h), [{"query": q, "relevant_ids": ["a"]} for q in "qrs"], k=1)),
    "EnsembleRetriever": (0, lambda h: __import__("quorvane.retrieval").retrieval.EnsembleRetriever(
        [_retriever(lambda: None), _retriever(h)]).retrieve("q", 1)),
    "HybridRetriever": (0, lambda h: __import__("quorvane.retrieval").retrieval.HybridRetriever(
        [_retriever(lambda: None), _retriever(h)]).retrieve("q", 1)),
    "RaceRetriever": (0, lambda h: __import__("quorvane.retrieval").retrieval.RaceRetriever(
        [_retriever(h), _retriever(h)]).retrieve("q", 1)),
    "run_eval": (1, lambda h: __import__("quorvane.evaluators").evaluators.run_eval(
        [{"input": str(i), "expected": "x"} for i in range(3)], lambda q: h() or "x", [{"name": "exact_match"}])),
    "graph fan-out": (1, lambda h: _fan_out_graph(h).invoke({})),
    "SelfConsistencyChat": (1, lambda h: __import__("quorvane.providers").providers.SelfConsistencyChat(
        _escaping_chat(h), samples=3).invoke([{"role": "user", "content": "hi"}])),
    "SelfConsistencyChat voter": (0, _voted),
    "ReactAgent tool": (0, _agent_tool),
    "ReactAgent stream tool": (0, lambda h: _agent_tool(h, stream=True)),
    "ReactAgent async tool": (0, lambda h: _agent_tool(h, make_tool=_async_tool)),
    "with_retry chat": (0, _retried),
    "parse_json_with_retry": (0, lambda h: __import__("quorvane.parsers").parsers.parse_json_with_retry(
        "not json", _escaping_chat(h))),
    "RetryingEmbeddings": (0, lambda h: __import__("quorvane.embeddings").embeddings.RetryingEmbeddings(
        _escaping_embeddings(h)).embed_documents(["a"])),
    "multiplex_chat_streams": (1, lambda h: list(__import__("quorvane.agents").agents.multiplex_chat_streams(
        [("a", _escaping_chat(h)), ("b", _escaping_chat(h))], [{"role": "user", "content": "hi"}]))),
    "graph stream": (0, lambda h: list(_fan_out_graph(h).stream({}))),
    "graph router": (0, lambda h: _router_graph(h).invoke({})),
    "embed_query": (0, lambda h: _escaping_embeddings(h).embed_query("a")),
    "McpServer tool": (0, _mcp_tool),
    "McpServer resource": (0, _mcp_resource),
    "McpServer prompt": (0, _mcp_prompt),
    "TokenBufferMemory counter": (0, _token_memory),
    "LengthBasedExampleSelector counter": (0, _example_selector),
}


@pytest.mark.parametrize("make", [lambda: SystemExit(3), lambda: KeyboardInterrupt()], ids=["SystemExit",
                                                                                           "KeyboardInterrupt"])
@pytest.mark.parametrize("after, call", ESCAPES.values(), ids=ESCAPES.keys())
def test_an_escape_raised_by_a_callback_leaves_unchanged(after, call, make):
    exc = make()
    with pytest.raises(type(exc)) as info:
        call(Escape(exc, after=after))
    assert info.value is exc
