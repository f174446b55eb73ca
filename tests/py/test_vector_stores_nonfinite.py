"""Rows and queries that are not finite in the in-process stores: a row holding
a NaN or an infinity, or whose norm overflows 32-bit floats, never changes
what a search finds among the other rows and never ranks ahead of a finite
score; a query that is not finite finds nothing."""

import math

import numpy as np
import pytest

from quorvane.retrieval import HnswVectorStore, MemoryVectorStore

STORES = {"memory": MemoryVectorStore, "hnsw": HnswVectorStore}
DIM = 8
NAN, INF = float("nan"), float("inf")


def _bad(kind, dim=DIM):
    row = [0.25] * dim
    if kind == "nan":
        row[3] = NAN
    elif kind == "inf":
        row[0] = INF
    elif kind == "-inf":
        row[dim - 1] = -INF
    elif kind == "overflow":  # every component finite, the sum of squares is not
        row = [3e19] * dim
    elif kind == "all-nan":
        row = [NAN] * dim
    return row


BAD_KINDS = ["nan", "inf", "-inf", "overflow", "all-nan"]


def _finite_rows(rng, n, dim=DIM):
    return rng.standard_normal((n, dim)).astype(np.float32).tolist()


@pytest.mark.parametrize("name", STORES)
@pytest.mark.parametrize("bad", BAD_KINDS + ["mixed"])
def test_bad_rows_rank_after_every_finite_row(name, bad):
    rng = np.random.default_rng(5)
    good = _finite_rows(rng, 20)
    zero = [0.0] * DIM
    kinds = BAD_KINDS if bad == "mixed" else [bad] * 3
    bad_rows = [_bad(k) for k in kinds]
    # Bad rows first and last, and a zero row among them: positions must not matter.
    rows = [bad_rows[0], *good[:10], zero, *bad_rows[1:-1], *good[10:], bad_rows[-1]]
    ids = ["b0", *[f"g{i}" for i in range(10)], "zero", *[f"b{i}" for i in range(1, len(bad_rows) - 1)],
           *[f"g{i}" for i in range(10, 20)], f"b{len(bad_rows) - 1}"]
    store = STORES[name]()
    store.add([{"content": i, "id": i} for i in ids], rows)
    clean = STORES[name]()
    clean.add([{"content": i, "id": i} for i in ids if not i.startswith("b")],
              [r for r, i in zip(rows, ids) if not i.startswith("b")])
    for q in _finite_rows(rng, 5):
        hits = store.similarity_search(q, k=len(ids))
        finite = [h for h in hits if not math.isnan(h["score"])]
        # Every finite row, in the order and with the scores of a store without the bad ones.
        expected = clean.similarity_search(q, k=len(ids))
        assert [(h["id"], h["score"]) for h in finite] == [(h["id"], h["score"]) for h in expected]
        assert hits[: len(finite)] == finite
        tail = hits[len(finite):]
        assert {h["id"] for h in tail} <= {i for i in ids if i.startswith("b")}
        zero_hit = [h for h in finite if h["id"] == "zero"]
        assert zero_hit and zero_hit[0]["score"] == 0.0
        # A short k takes finite rows only.
        assert [h["id"] for h in store.similarity_search(q, k=5)] == [h["id"] for h in expected[:5]]


@pytest.mark.parametrize("name", STORES)
def test_bad_rows_come_last_without_a_score(name):
    store = STORES[name]()
    store.add([{"content": k, "id": k} for k in BAD_KINDS] + [{"content": "g", "id": "g"}],
              [_bad(k) for k in BAD_KINDS] + [[1.0] * DIM])
    hits = store.similarity_search([1.0] * DIM, k=10)
    assert hits[0]["id"] == "g" and hits[0]["score"] == pytest.approx(1.0)
    assert sorted(h["id"] for h in hits[1:]) == sorted(BAD_KINDS)
    assert all(math.isnan(h["score"]) for h in hits[1:])


@pytest.mark.parametrize("name", STORES)
@pytest.mark.parametrize("query", [
    [NAN] + [1.0] * (DIM - 1),
    [1.0] * (DIM - 1) + [INF],
    [-INF] * DIM,
    [3e19] * DIM,  # finite components, a norm that overflows
], ids=["nan", "inf", "all-minus-inf", "overflow"])
def test_a_query_that_is_not_finite_finds_nothing(name, query):
    rng = np.random.default_rng(6)
    store = STORES[name]()
    rows = _finite_rows(rng, 30) + [_bad("nan")]
    store.add([{"content": str(i)} for i in range(len(rows))], rows)
    assert store.similarity_search(query, k=10) == []
    assert store.similarity_search(query, k=10, filter={}) == []
    # The store still answers finite queries afterwards.
    assert len(store.similarity_search(rows[0], k=3)) == 3


@pytest.mark.parametrize("name", STORES)
def test_a_store_of_bad_rows_only(name):
    store = STORES[name]()
    store.add([{"content": k, "id": k} for k in BAD_KINDS], [_bad(k) for k in BAD_KINDS])
    hits = store.similarity_search([1.0] * DIM, k=10)
    assert all(math.isnan(h["score"]) for h in hits)
    assert {h["id"] for h in hits} <= set(BAD_KINDS)
    store.delete(BAD_KINDS)
    assert store.similarity_search([1.0] * DIM, k=10) == []


def _clustered(rng, n, dim, centres):
    return (centres[rng.integers(0, len(centres), n)] + 0.3 * rng.standard_normal((n, dim))).astype(np.float32)


def _recall(store, queries, truth):
    found = 0
    for q, t in zip(queries, truth):
        found += len(set(t) & {int(h["id"]) for h in store.similarity_search(q, k=10)})
    return found / (10 * len(queries))


@pytest.mark.parametrize("name", STORES)
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_one_percent_bad_rows_leave_recall_over_the_finite_rows(name, seed):
    rng = np.random.default_rng(seed)
    dim, n = 16, 3000
    centres = rng.standard_normal((40, dim)) * 2
    good = _clustered(rng, n, dim, centres)
    queries = _clustered(rng, 60, dim, centres).tolist()
    unit = good / np.linalg.norm(good, axis=1, keepdims=True)
    truth = [np.argsort(-(unit @ (np.array(q) / np.linalg.norm(q))))[:10].tolist() for q in queries]
    kinds = rng.choice(BAD_KINDS, n // 100)
    # Bad rows spread through the store, each id past the finite ones.
    at = sorted(rng.choice(n + len(kinds), len(kinds), replace=False).tolist())
    rows, ids, g, b = [], [], 0, 0
    for pos in range(n + len(kinds)):
        if b < len(at) and at[b] == pos:
            rows.append(_bad(str(kinds[b]), dim))
            ids.append(str(n + b))
            b += 1
        else:
            rows.append(good[g].tolist())
            ids.append(str(g))
            g += 1
    with_bad = STORES[name](); with_bad.add([{"content": i, "id": i} for i in ids], rows)
    without = STORES[name](); without.add([{"content": str(i), "id": str(i)} for i in range(n)], good.tolist())
    r_with, r_without = _recall(with_bad, queries, truth), _recall(without, queries, truth)
    assert r_with >= r_without - 0.01, (r_with, r_without)
    for q in queries[:10]:
        hits = with_bad.similarity_search(q, k=10)
        assert all(int(h["id"]) < n and not math.isnan(h["score"]) for h in hits)
