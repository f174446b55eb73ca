"""A tour of what quorvane offers: the package and its submodules, a state
graph, then a chat call and a streamed call against an OpenAI-compatible
endpoint of your own.

    python examples/demo.py --base-url http://localhost:11434/v1 --model llama3

The endpoint can also come from the environment: QUORVANE_DEMO_BASE_URL,
QUORVANE_DEMO_MODEL and QUORVANE_DEMO_API_KEY (the key is read only from the
environment, so it never shows in a process list). Without an endpoint the
chat part talks to a local stand-in server on 127.0.0.1 that speaks the
OpenAI wire format with canned replies (the test suite's fake), so the whole
request path runs and nothing goes over the network.
"""

import argparse
import asyncio
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import TYPE_CHECKING, Any, cast

import quorvane
from quorvane import (agents, cache, embeddings, evaluators, loaders, memory, prompts, providers, retrieval,
                      splitters, store, tokenizers, tools)
from quorvane.graph import END, Send, SqliteCheckpointer, StateGraph

if TYPE_CHECKING:
    from quorvane._types import Message


def tour() -> None:
    print(f"quorvane {quorvane.__version__}")
    print(f"sum_as_string(2**63, 2**63) = {quorvane.sum_as_string(2**63, 2**63)}")
    for name in quorvane.__all__[2:]:
        module = getattr(quorvane, name)
        members = ", ".join(module.__all__) if hasattr(module, "__all__") else "(empty)"
        print(f"  quorvane.{name}: {members}")


def chat(base_url: str, model: str, api_key: str) -> None:
    seen: list[int] = []
    llm = providers.OpenAIChat(api_key, model, base_url=base_url, timeout_s=60,
                               on_request=lambda name, body: seen.append(len(cast(list[Any], body.get("messages", [])))))
    print(f"\nchat with {llm!r} at {base_url}")
    messages: list[Message] = [
        {"role": "system", "content": "You answer in one short sentence."},
        {"role": "user", "content": "What is a vector database?"},
    ]
    try:
        reply = llm.invoke(messages, temperature=0.2, max_tokens=80)
    except RuntimeError as e:
        print(f"  invoke failed: {e}")
        return
    print(f"  invoke -> {reply['text']!r}")
    print(f"  finish_reason={reply['finish_reason']} usage={reply['usage']}")

    print("  stream -> ", end="", flush=True)
    try:
        for event in llm.stream([{"role": "user", "content": "Count from 1 to 5."}], max_tokens=40):
            if event["type"] == "delta":
                print(event["text"], end="", flush=True)
            elif event["type"] == "done":
                print(f"\n  done: finish_reason={event['finish_reason']} usage={event['usage']}")
    except RuntimeError as e:
        print(f"\n  stream failed: {e}")
    print(f"  request hook saw {len(seen)} request bodies (message counts {seen})")


def cached_chat(base_url: str, model: str, api_key: str, srv: Any = None) -> None:
    """The same question twice through a SqliteCache file: the second answer
    comes from the file, not from the endpoint."""
    with tempfile.TemporaryDirectory() as d:
        llm = providers.OpenAIChat(api_key, model, base_url=base_url, timeout_s=60)
        llm.with_cache(cache.SqliteCache(str(Path(d) / "responses.db")))
        question = [{"role": "user", "content": "What is a vector database?"}]
        before = len(srv.requests) if srv else None
        try:
            first = llm.invoke(question, temperature=0.0, max_tokens=80)
            second = llm.invoke(question, temperature=0.0, max_tokens=80)
        except RuntimeError as e:
            print(f"  cached invoke failed: {e}")
            return
        print(f"\ncached chat: second answer equal to the first: {first == second}")
        if srv:
            print(f"  the endpoint saw {len(srv.requests) - cast(int, before)} request for the two calls")


def local_stand_in() -> tuple[Any, str]:
    """Starts the test suite's fake OpenAI server with canned replies; returns
    it and its base URL."""
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
    from fakes import openai_fake

    whole = openai_fake.chat_completion(
        content="A vector database stores embeddings and finds the ones nearest to a query.",
        usage={"prompt": 24, "completion": 15})
    streamed = openai_fake.chat_stream(text=["1", ", 2", ", 3", ", 4", ", 5."], usage={"prompt": 14, "completion": 9})
    srv = openai_fake.FakeServer()
    srv.route("POST", "/v1/chat/completions",
              handler=lambda req: openai_fake.Reply(**(streamed if req.json().get("stream") else whole)))
    return srv, srv.url("/v1")


def graph_demo() -> None:
    """A support-ticket graph: a branch, a fan-out with Send, an interrupt before
    a human review, and a resume. Runs locally; nothing goes over the network."""
    print("\nstate graph: ticket triage")

    def intake(state: dict[str, Any]) -> dict[str, Any]:
        n = len(state["tickets"])
        return {"log": [f"intake: {n} ticket{'' if n == 1 else 's'}"]}

    def route(state: dict[str, Any]) -> str:
        return "escalate" if any(t["urgent"] for t in state["tickets"]) else "triage"

    def escalate(state: dict[str, Any]) -> dict[str, Any]:
        urgent = [t["id"] for t in state["tickets"] if t["urgent"]]
        return {"log": [f"escalate: paging on-call for tickets {urgent}"]}

    def triage(state: dict[str, Any]) -> dict[str, Any]:
        sends = [Send("answer", {"ticket": t}) for t in state["tickets"]]
        return {"__update__": {"log": [f"triage: fan-out to {len(sends)} answer task(s)"]}, "__sends__": sends}

    def answer(state: dict[str, Any]) -> dict[str, Any]:
        t = state["ticket"]  # this task's own override
        return {"answers": [f"#{t['id']} ({t['topic']}): see the {t['topic']} runbook"]}

    def review(state: dict[str, Any]) -> dict[str, Any]:
        verdict = "approved" if state.get("approved") else "sent back"
        n = len(state["answers"])
        return {"log": [f"review: {n} answer{'' if n == 1 else 's'} {verdict}"]}

    g = StateGraph()
    for name, fn in [("intake", intake), ("escalate", escalate), ("triage", triage), ("answer", answer),
                     ("review", review)]:
        g.add_node(name, fn)
    g.set_entry("intake")
    g.add_conditional_edges("intake", route)
    g.add_edge("escalate", "triage")
    g.add_edge("answer", "review")
    g.add_edge("review", END)
    g.interrupt_before("review")
    compiled = g.compile()
    print("  " + compiled.to_ascii().rstrip().replace("\n", "\n  "))

    tickets: list[dict[str, Any]] = [
        {"id": 1, "topic": "billing", "urgent": False},
        {"id": 2, "topic": "outage", "urgent": True},
        {"id": 3, "topic": "login", "urgent": False},
    ]
    try:
        compiled.invoke({"tickets": tickets, "answers": [], "log": []}, thread_id="tickets-1")
    except RuntimeError as e:
        print(f"  invoke stopped: {e}")
    for h in compiled.state_history("tickets-1"):
        print(f"  checkpoint step {h['step']}: next {h['next_nodes']}, pending interrupt {h['pending_interrupt']}")
    final = compiled.resume("tickets-1", {"approved": True})
    print("  resumed with approval:")
    for line in cast(list[str], final["log"]):
        print(f"    {line}")
    for line in sorted(cast(list[str], final["answers"])):
        print(f"    {line}")

    print("  streamed run without urgent tickets:")
    calm: list[dict[str, Any]] = [{"id": 4, "topic": "billing", "urgent": False}]
    # The run stops at the review interrupt: its "interrupt" event ends the stream.
    for event in compiled.stream({"tickets": calm, "answers": [], "log": []}, thread_id="tickets-2"):
        print(f"    {event}")
    print(f"  after resume: {compiled.resume('tickets-2')['log']}")


def documents_demo() -> None:
    """Loads a small folder of files, turns HTML into Markdown, then renders a
    prompt from what was loaded and counts its tokens. All local."""
    print("\ndocuments: loaders, HTML to Markdown, a prompt and its tokens")
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        (root / "notes.md").write_text("# Retrieval\nBM25 ranks by term statistics; embeddings by meaning.\n")
        (root / "page.html").write_text(
            "<html><head><title>Runbook</title></head><body><nav>Home | Docs</nav>"
            "<h1>Outage runbook</h1><p>Check the <b>status page</b> first.</p>"
            "<ul><li>Page on-call<li>Open an incident</ul></body></html>")
        (root / "people.csv").write_text("name,bio\nAda,Wrote the first program\nAlan,Broke Enigma\n")
        (root / "study.ipynb").write_text(json.dumps({
            "nbformat": 4, "nbformat_minor": 5, "metadata": {},
            "cells": [
                {"cell_type": "markdown", "metadata": {}, "source": ["# Study\n"]},
                {"cell_type": "code", "metadata": {}, "execution_count": 1, "source": ["1 + 1"],
                 "outputs": [{"output_type": "execute_result", "execution_count": 1, "metadata": {},
                              "data": {"text/plain": ["2"]}}]},
            ]}))

        html = (root / "page.html").read_text()
        print("  html_to_markdown:\n    " + loaders.html_to_markdown(html).strip().replace("\n", "\n    "))
        for doc in loaders.CsvLoader(str(root / "people.csv"), content_column="bio").load():
            print(f"  csv row: {doc['content']!r} {doc['metadata']}")
        nb = loaders.JupyterNotebookLoader(str(root / "study.ipynb"), include_outputs=True,
                                           concat_into_one_doc=True).load()
        print(f"  notebook: {nb[0]['content']!r}")

        batch = [loaders.MarkdownLoader(str(root / "notes.md")), loaders.HtmlLoader(str(root / "page.html")),
                 loaders.TextLoader(str(root / "missing.txt"))]
        results = loaders.load_concurrent(batch, max_concurrency=8)
        for r in results:
            print(f"  load_concurrent: {str(r)[:110]}")
        loaded = [d for r in results for d in r if "content" in d]  # failed loads hold "error"

    # Retrieval over what was loaded: chunks embedded by a local bag-of-words
    # function (any provider class works the same) into an in-memory store.
    vocabulary = ["bm25", "embeddings", "outage", "page", "incident", "status", "runbook"]

    def bag_of_words(texts: list[str]) -> list[list[float]]:
        return [[float(t.lower().count(w)) for w in vocabulary] for t in texts]

    embedder = embeddings.FunctionEmbeddings(bag_of_words, len(vocabulary))
    chunks = splitters.RecursiveCharacterSplitter(chunk_size=80, chunk_overlap=0).split_documents(loaded)
    vectors = embeddings.embed_documents_concurrent(embedder, [c["content"] for c in chunks])
    store = retrieval.MemoryVectorStore()
    store.add(chunks, vectors)
    question = "What comes first in an outage?"
    query = embedder.embed_query(question)
    hits = store.similarity_search(query, k=2)
    print(f"  retrieval: {len(store)} chunks stored; best for {question!r}:")
    for h in hits:
        print(f"    {h['score']:.2f} {h['content'][:60]!r}")
    # The same chunks in an HNSW index; both stores searched with a metadata
    # filter that keeps only the chunks of the best hit's file.
    hnsw = retrieval.HnswVectorStore(ef_search=32)
    hnsw.add(chunks, vectors)
    same_file = {"source": hits[0]["metadata"]["source"]} if "source" in hits[0]["metadata"] else {}
    for name, s in (("memory", store), ("hnsw", hnsw)):
        found = s.similarity_search(query, k=3, filter=same_file)
        print(f"  {name} store, filter {sorted(same_file)}: {[round(h['score'], 2) for h in found]}")

    # Keyword search over the same chunks, then both fused by reciprocal rank.
    keywords = retrieval.Bm25Index()
    keywords.add(chunks)
    dense = retrieval.VectorRetriever(embedder, store)
    hybrid = retrieval.HybridRetriever([dense, keywords])
    for match in keywords.search("status page", 2):
        print(f"  bm25: {match['score']:.3f} {match['content'][:60]!r}")
    for fused in hybrid.retrieve(question, 2):
        print(f"  hybrid ({hybrid!r}): {fused['score']:.4f} {fused['content'][:50]!r}")

    guide = ("# Guide\nWhat this covers.\n\n## Install\n" + "Run the setup script once. " * 80 +
             "\n\n## Use\nImport the package and build a graph.\n")
    sections = splitters.MarkdownHeaderSplitter(max_depth=2).split_documents([{"content": guide, "id": "guide"}])
    chunks = splitters.TokenTextSplitter(chunk_size=256, chunk_overlap=0, model="gpt-4o").split_documents(sections)
    for c in chunks:
        trail = " > ".join(c["metadata"][k] for k in ("h1", "h2") if k in c["metadata"])
        print(f"  chunk {c.get('id')}: {tokenizers.count_tokens('gpt-4o', c['content'])} tokens under {trail!r}")

    template = prompts.ChatPromptTemplate.from_messages([
        ("system", "You are {{ persona }}. Answer from the context only."),
        ("placeholder", "history"),
        # A macro numbers the sources; truncate keeps each one short.
        ("user", "{% macro source(n, text) %}[{{ n }}] {{ text | truncate(120) }}{% endmacro %}"
                 "Context:\n{% for text in sources %}{{ source(loop.index, text) }}\n{% endfor %}"
                 "\nQuestion: {{ question }}"),
    ])
    sources = [h["content"] for h in hits]
    value = template.format({"persona": "a terse support engineer", "sources": sources, "question": question})
    value.with_placeholder("history", [{"role": "user", "content": "hi"}, {"role": "assistant", "content": "hello"}])
    messages = value.to_messages()
    print(f"  prompt: {len(messages)} messages, the last begins {messages[-1]['content'][:60]!r}")
    print(f"  tokens for gpt-4o: {tokenizers.count_message_tokens('gpt-4o', messages)}")


def history_demo() -> None:
    """A chat session kept in a SQLite file and read back by a second open,
    as another process would."""
    print("\nchat history: a session survives a reopen")
    with tempfile.TemporaryDirectory() as tmp:
        path = str(Path(tmp) / "chat.db")
        first = memory.SqliteChatHistory.open(path, "user-42")
        first.set_system({"role": "system", "content": "You are helpful."})
        first.append({"role": "user", "content": "hi"})
        first.append({"role": "assistant", "content": "hello"})
        again = memory.SqliteChatHistory.open(path, "user-42")
        for m in again.messages():
            print(f"  {m['role']}: {m['content']}")
        print(f"  {again.message_count()} stored messages in session {again.session_id!r}")


# Run by two processes in turn: the first stops at the review, the second,
# opening the same file, resumes the run.
REVIEW_GRAPH = """
import sys
from quorvane.graph import SqliteCheckpointer, StateGraph
g = StateGraph()
g.add_node("draft", lambda s: {"text": s["topic"] + ": first draft"})
g.add_node("publish", lambda s: {"published": True})
g.set_entry("draft")
g.add_edge("draft", "publish")
g.interrupt_before("publish")
graph = g.compile(checkpointer=SqliteCheckpointer.open(sys.argv[1]))
if sys.argv[2] == "start":
    try:
        graph.invoke({"topic": "durable graphs"}, thread_id="review-42")
    except RuntimeError as e:
        print(f"  process {sys.argv[3]}: {e}")
else:
    print(f"  process {sys.argv[3]}: resumed -> {graph.resume('review-42', {'approved': True})}")
"""


def durable_demo() -> None:
    """A graph interrupted in one process and resumed in another, through one
    SQLite file; then a key-value store that outlives the object that wrote it."""
    print("\ndurable threads and memory: SQLite files shared by processes", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        threads = os.path.join(tmp, "threads.db")
        for n, phase in enumerate(("start", "approve"), 1):
            subprocess.run([sys.executable, "-c", REVIEW_GRAPH, threads, phase, str(n)], check=True, timeout=120)
        path = os.path.join(tmp, "memory.db")
        store.SqliteStore.open(path).put(["users", "ada"], "diet", {"likes": "tea"})
        item = store.SqliteStore.open(path).get(["users", "ada"], "diet")
        print(f"  store opened again: {item['value'] if item else None}")


def agent_demo(base_url: str, model: str, api_key: str) -> None:
    """A tool-using agent: the built-in calculator and a Python function made
    into a tool by `tools.tool`, its schema taken from the annotations. Its
    conversation is a thread in an SQLite file: a second agent opened on that
    file later carries it on."""
    print(f"\nagent: ReactAgent with a calculator and a Python tool at {base_url}")

    @tools.tool
    def word_count(text: str) -> int:
        """Counts the words of a text."""
        return len(text.split())

    llm = providers.OpenAIChat(api_key, model, base_url=base_url, timeout_s=60)

    def make_agent(path: str) -> agents.ReactAgent:
        return agents.ReactAgent(llm, [tools.CalculatorTool(), word_count],
                                 system_prompt="Use the tools for arithmetic and counting.", max_iterations=4,
                                 checkpointer=SqliteCheckpointer.open(path))

    question = "What is 6*7, and how many words are in 'the quick brown fox'?"
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "conversations.db")
        try:
            out = make_agent(path).invoke(question, thread_id="desk-1")
        except RuntimeError as e:
            print(f"  invoke failed: {e}")
            return
        for m in out["messages"]:
            calls = [f"{c['name']}({c['arguments']})" for c in m.get("tool_calls") or []]
            print(f"  {m['role']}: {m.get('content') or ''}{' -> ' + ', '.join(calls) if calls else ''}")
        print(f"  turns: {out['iterations']}")
        try:
            follow = make_agent(path).invoke("And twice the first number?", thread_id="desk-1")
        except RuntimeError as e:
            print(f"  follow-up failed: {e}")
            return
        print(f"  a new agent on the same file continues thread desk-1: {len(follow['messages'])} messages, "
              f"answer: {follow['messages'][-1].get('content') or ''}")


def embeddings_stand_in() -> tuple[Any, str]:
    """The fake OpenAI server answering every embeddings request with one
    small vector per text, in order."""
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
    from fakes import openai_fake

    srv = openai_fake.FakeServer()
    srv.route("POST", "/v1/embeddings", handler=openai_fake.embeddings_handler(8))
    return srv, srv.url("/v1")


def agent_stand_in() -> tuple[Any, str]:
    """The fake OpenAI server scripted for one agent run, a turn asking for
    both tools, then the answer, and a follow-up's answer."""
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
    from fakes import openai_fake

    calls = openai_fake.chat_completion(
        tool_calls=[{"id": "call_1", "name": "calculator", "arguments": json.dumps({"expression": "6*7"})},
                    {"id": "call_2", "name": "word_count", "arguments": json.dumps({"text": "the quick brown fox"})}],
        finish_reason="tool_calls")
    answer = openai_fake.chat_completion(content="6*7 = 42, and the text has 4 words.")
    follow_up = openai_fake.chat_completion(content="Twice 42 is 84.")
    srv = openai_fake.FakeServer()
    srv.route("POST", "/v1/chat/completions", **calls)
    srv.route("POST", "/v1/chat/completions", **answer)
    srv.route("POST", "/v1/chat/completions", **follow_up)
    return srv, srv.url("/v1")


def embeddings_demo(base_url: str, model: str, api_key: str) -> None:
    """10,000 texts embedded in chunks of 512, 8 requests in flight, through a
    retrying, rate-limited provider. Services cap the texts of one request
    (Cohere: 96), so the chunk size stays under the service's cap."""
    print(f"\nembeddings: 10,000 texts in chunks of 512, 8 in flight, at {base_url}")
    provider = embeddings.OpenAIEmbeddings(api_key, model, 8, base_url=base_url, timeout_s=60)
    stack = embeddings.RetryingEmbeddings(embeddings.RateLimitedEmbeddings(provider, 3000), max_retries=3)
    texts = [f"note {i}: " + "word " * (i % 7) for i in range(10_000)]
    done: list[list[float]] = []
    for start in range(0, len(texts), 2_500):  # slice by slice, to show progress
        try:
            done += embeddings.embed_documents_concurrent(stack, texts[start:start + 2_500], 512, 8)
        except RuntimeError as e:
            print(f"  embedding failed: {e}")
            return
        print(f"  {len(done):>6} of {len(texts)} embedded")
    print(f"  {len(done)} vectors of width {len(done[0])}; the first begins {done[0][:3]}")


def evaluation_demo(base_url: str, model: str, api_key: str) -> None:
    """A golden dataset run through a small target that asks the model, graded
    by two metrics; then personal data scrubbed out of a text."""
    print(f"\nevaluation: run_eval of two cases with exact_match and jaccard at {base_url}")
    llm = providers.OpenAIChat(api_key, model, base_url=base_url, timeout_s=60)

    def target(question: str) -> str:
        return llm.invoke([{"role": "user", "content": question + " Answer in one word."}])["text"]

    cases = [{"input": "What is 2+2?", "expected": "4"}, {"input": "Capital of France?", "expected": "Paris"}]
    report = evaluators.run_eval(cases, target, [{"name": "exact_match"}, {"name": "jaccard"}], max_parallel=2)
    for case in report["per_case"]:
        print(f"  {case['input']!r} -> {case.get('output')!r} {case.get('error', '')}")
    print(f"  means: {report['aggregate']['means']}")
    scrubbed = evaluators.PiiScrubber().scrub("Mail jane.doe@example.com or call 555-867-5309.")
    print(f"  scrub -> {scrubbed['scrubbed']!r}, {len(scrubbed['replacements'])} records")


def evaluation_stand_in() -> tuple[Any, str]:
    """The fake OpenAI server answering "4" and then "Paris"."""
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
    from fakes import openai_fake

    srv = openai_fake.FakeServer()
    srv.route("POST", "/v1/chat/completions", **openai_fake.chat_completion(content="4"))
    srv.route("POST", "/v1/chat/completions", **openai_fake.chat_completion(content="Paris"))
    return srv, srv.url("/v1")


def batch_and_store_demo(base_url: str, model: str, api_key: str) -> None:
    """Three prompts through one model at once, then a namespaced store."""
    from quorvane import store
    print(f"\nbatch_chat: three prompts, two at a time, at {base_url}")
    llm = providers.OpenAIChat(api_key, model, base_url=base_url, timeout_s=60)
    prompts_ = [[{"role": "user", "content": f"Say hello in {lang}."}] for lang in ("French", "German", "Italian")]
    for reply in agents.batch_chat(llm, prompts_, max_concurrency=2):
        print(f"  -> {reply.get('text', reply.get('error'))!r}")
    memory = store.InMemoryStore()
    memory.put(("users", "ada"), "diet", {"likes": "tea", "note": "prefers green tea"})
    memory.put(("users", "ada"), "city", {"name": "London"})
    hits = memory.search(("users",), query_text="TEA")
    print(f"  store: {len(memory)} items; search 'TEA' under ('users',) -> {[h['key'] for h in hits]}")


def asyncio_demo(base_url: str, model: str, api_key: str) -> None:
    """The awaitable twins: calls at once from one event loop, a stream read
    with `async for`, a graph of `async def` nodes fanning out on the loop, and
    a call cancelled by a time-out."""
    llm = providers.OpenAIChat(api_key, model, base_url=base_url, timeout_s=60)

    async def look_up(state: dict[str, Any]) -> dict[str, Any]:
        await asyncio.sleep(0.05)  # an async client of the caller's, say
        return {"pages": [f"page {state['page']}"]}

    g = StateGraph(max_parallel=32)
    g.add_node("plan", lambda s: {"__sends__": [Send("look_up", {"page": i}) for i in range(20)]})
    g.add_node("look_up", look_up)
    g.set_entry("plan")
    g.add_edge("look_up", END)
    graph = g.compile()

    async def main() -> None:
        questions = [[{"role": "user", "content": f"Question {i}?"}] for i in range(8)]
        replies = await asyncio.gather(*[llm.ainvoke(q, max_tokens=40) for q in questions])
        print(f"  {len(replies)} ainvoke calls at once -> {replies[0]['text']!r}")
        print("  astream -> ", end="", flush=True)
        async for event in llm.astream([{"role": "user", "content": "Count from 1 to 5."}], max_tokens=40):
            if event["type"] == "delta":
                print(event["text"], end="", flush=True)
        print()
        loop = asyncio.get_running_loop()
        start = loop.time()
        state = await graph.ainvoke({})
        pages = cast(list[str], state["pages"])
        print(f"  graph: {len(pages)} async look-ups of 50 ms each on this loop in {loop.time() - start:.2f} s")
        try:
            async with asyncio.timeout(0):
                await llm.ainvoke(questions[0])
        except TimeoutError:
            print("  a call cut off by asyncio.timeout: its request was stopped")

    print(f"\nasyncio at {base_url}")
    try:
        asyncio.run(main())
    except RuntimeError as e:
        print(f"  asyncio part failed: {e}")


def main() -> None:
    assert __doc__ is not None
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--base-url", default=os.environ.get("QUORVANE_DEMO_BASE_URL"),
                        help="OpenAI-compatible base URL, e.g. http://localhost:11434/v1")
    parser.add_argument("--model", default=os.environ.get("QUORVANE_DEMO_MODEL"), help="model name")
    parser.add_argument("--embeddings-model", default=os.environ.get("QUORVANE_DEMO_EMBEDDINGS_MODEL"),
                        help="embeddings model at the same endpoint (optional)")
    args = parser.parse_args()

    tour()
    graph_demo()
    documents_demo()
    history_demo()
    durable_demo()
    if args.base_url and args.model:
        key = os.environ.get("QUORVANE_DEMO_API_KEY", "")
        chat(args.base_url, args.model, key)
        cached_chat(args.base_url, args.model, key)
        agent_demo(args.base_url, args.model, key)
        evaluation_demo(args.base_url, args.model, key)
        batch_and_store_demo(args.base_url, args.model, key)
        asyncio_demo(args.base_url, args.model, key)
        if args.embeddings_model:
            embeddings_demo(args.base_url, args.embeddings_model, key)
        return
    print("\nno endpoint configured (pass --base-url and --model, or set QUORVANE_DEMO_BASE_URL and "
          "QUORVANE_DEMO_MODEL): using a local stand-in server with canned replies")
    srv, base_url = local_stand_in()
    with srv:
        chat(base_url, "gpt-4o-mini", "sk-demo")
        cached_chat(base_url, "gpt-4o-mini", "sk-demo", srv)
    srv, base_url = agent_stand_in()
    with srv:
        agent_demo(base_url, "gpt-4o-mini", "sk-demo")
    srv, base_url = evaluation_stand_in()
    with srv:
        evaluation_demo(base_url, "gpt-4o-mini", "sk-demo")
    srv, base_url = local_stand_in()
    with srv:
        batch_and_store_demo(base_url, "gpt-4o-mini", "sk-demo")
        asyncio_demo(base_url, "gpt-4o-mini", "sk-demo")
    srv, base_url = embeddings_stand_in()
    with srv:
        embeddings_demo(base_url, "text-embedding-3-small", "sk-demo")


if __name__ == "__main__":
    main()
