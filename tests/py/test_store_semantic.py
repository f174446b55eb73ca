"""SemanticStore over each key-value store (InMemoryStore, SqliteStore,
PostgresStore: the `new_store` fixture), with fixed vectors from a Python
embedder; scores checked against a 32-bit emulation of the cosine."""

import math
import struct
import time

import pytest

from quorvane.embeddings import FunctionEmbeddings
from quorvane.store import SemanticStore
from store_kinds import new_store  # noqa: F401  (the fixture)


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def cosine32(q, v):
    n = min(len(q), len(v))
    dot = qq = vv = 0.0
    for i in range(n):
        a, b = f32(q[i]), f32(v[i])
        dot = f32(dot + f32(a * b))
        qq = f32(qq + f32(a * a))
        vv = f32(vv + f32(b * b))
    d = f32(f32(math.sqrt(vv)) * f32(math.sqrt(qq)))
    return 0.0 if d == 0 else f32(dot / d)


class Embedder:
    def __init__(self, vectors):
        self.vectors, self.calls = vectors, []

    def __call__(self, texts):
        self.calls.extend(texts)
        return [self.vectors[t] for t in texts]


def make(new_store, vectors):
    emb = Embedder(vectors)
    base = new_store()
    return base, SemanticStore(base, FunctionEmbeddings(emb, 3)), emb


VECTORS = {"cats purr": [0.9, 0.1, 0.3], "dogs bark": [0.1, 0.8, 0.2], "tea is hot": [0.2, 0.2, 0.9],
           "pets?": [0.7, 0.6, 0.1], "nothing": [0.0, 0.0, 0.0]}


def test_put_get_delete_and_the_stored_shape(new_store):
    base, mem, emb = make(new_store, VECTORS)
    assert repr(mem) == "SemanticStore()"
    mem.put(("u", "a"), "k1", "cats purr", {"b": 2, "a": 1})
    mem.put("u", "k2", "dogs bark")
    assert emb.calls == ["cats purr", "dogs bark"]
    assert mem.get(("u", "a"), "k1") == {"text": "cats purr", "value": {"a": 1, "b": 2}}
    assert list(mem.get(("u", "a"), "k1")) == ["text", "value"]
    assert mem.get(["u"], "k2") == {"text": "dogs bark", "value": None}
    assert mem.get("u", "missing") is None
    raw = base.get(("u", "a"), "k1")["value"]
    assert list(raw) == ["_emb", "_text", "value"]
    assert raw["_emb"] == [f32(x) for x in VECTORS["cats purr"]]
    # A plain item is no semantic item for get, but delete takes it.
    base.put(("u", "a"), "plain", 5)
    with pytest.raises(RuntimeError) as info:
        mem.get(("u", "a"), "plain")
    assert str(info.value) == 'other: SemanticStore: item at ["u", "a"]/plain not in semantic shape'
    assert mem.delete(("u", "a"), "plain") is True and mem.delete(("u", "a"), "plain") is False
    assert len(base) == 2  # both objects see one set of entries


def test_search_ranks_by_cosine_with_prefix_and_ties_latest_first(new_store):
    base, mem, emb = make(new_store, VECTORS)
    mem.put(("users", "alice", "notes"), "c", "cats purr", 1)
    time.sleep(0.002)
    mem.put(("users", "alice"), "d", "dogs bark", 2)
    time.sleep(0.002)
    mem.put(("users", "bob"), "t", "tea is hot", 3)
    time.sleep(0.002)
    mem.put(("users", "alice"), "z", "nothing", 4)
    hits = mem.search(("users", "alice"), "pets?", k=10)
    q = VECTORS["pets?"]
    assert [h["key"] for h in hits] == ["c", "d", "z"]
    assert [h["score"] for h in hits] == [cosine32(q, VECTORS["cats purr"]), cosine32(q, VECTORS["dogs bark"]), 0.0]
    assert list(hits[0]) == ["namespace", "key", "text", "value", "score", "created_at_ms", "updated_at_ms"]
    assert hits[0]["namespace"] == ["users", "alice", "notes"] and hits[0]["value"] == 1
    assert [h["key"] for h in mem.search((), "pets?")] == ["c", "d", "t", "z"]
    assert mem.search(("users", "al"), "pets?") == []
    assert len(mem.search("users", "pets?", k=2)) == 2
    # Equal scores: the more recently updated first.
    _, tie, _ = make(new_store, {"x": [1.0, 0.0]})
    tie.put("n", "old", "x")
    time.sleep(0.002)
    tie.put("n", "new", "x")
    assert [h["key"] for h in tie.search("n", "x")] == ["new", "old"]


def test_search_shapes_scores_and_edges(new_store):
    base, mem, emb = make(new_store, {"q": [1.0, 0.0], "q3": [1.0, 0.0, 5.0], "empty": []})
    cases = {"same": [1, 0], "orth": [0, 1], "opp": [-1, 0], "long": [2, 0], "mixed": [1, "s", 0],
             "nullfirst": [None, 1], "zeros": [0, 0], "none": [], "huge": [1e39, 0]}
    for key, emb_value in cases.items():
        base.put("n", key, {"_emb": emb_value})
    base.put("n", "plain", 5)
    base.put("n", "noemb", {"_text": "t"})
    base.put("n", "textnum", {"_emb": [1, 0], "_text": 7})
    scores = {h["key"]: h["score"] for h in mem.search("n", "q", k=100)}
    assert scores == {"same": 1.0, "orth": 0.0, "opp": -1.0, "long": 1.0, "mixed": 1.0, "nullfirst": 1.0,
                      "zeros": 0.0, "none": 0.0, "textnum": 1.0}
    hit = [h for h in mem.search("n", "q", k=100) if h["key"] == "textnum"][0]
    assert hit["text"] == "" and hit["value"] is None
    assert {h["key"]: h["score"] for h in mem.search("n", "q3", k=100)}["same"] == 1.0
    assert all(h["score"] == 0.0 for h in mem.search("n", "empty", k=100))
    # k = 0 asks nothing of the embedder and leaves the store alone.
    calls = len(emb.calls)
    assert mem.search("n", "never embedded", k=0) == []
    assert len(emb.calls) == calls
    # An expired item is never returned and is purged by the search.
    mem.put("e", "gone", "q", ttl_ms=1)
    time.sleep(0.01)
    before = len(base)
    assert mem.search("e", "q") == []
    assert len(base) == before - 1


def test_errors_and_conversion_order(new_store):
    base, mem, emb = make(new_store, VECTORS)

    def failing(texts):
        raise ValueError("no vectors")

    broken = SemanticStore(base, FunctionEmbeddings(failing, 3))
    with pytest.raises(RuntimeError, match="no vectors"):
        broken.put("n", "k", "cats purr")
    assert len(base) == 0
    with pytest.raises(RuntimeError, match="no vectors"):
        broken.search("n", "q")
    assert broken.search("n", "q", k=0) == []
    cases = [
        (lambda: SemanticStore({}, FunctionEmbeddings(len, 1)), RuntimeError,
         "store must be a quorvane InMemoryStore, SqliteStore or PostgresStore"),
        (lambda: SemanticStore(base, object()), TypeError, ""),
        (lambda: mem.put(5, 1, "t"), TypeError, "argument 'key'"),
        (lambda: mem.put(5, "k", None), TypeError, "argument 'text'"),
        (lambda: mem.put(5, "k", "t", None, "x"), TypeError, "argument 'ttl_ms'"),
        (lambda: mem.put(5, "k", "t"), RuntimeError, "namespace must be a tuple/list of strings or a single string"),
        (lambda: mem.search(5, 5), TypeError, "argument 'query'"),
        (lambda: mem.search("n", "q", None), TypeError, "argument 'k'"),
        (lambda: mem.search("n", "q", -1), OverflowError, ""),
        (lambda: mem.get(5, 5), TypeError, "argument 'key'"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        assert text in str(info.value)
    assert emb.calls == []
