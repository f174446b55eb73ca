import math
import random
import threading

import pytest
from rank_bm25 import BM25Okapi

from quorvane import embeddings as E
from quorvane import retrieval as R


class SpecIdfBM25(BM25Okapi):
    """rank-bm25 with the idf that never falls below zero."""

    def _calc_idf(self, nd):
        for word, freq in nd.items():
            self.idf[word] = math.log((self.corpus_size - freq + 0.5) / (freq + 0.5) + 1)


def axis_embeddings(words):
    """One axis per known word; a text's vector counts the words it holds."""

    def embed(texts):
        return [[float(t.lower().split().count(w)) for w in words] for t in texts]

    return E.FunctionEmbeddings(embed, len(words))


def dense(contents, words=("cat", "dog", "fish")):
    emb = axis_embeddings(list(words))
    store = R.MemoryVectorStore()
    docs = [{"content": c, "id": f"v{i}"} for i, c in enumerate(contents)]
    store.add(docs, [[float(c.split().count(w)) for w in words] for c in contents])
    return R.VectorRetriever(emb, store), store, emb


# ---- Bm25Index ----


@pytest.mark.parametrize("seed", range(6))
def test_bm25_scores_equal_rank_bm25(seed):
    rng = random.Random(seed)
    vocab = [f"w{i}" for i in range(40)]
    corpus = [[rng.choice(vocab) for _ in range(rng.randint(1, 30))] for _ in range(rng.randint(5, 60))]
    index = R.Bm25Index()
    index.add([{"content": " ".join(d)} for d in corpus])
    oracle = SpecIdfBM25(corpus)
    for _ in range(10):
        query = [rng.choice(vocab) for _ in range(rng.randint(1, 5))]
        if rng.random() < 0.5:
            query.append(query[0])  # repeated words count twice
        expected = oracle.get_scores(query)
        text = " ".join(w.upper() if rng.random() < 0.3 else w for w in query)
        hits = index.search(text, len(corpus))
        matching = [i for i, s in enumerate(expected) if s > 0]
        assert sorted(int(h["id"][5:]) for h in hits) == matching
        for h in hits:
            assert h["score"] == pytest.approx(expected[int(h["id"][5:])], rel=2e-6)
        scores = [h["score"] for h in hits]
        assert scores == sorted(scores, reverse=True)


def test_bm25_class_surface():
    index = R.Bm25Index()
    assert len(index) == 0 and repr(index) == "Bm25Index(docs=0)"
    assert index.search("anything", 3) == []
    assert index.add([]) is None
    index.add([{"content": "the cat sat"}, {"content": "the dog", "metadata": {"n": 1}}])
    [hit] = index.search("cat", 5)
    assert hit["id"] == "bm25_0" and hit["score"] > 0 and hit["metadata"] == {}
    assert repr(index) == "Bm25Index(docs=2)"
    [dog] = index.search("DOG", 1)
    assert dog["metadata"] == {"n": "1"}
    with pytest.raises(TypeError, match="argument 'docs'"):
        index.add(({"content": "x"},))
    with pytest.raises(ValueError, match="doc must be dict"):
        index.add(["bare"])
    assert len(index) == 2
    with pytest.raises(TypeError):
        index.search("cat")
    with pytest.raises(OverflowError):
        index.search("cat", -1)
    with pytest.raises(TypeError, match="argument 'query'"):
        index.search(5, -1)


def test_bm25_adds_from_threads_keep_batches_whole():
    index = R.Bm25Index()
    errors = []

    def writer():
        for _ in range(40):
            index.add([{"content": "alpha beta"}, {"content": "alpha"}])

    def reader():
        for _ in range(100):
            if len(index.search("alpha", 10_000)) % 2:
                errors.append("half batch")

    threads = [threading.Thread(target=writer) for _ in range(2)] + [threading.Thread(target=reader)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(index) == 160
    assert sorted(h["id"] for h in index.search("alpha", 1000)) == sorted(f"bm25_{i}" for i in range(160))


# ---- VectorRetriever ----


def test_vector_retriever_and_argument_table():
    vr, store, emb = dense(["cat cat", "dog", "cat dog"])
    hits = vr.retrieve("cat", 2)
    assert [h["id"] for h in hits] == ["v0", "v2"]
    assert hits[0]["score"] == pytest.approx(1.0)
    assert vr.retrieve("cat", 0) == []
    assert len(vr.retrieve("cat", True)) == 1
    store.add([{"content": "fish", "id": "later"}], [[0.0, 0.0, 1.0]])
    assert vr.retrieve("fish", 1)[0]["id"] == "later"  # the store is shared
    with pytest.raises(TypeError, match="^embeddings must be FunctionEmbeddings, OpenAIEmbeddings, .* or CachedEmbeddings$"):
        R.VectorRetriever(E.RetryingEmbeddings(emb), store)
    with pytest.raises(TypeError, match="^embeddings must be"):
        R.VectorRetriever(store, 5)
    with pytest.raises(TypeError, match="^store must be MemoryVectorStore, HnswVectorStore, .* or WeaviateVectorStore$"):
        R.VectorRetriever(emb, emb)
    with pytest.raises(TypeError, match="argument 'k'"):
        vr.retrieve("q", 2.0)
    with pytest.raises(OverflowError):
        vr.retrieve("q", -1)
    with pytest.raises(TypeError, match="argument 'query'"):
        vr.retrieve(5, -1)
    with pytest.raises(TypeError):
        vr.retrieve("q")


def test_vector_retriever_passes_provider_errors_unchanged():
    def broken(texts):
        raise RuntimeError("no vectors today")

    vr = R.VectorRetriever(E.FunctionEmbeddings(broken, 2), R.MemoryVectorStore())
    with pytest.raises(RuntimeError) as info:
        vr.retrieve("q", 1)
    assert "no vectors today" in str(info.value)
    assert not str(info.value).startswith("VectorRetriever")


# ---- fusion ----


def fusion_children():
    vr, _, _ = dense(["cat", "dog", "cat fish"])
    bm = R.Bm25Index()
    bm.add([{"content": "cat", "id": "v0"}, {"content": "fish food", "id": "b1"}])
    return vr, bm


def test_hybrid_fuses_and_sees_later_adds():
    vr, bm = fusion_children()
    h = R.HybridRetriever([vr, bm])
    assert repr(h) == "HybridRetriever(children=2, rrf_k=60)"
    assert repr(R.HybridRetriever([vr, bm], rrf_k=0.5)) == "HybridRetriever(children=2, rrf_k=0.5)"
    hits = h.retrieve("cat", 2)
    assert hits[0]["id"] == "v0"
    assert hits[0]["score"] == pytest.approx(2 / 61)
    bm.add([{"content": "zebra", "id": "z"}])
    assert [x["id"] for x in h.retrieve("zebra", 3)] == ["z"] or "z" in [x["id"] for x in h.retrieve("zebra", 5)]
    twice = R.HybridRetriever([bm, bm], rrf_k=10)
    [z] = [x for x in twice.retrieve("zebra", 5) if x["id"] == "z"]
    assert z["score"] == pytest.approx(2 / 11)


@pytest.mark.parametrize(
    "cls, children, exc, text",
    [
        (R.HybridRetriever, [], ValueError, "HybridRetriever needs at least 2 children"),
        (R.HybridRetriever, ["x"], ValueError, "HybridRetriever needs at least 2 children"),
        (R.HybridRetriever, ["bm", "x"], TypeError, "each child must be VectorRetriever, RerankingRetriever, or Bm25Index"),
        (R.HybridRetriever, ["bm", "hybrid"], TypeError, "each child must be VectorRetriever, RerankingRetriever, or Bm25Index"),
        (R.EnsembleRetriever, ["x"], ValueError, "EnsembleRetriever needs at least 2 children"),
        (R.EnsembleRetriever, ["bm", "x"], TypeError, "each child must be VectorRetriever, RerankingRetriever, Bm25Index, or HybridRetriever"),
        (R.EnsembleRetriever, ["bm", "race"], TypeError, "each child must be VectorRetriever, RerankingRetriever, Bm25Index, or HybridRetriever"),
        (R.RaceRetriever, [], ValueError, "RaceRetriever needs at least one child"),
    ],
)
def test_fusion_constructor_errors(cls, children, exc, text):
    vr, bm = fusion_children()
    named = {"bm": bm, "hybrid": R.HybridRetriever([vr, bm]), "race": R.RaceRetriever([bm])}
    with pytest.raises(exc) as info:
        cls([named.get(c, c) for c in children])
    assert str(info.value) == text


def test_fusion_argument_conversions():
    vr, bm = fusion_children()
    for cls in (R.HybridRetriever, R.EnsembleRetriever, R.RaceRetriever):
        with pytest.raises(TypeError, match="argument 'children'"):
            cls((vr, bm))
    with pytest.raises(TypeError, match="argument 'rrf_k'"):
        R.HybridRetriever([vr, bm], rrf_k=None)
    with pytest.raises(OverflowError):
        R.HybridRetriever([vr, bm], per_child_k=-1)
    with pytest.raises(TypeError, match="argument 'per_child_k'"):
        R.EnsembleRetriever([vr, bm], per_child_k=2.5)
    with pytest.raises(TypeError, match="argument 'weights'"):
        R.EnsembleRetriever([vr, bm], weights="ab")
    with pytest.raises(ValueError) as info:
        R.EnsembleRetriever([vr, bm], weights=[1.0])
    assert str(info.value) == "invalid input: EnsembleRetriever: children (2) and weights (1) length mismatch"
    with pytest.raises(TypeError, match="each child"):
        R.EnsembleRetriever([vr, "x"], weights=[1.0])  # a wrong child comes before the weights


def test_ensemble_scores_and_repr():
    vr, bm = fusion_children()
    e = R.EnsembleRetriever([vr, bm])
    assert repr(e) == "EnsembleRetriever(children=2, rrf_k=60)"
    assert repr(R.EnsembleRetriever([vr, bm], rrf_k=10.5)) == "EnsembleRetriever(children=2, rrf_k=10.5)"
    top = e.retrieve("cat", 1)
    assert top[0]["id"] == "v0" and top[0]["score"] == pytest.approx(2 / 61)
    assert e.retrieve("cat", 0) == []
    w = R.EnsembleRetriever([vr, bm], weights=[0.0, 1.0], per_child_k=None)
    assert [h["id"] for h in w.retrieve("fish", 5)] == ["b1"]


def test_race_nests_and_reports_children():
    vr, bm = fusion_children()
    inner = R.RaceRetriever([bm])
    race = R.RaceRetriever([vr, bm, inner])
    assert repr(race) == "RaceRetriever(children=3)"
    assert len(race.retrieve("cat", 3)) >= 1
    with pytest.raises(TypeError) as info:
        R.RaceRetriever([bm, "x"])
    assert str(info.value) == (
        "retriever must be VectorRetriever, Bm25Index, RerankingRetriever, HybridRetriever, EnsembleRetriever, "
        "ParentDocumentRetriever, MultiVectorRetriever, or RaceRetriever"
    )

    def broken(texts):
        raise RuntimeError("down")

    bad = R.VectorRetriever(E.FunctionEmbeddings(broken, 2), R.MemoryVectorStore())
    with pytest.raises(RuntimeError) as one:
        R.RaceRetriever([bad]).retrieve("q", 1)
    assert "inners failed" not in str(one.value)
    with pytest.raises(RuntimeError) as both:
        R.RaceRetriever([bad, bad]).retrieve("q", 1)
    lines = str(both.value).split("\n")
    assert lines[0] == "other: RaceRetriever: all 2 inners failed:"
    assert len(lines) == 3 and all(l.startswith("  - ") for l in lines[1:])


def test_reranking_retriever_refuses_other_bases():
    vr, bm = fusion_children()
    for base in (bm, R.HybridRetriever([vr, bm])):
        with pytest.raises(TypeError, match="argument 'base'.*VectorRetriever"):
            R.RerankingRetriever(base, None)
    with pytest.raises(OverflowError):
        R.RerankingRetriever(vr, vr, over_fetch_k=-1)
    with pytest.raises(TypeError, match="argument 'over_fetch_k'"):
        R.RerankingRetriever(vr, "nope", over_fetch_k=2.5)
    with pytest.raises(TypeError) as info:
        R.RerankingRetriever(vr, vr)
    assert str(info.value) == "reranker must be CohereReranker, VoyageReranker, JinaReranker, or EnsembleReranker"
