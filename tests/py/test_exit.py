"""The interpreter exits cleanly while native work that calls Python is still
under way: no call into Python starts once exit has begun, and threads that
wait for native work never crash the process."""

import json
import os
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from bounded import THREADED_FORK_UNSUPPORTED, bound
from fakes import openai_fake
from fakes.fake_http import FakeServer

GRAPH = """
import threading, time
from quorvane.graph import StateGraph, START, END
def slow(s):
    time.sleep(0.2)
    return {"n": 1}
g = StateGraph()
for name in ("a", "b", "c"):
    g.add_node(name, slow)
g.add_edge(START, "a"); g.add_edge("a", "b"); g.add_edge("b", "c"); g.add_edge("c", END)
c = g.compile()
"""

CASES = {
    "stream left running": GRAPH + "s = c.stream({})\nnext(s)\n",
    "daemon thread inside invoke": GRAPH + textwrap.dedent(
        """
        t = threading.Thread(target=lambda: c.invoke({}), daemon=True)
        t.start()
        time.sleep(0.1)
        """
    ),
    # The exit waits a few seconds for it, then the interpreter finalizes and
    # unwinds the callback's thread as it takes the lock back.
    "callback that never returns": textwrap.dedent(
        """
        import threading, time
        from quorvane import cache as C, embeddings as E
        def never(texts):
            while True:
                time.sleep(0.001)
        emb = C.CachedEmbeddings(E.FunctionEmbeddings(never, 3, "m"), C.MemoryEmbeddingCache())
        for _ in range(4):
            threading.Thread(target=lambda: emb.embed_documents(["a"]), daemon=True).start()
        time.sleep(0.2)
        """
    ),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_exit_while_work_runs(name):
    out = subprocess.run([sys.executable, "-c", CASES[name]], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ))
    assert out.returncode == 0, out.stderr
    assert "terminate called" not in out.stderr and "FATAL" not in out.stderr


# Four daemon threads call one object in a loop while the program ends: each
# is inside a call, or about to enter or leave one, when the interpreter
# finalizes. A row is (set-up, one turn of a thread's loop); `i` is the
# thread's number, `k` its turn, ACK(text) records an acknowledged write.
INSIDE_CALLS = {
    "InMemoryStore put and search": (
        "from quorvane.store import InMemoryStore\ns = InMemoryStore()",
        "s.put(('ns', str(i)), str(k % 50), {'v': k}); s.search(('ns',), limit=5)"),
    "OpenAIChat invoke": (
        "from quorvane.providers import OpenAIChat\nllm = OpenAIChat('sk-test', 'gpt-4o', base_url=URL)",
        "llm.invoke([{'role': 'user', 'content': 'hi'}])"),
    "MemoryVectorStore add and search": (
        "from quorvane.retrieval import MemoryVectorStore\ns = MemoryVectorStore()",
        "s.add([{'content': 'x', 'metadata': {}}], [[1.0, float(i), float(k)]]); s.similarity_search([1.0, 0.0, 0.0], 3)"),
    "HnswVectorStore add and search": (
        "from quorvane.retrieval import HnswVectorStore\ns = HnswVectorStore()",
        "s.add([{'content': 'x', 'metadata': {}}], [[1.0, float(i), float(k)]]); s.similarity_search([1.0, 0.0, 0.0], 3)"),
    "SqliteChatHistory append": (
        "from quorvane.memory import SqliteChatHistory\nh = SqliteChatHistory.open(DB, 's')",
        "h.append({'role': 'user', 'content': f'{i}-{k}'}); ACK(f'{i}-{k}')"),
    "CachedEmbeddings over a Python provider": (
        "from quorvane import cache as C, embeddings as E\n"
        "ce = C.CachedEmbeddings(E.FunctionEmbeddings(lambda t: [[1.0, 2.0, float(len(x))] for x in t], 3, 'm'),"
        " C.MemoryEmbeddingCache())",
        "ce.embed_documents([f'{i}-{k}', 'shared'])"),
}

EXIT_INSIDE_CALLS = """
import os, sys, threading, time
URL, DB, ACKS = sys.argv[1:4]
acks = os.open(ACKS, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
def ACK(text):
    os.write(acks, (text + "\\n").encode())
{setup}
turns = [0] * 4
def work(i):
    k = 0
    while True:
        k += 1
        {turn}
        turns[i] = k
for i in range(4):
    threading.Thread(target=work, args=(i,), daemon=True).start()
# Every thread has made calls (none died on a wrong argument) and goes on.
deadline = time.monotonic() + 20
while not all(turns) and time.monotonic() < deadline:
    time.sleep(0.001)
sys.exit(0 if all(turns) else 3)
"""


@pytest.fixture(scope="module")
def chat_server():
    with FakeServer() as srv:
        srv.route("POST", "/v1/chat/completions", **openai_fake.chat_completion("hello"))
        yield srv


@pytest.mark.parametrize("name", list(INSIDE_CALLS))
def test_exit_while_daemon_threads_are_inside_calls(name, chat_server, tmp_path):
    setup, turn = INSIDE_CALLS[name]
    code = EXIT_INSIDE_CALLS.format(setup=setup, turn=turn)
    db, acks = tmp_path / "chat.db", tmp_path / "acks"
    failed = []
    for _ in range(10):
        out = subprocess.run([sys.executable, "-c", code, chat_server.url("/v1"), str(db), str(acks)],
                             capture_output=True, text=True, timeout=bound(60))
        if out.returncode != 0 or "terminate called" in out.stderr or "FATAL" in out.stderr:
            failed.append((out.returncode, out.stderr[-400:]))
    assert not failed, f"{len(failed)} of 10 exits failed: {failed[0]}"
    if "ACK(" in turn:
        acknowledged = set(acks.read_text().split())
        with sqlite3.connect(db) as c:
            stored = {part["text"] for (m,) in c.execute("SELECT message_json FROM messages")
                      for part in json.loads(m)["content"]}
        assert acknowledged and acknowledged <= stored, sorted(acknowledged - stored)[:5]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.skipif(THREADED_FORK_UNSUPPORTED is not None, reason=str(THREADED_FORK_UNSUPPORTED))
def test_forked_child_builds_its_own_runtime():
    code = textwrap.dedent(
        """
        import os, warnings
        warnings.simplefilter("ignore")
        from quorvane.graph import StateGraph, START, END
        g = StateGraph()
        g.add_node("a", lambda s: {"n": s.get("n", 0) + 1})
        g.add_edge(START, "a"); g.add_edge("a", END)
        c = g.compile()
        assert c.invoke({}) == {"n": 1}
        pid = os.fork()
        if pid == 0:
            os._exit(0 if c.invoke({"n": 5}) == {"n": 6} else 3)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert c.invoke({}) == {"n": 1}
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
