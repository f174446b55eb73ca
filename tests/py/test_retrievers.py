import math
import random
import struct
import threading

import pytest
from rank_bm25 import BM25Okapi
from array_layouts import unaligned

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


# ---- ParentDocumentRetriever ----

from quorvane import splitters as S  # noqa: E402

UUID_RE = r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"


def counting_embeddings(short_by=0):
    calls = []

    def embed(texts):
        calls.append(list(texts))
        rows = [[float(t.count("a")), float(t.count("b")), 1.0] for t in texts]
        return rows[: len(rows) - short_by]

    return E.FunctionEmbeddings(embed, 3), calls


def parent_retriever(short_by=0, factor=4):
    emb, calls = counting_embeddings(short_by)
    store, parents = R.MemoryVectorStore(), R.MemoryDocStore()
    pdr = R.ParentDocumentRetriever(S.RecursiveCharacterSplitter(12, 0), store, emb, parents, factor)
    return pdr, store, parents, calls


def test_parent_document_retriever_indexes_and_returns_parents():
    pdr, store, parents, calls = parent_retriever()
    assert pdr.index_documents([]) == [] and calls == []
    text = "aaaa aaaa aa\nbbbb bbbb bb\nzzzz"
    ids = pdr.index_documents(
        [{"content": text, "id": "p1", "metadata": {"lang": "en"}}, {"content": "bbb ab"}, {"content": "   "}]
    )
    assert ids[0] == "p1" and len(ids) == 3
    import re

    assert re.match(UUID_RE, ids[1]) and re.match(UUID_RE, ids[2]) and ids[1] != ids[2]
    assert len(calls) == 1  # every child embedded in one batch
    assert len(parents) == 3 and len(store) == len(calls[0])
    [hit] = pdr.retrieve("aaaaaaaa", 1)
    assert hit == {"content": text, "id": "p1", "metadata": {"lang": "en"}}
    assert [h["id"] for h in pdr.retrieve("bbbb")] == ["p1", ids[1]] or len(pdr.retrieve("bbbb")) == 2
    assert pdr.retrieve("a", 0) == []
    children = store.similarity_search([1.0, 0.0, 1.0], 50)
    assert all(c["metadata"]["__parent_id"] in ids for c in children)


def test_parent_document_retriever_count_mismatch_keeps_parents():
    pdr, store, parents, _ = parent_retriever(short_by=1)
    text = "aaaa aaaa aa\nbbbb bbbb bb\ncccc"
    n = len(S.RecursiveCharacterSplitter(12, 0).split_text(text))
    with pytest.raises(RuntimeError) as info:
        pdr.index_documents([{"content": text, "id": "p"}])
    assert str(info.value) == f"other: embed_documents returned {n - 1} embeddings for {n} children"
    assert len(parents) == 1 and len(store) == 0


def test_parent_document_retriever_argument_order():
    emb, _ = counting_embeddings()
    split, store, parents = S.RecursiveCharacterSplitter(10, 0), R.MemoryVectorStore(), R.MemoryDocStore()
    with pytest.raises(TypeError, match="argument 'parent_store'"):
        R.ParentDocumentRetriever("x", "y", emb, {})
    with pytest.raises(TypeError) as info:
        R.ParentDocumentRetriever("x", "y", emb, parents)
    assert str(info.value) == "child_splitter must be one of RecursiveCharacterSplitter, MarkdownHeaderSplitter, HtmlHeaderSplitter"
    with pytest.raises(TypeError, match="^vector_store must be MemoryVectorStore / HnswVectorStore /"):
        R.ParentDocumentRetriever(split, emb, emb, parents)
    with pytest.raises(TypeError, match="^embeddings must be a quorvane Embeddings type$"):
        R.ParentDocumentRetriever(split, store, E.RetryingEmbeddings(emb), parents)
    with pytest.raises(OverflowError):
        R.ParentDocumentRetriever(split, store, emb, parents, -1)
    pdr = R.ParentDocumentRetriever(split, store, emb, parents, 0)
    with pytest.raises(ValueError, match="doc must be dict"):
        pdr.index_documents(["bare"])
    # A parent document retriever is a general retriever: race and fusion accept it.
    assert repr(R.RaceRetriever([pdr])) == "RaceRetriever(children=1)"


# ---- MultiVectorRetriever ----


def test_multi_vector_retriever():
    emb, calls = counting_embeddings()
    store, parents = R.MemoryVectorStore(), R.MemoryDocStore()
    mv = R.MultiVectorRetriever(store, emb, parents, child_k_factor=0)
    assert repr(mv) == "MultiVectorRetriever(child_k_factor=1)"
    assert repr(R.MultiVectorRetriever(store, emb, parents)) == "MultiVectorRetriever(child_k_factor=4)"
    assert mv.index([]) == [] and calls == []
    ids = mv.index(
        [
            {"parent": "the whole story", "perspectives": ["", "   ", " aaa "]},
            {"parent": {"content": "other", "id": "p1", "metadata": {"m": 2}}, "perspectives": ["bbb", "bb"]},
        ]
    )
    import re

    assert re.match(UUID_RE, ids[0]) and ids[1] == "p1"
    assert calls == [[" aaa ", "bbb", "bb"]]
    assert len(parents) == 2 and len(store) == 3
    assert [h["id"] for h in mv.retrieve("bbbb")] == ["p1", ids[0]]
    assert mv.retrieve("bbbb", 1) == [{"content": "other", "id": "p1", "metadata": {"m": "2"}}]
    assert mv.retrieve("x", 0) == []


@pytest.mark.parametrize(
    "items, exc, text",
    [
        ([("a", [])], ValueError, "each item must be a dict {parent, perspectives}"),
        ([{"parent": 5, "perspectives": []}], TypeError, "parent must be a str or doc dict"),
        ([{"parent": "x"}], ValueError, "missing 'perspectives' key"),
        ([{"perspectives": []}], ValueError, "missing 'parent' key"),
        ([{"parent": "x", "perspectives": "q"}], ValueError, "'perspectives' must be a list of str"),
        ([{"parent": {"id": "x"}, "perspectives": []}], ValueError, "missing 'content'"),
    ],
)
def test_multi_vector_item_errors(items, exc, text):
    emb, calls = counting_embeddings()
    parents = R.MemoryDocStore()
    mv = R.MultiVectorRetriever(R.MemoryVectorStore(), emb, parents)
    with pytest.raises(exc) as info:
        mv.index(items)
    assert str(info.value) == text
    assert len(parents) == 0 and calls == []


def test_multi_vector_constructor_errors():
    emb, _ = counting_embeddings()
    with pytest.raises(TypeError, match="argument 'parent_store'"):
        R.MultiVectorRetriever("x", "y", {})
    with pytest.raises(TypeError, match="^vector_store must be MemoryVectorStore / "):
        R.MultiVectorRetriever(emb, emb, R.MemoryDocStore())
    with pytest.raises(TypeError, match="^expected a quorvane embeddings class"):
        R.MultiVectorRetriever(R.MemoryVectorStore(), "e", R.MemoryDocStore())


# ---- TimeWeightedRetriever ----


def test_time_weighted_retriever():
    emb = axis_embeddings(["cat", "dog"])
    store = R.MemoryVectorStore()
    tw = R.TimeWeightedRetriever(emb, store)
    assert tw.access_log() == [] and tw.retrieve("cat") == [] and tw.access_log() == []
    ids = tw.add_documents([{"content": "cat", "id": "b"}, {"content": "dog", "id": "a"}], [[1.0, 0.0], [0.0, 1.0]])
    assert ids == ["b", "a"]
    log = tw.access_log()
    assert [e["id"] for e in log] == ["a", "b"] and list(log[0]) == ["id", "last_accessed_ms"]
    assert log[0]["last_accessed_ms"] == log[1]["last_accessed_ms"] > 1.7e12
    [top] = tw.retrieve("cat", 1)
    assert top["id"] == "b" and top["score"] == pytest.approx(2.0, abs=1e-3)
    with pytest.raises(RuntimeError, match="len mismatch"):
        tw.add_documents([{"content": "x"}, {"content": "y"}], [[1.0, 0.0]])
    with pytest.raises(TypeError, match="argument 'docs'"):
        tw.add_documents(({"content": "x"},), [])
    generated = tw.add_documents([{"content": "fish"}], [[0.5, 0.5]])
    assert len(generated) == 1 and generated[0] in [e["id"] for e in tw.access_log()]


def test_time_weighted_constructor_order():
    emb = axis_embeddings(["cat"])
    with pytest.raises(TypeError, match="argument 'decay_rate'"):
        R.TimeWeightedRetriever("e", "s", decay_rate="x")
    with pytest.raises(OverflowError):
        R.TimeWeightedRetriever(emb, R.MemoryVectorStore(), over_fetch_factor=-1)
    with pytest.raises(TypeError, match="argument 'over_fetch_factor'"):
        R.TimeWeightedRetriever(emb, R.MemoryVectorStore(), over_fetch_factor=2.5)
    with pytest.raises(TypeError, match="^embeddings must be a quorvane Embeddings type$"):
        R.TimeWeightedRetriever(E.FallbackEmbeddings([emb]), "s")
    with pytest.raises(TypeError, match="^store must be a quorvane VectorStore type$"):
        R.TimeWeightedRetriever(emb, "s")
    R.TimeWeightedRetriever(emb, R.MemoryVectorStore(), decay_rate=-0.5, over_fetch_factor=0)


# ---- MMR and the transformer functions ----


def test_mmr_select_and_retriever():
    docs = [{"content": f"d{i}"} for i in range(3)]
    vecs = [[1.0, 0.0], [1.0, 0.0], [0.6, 0.8]]
    assert [d["content"] for d in R.mmr_select([1.0, 0.0], docs, vecs, 2, 0.3)] == ["d0", "d2"]
    assert [d["content"] for d in R.mmr_select([1.0, 0.0], docs, vecs, 2, lambda_mult=1.0)] == ["d0", "d1"]
    out = R.mmr_select([1.0, 0.0], docs, vecs, 5)
    assert len(out) == 3 and all("score" not in d for d in out)
    assert R.mmr_select([1.0, 0.0], [], [], 3) == []
    with pytest.raises(ValueError, match="candidates and candidate_embeddings must be same length"):
        R.mmr_select([1.0], docs, vecs[:2], 0)
    with pytest.raises(TypeError, match="argument 'candidates'"):
        R.mmr_select([1.0], tuple(docs), vecs, 1)

    bm = R.Bm25Index()
    bm.add([{"content": "cat cat", "id": "a"}, {"content": "cat", "id": "b"}, {"content": "cat dog", "id": "c"}])
    mmr = R.MaxMarginalRelevanceRetriever(bm, axis_embeddings(["cat", "dog"]))
    assert repr(mmr) == "MaxMarginalRelevanceRetriever(fetch_k=20, lambda_mult=0.5)"
    assert repr(R.MaxMarginalRelevanceRetriever(bm, axis_embeddings(["cat"]), 0, 2.0)) == (
        "MaxMarginalRelevanceRetriever(fetch_k=1, lambda_mult=1)"
    )
    picked = R.MaxMarginalRelevanceRetriever(bm, axis_embeddings(["cat", "dog"]), lambda_mult=0.3).retrieve("cat", 2)
    assert [p["id"] for p in picked] == ["a", "c"] and all("score" in p for p in picked)
    assert mmr.retrieve("cat", 0) == []
    for base in (R.EnsembleRetriever([bm, bm]), mmr):
        with pytest.raises(TypeError) as info:
            R.MaxMarginalRelevanceRetriever(base, axis_embeddings(["cat"]))
        assert str(info.value) == "base must be a quorvane Retriever"
    wrapped = E.FallbackEmbeddings([axis_embeddings(["cat"])])
    R.MaxMarginalRelevanceRetriever(bm, wrapped)  # wrappers are accepted here


def _f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def _reference_mmr(query, vecs, k, lam):
    """The selection rule with f32 rounding after every operation. Integer
    components keep every sum exact, so the scores match bit for bit and
    ties are real ties."""
    lam = _f32(min(max(lam, 0.0), 1.0))

    def cos(a, b):
        dot, na, nb = sum(x * y for x, y in zip(a, b)), sum(x * x for x in a), sum(y * y for y in b)
        if na == 0 or nb == 0:
            return 0.0
        return _f32(dot / _f32(_f32(math.sqrt(na)) * _f32(math.sqrt(nb))))

    remaining = [i for i, v in enumerate(vecs) if len(v) == len(query)]
    rel = {i: cos(query, vecs[i]) for i in remaining}
    red = {}  # the largest similarity to a selected candidate, once there is one
    selected = []
    while len(selected) < min(k, len(vecs)) and remaining:
        if selected:
            for i in remaining:
                c = cos(vecs[i], vecs[selected[-1]])
                red[i] = max(red.get(i, c), c)
        best = None
        for i in remaining:
            score = _f32(_f32(lam * rel[i]) - _f32(_f32(1.0 - lam) * red.get(i, 0.0)))
            if best is None or score > best[0]:
                best = (score, i)
        selected.append(best[1])
        remaining.remove(best[1])
    return selected


@pytest.mark.parametrize("seed,lam", [(0, 0.5), (1, 0.3), (2, 0.0), (3, 1.0), (4, 0.7)])
def test_mmr_select_matches_the_rule_bit_for_bit(seed, lam):
    # Hundreds of candidates, so the parallel passes split them among threads;
    # copies and zero rows make exact ties that must go to the lowest index.
    rng = random.Random(seed)
    dim = 16
    base = [[float(rng.randint(-2, 2)) for _ in range(dim)] for _ in range(200)]
    vecs = base + [list(v) for v in rng.sample(base, 80)] + [[0.0] * dim] * 10 + [[1.0] * (dim - 1)] * 10
    rng.shuffle(vecs)
    query = [float(rng.randint(-2, 2)) for _ in range(dim)]
    docs = [{"content": str(i)} for i in range(len(vecs))]
    picked = [int(d["content"]) for d in R.mmr_select(query, docs, vecs, 40, lam)]
    assert picked == _reference_mmr(query, vecs, 40, lam)


MATRIX_LAYOUTS = [
    # (the candidates' matrix as passed, from the same f32 rows): read whole,
    # or row by row where the layout asks for it.
    lambda np, m: m,
    lambda np, m: m.astype(np.float64),
    lambda np, m: np.asfortranarray(m),
    lambda np, m: m.astype(np.int64),
    lambda np, m: m.astype(">f4"),
    lambda np, m: list(m),
    lambda np, m: m.tolist(),
    lambda np, m: np.repeat(m, 2, axis=1)[:, ::2],
    lambda np, m: unaligned(np, m),
    lambda np, m: unaligned(np, m.astype(np.float64)),
]


@pytest.mark.parametrize("layout", MATRIX_LAYOUTS)
def test_mmr_select_reads_every_matrix_layout_alike(layout):
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(5)
    m = rng.integers(-3, 4, size=(150, 12)).astype(np.float32)
    q = rng.integers(-3, 4, size=12).astype(np.float32)
    docs = [{"content": str(i)} for i in range(len(m))]
    want = _reference_mmr(q.tolist(), m.tolist(), 25, 0.5)
    for query in (q, unaligned(np, q)):
        assert [int(d["content"]) for d in R.mmr_select(query, docs, layout(np, m), 25, 0.5)] == want


def test_mmr_select_refuses_what_it_cannot_read_as_rows():
    np = pytest.importorskip("numpy")
    docs = [{"content": "a"}, {"content": "b"}]
    # A 2-D memoryview has no row iteration: still refused, not read whole.
    with pytest.raises(NotImplementedError):
        R.mmr_select([1.0, 0.0], docs, memoryview(np.eye(2, dtype=np.float32)), 1)
    with pytest.raises(ValueError, match="same length"):
        R.mmr_select([1.0, 0.0], docs, np.eye(3, dtype=np.float32), 1)


def test_long_context_reorder_and_redundant_filter():
    docs = [{"content": c, "score": 1.0} for c in "abcde"]
    assert [d["content"] for d in R.long_context_reorder(docs)] == list("acedb")
    assert all("score" not in d for d in R.long_context_reorder(docs))
    assert R.long_context_reorder([]) == []
    with pytest.raises(TypeError, match="argument 'docs'"):
        R.long_context_reorder(tuple(docs))
    two = [{"content": "x"}, {"content": "y"}]
    assert len(R.embedding_redundant_filter(two, [[1, 0], [1, 0]])) == 1
    assert len(R.embedding_redundant_filter(two, [[1, 2, 3], [1, 2, 3]], 1.0)) == 2
    assert len(R.embedding_redundant_filter(two, [[1, 0], [0, 1]], 0.0)) == 1
    assert len(R.embedding_redundant_filter(two, [[1, 0], [1, 0]], float("nan"))) == 2
    assert R.embedding_redundant_filter([], []) == []
    with pytest.raises(ValueError, match="candidates and embeddings must be same length"):
        R.embedding_redundant_filter(two, [[1.0]])
    with pytest.raises(TypeError, match="argument 'threshold'"):
        R.embedding_redundant_filter(two, [[1.0], [1.0]], None)
    with pytest.raises(TypeError, match="argument 'embeddings'"):
        R.embedding_redundant_filter(two, "ab")


@pytest.mark.parametrize("seed", range(3))
def test_transformers_fuzz(seed):
    rng = random.Random(seed)
    for _ in range(50):
        n = rng.randint(0, 12)
        docs = [{"content": str(i)} for i in range(n)]
        vecs = [[rng.choice([0.0, 1.0, -1.0, rng.random()]) for _ in range(rng.choice([2, 2, 3]))] for _ in range(n)]
        kept = R.embedding_redundant_filter(docs, vecs, rng.uniform(-1, 1))
        assert [int(d["content"]) for d in kept] == sorted(int(d["content"]) for d in kept)
        picked = R.mmr_select([1.0, 0.5], docs, vecs, rng.randint(0, 15), rng.uniform(-1, 2))
        assert len({d["content"] for d in picked}) == len(picked)
        assert all(len(vecs[int(d["content"])]) == 2 for d in picked)
        assert sorted(d["content"] for d in R.long_context_reorder(docs)) == sorted(d["content"] for d in docs)


@pytest.mark.parametrize("seed", range(4))
def test_bm25_fuzz_untrusted_text(seed):
    rng = random.Random(seed)
    alphabet = "abcXYZ 09_.,:'-\t\n" + "\u00e9\u03a3\u03c3\u4e2d\u6587\U0001f600\u0301\u200d\ufeff\u0130"
    index = R.Bm25Index()
    texts = ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 40))) for _ in range(60)]
    index.add([{"content": t} for t in texts])
    assert len(index) == 60
    for _ in range(40):
        q = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 12)))
        hits = index.search(q, rng.randint(0, 70))
        assert len({h["id"] for h in hits}) == len(hits)
        assert all(h["score"] > 0 and math.isfinite(h["score"]) for h in hits)
        assert [h["score"] for h in hits] == sorted((h["score"] for h in hits), reverse=True)
