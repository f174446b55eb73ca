"""Agents with real tools: Python functions, the calculator, the planning list
and the virtual filesystem, against the local fake OpenAI server."""

import json
import threading

import pytest

from quorvane import agents as A
from quorvane import deep_agent as D
from quorvane import tools as T
from fakes import openai_fake as F
from fakes.fake_http import FakeServer

from test_agents import CHAT, calls_reply, chat_model, script, sent, text_reply, tool_names

SCHEMA = {"type": "object", "properties": {}}


@pytest.fixture
def srv():
    with FakeServer() as s:
        yield s


def fn_tool(name, func):
    return T.FunctionTool(name, f"the {name} tool", SCHEMA, func)


def tool_messages(out):
    return [m for m in out["messages"] if m["role"] == "tool"]


def test_calculator_and_function_tool_in_one_turn(srv):
    @T.tool
    def shout(word: str) -> str:
        """Upper-cases a word."""
        return word.upper()

    script(srv, calls_reply(("c1", "calculator", {"expression": "6*7"}), ("c2", "shout", {"word": "hi"})),
           text_reply("42 and HI"))
    out = A.ReactAgent(chat_model(srv), [T.CalculatorTool(), shout]).invoke("go")
    results = {m["tool_call_id"]: m["content"] for m in tool_messages(out)}
    assert "42" in results["c1"] and not results["c1"].startswith("error")
    assert results["c2"] == "HI"
    assert tool_names(sent(srv)[0]) == ["calculator", "shout"]
    assert out["iterations"] == 2


def test_tool_messages_follow_completion_order(srv):
    first_done, fast_seen = threading.Event(), threading.Event()
    # A stream shows when the fast call's result has landed, and the slow
    # call waits for that; invoke shows nothing, so there a pause gives the
    # fast result the time to land first.
    patience = [0.5]

    def slow():
        assert first_done.wait(20)
        fast_seen.wait(patience[0])
        return "slow"

    def fast():
        first_done.set()
        return "fast"

    script(srv, calls_reply(("a", "slow", {}), ("b", "fast", {})), text_reply("done"))
    agent = A.ReactAgent(chat_model(srv), [fn_tool("slow", slow), fn_tool("fast", fast)])
    out = agent.invoke("go")
    assert [(m["tool_call_id"], m["content"]) for m in tool_messages(out)] == [("b", "fast"), ("a", "slow")]

    first_done.clear()
    patience[0] = 30
    srv.reset()
    script(srv, calls_reply(("a", "slow", {}), ("b", "fast", {})), text_reply("done"))
    events = []
    for e in agent.stream("go"):
        events.append(e)
        if e["type"] == "tool_call_result" and e["call_id"] == "b":
            fast_seen.set()
    types = [e["type"] for e in events]
    assert types[2:6] == ["tool_call_start", "tool_call_start", "tool_call_result", "tool_call_result"]
    assert [(e["call_id"], e["result"], e["is_error"]) for e in events[4:6]] == [("b", "fast", False),
                                                                                  ("a", "slow", False)]


@pytest.mark.parametrize("width", [2, 8])
@pytest.mark.parametrize("how", ["invoke", "stream"])
def test_a_turns_python_tools_all_run_at_once(srv, how, width):
    # Each call waits until every call of the turn has started: calls that
    # held one another up would break the barrier instead.
    barrier = threading.Barrier(width, timeout=20)

    def meet():
        barrier.wait()
        return "met"

    calls = [(f"c{i}", f"t{i}", {}) for i in range(width)]
    script(srv, calls_reply(*calls), text_reply("done"))
    agent = A.ReactAgent(chat_model(srv), [fn_tool(f"t{i}", meet) for i in range(width)])
    if how == "invoke":
        results = [m["content"] for m in tool_messages(agent.invoke("go"))]
    else:
        results = [e["result"] for e in agent.stream("go") if e["type"] == "tool_call_result"]
    assert results == ["met"] * width


def test_failing_python_tool_is_a_result_not_a_failure(srv):
    def broken():
        raise KeyError("gone")

    script(srv, calls_reply(("c", "broken", {})), text_reply("sorry"))
    agent = A.ReactAgent(chat_model(srv), [fn_tool("broken", broken)])
    out = agent.invoke("go")
    assert tool_messages(out)[0]["content"].startswith("error: ")
    assert "gone" in tool_messages(out)[0]["content"]
    assert out["messages"][-1]["content"] == "sorry"


def test_unnamed_tool_classes_are_accepted(srv):
    tools = [T.PlanningTool(), T.VirtualFilesystemTool(), fn_tool("f", len)]
    for make in (lambda: A.ReactAgent(chat_model(srv), tools), lambda: A.TextReActAgent(chat_model(srv), tools),
                 lambda: A.PlanAndExecuteAgent(chat_model(srv), tools=tools),
                 lambda: D.create_deep_agent(chat_model(srv), tools=tools)):
        make()
    with pytest.raises(ValueError, match="^tools must be FunctionTool, "):
        A.ReactAgent(chat_model(srv), [T.CalculatorTool(), "calculator"])


def test_shared_filesystem_between_agents_and_python(srv):
    vfs = T.VirtualFilesystemTool()
    script(srv, calls_reply(("w", "vfs", {"action": "write", "path": "/notes.txt", "content": "hello"})),
           text_reply("written"))
    A.ReactAgent(chat_model(srv), [vfs]).invoke("write")
    srv.reset()
    script(srv, calls_reply(("r", "vfs", {"action": "read", "path": "/notes.txt"})), text_reply("read"))
    out = A.ReactAgent(chat_model(srv), [vfs]).invoke("read")
    assert "hello" in tool_messages(out)[0]["content"]
    assert vfs.snapshot() == {"/notes.txt": "hello"}


# -- TextReActAgent with tools ---------------------------------------------------

def react_text(tool, action_input):
    return f"Thought: use it\nAction: {tool}\nAction Input: {action_input}"


def test_text_react_observations_as_the_model_receives_them(srv):
    tools = [fn_tool("greet", lambda name="": f"hello {name}"), fn_tool("data", lambda: {"b": 2, "a": 1}),
             fn_tool("fail", lambda: 1 / 0)]
    script(srv, text_reply(react_text("greet", '{"name": "bo"}')), text_reply(react_text("data", "{}")),
           text_reply(react_text("fail", "{}")), text_reply("Final Answer: done"))
    out = A.TextReActAgent(chat_model(srv), tools).invoke("q")
    assert out["stopped_reason"] == "final_answer" and out["iterations"] == 4
    bodies = sent(srv)
    observations = [b["messages"][-1] for b in bodies[1:]]
    assert observations[0] == {"role": "user", "content": "Observation: hello bo"}
    assert observations[1] == {"role": "user", "content": 'Observation: {"a":1,"b":2}'}
    assert observations[2]["content"].startswith("Observation: tool error: ")
    actions = out["trace"][:3]
    assert [list(a) for a in actions] == [["kind", "raw_response", "thought", "tool", "input", "observation",
                                           "is_error"]] * 3
    assert [(a["tool"], a["input"], a["observation"], a["is_error"]) for a in actions[:2]] == [
        ("greet", {"name": "bo"}, "hello bo", False), ("data", {}, '{"a":1,"b":2}', False)]
    assert actions[2]["is_error"] is True and actions[2]["observation"].startswith("tool error: ")
    # Each turn adds the assistant reply and its observation to the conversation.
    assert [m["role"] for m in bodies[3]["messages"]][-6:] == ["assistant", "user"] * 3


def test_text_react_limit_names_and_duplicates(srv):
    later = fn_tool("echo", lambda *a, **k: "later")
    script(srv, text_reply(react_text("echo", '"x"')))
    out = A.TextReActAgent(chat_model(srv), [fn_tool("echo", lambda *a, **k: "earlier"), later], max_iterations=2).invoke("q")
    assert out["stopped_reason"] == "max_iterations" and out["iterations"] == 2
    assert [t["observation"] for t in out["trace"]] == ["later", "later"]
    srv.reset()
    script(srv, text_reply(react_text("ECHO", "x")))
    out = A.TextReActAgent(chat_model(srv), [later, fn_tool("other", len)]).invoke("q")
    assert out["stopped_reason"] == "tool_not_found"
    observation = out["trace"][-1]["observation"]
    assert observation.startswith("tool `ECHO` not found. Available: ")
    assert sorted(observation.split("Available: ")[1].split(", ")) == ["echo", "other"]
    srv.reset()
    script(srv, text_reply(react_text("echo", "plain words")), text_reply("Final Answer: ok"))
    events = list(A.TextReActAgent(chat_model(srv), [later]).stream("q"))
    assert [e["type"] for e in events] == ["iteration_start", "llm_response", "parsed_action", "tool_start",
                                           "tool_result", "iteration_start", "llm_response", "parsed_final",
                                           "final"]
    assert events[2]["input"] == "plain words" and events[3]["input"] == "plain words"
    assert events[4]["observation"] == "later" and events[4]["is_error"] is False


# -- plan-and-execute and the deep agent with tools -------------------------------

def test_stateful_tool_keeps_its_state_across_steps_and_runs(srv):
    plan = T.PlanningTool()
    script(srv, text_reply("1. add a\n2. add b"), path="/planner/chat/completions")
    script(srv,
           calls_reply(("p1", "planning", {"action": "add", "content": "first"})), text_reply("added first"),
           calls_reply(("p2", "planning", {"action": "add", "content": "second"})), text_reply("added second"),
           path="/executor/chat/completions")
    agent = A.PlanAndExecuteAgent(chat_model(srv, "/planner"), chat_model(srv, "/executor"), tools=[plan])
    out = agent.invoke("T")
    assert [s["output"] for s in out["steps"]] == ["added first", "added second"]
    assert [item["content"] for item in plan.snapshot()] == ["first", "second"]


def test_plan_and_execute_refuses_what_tool_from_py_refuses(srv):
    with pytest.raises(ValueError, match=r"^expected a quorvane.tools tool \(FunctionTool, BraveSearchTool, ...\)$"):
        A.PlanAndExecuteAgent(chat_model(srv), tools=[fn_tool("f", len), 3])


def test_deep_agent_tool_order_and_own_planning_tool(srv):
    own = T.PlanningTool()
    script(srv, calls_reply(("p", "planning", {"action": "add", "content": "x"})), text_reply("ok"))
    agent = D.create_deep_agent(chat_model(srv), tools=[T.CalculatorTool(), own])
    agent.invoke("go")
    assert tool_names(sent(srv)[0]) == ["calculator", "planning", "planning", "vfs"]
    # The injected tool, listed later, is the one called.
    assert own.snapshot() == []


def test_interrupt_in_a_tool_reaches_the_caller_as_itself(srv):
    def stop():
        raise KeyboardInterrupt

    agent = A.ReactAgent(chat_model(srv), [fn_tool("stop", stop)])
    script(srv, calls_reply(("s", "stop", {})), text_reply("never"))
    with pytest.raises(KeyboardInterrupt):
        agent.invoke("go")
    srv.reset()
    script(srv, calls_reply(("s", "stop", {})), text_reply("never"))
    s = agent.stream("go")
    with pytest.raises(KeyboardInterrupt):
        for _ in s:
            pass
    with pytest.raises(StopIteration):
        next(s)


def test_subagent_tool_runs_a_child_agent(srv):
    child_path = "/child/v1/chat/completions"
    script(srv, text_reply("the answer is 42"), path=child_path)
    script(srv, calls_reply(("c1", "research_agent", {"task": "find the answer"})), text_reply("parent done"))
    child = A.ReactAgent(chat_model(srv, prefix="/child/v1"), [])
    sub = T.SubagentTool("research_agent", "Researches a question.", child)
    out = A.ReactAgent(chat_model(srv), [sub]).invoke("ask")
    answers = [json.loads(m["content"]) for m in tool_messages(out)]
    assert answers == [{"answer": "the answer is 42", "iterations": 1, "message_count": 2}]
    assert sent(srv, child_path)[0]["messages"][-1] == {"role": "user", "content": "find the answer"}
    assert tool_names(sent(srv)[0]) == ["research_agent"]
