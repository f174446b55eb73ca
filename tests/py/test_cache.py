"""quorvane.cache response stores in front of the provider classes, counted
at the stand-in OpenAI server."""
import gc
import json

import pytest

from fakes import openai_fake as F
from fakes.fake_http import FakeServer
from quorvane import cache as C
from quorvane import providers as P

CHAT = "/v1/chat/completions"
HI = [{"role": "user", "content": "hi"}]


@pytest.fixture
def srv():
    with FakeServer() as s:
        s.route("POST", CHAT, **F.chat_completion(content="first"))
        s.route("POST", CHAT, **F.chat_completion(content="second"))
        yield s


def chat(srv, model="gpt-test"):
    return P.OpenAIChat("sk-test", model, base_url=srv.url("/v1"))


def sent(srv):
    return [json.loads(r.body) for r in srv.requests if r.path == CHAT]


def test_repeat_is_answered_from_the_store_and_every_field_keys_it(srv):
    store = C.MemoryCache()
    llm = chat(srv)
    assert llm.with_cache(store) is None
    first = llm.invoke(HI)
    assert llm.invoke(HI) == first
    assert len(sent(srv)) == 1
    variants = [
        dict(messages=[{"role": "user", "content": "hi!"}]),
        dict(messages=HI, temperature=0.7),
        dict(messages=HI, temperature=0.0),
        dict(messages=HI, max_tokens=5),
        dict(messages=HI, response_format={"type": "json_object"}),
        dict(messages=[{"role": "system", "content": "hi"}]),
    ]
    for kw in variants:
        llm.invoke(**kw)
    assert len(sent(srv)) == 1 + len(variants)
    for kw in variants:
        llm.invoke(**kw)
    assert len(sent(srv)) == 1 + len(variants)
    # Another model id misses; a second object over the same store shares it.
    other = chat(srv, "gpt-other")
    other.with_cache(store)
    other.invoke(HI)
    assert len(sent(srv)) == 2 + len(variants)
    twin = chat(srv)
    twin.with_cache(store)
    assert twin.invoke(HI) == first
    assert len(sent(srv)) == 2 + len(variants)


def test_clear_streams_and_layers(srv):
    store = C.MemoryCache(max_capacity=5)
    llm = chat(srv)
    llm.with_cache(store)
    llm.invoke(HI)
    store.clear()
    llm.invoke(HI)
    assert len(sent(srv)) == 2
    srv.reset()
    srv.route("POST", CHAT, **F.chat_stream(text=["s"]))
    list(llm.stream(HI))
    assert len(sent(srv)) == 1  # streams never come from the store
    srv.reset()
    # The store outlives the Python object while a model holds it.
    del store
    gc.collect()
    llm.invoke(HI)
    outer = C.MemoryCache()
    llm.with_cache(outer)
    llm.invoke(HI)
    assert sent(srv) == []


def test_upstream_errors_are_not_stored(srv):
    srv.reset()
    srv.route("POST", CHAT, **F.error_reply(400, "bad request", type="invalid_request_error"))
    srv.route("POST", CHAT, **F.chat_completion(content="ok"))
    llm = chat(srv)
    llm.with_cache(C.MemoryCache())
    with pytest.raises(Exception):
        llm.invoke(HI)
    assert llm.invoke(HI) == llm.invoke(HI)
    assert len(sent(srv)) == 2


@pytest.mark.parametrize("arg, exc, text", [
    (-1, OverflowError, None),
    ("10", TypeError, "max_capacity"),
    (1.5, TypeError, "max_capacity"),
])
def test_memory_cache_arguments(arg, exc, text):
    with pytest.raises(exc) as info:
        C.MemoryCache(arg)
    if text:
        assert text in str(info.value)


def test_surface(srv):
    assert [n for n in dir(C) if not n.startswith("_")] == sorted([
        "MemoryCache", "SqliteCache", "RedisCache", "SemanticCache", "MemoryEmbeddingCache", "SqliteEmbeddingCache",
        "CachedEmbeddings"])
    assert repr(C.MemoryCache(3)) == "MemoryCache(...)"
    assert C.MemoryCache.__text_signature__ == "(max_capacity=10000)"
    llm = chat(srv)
    for bad in (None, object(), "x", llm):
        with pytest.raises(ValueError, match="^expected MemoryCache or SqliteCache$"):
            llm.with_cache(bad)
    for name in ("OpenAIChat", "AnthropicChat", "GeminiChat", "CohereChat", "BedrockChat"):
        cls = getattr(P, name, None)
        assert cls is None or "with_cache" in dir(cls), name
    assert P.OpenAIChat.with_cache.__doc__ == \
        "Wrap this provider with a Cache. Subsequent invocations hit the cache."


# ---- SqliteCache: real files, inspected and planted with Python's sqlite3

import os
import sqlite3
import subprocess
import sys

GOLDEN_HI = bytes.fromhex(
    "02000000" "0100000000000000" "0400000000000000" "74657874" "0200000000000000" "6869"
    "0000000000000000" "00" "00" "00" "00000000" "03000000" "01000000" "04000000" "00000000" "00000000"
    "0100000000000000" "6d")


def rows(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT key, value, ts_ms FROM llm_cache").fetchall()


def test_sqlite_table_journal_and_stored_record(srv, tmp_path):
    path = str(tmp_path / "c.db")
    store = C.SqliteCache(path)
    with sqlite3.connect(path) as db:
        assert db.execute("PRAGMA table_info(llm_cache)").fetchall() == [
            (0, "key", "TEXT", 0, None, 1), (1, "value", "BLOB", 1, None, 0), (2, "ts_ms", "INTEGER", 1, None, 0)]
        assert db.execute("PRAGMA journal_mode").fetchone() == ("wal",)
    srv.reset()
    srv.route("POST", CHAT, **F.chat_completion(content="hi", model="m",
                                                usage={"prompt": 3, "completion": 1}))
    llm = chat(srv, "m")
    llm.with_cache(store)
    first = llm.invoke(HI)
    [(key, value, ts)] = rows(path)
    assert len(key) == 64 and set(key) <= set("0123456789abcdef")
    assert value == GOLDEN_HI
    assert ts > 1_600_000_000_000
    # A second store and a child process on the same file answer from it.
    again = chat(srv, "m")
    again.with_cache(C.SqliteCache(path))
    assert again.invoke(HI) == first
    child = subprocess.run([sys.executable, "-c", f"""
import sys
sys.path[:0] = {sys.path!r}
from quorvane import cache as C, providers as P
llm = P.OpenAIChat("sk-test", "m", base_url={srv.url("/v1")!r})
llm.with_cache(C.SqliteCache({path!r}))
print(llm.invoke([{{"role": "user", "content": "hi"}}]) == {first!r})
"""], capture_output=True, text=True, timeout=120, env=os.environ)
    assert child.stdout.strip() == "True", child.stderr
    assert len(sent(srv)) == 1
    C.SqliteCache(path).clear()
    assert rows(path) == []
    llm.invoke(HI)
    assert len(sent(srv)) == 2


@pytest.mark.parametrize("value, error", [
    (b"", "other: io error: unexpected end of file"),
    (GOLDEN_HI[:6], "other: io error: unexpected end of file"),
    (GOLDEN_HI[:33], "other: io error: "),
    (b"\x09" + GOLDEN_HI[1:], "other: invalid value: integer `9`, expected variant index 0 <= i < 4"),
    ("text", "other: Invalid column type Text at index: 0, name: value"),
    (7, "other: Invalid column type Integer at index: 0, name: value"),
])
def test_sqlite_bad_rows_fail_the_call_and_a_put_repairs(srv, tmp_path, value, error):
    path = str(tmp_path / "c.db")
    llm = chat(srv)
    llm.with_cache(C.SqliteCache(path))
    llm.invoke(HI)
    with sqlite3.connect(path) as db:
        db.execute("UPDATE llm_cache SET value = ?", (value,))
    with pytest.raises(RuntimeError) as info:
        llm.invoke(HI)
    assert str(info.value) == error
    assert len(sent(srv)) == 1  # the model is not asked behind a broken store
    with sqlite3.connect(path) as db:
        db.execute("DELETE FROM llm_cache")
    llm.invoke(HI)
    assert llm.invoke(HI) is not None and len(sent(srv)) == 2


def test_sqlite_fuzzed_rows_never_crash(srv, tmp_path):
    import random
    rnd = random.Random(27)
    path = str(tmp_path / "c.db")
    llm = chat(srv)
    llm.with_cache(C.SqliteCache(path))
    llm.invoke(HI)
    [(key, good, _)] = rows(path)
    with sqlite3.connect(path) as db:
        for _ in range(300):
            bad = bytearray(good)
            for _ in range(rnd.randint(1, 4)):
                bad[rnd.randrange(len(bad))] = rnd.randrange(256)
            db.execute("UPDATE llm_cache SET value = ?", (bytes(bad[:rnd.randint(0, len(bad))]),))
            db.commit()
            try:
                llm.invoke(HI)
            except RuntimeError as e:
                assert str(e).startswith("other: ")


def test_sqlite_open_failures_and_memory_stores(srv, tmp_path):
    (tmp_path / "junk").write_bytes(b"x" * 4096)
    cases = [("a\0b", "other: nul byte found in provided data at position: 1"),
             (str(tmp_path / "missing" / "c.db"), "other: unable to open database file"),
             (str(tmp_path / "junk"), "other: file is not a database")]
    for path, text in cases:
        with pytest.raises(RuntimeError) as info:
            C.SqliteCache(path)
        assert str(info.value).startswith(text)
    # A URI name works per connection; in-memory stores are private.
    uri = C.SqliteCache(f"file:{tmp_path / 'u.db'}?mode=rwc")
    assert (tmp_path / "u.db").exists()
    a, b = C.SqliteCache.in_memory(), C.SqliteCache(":memory:")
    la, lb = chat(srv), chat(srv)
    la.with_cache(a)
    lb.with_cache(b)
    la.invoke(HI)
    lb.invoke(HI)
    assert len(sent(srv)) == 2
    assert repr(a) == repr(uri) == "SqliteCache(...)"
    assert C.SqliteCache.__text_signature__ == "(path)"
    with pytest.raises(TypeError):
        C.SqliteCache()


# ---- Hits answered on the caller's thread: every form of a conversation
# reads its own stored answer, errors are those of an uncached model, and a
# store that is busy is waited for as before.

import threading


class Str(str):
    pass


class Dict(dict):
    pass


CONVERSATIONS = [
    ([{"role": "user", "content": "hi"}], {}),
    ([{"role": "system", "content": "hi"}], {}),
    ([{"role": "user", "content": "hi"}], {"temperature": 0.5}),
    ([{"role": "user", "content": "hi"}], {"max_tokens": 7}),
    ([{"role": "user", "content": "hi"}], {"response_format": {"type": "json_object", "b": [1.5, None]}}),
    ([{"role": "user", "content": "hi "}], {}),
    ([{"role": "user", "content": "h\"i\\\n\x01 \u00e9 \U0001f600"}], {}),
    ([{"role": "user", "content": "a"}, {"role": "assistant", "content": "b"}], {}),
    ([{"role": "assistant", "content": "a"}, {"role": "user", "content": "b"}], {}),
    ([{"role": "user", "content": ""}], {}),
    ([{"role": "tool", "content": "x" * 5000}], {}),
    ([], {}),
]


def forms(msgs):
    """The same messages in each form the provider reads alike."""
    yield [dict(m) for m in msgs]
    yield [{"content": m["content"], "role": m["role"]} for m in msgs]
    yield [{**m, "name": None} for m in msgs]
    yield [{"role": m["role"], "content": [{"type": "text", "text": m["content"]}]} for m in msgs]
    yield [Dict(m) for m in msgs]
    yield [{"role": Str(m["role"]), "content": Str(m["content"])} for m in msgs]


def answering(s, n):
    for i in range(n):
        s.route("POST", CHAT, **F.chat_completion(content=f"answer {i}"))


@pytest.mark.parametrize("kind", ["memory", "sqlite file", "sqlite in memory"])
def test_every_form_of_a_stored_conversation_reads_its_own_answer(kind, tmp_path):
    store = {"memory": C.MemoryCache, "sqlite file": lambda: C.SqliteCache(str(tmp_path / "c.db")),
             "sqlite in memory": C.SqliteCache.in_memory}[kind]()
    with FakeServer() as s:
        answering(s, len(CONVERSATIONS))
        llm = chat(s)
        llm.with_cache(store)
        first = [llm.invoke(m, **o)["text"] for m, o in CONVERSATIONS]
        assert first == [f"answer {i}" for i in range(len(CONVERSATIONS))]
        for (msgs, opts), want in zip(CONVERSATIONS, first):
            for form in forms(msgs):
                assert llm.invoke(form, **opts)["text"] == want, form
        assert len(sent(s)) == len(CONVERSATIONS)


@pytest.mark.parametrize("kind", ["memory", "sqlite in memory"])
def test_a_miss_sends_what_a_model_without_a_store_sends(kind):
    store = {"memory": C.MemoryCache, "sqlite in memory": C.SqliteCache.in_memory}[kind]()
    with FakeServer() as s:
        answering(s, 2 * len(CONVERSATIONS))
        bare, cached = chat(s), chat(s)
        cached.with_cache(store)
        for msgs, opts in CONVERSATIONS:
            bare.invoke(msgs, **opts)
            cached.invoke(msgs, **opts)
        bodies = sent(s)
        assert len(bodies) == 2 * len(CONVERSATIONS)
        assert bodies[1::2] == bodies[0::2]


class Shrinking:
    """A value whose text, read with the format, empties the conversation."""

    def __init__(self, victim):
        self.victim = victim

    def __str__(self):
        self.victim.clear()
        return "s"


BAD_CALLS = [
    ([{"role": "robot", "content": "hi"}], {}),
    ([{"role": "user"}], {}),
    ([{"content": "hi"}], {}),
    ([{"role": "user", "content": 5}], {}),
    ([{"role": "user", "content": "\ud800"}], {}),
    ([{"role": "\ud800", "content": "hi"}], {}),
    (["hi"], {}),
    ([{"role": "user", "content": "hi"}], {"response_format": "json"}),
    ([{"role": "user", "content": "hi"}], {"response_format": {1: 2}}),
    ([{"role": "robot", "content": "hi"}], {"response_format": {1: 2}}),
    ([{"role": "user", "content": "hi"}], {"temperature": "hot"}),
]


@pytest.mark.parametrize("msgs, opts", BAD_CALLS)
def test_bad_calls_fail_as_they_do_without_a_store(srv, msgs, opts):
    def failure(llm):
        with pytest.raises(Exception) as info:
            llm.invoke(msgs, **opts)
        return type(info.value), str(info.value)

    plain = chat(srv)
    cached = chat(srv)
    cached.with_cache(C.SqliteCache.in_memory())
    cached.invoke(HI)
    assert failure(cached) == failure(plain)


def test_a_format_that_edits_the_messages_while_read(srv):
    # The format is read after the messages have been looked at once: what
    # is hashed is what the messages hold after it.
    llm = chat(srv)
    llm.with_cache(C.MemoryCache())
    msgs = [{"role": "user", "content": "x" * 100} for _ in range(50)]
    first = llm.invoke(msgs, response_format={"type": "json_object", "n": Shrinking(msgs)})
    assert msgs == []
    assert llm.invoke([], response_format={"type": "json_object", "n": "s"}) == first
    assert len(sent(srv)) == 1


def test_a_locked_store_is_waited_for_as_before(srv, tmp_path):
    # Dot-file locking has no WAL: a writer of another connection locks
    # readers out until it commits.
    uri = f"file:{tmp_path / 'c.db'}?vfs=unix-dotfile"
    llm = chat(srv)
    llm.with_cache(C.SqliteCache(uri))
    first = llm.invoke(HI)
    holder = sqlite3.connect(uri, uri=True, isolation_level=None, check_same_thread=False)
    assert holder.execute("PRAGMA journal_mode").fetchone() != ("wal",)
    holder.execute("BEGIN EXCLUSIVE")
    holder.execute("UPDATE llm_cache SET ts_ms = ts_ms")
    # The read on the caller's thread gives up on the lock; the full way
    # then waits for it under the store's busy time-out and reads.
    release = threading.Timer(0.3, lambda: (holder.execute("COMMIT"), holder.close()))
    release.start()
    try:
        assert llm.invoke(HI) == first
    finally:
        release.join()
    assert llm.invoke(HI) == first
    assert len(sent(srv)) == 1


def test_threads_share_a_store_and_each_reads_its_own_answer(tmp_path):
    store = C.SqliteCache(str(tmp_path / "c.db"))
    convs = [[{"role": "user", "content": f"q{i}"}] for i in range(6)]
    with FakeServer() as s:
        answering(s, len(convs) * 8)
        llm = chat(s)
        llm.with_cache(store)
        want = [llm.invoke(c)["text"] for c in convs]
        errors = []

        def worker(seed):
            try:
                for n in range(60):
                    i = (seed + n) % len(convs)
                    if llm.invoke(convs[i])["text"] != want[i]:
                        errors.append(i)
                    if n % 20 == 0:
                        llm.invoke([{"role": "user", "content": f"miss {seed} {n}"}])
            except Exception as e:  # noqa: BLE001
                errors.append(e)

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
