"""Awaitable twins of the chat wrappers, embeddings, caches, fan-out functions,
parsers, selectors, semantic splitting and the broadcast / multiplex streams:
the same results and errors as the sync methods, many at once, and
cancellation that stops the native work."""

import asyncio
import inspect
import threading
import time

import pytest

from fakes import openai_fake as F
from fakes.fake_http import FakeServer, Reply
from quorvane import agents as A
from quorvane import cache as C
from quorvane import embeddings as E
from quorvane import parsers as PA
from quorvane import prompts as PR
from quorvane import providers as P
from quorvane import splitters as SP
from quorvane import tools as T

MSGS = [{"role": "user", "content": "hi"}]
SCHEMA = {"title": "Thing", "type": "object", "properties": {"a": {"type": "integer"}}}


def _chat_handler(request):
    text = request.json()["messages"][-1]["content"]
    if isinstance(text, list):
        text = text[0]["text"]
    if text.startswith("fail"):
        return F.error_reply(400, f"bad {text}")
    if text.startswith("json"):
        return F.chat_completion(content='{"a": 1}')
    return F.chat_completion(content=f"echo {text}", usage={"prompt_tokens": 3, "completion_tokens": 2})


@pytest.fixture
def srv():
    with FakeServer() as s:
        s.route("POST", "/v1/chat/completions", handler=_chat_handler)
        s.route("POST", "/v1/embeddings", handler=F.embeddings_handler(dimensions=3))
        yield s


def chat(srv):
    return P.OpenAIChat("sk-test", "gpt-test", base_url=srv.url("/v1"))


def emb(srv):
    return E.OpenAIEmbeddings("sk-test", "text-embedding-3-small", 3, base_url=srv.url("/v1"))


def conv(text):
    return [{"role": "user", "content": text}]


def run(coro):
    return asyncio.run(coro)


async def twin(target, name, args):
    return await getattr(target, "a" + name)(*args)


# -- same results ------------------------------------------------------------------

def _selector(srv):
    pool = [{"input": "a", "output": "1"}, {"input": "bbbb", "output": "2"}, {"input": "cc", "output": "3"}]
    return PR.SemanticSimilarityExampleSelector(pool, emb(srv))


def _topic_embeddings():
    def fn(texts):
        return [[1.0, 0.0] if "cat" in t else [0.0, 1.0] for t in texts]
    return E.FunctionEmbeddings(fn, 2)


def _agents_md():
    import tempfile
    d = tempfile.mkdtemp()
    with open(f"{d}/AGENTS.md", "w") as f:
        f.write("# Rules\nBe brief.\n")
    return f"{d}/AGENTS.md"


def _skills_dir():
    import tempfile
    d = tempfile.mkdtemp()
    for name in ("b", "a"):
        with open(f"{d}/{name}.md", "w") as f:
            f.write(f"---\nname: {name}\ndescription: skill {name}\n---\nbody {name}\n")
    return d


@T.tool
def shout(text: str) -> str:
    """Upper-cases the text."""
    return text.upper()


CASES = {
    "FallbackChat.invoke": lambda s: (P.FallbackChat([chat(s), chat(s)]), "invoke", (MSGS,)),
    "RaceChat.invoke": lambda s: (P.RaceChat([chat(s)]), "invoke", (MSGS,)),
    "TimeoutChat.invoke": lambda s: (P.TimeoutChat(chat(s), 60_000), "invoke", (MSGS, 0.5, 20)),
    "CostCappedChat.invoke": lambda s: (P.CostCappedChat(chat(s), 100.0), "invoke", (MSGS,)),
    "PiiScrubbingChat.invoke": lambda s: (P.PiiScrubbingChat(chat(s)), "invoke", (conv("mail a@b.example"),)),
    "PromptCachingChat.invoke": lambda s: (P.PromptCachingChat(chat(s)), "invoke", (MSGS,)),
    "SelfConsistencyChat.invoke": lambda s: (P.SelfConsistencyChat(chat(s), samples=3), "invoke", (MSGS,)),
    "SelfConsistencyChat.invoke voter": lambda s: (
        P.SelfConsistencyChat(chat(s), samples=3, voter=lambda r: r["text"][:4]), "invoke", (MSGS,)),
    "TokenBudgetChat.invoke": lambda s: (P.TokenBudgetChat(chat(s), 1000), "invoke", (MSGS,)),
    "StructuredChatModel.invoke": lambda s: (P.with_structured_output(chat(s), SCHEMA), "invoke", (conv("json"),)),
    "StructuredChatModel.invoke_structured": lambda s: (
        P.with_structured_output(chat(s), SCHEMA), "invoke_structured", (conv("json"),)),
    "OpenAIEmbeddings.embed_query": lambda s: (emb(s), "embed_query", ("hello",)),
    "OpenAIEmbeddings.embed_documents": lambda s: (emb(s), "embed_documents", (["a", "bb", "ccc"],)),
    "FallbackEmbeddings.embed_documents": lambda s: (E.FallbackEmbeddings([emb(s)]), "embed_documents", (["x"],)),
    "RaceEmbeddings.embed_query": lambda s: (E.RaceEmbeddings([emb(s), emb(s)]), "embed_query", ("xy",)),
    "TimeoutEmbeddings.embed_query": lambda s: (E.TimeoutEmbeddings(emb(s), 60_000), "embed_query", ("xy",)),
    "RetryingEmbeddings.embed_documents": lambda s: (
        E.RetryingEmbeddings(emb(s)), "embed_documents", (["a", "b"],)),
    "RateLimitedEmbeddings.embed_query": lambda s: (E.RateLimitedEmbeddings(emb(s), 6000), "embed_query", ("q",)),
    "TimeoutEmbeddings(function).embed_query": lambda s: (
        E.TimeoutEmbeddings(_topic_embeddings(), 60_000), "embed_query", ("cat",)),
    "CachedEmbeddings.embed_query": lambda s: (
        C.CachedEmbeddings(emb(s), C.MemoryEmbeddingCache()), "embed_query", ("hello",)),
    "CachedEmbeddings.embed_documents": lambda s: (
        C.CachedEmbeddings(emb(s), C.SqliteEmbeddingCache.in_memory()), "embed_documents", (["a", "bb"],)),
    "MemoryCache.clear": lambda s: (C.MemoryCache(), "clear", ()),
    "SqliteCache.clear": lambda s: (C.SqliteCache.in_memory(), "clear", ()),
    "MemoryEmbeddingCache.clear": lambda s: (C.MemoryEmbeddingCache(), "clear", ()),
    "SqliteEmbeddingCache.clear": lambda s: (C.SqliteEmbeddingCache.in_memory(), "clear", ()),
    "SemanticSimilarityExampleSelector.select": lambda s: (_selector(s), "select", ("bbb", 2)),
    "SemanticSimilarityExampleSelector.warmup": lambda s: (_selector(s), "warmup", ()),
    "SemanticChunker.split_text": lambda s: (
        SP.SemanticChunker(_topic_embeddings(), buffer_size=0, breakpoint_percentile=50), "split_text",
        ("The cat sat. A cat ran. Dogs bark loudly. Birds sing.",)),
    "SemanticChunker.split_documents": lambda s: (
        SP.SemanticChunker(_topic_embeddings(), buffer_size=0, breakpoint_percentile=50), "split_documents",
        ([{"content": "The cat sat. Dogs bark.", "id": "d", "metadata": {"k": 1}}],)),
    "load_agents_md": lambda s: (PR, "load_agents_md", (_agents_md(),)),
    "load_agents_md missing": lambda s: (PR, "load_agents_md", ("/nonexistent/AGENTS.md",)),
    "load_skills_dir": lambda s: (PR, "load_skills_dir", (_skills_dir(),)),
    "batch_chat": lambda s: (A, "batch_chat", (chat(s), [conv("a"), conv("fail b"), conv("c")])),
    "tool_dispatch_concurrent": lambda s: (
        A, "tool_dispatch_concurrent", ([shout], [("shout", {"text": "x"}), {"name": "nope"}])),
    "embed_documents_concurrent": lambda s: (
        E, "embed_documents_concurrent", (emb(s), ["a", "bb", "ccc", "dddd", "e"], 2, 2)),
    "fix_with_llm": lambda s: (PA, "fix_with_llm", ("{a:1", "bad", "JSON", chat(s))),
    "parse_json_with_retry": lambda s: (PA, "parse_json_with_retry", ("[1, 2]", chat(s))),
    "parse_json_with_retry fixed": lambda s: (PA, "parse_json_with_retry", ("{bad", chat(s), "", 0)),
}


@pytest.mark.parametrize("case", list(CASES))
def test_twin_gives_the_sync_result(srv, case):
    target, name, args = CASES[case](srv)
    try:
        want = ("ok", getattr(target, name)(*args))
    except Exception as e:  # a case may fail the same way both times
        want = ("raised", type(e), str(e))
    try:
        got = ("ok", run(twin(target, name, args)))
    except Exception as e:
        got = ("raised", type(e), str(e))
    # By repr: key order counts too, and objects without == compare by their fields.
    assert repr(got) == repr(want)
    assert want[0] == "ok" or case == "parse_json_with_retry fixed"


def test_a_cached_query_is_answered_from_the_store_and_a_miss_asks_the_provider(srv):
    ce = C.CachedEmbeddings(emb(srv), C.MemoryEmbeddingCache())
    rows = ce.embed_documents(["a", "bb"])  # the fake's rows carry their place in the request

    async def main():
        return await ce.aembed_query("bb"), await ce.aembed_query("ccc")

    hit, miss = run(main())
    assert hit == ce.embed_query("bb") == rows[1] == [2.0, 1.0, 0.0]
    assert miss == ce.embed_query("ccc") == [3.0, 0.0, 0.0]
    assert len(srv.requests) == 2


ERRORS = {
    "FallbackChat 400": lambda s: (P.FallbackChat([chat(s)]), "invoke", (conv("fail x"),)),
    "TokenBudgetChat over budget": lambda s: (P.TokenBudgetChat(chat(s), 1), "invoke", (conv("a b c d e f g"),)),
    "CostCappedChat refused": lambda s: (P.CostCappedChat(chat(s), 0.0), "invoke", (MSGS,)),
    "wrapper bad message": lambda s: (P.RaceChat([chat(s)]), "invoke", ([{"role": "nobody"}],)),
    "wrapper bad argument": lambda s: (P.TimeoutChat(chat(s), 1000), "invoke", (MSGS, "hot")),
    "invoke_structured not JSON": lambda s: (P.with_structured_output(chat(s), SCHEMA), "invoke_structured", (MSGS,)),
    "embed_query bad text": lambda s: (emb(s), "embed_query", (5,)),
    "embed_documents failed": lambda s: (
        E.OpenAIEmbeddings("k", "m", 3, base_url=s.url("/missing")), "embed_documents", (["a"],)),
    "CachedEmbeddings str": lambda s: (
        C.CachedEmbeddings(emb(s), C.MemoryEmbeddingCache()), "embed_documents", ("abc",)),
    "batch_chat fail_fast": lambda s: (A, "batch_chat", (chat(s), [conv("a"), conv("fail b")], 8, True)),
    "batch_chat bad input": lambda s: (A, "batch_chat", (chat(s), [conv("a"), (1,)])),
    "tool_dispatch fail_fast": lambda s: (A, "tool_dispatch_concurrent", ([shout], [{"name": "nope"}], 2, True)),
    "embed_documents_concurrent not embeddings": lambda s: (E, "embed_documents_concurrent", (object(), ["a"])),
    "fix_with_llm failed": lambda s: (PA, "fix_with_llm", ("r", "e", "", P.FallbackChat([
        P.OpenAIChat("k", "m", base_url=s.url("/missing"))]))),
    "parse_json_with_retry ValueError": lambda s: (PA, "parse_json_with_retry", ("{bad", chat(s), "", 1)),
    "select negative k": lambda s: (_selector(s), "select", ("q", -1)),
    "broadcast capacity": lambda s: (A, "broadcast_chat_stream", (chat(s), MSGS, 2**40)),
    "load_skills_dir not a folder": lambda s: (PR, "load_skills_dir", (_agents_md(),)),
    "load_agents_md a folder": lambda s: (PR, "load_agents_md", (_skills_dir(),)),
}


@pytest.mark.parametrize("case", list(ERRORS))
def test_twin_raises_the_sync_error(srv, case):
    target, name, args = ERRORS[case](srv)
    with pytest.raises(Exception) as sync_info:
        getattr(target, name)(*args)
    with pytest.raises(Exception) as async_info:
        run(twin(target, name, args))
    assert (type(async_info.value), str(async_info.value)) == (type(sync_info.value), str(sync_info.value))


@pytest.mark.parametrize("case", ["FallbackChat.invoke", "MemoryCache.clear", "batch_chat", "fix_with_llm"])
def test_twin_called_outside_a_loop_raises_and_sends_nothing(srv, case):
    target, name, args = CASES[case](srv)
    with pytest.raises(RuntimeError, match="no running event loop"):
        getattr(target, "a" + name)(*args)
    assert srv.requests == []


# -- many at once --------------------------------------------------------------------

# One object, many calls at once: (make the target, method, arguments of call i).
MANY = {
    "FallbackChat.invoke": (lambda s: P.FallbackChat([chat(s)]), "invoke", lambda s, i: (conv(f"q{i}"),)),
    "TokenBudgetChat.invoke": (lambda s: P.TokenBudgetChat(chat(s), 100), "invoke", lambda s, i: (conv(f"q{i}"),)),
    "OpenAIEmbeddings.embed_query": (emb, "embed_query", lambda s, i: ("x" * i,)),
    "RetryingEmbeddings.embed_documents": (
        lambda s: E.RetryingEmbeddings(emb(s)), "embed_documents", lambda s, i: (["x" * i, "y"],)),
    "batch_chat": (lambda s: A, "batch_chat", lambda s, i: (chat(s), [conv(f"q{i}")])),
    "fix_with_llm": (lambda s: PA, "fix_with_llm", lambda s, i: (f"r{i}", "e", "", chat(s))),
}


@pytest.mark.parametrize("case", list(MANY))
def test_many_gathered_twins_each_give_their_own_result(srv, case):
    make, name, args = MANY[case]
    target, n = make(srv), 100

    async def main():
        return await asyncio.gather(*(twin(target, name, args(srv, i)) for i in range(n)))

    got = run(main())
    assert got == [getattr(target, name)(*args(srv, i)) for i in range(n)]


def test_one_model_shared_by_many_awaited_calls_and_the_loop_keeps_running(srv):
    llm = P.SelfConsistencyChat(chat(srv), samples=2, voter=lambda r: r["text"])
    ticks = []

    async def ticker(stop):
        while not stop.is_set():
            ticks.append(1)
            await asyncio.sleep(0)

    async def main():
        stop = asyncio.Event()
        t = asyncio.create_task(ticker(stop))
        out = await asyncio.gather(*(llm.ainvoke(conv(f"q{i}")) for i in range(50)))
        stop.set()
        await t
        return out

    out = run(main())
    assert [r["text"] for r in out] == [f"echo q{i}" for i in range(50)]
    assert ticks  # the loop ran other tasks while the calls waited


# -- cancellation ----------------------------------------------------------------------

def eventually(pred, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


@pytest.fixture
def slow():
    """Replies that trickle in for minutes: a client that stops reading closes the connection."""
    with FakeServer() as s:
        s.route("POST", "/v1/chat/completions", headers={"content-type": "application/json"},
                body=" " * 600, drip_delay=0.1)
        s.route("POST", "/v1/embeddings", headers={"content-type": "application/json"},
                body=" " * 600, drip_delay=0.1)
        yield s


CANCELLED = {
    "FallbackChat.ainvoke": lambda s: P.FallbackChat([chat(s)]).ainvoke(MSGS),
    "TimeoutChat.ainvoke": lambda s: P.TimeoutChat(chat(s), 600_000).ainvoke(MSGS),
    "StructuredChatModel.ainvoke_structured": lambda s: P.with_structured_output(chat(s), SCHEMA)
    .ainvoke_structured(MSGS),
    "OpenAIEmbeddings.aembed_query": lambda s: emb(s).aembed_query("q"),
    "RetryingEmbeddings.aembed_documents": lambda s: E.RetryingEmbeddings(emb(s)).aembed_documents(["q"]),
    "aembed_documents_concurrent": lambda s: E.aembed_documents_concurrent(emb(s), ["a", "b"], 1, 2),
    "abatch_chat": lambda s: A.abatch_chat(chat(s), [MSGS]),
    "aparse_json_with_retry": lambda s: PA.aparse_json_with_retry("{bad", chat(s)),
    "abroadcast_chat_stream": lambda s: A.abroadcast_chat_stream(chat(s), MSGS),
}


@pytest.mark.parametrize("how", ["cancel", "timeout"])
@pytest.mark.parametrize("case", list(CANCELLED))
def test_cancelling_the_task_closes_the_connection(slow, case, how):
    async def main():
        task = asyncio.ensure_future(CANCELLED[case](slow))
        await asyncio.to_thread(slow.wait_for_requests, 1)
        if how == "cancel":
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        else:
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(task, 0.01)
        assert task.cancelled()

    run(main())
    assert eventually(lambda: all(r.completed is False for r in slow.requests)), "transfer still open"


def test_a_cancelled_embedding_is_not_cached(srv, slow):
    store = C.MemoryEmbeddingCache()
    slow_cached = C.CachedEmbeddings(emb(slow), store)

    async def main():
        task = asyncio.ensure_future(slow_cached.aembed_documents(["q", "r"]))
        await asyncio.to_thread(slow.wait_for_requests, 1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    assert eventually(lambda: slow.requests[0].completed is False)
    # The store was left empty: the same store in front of a live service asks it.
    live = C.CachedEmbeddings(emb(srv), store)

    async def again():
        return await live.aembed_documents(["q", "r"])

    assert run(again()) == live.embed_documents(["q", "r"])
    assert len(srv.requests) == 1


def test_cancelling_stops_the_retries():
    with FakeServer() as s:
        s.route("POST", "/v1/embeddings", **F.error_reply(500, "down", "server_error"))
        retrying = E.RetryingEmbeddings(emb(s), max_retries=100, min_delay_ms=50, max_delay_ms=50, jitter=False)

        async def main():
            task = asyncio.ensure_future(retrying.aembed_query("q"))
            await asyncio.to_thread(s.wait_for_requests, 2)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            return len(s.requests)

        at_cancel = run(main())
        time.sleep(0.5)  # ten more attempts, had the back-off gone on
        assert len(s.requests) <= at_cancel + 1  # at most the one already on its way


def test_a_cancelled_call_spends_nothing(slow):
    capped = P.CostCappedChat(chat(slow), 1.0)

    async def main():
        task = asyncio.ensure_future(capped.ainvoke(MSGS))
        await asyncio.to_thread(slow.wait_for_requests, 1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    assert capped.total_usd() == 0.0


# -- streams ---------------------------------------------------------------------------

@pytest.fixture
def stream_srv():
    with FakeServer() as s:
        s.route("POST", "/v1/chat/completions", **F.chat_stream(text=["a", "b", "c"], model="m-1"))
        yield s


async def drain(it):
    return [e async for e in it]


def test_broadcast_twins_give_the_sync_events(stream_srv):
    llm = chat(stream_srv)
    sync_handle = A.broadcast_chat_stream(llm, MSGS)
    want = list(sync_handle.subscribe())
    # The body waits until both have subscribed: the first subscription
    # starts the stream, which could otherwise end before the second.
    both_in = threading.Event()
    # Scripting the route again would queue the held reply behind the first.
    stream_srv.reset()
    stream_srv.route("POST", "/v1/chat/completions", hold=both_in,
                     **F.chat_stream(text=["a", "b", "c"], model="m-1"))

    async def main():
        handle = await A.abroadcast_chat_stream(llm, MSGS)
        assert type(handle) is A.BroadcastHandle
        one, two = handle.asubscribe(), handle.asubscribe()
        both_in.set()
        got = await asyncio.gather(drain(one), drain(two))
        with pytest.raises(StopAsyncIteration):
            await one.__anext__()
        # A sync subscriber and an async one of the same handle.
        late_sync, late_async = handle.subscribe(), handle.asubscribe()
        return got, list(late_sync), await drain(late_async)

    got, late_sync, late_async = run(main())
    assert got == [want, want]
    assert want[-1]["type"] == "done" and [e["text"] for e in want[:3]] == ["a", "b", "c"]
    assert late_sync == late_async == []


def test_a_slow_async_subscriber_lags_as_a_sync_one_does():
    pieces = [f"t{i}" for i in range(200)]

    both_in = threading.Event()

    async def main(s):
        handle = await A.abroadcast_chat_stream(chat(s), MSGS, capacity=4)
        slow_, fast = handle.asubscribe(), handle.asubscribe()
        both_in.set()
        fast_events = await drain(fast)
        return fast_events, await drain(slow_)

    with FakeServer() as s:
        s.route("POST", "/v1/chat/completions", hold=both_in, **F.chat_stream(text=pieces))
        fast_events, slow_events = run(main(s))
    assert fast_events[-1]["type"] == "done"
    lags = [e for e in slow_events if e["type"] == "lagged"]
    deltas = [e for e in slow_events if e["type"] == "delta"]
    assert lags and len(deltas) + (slow_events[-1]["type"] == "done") + sum(e["skipped"] for e in lags) == 201


def test_multiplex_twin_gives_the_sync_events(stream_srv, srv):
    models = [("one", chat(stream_srv)), ("bad", P.OpenAIChat("k", "m", base_url=srv.url("/missing")))]
    want = sorted(map(repr, A.multiplex_chat_streams(models, MSGS)))

    async def main():
        stream = A.amultiplex_chat_streams(models, MSGS)
        assert not inspect.isawaitable(stream)
        got = await drain(stream)
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        return got

    got = run(main())
    # Models interleave as they come; each model's own events keep their order.
    assert sorted(map(repr, got)) == want
    assert [e["text"] for e in got if e.get("model_label") == "one" and e["type"] == "delta"] == ["a", "b", "c"]
    assert any(e["type"] == "error" and e["model_label"] == "bad" for e in got)


def test_multiplex_twin_argument_errors_equal_the_sync_ones(srv):
    for args in [([], MSGS), ([("x",)], MSGS), ([chat(srv)], MSGS), ((), MSGS)]:
        with pytest.raises(Exception) as sync_info:
            A.multiplex_chat_streams(*args)

        async def main():
            A.amultiplex_chat_streams(*args)

        with pytest.raises(Exception) as async_info:
            run(main())
        assert (type(async_info.value), str(async_info.value)) == (type(sync_info.value), str(sync_info.value))


# -- redis ---------------------------------------------------------------------------

def test_redis_cache_twins(redis_server):
    async def main():
        cache = await C.RedisCache.aconnect(redis_server.url())
        assert type(cache) is C.RedisCache
        assert await cache.aget("missing") is None
        assert await cache.ainvalidate("missing") is None
        assert await cache.aclear() is None
        return cache

    cache = run(main())
    assert cache.get("missing") is None
    with pytest.raises(Exception) as sync_info:
        C.RedisCache.connect("nope://x")
    async def bad():
        return await C.RedisCache.aconnect("nope://x")

    with pytest.raises(Exception) as async_info:
        run(bad())
    assert (type(async_info.value), str(async_info.value)) == (type(sync_info.value), str(sync_info.value))
