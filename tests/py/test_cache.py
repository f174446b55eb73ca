"""quorvane.cache response stores in front of the provider classes, counted
at the stand-in OpenAI server."""
import gc
import json

import pytest

from fakes import openai_fake as F
from fakes.fake_http import FakeServer
from quorvane import cache as C
from quorvane import providers as P

CHAT = "/v1/chat/completions"
HI = [{"role": "user", "content": "hi"}]


@pytest.fixture
def srv():
    with FakeServer() as s:
        s.route("POST", CHAT, **F.chat_completion(content="first"))
        s.route("POST", CHAT, **F.chat_completion(content="second"))
        yield s


def chat(srv, model="gpt-test"):
    return P.OpenAIChat("sk-test", model, base_url=srv.url("/v1"))


def sent(srv):
    return [json.loads(r.body) for r in srv.requests if r.path == CHAT]


def test_repeat_is_answered_from_the_store_and_every_field_keys_it(srv):
    store = C.MemoryCache()
    llm = chat(srv)
    assert llm.with_cache(store) is None
    first = llm.invoke(HI)
    assert llm.invoke(HI) == first
    assert len(sent(srv)) == 1
    variants = [
        dict(messages=[{"role": "user", "content": "hi!"}]),
        dict(messages=HI, temperature=0.7),
        dict(messages=HI, temperature=0.0),
        dict(messages=HI, max_tokens=5),
        dict(messages=HI, response_format={"type": "json_object"}),
        dict(messages=[{"role": "system", "content": "hi"}]),
    ]
    for kw in variants:
        llm.invoke(**kw)
    assert len(sent(srv)) == 1 + len(variants)
    for kw in variants:
        llm.invoke(**kw)
    assert len(sent(srv)) == 1 + len(variants)
    # Another model id misses; a second object over the same store shares it.
    other = chat(srv, "gpt-other")
    other.with_cache(store)
    other.invoke(HI)
    assert len(sent(srv)) == 2 + len(variants)
    twin = chat(srv)
    twin.with_cache(store)
    assert twin.invoke(HI) == first
    assert len(sent(srv)) == 2 + len(variants)


def test_clear_streams_and_layers(srv):
    store = C.MemoryCache(max_capacity=5)
    llm = chat(srv)
    llm.with_cache(store)
    llm.invoke(HI)
    store.clear()
    llm.invoke(HI)
    assert len(sent(srv)) == 2
    srv.reset()
    srv.route("POST", CHAT, **F.chat_stream(text=["s"]))
    list(llm.stream(HI))
    assert len(sent(srv)) == 1  # streams never come from the store
    srv.reset()
    # The store outlives the Python object while a model holds it.
    del store
    gc.collect()
    llm.invoke(HI)
    outer = C.MemoryCache()
    llm.with_cache(outer)
    llm.invoke(HI)
    assert sent(srv) == []


def test_upstream_errors_are_not_stored(srv):
    srv.reset()
    srv.route("POST", CHAT, **F.error_reply(400, "bad request", type="invalid_request_error"))
    srv.route("POST", CHAT, **F.chat_completion(content="ok"))
    llm = chat(srv)
    llm.with_cache(C.MemoryCache())
    with pytest.raises(Exception):
        llm.invoke(HI)
    assert llm.invoke(HI) == llm.invoke(HI)
    assert len(sent(srv)) == 2


@pytest.mark.parametrize("arg, exc, text", [
    (-1, OverflowError, None),
    ("10", TypeError, "max_capacity"),
    (1.5, TypeError, "max_capacity"),
])
def test_memory_cache_arguments(arg, exc, text):
    with pytest.raises(exc) as info:
        C.MemoryCache(arg)
    if text:
        assert text in str(info.value)


def test_surface(srv):
    assert [n for n in dir(C) if not n.startswith("_")] == ["MemoryCache"]
    assert repr(C.MemoryCache(3)) == "MemoryCache(...)"
    assert C.MemoryCache.__text_signature__ == "(max_capacity=10000)"
    llm = chat(srv)
    for bad in (None, object(), "x", llm):
        with pytest.raises(ValueError, match="^expected MemoryCache or SqliteCache$"):
            llm.with_cache(bad)
    for name in ("OpenAIChat", "AnthropicChat", "GeminiChat", "CohereChat", "BedrockChat"):
        cls = getattr(P, name, None)
        assert cls is None or "with_cache" in dir(cls), name
    assert P.OpenAIChat.with_cache.__doc__ == \
        "Wrap this provider with a Cache. Subsequent invocations hit the cache."
