"""The vector-store contract over every store class, then what each store
does on its own. A new store joins the contract by adding one entry to
STORES: a factory taking pytest's `request` and the vector width."""

import itertools
import random
import threading
import uuid
from dataclasses import dataclass
from typing import Callable

import numpy as np
import pytest
from array_layouts import unaligned

from quorvane.retrieval import HnswVectorStore, MemoryVectorStore, PgVectorStore

DIM = 3
_tables = itertools.count()


def _pg_store(request, dim):
    server = request.getfixturevalue("pgvector")
    return PgVectorStore.connect(server.dsn(), f"contract_{next(_tables)}", dim)


@dataclass
class StoreKind:
    name: str
    make: Callable
    unique_ids: bool  # re-adding an id replaces instead of storing beside
    generated: Callable  # is this a generated id?
    has_len: bool = True


def _uuid4(text):
    return uuid.UUID(text).version == 4 and str(uuid.UUID(text)) == text


STORES = [
    StoreKind("memory", lambda request, dim: MemoryVectorStore(), True, lambda i: i[0] == "m" and i[1:].isdigit()),
    StoreKind("hnsw", lambda request, dim: HnswVectorStore(), False, lambda i: i[0] == "h" and i[1:].isdigit()),
    StoreKind("pgvector", _pg_store, True, _uuid4, has_len=False),
]


@pytest.fixture(params=STORES, ids=[s.name for s in STORES])
def kind(request):
    return request.param


@pytest.fixture
def store(kind, request):
    return kind.make(request, DIM)


def doc(ident=None, content=None, **metadata):
    d = {"content": content if content is not None else f"text {ident}", "metadata": dict(metadata)}
    if ident is not None:
        d["id"] = ident
    return d


# ---- the contract ---------------------------------------------------------------------------------------------


def test_ids_come_back_in_input_order_and_generated_ids_are_fresh(kind, store):
    ids = store.add([doc("a"), doc(), doc("c"), doc()], [[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0]])
    assert ids[0] == "a" and ids[2] == "c"
    assert kind.generated(ids[1]) and kind.generated(ids[3]) and ids[1] != ids[3]
    more = store.add([doc() for _ in range(3)], [[1, 0, 0]] * 3)
    assert len(set(ids + more)) == 7
    hits = store.similarity_search([1, 0, 0], 10)
    assert sorted(h["id"] for h in hits) == sorted(ids + more)


def test_readding_an_id_replaces_or_stores_beside(kind, store):
    store.add([doc("k", "old")], [[1, 0, 0]])
    assert store.add([doc("k", "new", v=2)], [[0, 1, 0]]) == ["k"]
    hits = store.similarity_search([0, 1, 0], 10)
    if kind.unique_ids:
        assert [(h["content"], h["metadata"]) for h in hits] == [("new", {"v": "2"})]
    else:
        assert [h["content"] for h in hits] == ["new", "old"]
    if kind.has_len:
        assert len(store) == (1 if kind.unique_ids else 2)


def test_length_mismatch_stores_nothing(kind, store):
    with pytest.raises(RuntimeError, match=r"^invalid input: len mismatch: docs=2 embs=1$"):
        store.add([doc("a"), doc("b")], [[1, 0, 0]])
    assert store.similarity_search([1, 0, 0], 10) == []


def test_filters_keep_matching_documents_and_result_keys_are_ordered(store):
    store.add(
        [doc("de", lang="de"), doc("en", lang="en"), doc("none"), doc("both", lang="en", n=1)],
        [[1, 0, 0], [0, 1, 0], [1, 0, 0], [0.5, 0.5, 0]],
    )
    assert sorted(h["id"] for h in store.similarity_search([1, 0, 0], 10, {"lang": "en"})) == ["both", "en"]
    assert [h["id"] for h in store.similarity_search([1, 0, 0], 10, {"lang": "en", "n": 1})] == ["both"]
    assert store.similarity_search([1, 0, 0], 10, {"lang": "fr"}) == []
    assert len(store.similarity_search([1, 0, 0], 10, {})) == len(store.similarity_search([1, 0, 0], 10)) == 4
    hit = store.similarity_search([1, 0, 0], 1, {"lang": "de"})[0]
    assert list(hit) == ["content", "id", "score", "metadata"]
    assert (hit["id"], hit["content"], hit["metadata"]) == ("de", "text de", {"lang": "de"})
    assert hit["score"] == pytest.approx(1.0, abs=1e-6)


def test_k_bounds_the_hits_best_first(store):
    store.add([doc("x"), doc("y"), doc("z")], [[1, 0, 0], [1, 1, 0], [-1, 0, 0]])
    assert store.similarity_search([1, 0, 0], 0) == []
    assert store.similarity_search([1, 0, 0], 0, {"id": "x"}) == []
    hits = store.similarity_search([1, 0, 0], 10)
    assert [h["id"] for h in hits] == ["x", "y", "z"]
    assert [h["score"] for h in hits] == pytest.approx([1.0, 2**-0.5, -1.0], abs=1e-6)
    assert [h["id"] for h in store.similarity_search([1, 0, 0], 2)] == ["x", "y"]
    assert len(store.similarity_search([1, 0, 0])) == 3  # k defaults to 4


def test_delete_removes_listed_ids_and_ignores_others(kind, store):
    store.add([doc("a"), doc("b"), doc("c")], [[1, 0, 0]] * 3)
    assert store.delete([]) is None
    assert store.delete(["b", "never-stored", "b"]) is None
    assert sorted(h["id"] for h in store.similarity_search([1, 0, 0], 10)) == ["a", "c"]
    if kind.has_len:
        assert len(store) == 2
    else:
        with pytest.raises(TypeError):
            len(store)


class _IdSeq:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, *ids):
        self.ids = ids

    def __len__(self):
        return len(self.ids)

    def __getitem__(self, i):
        return self.ids[i]


@pytest.mark.parametrize("ids", [("a", "c"), _IdSeq("a", "c"), ["a", "c"]], ids=["tuple", "sequence", "list"])
def test_delete_takes_any_sequence_of_str(kind, store, ids):
    store.add([doc("a"), doc("b"), doc("c")], [[1, 0, 0]] * 3)
    assert store.delete(ids) is None
    assert [h["id"] for h in store.similarity_search([1, 0, 0], 10)] == ["b"]


@pytest.mark.parametrize("ids", ["a", None, {"a": 1}, {"a"}, (i for i in ["a"]), 3, ["a", 3], ("a", b"b")])
def test_delete_refuses_a_str_a_non_sequence_and_bad_items(kind, store, ids):
    store.add([doc("a")], [[1, 0, 0]])
    with pytest.raises(TypeError, match="ids"):
        store.delete(ids)
    assert [h["id"] for h in store.similarity_search([1, 0, 0], 10)] == ["a"]


def test_awkward_ids_and_texts_round_trip(kind, store):
    # Seeded: quotes, backslashes, braces, commas, NUL-free unicode.
    rng = random.Random(20)
    alphabet = "ab'\"\\{},; \u00e9\u4e2d\U0001f600-_$1"
    docs = []
    for i in range(25):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 12)))
        docs.append({"content": text, "id": f"{i}:{text}", "metadata": {text: text}})
    store.add(docs, [[1, i, 0] for i in range(len(docs))])
    hits = {h["id"]: h for h in store.similarity_search([1, 0, 0], 100)}
    assert set(hits) == {d["id"] for d in docs}
    for d in docs:
        assert hits[d["id"]]["content"] == d["content"] and hits[d["id"]]["metadata"] == d["metadata"]
    for d in docs[:5]:
        key = next(iter(d["metadata"]))
        assert d["id"] in [h["id"] for h in store.similarity_search([1, 0, 0], 100, {key: key})]
    store.delete([d["id"] for d in docs[::2]])
    assert {h["id"] for h in store.similarity_search([1, 0, 0], 100)} == {d["id"] for d in docs[1::2]}


# ---- in-process stores ----------------------------------------------------------------------------------------


def clustered(rng, n, dim, clusters=20):
    centres = rng.standard_normal((clusters, dim)).astype(np.float32) * 3
    return (centres[rng.integers(0, clusters, n)] + rng.standard_normal((n, dim))).astype(np.float32)


def numpy_cosine(matrix, query):
    norms = np.linalg.norm(matrix, axis=1)
    return matrix @ query / np.where(norms == 0, 1, norms) / np.linalg.norm(query)


def test_hnsw_recall_on_clustered_data_against_numpy():
    rng = np.random.default_rng(3)
    matrix = clustered(rng, 3000, 16)
    store = HnswVectorStore()
    store.add([{"content": str(i), "id": str(i)} for i in range(len(matrix))], matrix.tolist())
    queries = clustered(rng, 50, 16)
    found = 0
    for q in queries:
        exact = numpy_cosine(matrix, q)
        truth = set(np.argsort(-exact)[:10].tolist())
        hits = store.similarity_search(q.tolist(), 10)
        assert len(hits) == 10
        found += len(truth & {int(h["id"]) for h in hits})
        for h in hits:
            assert h["score"] == pytest.approx(exact[int(h["id"])], abs=1e-4)
        assert [h["score"] for h in hits] == sorted((h["score"] for h in hits), reverse=True)
    # A sound graph finds ~0.97 here (hnswlib alike); a broken one far less.
    assert found / (10 * len(queries)) >= 0.9


@pytest.mark.parametrize(
    "query, stored, score",
    [
        ([1, 0, 5], [1, 0], 1.0),  # the extra component is ignored, in the query's norm too
        ([1, 0], [1, 0, 5], 1.0),
        ([1, 2], [-1, -2], -1.0),
        ([0, 0], [1, 2], 0.0),  # a zero query scores 0 everywhere
        ([3, 4], [3, 4], 1.0),
    ],
)
def test_hnsw_scores_over_the_common_prefix(query, stored, score):
    store = HnswVectorStore()
    store.add([{"content": "x"}, {"content": "y"}], [stored, [0.0] * len(stored)])
    hit = [h for h in store.similarity_search(query, k=2) if h["content"] == "x"][0]
    assert hit["score"] == pytest.approx(score, abs=1e-6)


def test_hnsw_caps_hits_at_ef_search_and_filters_a_bounded_candidate_list():
    rng = np.random.default_rng(8)
    matrix = rng.standard_normal((100, 8)).astype(np.float32)
    store = HnswVectorStore()
    store.add([{"content": str(i)} for i in range(100)], matrix.tolist())
    assert len(store.similarity_search(matrix[0].tolist(), 100)) == 64
    one = HnswVectorStore(ef_search=1)
    one.add([{"content": str(i)} for i in range(100)], matrix.tolist())
    assert len(one.similarity_search(matrix[0].tolist(), 50)) == 1
    # The only matching document is the farthest one: beyond the 16 candidates a filtered k<=4 search reads.
    far = HnswVectorStore()
    far.add([{"content": "near", "metadata": {"t": "n"}} for _ in range(40)] + [{"content": "far", "metadata": {"t": "f"}}],
            [[1.0, 0.01 * i] for i in range(40)] + [[-1.0, 0.0]])
    assert far.similarity_search([1.0, 0.0], 4, {"t": "f"}) == []
    assert [h["content"] for h in far.similarity_search([-1.0, 0.0], 4, {"t": "f"})] == ["far"]


def test_hnsw_duplicate_ids_generated_ids_and_rebuilds():
    store = HnswVectorStore()
    assert len(store) == 0 and not store
    store.add([doc("k", "one"), doc("k", "two")], [[1, 0], [1, 0]])
    assert len(store) == 2 and store  # counted without a search or an index
    assert sorted(h["content"] for h in store.similarity_search([1, 0], 10)) == ["one", "two"]
    store.delete(["k"])
    assert len(store) == 0 and store.similarity_search([1, 0], 10) == []
    # Generated ids never name a stored document, across batches and deletions.
    seen = []
    for round_ in range(6):
        seen += store.add([doc() for _ in range(round_ + 1)], [[1, round_]] * (round_ + 1))
        store.delete(seen[::3])
        stored = [h["id"] for h in store.similarity_search([1, 0], 1000)]
        assert len(stored) == len(set(stored)) == len(store)
    assert all(i[0] == "h" for i in seen)
    store.add([doc("h3", "mine")], [[0, 1]])
    fresh = store.add([doc() for _ in range(10)], [[1, 1]] * 10)
    assert "h3" not in fresh and len(set(fresh)) == 10


@pytest.mark.parametrize("taken", [
    ["h0", "h1", "h2"],  # the first ones a store generates
    ["h007", "h00", "h7"],  # leading zeros never name a generated id; h7 does
    ["h18446744073709551615", "h18446744073709551616", "h-1", "h1a", "h", "H1"],  # past 64 bits, not a number
])
def test_hnsw_generated_ids_never_name_a_stored_one(taken):
    store = HnswVectorStore()
    store.add([doc(t) for t in taken], [[1, 0]] * len(taken))
    fresh = store.add([doc() for _ in range(12)], [[0, 1]] * 12)
    assert not set(fresh) & set(taken) and len(set(fresh)) == 12
    # A deleted id may be generated again; a kept one never.
    store.delete(taken[:1])
    again = store.add([doc() for _ in range(12)], [[0, 1]] * 12)
    assert not set(again) & (set(taken[1:]) | set(fresh)) and len(set(again)) == 12


def test_hnsw_documents_survive_deleting_most_of_their_batch():
    # Deleting most of a batch moves the rest to new storage: each keeps its
    # content, id and metadata, and a later batch is unaffected.
    store = HnswVectorStore()
    n = 300
    store.add([{"content": f"text {i}", "id": f"d{i}", "metadata": {"i": str(i)}} for i in range(n)],
              [[1.0, float(i)] for i in range(n)])
    before = store.similarity_search([1.0, 7.0], 1)[0]
    store.delete([f"d{i}" for i in range(n) if i % 5])
    store.add([{"content": "late", "id": "late"}], [[0.0, 1.0]])
    assert before["content"] == "text 7" and before["id"] == "d7"
    assert len(store) == n // 5 + 1
    got = {(h["content"], h["id"], tuple(h["metadata"].items())) for h in store.similarity_search([1.0, 0.0], 1000)}
    assert got == {(f"text {i}", f"d{i}", (("i", str(i)),)) for i in range(0, n, 5)} | {("late", "late", ())}


@pytest.mark.parametrize("n, kept_every, ef_search", [(1000, 2, 600), (2000, 5, 500), (2000, 7, 400)])
def test_hnsw_search_for_more_than_the_store_holds_returns_every_live_document(n, kept_every, ef_search):
    # Near-parallel rows, most of them deleted: their distances sit at the
    # float's rounding, where the graph's neighbour choice can leave points
    # and whole groups out of a walk's reach.
    store = HnswVectorStore(ef_search=ef_search)
    store.add([{"content": f"text {i}", "id": f"d{i}"} for i in range(n)], [[1.0, float(i)] for i in range(n)])
    store.delete([f"d{i}" for i in range(n) if i % kept_every])
    store.add([{"content": "late", "id": "late"}], [[0.0, 1.0]])
    live = {f"d{i}" for i in range(0, n, kept_every)} | {"late"}
    assert len(live) <= ef_search
    for query in ([1.0, 0.0], [0.0, 1.0], [1.0, float(n // 2)]):
        assert {h["id"] for h in store.similarity_search(query, 100000)} == live


@pytest.mark.parametrize("rows_as", ["lists", "arrays"])
def test_hnsw_rows_follow_their_documents_through_deletions(rows_as):
    # Rows of several widths move by different amounts; a store of rows
    # wider than 256 floats, all of one width, walks on codes.
    rng = np.random.default_rng(11)
    for n, width, mixed in ((60, 5, True), (3000, 300, False)):
        widths = [width - (i % 3 if mixed else 0) for i in range(n)]
        rows = [rng.standard_normal(w).astype(np.float32) for w in widths]
        given = [r.tolist() for r in rows] if rows_as == "lists" else rows
        store = HnswVectorStore(ef_search=32)
        store.add([doc(f"d{i}") for i in range(n)], given)
        store.delete([f"d{i}" for i in range(0, n, 4)] + [f"d{n - 1}"])
        store.add([doc("late")], [rows[0].tolist()])
        kept = [i for i in range(n) if i % 4 and i != n - 1]
        assert len(store) == len(kept) + 1
        for i in kept[::7]:
            hit = store.similarity_search(rows[i].tolist(), 1)[0]
            assert hit["id"] == f"d{i}" and hit["score"] == pytest.approx(1.0, abs=1e-5)
        assert store.similarity_search(rows[0].tolist(), 1)[0]["id"] == "late"


@pytest.mark.parametrize(
    "args, kwargs, exc",
    [
        ((None,), {}, TypeError),
        ((-1,), {}, OverflowError),
        ((1.5,), {}, TypeError),
        ((8,), {"ef_search": 8}, TypeError),
        ((1, 2, 3), {}, TypeError),
        ((), {"ef_construction": "x"}, TypeError),
        ((), {"dim": 3}, TypeError),
    ],
)
def test_hnsw_constructor_refuses_bad_settings(args, kwargs, exc):
    with pytest.raises(exc):
        HnswVectorStore(*args, **kwargs)


def test_hnsw_class_form():
    assert HnswVectorStore.__text_signature__ == "(ef_search=64, ef_construction=200)"
    assert HnswVectorStore.__doc__.splitlines()[:2] == [
        "Embedded HNSW VectorStore \u2014 sub-millisecond search over 100k+ docs.",
        "Rebuild happens lazily on first search after any add/delete.",
    ]
    assert HnswVectorStore.add.__text_signature__ == "($self, docs, embeddings)"
    with pytest.raises(TypeError):
        type("Sub", (HnswVectorStore,), {})
    for ef in (0, True, 17):
        s = HnswVectorStore(ef, 0)
        s.add([doc("a")], [[1.0]])
        assert [h["id"] for h in s.similarity_search([1.0], 3)] == ["a"]


@pytest.mark.parametrize("make", [MemoryVectorStore, HnswVectorStore], ids=["memory", "hnsw"])
def test_threads_adding_deleting_searching_see_consistent_hits(make):
    store = make()
    errors = []

    def writer(w):
        for i in range(150):
            ident = f"w{w}-{i % 25}"
            store.add([{"content": f"c {ident}", "id": ident, "metadata": {"w": w}}], [[i % 5 + 1, w, 1]])
            if i % 3 == 0:
                store.delete([f"w{w}-{(i + 7) % 25}"])

    def reader():
        for _ in range(150):
            for h in store.similarity_search([1, 1, 1], 20, {"w": 1}):
                if h["content"] != "c " + h["id"] or h["metadata"] != {"w": "1"}:
                    errors.append(h)

    threads = [threading.Thread(target=writer, args=(w,)) for w in (0, 1)]
    threads += [threading.Thread(target=reader) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert errors == []


@pytest.mark.parametrize("make", [MemoryVectorStore, HnswVectorStore], ids=["memory", "hnsw"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_rows_and_queries_of_unaligned_arrays_read_as_aligned_ones(make, dtype):
    rng = np.random.default_rng(11)
    matrix = rng.standard_normal((40, 24)).astype(dtype)
    query = rng.standard_normal(24).astype(dtype)
    docs = [{"content": str(i), "id": str(i)} for i in range(len(matrix))]
    plain, odd = make(), make()
    plain.add(docs, list(matrix))
    odd.add(docs, list(unaligned(np, matrix)))
    assert odd.similarity_search(unaligned(np, query), 10) == plain.similarity_search(query, 10)


class _Four:
    def __float__(self):
        return 4.0


def _batches():
    """(ids, rows) batches whose rows reach the store by every reading path:
    exact lists and tuples, other numbers, NumPy and array rows, widths that
    break runs of equal rows, and ids repeated within the batch."""
    import array

    rng = np.random.default_rng(5)
    wide = rng.standard_normal((9, 16)).astype(np.float32)
    large = rng.standard_normal((600, 256)).astype(np.float32)
    large_odd = large.tolist()
    large_odd[450][7] = 3
    large_odd[451][0] = _Four()
    large_odd[599][255] = np.float32(0.5)
    large_mixed = [tuple(r) if i % 3 else r[: 200 + i % 56] for i, r in enumerate(large.tolist())]
    return {
        "equal lists": ([str(i) for i in range(9)], wide.tolist()),
        "row kinds": (
            list("abcdefgh"),
            [[1, 2.5, True], (0.5, _Four(), 3), np.array([1, 2, 3], np.float32), np.array([0.1, 2, -3], np.float64),
             array.array("f", [2, 0, 1]), range(3), [0.25] * 3, np.array([1, 2, 3], np.int64)],
        ),
        "widths": (list("abcdefg"), [[1, 2], [3, 4], [5, 6, 7], [1, 1], [2, 2], [3, 3], [4, 4]]),
        "repeated ids": (["a", "b", "a", None, "c", "b", None], wide[:7].tolist()),
        # Batches this large are read by several threads at once.
        "large lists": ([str(i) for i in range(len(large))], large.tolist()),
        "large, odd rows late": ([str(i) for i in range(len(large))], large_odd),
        "large tuples and widths": ([str(i) for i in range(len(large))], large_mixed),
    }


# A search as wide as the largest batch is exact, whatever graph a parallel build made.
@pytest.mark.parametrize("make", [MemoryVectorStore, lambda: HnswVectorStore(ef_search=700)], ids=["memory", "hnsw"])
@pytest.mark.parametrize("name", list(_batches()))
def test_one_batch_stores_what_one_add_per_row_stores(make, name):
    ids, rows = _batches()[name]
    docs = [{"content": f"text {i}", **({"id": ident} if ident else {})} for i, ident in enumerate(ids)]
    batch, single = make(), make()
    got = batch.add(docs, rows)
    want = [single.add([d], [r])[0] for d, r in zip(docs, rows)]
    assert got == want
    assert len(batch) == len(single)
    width = max(len(r) for r in rows)

    def hits(store, q):
        # The graph may order equal scores by how it was built.
        found = store.similarity_search(q, 20)
        return found if isinstance(store, MemoryVectorStore) else sorted(found, key=lambda h: (-h["score"], h["id"]))

    queries = ([1.0] * width, [float(-i) for i in range(width)], [0.5] + [0.0] * (width - 1))
    for q in queries:
        assert hits(batch, q) == hits(single, q)
    # What a batch made stays a store like any other: a deletion, then a
    # second batch over a stored id and a fresh one.
    for store in (batch, single):
        store.delete([got[0], got[-1]])
        store.add([{"content": "again", "id": got[1]}, {"content": "more", "id": "fresh"}], rows[:2])
    assert len(batch) == len(single)
    for q in queries:
        assert hits(batch, q) == hits(single, q)


def test_a_row_that_shortens_the_row_list_ends_the_batch_there():
    rows = []

    class Shortens:
        def __float__(self):
            del rows[1:]
            return 2.0

    rows.extend([[1.0, Shortens()], [3.0, 4.0], [5.0, 6.0]])
    store = MemoryVectorStore()
    with pytest.raises(RuntimeError, match=r"^invalid input: len mismatch: docs=3 embs=1$"):
        store.add([{"content": str(i)} for i in range(3)], rows)
    assert len(store) == 0


def test_a_late_row_that_shortens_a_large_batch_ends_it_there():
    # The rows before the odd one are read by several threads; the rest in order.
    rows = [[float(i)] * 256 for i in range(600)]

    class Shortens:
        def __float__(self):
            del rows[501:]
            return 2.0

    rows[500][3] = Shortens()
    store = MemoryVectorStore()
    with pytest.raises(RuntimeError, match=r"^invalid input: len mismatch: docs=600 embs=501$"):
        store.add([{"content": str(i)} for i in range(600)], rows)
    assert len(store) == 0


# ---- pgvector -------------------------------------------------------------------------------------------------

UNREACHABLE = "host=127.0.0.1 port=9 user=u password=hunter2-secret dbname=d connect_timeout=5"


@pytest.mark.parametrize("table", ["a b", "a-b", "a'b", 'a"b', "a;b", "a.b.c", "1abc", "", ".a", "a.", "tbl\u00e9"])
def test_pg_table_name_rule_refuses_before_any_connection(table):
    # The DSN points nowhere: a ValueError proves no connection was tried.
    with pytest.raises(ValueError):
        PgVectorStore.connect(UNREACHABLE, table, 3)


@pytest.mark.parametrize(
    "dsn, pattern",
    [
        ("host=127.0.0.1 port=5432 =broken", r"^other: pg pool: "),
        ("host=127.0.0.1 port=5432 user=u password=hunter2-secret", r"^other: pg pool: "),
        (UNREACHABLE, r"^other: pgvector: "),
    ],
)
def test_pg_connect_failures_keep_the_dsn_out_of_the_text(dsn, pattern, monkeypatch):
    monkeypatch.delenv("PGDATABASE", raising=False)
    with pytest.raises(RuntimeError, match=pattern) as e:
        PgVectorStore.connect(dsn, "t", 3)
    assert "hunter2" not in str(e.value)


def test_pg_connect_refuses_wrong_password_types_and_class_call(pgvector):
    with pytest.raises(TypeError):
        PgVectorStore()
    with pytest.raises(OverflowError):
        PgVectorStore.connect(pgvector.dsn(), "t", -1)
    for dim in ("3", 3.0):
        with pytest.raises(TypeError):
            PgVectorStore.connect(pgvector.dsn(), "t", dim)
    # The server has no TLS: a DSN that demands it is refused, not downgraded.
    with pytest.raises(RuntimeError, match=r"^other: pgvector: "):
        PgVectorStore.connect(pgvector.dsn(sslmode="require"), "tls_t", 3)


def test_pg_connect_creates_the_table_once_and_keeps_rows(pgvector):
    a = PgVectorStore.connect(pgvector.dsn(), "Keep_Rows", 3)
    a.add([doc("x")], [[1, 2, 3]])
    b = PgVectorStore.connect(pgvector.dsn(), "keep_rows", 3)
    assert [h["id"] for h in b.similarity_search([1, 2, 3], 5)] == ["x"]
    assert pgvector.psql("SELECT count(*) FROM keep_rows").strip() == "1"
    cols = pgvector.psql(
        "SELECT column_name || ':' || data_type || ':' || is_nullable FROM information_schema.columns "
        "WHERE table_name = 'keep_rows' ORDER BY ordinal_position").split()
    assert cols == ["id:text:NO", "content:text:NO", "metadata:jsonb:NO", "embedding:USER-DEFINED:NO"]
    pgvector.psql("CREATE SCHEMA IF NOT EXISTS s1")
    c = PgVectorStore.connect(pgvector.dsn(), "s1.docs", 2)
    c.add([doc("y")], [[1, 0]])
    assert pgvector.psql("SELECT id FROM s1.docs").strip() == "y"


@pytest.mark.parametrize("form", ["port={port} user=postgres dbname=postgres",
                                  "postgresql:///postgres?port={port}&user=postgres"])
def test_pg_dsn_without_host_goes_to_the_loopback_address(pgvector, form, monkeypatch):
    # The server's socket lives in its own folder, so libpq's socket default would miss it.
    monkeypatch.delenv("PGHOST", raising=False)
    monkeypatch.delenv("PGHOSTADDR", raising=False)
    store = PgVectorStore.connect(form.format(port=pgvector.port), "no_host_dsn", 3)
    store.add([doc("h")], [[1, 2, 3]])
    assert [h["id"] for h in store.similarity_search([1, 2, 3], 1)] == ["h"]


def test_pg_service_names_database_user_and_host(pgvector, tmp_path, monkeypatch):
    # Nothing the service file names may be judged missing or overridden: the
    # connection must come over the server's socket, as the file says.
    service_file = tmp_path / "pg_service.conf"
    service_file.write_text(f"[qvsvc]\nhost={pgvector.root}\nport={pgvector.port}\nuser=postgres\n"
                            "dbname=postgres\napplication_name=qvsvc-probe\n")
    for name in ("PGHOST", "PGHOSTADDR", "PGDATABASE", "PGUSER", "PGSERVICE"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("PGSERVICEFILE", str(service_file))
    store = PgVectorStore.connect("service=qvsvc", "via_service", 3)
    store.add([doc("s")], [[1, 2, 3]])
    assert [h["id"] for h in store.similarity_search([1, 2, 3], 1)] == ["s"]
    seen = pgvector.psql("SELECT DISTINCT coalesce(host(client_addr), 'socket') FROM pg_stat_activity "
                         "WHERE application_name = 'qvsvc-probe'").split()
    assert seen == ["socket"]


def test_pg_store_survives_a_server_restart_between_adds(pgvector):
    store = PgVectorStore.connect(pgvector.dsn(), "restart_adds", 3)
    store.add([doc("before")], [[1, 0, 0]])
    pgvector.restart()
    store.add([doc("after")], [[0, 1, 0]])
    assert sorted(h["id"] for h in store.similarity_search([1, 1, 0], 5)) == ["after", "before"]
    assert pgvector.psql("SELECT count(*) FROM restart_adds").strip() == "2"


def test_pg_dimension_checks(pgvector):
    store = PgVectorStore.connect(pgvector.dsn(), "dims", 3)
    with pytest.raises(RuntimeError, match=r"^invalid input: query dim mismatch: expected 3, got 4$"):
        store.similarity_search([1, 2, 3, 4])
    with pytest.raises(RuntimeError, match=r"^invalid input: query dim mismatch: expected 3, got 0$"):
        store.similarity_search([])
    # A bad width anywhere in the batch stores nothing, the rows before it included.
    with pytest.raises(RuntimeError, match=r"^invalid input: embedding dim mismatch: expected 3, got 2$"):
        store.add([doc("a"), doc("b"), doc("c")], [[1, 0, 0], [1, 0], [1, 0, 0]])
    assert store.similarity_search([1, 0, 0], 10) == []
    assert store.add([], []) == []


def test_pg_batch_is_one_transaction(pgvector):
    store = PgVectorStore.connect(pgvector.dsn(), "atomic", 2)
    store.add([doc("kept")], [[1, 0]])
    n = 700  # more than one pipeline round trip
    batch = [doc(f"d{i}") for i in range(n)]
    rows = [[1.0, float(i)] for i in range(n)]
    rows[n - 3] = [float("nan"), 1.0]  # the server refuses NaN late in the batch
    with pytest.raises(RuntimeError, match=r"^other: pgvector: "):
        store.add(batch, rows)
    assert [h["id"] for h in store.similarity_search([1, 0], 10)] == ["kept"]
    rows[n - 3] = [1.0, 0.5]
    ids = store.add(batch, rows)
    assert ids == [f"d{i}" for i in range(n)]
    assert pgvector.psql("SELECT count(*) FROM atomic").strip() == str(n + 1)
    # Two documents with one id in one call: the later one wins, the id comes back twice.
    assert store.add([doc("dup", "first"), doc("dup", "second")], [[0, 1], [0, 1]]) == ["dup", "dup"]
    assert pgvector.psql("SELECT content FROM atomic WHERE id = 'dup'").strip() == "second"


def test_pg_filter_keys_and_values_are_bound_not_spliced(pgvector):
    store = PgVectorStore.connect(pgvector.dsn(), "filters", 2)
    store.add(
        [doc("q", **{"o'k": "v"}), doc("n5", n="5"), doc("plain", lang="en")],
        [[1, 0], [1, 0], [1, 0]],
    )
    assert [h["id"] for h in store.similarity_search([1, 0], 10, {"o'k": "v"})] == ["q"]
    assert [h["id"] for h in store.similarity_search([1, 0], 10, {"n": 5})] == ["n5"]
    # A key that would widen a spliced condition matches nothing.
    for evil in ("lang' = 'en' OR 'a' = 'a", "x') OR TRUE --", "lang"):
        assert store.similarity_search([1, 0], 10, {evil: "nope"}) == []
    assert pgvector.psql("SELECT count(*) FROM filters").strip() == "3"


def test_pg_k_saturates_and_rows_map_to_documents(pgvector):
    store = PgVectorStore.connect(pgvector.dsn(), "rows", 2)
    store.add([doc("a"), doc("b")], [[1, 0], [0, 1]])
    assert [h["id"] for h in store.similarity_search([1, 0], 2**64 - 1)] == ["a", "b"]
    pgvector.psql("INSERT INTO rows VALUES ('arr', 'c', '[1, 2]'::jsonb, '[1,0]')")
    hits = {h["id"]: h for h in store.similarity_search([1, 0], 10)}
    assert hits["arr"]["metadata"] == {} and hits["a"]["metadata"] == {}
    assert hits["a"]["score"] == pytest.approx(1.0, abs=1e-6)
    assert hits["b"]["score"] == pytest.approx(0.0, abs=1e-6)


def test_pg_store_serves_threads_on_one_pool(pgvector):
    store = PgVectorStore.connect(pgvector.dsn(), "threads", 2)
    errors = []

    def work(w):
        try:
            for i in range(20):
                store.add([doc(f"{w}-{i}", f"c {w}-{i}", w=w)], [[1, i]])
                for h in store.similarity_search([1, 0], 5, {"w": w}):
                    assert h["content"] == "c " + h["id"]
                if i % 4 == 0:
                    store.delete([f"{w}-{i}"])
        except Exception as e:  # noqa: BLE001 - collected for the main thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(w,)) for w in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert errors == []
    assert pgvector.psql("SELECT count(*) FROM threads").strip() == str(6 * 15)


def test_pg_class_form():
    assert PgVectorStore.__doc__.splitlines()[:2] == [
        "Postgres + pgvector-backed remote VectorStore. Requires `CREATE EXTENSION vector;`",
        "and an ANN index (`CREATE INDEX ... USING hnsw (embedding vector_cosine_ops);`).",
    ]
    assert PgVectorStore.connect.__text_signature__ == "(dsn, table, dim)"
    assert PgVectorStore.delete.__text_signature__ == "($self, ids)"
    with pytest.raises(TypeError):
        type("Sub", (PgVectorStore,), {})
