"""quorvane.cache embedding stores and CachedEmbeddings over a recording
FunctionEmbeddings; SQLite files inspected and planted with Python's sqlite3."""
import gc
import math
import pathlib
import sqlite3
import struct
import subprocess
import sys
import threading

import blake3
import pytest

from quorvane import cache as C
from quorvane import embeddings as E


class Recorder:
    """A provider function that records every batch it is asked for."""

    def __init__(self, width=3, fail=False, short=False):
        self.calls, self.width, self.fail, self.short = [], width, fail, short

    def vec(self, text):
        return [float(len(text)), float(sum(map(ord, text)) % 97), 0.5][: self.width]

    def __call__(self, texts):
        self.calls.append(list(texts))
        if self.fail:
            raise RuntimeError("provider down")
        rows = [self.vec(t) for t in texts]
        return rows[:-1] if self.short else rows


def provider(rec=None, name="rec-model", width=3):
    rec = rec or Recorder(width)
    return E.FunctionEmbeddings(rec, width, name), rec


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def key(model, text):
    return blake3.blake3(model.encode() + b"\0" + text.encode()).hexdigest()


STORES = {
    "memory": lambda tmp: C.MemoryEmbeddingCache(),
    "sqlite-memory": lambda tmp: C.SqliteEmbeddingCache.in_memory(),
    "sqlite-file": lambda tmp: C.SqliteEmbeddingCache(str(tmp / "emb.db")),
}


@pytest.mark.parametrize("kind", list(STORES))
def test_read_through_sends_only_misses_in_order(kind, tmp_path):
    store = STORES[kind](tmp_path)
    emb, rec = provider()
    ce = C.CachedEmbeddings(emb, store)
    assert ce.embed_documents([]) == [] and rec.calls == []
    first = ce.embed_documents(["a", "bb", "a"])
    assert rec.calls == [["a", "bb", "a"]]  # no de-duplication: one miss per occurrence
    assert first == [[f32(v) for v in rec.vec(t)] for t in ["a", "bb", "a"]]
    assert ce.embed_documents(("bb", "a")) == [first[1], first[0]]
    assert ce.embed_query("a") == first[0]
    assert len(rec.calls) == 1
    mixed = ce.embed_documents(["ccc", "a", "dddd", "bb"])
    assert rec.calls[1] == ["ccc", "dddd"]
    assert mixed[1] == first[0] and mixed[3] == first[1] and mixed[0] == [3.0, f32(297 % 97), 0.5]
    assert ce.embed_query("eeeee") == [5.0, f32(505 % 97), 0.5]
    assert rec.calls[2] == ["eeeee"]  # the single-text call of the provider
    store.clear()
    ce.embed_query("a")
    assert rec.calls[3] == ["a"]


def test_providers_share_entries_by_name_only_and_values_are_not_checked(tmp_path):
    store = C.MemoryEmbeddingCache()
    a, ra = provider(name="m")
    b, rb = provider(Recorder(width=2), name="m", width=2)
    c, rc = provider(name="other")
    C.CachedEmbeddings(a, store).embed_query("x")
    # Same name: the stored 3-wide vector is returned to a 2-wide provider unchanged.
    assert C.CachedEmbeddings(b, store).embed_query("x") == [1.0, f32(120 % 97), 0.5]
    assert rb.calls == []
    C.CachedEmbeddings(c, store).embed_query("x")
    assert rc.calls == [["x"]]


def test_inner_failures_and_wrong_counts_store_nothing(tmp_path):
    path = tmp_path / "e.db"
    store = C.SqliteEmbeddingCache(str(path))
    short, _ = provider(Recorder(short=True))
    with pytest.raises(RuntimeError) as info:
        C.CachedEmbeddings(short, store).embed_documents(["a", "b", "c"])
    assert str(info.value) == "other: CachedEmbeddings: inner returned 2 embeddings for 3 texts"
    down, _ = provider(Recorder(fail=True))
    with pytest.raises(RuntimeError, match="provider down"):
        C.CachedEmbeddings(down, store).embed_documents(["a"])
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT count(*) FROM embedding_cache").fetchone() == (0,)


def test_a_failing_put_fails_the_call_and_keeps_earlier_writes(tmp_path):
    path = tmp_path / "e.db"
    store = C.SqliteEmbeddingCache(str(path))
    with sqlite3.connect(path) as db:
        db.execute("CREATE TRIGGER full BEFORE INSERT ON embedding_cache "
                   "WHEN (SELECT count(*) FROM embedding_cache) >= 1 BEGIN SELECT RAISE(ABORT, 'store full'); END")
    emb, rec = provider()
    ce = C.CachedEmbeddings(emb, store)
    with pytest.raises(RuntimeError, match="^other: store full$"):
        ce.embed_documents(["a", "bb", "ccc"])
    with sqlite3.connect(path) as db:
        rows = db.execute("SELECT key FROM embedding_cache").fetchall()
    assert rows == [(key("rec-model", "a"),)]


def test_sqlite_table_blob_form_and_bad_rows(tmp_path):
    path = tmp_path / "e.db"
    store = C.SqliteEmbeddingCache(str(path))
    bits = [0.1, -0.0, float("inf"), 1e-45, 3.4028234663852886e38]
    nan = struct.unpack("<f", b"\x01\x00\xc0\x7f")[0]  # a NaN with a payload
    emb = E.FunctionEmbeddings(lambda texts: [bits for _ in texts], 5, "m")
    ce = C.CachedEmbeddings(emb, store)
    got = ce.embed_query("t")
    assert got[0] == 0.10000000149011612 and math.copysign(1, got[1]) == -1
    with sqlite3.connect(path) as db:
        assert [r[1:3] for r in db.execute("PRAGMA table_info(embedding_cache)")] == [
            ("key", "TEXT"), ("value", "BLOB"), ("ts_ms", "INTEGER")]
        assert [(r[1], r[3], r[5]) for r in db.execute("PRAGMA table_info(embedding_cache)")] == [
            ("key", 0, 1), ("value", 1, 0), ("ts_ms", 1, 0)]
        assert db.execute("PRAGMA journal_mode").fetchone() == ("wal",)
        value, ts = db.execute("SELECT value, ts_ms FROM embedding_cache WHERE key = ?", (key("m", "t"),)).fetchone()
        assert value == struct.pack("<5f", *bits) and ts > 1.6e12
        # Planted rows: exact bit patterns come back, broken ones fail and stay.
        payload = struct.pack("<2f", 1.5, nan) + b"\x00\x00\x00\x80"
        db.execute("INSERT INTO embedding_cache VALUES (?, ?, 0)", (key("m", "nan"), payload))
        db.execute("INSERT INTO embedding_cache VALUES (?, ?, 0)", (key("m", "six"), b"\x00" * 6))
        db.execute("INSERT INTO embedding_cache VALUES (?, ?, 0)", (key("m", "text"), "abcd"))
        db.execute("INSERT INTO embedding_cache VALUES (?, ?, 0)", (key("m", "empty"), b""))
    back = ce.embed_query("nan")
    assert struct.pack("<3f", *back) == payload
    assert ce.embed_query("empty") == []
    for text, error in [("six", "other: embedding blob not a multiple of 4 bytes: got 6"),
                        ("text", "other: Invalid column type Text at index: 0, name: value")]:
        with pytest.raises(RuntimeError) as info:
            ce.embed_documents(["t", text])
        assert str(info.value) == error
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT count(*) FROM embedding_cache").fetchone() == (5,)


def test_two_stores_and_a_child_process_share_one_file(tmp_path):
    path = str(tmp_path / "shared.db")
    one, two = C.SqliteEmbeddingCache(path), C.SqliteEmbeddingCache(path)
    emb, rec = provider()
    C.CachedEmbeddings(emb, one).embed_query("a")
    C.CachedEmbeddings(emb, two).embed_query("a")
    assert rec.calls == [["a"]]
    child = ("import sys; from quorvane import cache as C, embeddings as E\n"
             "ce = C.CachedEmbeddings(E.FunctionEmbeddings(lambda t: [[9.0, 9.0, 9.0] for _ in t], 3, 'rec-model'),"
             " C.SqliteEmbeddingCache(sys.argv[1]))\n"
             "print(ce.embed_query('a'), ce.embed_query('from-child'))\n")
    out = subprocess.run([sys.executable, "-c", child, path], capture_output=True, text=True, timeout=60, check=True)
    assert out.stdout.split("] [")[0] == "[1.0, 0.0, 0.5"  # the parent's vector, read from the file
    C.CachedEmbeddings(emb, one).embed_query("from-child")
    assert rec.calls == [["a"]]
    two.clear()
    C.CachedEmbeddings(emb, one).embed_query("a")
    assert rec.calls == [["a"], ["a"]]


def test_memory_store_settings_ttl_zero_capacity_zero_and_lifetime():
    emb, rec = provider()
    for store in (C.MemoryEmbeddingCache(ttl_s=0), C.MemoryEmbeddingCache(0)):
        ce = C.CachedEmbeddings(emb, store)
        ce.embed_query("x")
        ce.embed_query("x")
    assert rec.calls == [["x"]] * 4
    rec.calls.clear()
    store = C.MemoryEmbeddingCache(10, 60)
    ce = C.CachedEmbeddings(emb, store)
    got = ce.embed_query("x")
    got.append(1.0)  # the caller's own copy
    del store
    gc.collect()
    assert ce.embed_query("x") == got[:-1] and rec.calls == [["x"]]


def test_memory_store_keeps_what_is_read_often_when_full():
    store = C.MemoryEmbeddingCache(max_capacity=20)
    emb, rec = provider()
    ce = C.CachedEmbeddings(emb, store)
    hot = [f"hot{i}" for i in range(10)]
    for _ in range(3):
        ce.embed_documents(hot)
    rec.calls.clear()
    # Plain recency would drop the hot keys after every 15 new ones; use counts keep them.
    for i in range(300):
        ce.embed_query(f"cold{i}")
        if i % 15 == 14:
            ce.embed_documents(hot)
    assert not any(t.startswith("hot") for call in rec.calls for t in call)
    rec.calls.clear()
    texts = [f"cold{i}" for i in range(300)] + hot
    ce.embed_documents(texts)
    assert len(texts) - len(rec.calls[0]) <= 20


@pytest.mark.parametrize("make, exc, text", [
    (lambda: C.MemoryEmbeddingCache(None), TypeError, "argument 'max_capacity': "),
    (lambda: C.MemoryEmbeddingCache(5, 1.5), TypeError, "argument 'ttl_s': "),
    (lambda: C.MemoryEmbeddingCache("5"), TypeError, "argument 'max_capacity': "),
    (lambda: C.MemoryEmbeddingCache(-1), OverflowError, ""),
    (lambda: C.MemoryEmbeddingCache(1, -1), OverflowError, ""),
    (lambda: C.MemoryEmbeddingCache(1, 2 ** 64), OverflowError, ""),
    (lambda: C.MemoryEmbeddingCache(1, 31_536_000_001), ValueError, "time_to_live is longer than 1000 years"),
    (lambda: C.MemoryEmbeddingCache(1, 2, 3), TypeError, ""),
    (lambda: C.MemoryEmbeddingCache(size=1), TypeError, ""),
    (lambda: C.SqliteEmbeddingCache(pathlib.Path("x.db")), TypeError,
     "argument 'path': 'PosixPath' object cannot be converted to 'PyString'"),
    (lambda: C.SqliteEmbeddingCache(b"x.db"), TypeError, "argument 'path': "),
    (lambda: C.SqliteEmbeddingCache(), TypeError, ""),
    (lambda: C.SqliteEmbeddingCache("a\0b"), RuntimeError, "other: nul byte found in provided data at position: 1"),
])
def test_store_constructor_errors(make, exc, text):
    with pytest.raises(exc) as info:
        make()
    assert info.type is exc
    assert str(info.value).startswith(text)
    if exc is OverflowError:
        assert "argument" not in str(info.value)


def test_store_open_failures_and_accepted_limits(tmp_path):
    C.MemoryEmbeddingCache(0, 0)
    C.MemoryEmbeddingCache(2 ** 64 - 1, 31_536_000_000)
    C.MemoryEmbeddingCache(ttl_s=None)
    missing = tmp_path / "no" / "such" / "e.db"
    with pytest.raises(RuntimeError, match="^other: unable to open database file"):
        C.SqliteEmbeddingCache(str(missing))
    assert not missing.parent.exists()
    junk = tmp_path / "junk.db"
    junk.write_bytes(b"this is not a database, not at all" * 100)
    with pytest.raises(RuntimeError, match="^other: file is not a database"):
        C.SqliteEmbeddingCache(str(junk))
    # Three independent private databases.
    emb, rec = provider()
    for store in (C.SqliteEmbeddingCache(":memory:"), C.SqliteEmbeddingCache.in_memory(),
                  C.SqliteEmbeddingCache.in_memory()):
        C.CachedEmbeddings(emb, store).embed_query("same")
    assert len(rec.calls) == 3
    uri = f"file:{tmp_path / 'uri.db'}?mode=rwc"
    C.CachedEmbeddings(emb, C.SqliteEmbeddingCache(uri)).embed_query("u")
    assert (tmp_path / "uri.db").exists()


def test_cached_embeddings_constructor_checks_cache_first():
    emb, _ = provider()
    store = C.MemoryEmbeddingCache()
    ce = C.CachedEmbeddings(embeddings=emb, cache=store)
    cache_text = "cache must be MemoryEmbeddingCache or SqliteEmbeddingCache"
    emb_text = ("embeddings must be FunctionEmbeddings, OpenAIEmbeddings, CohereEmbeddings, VoyageEmbeddings, "
                "GeminiEmbeddings, BedrockEmbeddings, or JinaEmbeddings")
    for args, text in [((store, emb), cache_text), ((None, None), cache_text), ((emb, C.MemoryCache()), cache_text),
                       ((ce, store), emb_text), ((E.RetryingEmbeddings(emb), store), emb_text),
                       ((lambda t: t, store), emb_text)]:
        with pytest.raises(TypeError) as info:
            C.CachedEmbeddings(*args)
        assert str(info.value) == text
    with pytest.raises(TypeError):
        C.CachedEmbeddings(emb)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        ce.embed_documents("abc")
    with pytest.raises(TypeError, match="argument 'text'"):
        ce.embed_query(5)


def test_surface():
    assert [n for n in vars(C) if not n.startswith("_")] == [
        "MemoryCache", "SqliteCache", "RedisCache", "SemanticCache", "MemoryEmbeddingCache",
        "SqliteEmbeddingCache", "CachedEmbeddings"]
    assert C.MemoryEmbeddingCache.__text_signature__ == "(max_capacity=100000, ttl_s=None)"
    assert C.MemoryEmbeddingCache.__doc__.splitlines()[0] == (
        "In-memory LRU cache for embedding vectors. TTL optional. Pair with")
    assert C.SqliteEmbeddingCache.__text_signature__ == "(path)"
    doc = C.SqliteEmbeddingCache.__doc__
    assert doc.split("\n")[3] == "" and doc.endswith("interchangeable behind `CachedEmbeddings`.")
    assert C.SqliteEmbeddingCache.in_memory.__doc__ == "Open an in-memory SQLite cache \u2014 for tests. Not durable."
    assert C.SqliteEmbeddingCache.in_memory.__text_signature__ == "()"
    for cls in (C.MemoryEmbeddingCache, C.SqliteEmbeddingCache):
        assert cls.clear.__text_signature__ == "($self)" and cls.clear.__doc__.startswith("Remove every entry.")
        assert [k for k in vars(cls) if not k.startswith("__")] == (
            ["in_memory", "clear", "aclear"] if cls is C.SqliteEmbeddingCache else ["clear", "aclear"])
    assert C.CachedEmbeddings.__text_signature__ == "(embeddings, cache)"
    assert C.CachedEmbeddings.__doc__.count("\n") == 3 and not C.CachedEmbeddings.__doc__.endswith("\n")
    assert C.CachedEmbeddings.embed_query.__text_signature__ == "($self, text)"
    assert C.CachedEmbeddings.embed_documents.__text_signature__ == "($self, texts)"
    assert repr(C.MemoryEmbeddingCache(5, 5)) == "MemoryEmbeddingCache()"
    assert repr(C.SqliteEmbeddingCache.in_memory()) == "SqliteEmbeddingCache()"
    calls = []
    emb = E.FunctionEmbeddings(lambda t: calls.append(t) or [[0.0] * 7 for _ in t], 7, "it's \"odd\"")
    ce = C.CachedEmbeddings(emb, C.MemoryEmbeddingCache())
    assert repr(ce) == "CachedEmbeddings(model='it's \"odd\"', dimensions=7)"
    assert (ce.name, ce.dimensions, calls) == ("it's \"odd\"", 7, [])
    for cls in (C.MemoryEmbeddingCache, C.SqliteEmbeddingCache, C.CachedEmbeddings):
        with pytest.raises(TypeError):
            class Sub(cls):  # noqa: F841
                pass
    with pytest.raises(AttributeError):
        ce.name = "x"


def test_cached_embeddings_stands_in_for_a_provider():
    emb, rec = provider()
    ce = C.CachedEmbeddings(emb, C.MemoryEmbeddingCache())
    assert E.embed_documents_concurrent(ce, ["a", "b", "a"], 2) == ce.embed_documents(["a", "b", "a"])
    assert all(t in ("a", "b") for call in rec.calls for t in call)


def test_threads_share_one_cached_provider(tmp_path):
    emb, rec = provider()
    for store in (C.MemoryEmbeddingCache(), C.SqliteEmbeddingCache(str(tmp_path / "t.db"))):
        ce = C.CachedEmbeddings(emb, store)
        errors = []

        def work(t):
            try:
                for i in range(30):
                    texts = [f"w{(i + j) % 12}" for j in range(4)]
                    assert ce.embed_documents(texts) == [[f32(v) for v in rec.vec(x)] for x in texts]
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(60)
        assert errors == []


def test_a_dense_retriever_takes_cached_embeddings():
    from quorvane import embeddings as E
    from quorvane import retrieval as R
    calls = []

    def embed(texts):
        calls.extend(texts)
        return [[1.0, 0.0] if t.startswith("a") else [0.0, 1.0] for t in texts]

    cached = C.CachedEmbeddings(E.FunctionEmbeddings(embed, 2), C.MemoryEmbeddingCache())
    store = R.MemoryVectorStore()
    store.add([{"content": "apple", "metadata": {}}, {"content": "berry", "metadata": {}}], [[1.0, 0.0], [0.0, 1.0]])
    retriever = R.VectorRetriever(cached, store)
    assert [h["content"] for h in retriever.retrieve("a question", 1)] == ["apple"]
    assert [h["content"] for h in retriever.retrieve("a question", 1)] == ["apple"]
    assert calls == ["a question"]  # the second query came from the cache


def f32_bits(*words):
    return struct.pack(f"<{len(words)}I", *words)


# Pairs of stored rows that differ only in bits a float comparison can miss.
REWRITES = {
    "zero-sign": (f32_bits(0x00000000, 0x3F800000), f32_bits(0x80000000, 0x3F800000)),
    "nan-payload": (f32_bits(0x7FC00001, 0x3F800000), f32_bits(0x7FC00002, 0x3F800000)),
    "one-ulp": (f32_bits(0x3F800000, 0x40000000), f32_bits(0x3F800000, 0x40000001)),
    "wider": (f32_bits(0x3F800000, 0x40000000), f32_bits(0x3F800000, 0x40000000, 0x40400000)),
    "empty": (b"", f32_bits(0x3F800000)),
}


@pytest.mark.parametrize("name", list(REWRITES))
def test_a_row_rewritten_under_the_store_comes_back_with_its_new_bits(name, tmp_path):
    before, after = REWRITES[name]
    path = tmp_path / "e.db"
    store = C.SqliteEmbeddingCache(str(path))
    ce = C.CachedEmbeddings(E.FunctionEmbeddings(lambda texts: pytest.fail("only hits expected"), 2, "m"), store)

    def plant(blob):
        with sqlite3.connect(path) as db:
            db.execute("INSERT OR REPLACE INTO embedding_cache VALUES (?, ?, 0)", (key("m", "t"), blob))

    def stored(row):
        return struct.pack(f"<{len(row)}f", *row)

    plant(before)
    first = ce.embed_documents(["t", "t"])
    assert [stored(r) for r in first] == [before, before]
    assert first[0] is not first[1]
    first[0].append(9.0)  # the caller's lists are its own
    first[1][:] = []
    assert stored(ce.embed_query("t")) == before
    plant(after)
    assert stored(ce.embed_query("t")) == after
    assert [stored(r) for r in ce.embed_documents(["t"])] == [after]


def test_results_past_the_kept_floats_stay_exact():
    width, n = 512, 1500  # more floats than the provider keeps objects for
    rows = {f"t{i}": [float(i) + j / 1024 for j in range(width)] for i in range(n)}
    ce = C.CachedEmbeddings(E.FunctionEmbeddings(lambda texts: [rows[t] for t in texts], width, "m"),
                            C.MemoryEmbeddingCache())
    texts = list(rows)
    for batch in (texts[:1000], texts[500:], texts[:1000], texts):
        assert ce.embed_documents(batch) == [rows[t] for t in batch]


def rows_provider(rows, width):
    return C.CachedEmbeddings(E.FunctionEmbeddings(lambda texts: [rows[t] for t in texts], width, "m"),
                              C.MemoryEmbeddingCache())


def test_rows_kept_from_earlier_calls_mixed_with_new_ones_stay_exact():
    # The new rows make the kept table grow while kept rows are still to come.
    width = 4
    rows = {f"t{i}": [i + j / 8 for j in range(width)] for i in range(440)}
    ce = rows_provider(rows, width)
    texts = list(rows)
    old, new = texts[:40], texts[40:]
    ce.embed_documents(old)
    assert ce.embed_documents(old) == [rows[t] for t in old]  # read at once: kept
    ce.embed_documents(new)
    mixed = [t for i, n in enumerate(new) for t in ((old[i % 40], n) if i % 10 == 0 else (n,))]
    for _ in range(2):
        got = ce.embed_documents(mixed)
        assert got == [rows[t] for t in mixed]
        assert len({id(r) for r in got}) == len(got)


def test_a_call_that_fills_the_kept_floats_part_way_stays_exact():
    # Each call fits the bound; the kept rows and a call's new ones do not,
    # and kept rows come after the point where the table is full.
    width = 64
    sizes = {"a": 8000, "b": 6000, "c": 4000}
    rows = {f"{g}{i}": [i + j / 64 for j in range(width)] for g, k in sizes.items() for i in range(k)}
    ce = rows_provider(rows, width)
    group = {g: [t for t in rows if t[0] == g] for g in sizes}
    for g in "abc":
        ce.embed_documents(group[g])  # stored
    for g in "ac":
        ce.embed_documents(group[g])  # read at once: kept
    for batch in (group["b"] + group["a"], group["a"] + group["b"], group["c"] + group["a"]):
        assert ce.embed_documents(batch) == [rows[t] for t in batch]


class Text(str):
    pass


@pytest.mark.parametrize("name", list(REWRITES))
def test_a_memory_row_stored_again_comes_back_with_its_new_bits(name):
    # Hits from a memory store share the float objects of each stored row;
    # a row stored again under the same key is another row.
    current = {}
    store = C.MemoryEmbeddingCache()
    ce = C.CachedEmbeddings(E.FunctionEmbeddings(lambda texts: [list(current["row"])] * len(texts), 2, "m"), store)

    def stored(row):
        return struct.pack(f"<{len(row)}f", *row)

    # Many rounds: a freed row's memory is soon handed out again.
    for want in REWRITES[name] * 40:
        current["row"] = struct.unpack(f"<{len(want) // 4}f", want)
        store.clear()
        ce.embed_documents(["t"])  # a miss: stored
        for _ in range(3):
            got = ce.embed_documents(["t", "t"])
            assert [stored(r) for r in got] == [want, want] and got[0] is not got[1]
            got[0].append(9.0)  # the caller's lists are its own
            got[1][:] = []


TEXT_FORMS = [
    ("list", lambda ts: list(ts)),
    ("tuple", lambda ts: tuple(ts)),
    ("str subclass", lambda ts: [Text(t) for t in ts]),
]


@pytest.mark.parametrize("form", [f for _, f in TEXT_FORMS], ids=[n for n, _ in TEXT_FORMS])
@pytest.mark.parametrize("kind", list(STORES))
def test_hits_are_alike_in_every_form_of_the_texts(kind, form, tmp_path):
    emb, rec = provider()
    ce = C.CachedEmbeddings(emb, STORES[kind](tmp_path))
    texts = ["a", "bb", "é ✓ 😀", "", "a"]
    first = ce.embed_documents(form(texts))
    assert ce.embed_documents(form(texts)) == first == [[f32(v) for v in rec.vec(t)] for t in texts]
    assert len(rec.calls) == 1
    assert ce.embed_documents(form(texts[1:2])) == first[1:2]
    assert len(rec.calls) == 1


@pytest.mark.parametrize("texts", [["a", 5], ["a", "\ud800"], ["a", None], "ab", 7])
def test_bad_texts_fail_alike_when_every_other_text_is_stored(texts):
    def failure(ce):
        with pytest.raises(Exception) as info:
            ce.embed_documents(texts)
        return type(info.value), str(info.value)

    emb, _ = provider()
    warm = C.CachedEmbeddings(emb, C.MemoryEmbeddingCache())
    warm.embed_documents(["a", "b"])
    cold = C.CachedEmbeddings(provider()[0], C.MemoryEmbeddingCache())
    assert failure(warm) == failure(cold)


def test_a_call_with_misses_counts_each_stored_text_once():
    # Admission to a full store weighs how often each text was asked for: a
    # call that finds only some of its texts counts the others as two
    # separate calls would, no more.
    def asked(first_calls):
        emb, rec = provider()
        ce = C.CachedEmbeddings(emb, C.MemoryEmbeddingCache(max_capacity=1))
        ce.embed_documents(["a"])
        for texts in first_calls:
            ce.embed_documents(texts)
        for _ in range(4):
            ce.embed_documents(["x"])
        return [t for call in rec.calls for t in call]

    assert asked([["a", "x"]]) == asked([["a"], ["x"]])
