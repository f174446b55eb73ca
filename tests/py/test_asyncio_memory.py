"""The awaitable twins of the key-value stores, SemanticStore, the chat
histories and the memories: each awaited call gives what its sync method
gives (results, errors and their texts), many run at once, and a cancelled
one leaves nothing behind."""

import asyncio
import threading

import pytest

from quorvane import memory as m
from quorvane import providers
from quorvane.embeddings import FunctionEmbeddings, OpenAIEmbeddings
from quorvane.store import InMemoryStore, PostgresStore, SemanticStore, SqliteStore
from fakes import openai_fake
from fakes.fake_http import FakeServer
from store_kinds import new_store  # noqa: F401  (the fixture)
from test_memory_postgres import backend, pgdb  # noqa: F401  (the fixtures)

TIMES = ("created_at_ms", "updated_at_ms", "expires_at_ms")


def untimed(value):
    """Results with the clock's fields dropped, and items in key order: two
    stores never share their milliseconds, which order items written in one."""
    if isinstance(value, dict):
        return {k: untimed(v) for k, v in value.items() if k not in TIMES}
    if isinstance(value, list):
        out = [untimed(v) for v in value]
        if all(isinstance(v, dict) and "key" in v for v in out):
            out.sort(key=lambda v: (v["namespace"], v["key"]))
        return out
    return value


def outcome(fn, *args, **kwargs):
    try:
        return ("ok", untimed(fn(*args, **kwargs)))
    except Exception as e:  # noqa: BLE001  (the error is what is compared)
        return ("error", type(e), str(e))


async def aoutcome(fn, *args, **kwargs):
    try:
        return ("ok", untimed(await fn(*args, **kwargs)))
    except Exception as e:  # noqa: BLE001
        return ("error", type(e), str(e))


def arun(fn, *args, **kwargs):
    """Awaits the twin `fn` on a loop of its own."""
    async def main():
        return await fn(*args, **kwargs)
    return asyncio.run(main())


def run_both(make, steps):
    """Runs `steps` ((method, args, kwargs)) on one object through the sync
    methods and on another through the twins; both lists of outcomes."""
    sync_obj, async_obj = make(), make()
    sync = [outcome(getattr(sync_obj, name), *args, **kw) for name, args, kw in steps]

    async def main():
        return [await aoutcome(getattr(async_obj, "a" + name), *args, **kw) for name, args, kw in steps]

    return sync, asyncio.run(main())


# -- the table of twins ------------------------------------------------------------

TWINS = [
    (cls, name)
    for cls in (InMemoryStore, SqliteStore, PostgresStore)
    for name in ("get", "pop", "put", "delete", "search", "list_namespaces")
] + [(SqliteStore, "open"), (PostgresStore, "connect")] + [
    (SemanticStore, name) for name in ("put", "get", "delete", "search")
] + [
    (cls, name)
    for cls in (m.SqliteChatHistory, m.PostgresChatHistory)
    for name in ("append", "append_all", "messages", "clear", "delete_session", "set_system", "message_count",
                 "list_sessions")
] + [(m.SqliteChatHistory, "open"), (m.PostgresChatHistory, "connect"),
     (m.BufferMemory, "summarize_and_compact"), (m.SummaryBufferMemory, "compact"),
     (m.SummaryBufferMemory, "compact_all"), (m, "summarize_conversation")]


@pytest.mark.parametrize("owner,name", TWINS, ids=lambda v: getattr(v, "__name__", v))
def test_every_waiting_method_has_its_twin_right_after_it(owner, name):
    twin = getattr(owner, "a" + name)
    assert twin.__text_signature__ == getattr(owner, name).__text_signature__
    if isinstance(owner, type):
        names = list(vars(owner))
        assert names.index("a" + name) == names.index(name) + 1


# -- stores ------------------------------------------------------------------------

NS = ("users", "42")

STORE_STEPS = [
    ("put", (NS, "prefs", {"theme": "dark", "n": 1}), {}),
    ("put", (NS, "other", [1, 2.5, None]), {"ttl_ms": 60_000}),
    ("put", (("users", "7"), "prefs", "light"), {}),
    ("get", (NS, "prefs"), {}),
    ("get", (NS, "missing"), {}),
    ("search", (("users",),), {}),
    ("search", (("users",),), {"query_text": "DARK"}),
    ("search", (("users",),), {"matches": [("/theme", "dark")], "limit": 5, "offset": 0}),
    ("list_namespaces", (), {}),
    ("list_namespaces", (("users",),), {"limit": 1}),
    ("delete", (NS, "other"), {}),
    ("delete", (NS, "other"), {}),
    ("pop", (NS, "prefs"), {}),
    ("pop", (NS, "prefs"), {}),
    # errors, in the order the arguments are checked
    ("get", (NS,), {}),
    ("get", (NS, 5), {}),
    ("get", (5, "k"), {}),
    ("put", (NS, "k", object()), {}),
    ("put", (NS, "k", 1), {"ttl_ms": -1}),
    ("search", (("users",),), {"matches": [("/a",)]}),
    ("search", (("users",),), {"matches": ["x"]}),
    ("search", (("users",),), {"limit": -2}),
    ("list_namespaces", (), {"bogus": 1}),
]


def test_store_twins_give_the_sync_results_and_errors(new_store):
    sync, awaited = run_both(new_store, STORE_STEPS)
    assert awaited == sync
    assert ("error", KeyError, "'prefs'") in sync and any(o[0] == "error" and o[1] is TypeError for o in sync)


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_opening_twins(kind, tmp_path, request):
    if kind == "sqlite":
        cls, good, bad = SqliteStore, str(tmp_path / "s.db"), str(tmp_path / "no" / "dir" / "s.db")
        opener = "open"
    else:
        pg = request.getfixturevalue("postgres")
        cls, good, bad = PostgresStore, pg.dsn(), "host=127.0.0.1 port=1 user=nobody connect_timeout=2"
        opener = "connect"

    async def main():
        store = await getattr(cls, "a" + opener)(good)
        await store.aput(("t",), "k", 1)
        got = await store.aget(("t",), "k")
        return type(store), repr(store), got["value"], await aoutcome(getattr(cls, "a" + opener), bad), \
            await aoutcome(getattr(cls, "a" + opener), 5)

    typ, text, value, failed, wrong = asyncio.run(main())
    assert typ is cls and value == 1 and text == repr(getattr(cls, opener)(good))
    assert failed == outcome(getattr(cls, opener), bad) and failed[0] == "error"
    assert wrong == outcome(getattr(cls, opener), 5) and wrong[1] is TypeError


def test_many_store_calls_at_once(new_store):
    store = new_store()

    async def main():
        await asyncio.gather(*(store.aput(("g", str(i % 5)), f"k{i}", {"i": i}) for i in range(150)))
        got = await asyncio.gather(*(store.aget(("g", str(i % 5)), f"k{i}") for i in range(150)))
        found = await store.asearch(("g",), limit=1000)
        return got, found

    got, found = asyncio.run(main())
    assert [g["value"]["i"] for g in got] == list(range(150))
    assert len(found) == 150 == len(store) and sorted(store.list_namespaces()) == [["g", str(i)] for i in range(5)]


# -- SemanticStore -------------------------------------------------------------------

VECTORS = {"cats purr": [0.9, 0.1, 0.3], "dogs bark": [0.1, 0.8, 0.2], "pets?": [0.7, 0.6, 0.1]}


def test_semantic_twins_give_the_sync_results_and_errors(new_store):
    def embed(texts):
        if "boom" in texts:
            raise ValueError("embedder failed")
        return [VECTORS[t] for t in texts]

    steps = [
        ("put", (NS, "a", "cats purr"), {"value": {"src": "chat"}}),
        ("put", (NS, "b", "dogs bark"), {"ttl_ms": 60_000}),
        ("get", (NS, "a"), {}),
        ("get", (NS, "none"), {}),
        ("search", (("users",), "pets?"), {}),
        ("search", (NS, "pets?"), {"k": 1}),
        ("delete", (NS, "b"), {}),
        ("delete", (NS, "b"), {}),
        ("put", (NS, "c", "boom"), {}),
        ("put", (NS, "c", 5), {}),
        ("search", (NS,), {}),
        ("get", (NS, "a", "extra"), {}),
    ]
    sync, awaited = run_both(lambda: SemanticStore(new_store(), FunctionEmbeddings(embed, 3)), steps)
    assert awaited == sync
    assert sync[4][1][0]["key"] == "a" and sync[8][0] == "error" and "embedder failed" in sync[8][2]


@pytest.fixture
def slow_embeddings():
    """An embeddings endpoint that answers only once `release` is set; `srv.arrived` is set per request."""
    with FakeServer() as srv:
        srv.release = threading.Event()
        srv.arrived = threading.Event()

        def handler(req):
            srv.arrived.set()
            srv.release.wait(30)
            return openai_fake.embeddings_reply([[0.1, 0.2, 0.3]])
        srv.route("POST", "/v1/embeddings", handler=handler)
        srv.embeddings = OpenAIEmbeddings("sk-test", "m", 3, base_url=srv.url("/v1"))
        yield srv
        srv.release.set()


def test_cancelled_semantic_put_writes_nothing(slow_embeddings):
    base = InMemoryStore()
    memory = SemanticStore(base, slow_embeddings.embeddings)

    async def main():
        task = asyncio.ensure_future(memory.aput(NS, "k", "cats purr"))
        await asyncio.to_thread(slow_embeddings.arrived.wait, 10)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        slow_embeddings.release.set()
        # A later call through the same store completes after anything the
        # cancelled one could still have done.
        await base.aput(("other",), "x", 1)

    asyncio.run(main())
    assert base.get(NS, "k") is None and len(base) == 1


# -- chat histories -----------------------------------------------------------------------

def user(text):
    return {"role": "user", "content": text}


HISTORY_STEPS = [
    ("append", (user("a"),), {}),
    ("set_system", ({"role": "system", "content": "pin"},), {}),
    ("append_all", ([user("b"), {"role": "assistant", "content": "c"}],), {}),
    ("messages", (), {}),
    ("message_count", (), {}),
    ("list_sessions", (), {}),
    ("append", ({"role": "nobody", "content": "x"},), {}),
    ("append", ("text",), {}),
    ("append_all", ((user("x"),),), {}),
    ("append_all", ([user("ok"), {"content": "no role"}],), {}),
    ("messages", (1,), {}),
    ("message_count", (), {"x": 1}),
    ("set_system", (), {"message": None}),
    ("messages", (), {}),
    ("clear", (), {}),
    ("messages", (), {}),
    ("delete_session", (), {}),
    ("message_count", (), {}),
]


def test_history_twins_give_the_sync_results_and_errors(backend):
    sessions = iter(["sync", "async"])
    sync, awaited = run_both(lambda: backend.open(next(sessions)), HISTORY_STEPS)
    # The listing of sessions is the one thing each side sees differently.
    assert sync[5] == ("ok", ["sync"]) and awaited[5] == ("ok", ["async"])
    sync[5] = awaited[5] = None
    assert awaited == sync
    assert sync[3][1][0] == {"role": "system", "content": "pin"} and sync[6][0] == "error"


def test_history_opening_twins(tmp_path):
    path = str(tmp_path / "h.db")

    async def main():
        h = await m.SqliteChatHistory.aopen(path, "s")
        await h.aappend(user("hi"))
        return repr(h), await aoutcome(m.SqliteChatHistory.aopen, str(tmp_path / "no" / "h.db"), "s"), \
            await aoutcome(m.SqliteChatHistory.aopen, path, 5)

    text, failed, wrong = asyncio.run(main())
    assert text == "SqliteChatHistory(session='s')" and m.SqliteChatHistory.open(path, "s").messages() == [user("hi")]
    assert failed == outcome(m.SqliteChatHistory.open, str(tmp_path / "no" / "h.db"), "s") and failed[0] == "error"
    assert wrong == outcome(m.SqliteChatHistory.open, path, 5)


def test_postgres_history_connect_twin(postgres, pgdb):
    async def main():
        h = await m.PostgresChatHistory.aconnect(postgres.dsn(dbname=pgdb), "s")
        await h.aappend(user("hi"))
        return await h.amessages(), await aoutcome(m.PostgresChatHistory.aconnect, "host=127.0.0.1 port=1", "s")

    msgs, failed = asyncio.run(main())
    assert msgs == [user("hi")]
    assert failed == outcome(m.PostgresChatHistory.connect, "host=127.0.0.1 port=1", "s") and failed[0] == "error"


def test_many_history_appends_at_once(backend):
    h = backend.open("many")

    async def main():
        await asyncio.gather(*(h.aappend(user(str(i))) for i in range(100)))
        await asyncio.gather(*(h.aappend_all([user(f"x{i}"), user(f"y{i}")]) for i in range(50)))
        return await asyncio.gather(*(h.amessage_count() for _ in range(50)))

    counts = asyncio.run(main())
    msgs = [x["content"] for x in h.messages()]
    assert counts == [200] * 50 and sorted(msgs[:100], key=int) == [str(i) for i in range(100)]
    rest = msgs[100:]
    assert sorted(rest) == sorted([f"x{i}" for i in range(50)] + [f"y{i}" for i in range(50)])
    assert all(rest.index(f"x{i}") < rest.index(f"y{i}") for i in range(50))


# -- memories ---------------------------------------------------------------------------

@pytest.fixture
def chat():
    with FakeServer() as srv:
        def script(*replies, **fields):
            for r in replies:
                srv.route("POST", "/v1/chat/completions", **openai_fake.chat_completion(r), **fields)
        srv.script = script
        srv.model = providers.OpenAIChat("sk-test", "gpt-4o", base_url=srv.url("/v1"))
        yield srv


def filled(cls, n, **kw):
    mem = cls(**kw)
    for i in range(n):
        mem.append(user(f"m{i}"))
    return mem


def memory_state(mem):
    return mem.messages(), getattr(mem, "running_summary", lambda: None)()


@pytest.mark.parametrize("make,method,args", [
    (lambda: filled(m.BufferMemory, 6), "summarize_and_compact", (3,)),
    (lambda: filled(m.BufferMemory, 2), "summarize_and_compact", (5,)),
    (lambda: filled(m.SummaryBufferMemory, 6, max_recent_messages=4, summarize_chunk=2), "compact", ()),
    (lambda: filled(m.SummaryBufferMemory, 3, max_recent_messages=4, summarize_chunk=2), "compact", ()),
    (lambda: filled(m.SummaryBufferMemory, 3), "compact_all", ()),
])
def test_memory_twins_give_the_sync_results(chat, make, method, args):
    chat.script("SUMMARY", "SUMMARY")
    sync_mem, async_mem = make(), make()
    sync = getattr(sync_mem, method)(chat.model, *args)
    awaited = arun(getattr(async_mem, "a" + method), chat.model, *args)
    assert awaited == sync and memory_state(async_mem) == memory_state(sync_mem)
    for mem in (sync_mem, async_mem):
        with pytest.raises(ValueError) as sync_err:
            getattr(mem, method)("model", *args)
        with pytest.raises(ValueError) as async_err:
            arun(getattr(mem, "a" + method), "model", *args)
        assert str(async_err.value) == str(sync_err.value)


def test_summarize_conversation_twin(chat):
    chat.script("S1", "S1")
    msgs = [user("hi"), {"role": "assistant", "content": "hello"}]
    assert arun(m.asummarize_conversation, chat.model, msgs, prior_summary="old") == \
        m.summarize_conversation(chat.model, msgs, prior_summary="old") == "S1"
    first, second = [r.json()["messages"] for r in chat.requests]
    assert first == second
    for bad in [(chat.model, "not a list"), ("model", msgs), (chat.model, msgs, 5), (chat.model,)]:
        failed = outcome(m.summarize_conversation, *bad)
        assert failed[0] == "error" and asyncio.run(aoutcome(m.asummarize_conversation, *bad)) == failed


@pytest.mark.parametrize("make,method,args", [
    (lambda: filled(m.BufferMemory, 6), "summarize_and_compact", (3,)),
    (lambda: filled(m.SummaryBufferMemory, 6, max_recent_messages=4, summarize_chunk=2), "compact", ()),
])
def test_cancelled_compaction_changes_nothing(chat, make, method, args):
    release = threading.Event()
    chat.script("SUMMARY", hold=release)
    mem = make()
    before = memory_state(mem)

    async def main():
        task = asyncio.ensure_future(getattr(mem, "a" + method)(chat.model, *args))
        await asyncio.to_thread(chat.wait_for_requests, 1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        release.set()

    asyncio.run(main())
    assert memory_state(mem) == before
