"""Awaitable twins of the vector stores, retrievers, rerankers, loaders and
evaluations: each awaited call gives what its sync method gives, raises what
it raises, many run at once on one loop, and a cancelled one stops."""
import asyncio
import base64
import itertools
import json
import threading
import time

import pytest

from quorvane import embeddings as E
from quorvane import evaluators as EV
from quorvane import loaders as L
from quorvane import memory as M
from quorvane import providers as P
from quorvane import retrieval as R
from quorvane import splitters as S
from fakes import cohere_fake
from fakes import openai_fake as F
from fakes.fake_http import FakeServer, Reply
from fakes.jira_fake import JiraFake, adf_doc
from fakes.qdrant_fake import QdrantFake
from fakes.weaviate_fake import WeaviateFake

_names = (f"aw{n:04d}" for n in itertools.count())

WORDS = ["alpha", "beta", "gamma", "delta", "pump", "valve", "reset", "voltage"]


def embed_text(text):
    """A deterministic bag-of-words vector over WORDS."""
    low = text.lower()
    return [float(low.count(w)) + 0.01 * (i + 1) for i, w in enumerate(WORDS)]


def embeddings():
    return E.FunctionEmbeddings(lambda texts: [embed_text(t) for t in texts], len(WORDS))


DOCS = [{"content": "alpha pump reset", "id": "d1", "metadata": {"lang": "en"}},
        {"content": "beta valve voltage", "id": "d2", "metadata": {"lang": "de"}},
        {"content": "gamma pump voltage", "id": "d3", "metadata": {"lang": "en"}},
        {"content": "delta reset valve", "id": "d4", "metadata": {"lang": "en"}}]


def stocked(store):
    store.add([dict(d) for d in DOCS], [embed_text(d["content"]) for d in DOCS])
    return store


def run(coro):
    return asyncio.run(coro)


def outcome(fn):
    """("ok", value) or ("err", type, text) of calling fn()."""
    try:
        return ("ok", fn())
    except Exception as e:  # noqa: BLE001 - the outcome is compared
        return ("err", type(e), str(e))


async def aoutcome(fn):
    try:
        return ("ok", await fn())
    except Exception as e:  # noqa: BLE001
        return ("err", type(e), str(e))


def same_both_ways(make, name, args=(), kwargs=None, normalize=lambda v: v):
    """The sync method on one fresh object and its twin on another agree."""
    kwargs = kwargs or {}
    sync_obj = make()
    want = outcome(lambda: getattr(sync_obj, name)(*args, **kwargs))
    twin_obj = make()

    async def main():
        return await aoutcome(lambda: getattr(twin_obj, "a" + name)(*args, **kwargs))

    got = run(main())
    if want[0] == "ok" and got[0] == "ok":
        assert normalize(got[1]) == normalize(want[1])
    else:
        assert got == want
    return got


# ---- chat and rerank fakes ----------------------------------------------------------------------------------

class Chat:
    """An OpenAI chat fake answering `answer(user_text)`."""

    def __init__(self, answer):
        self.srv = FakeServer()
        self.srv.route("POST", "/v1/chat/completions",
                       handler=lambda req: F.chat_completion(content=answer(req.json()["messages"][-1]["content"])))
        self.llm = P.OpenAIChat("sk-test", "gpt-test", base_url=self.srv.url("/v1"))


@pytest.fixture(scope="module")
def chat():
    def answer(text):
        if "JSON" in text or "attributes" in text.lower():
            return json.dumps({"query": "pump", "filter": {"lang": "en"}})
        if "Score" in text or "score" in text:
            return json.dumps({"score": 0.75, "reasoning": "close"})
        return "pump reset\nvalve voltage"
    c = Chat(answer)
    yield c
    c.srv.close()


@pytest.fixture(scope="module")
def rerank_srv():
    with FakeServer() as srv:
        srv.route("POST", "/v2/rerank", handler=lambda req: Reply(**cohere_fake.rerank(
            [[i, 1.0 - 0.1 * i] for i in range(len(req.json()["documents"]))][::-1])))
        yield srv


# ---- the twins agree with their sync methods ----------------------------------------------------------------

def memory_store():
    return stocked(R.MemoryVectorStore())


def hnsw_store():
    return stocked(R.HnswVectorStore())


def bm25_index():
    index = R.Bm25Index()
    index.add([dict(d) for d in DOCS])
    return index


def vector_retriever():
    return R.VectorRetriever(embeddings(), memory_store())


def parent_retriever():
    r = R.ParentDocumentRetriever(S.RecursiveCharacterSplitter(chunk_size=12, chunk_overlap=0), R.MemoryVectorStore(),
                                  embeddings(), R.MemoryDocStore())
    r.index_documents([dict(d) for d in DOCS])
    return r


def multi_retriever():
    r = R.MultiVectorRetriever(R.MemoryVectorStore(), embeddings(), R.MemoryDocStore())
    r.index([{"parent": d, "perspectives": [d["content"], d["content"].split()[0]]} for d in DOCS])
    return r


def time_retriever():
    r = R.TimeWeightedRetriever(embeddings(), R.MemoryVectorStore(), decay_rate=0.0)
    r.add_documents([dict(d) for d in DOCS], [embed_text(d["content"]) for d in DOCS])
    return r


def no_scores(docs):
    """Time-weighted scores move with the clock; the order and texts do not."""
    return [(d["id"], d["content"]) for d in docs]


STORE_CASES = [
    ("memory-add", memory_store, "add", ([{"content": "x", "id": "n1"}], [[1.0] * 8]), {}),
    ("memory-add-bad", memory_store, "add", ([{"content": "x"}], []), {}),
    ("memory-add-malformed", memory_store, "add", ([{"nope": 1}], [[1.0] * 8]), {}),
    ("memory-search", memory_store, "similarity_search", (embed_text("pump"),), {"k": 3}),
    ("memory-search-filter", memory_store, "similarity_search", (embed_text("pump"),), {"k": 3,
                                                                                         "filter": {"lang": "en"}}),
    ("memory-search-bad-k", memory_store, "similarity_search", (embed_text("pump"),), {"k": -1}),
    ("memory-search-missing", memory_store, "similarity_search", (), {}),
    ("memory-delete", memory_store, "delete", (["d1", "zz"],), {}),
    ("memory-delete-str", memory_store, "delete", ("d1",), {}),
    ("hnsw-search", hnsw_store, "similarity_search", (embed_text("alpha reset"),), {"k": 2}),
    ("hnsw-add", hnsw_store, "add", ([{"content": "x", "id": "n1"}], [[1.0] * 8]), {}),
    ("hnsw-delete", hnsw_store, "delete", (["d2"],), {}),
    ("bm25-search", lambda: bm25_index(), "search", ("pump reset", 3), {}),
    ("bm25-search-no-k", lambda: bm25_index(), "search", ("pump",), {}),
    ("bm25-add", lambda: bm25_index(), "add", ([{"content": "more pump"}],), {}),
    ("bm25-add-malformed", lambda: bm25_index(), "add", ([{"nope": 1}],), {}),
]


@pytest.mark.parametrize("make,name,args,kwargs", [c[1:] for c in STORE_CASES], ids=[c[0] for c in STORE_CASES])
def test_store_twins_agree(make, name, args, kwargs):
    same_both_ways(make, name, args, kwargs)


def test_store_twin_writes_like_sync():
    sync_store, twin_store = R.MemoryVectorStore(), R.MemoryVectorStore()
    rows = [embed_text(d["content"]) for d in DOCS]
    sync_store.add([dict(d) for d in DOCS], rows)
    sync_store.delete(["d2"])

    async def main():
        await twin_store.aadd([dict(d) for d in DOCS], rows)
        await twin_store.adelete(["d2"])

    run(main())
    q = embed_text("valve")
    assert len(twin_store) == len(sync_store) == 3
    assert twin_store.similarity_search(q, k=4) == sync_store.similarity_search(q, k=4)


RETRIEVER_CASES = [
    ("vector", vector_retriever, ("pump voltage", 2), {}, None),
    ("vector-k-missing", vector_retriever, ("pump",), {}, None),
    ("vector-bad-query", vector_retriever, (3, 2), {}, None),
    ("hybrid", lambda: R.HybridRetriever([vector_retriever(), vector_retriever()]), ("reset", 3), {}, None),
    ("ensemble", lambda: R.EnsembleRetriever([vector_retriever(), vector_retriever()], weights=[0.7, 0.3]),
     ("valve", 2), {}, None),
    ("race", lambda: R.RaceRetriever([vector_retriever(), vector_retriever()]), ("valve", 2), {}, None),
    ("parent", parent_retriever, ("pump",), {"k": 2}, None),
    ("multi-vector", multi_retriever, ("gamma",), {}, None),
    ("time-weighted", time_retriever, ("reset",), {"k": 2}, no_scores),
    ("mmr", lambda: R.MaxMarginalRelevanceRetriever(vector_retriever(), embeddings(), fetch_k=4),
     ("pump",), {"k": 2}, None),
]


@pytest.mark.parametrize("make,args,kwargs,normalize", [c[1:] for c in RETRIEVER_CASES],
                         ids=[c[0] for c in RETRIEVER_CASES])
def test_retrieve_twins_agree(make, args, kwargs, normalize):
    same_both_ways(make, "retrieve", args, kwargs, normalize or (lambda v: v))


def test_reranking_and_llm_retrievers_agree(chat, rerank_srv):
    reranker = lambda: R.CohereReranker("k", base_url=rerank_srv.url(""))  # noqa: E731
    cases = [
        (lambda: R.RerankingRetriever(vector_retriever(), reranker()), "retrieve", ("pump", 2)),
        (reranker, "rerank", ("pump", [dict(d) for d in DOCS], 2)),
        (reranker, "rerank", ("pump", [{"bad": 1}], 2)),
        (lambda: R.EnsembleReranker([reranker(), reranker()]), "rerank", ("pump", [dict(d) for d in DOCS], 3)),
        (lambda: R.HydeRetriever(vector_retriever(), chat.llm), "retrieve", ("pump",)),
        (lambda: R.HydeRetriever(vector_retriever(), chat.llm), "generate_hypothetical", ("pump",)),
        (lambda: R.MultiQueryRetriever(vector_retriever(), chat.llm), "generate_queries", ("pump",)),
        (lambda: R.SelfQueryRetriever(embeddings(), memory_store(), chat.llm, "docs",
                                      [{"name": "lang", "description": "language", "type": "string"}]),
         "extract_query_and_filter", ("english pump",)),
        (lambda: R.SelfQueryRetriever(embeddings(), memory_store(), chat.llm, "docs",
                                      [{"name": "lang", "description": "language", "type": "string"}]),
         "retrieve", ("english pump",)),
        (lambda: R.ContextualCompressionRetriever(vector_retriever(), R.EmbeddingsFilterCompressor(embeddings(), 0.1)),
         "retrieve", ("pump",)),
    ]
    for make, name, args in cases:
        same_both_ways(make, name, args)
    # The variations' searches race, so which ties win differs from run to run.
    same_both_ways(lambda: R.MultiQueryRetriever(vector_retriever(), chat.llm), "retrieve", ("pump", 3),
                   normalize=lambda docs: [sorted(d) for d in docs])


def test_index_twins_agree():
    rows = [embed_text(d["content"]) for d in DOCS]
    same_both_ways(lambda: R.ParentDocumentRetriever(S.RecursiveCharacterSplitter(chunk_size=12, chunk_overlap=0),
                                                     R.MemoryVectorStore(), embeddings(), R.MemoryDocStore()),
                   "index_documents", ([dict(d) for d in DOCS],))
    same_both_ways(lambda: R.MultiVectorRetriever(R.MemoryVectorStore(), embeddings(), R.MemoryDocStore()), "index",
                   ([{"parent": d, "perspectives": [d["content"]]} for d in DOCS],))
    same_both_ways(lambda: R.MultiVectorRetriever(R.MemoryVectorStore(), embeddings(), R.MemoryDocStore()), "index",
                   ([{"perspectives": []}],))
    same_both_ways(lambda: R.TimeWeightedRetriever(embeddings(), R.MemoryVectorStore()), "add_documents",
                   ([dict(d) for d in DOCS], rows))


def test_module_function_twins_agree(chat, rerank_srv):
    reranker = R.CohereReranker("k", base_url=rerank_srv.url(""))
    calls = [
        (R.retrieve_concurrent, (vector_retriever(), ["pump", "valve", "reset"]), {"k": 2}),
        (R.retrieve_concurrent, ("not a retriever", ["pump"]), {}),
        (R.rerank_concurrent, (reranker, [("pump", [dict(d) for d in DOCS]), {"query": "x", "candidates": []}]),
         {"top_k": 2}),
        (R.evaluate_retrieval, (vector_retriever(), [{"query": "pump", "relevant_ids": ["d1", "d3"]}]), {"k": 2}),
        (R.evaluate_retrieval, (vector_retriever(), [{"relevant_ids": []}]), {}),
        (R.evaluate_generation, (chat.llm, [{"query": "q", "answer": "a", "contexts": ["c"]}]), {}),
        (EV.run_eval, ([{"input": "pump", "expected": "PUMP"}, {"input": "boom"}], lambda s: s.upper()
                       if s != "boom" else 1 / 0, [{"name": "exact_match"}, {"name": "jaccard"}]), {}),
        (EV.run_eval, ([{"nope": 1}], str, []), {}),
        (EV.synthesize_eval_cases, ([{"input": "a"}], chat.llm, 2), {}),
    ]
    for fn, args, kwargs in calls:
        twin = getattr(fn.__self__, "a" + fn.__name__)
        want = outcome(lambda: fn(*args, **kwargs))

        async def main():
            return await aoutcome(lambda: twin(*args, **kwargs))

        got = run(main())
        if want[0] == "ok" and fn is EV.run_eval:
            for case in got[1]["per_case"] + want[1]["per_case"]:
                case.pop("latency_ms", None)
        assert got == want, fn.__name__


def test_evaluator_method_twins_agree(chat):
    same_both_ways(lambda: EV.LlmJudge(chat.llm), "judge", ("a", "b"))
    same_both_ways(lambda: EV.LlmJudge(chat.llm), "judge_batch", ([("a", "b"), ("c", "d")],))
    same_both_ways(lambda: EV.LlmJudge(chat.llm), "judge", (1, "b"))
    same_both_ways(lambda: EV.PairwiseEvaluator(chat.llm), "compare", ("q", "l", "r"), {"randomize_order": False})


def test_vector_memory_twins_agree():
    def make():
        m = M.VectorStoreMemory(embeddings(), default_top_k=2)
        m.append({"role": "user", "content": "my pump needs a reset"})
        m.append({"role": "assistant", "content": "valve voltage is fine"})
        return m

    same_both_ways(make, "flush")
    same_both_ways(make, "retrieve_for", ("pump",))
    same_both_ways(make, "build_context", ("pump", {"role": "user", "content": "and now?"}), {"k": 1})
    same_both_ways(make, "build_context", ("pump", {"role": "nobody"}))


@pytest.fixture
def files(tmp_path):
    (tmp_path / "a.txt").write_text("hello pump")
    (tmp_path / "b.md").write_text("# Title\n\nbody")
    (tmp_path / "c.csv").write_text("name,text\nx,one\ny,two\n")
    (tmp_path / "d.jsonl").write_text('{"content": "one"}\n{"content": "two"}\n')
    (tmp_path / "e.json").write_text('{"items": [{"t": "a"}, {"t": "b"}]}')
    (tmp_path / "f.html").write_text("<html><title>T</title><body><p>para</p></body></html>")
    return tmp_path


LOADER_CASES = [
    ("text", lambda p: L.TextLoader(str(p / "a.txt"))),
    ("text-missing", lambda p: L.TextLoader(str(p / "missing.txt"))),
    ("markdown", lambda p: L.MarkdownLoader(str(p / "b.md"))),
    ("csv", lambda p: L.CsvLoader(str(p / "c.csv"), content_column="text")),
    ("csv-bad-column", lambda p: L.CsvLoader(str(p / "c.csv"), content_column="nope")),
    ("jsonl", lambda p: L.JsonLinesLoader(str(p / "d.jsonl"))),
    ("json", lambda p: L.JsonLoader(str(p / "e.json"), pointer="items", content_field="t")),
    ("html", lambda p: L.HtmlLoader(path=str(p / "f.html"))),
    ("directory", lambda p: L.DirectoryLoader(str(p), glob="*.txt")),
]


@pytest.mark.parametrize("make", [c[1] for c in LOADER_CASES], ids=[c[0] for c in LOADER_CASES])
def test_loader_twins_agree(files, make):
    same_both_ways(lambda: make(files), "load")


@pytest.mark.parametrize("make,name,args", [
    (lambda: L.HtmlToMarkdownTransformer(), "transform",
     ([{"content": "<h1>T</h1><p>body</p>", "id": "p1"}, {"content": "<ul><li>x</li></ul>"}],)),
    (lambda: L.HtmlToMarkdownTransformer(keep_metadata=False), "transform", ([{"nope": 1}],)),
], ids=["transform", "transform-malformed"])
def test_transformer_twin_agrees(make, name, args):
    same_both_ways(make, name, args)


@pytest.mark.parametrize("args", [("<h1>Title</h1><p>body</p>",), ("<nav>x</nav><p>y</p>", False), (3,)])
def test_html_to_markdown_twin_agrees(args):
    want = outcome(lambda: L.html_to_markdown(*args))

    async def main():
        return await aoutcome(lambda: L.ahtml_to_markdown(*args))

    assert run(main()) == want


def test_large_inputs_agree_on_the_pool():
    """Past the sizes done at once, the work is a blocking job: the pool's for a twin."""
    big = [{"content": f"pump {i} valve {i % 7}", "id": f"b{i}"} for i in range(10_050)]
    sync_index, twin_index = R.Bm25Index(), R.Bm25Index()
    sync_index.add([dict(d) for d in big])
    page = "<h1>T</h1>" + "<p>pump valve reset</p>" * 400

    async def main():
        await twin_index.aadd([dict(d) for d in big])
        return (await twin_index.asearch("valve 3", 5), await L.ahtml_to_markdown(page),
                await L.HtmlToMarkdownTransformer().atransform([{"content": page}]))

    hits, markdown, docs = run(main())
    assert hits == sync_index.search("valve 3", 5)
    assert markdown == L.html_to_markdown(page)
    assert docs == L.HtmlToMarkdownTransformer().transform([{"content": page}])


def test_loader_twin_refuses_arguments_as_load_does(files):
    loader = L.TextLoader(str(files / "a.txt"))
    want = outcome(lambda: loader.load(1))

    async def main():
        return await aoutcome(lambda: loader.aload(1))

    assert run(main()) == ("err", TypeError, "TextLoader.load() takes no arguments (1 given)")
    assert want == ("err", TypeError, "TextLoader.load() takes no arguments (1 given)")


def test_web_loader_and_load_concurrent_twins_agree(files):
    with FakeServer() as srv:
        srv.route("GET", "/page", body="<p>hi</p>", headers={"Content-Type": "text/html"})
        same_both_ways(lambda: L.WebLoader(srv.url("/page")), "load")
    loaders = [L.TextLoader(str(files / "a.txt")), L.TextLoader(str(files / "missing.txt")),
               L.CsvLoader(str(files / "c.csv"))]
    for kwargs in ({}, {"fail_fast": True}, {"max_concurrency": 1}):
        want = outcome(lambda: L.load_concurrent(loaders, **kwargs))

        async def main():
            return await aoutcome(lambda: L.aload_concurrent(loaders, **kwargs))

        assert run(main()) == want
    want = outcome(lambda: L.load_concurrent([object()]))

    async def refused():
        return await aoutcome(lambda: L.aload_concurrent([object()]))

    assert run(refused()) == want


def test_jira_loader_twin_agrees():
    auth = "Basic " + base64.b64encode(b"me@acme.com:tok").decode()
    with JiraFake(auth) as j:
        j.issues = [{"id": str(10000 + n), "key": f"ABC-{n}",
                     "fields": {"summary": f"S{n}", "description": adf_doc(f"text {n}")}} for n in range(120)]
        same_both_ways(lambda: L.JiraIssuesLoader(j.url(), "project = ABC", email="me@acme.com", api_token="tok"),
                       "load")
        same_both_ways(lambda: L.JiraIssuesLoader(j.url(), "project = ABC", email="me@acme.com", api_token="bad"),
                       "load")


# ---- the remote stores --------------------------------------------------------------------------------------

def remote_cases(qdrant_url, weaviate_url):
    def qdrant():
        return QdrantVectorStoreWithDocs(R.QdrantVectorStore(qdrant_url, "docs"))

    def weaviate():
        s = R.WeaviateVectorStore(weaviate_url, "Doc" + next(_names))
        s.ensure_class()
        return QdrantVectorStoreWithDocs(s)

    return [qdrant, weaviate]


def QdrantVectorStoreWithDocs(store):  # noqa: N802 - a maker of stocked stores
    stocked(store)
    return store


def test_remote_store_twins_agree():
    with QdrantFake() as q, WeaviateFake() as w:
        q.create("docs", len(WORDS))
        for make in remote_cases(q.url(), w.url()):
            store = make()
            sync_hits = store.similarity_search(embed_text("pump"), k=2)

            async def main():
                hits = await store.asimilarity_search(embed_text("pump"), k=2)
                ids = await store.aadd([{"content": "new pump", "id": "n9"}], [embed_text("new pump")])
                await store.adelete(ids)
                return hits, ids

            hits, ids = run(main())
            assert hits == sync_hits
            assert store.similarity_search(embed_text("pump"), k=2) == sync_hits
            assert len(ids) == 1
        same_both_ways(lambda: R.QdrantVectorStore(q.url(), "fresh" + next(_names)), "ensure_collection", (3,))
        same_both_ways(lambda: R.QdrantVectorStore(q.url(), "missing"), "similarity_search", ([1.0, 0.0],))
        same_both_ways(lambda: R.WeaviateVectorStore(w.url(), "Doc" + next(_names)), "ensure_class")


def test_chroma_twins_agree(chroma):
    store = stocked(R.ChromaVectorStore(chroma.url, next(_names)))
    want = store.similarity_search(embed_text("valve"), k=2, filter={"lang": "de"})

    async def main():
        return await store.asimilarity_search(embed_text("valve"), k=2, filter={"lang": "de"})

    assert run(main()) == want


def test_pgvector_twins_agree(pgvector):
    table = "aw_" + next(_names)

    async def main():
        store = await R.PgVectorStore.aconnect(pgvector.dsn(), table, len(WORDS))
        await store.aadd([dict(d) for d in DOCS], [embed_text(d["content"]) for d in DOCS])
        return store, await store.asimilarity_search(embed_text("pump"), k=2)

    store, hits = run(main())
    assert hits == store.similarity_search(embed_text("pump"), k=2)
    bad = "bad-name!"
    want = outcome(lambda: R.PgVectorStore.connect(pgvector.dsn(), bad, 3))

    async def refused():
        return await aoutcome(lambda: R.PgVectorStore.aconnect(pgvector.dsn(), bad, 3))

    assert want[0] == "err" and run(refused()) == want


# ---- many at once --------------------------------------------------------------------------------------------

def test_many_gathered_twins():
    store = memory_store()
    retriever = vector_retriever()
    q = embed_text("pump")
    want_hits = store.similarity_search(q, k=2)
    want_docs = retriever.retrieve("pump", 2)

    async def main():
        searches = [store.asimilarity_search(q, k=2) for _ in range(100)]
        retrieves = [retriever.aretrieve("pump", 2) for _ in range(100)]
        adds = [store.aadd([{"content": f"n{i}", "id": f"n{i}"}], [[0.0] * 7 + [1.0]]) for i in range(50)]
        return await asyncio.gather(*searches, *retrieves, *adds)

    out = run(main())
    assert out[:100] == [want_hits] * 100
    assert out[100:200] == [want_docs] * 100
    assert sorted(x[0] for x in out[200:]) == sorted(f"n{i}" for i in range(50))
    assert len(store) == len(DOCS) + 50


def test_many_gathered_loads(files):
    loader = L.TextLoader(str(files / "a.txt"))
    want = loader.load()

    async def main():
        return await asyncio.gather(*(loader.aload() for _ in range(100)))

    assert run(main()) == [want] * 100


# ---- cancellation --------------------------------------------------------------------------------------------

def wait_until(cond, bound=10.0):
    deadline = time.monotonic() + bound
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def slow_json_body():
    """A reply whose head comes at once and whose body trickles for a minute:
    only a client that hangs up ends it early."""
    return Reply(status=200, headers={"Content-Type": "application/json"}, chunks=[b" ", 0.05] * 1200)


def test_cancelled_remote_search_closes_its_connection():
    with FakeServer() as srv:
        srv.route("POST", "/collections/docs/points/search", slow_json_body())
        store = R.QdrantVectorStore(srv.url(), "docs")

        async def main():
            task = asyncio.ensure_future(store.asimilarity_search([1.0, 0.0], k=1))
            await asyncio.sleep(0)
            await asyncio.get_running_loop().run_in_executor(None, srv.wait_for_requests, 1)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        run(main())
        [req] = srv.requests
        assert wait_until(lambda: req.completed is False)


def test_cancelled_index_writes_nothing_afterwards():
    """Cancelled while the embeddings service answers: nothing reaches the store."""
    with FakeServer() as srv:
        srv.route("POST", "/v1/embeddings", slow_json_body())
        emb = E.OpenAIEmbeddings("sk-test", "text-embedding-3-small", 8, base_url=srv.url("/v1"))
        store = R.MemoryVectorStore()
        retriever = R.ParentDocumentRetriever(S.RecursiveCharacterSplitter(chunk_size=12, chunk_overlap=0), store,
                                              emb, R.MemoryDocStore())

        async def main_cancel():
            task = asyncio.ensure_future(retriever.aindex_documents([dict(d) for d in DOCS]))
            await asyncio.get_running_loop().run_in_executor(None, srv.wait_for_requests, 1)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        run(main_cancel())
        reqs = srv.requests
        assert wait_until(lambda: all(r.completed is False for r in reqs))
        assert len(store) == 0


def test_timeout_cancels_a_waiting_rerank():
    with FakeServer() as srv:
        srv.route("POST", "/v2/rerank", slow_json_body())
        reranker = R.CohereReranker("k", base_url=srv.url(""))

        async def main():
            call = reranker.arerank("q", [dict(d) for d in DOCS], 2)
            await asyncio.get_running_loop().run_in_executor(None, srv.wait_for_requests, 1)
            # The request is in and its reply a minute long: the deadline is what ends it.
            with pytest.raises(TimeoutError):
                async with asyncio.timeout(0.01):
                    await call
            return call

        call = run(main())
        assert call.cancelled()
        [req] = srv.requests
        assert wait_until(lambda: req.completed is False)


def test_cancelled_run_eval_calls_no_further_target():
    entered, release = threading.Event(), threading.Event()
    calls = []

    def target(text):
        calls.append(text)
        entered.set()
        release.wait(30)
        return text

    cases = [{"input": f"case {i}"} for i in range(5)]

    async def main():
        task = asyncio.ensure_future(EV.arun_eval(cases, target, [{"name": "exact_match"}], max_parallel=1))
        await asyncio.get_running_loop().run_in_executor(None, entered.wait, 30)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    try:
        run(main())
    finally:
        release.set()
    # The running call ends; the other four cases never start.
    time.sleep(0.3)
    assert calls == ["case 0"]


def test_cancelled_load_raises_cancelled_error():
    gate = threading.Event()
    with FakeServer() as srv:
        srv.route("GET", "/slow", Reply(body="<p>late</p>", hold=gate))
        loader = L.WebLoader(srv.url("/slow"))

        async def main():
            task = asyncio.ensure_future(loader.aload())
            await asyncio.get_running_loop().run_in_executor(None, srv.wait_for_requests, 1)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        try:
            run(main())
        finally:
            gate.set()


# ---- every twin is there ------------------------------------------------------------------------------------

TWINS = {
    R.MemoryVectorStore: ["add", "similarity_search", "delete"],
    R.HnswVectorStore: ["add", "similarity_search", "delete"],
    R.QdrantVectorStore: ["add", "similarity_search", "delete", "ensure_collection"],
    R.WeaviateVectorStore: ["add", "similarity_search", "delete", "ensure_class"],
    R.ChromaVectorStore: ["add", "similarity_search", "delete"],
    R.PgVectorStore: ["connect", "add", "similarity_search", "delete"],
    R.Bm25Index: ["add", "search"],
    R.VectorRetriever: ["retrieve"],
    R.RerankingRetriever: ["retrieve"],
    R.HybridRetriever: ["retrieve"],
    R.EnsembleRetriever: ["retrieve"],
    R.RaceRetriever: ["retrieve"],
    R.ParentDocumentRetriever: ["index_documents", "retrieve"],
    R.MultiVectorRetriever: ["index", "retrieve"],
    R.TimeWeightedRetriever: ["retrieve", "add_documents"],
    R.MaxMarginalRelevanceRetriever: ["retrieve"],
    R.MultiQueryRetriever: ["retrieve", "generate_queries"],
    R.HydeRetriever: ["retrieve", "generate_hypothetical"],
    R.SelfQueryRetriever: ["retrieve", "extract_query_and_filter"],
    R.ContextualCompressionRetriever: ["retrieve"],
    R.CohereReranker: ["rerank"],
    R.VoyageReranker: ["rerank"],
    R.JinaReranker: ["rerank"],
    R.EnsembleReranker: ["rerank"],
    M.VectorStoreMemory: ["flush", "retrieve_for", "build_context"],
    EV.LlmJudge: ["judge", "judge_batch"],
    EV.PairwiseEvaluator: ["compare"],
    **{getattr(L, n): ["load"] for n in L.__all__ if n.endswith("Loader")},
    L.HtmlToMarkdownTransformer: ["transform"],
}
FUNCTION_TWINS = [(R, "retrieve_concurrent"), (R, "rerank_concurrent"), (R, "evaluate_retrieval"),
                  (R, "evaluate_generation"), (L, "load_concurrent"), (L, "html_to_markdown"), (EV, "run_eval"),
                  (EV, "synthesize_eval_cases")]


@pytest.mark.parametrize("cls", list(TWINS), ids=lambda c: c.__name__)
def test_each_waiting_method_has_its_twin_after_it(cls):
    names = [n for n in vars(cls) if not n.startswith("_")]
    for name in TWINS[cls]:
        assert names[names.index(name) + 1] == "a" + name
        twin = getattr(cls, "a" + name)
        assert twin.__text_signature__ == getattr(cls, name).__text_signature__


@pytest.mark.parametrize("module,name", FUNCTION_TWINS, ids=[n for _, n in FUNCTION_TWINS])
def test_each_waiting_function_has_its_twin(module, name):
    assert getattr(module, "a" + name).__text_signature__ == getattr(module, name).__text_signature__
    assert module.__all__.index("a" + name) == module.__all__.index(name) + 1


def test_twin_outside_a_loop_is_refused():
    store = memory_store()
    with pytest.raises(RuntimeError, match="no running event loop"):
        store.asimilarity_search([1.0] * 8)
