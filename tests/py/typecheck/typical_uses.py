"""Typical uses of every submodule, written as a user would: it runs against
the built module and type-checks under mypy --strict and basedpyright strict
with no cast and no ignore comment.

    python typical_uses.py BASE_URL MCP_SERVER_SCRIPT

BASE_URL is an OpenAI-compatible endpoint (the test suite's fake answers the
prompts below); MCP_SERVER_SCRIPT an MCP server run with this Python.
"""

import sys
import tempfile
from collections.abc import Mapping
from pathlib import Path
from typing import TYPE_CHECKING

from quorvane import (agents, cache, deep_agent, embeddings, evaluators, graph, loaders, mcp, memory, middleware,
                      observability, parsers, prompts, providers, retrieval, splitters, store, tokenizers, tools,
                      tracing)

if TYPE_CHECKING:
    from quorvane._types import DocumentInput

VOCABULARY = ["pump", "reset", "noise", "valve", "warranty", "north", "south"]


def bag_of_words(texts: list[str]) -> list[list[float]]:
    return [[float(t.lower().count(w)) + 0.01 for w in VOCABULARY] for t in texts]


def search_hits() -> None:
    emb = embeddings.FunctionEmbeddings(bag_of_words, len(VOCABULARY))
    docs: list[DocumentInput] = [
        {"content": "north pump reset", "id": "n", "metadata": {"axis": "y", "rank": 1}},
        {"content": "south valve noise", "id": "s", "metadata": {"axis": "y"}},
        {"content": "warranty for two years"},
    ]
    vectors = bag_of_words([d["content"] for d in docs])
    for vs in (retrieval.MemoryVectorStore(), retrieval.HnswVectorStore()):
        ids = vs.add(docs, vectors)
        assert ids[:2] == ["n", "s"] and len(ids) == 3
        best = vs.similarity_search(emb.embed_query("pump reset"), k=2)
        assert best[0]["id"] == "n" and best[0]["score"] > best[1]["score"]
        assert best[0]["metadata"]["rank"] == "1"
        only_y = vs.similarity_search(emb.embed_query("noise"), k=5, filter={"axis": "y"})
        assert sorted(hit["id"] for hit in only_y) == ["n", "s"]
        vs.delete([ids[2]])
        assert len(vs) == 2
        vs.add([{"content": "east", "id": "e"}], [[1, 0, 0, 0, 0, 0, 0]])
        assert len(vs) == 3

    index = retrieval.Bm25Index()
    index.add(docs)
    hits = index.search("valve noise", 2)
    assert hits[0]["id"] == "s" and hits[0]["score"] > 0.0

    store_ = retrieval.MemoryVectorStore()
    store_.add(docs, vectors)
    dense = retrieval.VectorRetriever(emb, store_)
    for doc in dense.retrieve("warranty", 1):
        assert doc["content"].startswith("warranty") and doc.get("score", 0.0) > 0.0
    fused = retrieval.HybridRetriever([dense, index]).retrieve("north pump", 2)
    assert fused[0].get("id") == "n" and fused[0]["score"] > 0.0
    weighted = retrieval.EnsembleRetriever([dense, index], weights=[0.3, 0.7]).retrieve("valve", 1)
    assert weighted[0]["score"] > 0.0

    # Hits go back in wherever documents are read.
    mirror = retrieval.Bm25Index()
    mirror.add(hits)
    mirror.add(fused)
    assert len(mirror) == len(hits) + len(fused)
    reordered = retrieval.long_context_reorder(fused)
    assert {d["content"] for d in reordered} == {d["content"] for d in fused}
    picked = retrieval.mmr_select(emb.embed_query("pump"), docs, vectors, 2)
    assert len(picked) == 2 and "score" not in picked[0]
    many = retrieval.retrieve_concurrent(dense, ["pump", "valve"], k=1)
    for entry in many:
        if isinstance(entry, list):
            assert entry[0]["content"]
        else:
            raise AssertionError(entry["error"])

    parents = retrieval.ParentDocumentRetriever(
        splitters.RecursiveCharacterSplitter(chunk_size=12, chunk_overlap=0), retrieval.MemoryVectorStore(), emb,
        retrieval.MemoryDocStore())
    parents.index_documents(docs)
    assert parents.retrieve("valve", 1)[0]["id"] == "s"

    report = retrieval.evaluate_retrieval(dense, [{"query": "valve noise", "relevant_ids": ["s"]}], k=2)
    assert report["n_queries"] == 1 and report["per_query"][0]["returned_ids"][0] == "s"


def documents(root: Path) -> None:
    (root / "notes.md").write_text("# Pumps\nHold reset for ten seconds.\n## Valves\nThree sizes.\n")
    (root / "page.html").write_text("<html><head><title>Help</title></head><body><p>Valve help</p></body></html>")
    (root / "plain.txt").write_text("warranty terms " * 20)
    batch = [loaders.MarkdownLoader(str(root / "notes.md")), loaders.HtmlLoader(str(root / "page.html")),
             loaders.TextLoader(str(root / "plain.txt")), loaders.TextLoader(str(root / "missing.txt"))]
    loaded: list[str] = []
    failed: list[str] = []
    for result in loaders.load_concurrent(batch):
        for item in result:
            if "content" in item:
                loaded.append(item["id"])
                assert item["metadata"]["source"] == item["id"]
            else:
                failed.append(item["error"])
    assert len(loaded) == 3 and len(failed) == 1
    text = loaders.TextLoader(str(root / "plain.txt")).load()
    chunks = splitters.RecursiveCharacterSplitter(chunk_size=60, chunk_overlap=10).split_documents(text)
    assert all(c.get("id", "").startswith(text[0]["id"]) for c in chunks) and len(chunks) > 1
    sections = splitters.MarkdownHeaderSplitter().split_documents(
        [{"content": (root / "notes.md").read_text(), "metadata": {"kind": "manual"}}])
    assert all("id" not in s for s in sections) and sections[0]["metadata"]["kind"] == "manual"
    markdown = loaders.HtmlToMarkdownTransformer().transform([{"content": "<b>bold</b>", "id": "h"}])
    assert markdown[0]["content"] == "**bold**" and markdown[0].get("id") == "h"
    assert splitters.JsonSplitter(max_chunk_size=40).split_text('{"a": [1, 2, 3], "b": {"c": "d"}}')


def chat(base_url: str) -> providers.OpenAIChat:
    llm = providers.OpenAIChat("sk-local", "gpt-4o-mini", base_url=base_url)
    reply = llm.invoke([
        {"role": "system", "content": "Answer briefly."},
        {"role": "user", "content": [{"type": "text", "text": "hello"}]},
    ], temperature=0.0)
    assert reply["text"] and reply["usage"]["total"] >= 0 and reply["finish_reason"] == "stop"
    pieces: list[str] = []
    finished = ""
    for event in llm.stream([{"role": "user", "content": "stream please"}]):
        if event["type"] == "delta":
            pieces.append(event["text"])
        elif event["type"] == "tool_call_delta":
            raise AssertionError(event.get("name"))
        else:
            finished = event["finish_reason"]
            assert event["text"] == "".join(pieces) and event["usage"]["prompt"] >= 0
    assert finished == "stop" and pieces
    responses = agents.batch_chat(llm, [[{"role": "user", "content": "a"}], [{"role": "user", "content": "b"}]])
    for r in responses:
        assert "error" not in r and r["text"]
    for e in agents.multiplex_chat_streams([("one", llm)], [{"role": "user", "content": "stream please"}]):
        if e["type"] == "delta":
            assert e["model_label"] == "one" and isinstance(e["text"], str)
        elif e["type"] == "error":
            raise AssertionError(e["error"])
    return llm


def state_graph() -> None:
    def plan(state: Mapping[str, object]) -> None:
        return None

    def act(state: Mapping[str, object]) -> dict[str, object]:
        return {"done": True, "steps": ["plan", "act"]}

    builder = graph.StateGraph()
    builder.add_node("plan", plan)
    builder.add_node("act", act)
    builder.add_edge("plan", "act")
    builder.add_edge("act", graph.END)
    builder.set_entry("plan")
    compiled = builder.compile()
    updates: dict[str, list[str]] = {}
    for event in compiled.stream({"question": "why", "tags": ["a", {"b": 1}]}, thread_id="t1"):
        if event["type"] == "node_end":
            updates[event["node"]] = sorted(event["update"])
        elif event["type"] == "interrupt":
            raise AssertionError(event["payload"])
        elif event["type"] == "graph_end":
            assert event["steps"] == 2 and event["thread_id"] == "t1"
    assert updates == {"plan": [], "act": ["done", "steps"]}
    latest = compiled.get_state("t1")
    assert latest is not None and latest["state"]["done"] is True and latest["pending_interrupt"] is None
    assert [c["step"] for c in compiled.state_history("t1")][-1] == latest["step"]
    final = compiled.invoke({"question": "again"})
    assert final["steps"] == ["plan", "act"]


def agent_runs(llm: providers.OpenAIChat, root: Path) -> None:
    def add(a: float, b: float) -> float:
        return a + b

    adder = tools.FunctionTool("add", "Adds two numbers.", {
        "type": "object",
        "properties": {"a": {"type": "number"}, "b": {"type": "number"}},
        "required": ["a", "b"],
    }, add)
    agent = agents.ReactAgent(llm, [adder, tools.CalculatorTool()], system_prompt="Use the tools.")
    result = agent.invoke("use the add tool")
    assert result["messages"][-1]["content"] and result["iterations"] >= 1
    calls = [c["name"] for m in result["messages"] for c in m.get("tool_calls", [])]
    assert calls == ["add"]
    # An agent's conversation goes back into a chat model and a memory as it is.
    assert llm.invoke(result["messages"])["text"]
    kept = memory.BufferMemory()
    for message in result["messages"]:
        kept.append(message)
    assert [m.get("tool_call_id") for m in kept.messages() if m["role"] == "tool"] == ["call_1"]
    outcomes: list[str] = []
    for event in agent.stream("use the add tool"):
        if event["type"] == "tool_call_result":
            outcomes.append(event["result"])
            assert not event["is_error"] and event["duration_ms"] >= 0
        elif event["type"] == "final":
            assert event["messages"][-1]["role"] == "assistant"
        elif event["type"] == "llm_message":
            assert event["message"]["role"] == "assistant"
    assert outcomes == ["5"], outcomes
    outputs = agents.tool_dispatch_concurrent([adder], [("add", {"a": 1, "b": 2}), {"name": "add", "args": {"a": 3, "b": 4}}])
    assert outputs == [3.0, 7.0]
    deep = deep_agent.create_deep_agent(llm, tools=[adder], with_vfs=False, max_iterations=4)
    assert deep.invoke("hello")["messages"][0]["role"] in ("system", "user")


def memories_and_caches(llm: providers.OpenAIChat, root: Path) -> None:
    buffer = memory.BufferMemory(max_messages=4)
    buffer.set_system({"role": "system", "content": "Be kind."})
    for text in ("one", "two", "three"):
        buffer.append({"role": "user", "content": text})
    restored = memory.BufferMemory.from_bytes(4, buffer.to_bytes())
    assert [m["content"] for m in restored.messages()][-1] == "three"
    history = memory.SqliteChatHistory.open(str(root / "chat.db"), "s1")
    history.append_all([{"role": "user", "content": "hi"}, {"role": "assistant", "content": "hello"}])
    assert history.message_count() == 2 and history.messages()[1]["role"] == "assistant"
    assert history.session("s2").message_count() == 0
    window = tokenizers.trim_messages("gpt-4o", history.messages(), 50)
    assert tokenizers.count_message_tokens("gpt-4o", window) > 0
    assert llm.invoke([*window, {"role": "user", "content": "and now?"}])["text"]

    llm.with_cache(cache.SqliteCache(str(root / "responses.db")))
    first = llm.invoke([{"role": "user", "content": "cache me"}])
    assert llm.invoke([{"role": "user", "content": "cache me"}])["text"] == first["text"]
    cached = cache.CachedEmbeddings(embeddings.FunctionEmbeddings(bag_of_words, len(VOCABULARY)),
                                    cache.MemoryEmbeddingCache())
    assert cached.embed_query("pump") == cached.embed_query("pump")

    kv = store.InMemoryStore()
    kv.put(("users", "ada"), "prefs", {"theme": "dark", "sizes": [1, 2]})
    item = kv.get(["users", "ada"], "prefs")
    assert item is not None and item["value"] == {"theme": "dark", "sizes": [1, 2]} and item["expires_at_ms"] is None
    assert [i["key"] for i in kv.search(("users",))] == ["prefs"]
    semantic = store.SemanticStore(store.InMemoryStore(), embeddings.FunctionEmbeddings(bag_of_words, len(VOCABULARY)))
    semantic.put("facts", "p", "pump reset takes ten seconds", {"source": "manual"})
    assert semantic.search("facts", "pump reset", k=1)[0]["key"] == "p"


def mcp_tools(llm: providers.OpenAIChat, server_script: str) -> None:
    client = mcp.McpClient.connect_stdio(sys.executable, [server_script])
    names = [t["name"] for t in client.list_tools()]
    assert "echo" in names
    echoed = client.call_tool("echo", {"text": "hi", "nested": {"n": [1, 2]}})
    assert echoed is not None
    remote = client.tools()
    agent = agents.ReactAgent(llm, [*remote, tools.CalculatorTool()], max_iterations=2)
    assert agent.invoke("hello")["iterations"] >= 1
    # A server of our own tools, one resource and one prompt, written inline.
    server = mcp.McpServer([tools.CalculatorTool()], resources=[
        {"uri": "notes://pump", "name": "pump", "mime_type": "text/plain", "reader": lambda: "hold reset"},
    ], prompts=[
        {"name": "greet", "arguments": [{"name": "who", "required": True}],
         "renderer": lambda args: [("user", f"hi {args}"), {"role": "assistant", "text": "hello"}]},
    ], server_name="pumps")
    assert isinstance(server, mcp.McpServer)


def evaluation(llm: providers.OpenAIChat) -> None:
    cases = [{"input": "hello", "expected": "HELLO"}, {"input": "pump", "expected": "PUMP", "tag": "x"}]
    report = evaluators.run_eval(cases, str.upper, [{"name": "exact_match"}, {"name": "regex", "pattern": "^[A-Z]+$"}])
    assert report["aggregate"]["n_errors"] == 0
    for case in report["per_case"]:
        assert all(entry["score"] == 1.0 for entry in case["scores"].values())
    score = evaluators.evaluate_trajectory([{"tool": "search"}, {"tool": "add", "input": {"a": 1}}],
                                           [{"tool": "add"}], policy="contains_all")
    assert score == 1.0
    assert evaluators.levenshtein("kitten", "sitting") == 3
    scrubbed = evaluators.PiiScrubber().scrub("mail ada@example.com")
    assert "ada@example.com" not in scrubbed["scrubbed"]


def prompts_and_parsers() -> None:
    template = prompts.ChatPromptTemplate.from_messages([("system", "You help with {{ topic }}."), ("user", "{{ q }}")])
    messages = template.format({"topic": "pumps", "q": "reset?", "extra": {"n": [1]}}).to_messages()
    assert messages[0] == {"role": "system", "content": "You help with pumps."}, messages
    step = parsers.parse_react_step('Thought: add\nAction: add\nAction Input: {"a": 1}')
    if step["kind"] == "action":
        assert step["tool"] == "add" and step["input"] == {"a": 1}
    else:
        raise AssertionError(step["answer"])
    assert parsers.parse_numbered_list("1. a\n2. b") == ["a", "b"]
    chain = middleware.MiddlewareChain().with_(middleware.SystemPromptMiddleware("Be brief."))
    assert chain.names()
    tracker = observability.CostTracker({"gpt-4o-mini": (0.15, 0.6)})
    assert tracker.snapshot()["calls"] == 0 and observability.default_prices()


def main() -> None:
    base_url, server_script = sys.argv[1], sys.argv[2]
    tracing.shutdown()
    with tempfile.TemporaryDirectory() as d:
        root = Path(d)
        search_hits()
        documents(root)
        llm = chat(base_url)
        state_graph()
        agent_runs(llm, root)
        memories_and_caches(llm, root)
        mcp_tools(providers.OpenAIChat("sk-local", "gpt-4o-mini", base_url=base_url), server_script)
        evaluation(llm)
        prompts_and_parsers()
    print("typical uses: ok")


if __name__ == "__main__":
    main()
