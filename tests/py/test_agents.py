"""The agent classes of quorvane.agents and create_deep_agent, run against the
local fake OpenAI server behind the real OpenAIChat class."""

import gc
import json
import os
import threading
import time

import pytest

from quorvane import agents as A
from quorvane import deep_agent as D
from quorvane import providers as P
from fakes import openai_fake as F
from fakes.fake_http import FakeServer

CHAT = "/v1/chat/completions"

MODEL_REFUSED = (
    "model must be OpenAIChat, OpenAIResponses, AnthropicChat, GeminiChat, BedrockChat, CohereChat, "
    "StructuredChatModel, FallbackChat, TokenBudgetChat, PiiScrubbingChat, PromptCachingChat, CostCappedChat, "
    "SelfConsistencyChat, or MiddlewareChat")
REACT_TOOLS_REFUSED = (
    "tools must be FunctionTool, BraveSearchTool, TavilySearchTool, TavilyExtractTool, DuckDuckGoSearchTool, "
    "CalculatorTool, HttpRequestTool, ReadFileTool, WriteFileTool, ListDirectoryTool, ShellTool, SqliteQueryTool, "
    "WhisperTranscribeTool, DalleImageTool, TtsAudioTool, CachedTool, PythonReplTool, WebhookTool, PlanningTool, "
    "VirtualFilesystemTool, or McpTool")
TOOLS_REFUSED = (
    "tools must be FunctionTool, BraveSearchTool, TavilySearchTool, TavilyExtractTool, DuckDuckGoSearchTool, "
    "CalculatorTool, HttpRequestTool, ReadFileTool, WriteFileTool, ListDirectoryTool, ShellTool, SqliteQueryTool, "
    "WhisperTranscribeTool, DalleImageTool, TtsAudioTool, CachedTool, PythonReplTool, WebhookTool, or McpTool")
NOT_A_TOOL = "expected a quorvane.tools tool (FunctionTool, BraveSearchTool, ...)"


@pytest.fixture
def srv():
    with FakeServer() as s:
        yield s


def chat_model(srv, prefix="/v1"):
    return P.OpenAIChat("sk-test", "gpt-test", base_url=srv.url(prefix))


def calls_reply(*calls):
    """A reply asking for tools: (id, name, arguments dict) each."""
    return F.chat_completion(
        tool_calls=[{"id": i, "name": n, "arguments": json.dumps(a)} for i, n, a in calls],
        finish_reason="tool_calls")


def text_reply(text):
    return F.chat_completion(content=text)


def script(srv, *replies, path=CHAT):
    for r in replies:
        srv.route("POST", path, **r)


def sent(srv, path=CHAT):
    return [json.loads(r.body) for r in srv.requests if r.path == path]


def tool_names(body):
    return [t["function"]["name"] for t in body.get("tools", [])]


# -- arguments ---------------------------------------------------------------

def _bad_args(m, worker):
    return [
        (lambda: A.ReactAgent(None, []), ValueError, MODEL_REFUSED),
        (lambda: A.ReactAgent("gpt", []), ValueError, MODEL_REFUSED),
        (lambda: A.ReactAgent(m, ()), TypeError, "argument 'tools': 'tuple' object cannot be converted to 'PyList'"),
        (lambda: A.ReactAgent(m, [m]), ValueError, REACT_TOOLS_REFUSED),
        (lambda: A.ReactAgent(m, [], system_prompt=1), TypeError,
         "argument 'system_prompt': 'int' object cannot be converted to 'PyString'"),
        (lambda: A.ReactAgent(m, [], max_iterations=-1), OverflowError, None),
        (lambda: A.ReactAgent(m, [], max_iterations=2 ** 32), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: A.ReactAgent(m, [], max_iterations=None), TypeError, "argument 'max_iterations': "),
        (lambda: A.TextReActAgent(None, ["x"]), ValueError, MODEL_REFUSED),  # the model is checked first
        (lambda: A.TextReActAgent(m, ["x"]), ValueError, TOOLS_REFUSED),
        (lambda: A.TextReActAgent(m, (), ), TypeError, "argument 'tools': 'tuple' object cannot be converted"),
        (lambda: A.TextReActAgent(m, [], auto_format_instructions=1), TypeError,
         "argument 'auto_format_instructions': 'int' object cannot be converted to 'PyBool'"),
        (lambda: A.SupervisorAgent(m, [worker]), TypeError,
         "argument 'workers': 'list' object cannot be converted to 'PyDict'"),
        (lambda: A.SupervisorAgent(m, {1: worker}), TypeError, "'int' object cannot be converted to 'PyString'"),
        (lambda: A.SupervisorAgent(m, {"a": A.TextReActAgent(m, [])}), ValueError, "worker must be a ReactAgent"),
        (lambda: A.SupervisorAgent(m, {"a": len}), ValueError, "worker must be a ReactAgent"),
        (lambda: A.SupervisorAgent(m, {}, max_hops=-1), OverflowError, None),
        (lambda: A.SupervisorAgent(m, {}, max_hops="6"), TypeError, "argument 'max_hops': "),
        (lambda: A.SupervisorAgent(None, {}), ValueError, MODEL_REFUSED),
        (lambda: A.PlanAndExecuteAgent(None), ValueError, MODEL_REFUSED),
        (lambda: A.PlanAndExecuteAgent(m, executor=1), ValueError, MODEL_REFUSED),
        (lambda: A.PlanAndExecuteAgent(m, tools=()), TypeError, "argument 'tools': 'tuple' object cannot be"),
        (lambda: A.PlanAndExecuteAgent(m, tools=["x"]), ValueError, NOT_A_TOOL),
        (lambda: A.PlanAndExecuteAgent(m, planner_system=b"x"), TypeError, "argument 'planner_system': "),
        (lambda: A.PlanAndExecuteAgent(m, max_steps=-1), OverflowError, None),
        (lambda: A.PlanAndExecuteAgent(m, max_iterations_per_step=2 ** 32), OverflowError, None),
        (lambda: D.create_deep_agent(None), ValueError, MODEL_REFUSED),
        (lambda: D.create_deep_agent(m, tools=()), TypeError, "argument 'tools': 'tuple' object cannot be"),
        (lambda: D.create_deep_agent(m, tools=["x"]), ValueError, NOT_A_TOOL),
        (lambda: D.create_deep_agent(m, skills_dir=1), TypeError, "argument 'skills_dir': "),
        (lambda: D.create_deep_agent(m, with_vfs=1), TypeError,
         "argument 'with_vfs': 'int' object cannot be converted to 'PyBool'"),
        (lambda: D.create_deep_agent(m, max_iterations=-1), OverflowError, None),
        (lambda: A.AgentEventStream(), TypeError, "No constructor defined for AgentEventStream"),
        (lambda: A.TextReactEventStream(), TypeError, "No constructor defined for TextReactEventStream"),
    ]


def test_constructor_arguments_refused_with_fixed_texts(srv):
    m = chat_model(srv)
    worker = A.ReactAgent(m, [])
    for make, exc, text in _bad_args(m, worker):
        with pytest.raises(exc) as info:
            make()
        if text is not None:
            assert str(info.value).startswith(text), (text, str(info.value))
    assert srv.requests == []


def test_user_must_be_text(srv):
    m = chat_model(srv)
    react = A.ReactAgent(m, [])
    text = A.TextReActAgent(m, [])
    methods = [react.invoke, react.stream, react.stream_tokens, text.invoke, text.stream,
               A.SupervisorAgent(m, {}).invoke]
    for method in methods:
        with pytest.raises(TypeError, match=r"^argument 'user': 'list' object cannot be converted to 'PyString'$"):
            method([{"role": "user", "content": "hi"}])
    with pytest.raises(TypeError, match=r"^argument 'task': "):
        A.PlanAndExecuteAgent(m).invoke(None)
    assert srv.requests == []


def test_signatures_and_docs():
    assert A.ReactAgent.__text_signature__ == "(model, tools, system_prompt=None, max_iterations=10, checkpointer=None)"
    assert A.TextReActAgent.__text_signature__ == (
        "(model, tools, system_prompt=None, max_iterations=10, auto_format_instructions=True, checkpointer=None)")
    assert A.SupervisorAgent.__text_signature__ == "(model, workers, system_prompt=None, max_hops=6, checkpointer=None)"
    assert A.PlanAndExecuteAgent.__text_signature__.startswith("(planner, executor=None, tools=None,")
    assert D.create_deep_agent.__text_signature__ == (
        "(model, tools=None, system_prompt=None, agents_md_path=None, skills_dir=None, max_iterations=15, "
        "with_planning=True, with_vfs=True)")
    assert A.ReactAgent.stream.__doc__.startswith("Stream per-turn events.")
    assert "Buffer is 256 (vs 64 for `stream()`)" in A.ReactAgent.stream_tokens.__doc__
    assert A.TextReActAgent.__doc__.startswith("Text-mode ReAct agent for LLMs WITHOUT native tool-calling (Ollama")
    assert A.__all__ == [
        "ReactAgent", "SupervisorAgent", "PlanAndExecuteAgent", "AgentEventStream", "TextReActAgent",
        "TextReactEventStream", "batch_chat", "abatch_chat", "MultiplexStream", "multiplex_chat_streams",
        "amultiplex_chat_streams", "tool_dispatch_concurrent", "atool_dispatch_concurrent", "BroadcastHandle",
        "BroadcastSubscriber", "broadcast_chat_stream", "abroadcast_chat_stream"]
    assert D.__all__ == ["create_deep_agent", "acreate_deep_agent"]


# -- ReactAgent.invoke ---------------------------------------------------------

def test_invoke_result_dict_and_messages(srv):
    script(srv, calls_reply(("c1", "calc", {"b": 1, "a": [2, 3]}), ("c2", "calc", {})), text_reply("done"))
    out = A.ReactAgent(chat_model(srv), []).invoke("hi")
    assert list(out) == ["iterations", "messages"]
    assert out["iterations"] == 2
    user, call, r1, r2, final = out["messages"]
    assert user == {"role": "user", "content": "hi"}
    assert list(call) == ["role", "content", "tool_calls"]
    assert call["content"] == ""
    assert call["tool_calls"] == [
        {"id": "c1", "name": "calc", "arguments": '{"a":[2,3],"b":1}'},
        {"id": "c2", "name": "calc", "arguments": "{}"},
    ]
    # A name the agent lacks reaches the model as an error result, not as a failure.
    assert sorted([r1, r2], key=lambda m: m["tool_call_id"]) == [
        {"role": "tool", "content": "error: unknown tool `calc`", "tool_call_id": "c1"},
        {"role": "tool", "content": "error: unknown tool `calc`", "tool_call_id": "c2"},
    ]
    assert list(r1) == ["role", "content", "tool_call_id"]
    assert final == {"role": "assistant", "content": "done"}


@pytest.mark.parametrize("limit", [0, 2, 15, 30])
def test_every_turn_limit_is_reachable(srv, limit):
    script(srv, calls_reply(("c", "nothing", {})))
    out = A.ReactAgent(chat_model(srv), [], max_iterations=limit).invoke("go")
    assert out["iterations"] == limit
    assert len(sent(srv)) == limit
    assert len(out["messages"]) == 1 + 2 * limit
    assert out["messages"][0] == {"role": "user", "content": "go"}
    roles = [m["role"] for m in out["messages"][1:]]
    assert roles == ["assistant", "tool"] * limit
    # The stream stops at the same turn.
    srv.reset()
    script(srv, calls_reply(("c", "nothing", {})))
    events = list(A.ReactAgent(chat_model(srv), [], max_iterations=limit).stream("go"))
    assert events[-1]["type"] == "max_iterations_reached"
    assert events[-1]["iterations"] == limit
    assert len(events[-1]["messages"]) == 1 + 2 * limit


def test_answer_on_the_thirteenth_turn_completes(srv):
    script(srv, *([calls_reply(("c", "x", {}))] * 12), text_reply("at last"))
    out = A.ReactAgent(chat_model(srv), [], max_iterations=15).invoke("go")
    assert out["iterations"] == 13
    assert out["messages"][-1] == {"role": "assistant", "content": "at last"}


def test_system_prompt_goes_in_front_of_every_call_but_not_into_the_result(srv):
    script(srv, calls_reply(("c", "x", {})), text_reply("ok"))
    out = A.ReactAgent(chat_model(srv), [], system_prompt="").invoke("hi")
    assert [m["role"] for m in out["messages"]] == ["user", "assistant", "tool", "assistant"]
    bodies = sent(srv)
    assert len(bodies) == 2
    for body in bodies:
        assert body["messages"][0] == {"role": "system", "content": ""}
    srv.reset()
    script(srv, text_reply("ok"))
    A.ReactAgent(chat_model(srv), []).invoke("hi")
    assert sent(srv)[0]["messages"][0]["role"] == "user"


def test_failing_model_raises_model_error(srv):
    script(srv, F.error_reply(400, "bad things"))
    agent = A.ReactAgent(chat_model(srv), [])
    with pytest.raises(RuntimeError, match=r"^model error: provider error: .*bad things"):
        agent.invoke("hi")
    s = agent.stream("hi")
    assert next(s)["type"] == "iteration_start"
    with pytest.raises(RuntimeError, match=r"^model error: "):
        next(s)
    with pytest.raises(StopIteration, match="^agent event stream exhausted$"):
        next(s)


def test_concurrent_invokes_keep_their_own_conversations(srv):
    def reply(req):
        user = json.loads(req.body)["messages"][-1]["content"]
        return F.chat_completion(content="echo " + user)
    srv.route("POST", CHAT, handler=reply)
    agent = A.ReactAgent(chat_model(srv), [])
    results = {}

    def run(i):
        results[i] = agent.invoke(f"q{i}")

    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert {i: r["messages"][-1]["content"] for i, r in results.items()} == {i: f"echo q{i}" for i in range(8)}


def test_wrapped_models_are_accepted_and_run(srv):
    from quorvane import middleware as M
    gpt = chat_model(srv)
    script(srv, text_reply("wrapped"))
    # RaceChat and TimeoutChat are accepted although the refusal text does not name them.
    for model in (P.RaceChat([gpt]), P.TimeoutChat(gpt, 10_000), M.MiddlewareChat(gpt, M.MiddlewareChain())):
        assert A.ReactAgent(model, []).invoke("hi")["messages"][-1]["content"] == "wrapped"


def test_provider_handle_is_taken_when_the_agent_is_built(srv):
    def failing_once():
        srv.reset()
        srv.route("POST", CHAT, **F.error_reply(500, "hiccup", type="server_error"))
        srv.route("POST", CHAT, **text_reply("fine"))

    m = chat_model(srv)
    before = A.ReactAgent(m, [])
    m.with_retry(max_times=2, min_delay_ms=1, max_delay_ms=2)
    after = A.ReactAgent(m, [])
    failing_once()
    with pytest.raises(RuntimeError, match="^model error: "):
        before.invoke("hi")
    failing_once()
    assert after.invoke("hi")["messages"][-1]["content"] == "fine"


# -- streams -------------------------------------------------------------------

EVENT_KEYS = {
    "iteration_start": ["type", "iteration"],
    "token_delta": ["type", "text"],
    "llm_message": ["type", "message"],
    "tool_call_start": ["type", "call_id", "name", "arguments"],
    "tool_call_result": ["type", "call_id", "name", "result", "is_error", "duration_ms"],
    "final": ["type", "iterations", "messages"],
    "max_iterations_reached": ["type", "iterations", "messages"],
}


def test_stream_event_order_and_shapes(srv):
    script(srv, calls_reply(("c1", "a", {"z": 1, "y": 2}), ("c2", "b", {})), text_reply("done"))
    s = A.ReactAgent(chat_model(srv), []).stream("hi")
    assert iter(s) is s
    events = list(s)
    for e in events:
        assert list(e) == EVENT_KEYS[e["type"]]
    types = [e["type"] for e in events]
    assert types == ["iteration_start", "llm_message", "tool_call_start", "tool_call_start", "tool_call_result",
                     "tool_call_result", "iteration_start", "llm_message", "final"]
    assert [e["iteration"] for e in events if e["type"] == "iteration_start"] == [1, 2]
    starts = [e for e in events if e["type"] == "tool_call_start"]
    assert [(e["call_id"], e["name"], e["arguments"]) for e in starts] == [("c1", "a", '{"y":2,"z":1}'),
                                                                          ("c2", "b", "{}")]
    results = sorted((e for e in events if e["type"] == "tool_call_result"), key=lambda e: e["call_id"])
    for e in results:
        assert e["is_error"] is True
        assert e["result"] == f"error: other: unknown tool `{e['name']}`"
        assert isinstance(e["duration_ms"], int)
    final = events[-1]
    assert final["iterations"] == 2
    assert [m["role"] for m in final["messages"]] == ["user", "assistant", "tool", "tool", "assistant"]
    with pytest.raises(StopIteration, match="^agent event stream exhausted$"):
        next(s)
    with pytest.raises(StopIteration):
        next(s)


def test_stream_with_zero_turns_yields_one_event(srv):
    events = list(A.ReactAgent(chat_model(srv), [], max_iterations=0).stream("hi"))
    assert events == [{"type": "max_iterations_reached", "iterations": 0,
                       "messages": [{"role": "user", "content": "hi"}]}]
    assert srv.requests == []


def test_stream_tokens_reports_deltas(srv):
    srv.route("POST", CHAT, **F.chat_stream(tool_calls=[{"id": "c1", "name": "t", "arguments": ['{"a"', ':1}']}],
                                            finish_reason="tool_calls"))
    srv.route("POST", CHAT, **F.chat_stream(text=["He", "", "llo"]))
    events = list(A.ReactAgent(chat_model(srv), []).stream_tokens("hi"))
    types = [e["type"] for e in events]
    assert types == ["iteration_start", "llm_message", "tool_call_start", "tool_call_result", "iteration_start",
                     "token_delta", "token_delta", "llm_message", "final"]
    assert [e["text"] for e in events if e["type"] == "token_delta"] == ["He", "llo"]
    assert events[2]["arguments"] == '{"a":1}'
    assert events[-2]["message"] == {"role": "assistant", "content": "Hello"}
    assert all(json.loads(r.body)["stream"] is True for r in srv.requests)


def test_stream_tokens_failure_ends_the_stream(srv):
    srv.route("POST", CHAT, **F.chat_stream(text=["par"], error={"message": "boom"}))
    s = A.ReactAgent(chat_model(srv), []).stream_tokens("hi")
    seen = []
    with pytest.raises(RuntimeError, match="^stream chunk: "):
        for e in s:
            seen.append(e["type"])
    assert seen == ["iteration_start", "token_delta"]
    with pytest.raises(StopIteration):
        next(s)


def test_second_thread_in_next_is_refused(srv):
    reply_gate = threading.Event()
    srv.route("POST", CHAT, hold=reply_gate, **text_reply("late"))
    s = A.ReactAgent(chat_model(srv), [], max_iterations=1).stream("hi")
    assert next(s)["type"] == "iteration_start"
    got = []
    entered = threading.Event()

    def consume():
        entered.set()
        got.append(next(s))

    t = threading.Thread(target=consume)
    t.start()
    entered.wait(5)
    srv.wait_for_requests(1)
    # __iter__ needs a shared borrow: it fails exactly once the thread holds
    # the exclusive one inside __next__ (the reply waits for the gate).
    deadline = time.monotonic() + 10
    while True:
        try:
            iter(s)
        except RuntimeError as e:
            assert str(e) == "Already mutably borrowed"
            break
        assert time.monotonic() < deadline, "the thread never held the stream"
        time.sleep(0.005)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        next(s)
    reply_gate.set()
    t.join(30)
    assert got[0]["type"] == "llm_message"


def _settled_count(srv, quiet=0.5, limit=20.0):
    """The request count once it has stopped growing for `quiet` seconds."""
    end = time.monotonic() + limit
    last, since = len(srv.requests), time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.05)
        now = len(srv.requests)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


def test_unread_stream_pauses_and_dropped_stream_stops(srv):
    script(srv, calls_reply(("c", "x", {})))
    agent = A.ReactAgent(chat_model(srv), [], max_iterations=1000)
    s = agent.stream("go")
    # Four events a turn: a full channel of 64 holds the run near turn 16.
    paused = _settled_count(srv)
    assert 10 <= paused <= 25
    for _ in range(8):
        next(s)
    assert _settled_count(srv) <= paused + 3  # reading two turns' events lets about two turns more run
    t0 = time.monotonic()
    del s
    gc.collect()
    assert time.monotonic() - t0 < 5
    assert _settled_count(srv) <= paused + 4


# -- TextReActAgent -----------------------------------------------------------

FINAL = "Thought: easy\nFinal Answer: 42"
ACTION = 'Thought: look it up\nAction: Search\nAction Input: {"q": "x"}'


@pytest.mark.parametrize("replies, limit, expected", [
    ([FINAL], 10, {"final_answer": "42", "iterations": 1, "stopped_reason": "final_answer",
                   "trace": [{"kind": "final", "raw_response": FINAL, "thought": "easy", "answer": "42"}]}),
    (["Final Answer: 7"], 10, {"final_answer": "7", "iterations": 1, "stopped_reason": "final_answer",
                               "trace": [{"kind": "final", "raw_response": "Final Answer: 7", "thought": None,
                                          "answer": "7"}]}),
    (["I am not sure"], 10, {"final_answer": None, "iterations": 1, "stopped_reason": "parse_error", "trace": [
        {"kind": "parse_error", "raw_response": "I am not sure", "error": "parse error: ReAct parse: no "
         "`Action:`+`Action Input:` pair and no `Final Answer:` in "}]}),
    ([ACTION], 10, {"final_answer": None, "iterations": 1, "stopped_reason": "tool_not_found", "trace": [
        {"kind": "action", "raw_response": ACTION, "thought": "look it up", "tool": "Search", "input": {"q": "x"},
         "observation": "tool `Search` not found. Available: ", "is_error": True}]}),
    ([FINAL], 0, {"final_answer": None, "iterations": 0, "stopped_reason": "max_iterations", "trace": []}),
])
def test_text_react_stop_reasons(srv, replies, limit, expected):
    script(srv, *[text_reply(r) for r in replies])
    out = A.TextReActAgent(chat_model(srv), [], max_iterations=limit).invoke("q")
    assert list(out) == ["final_answer", "iterations", "stopped_reason", "trace"]
    if expected["stopped_reason"] == "parse_error":
        # The parser quotes a head of the reply after the fixed words.
        assert out["trace"][0]["error"].startswith(expected["trace"][0]["error"])
        out["trace"][0]["error"] = expected["trace"][0]["error"]
    assert out == expected
    for entry in out["trace"]:
        assert list(entry)[0] == "kind"
    assert len(srv.requests) == min(limit, len(replies))


def test_text_react_conversation_setup(srv):
    script(srv, text_reply(FINAL))
    A.TextReActAgent(chat_model(srv), [], system_prompt="Be brief.").invoke("q")
    first = sent(srv)[0]["messages"]
    assert [m["role"] for m in first] == ["system", "system", "user"]
    assert first[0]["content"] == "Be brief."
    assert "(no tools available" in first[1]["content"]
    assert "tools" not in sent(srv)[0]
    srv.reset()
    script(srv, text_reply(FINAL))
    A.TextReActAgent(chat_model(srv), [], auto_format_instructions=False).invoke("q")
    assert sent(srv)[0]["messages"] == [{"role": "user", "content": "q"}]


TEXT_EVENT_KEYS = {
    "iteration_start": ["type", "iteration"],
    "llm_response": ["type", "iteration", "text"],
    "parsed_action": ["type", "iteration", "thought", "tool", "input"],
    "parsed_final": ["type", "iteration", "thought", "answer"],
    "parse_error": ["type", "iteration", "error", "raw_response"],
    "tool_start": ["type", "iteration", "tool", "input"],
    "tool_result": ["type", "iteration", "tool", "observation", "is_error", "duration_ms"],
    "tool_not_found": ["type", "iteration", "tool", "available"],
    "final": ["type", "answer", "iterations"],
    "max_iterations": ["type", "iterations"],
}


@pytest.mark.parametrize("reply, limit, types", [
    (FINAL, 10, ["iteration_start", "llm_response", "parsed_final", "final"]),
    (ACTION, 10, ["iteration_start", "llm_response", "parsed_action", "tool_not_found"]),
    ("nonsense", 10, ["iteration_start", "llm_response", "parse_error"]),
    (FINAL, 0, ["max_iterations"]),
])
def test_text_react_stream_events(srv, reply, limit, types):
    script(srv, text_reply(reply))
    s = A.TextReActAgent(chat_model(srv), [], max_iterations=limit).stream("q")
    assert iter(s) is s
    events = list(s)
    assert [e["type"] for e in events] == types
    for e in events:
        assert list(e) == TEXT_EVENT_KEYS[e["type"]]
    by_type = {e["type"]: e for e in events}
    if "parsed_action" in by_type:
        assert by_type["parsed_action"]["input"] == {"q": "x"}
        assert by_type["tool_not_found"]["available"] == []
    if "final" in by_type:
        assert by_type["final"] == {"type": "final", "answer": "42", "iterations": 1}
        assert by_type["parsed_final"]["thought"] == "easy"
    if limit == 0:
        assert events == [{"type": "max_iterations", "iterations": 0}]
    with pytest.raises(StopIteration, match="^text-react event stream exhausted$"):
        next(s)
    with pytest.raises(StopIteration):
        next(s)


def test_text_react_failing_model(srv):
    script(srv, F.error_reply(500, "down"))
    agent = A.TextReActAgent(chat_model(srv), [])
    with pytest.raises(RuntimeError, match="^provider error: .*down"):
        agent.invoke("q")
    s = agent.stream("q")
    assert next(s)["type"] == "iteration_start"
    with pytest.raises(RuntimeError, match="^provider error: "):
        next(s)
    with pytest.raises(StopIteration, match="^text-react event stream exhausted$"):
        next(s)


# -- SupervisorAgent -------------------------------------------------------------

def _workers(srv):
    script(srv, text_reply("alpha says hi"), path="/wa/chat/completions")
    script(srv, text_reply("beta says hi"), path="/wb/chat/completions")
    return {"alpha": A.ReactAgent(chat_model(srv, "/wa"), []), "beta": A.ReactAgent(chat_model(srv, "/wb"), [])}


def test_supervisor_hands_off_and_finishes(srv):
    workers = _workers(srv)
    script(srv,
           calls_reply(("h1", "handoff", {"worker": "alpha", "message": "greet"}),
                       ("h2", "handoff", {"worker": "zeta", "message": "greet"})),
           calls_reply(("f1", "finish", {"answer": "all greeted"})),
           text_reply("never asked"))
    sup = A.SupervisorAgent(chat_model(srv), workers)
    names = sup.worker_names()
    assert sorted(names) == ["alpha", "beta"]
    assert sup.worker_names() == names
    out = sup.invoke("greet everyone")
    assert list(out) == ["iterations", "messages"]
    # The run ends after the turn that answered "finish".
    assert out["iterations"] == 2
    assert len(sent(srv)) == 2
    tools = {m["tool_call_id"]: m["content"] for m in out["messages"] if m["role"] == "tool"}
    assert json.loads(tools["h1"]) == {"worker": "alpha", "reply": "alpha says hi"}
    assert tools["h2"] == "error: invalid input: unknown worker `zeta`"
    assert json.loads(tools["f1"]) == {"answer": "all greeted"}
    assert out["messages"][-1]["role"] == "tool"
    # The worker got only the forwarded message.
    assert sent(srv, "/wa/chat/completions")[0]["messages"] == [{"role": "user", "content": "greet"}]
    assert sent(srv, "/wb/chat/completions") == []
    body = sent(srv)[0]
    assert tool_names(body) == ["handoff", "finish"]
    described = body["tools"][0]["function"]["description"]
    assert f"Known workers: {', '.join(names)}." in described


def test_supervisor_edges(srv):
    sup = A.SupervisorAgent(chat_model(srv), {}, max_hops=0)
    assert sup.worker_names() == []
    assert sup.invoke("x") == {"iterations": 0, "messages": [{"role": "user", "content": "x"}]}
    assert srv.requests == []
    script(srv, calls_reply(("h", "handoff", {"worker": "w"})))
    out = A.SupervisorAgent(chat_model(srv), {}, system_prompt="lead", max_hops=3).invoke("x")
    assert out["iterations"] == 3
    contents = [m["content"] for m in out["messages"] if m["role"] == "tool"]
    assert contents == ["error: invalid input: tool `handoff` args: missing field `message`"] * 3
    assert sent(srv)[0]["messages"][0] == {"role": "system", "content": "lead"}
    assert "Known workers: ." in sent(srv)[0]["tools"][0]["function"]["description"]


# -- PlanAndExecuteAgent -------------------------------------------------------

PLANNER = "/planner/chat/completions"
EXECUTOR = "/executor/chat/completions"


def _plan_agent(srv, **kw):
    return A.PlanAndExecuteAgent(chat_model(srv, "/planner"), chat_model(srv, "/executor"), **kw)


def test_plan_and_execute_golden_prompts(srv):
    script(srv, text_reply("1. Find A\n2. Do B\n3. Say C"), path=PLANNER)
    script(srv, text_reply("X"), text_reply("Y"), text_reply("Z"), path=EXECUTOR)
    agent = _plan_agent(srv, executor_system="exec")
    assert repr(agent) == "PlanAndExecuteAgent()"
    out = agent.invoke("T")
    assert list(out) == ["plan", "steps", "final_answer"]
    assert out == {"plan": ["Find A", "Do B", "Say C"],
                   "steps": [{"step": "Find A", "output": "X"}, {"step": "Do B", "output": "Y"},
                             {"step": "Say C", "output": "Z"}],
                   "final_answer": "Z"}
    planner = sent(srv, PLANNER)
    assert len(planner) == 1
    assert planner[0]["temperature"] == 0.0
    assert planner[0]["messages"][1] == {"role": "user", "content": "Task:\nT\n\nProvide the numbered plan."}
    assert planner[0]["messages"][0]["content"].startswith("You are a planning assistant.")
    assert planner[0]["messages"][0]["content"].endswith("Output ONLY the numbered list \u2014 no preamble, "
                                                         "no commentary.")
    executor = sent(srv, EXECUTOR)
    assert all("temperature" not in b for b in executor)
    prompts = [b["messages"][-1]["content"] for b in executor]
    assert all(b["messages"][0] == {"role": "system", "content": "exec"} for b in executor)
    plan_lines = ["Full plan:", "1. Find A", "2. Do B", "3. Say C"]
    assert prompts[0].split("\n") == [
        "Original task:", "T", "", *plan_lines, "", "Now execute step 1 of 3:", "Find A", "",
        "Output ONLY the result of this step."]
    assert prompts[2].split("\n") == [
        "Original task:", "T", "", *plan_lines, "", "Prior step outputs:", "", "Step 1 output:", "X", "",
        "Step 2 output:", "Y", "", "Now execute step 3 of 3:", "Say C", "", "Output ONLY the result of this step."]


@pytest.mark.parametrize("plan_text, max_steps, plan", [
    ("- gather facts\n* compare them\n\u2022 write it up\n", 7, ["gather facts", "compare them", "write it up"]),
    ("Just do it", 7, ["Just do it"]),
    ("   \n\n", 7, []),
    ("\n".join(f"{i}. step {i}" for i in range(1, 10)), 7, [f"step {i}" for i in range(1, 8)]),
    ("1. a\n2. b", 0, []),
])
def test_plan_parsing_and_cut(srv, plan_text, max_steps, plan):
    script(srv, text_reply(plan_text), path=PLANNER)
    script(srv, text_reply(""), path=EXECUTOR)
    out = _plan_agent(srv, max_steps=max_steps).invoke("T")
    assert out["plan"] == plan
    assert [s["step"] for s in out["steps"]] == plan
    executor = sent(srv, EXECUTOR)
    assert len(executor) == len(plan)
    for body in executor:
        assert f"of {len(plan)}:\n" in body["messages"][-1]["content"]
    if len(plan) > 1:
        # Empty earlier outputs still open the prior-outputs section.
        assert "\nPrior step outputs:\n\nStep 1 output:\n\n" in executor[1]["messages"][-1]["content"]
    if not plan:
        assert out == {"plan": [], "steps": [], "final_answer": ""}


def test_plan_without_executor_uses_the_planner_and_sets_empty_prompt(srv):
    script(srv, text_reply("1. only step"), text_reply("result"))
    out = A.PlanAndExecuteAgent(chat_model(srv), planner_system="").invoke("T")
    assert out["final_answer"] == "result"
    planner, executor = sent(srv)
    assert planner["messages"][0] == {"role": "system", "content": ""}
    assert planner["temperature"] == 0.0 and "temperature" not in executor
    assert executor["messages"][0]["role"] == "user"


def test_plan_step_failures(srv):
    script(srv, text_reply("1. a\n2. b"), path=PLANNER)
    script(srv, text_reply("fine"), F.error_reply(400, "nope"), path=EXECUTOR)
    with pytest.raises(RuntimeError, match=r"^other: plan_execute: step: model error: provider error: .*nope"):
        _plan_agent(srv).invoke("T")
    srv.reset()
    srv.route("POST", PLANNER, **F.error_reply(400, "no plan"))
    with pytest.raises(RuntimeError, match=r"^provider error: .*no plan"):
        _plan_agent(srv).invoke("T")


def test_plan_step_turn_limit_gives_empty_output(srv):
    script(srv, text_reply("1. a"), path=PLANNER)
    script(srv, calls_reply(("c", "x", {})), path=EXECUTOR)
    out = _plan_agent(srv, max_iterations_per_step=12).invoke("T")
    assert out["steps"] == [{"step": "a", "output": ""}]
    assert len(sent(srv, EXECUTOR)) == 12


# -- create_deep_agent ---------------------------------------------------------

DEFAULT_DEEP_PROMPT = (
    "You are a capable autonomous agent. For multi-step work, use the `planning` tool to track your todo list. "
    "For scratch state that should not pollute the chat history (large file dumps, intermediate notes, working "
    "scratchpads), use the `vfs` virtual-filesystem tool. Reach for tools when they shorten the path to the "
    "answer; do not call them for trivial work the model can do directly.")


def _first_request(srv, agent):
    srv.reset()
    script(srv, text_reply("ok"))
    agent.invoke("hi")
    return sent(srv)[0]


def test_deep_agent_defaults_and_flags(srv):
    m = chat_model(srv)
    body = _first_request(srv, D.create_deep_agent(m))
    assert tool_names(body) == ["planning", "vfs"]
    assert body["messages"][0] == {"role": "system", "content": DEFAULT_DEEP_PROMPT}
    body = _first_request(srv, D.create_deep_agent(m, with_planning=False, with_vfs=False))
    assert "tools" not in body
    assert body["messages"][0]["content"] == DEFAULT_DEEP_PROMPT
    body = _first_request(srv, D.create_deep_agent(m, system_prompt=""))
    assert body["messages"][0]["role"] == "user"
    body = _first_request(srv, D.create_deep_agent(m, with_planning=False))
    assert tool_names(body) == ["vfs"]


def test_deep_agent_prompt_from_memory_and_skills(srv, tmp_path):
    m = chat_model(srv)
    memory = tmp_path / "AGENTS.md"
    memory.write_text("Always answer in French.\n")
    skills = tmp_path / "skills"
    skills.mkdir()
    (skills / "b.md").write_text("---\nname: beta\ndescription: second\n---\nBeta body\n")
    (skills / "a.md").write_text("---\nname: alpha\ndescription: first\n---\nAlpha body\n")
    prompt = _first_request(srv, D.create_deep_agent(m, system_prompt="Base.", agents_md_path=str(memory),
                                                     skills_dir=str(skills)))["messages"][0]["content"]
    assert prompt.startswith("Base.")
    order = [prompt.index(t) for t in ("## Memory (AGENTS.md)", "Always answer in French.", "## Skills",
                                       "Alpha body", "Beta body")]
    assert order == sorted(order)
    # A missing or blank memory file and a missing skills directory add nothing.
    blank = tmp_path / "blank.md"
    blank.write_text("  \n\t\n")
    for kw in ({"agents_md_path": str(tmp_path / "none.md")}, {"agents_md_path": str(blank)},
               {"skills_dir": str(tmp_path / "no-such-dir")}):
        body = _first_request(srv, D.create_deep_agent(m, system_prompt="Base.", **kw))
        assert body["messages"][0]["content"] == "Base."


def test_deep_agent_io_errors(srv, tmp_path):
    m = chat_model(srv)
    bad = tmp_path / "bad.md"
    bad.write_bytes(b"\xff\xfe not text")
    with pytest.raises(OSError, match="^agents_md: "):
        D.create_deep_agent(m, agents_md_path=str(bad))
    with pytest.raises(OSError, match="^skills_dir: "):
        D.create_deep_agent(m, skills_dir=str(bad))
    skills = tmp_path / "skills"
    skills.mkdir()
    (skills / "broken.md").write_bytes(b"\xc3\x28")
    with pytest.raises(OSError, match="^skills_dir: "):
        D.create_deep_agent(m, skills_dir=str(skills))
    assert srv.requests == []


def test_deep_agent_reaches_its_turn_limit(srv):
    script(srv, calls_reply(("c", "planning", {"action": "list"})))
    out = D.create_deep_agent(chat_model(srv)).invoke("go")
    assert out["iterations"] == 15
    assert len(sent(srv)) == 15


def test_deep_agent_filesystem_is_capped(srv):
    # One write just past 64 MiB is refused; the model sees the tool's error.
    big = "x" * ((64 << 20) + 1)
    script(srv, calls_reply(("w", "vfs", {"action": "write", "path": "/big", "content": big})), text_reply("ok"))
    out = D.create_deep_agent(chat_model(srv), with_planning=False).invoke("dump")
    result = next(m for m in out["messages"] if m["role"] == "tool")
    assert result["content"] == "error: invalid input: vfs: total size cap exceeded (67108864 bytes max)"
