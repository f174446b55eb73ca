"""The interpreter exits cleanly while native work that calls Python is still
under way: no call into Python starts once exit has begun, and threads that
wait for native work never crash the process."""

import json
import os
import shutil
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
    # As above, for callbacks the runtime calls on its own: a voter, and an
    # MCP server's resource reader and prompt renderer.
    "voter that never returns": textwrap.dedent(
        """
        import sys, threading, time
        from quorvane.providers import OpenAIChat, SelfConsistencyChat
        inside = threading.Event()
        def never(sample):
            inside.set()
            while True:
                time.sleep(0.001)
        chat = SelfConsistencyChat(OpenAIChat("sk-test", "m", base_url=sys.argv[1]), samples=2, voter=never)
        for _ in range(2):
            threading.Thread(target=lambda: chat.invoke([{"role": "user", "content": "hi"}]), daemon=True).start()
        inside.wait(20)
        """
    ),
    **{f"MCP {what} that never returns": textwrap.dedent(
        """
        import os, threading, time
        from quorvane import mcp
        inside = threading.Event()
        def never(*args):
            inside.set()
            while True:
                time.sleep(0.001)
        server = mcp.McpServer([], resources=[{"uri": "mem://a", "reader": never}],
                               prompts=[{"name": "p", "renderer": never}])
        r, w = os.pipe()
        os.write(w, REQUEST.encode() + b"\\n")
        os.dup2(r, 0)
        threading.Thread(target=server.serve_stdio, daemon=True).start()
        inside.wait(20)
        """).replace("REQUEST", repr(json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})))
       for what, method, params in (("resource reader", "resources/read", {"uri": "mem://a"}),
                                    ("prompt renderer", "prompts/get", {"name": "p"}))},
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_exit_while_work_runs(name, chat_server):
    out = subprocess.run([sys.executable, "-c", CASES[name], chat_server.url("/v1")], capture_output=True, text=True,
                         timeout=60, env=dict(os.environ))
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


# ---- fork() while threads are inside calls ----
#
# A pre-fork server builds its objects, then forks workers while its own
# threads may still be inside calls. Each child's call answers (and answers
# right) within seconds; a child that hangs is ended by SIGALRM.

FORK_DRIVER = """
import os, signal, sys, threading, time, warnings
warnings.simplefilter("ignore")
{setup}
work()
assert check(), "check before the fork"
stop = False
def loop():
    while not stop:
        work()
threads = [threading.Thread(target=loop, daemon=True) for _ in range(4)]
for t in threads:
    t.start()
for round in range(12):
    time.sleep(0.01)
    pid = os.fork()
    if pid == 0:
        signal.alarm(15)
        os._exit(0 if check() else 3)
    deadline = time.monotonic() + 25
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            sys.exit(f"fork {{round}}: the child hung")
        time.sleep(0.01)
    code = os.waitstatus_to_exitcode(status)
    assert code == 0, f"fork {{round}}: the child ended with {{code}}"
stop = True
for t in threads:
    t.join()
assert check(), "check in the parent after the forks"
print("ok")
"""

VECTORS = """
import random
rng = random.Random(7)
def vec():
    return [rng.random() for _ in range(16)]
store.add([{"content": f"d{i}", "id": f"d{i}"} for i in range(300)], [vec() for _ in range(300)])
n = [0]
def work():
    n[0] += 1
    store.add([{"content": "more", "id": f"w{n[0]}"}], [vec()])
    store.similarity_search(vec(), 3)
def check():
    store.add([{"content": "probe", "id": "probe"}], [[5.0] * 16])
    return store.similarity_search([5.0] * 16, 1)[0]["id"] == "probe"
"""

HISTORY = """
from quorvane import memory as m
h = {open}
def work():
    h.append({{"role": "user", "content": "x" * 200}})
    h.messages()
checks = [0]
def check():
    checks[0] += 1
    mine = h.session("check-%d-%d" % (os.getpid(), checks[0]))
    mine.append({{"role": "user", "content": "mine"}})
    return mine.messages() == [{{"role": "user", "content": "mine"}}] and h.message_count() > 0
"""

MEMORY = """
from quorvane import memory as m
mem = {make}
for i in range(400):
    mem.append({{"role": "user", "content": "hello there " * 20}})
def work():
    mem.append({{"role": "user", "content": "hello there " * 20}})
    mem.messages()
def check():
    mem.clear()
    mem.append({{"role": "user", "content": "after"}})
    return mem.messages() == [{{"role": "user", "content": "after"}}]
"""

CACHED_EMBEDDINGS = """
from quorvane import cache as C, embeddings as E
ce = C.CachedEmbeddings(E.FunctionEmbeddings(lambda texts: [[float(len(t)), 1.0] for t in texts], 2, "m"),
                        {cache})
texts = ["t" * i for i in range(1, 600)]
want = [[float(i), 1.0] for i in range(1, 600)]
def work():
    ce.embed_documents(texts)
def check():
    return ce.embed_documents(texts) == want
"""

CHAT_CACHE = """
import sys
sys.path.insert(0, {tests!r})
from fakes import openai_fake as F
from quorvane import cache as C, embeddings as E, providers as P
srv = F.FakeServer().__enter__()
srv.route("POST", "/v1/chat/completions", **F.chat_completion(content="cached"))
llm = P.OpenAIChat("sk-test", "gpt-test", base_url=srv.url("/v1"))
llm.{attach}({cache})
HI = [{{"role": "user", "content": "hi"}}]
def work():
    llm.invoke(HI)
def check():
    return llm.invoke(HI)["text"] == "cached"
"""

# Four threads keep the limiter busy: one holds its lock while it sleeps
# for a token, the others wait for the lock.
RATE_LIMITED = """
import sys
sys.path.insert(0, {tests!r})
from fakes import openai_fake as F
from quorvane import embeddings as E, providers as P
srv = F.FakeServer().__enter__()
srv.route("POST", "/v1/chat/completions", **F.chat_completion(content="limited"))
srv.route("POST", "/v1/embeddings", handler=F.embeddings_handler(3))
{make}
"""

RATE_LIMITED_CHAT = """
llm = P.OpenAIChat("sk-test", "gpt-test", base_url=srv.url("/v1"))
llm.with_rate_limit(1200, 1)
HI = [{"role": "user", "content": "hi"}]
def work():
    llm.invoke(HI)
def check():
    return llm.invoke(HI)["text"] == "limited"
"""

RATE_LIMITED_EMBEDDINGS = """
emb = E.RateLimitedEmbeddings(E.OpenAIEmbeddings("sk-test", "m", 3, base_url=srv.url("/v1")), 1200, 1)
def work():
    emb.embed_query("abcd")
def check():
    return emb.embed_query("abc") == [3.0, 0.0, 0.0]
"""

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Objects whose state is the parent's connection refuse in the child with a
# clear error instead of waiting for replies nobody reads there.
PARENTS_CONNECTION = """
parent = os.getpid()
def check():
    if os.getpid() == parent:
        call()
        return True
    try:
        call()
    except Exception as e:
        return "cannot be used after fork()" in str(e)
    return False
"""

MCP_STDIO = """
from quorvane import mcp as M
client = M.McpClient.connect_stdio(sys.executable, [{fake!r}])
def call():
    client.call_tool("echo", {{"a": 1}})
work = call
""" + PARENTS_CONNECTION

REDIS = """
import atexit
sys.path.insert(0, {tests!r})
from fixtures.redis import RedisServer
from quorvane import cache as C
server = RedisServer(os.path.dirname(sys.argv[1])).start()
atexit.register(server.stop)
cache = C.RedisCache.connect(server.url())
def call():
    cache.get("k")
work = call
""" + PARENTS_CONNECTION

FORK_CASES = {
    # The child's search after its add rebuilds the index on the data-parallel pool.
    "HnswVectorStore": "from quorvane.retrieval import HnswVectorStore\nstore = HnswVectorStore()\n" + VECTORS,
    "MemoryVectorStore": "from quorvane.retrieval import MemoryVectorStore\nstore = MemoryVectorStore()\n" + VECTORS,
    "InMemoryStore": """
from quorvane.store import InMemoryStore
s = InMemoryStore()
for i in range(2000):
    s.put(("ns",), f"k{i}", {"v": i, "text": "y" * 100})
n = [0]
def work():
    n[0] += 1
    s.put(("ns",), f"k{n[0] % 2000}", {"v": n[0], "text": "y" * 100})
    s.search(("ns",), query_text="y", limit=5)
def check():
    s.put(("child",), "k", {"v": 1})
    return s.get(("child",), "k")["value"] == {"v": 1}
""",
    "SqliteChatHistory file": HISTORY.format(open="m.SqliteChatHistory.open(sys.argv[1], 's')"),
    "SqliteChatHistory in memory": HISTORY.format(open="m.SqliteChatHistory.in_memory('s')"),
    "BufferMemory": MEMORY.format(make="m.BufferMemory(400)"),
    "TokenBufferMemory": MEMORY.format(make="m.TokenBufferMemory(20000, lambda d: len(d['content']) // 4)"),
    # The fork often freezes the memory while its counter runs on a thread
    # whose id a new thread in the child then gets back.
    "TokenBufferMemory on a child's thread": MEMORY.format(
        make="m.TokenBufferMemory(20000, lambda d: len(d['content']) // 4)") + """
on_main_thread = check
def check():
    ok = []
    t = threading.Thread(target=lambda: ok.append(on_main_thread()))
    t.start()
    t.join()
    return ok == [True]
""",
    "Bm25Index": """
from quorvane.retrieval import Bm25Index
index = Bm25Index()
index.add([{"content": f"word{i % 50} common text number {i}"} for i in range(2000)])
def work():
    index.add([{"content": "word1 added later"}])
    index.search("word1 common", 5)
def check():
    # Wide enough that each step of the add runs on the data-parallel pool.
    index.add([{"content": f"zebra{os.getpid()} probe {i}"} for i in range(200)])
    return index.search(f"zebra{os.getpid()}", 1)[0]["content"].startswith(f"zebra{os.getpid()} probe")
""",
    "CostTracker": """
from quorvane import observability as O
tracker = O.CostTracker(O.default_prices())
def work():
    tracker.snapshot()
    tracker.reset()
    tracker.usd()
def check():
    tracker.reset()
    return tracker.usd() == 0.0
""",
    "MemoryEmbeddingCache": CACHED_EMBEDDINGS.format(cache="C.MemoryEmbeddingCache()"),
    "SqliteEmbeddingCache file": CACHED_EMBEDDINGS.format(cache="C.SqliteEmbeddingCache(sys.argv[1])"),
    "MemoryCache": CHAT_CACHE.format(tests=TESTS_DIR, attach="with_cache", cache="C.MemoryCache()"),
    "SqliteCache file": CHAT_CACHE.format(tests=TESTS_DIR, attach="with_cache", cache="C.SqliteCache(sys.argv[1])"),
    "SemanticCache": CHAT_CACHE.format(
        tests=TESTS_DIR, attach="with_semantic_cache",
        cache="C.SemanticCache(E.FunctionEmbeddings(lambda t: [[1.0, 0.0] for _ in t], 2, 'v'))"),
    "rate-limited chat model": RATE_LIMITED.format(tests=TESTS_DIR, make=RATE_LIMITED_CHAT),
    "RateLimitedEmbeddings": RATE_LIMITED.format(tests=TESTS_DIR, make=RATE_LIMITED_EMBEDDINGS),
    "McpClient stdio": MCP_STDIO.format(fake=os.path.join(TESTS_DIR, "fakes", "mcp_stdio_fake.py")),
    "graph checkpointer": """
from quorvane.graph import StateGraph, START, END
g = StateGraph()
g.add_node("a", lambda s: {"n": s.get("n", 0) + 1})
g.add_edge(START, "a"); g.add_edge("a", END)
c = g.compile()
def work():
    c.invoke({"n": 1})
def check():
    return c.invoke({"n": 5}) == {"n": 6}
""",
}

if shutil.which("redis-server"):
    FORK_CASES["RedisCache"] = REDIS.format(tests=os.path.join(TESTS_DIR, "py"))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.skipif(THREADED_FORK_UNSUPPORTED is not None, reason=str(THREADED_FORK_UNSUPPORTED))
@pytest.mark.parametrize("name", sorted(FORK_CASES))
def test_fork_while_threads_are_inside_calls(name, tmp_path):
    code = FORK_DRIVER.format(setup=FORK_CASES[name])
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "f.db")], capture_output=True, text=True,
                         timeout=240)
    assert out.returncode == 0, out.stderr
