"""The LLM retrievers, compressors, service rerankers, their fusion, the
concurrent fan-outs and the two evaluations, against the OpenAI and rerank
fakes."""
import json
import math
import random
import struct
import threading
import time

import pytest

from quorvane import embeddings as E
from quorvane import providers as P
from quorvane import retrieval as R
from fakes import cohere_fake, jina_fake, voyage_fake
from fakes import openai_fake as F
from fakes.fake_http import FakeServer, Reply

CHAT = "/v1/chat/completions"
MODEL_REFUSED = (
    "model must be OpenAIChat, OpenAIResponses, AnthropicChat, GeminiChat, BedrockChat, CohereChat, "
    "StructuredChatModel, FallbackChat, TokenBudgetChat, PiiScrubbingChat, PromptCachingChat, CostCappedChat, "
    "SelfConsistencyChat, or MiddlewareChat")
HYDE_BASE = ("base must be a quorvane Retriever (VectorRetriever / Bm25Index / RerankingRetriever / HybridRetriever / "
             "ParentDocumentRetriever / MultiQueryRetriever / HydeRetriever)")
MQ_BASE = ("base must be a quorvane Retriever (VectorRetriever / Bm25Index / RerankingRetriever / HybridRetriever / "
           "ParentDocumentRetriever / MultiQueryRetriever)")
HYDE_PROMPT = ("You are a concise subject-matter assistant. Given a user question, write a short passage (2\u20134 "
               "sentences) that would directly answer it. Write in the style of an encyclopedia entry \u2014 "
               "declarative sentences, domain-specific vocabulary, no hedging. Do NOT preface with 'Sure' or 'Here "
               "is an answer'. Do NOT include the question. Output ONLY the hypothetical answer passage.")
MQ_PROMPT = ("You are an assistant that rewrites a search query into N alternative phrasings. Output ONE phrasing per "
             "line, no numbering, no commentary, no blank lines. The phrasings should preserve the user's intent but "
             "use different words and sentence structure to maximize the chance of matching documents that use "
             "varied vocabulary.")
SQ_PROMPT = ("You analyze a user's question against a set of attributes describing a corpus of documents. Output a "
             "JSON object with two keys: `query` (the rewritten search query \u2014 the topic words ONLY, with all "
             "attribute references stripped out) and `filter` (a flat object mapping attribute names to the literal "
             "values mentioned in the question, or an empty object if no attributes are referenced). Use only the "
             "attributes listed; do not invent new ones. Match values to the documented types.")
EXTRACT_PROMPT = ("Given the following query and document, extract ONLY the verbatim sentences from the document "
                  "that are directly relevant to answering the query. Preserve the original wording. If NO "
                  "sentences are relevant, output exactly: NO_OUTPUT")


def test_default_prompt_sizes():
    assert [len(p.encode()) for p in (HYDE_PROMPT, MQ_PROMPT, SQ_PROMPT, EXTRACT_PROMPT)] == [373, 322, 481, 231]


class Chat:
    """A fake OpenAI chat server answering by the user message through
    `answer(user_text)`: a str, a Reply-field dict, or ("sleep", s, str)."""

    def __init__(self, answer):
        self.answer = answer
        self.srv = FakeServer()
        self.lock = threading.Lock()
        self.now = self.peak = 0
        self.srv.route("POST", CHAT, handler=self._handle)
        self.llm = P.OpenAIChat("sk-test", "gpt-test", base_url=self.srv.url("/v1"))

    def _handle(self, req):
        user = req.json()["messages"][-1]["content"]
        with self.lock:
            self.now += 1
            self.peak = max(self.peak, self.now)
        try:
            a = self.answer(user)
            if isinstance(a, tuple):
                time.sleep(a[1])
                a = a[2]
            return a if isinstance(a, dict) else F.chat_completion(content=a)
        finally:
            with self.lock:
                self.now -= 1

    def bodies(self):
        return [r.json() for r in self.srv.requests]

    def close(self):
        self.srv.close()


@pytest.fixture
def chat():
    made = []

    def make(answer):
        c = Chat(answer)
        made.append(c)
        return c

    yield make
    for c in made:
        c.close()


def bm25(*contents, ids=True):
    index = R.Bm25Index()
    index.add([dict({"content": c}, **({"id": c.split()[0]} if ids else {})) for c in contents])
    return index


def ids(docs):
    return [d.get("id", d["content"]) for d in docs]


def expect_request(body, system, user, max_tokens, extra=()):
    assert set(body) == {"model", "messages", "temperature", "max_tokens", "stream", *extra}
    assert body["messages"] == [{"role": "system", "content": system}, {"role": "user", "content": user}]
    assert body["temperature"] == 0.0 and body["max_tokens"] == max_tokens


# ---- HydeRetriever ----


def test_hyde_request_merge_and_cut(chat):
    c = chat(lambda user: "\n  cats purr when content \n")
    index = bm25("a cats purr", "b purr loudly", "c dogs bark when content", "d fish swim")
    hyde = R.HydeRetriever(index, c.llm)
    out = hyde.retrieve("why do cats purr?", k=3)
    assert len(out) == 3 and len(set(ids(out))) == 3
    scores = [d["score"] for d in out]
    assert scores == sorted(scores, reverse=True)
    expect_request(c.bodies()[0], HYDE_PROMPT, "Question: why do cats purr?", 256)
    assert hyde.generate_hypothetical("q") == "cats purr when content"
    # The passage copy of a document found twice is kept: passage-only gives the same scores for those ids.
    only = {d["id"]: d["score"] for d in R.HydeRetriever(index, c.llm, include_original=False).retrieve("x", 10)}
    for d in out:
        if d["id"] in only:
            assert d["score"] >= only[d["id"]]
    assert R.HydeRetriever(index, c.llm, False, "").retrieve("q", 0) == []
    assert c.bodies()[-1]["messages"][0]["content"] == ""


def test_hyde_failures_are_fatal(chat):
    c = chat(lambda user: F.error_reply(500, "boom"))
    hyde = R.HydeRetriever(bm25("a x"), c.llm)
    with pytest.raises(RuntimeError) as e1:
        hyde.retrieve("q")
    with pytest.raises(RuntimeError) as e2:
        hyde.generate_hypothetical("q")
    assert str(e1.value) == str(e2.value) and "500" in str(e1.value)


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"include_original": 1}, TypeError, "include_original"),
    ({"system_prompt": 5}, TypeError, "system_prompt"),
    ({"base": "ens"}, TypeError, HYDE_BASE),
    ({"llm": "x"}, ValueError, MODEL_REFUSED),
    ({"include_original": None, "base": "ens"}, TypeError, "include_original"),
])
def test_hyde_constructor_table(chat, kwargs, exc, text):
    c = chat(lambda user: "p")
    index = bm25("a x")
    args = {"base": index, "llm": c.llm}
    args.update(kwargs)
    if args["base"] == "ens":
        args["base"] = R.EnsembleRetriever([index, index])
    with pytest.raises(exc) as e:
        R.HydeRetriever(**args)
    assert text in str(e.value)


def test_hyde_k_errors_and_nesting(chat):
    c = chat(lambda user: "alpha")
    inner = R.HydeRetriever(bm25("alpha one", "beta two"), c.llm)
    outer = R.HydeRetriever(inner, c.llm, include_original=False)
    assert ids(outer.retrieve("q", 5)) == ["alpha"]
    with pytest.raises(OverflowError):
        outer.retrieve("q", -1)
    with pytest.raises(TypeError):
        outer.retrieve("q", None)


# ---- MultiQueryRetriever ----


def test_multi_query_parsing_union_and_request(chat):
    reply = "1. alpha\n2) beta\n\n- alpha\n* gamma\n\u2022 delta\n  beta  \n"
    c = chat(lambda user: reply)
    index = bm25("alpha a", "beta b", "gamma g", "delta d", "other o")
    mq = R.MultiQueryRetriever(index, c.llm, num_variations=0)
    assert mq.generate_queries("q") == ["alpha", "beta", "gamma", "delta"]
    expect_request(c.bodies()[0], MQ_PROMPT,
                   "Rewrite the following query into 1 alternative phrasings.\n\nQuery: q", 512)
    assert sorted(ids(mq.retrieve("q", 10))) == ["alpha", "beta", "delta", "gamma"]
    assert len(mq.retrieve("q", 2)) == 2


def test_multi_query_model_failure_falls_back(chat):
    c = chat(lambda user: F.error_reply(500, "down"))
    index = bm25("cats purr", "dogs bark")
    for include in (True, False):
        assert ids(R.MultiQueryRetriever(index, c.llm, include_original=include).retrieve("cats", 4)) == ["cats"]
    with pytest.raises(RuntimeError) as e:
        R.MultiQueryRetriever(index, c.llm).generate_queries("cats")
    assert str(e.value).startswith("other: multi_query llm: ")


def test_multi_query_all_branches_failed(chat):
    c = chat(lambda user: "x\ny")
    failing = R.VectorRetriever(E.FunctionEmbeddings(lambda texts: 1 / 0, 2), R.MemoryVectorStore())
    with pytest.raises(RuntimeError) as e:
        R.MultiQueryRetriever(failing, c.llm, include_original=False).retrieve("q")
    assert str(e.value).startswith("other: multi_query: all 2 branches failed (first: ")


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"num_variations": -1}, OverflowError, ""),
    ({"num_variations": None}, TypeError, "num_variations"),
    ({"include_original": 1}, TypeError, "include_original"),
    ({"base": "hyde"}, TypeError, MQ_BASE),
    ({"llm": "x"}, ValueError, MODEL_REFUSED),
])
def test_multi_query_constructor_table(chat, kwargs, exc, text):
    c = chat(lambda user: "p")
    index = bm25("a x")
    args = {"base": index, "llm": c.llm}
    args.update(kwargs)
    if args["base"] == "hyde":
        args["base"] = R.HydeRetriever(index, c.llm)
    with pytest.raises(exc) as e:
        R.MultiQueryRetriever(**args)
    assert text in str(e.value)


# ---- SelfQueryRetriever ----


def axis_store():
    words = ["pump", "valve"]
    emb = E.FunctionEmbeddings(lambda texts: [[float(w in t) for w in words] for t in texts], 2)
    store = R.MemoryVectorStore()
    store.add([{"content": "pump manual 2024", "id": "a", "metadata": {"year": 2024, "draft": True}},
               {"content": "pump manual 2023", "id": "b", "metadata": {"year": 2023, "draft": False}},
               {"content": "valve notes", "id": "c", "metadata": {"year": 2024, "draft": False}}],
              [[1.0, 0.0], [1.0, 0.0], [0.0, 1.0]])
    return emb, store


ATTRS = [{"name": "year", "description": "publication year", "type": "integer"},
         {"name": "draft", "description": "work in progress", "type": "boolean"}]


def test_self_query_request_filter_and_fallbacks(chat):
    answers = {"value": ""}
    c = chat(lambda user: answers["value"])
    emb, store = axis_store()
    sq = R.SelfQueryRetriever(emb, store, c.llm, "manuals", ATTRS)
    answers["value"] = json.dumps({"query": "pump", "filter": {"year": 2024, "bogus": 1, "draft": None}})
    assert sq.extract_query_and_filter("pump manuals from 2024?") == {"query": "pump", "filter": {"year": 2024}}
    body = c.bodies()[0]
    expect_request(body, SQ_PROMPT,
                   "Document contents: manuals\n\nAttributes:\n  - year (integer): publication year\n"
                   "  - draft (boolean): work in progress\n\nUser question: pump manuals from 2024?", 512,
                   extra=("response_format",))
    fmt = body["response_format"]
    assert fmt["type"] == "json_schema" and fmt["json_schema"]["name"] == "SelfQueryExtraction"
    assert fmt["json_schema"]["strict"] is True
    schema = fmt["json_schema"]["schema"]
    assert schema["required"] == ["query", "filter"]
    assert schema["properties"]["filter"]["properties"]["year"] == {"type": "integer",
                                                                    "description": "publication year"}
    # Numbers and booleans find documents added from Python (stored as str()).
    assert ids(sq.retrieve("pump manuals from 2024?")) == ["a", "c"]
    answers["value"] = json.dumps({"query": "pump", "filter": {"draft": False, "year": 2023}})
    assert ids(sq.retrieve("q")) == ["b"]
    for reply in ("[1, 2]", '"text"', json.dumps({"query": "  ", "filter": {"year": None}}),
                  json.dumps({"query": 5, "filter": "x"})):
        answers["value"] = reply
        assert len(sq.retrieve("valve")) == 3, reply
    answers["value"] = json.dumps({"query": " ", "filter": {}})
    assert sq.extract_query_and_filter("q") == {"query": " ", "filter": {}}
    answers["value"] = ""
    with pytest.raises(RuntimeError) as e:
        sq.retrieve("q")
    assert str(e.value) == ("other: structured output: model returned empty content for schema "
                            "`SelfQueryExtraction`")
    answers["value"] = "not json"
    with pytest.raises(RuntimeError) as e:
        sq.extract_query_and_filter("q")
    assert "model returned non-JSON for schema `SelfQueryExtraction`" in str(e.value)


@pytest.mark.parametrize("change,exc,text", [
    ({"document_contents": 5, "embeddings": "x"}, TypeError, "document_contents"),
    ({"attributes": ()}, TypeError, "attributes"),
    ({"embeddings": "race"}, TypeError, "embeddings must be a quorvane Embeddings type"),
    ({"store": "x"}, TypeError, "store must be a quorvane VectorStore type"),
    ({"llm": "x"}, ValueError, MODEL_REFUSED),
    ({"attributes": [("year",)]}, TypeError, "each attribute must be a dict"),
    ({"attributes": [{"name": "y", "type": "integer"}]}, ValueError, "attribute missing 'description'"),
    ({"attributes": [{"description": "d"}]}, ValueError, "attribute missing 'name'"),
    ({"attributes": [{"name": 5, "description": "d", "type": "t"}]}, TypeError, ""),
])
def test_self_query_constructor_table(chat, change, exc, text):
    c = chat(lambda user: "{}")
    emb, store = axis_store()
    args = {"embeddings": emb, "store": store, "llm": c.llm, "document_contents": "d", "attributes": ATTRS}
    args.update(change)
    if args["embeddings"] == "race":
        args["embeddings"] = E.RaceEmbeddings([emb, emb])
    with pytest.raises(exc) as e:
        R.SelfQueryRetriever(**args)
    assert text in str(e.value)


# ---- Compression ----


def test_extract_table_order_and_concurrency(chat):
    replies = {"one": ("sleep", 0.05, "\n ONE \n"), "two": F.error_reply(500, "x"), "three": "THREE",
               "m1": "NO_OUTPUT", "m2": "no_output", "m3": "\n\nNo_Output\n", "m4": "NO_OUTPUT.",
               "m5": "NO OUTPUT", "m6": "  \n"}
    c = chat(lambda user: replies[user.rsplit("\n", 1)[1].split()[0]])
    x = R.LlmExtractCompressor(c.llm, max_concurrency=2)
    base = bm25(*(f"{k} doc" for k in replies), ids=False)
    ccr = R.ContextualCompressionRetriever(base, x, over_fetch_factor=10)
    out = ccr.retrieve("doc", k=20)
    kept = {"one": "ONE", "three": "THREE", "m4": "NO_OUTPUT.", "m5": "NO OUTPUT"}
    order = [d["content"].split()[0] for d in base.search("doc", 20)]
    assert [d["content"] for d in out] == [kept[k] for k in order if k in kept]
    assert c.peak <= 2
    bodies = c.bodies()
    expect_request(bodies[0], EXTRACT_PROMPT, bodies[0]["messages"][1]["content"], 1024)
    assert bodies[0]["messages"][1]["content"].startswith("Query: doc\n\nDocument:\n")


def test_extract_keeps_input_order_and_fields(chat):
    c = chat(lambda user: ("sleep", 0.05, "FIRST") if user.endswith("first") else "SECOND")
    x = R.LlmExtractCompressor(c.llm, prompt="", max_concurrency=0)
    vec, store, _ = dense_pair()
    out = R.ContextualCompressionRetriever(vec, x).retrieve("cat", 2)
    assert [d["content"] for d in out] == ["FIRST", "SECOND"]
    assert [d["id"] for d in out] == ["v0", "v1"] and all("score" in d for d in out)
    assert c.bodies()[0]["messages"][0]["content"] == ""


def dense_pair():
    emb = E.FunctionEmbeddings(lambda texts: [[1.0, 0.0] for _ in texts], 2)
    store = R.MemoryVectorStore()
    store.add([{"content": "first", "id": "v0"}, {"content": "second", "id": "v1"}], [[1.0, 0.0], [0.9, 0.1]])
    return R.VectorRetriever(emb, store), store, emb


def test_extract_every_call_failed_fails(chat):
    c = chat(lambda user: F.error_reply(500, "dead judge"))
    vec, _, _ = dense_pair()
    with pytest.raises(RuntimeError) as e:
        R.ContextualCompressionRetriever(vec, R.LlmExtractCompressor(c.llm)).retrieve("q", 2)
    assert "500" in str(e.value)


def test_embeddings_filter_pipeline_and_over_fetch():
    emb = E.FunctionEmbeddings(lambda texts: [[1.0, 0.0] if "cat" in t else [0.0, 1.0] for t in texts], 2)
    f = R.EmbeddingsFilterCompressor(emb, 0.5)
    asked = []

    def counting(texts):
        asked.append(list(texts))
        return [[1.0, 0.0] for _ in texts]

    index = bm25("cat one", "cat two", "dog three", "cat four")
    out = R.ContextualCompressionRetriever(index, R.PipelineCompressor([f, R.PipelineCompressor([])]), 1).retrieve(
        "cat", 2)
    assert [d["score"] for d in out] == [1.0, 1.0]
    empty = R.EmbeddingsFilterCompressor(E.FunctionEmbeddings(counting, 2), 2.0)
    never = R.EmbeddingsFilterCompressor(E.FunctionEmbeddings(counting, 2), -2.0)
    asked.clear()
    assert R.ContextualCompressionRetriever(index, R.PipelineCompressor([empty, never])).retrieve("cat", 3) == []
    assert len(asked) == 2  # the second step never ran: two calls of the first only
    assert len(R.ContextualCompressionRetriever(index, R.PipelineCompressor([])).retrieve("cat", 2)) == 2


@pytest.mark.parametrize("make,exc,text", [
    (lambda c, i: R.ContextualCompressionRetriever(i, "x"), TypeError,
     "compressor must be LlmExtractCompressor, EmbeddingsFilterCompressor, or PipelineCompressor"),
    (lambda c, i: R.ContextualCompressionRetriever(R.HydeRetriever(i, c.llm), R.PipelineCompressor([])), TypeError,
     "base must be a quorvane Retriever"),
    (lambda c, i: R.ContextualCompressionRetriever(i, R.PipelineCompressor([]), -1), OverflowError, ""),
    (lambda c, i: R.ContextualCompressionRetriever(i, R.CohereReranker("k")), TypeError, "compressor must be"),
    (lambda c, i: R.PipelineCompressor((R.PipelineCompressor([]),)), TypeError, "steps"),
    (lambda c, i: R.PipelineCompressor([R.PipelineCompressor([]), "x"]), TypeError, "compressor must be"),
    (lambda c, i: R.LlmExtractCompressor(c.llm, prompt=5), TypeError, "prompt"),
    (lambda c, i: R.LlmExtractCompressor(c.llm, max_concurrency=None), TypeError, "max_concurrency"),
    (lambda c, i: R.LlmExtractCompressor("x"), ValueError, MODEL_REFUSED),
    (lambda c, i: R.EmbeddingsFilterCompressor("x", "y"), TypeError, "similarity_threshold"),
    (lambda c, i: R.EmbeddingsFilterCompressor(E.FallbackEmbeddings([E.FunctionEmbeddings(lambda t: [], 1)]), 0.5),
     TypeError, "embeddings must be a quorvane Embeddings type"),
])
def test_compression_constructor_table(chat, make, exc, text):
    c = chat(lambda user: "x")
    with pytest.raises(exc) as e:
        make(c, bm25("a x"))
    assert text in str(e.value)


# ---- Service rerankers ----

SERVICES = [
    (R.CohereReranker, cohere_fake, "/v2/rerank", "top_n", "rerank-english-v3.0", "cohere 401 Unauthorized: "),
    (R.JinaReranker, jina_fake, "/rerank", "top_n", "jina-reranker-v2-base-multilingual",
     "jina rerank 401 Unauthorized: "),
    (R.VoyageReranker, voyage_fake, "/rerank", "top_k", "rerank-2", "voyage rerank 401 Unauthorized: "),
]
DOCS = [{"content": "alpha", "id": "a", "metadata": {"m": 1}}, {"content": "beta"}, {"content": "gamma", "id": "g"}]


@pytest.mark.parametrize("cls,fake,path,count,model,status", SERVICES)
def test_service_reranker_request_and_reply(cls, fake, path, count, model, status):
    with FakeServer() as srv:
        srv.route("POST", path, **fake.rerank([[2, 0.9], [7, 0.5], [0, 0.75]]))
        r = cls("sk-secret", base_url=srv.url("") + "//")
        out = r.rerank("q", DOCS, 10)
        assert out == [{"content": "gamma", "id": "g", "score": 0.8999999761581421, "metadata": {}},
                       {"content": "alpha", "id": "a", "score": 0.75, "metadata": {"m": "1"}}]
        req = srv.requests[0]
        assert req.path == path and req.headers["authorization"] == "Bearer sk-secret"
        body = req.json()
        assert body["model"] == model and body[count] == 3 and body["documents"] == ["alpha", "beta", "gamma"]
        assert body["return_documents"] is False
        assert ("truncation" in body) == (cls is R.VoyageReranker)
        assert r.rerank("q", [], 5) == []
        assert len(srv.requests) == 1
        srv.reset()
        srv.route("POST", path, status=401, body="bad key")
        with pytest.raises(RuntimeError) as e:
            r.rerank("q", DOCS, 1)
        assert str(e.value).startswith("other: " + status) and "sk-secret" not in str(e.value)
        srv.reset()
        srv.route("POST", path, status=429, body="slow down")
        with pytest.raises(RuntimeError) as e:
            r.rerank("q", DOCS, 1)
        assert "rate" in str(e.value).lower()
        assert "sk-secret" not in repr(r)


def test_voyage_truncation_flag_and_argument_table():
    with FakeServer() as srv:
        srv.route("POST", "/rerank", **voyage_fake.rerank([[0, 0.5]]))
        R.VoyageReranker("k", base_url=srv.url(""), truncation=False).rerank("q", DOCS, 0)
        assert srv.requests[0].json()["truncation"] is False and srv.requests[0].json()["top_k"] == 0
    for kwargs, exc in [({"timeout_s": 2.5}, TypeError), ({"timeout_s": None}, TypeError),
                        ({"timeout_s": -1}, OverflowError), ({"model": None}, TypeError),
                        ({"truncation": 0}, TypeError)]:
        with pytest.raises(exc):
            R.VoyageReranker("k", **kwargs)
    R.VoyageReranker("k", timeout_s=0, base_url=None)
    r = R.CohereReranker("k", base_url="not a url")
    with pytest.raises(TypeError):
        r.rerank("q", tuple(DOCS), 1)
    with pytest.raises(ValueError, match="doc must be dict"):
        r.rerank("q", ["bare"], 1)
    with pytest.raises(OverflowError):
        r.rerank("q", DOCS, -1)
    with pytest.raises(RuntimeError, match="^other: cohere send: "):
        r.rerank("q", DOCS, 1)


def test_reranking_retriever_end_to_end():
    with FakeServer() as srv:
        srv.route("POST", "/v2/rerank", **cohere_fake.rerank([[1, 0.5], [0, 0.25]]))
        vec, _, _ = dense_pair()
        rr = R.RerankingRetriever(vec, R.CohereReranker("k", base_url=srv.url("")))
        assert [(d["id"], d["score"]) for d in rr.retrieve("q", 2)] == [("v1", 0.5), ("v0", 0.25)]


# ---- EnsembleReranker ----


def two_services(srv, first, second):
    srv.route("POST", "/v2/rerank", **cohere_fake.rerank(first))
    srv.route("POST", "/rerank", **jina_fake.rerank(second))
    return R.CohereReranker("k", base_url=srv.url("")), R.JinaReranker("k", base_url=srv.url(""))


def test_ensemble_fusion_figures_and_weights():
    with FakeServer() as srv:
        c, j = two_services(srv, [[0, 0.9], [1, 0.1]], [[0, 0.9], [2, 0.5], [1, 0.1]])
        e = R.EnsembleReranker([c, j])
        assert repr(e) == "EnsembleReranker(children=2, rrf_k=60)"
        out = e.rerank("q", DOCS, 10)
        assert out[0]["id"] == "a" and out[0]["score"] == struct.unpack("f", struct.pack("f", 2 / 61))[0]
        assert out[0]["score"] == 0.032786883413791656
        assert [d["content"] for d in out[1:]] == ["beta", "gamma"]
        muted = R.EnsembleReranker([c, j], weights=[1.0, 0.0], rrf_k=10.5)
        assert repr(muted) == "EnsembleReranker(children=2, rrf_k=10.5)"
        assert [d["content"] for d in muted.rerank("q", DOCS, 10)] == ["alpha", "beta"]
        assert e.rerank("q", [], 3) == [] and e.rerank("q", DOCS, 0) == []
        n = len(srv.requests)
        assert R.rerank_concurrent(e, [("q", []), ("q", DOCS)], top_k=1) == [[], [out[0]]]
        assert len(srv.requests) == n + 2
    with FakeServer() as srv:
        c, j = two_services(srv, [[0, 0.9], [1, 0.1]], [[1, 0.9], [0, 0.1]])
        out = R.EnsembleReranker([c, j]).rerank("q", DOCS, 1)
        assert out[0]["score"] == 0.032522473484277725


def test_ensemble_first_failing_child_wins():
    with FakeServer() as srv:
        srv.route("POST", "/v2/rerank", status=500, body="cohere down", delay_head=0.1)
        srv.route("POST", "/rerank", status=503, body="jina down")
        c, j = R.CohereReranker("k", base_url=srv.url("")), R.JinaReranker("k", base_url=srv.url(""))
        with pytest.raises(RuntimeError, match="cohere 500"):
            R.EnsembleReranker([c, j], weights=[0.0, 1.0]).rerank("q", DOCS, 3)


@pytest.mark.parametrize("args,kwargs,exc,text", [
    ([[]], {}, ValueError, "EnsembleReranker needs at least 2 children"),
    (["one"], {}, ValueError, "EnsembleReranker needs at least 2 children"),
    (["str"], {}, TypeError, "each child must be CohereReranker, VoyageReranker, or JinaReranker"),
    (["ens"], {}, TypeError, "each child must be CohereReranker, VoyageReranker, or JinaReranker"),
    (["two"], {"weights": [1.0]}, ValueError,
     "invalid input: EnsembleReranker: children (2) and weights (1) length mismatch"),
    (["tuple"], {}, TypeError, "children"),
    (["two"], {"rrf_k": None}, TypeError, "rrf_k"),
    (["two"], {"weights": "ab"}, TypeError, ""),
])
def test_ensemble_constructor_table(args, kwargs, exc, text):
    c = R.CohereReranker("k")
    j = R.JinaReranker("k")
    lists = {"one": [c], "str": [c, "x"], "two": [c, j], "tuple": (c, j),
             "ens": [c, R.EnsembleReranker([c, j])]}
    args = [lists.get(a, a) if isinstance(a, str) else a for a in args]
    with pytest.raises(exc) as e:
        R.EnsembleReranker(*args, **kwargs)
    assert text in str(e.value)


# ---- rerank_concurrent / retrieve_concurrent ----


def test_rerank_concurrent_pairs_errors_and_fail_fast():
    with FakeServer() as srv:
        def handle(req):
            q = req.json()["query"]
            if q.startswith("bad"):
                return Reply(status=500, body=q)
            if q == "slow":
                time.sleep(0.05)
            return Reply(**cohere_fake.rerank([[0, 0.5]]))
        srv.route("POST", "/v2/rerank", handler=handle)
        r = R.CohereReranker("k", base_url=srv.url(""))
        pairs = [("slow", DOCS), {"query": "bad2", "candidates": DOCS, "extra": 1}, ("q", []), ("bad4", DOCS),
                 ("q", DOCS)]
        out = R.rerank_concurrent(r, pairs, top_k=1, max_concurrency=0)
        assert [e if isinstance(e, dict) else ids(e) for e in out] == [
            ["a"], {"error": "other: cohere 500 Internal Server Error: bad2"}, [],
            {"error": "other: cohere 500 Internal Server Error: bad4"}, ["a"]]
        n = len(srv.requests)
        with pytest.raises(RuntimeError, match="bad2"):
            R.rerank_concurrent(r, pairs, fail_fast=True)
        assert len(srv.requests) == n + 4  # every pair with candidates was sent
        assert R.rerank_concurrent(r, [], max_concurrency=2**62) == []


@pytest.mark.parametrize("pairs,exc,text", [
    ([("q", [], 3)], ValueError, "tuple pair must be (query, candidates)"),
    ([["q", []]], ValueError, "each pair must be a dict {query, candidates} or a tuple"),
    ([{"query": "q"}], ValueError, "missing 'candidates'"),
    ([{"candidates": []}], ValueError, "missing 'query'"),
    ([{"query": "q", "candidates": ()}], ValueError, "'candidates' must be a list of doc dicts"),
    ([(5, [])], TypeError, ""),
    ([("q", ["s"])], ValueError, "doc must be dict"),
    ((("q", []),), TypeError, "pairs"),
])
def test_rerank_concurrent_pair_table(pairs, exc, text):
    with FakeServer() as srv:
        r = R.CohereReranker("k", base_url=srv.url(""))
        with pytest.raises(exc) as e:
            R.rerank_concurrent(r, [("ok", DOCS)] + pairs if isinstance(pairs, list) else pairs)
        assert text in str(e.value)
        assert srv.requests == []
    with pytest.raises(TypeError, match="reranker must be CohereReranker, VoyageReranker, JinaReranker, or "
                                        "EnsembleReranker"):
        R.rerank_concurrent("x", [])
    with pytest.raises(TypeError):
        R.rerank_concurrent(r, [], fail_fast=0)


def test_retrieve_concurrent_order_errors_and_refusals(chat):
    index = bm25("cats purr", "dogs bark")
    out = R.retrieve_concurrent(index, ["cats", "dogs", "cats"], k=1, max_concurrency=0)
    assert [ids(o) for o in out] == [["cats"], ["dogs"], ["cats"]]
    failing = R.VectorRetriever(E.FunctionEmbeddings(lambda texts: 1 / 0, 2), R.MemoryVectorStore())
    out = R.retrieve_concurrent(failing, ["a", "b"])
    assert all(set(o) == {"error"} for o in out)
    with pytest.raises(RuntimeError):
        R.retrieve_concurrent(failing, ["a"], fail_fast=True)
    c = chat(lambda user: "x")
    for bad in (R.MultiQueryRetriever(index, c.llm), R.HydeRetriever(index, c.llm), "x"):
        with pytest.raises(TypeError, match="retriever must be VectorRetriever, Bm25Index"):
            R.retrieve_concurrent(bad, ["q"])
    with pytest.raises(TypeError, match="queries"):
        R.retrieve_concurrent("x", "abc")
    assert R.retrieve_concurrent(index, []) == []


# ---- evaluate_retrieval ----


def labelled_retriever(replies, delays=None):
    """A VectorRetriever whose query embedding picks a fixed document list."""
    queries = list(replies)
    store = R.MemoryVectorStore()
    docs, vecs = [], []
    width = len(queries)
    for qi, q in enumerate(queries):
        for rank, doc_id in enumerate(replies[q]):
            v = [0.0] * width
            v[qi] = 1.0 - rank * 0.01
            docs.append({"content": f"{q}:{rank}", **({"id": doc_id} if doc_id else {})})
            vecs.append(v)
    store.add(docs, vecs)

    def embed(texts):
        if delays:
            time.sleep(delays.get(texts[0], 0))
        return [[1.0 if q == t else 0.0 for q in queries] for t in texts]

    return R.VectorRetriever(E.FunctionEmbeddings(embed, width), store)


def test_evaluate_retrieval_figures_and_order():
    r = labelled_retriever({"q1": ["x", "a", "y", "b"], "q2": ["p", "p2"], "q3": ["z", None]},
                           delays={"q1": 0.05})
    ds = [{"query": "q1", "relevant_ids": ["a", "b"]}, {"query": "q2", "relevant_ids": ["p", "p"]},
          {"query": "q3", "relevant_ids": []}, {"query": "q1", "relevant_ids": ["zzz"]}]
    rep = R.evaluate_retrieval(r, ds, k=10)
    assert list(rep) == ["k", "n_queries", "recall_macro", "mrr_macro", "ndcg_macro", "per_query"]
    per = rep["per_query"]
    assert [p["query"] for p in per] == ["q1", "q2", "q3", "q1"]
    assert list(per[0]) == ["query", "recall", "mrr", "ndcg", "returned_ids"]
    assert per[0]["ndcg"] == pytest.approx(0.6509, abs=1e-4) and per[0]["mrr"] == 0.5
    assert (per[1]["recall"], per[1]["ndcg"]) == (1.0, 1.0)
    assert (per[2]["recall"], per[2]["mrr"], per[2]["ndcg"]) == (1.0, 0.0, 1.0)
    assert per[3]["recall"] == 0.0  # the repeated query keeps its own scores
    rep2 = R.evaluate_retrieval(r, ds[:1], k=2, max_concurrency=0)
    assert rep2["per_query"][0]["ndcg"] == pytest.approx(0.3869, abs=1e-4)
    assert rep2["per_query"][0]["returned_ids"] == ["x", "a"]
    # A reranker naming one hit twice returns the id twice; each position gains.
    with FakeServer() as srv:
        srv.route("POST", "/v2/rerank", **cohere_fake.rerank([[0, 0.9], [0, 0.8]]))
        dup = R.RerankingRetriever(labelled_retriever({"q": ["a"]}), R.CohereReranker("k", base_url=srv.url("")))
        rep3 = R.evaluate_retrieval(dup, [{"query": "q", "relevant_ids": ["a"]}], k=2)
    assert rep3["per_query"][0]["returned_ids"] == ["a", "a"]
    assert rep3["ndcg_macro"] == pytest.approx(1.6309, abs=1e-4)


def test_evaluate_retrieval_agrees_with_pytrec_eval():
    pytrec_eval = pytest.importorskip("pytrec_eval")
    rng = random.Random(7)
    replies, qrels, ds = {}, {}, []
    for qi in range(12):
        q = f"q{qi}"
        returned = rng.sample([f"{q}d{i}" for i in range(30)], rng.randint(1, 12))
        relevant = rng.sample([f"{q}d{i}" for i in range(30)], rng.randint(1, 6))
        replies[q] = returned
        qrels[q] = {d: 1 for d in relevant}
        ds.append({"query": q, "relevant_ids": relevant})
    r = labelled_retriever(replies)
    for k in (1, 3, 5, 10):
        rep = R.evaluate_retrieval(r, ds, k=k)
        run = {}
        for p in rep["per_query"]:
            run[p["query"]] = {d: float(len(p["returned_ids"]) - i) for i, d in enumerate(p["returned_ids"])}
        ev = pytrec_eval.RelevanceEvaluator(qrels, {f"recall.{k}", f"ndcg_cut.{k}"}).evaluate(run)
        for p in rep["per_query"]:
            assert p["recall"] == pytest.approx(ev[p["query"]][f"recall_{k}"], abs=1e-9)
            assert p["ndcg"] == pytest.approx(ev[p["query"]][f"ndcg_cut_{k}"], abs=1e-9)


@pytest.mark.parametrize("dataset,exc,text", [
    ([], RuntimeError, "other: evaluate_retrieval: empty dataset"),
    ((), TypeError, "dataset"),
    ([{"query": "q", "relevant_ids": []}, "s"], ValueError, "each dataset entry must be a dict"),
    ([{"query": None, "relevant_ids": []}], TypeError, ""),
    ([{"relevant_ids": []}], ValueError, "missing 'query'"),
    ([{"query": "q"}], ValueError, "missing 'relevant_ids'"),
    ([{"query": "q", "relevant_ids": "abc"}], TypeError, ""),
])
def test_evaluate_retrieval_dataset_table(dataset, exc, text):
    r = labelled_retriever({"q": ["a"]})
    with pytest.raises(exc) as e:
        R.evaluate_retrieval(r, dataset)
    assert text in str(e.value)
    with pytest.raises(TypeError, match="retriever must be VectorRetriever or RerankingRetriever"):
        R.evaluate_retrieval(bm25("a b"), [])


def test_evaluate_retrieval_failure():
    failing = R.VectorRetriever(E.FunctionEmbeddings(lambda texts: 1 / 0, 2), R.MemoryVectorStore())
    with pytest.raises(RuntimeError, match="^other: eval task: "):
        R.evaluate_retrieval(failing, [{"query": "q", "relevant_ids": []}])


# ---- evaluate_generation ----


def judge_reply(user):
    if user.startswith("CONTEXTS:"):
        return ("sleep", 0.03, " 1\n") if "slow" in user else "Yes."
    if "REFERENCE ANSWER" in user:
        return "0" if "CANDIDATE ANSWER:\nbad" in user else "10"
    return "no"


def test_evaluate_generation_report_prompts_and_calls(chat):
    c = chat(judge_reply)
    cases = [{"query": "q1", "answer": "slow", "contexts": ["a", "b"], "reference_answer": "r"},
             {"query": "q2", "answer": "bad", "contexts": [], "reference_answer": "r"},
             {"query": "q3", "answer": "c", "contexts": ["x"]},
             {"query": "q1", "answer": "c", "contexts": ["x"], "extra": 1}]
    rep = R.evaluate_generation(c.llm, cases, max_concurrency=3)
    assert list(rep) == ["n_cases", "faithfulness_macro", "answer_relevance_macro", "correctness_macro", "per_case"]
    assert rep["n_cases"] == 4 and rep["faithfulness_macro"] == 1.0 and rep["answer_relevance_macro"] == 0.0
    assert rep["correctness_macro"] == 0.5
    assert [p["correctness"] for p in rep["per_case"]] == [1.0, 0.0, None, None]
    assert [p["query"] for p in rep["per_case"]] == ["q1", "q2", "q3", "q1"]
    assert len(c.srv.requests) == 10 and c.peak <= 3
    users = [b["messages"][1]["content"] for b in c.bodies()]
    assert ("CONTEXTS:\n[1] a\n\n[2] b\n\nANSWER:\nslow\n\nCriterion: every factual claim in the ANSWER is "
            "supported by the CONTEXTS. Reply 1 if supported, 0 if any claim is unsupported or contradicted.") in users
    assert any(u.startswith("CONTEXTS:\n\n\nANSWER:\nbad") for u in users)
    body = c.bodies()[0]
    expect_request(body, "You are a strict evaluator. Reply with exactly one digit: 1 if the criterion is met, 0 if "
                   "it is not. No explanation. No punctuation.", body["messages"][1]["content"], 8)
    c.srv.reset()
    c.srv.route("POST", CHAT, handler=c._handle)
    skipped = R.evaluate_generation(c.llm, cases, 0, skip_correctness=True)
    assert skipped["correctness_macro"] is None and len(c.srv.requests) == 8


def test_evaluate_generation_dead_and_flaky_judge(chat):
    dead = chat(lambda user: F.error_reply(500, "judge down"))
    cases = [{"query": "q", "answer": "a", "contexts": []}]
    with pytest.raises(RuntimeError, match="500"):
        R.evaluate_generation(dead.llm, cases)
    flaky = chat(lambda user: F.error_reply(500, "x") if user.startswith("CONTEXTS") else "yes")
    rep = R.evaluate_generation(flaky.llm, cases * 2)
    assert (rep["faithfulness_macro"], rep["answer_relevance_macro"]) == (0.0, 1.0)


@pytest.mark.parametrize("cases,exc,text", [
    ([], RuntimeError, "other: evaluate_generation: empty cases"),
    ((), TypeError, "cases"),
    ([{"query": "q", "answer": "a", "contexts": []}, {}, "s"], ValueError, "missing 'query'"),
    (["s"], ValueError, "each case must be a dict"),
    ([{"query": "q", "contexts": []}], ValueError, "missing 'answer'"),
    ([{"query": "q", "answer": "a"}], ValueError, "missing 'contexts'"),
    ([{"query": "q", "answer": "a", "contexts": "abc"}], TypeError, ""),
    ([{"query": "q", "answer": "a", "contexts": [], "reference_answer": None}], TypeError, ""),
])
def test_evaluate_generation_case_table(chat, cases, exc, text):
    c = chat(lambda user: "1")
    with pytest.raises(exc) as e:
        R.evaluate_generation(c.llm, cases)
    assert text in str(e.value)
    assert c.srv.requests == []
    with pytest.raises(ValueError, match="model must be"):
        R.evaluate_generation("judge", [])


def test_judge_reply_fuzz(chat):
    rng = random.Random(3)
    alphabet = ["1", "0", "y", "e", "s", "Y", "E", "S", " ", "\n", ".", "n", "o", "\u00e9"]
    replies = ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 6))) for _ in range(30)]

    def expected(text):
        t = text.strip().lower()
        return 1.0 if t[:1] == "1" or (t[:1] != "0" and t.startswith("yes")) else 0.0

    box = {}
    c = chat(lambda user: box["r"])
    for reply in replies:
        box["r"] = reply
        rep = R.evaluate_generation(c.llm, [{"query": "q", "answer": "a", "contexts": []}], skip_correctness=True)
        assert rep["faithfulness_macro"] == expected(reply), repr(reply)


def test_reranker_key_never_follows_a_redirect():
    with FakeServer() as other, FakeServer() as srv:
        other.route("POST", "/v2/rerank", **cohere_fake.rerank([[0, 0.5]]))
        srv.route("POST", "/v2/rerank", status=307, headers={"Location": other.url("/v2/rerank")}, body="")
        with pytest.raises(RuntimeError, match="^other: cohere 307"):
            R.CohereReranker("sk-secret", base_url=srv.url("")).rerank("q", DOCS, 1)
        assert other.requests == []
    with pytest.raises(RuntimeError, match="^other: cohere send: "):
        R.CohereReranker("sk-secret", base_url="ftp://127.0.0.1:1").rerank("q", DOCS, 1)


def reference_variations(text):
    out = []
    for line in text.split("\n"):
        line = line.strip()
        if not line:
            continue
        if len(line.encode()) > 1 and line[0] in "-*\u2022" and line[1:2] == " ":
            line = line[2:].strip()
            if not line:
                continue
        digits = len(line) - len(line.lstrip("0123456789"))
        if 0 < digits < len(line) and line[digits:digits + 2] in (". ", ") "):
            line = line[digits + 2:].strip()
            if not line:
                continue
        if line not in out:
            out.append(line)
    return out


def test_multi_query_parse_fuzz(chat):
    rng = random.Random(11)
    pieces = ["-", "*", "\u2022", " ", "1", "23", ".", ")", "a", "b", "\n", "\r\n", "\t", "x y"]
    box = {}
    c = chat(lambda user: box["r"])
    mq = R.MultiQueryRetriever(bm25("a b"), c.llm)
    for _ in range(60):
        box["r"] = "".join(rng.choice(pieces) for _ in range(rng.randint(0, 14)))
        assert mq.generate_queries("q") == reference_variations(box["r"]), repr(box["r"])
