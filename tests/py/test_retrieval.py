import threading

import numpy as np
import pytest

from quorvane import retrieval
from quorvane.retrieval import MemoryVectorStore


def docs(*ids, **metadata):
    return [{"content": f"text {i}", "id": i, "metadata": dict(metadata)} for i in ids]


def test_scores_match_numpy_and_k_best_come_back_in_order():
    rng = np.random.default_rng(5)
    matrix = rng.standard_normal((300, 24)).astype(np.float32)
    matrix[7] = 0  # a zero row scores 0
    store = MemoryVectorStore()
    ids = store.add([{"content": str(i), "id": f"d{i}"} for i in range(len(matrix))], matrix.tolist())
    assert ids == [f"d{i}" for i in range(len(matrix))]
    query = rng.standard_normal(24).astype(np.float32)
    norms = np.linalg.norm(matrix, axis=1)
    expected = np.where(norms == 0, 0, matrix @ query / np.where(norms == 0, 1, norms) / np.linalg.norm(query))
    for k in (0, 1, 10, 500):
        hits = store.similarity_search(query.tolist(), k)
        assert len(hits) == min(k, len(matrix))
        scores = [h["score"] for h in hits]
        assert scores == sorted(scores, reverse=True)
        order = np.argsort(-expected, kind="stable")[: len(hits)]
        assert [h["id"] for h in hits] == [f"d{i}" for i in order]
        for h in hits:
            assert h["score"] == pytest.approx(expected[int(h["id"][1:])], abs=1e-5)
            assert h["content"] == h["id"][1:]
    assert {h["id"]: h["score"] for h in store.similarity_search(query.tolist(), 500)}["d7"] == 0


@pytest.mark.parametrize(
    "query, stored, score",
    [
        ([1, 0, 5], [1, 0], 1 / 26**0.5),  # the query's extra component counts in its norm only
        ([1, 0], [1, 0, 5], 1.0),  # the stored norm covers the common prefix
        ([1, 2], [-1, -2], -1.0),
        ([0, 0], [1, 2], 0.0),
        ([1, 2], [], 0.0),
    ],
)
def test_mixed_widths_score_over_the_common_prefix(query, stored, score):
    store = MemoryVectorStore()
    store.add([{"content": "x"}], [stored])
    [hit] = store.similarity_search(query, k=1)
    assert hit["score"] == pytest.approx(score, abs=1e-6)


def test_filter_keeps_matching_documents_before_k_counts():
    store = MemoryVectorStore()
    store.add(
        docs("near-de", lang="de") + docs("far-en", lang="en") + docs("no-lang") + docs("one", n=1) + docs("onef", n=1.0),
        [[1, 0], [0, 1], [1, 0], [1, 0], [1, 0]],
    )
    assert [h["id"] for h in store.similarity_search([1, 0], 1, {"lang": "en"})] == ["far-en"]
    assert store.similarity_search([1, 0], 10, {"lang": "fr"}) == []
    assert len(store.similarity_search([1, 0], 10, {})) == len(store.similarity_search([1, 0], 10)) == 5
    # Values compare by their str() text, the form add stores them in.
    assert [h["id"] for h in store.similarity_search([1, 0], 10, {"n": 1})] == ["one"]
    assert [h["id"] for h in store.similarity_search([1, 0], 10, {"n": "1.0"})] == ["onef"]
    hit = store.similarity_search([1, 0], 1, {"lang": "de"})[0]
    assert list(hit) == ["content", "id", "score", "metadata"] and hit["metadata"] == {"lang": "de"}


def test_add_replace_delete_and_length():
    store = MemoryVectorStore()
    assert len(store) == 0 and not store
    assert store.add([], []) == []
    with pytest.raises(RuntimeError, match=r"^invalid input: len mismatch: docs=2 embs=1$"):
        store.add(docs("a", "b"), [[1.0]])
    assert len(store) == 0
    store.add([{"content": "old", "id": "k"}], [[1, 0]])
    store.add([{"content": "new", "id": "k", "metadata": {"v": 2}}], [[0, 1]])
    assert len(store) == 1 and store
    [hit] = store.similarity_search([0, 1], k=4)
    assert (hit["content"], hit["metadata"], hit["score"]) == ("new", {"v": "2"}, pytest.approx(1.0))
    generated = store.add([{"content": "g1"}, {"content": "g2"}], [[1], [1]])
    assert all(i[0] == "m" and i[1:].isdigit() for i in generated) and len(set(generated)) == 2
    assert store.delete(["k", "never-stored"]) is None
    assert sorted(h["id"] for h in store.similarity_search([1], 10)) == sorted(generated)
    # Ids handed out are never reused for a later document while their owner lives.
    more = store.add([{"content": str(i)} for i in range(5)], [[1]] * 5)
    assert not set(more) & set(generated) and len(store) == 7


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda s: MemoryVectorStore(dim=1536), TypeError),
        (lambda s: MemoryVectorStore(1), TypeError),
        (lambda s: s.add(("x",), []), TypeError),
        (lambda s: s.add([], ()), TypeError),
        (lambda s: s.add(["bare"], [[1]]), ValueError),
        (lambda s: s.add([{"id": "x"}], [[1]]), ValueError),
        (lambda s: s.add([{"content": "x", "metadata": None}], [[1]]), ValueError),
        (lambda s: s.add([{"content": "x"}], ["1"]), TypeError),
        (lambda s: s.add([{"content": "x"}], [[1, "a"]]), TypeError),
        (lambda s: s.similarity_search([1], -1), OverflowError),
        (lambda s: s.similarity_search([1], 4, [("a", 1)]), TypeError),
        (lambda s: s.delete("abc"), TypeError),
    ],
)
def test_bad_input_raises_and_stores_nothing(call, exc):
    store = MemoryVectorStore()
    with pytest.raises(exc):
        call(store)
    assert len(store) == 0


def test_class_form():
    assert MemoryVectorStore.__doc__.splitlines()[0] == (
        "In-memory vector store. Use for tests + <10k-doc corpora. For production,"
    )
    assert MemoryVectorStore.__text_signature__ == "()"
    assert MemoryVectorStore.similarity_search.__text_signature__ == "($self, query_embedding, k=4, filter=None)"
    with pytest.raises(TypeError):
        type("Sub", (MemoryVectorStore,), {})
    with pytest.raises(AttributeError):
        MemoryVectorStore().x = 1
    assert retrieval.MemoryVectorStore is MemoryVectorStore


def test_threads_share_one_store_and_hits_stay_consistent():
    store = MemoryVectorStore()
    errors = []

    def writer(w):
        for i in range(200):
            ident = f"w{w}-{i % 30}"
            store.add([{"content": f"c {ident}", "id": ident, "metadata": {"w": w}}], [[i % 5 + 1, w]])
            if i % 4 == 0:
                store.delete([f"w{w}-{(i + 11) % 30}"])

    def reader():
        for _ in range(200):
            for h in store.similarity_search([1, 1], 20, {"w": 1}):
                if h["content"] != "c " + h["id"] or h["metadata"] != {"w": "1"}:
                    errors.append(h)

    threads = [threading.Thread(target=writer, args=(w,)) for w in (0, 1)] + [threading.Thread(target=reader)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(store) <= 60


def test_memory_doc_store_form():
    from quorvane.retrieval import MemoryDocStore

    store = MemoryDocStore()
    assert len(store) == 0 and not store and repr(store) == "MemoryDocStore(len=0)"
    assert MemoryDocStore.__doc__ == (
        "In-process HashMap-backed parent doc store. Drops with the process; for\n"
        "durability across runs, use SqliteDocStore (TODO future iter)."
    )
    for args, kwargs in (((1,), {}), ((), {"dim": 3})):
        with pytest.raises(TypeError):
            MemoryDocStore(*args, **kwargs)
