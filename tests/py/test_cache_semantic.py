"""SemanticCache in front of the provider classes, counted at the stand-in
OpenAI server, with a recording FunctionEmbeddings that maps texts to chosen
vectors."""
import json
import threading

import pytest

from fakes import openai_fake as F
from fakes.fake_http import FakeServer
from quorvane import cache as C
from quorvane import embeddings as E
from quorvane import providers as P

CHAT = "/v1/chat/completions"


@pytest.fixture
def srv():
    with FakeServer() as s:
        count = {"n": 0}

        def answer(req):
            count["n"] += 1
            return F.chat_completion(content=f"answer {count['n']}", model=f"m{count['n']}")

        s.route("POST", CHAT, handler=answer)
        yield s


class Vectors:
    """Texts embed to the vectors of `table`; unknown texts to [1, 0]."""

    def __init__(self, table=None, fail_on=()):
        self.table, self.fail_on, self.calls = dict(table or {}), set(fail_on), []

    def __call__(self, texts):
        self.calls.extend(texts)
        for t in texts:
            if t in self.fail_on:
                raise RuntimeError("embedder down")
        return [self.table.get(t, [1.0, 0.0]) for t in texts]


def semantic(vectors, **kw):
    return C.SemanticCache(E.FunctionEmbeddings(vectors, 2, "vec"), **kw)


def chat(srv, cache=None, model="gpt-test"):
    llm = P.OpenAIChat("sk-test", model, base_url=srv.url("/v1"))
    if cache is not None:
        assert llm.with_semantic_cache(cache) is None
    return llm


def asked(srv):
    return [json.loads(r.body) for r in srv.requests if r.path == CHAT]


def user(text, system=None):
    msgs = [{"role": "system", "content": system}] if system else []
    return msgs + [{"role": "user", "content": text}]


def test_the_last_user_text_alone_decides_a_hit(srv):
    vec = Vectors()
    store = semantic(vec)
    llm = chat(srv, store)
    first = llm.invoke(user("what is up?", system="be brief"))
    assert vec.calls == ["what is up?"]  # an empty store embeds only for the insert
    other = chat(srv, store, model="another-model")
    again = other.invoke([{"role": "user", "content": "earlier"}, {"role": "assistant", "content": "x"},
                          {"role": "user", "content": "what is up?"}], temperature=0.3)
    assert again == first and first["text"] == "answer 1" and len(asked(srv)) == 1
    assert len(store) == 1 and vec.calls == ["what is up?"] * 2
    # No user message: straight to the model, store untouched.
    llm.invoke([{"role": "system", "content": "only a system message"}])
    assert len(asked(srv)) == 2 and len(store) == 1 and len(vec.calls) == 2
    # Streams never read or write the store.
    srv.reset()
    srv.route("POST", CHAT, **F.chat_stream(text=["s"]))
    list(llm.stream(user("what is up?")))
    assert len(asked(srv)) == 1 and len(store) == 1


@pytest.mark.parametrize("threshold, stored, query, hit", [
    (0.95, [1.0, 0.0], [1.0, 0.0], True),
    (0.95, [1.0, 0.0], [0.0, 1.0], False),
    (2.0, [1.0, 0.0], [3.0, 0.0], True),     # clamped to 1; the same direction scores exactly 1
    (2.0, [1.0, 1.0], [1.0, 0.9], False),
    (-1.0, [1.0, 0.0], [0.0, 1.0], True),    # clamped to 0: orthogonal scores 0 and hits
    (-1.0, [1.0, 0.0], [-1.0, 0.0], False),  # pointing away scores -1
    (0.0, [1.0, 0.0], [0.0, 0.0], True),     # a zero query scores 0 against everything
    (0.01, [1.0, 0.0], [0.0, 0.0], False),
    (0.0, [0.0, 0.0], [1.0, 0.0], True),     # so does a zero entry
    (True, [1.0, 0.0], [1.0, 0.0], True),    # True is 1
    (0.7, [1.0, 0.0], [1.0, 0.0, 1.0], True),   # common length 2; query norm over all 3: 0.707
    (0.75, [1.0, 0.0], [1.0, 0.0, 1.0], False),
    (0.7, [1.0, 0.0, 5.0], [1.0, 0.0], True),   # entry norm over the common length only: 1.0
])
def test_scores_and_threshold(srv, threshold, stored, query, hit):
    vec = Vectors({"stored": stored, "query": query})
    store = semantic(vec, threshold=threshold)
    llm = chat(srv, store)
    first = llm.invoke(user("stored"))
    second = llm.invoke(user("query"))
    assert (second == first) is hit
    assert len(asked(srv)) == (1 if hit else 2)


def test_fifo_capacity_and_ties_go_to_the_newest(srv):
    vec = Vectors({"a": [1.0, 0.0], "b": [0.0, 1.0], "c": [-1.0, 0.0], "d": [0.0, -1.0], "probe": [1.0, 1.0]})
    store = semantic(vec, threshold=0.9, max_entries=3)
    llm = chat(srv, store)
    for q in "abcd":
        llm.invoke(user(q))
    assert len(store) == 3 and repr(store) == "SemanticCache(entries=3)" and len(asked(srv)) == 4
    assert llm.invoke(user("d"))["text"] == "answer 4"  # still there
    assert llm.invoke(user("a"))["text"] == "answer 5"  # the oldest went first
    assert len(asked(srv)) == 5
    store.clear()
    assert len(store) == 0 and repr(store) == "SemanticCache(entries=0)" and not store
    # probe scores exactly 1/sqrt(2) against both a and b: the newer one answers.
    tie = semantic(vec, threshold=0.7)
    llm = chat(srv, tie)
    llm.invoke(user("a"))
    newer = llm.invoke(user("b"))
    assert llm.invoke(user("probe")) == newer and len(tie) == 2


def test_failures_of_the_embedder_and_the_model(srv):
    vec = Vectors(fail_on={"boom"})
    store = semantic(vec)
    llm = chat(srv, store)
    # Empty store: the look-up embeds nothing, the insert fails and the answer still comes back.
    got = llm.invoke(user("boom"))
    assert got["text"] == "answer 1" and len(store) == 0
    llm.invoke(user("fine"))
    assert len(store) == 1
    # Non-empty store: the look-up's failure fails the call and the model is not asked.
    with pytest.raises(RuntimeError, match="embedder down"):
        llm.invoke(user("boom"))
    assert len(asked(srv)) == 2
    srv.reset()
    srv.route("POST", CHAT, **F.error_reply(400, "bad request", type="invalid_request_error"))
    vec.table["new"] = [0.0, 1.0]
    with pytest.raises(RuntimeError):
        llm.invoke(user("new"))
    assert len(store) == 1


def test_zero_capacity_stores_nothing(srv):
    vec = Vectors()
    store = semantic(vec, max_entries=0)
    llm = chat(srv, store)
    for _ in range(3):
        llm.invoke(user("q"))
    assert len(store) == 0 and len(asked(srv)) == 3


def test_constructor_wiring_and_surface(srv):
    vec = Vectors()
    fe = E.FunctionEmbeddings(vec, 2, "vec")
    for bad, name in [(E.OpenAIEmbeddings("sk", "m", 8, base_url=srv.url("/v1")), "OpenAIEmbeddings"),
                      (None, "NoneType")]:
        with pytest.raises(TypeError) as info:
            C.SemanticCache(bad)
        assert str(info.value) == f"argument 'embeddings': '{name}' object cannot be converted to 'FunctionEmbeddings'"
    with pytest.raises(TypeError, match="argument 'threshold'"):
        C.SemanticCache(fe, "high")
    with pytest.raises(OverflowError):
        C.SemanticCache(fe, 0.9, -1)
    with pytest.raises(TypeError, match="argument 'max_entries'"):
        C.SemanticCache(fe, 0.9, 1.5)
    with pytest.raises(TypeError):
        C.SemanticCache()
    store = C.SemanticCache(embeddings=fe, threshold=1, max_entries=5)
    assert len(store) == 0 and repr(store) == "SemanticCache(entries=0)"
    llm = chat(srv)
    with pytest.raises(TypeError) as info:
        llm.with_semantic_cache(C.MemoryCache())
    assert str(info.value) == "argument 'cache': 'MemoryCache' object cannot be converted to 'SemanticCache'"
    with pytest.raises(ValueError, match="^expected MemoryCache or SqliteCache$"):
        llm.with_cache(store)
    assert C.SemanticCache.__text_signature__ == "(embeddings, threshold=0.95, max_entries=10000)"
    doc = C.SemanticCache.__doc__.split("\n")
    assert doc[:2] == ["Semantic cache \u2014 looks up cached responses by embedding cosine similarity.",
                       "Use a conservative `threshold` (\u2265 0.95) in production. Not yet wired into"]
    assert len(doc) == 3 and "with_semantic_cache" in doc[2]
    assert C.SemanticCache.clear.__text_signature__ == "($self)" and C.SemanticCache.clear.__doc__.startswith("Remove")
    for cls in ("OpenAIChat", "AnthropicChat", "GeminiChat", "CohereChat", "BedrockChat"):
        assert getattr(P, cls).with_semantic_cache.__doc__ == (
            "Wrap with a SemanticCache \u2014 looks up responses by embedding cosine.\n"
            "Use a conservative threshold (\u2265 0.95) in production.")
    for cls in ("CohereChat", "BedrockChat", "OpenAIChat", "AnthropicChat", "GeminiChat"):
        assert getattr(P, cls).with_semantic_cache.__text_signature__ == "($self, cache)"


def test_threads_share_one_store(srv):
    vec = Vectors({f"q{i}": [1.0, float(i)] for i in range(4)})
    store = semantic(vec, threshold=0.9999)
    llm = chat(srv, store)
    errors = []

    def work():
        try:
            for i in range(12):
                assert llm.invoke(user(f"q{i % 4}"))["text"].startswith("answer ")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(60)
    assert errors == [] and 4 <= len(store) <= len(asked(srv)) <= 8 * 4
