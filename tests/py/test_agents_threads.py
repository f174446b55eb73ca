"""Agents whose conversations live in a checkpointer: multi-turn threads, in
this process and others, and runs whose process died, finished by resume."""

import os
import subprocess
import sys
import textwrap

import pytest

from bounded import bound
from quorvane import agents as A
from quorvane import tools as T
from quorvane.graph import PostgresCheckpointer, SqliteCheckpointer
from fakes.fake_http import FakeServer

from test_agents import CHAT, calls_reply, chat_model, script, sent, text_reply

SCHEMA = {"type": "object", "properties": {}}


@pytest.fixture
def srv():
    with FakeServer() as s:
        yield s


@pytest.fixture
def store(durable_store):
    return durable_store


def texts(messages):
    return [(m["role"], m["content"]) for m in messages]


def request_texts(body):
    return [(m["role"], m.get("content")) for m in body["messages"]]


CHILD = """
import os, sys
from quorvane import agents as A
from quorvane import providers as P
from quorvane import tools as T
from quorvane.graph import PostgresCheckpointer, SqliteCheckpointer
model = P.OpenAIChat("sk-test", "gpt-test", base_url=sys.argv[1])
# A tool whose call ends this process at once, as a crash or kill -9 would.
die = T.FunctionTool("die", "the die tool", {"type": "object", "properties": {}}, lambda **kw: os._exit(9))
"""


def child(srv, code, expect_rc=0):
    r = subprocess.run([sys.executable, "-c", CHILD + textwrap.dedent(code), srv.url("/v1")], capture_output=True,
                       text=True, timeout=bound(60), env=dict(os.environ))
    assert r.returncode == expect_rc, r.stderr
    return r.stdout


def test_react_thread_continues_its_conversation(srv, store):
    cp, _ = store
    agent = A.ReactAgent(chat_model(srv), [], system_prompt="be brief", checkpointer=cp)
    script(srv, text_reply("hello"), text_reply("again, hello"))
    first = agent.invoke("hi", thread_id="t")
    assert texts(first["messages"]) == [("user", "hi"), ("assistant", "hello")]
    second = agent.invoke("once more", thread_id="t")
    assert second["iterations"] == 1
    assert texts(second["messages"]) == [("user", "hi"), ("assistant", "hello"), ("user", "once more"),
                                         ("assistant", "again, hello")]
    assert request_texts(sent(srv)[1]) == [("system", "be brief"), ("user", "hi"), ("assistant", "hello"),
                                           ("user", "once more")]
    # Another thread, and a run without one, start afresh.
    script(srv, text_reply("x"), text_reply("y"))
    assert len(agent.invoke("new", thread_id="u")["messages"]) == 2
    assert len(agent.invoke("plain")["messages"]) == 2


def test_react_thread_across_processes(srv, store):
    cp, opener = store
    script(srv, text_reply("first answer"), text_reply("second answer"))
    child(srv, f"""
        agent = A.ReactAgent(model, [], checkpointer={opener})
        agent.invoke("question one", thread_id="shared")
    """)
    agent = A.ReactAgent(chat_model(srv), [], checkpointer=cp)
    out = agent.invoke("question two", thread_id="shared")
    assert texts(out["messages"]) == [("user", "question one"), ("assistant", "first answer"),
                                      ("user", "question two"), ("assistant", "second answer")]


def test_react_run_that_died_is_finished_by_resume(srv, store):
    cp, opener = store
    # A route repeats its last reply: the replies of both processes go in first.
    script(srv, calls_reply(("c1", "die", {})), text_reply("done after resume"), text_reply("and more"))
    child(srv, f"""
        agent = A.ReactAgent(model, [die], checkpointer={opener})
        agent.invoke("go", thread_id="crash")
    """, expect_rc=9)
    calls = []
    survive = T.FunctionTool("die", "the die tool", SCHEMA, lambda **kw: calls.append(1) or "survived")
    agent = A.ReactAgent(chat_model(srv), [survive], checkpointer=cp)
    with pytest.raises(ValueError, match="resume"):
        agent.invoke("next question", thread_id="crash")
    with pytest.raises(ValueError, match="resume"):
        agent.stream("next question", thread_id="crash")
    out = agent.resume("crash")
    assert calls == [1]
    assert [m["role"] for m in out["messages"]] == ["user", "assistant", "tool", "assistant"]
    assert out["messages"][2]["content"] == "survived"
    # The thread goes on now; a resume of an ended run changes nothing.
    assert agent.resume("crash")["messages"] == out["messages"]
    assert len(agent.invoke("next question", thread_id="crash")["messages"]) == 6


def test_stream_saves_its_conversation(srv, store):
    cp, _ = store
    agent = A.ReactAgent(chat_model(srv), [], checkpointer=cp)
    script(srv, text_reply("streamed"), text_reply("invoked"))
    events = list(agent.stream("hi", thread_id="s"))
    assert events[-1]["type"] == "final"
    out = agent.invoke("then", thread_id="s")
    assert texts(out["messages"]) == [("user", "hi"), ("assistant", "streamed"), ("user", "then"),
                                      ("assistant", "invoked")]


def test_thread_needs_a_checkpointer(srv, tmp_path):
    model = chat_model(srv)
    cases = [lambda: A.ReactAgent(model, []).invoke("x", thread_id="t"),
             lambda: A.ReactAgent(model, []).stream("x", thread_id="t"),
             lambda: A.ReactAgent(model, []).resume("t"),
             lambda: A.TextReActAgent(model, []).invoke("x", thread_id="t"),
             lambda: A.SupervisorAgent(model, {}).invoke("x", thread_id="t"),
             lambda: A.PlanAndExecuteAgent(model).invoke("x", thread_id="t")]
    for case in cases:
        with pytest.raises(ValueError, match="checkpointer"):
            case()
    with pytest.raises(TypeError, match="^argument 'checkpointer': "):
        A.ReactAgent(model, [], checkpointer="file.db")
    assert srv.requests == []
    cp = SqliteCheckpointer.open(str(tmp_path / "a.db"))
    with pytest.raises(RuntimeError, match="^checkpoint error: no checkpoint for nothing$"):
        A.ReactAgent(model, [], checkpointer=cp).resume("nothing")


def test_text_react_thread_and_resume(srv, store):
    cp, opener = store
    use_ok = "Thought: look\nAction: ok\nAction Input: {}"
    use_die = "Thought: check\nAction: die\nAction Input: {}"
    script(srv, text_reply("Final Answer: 42"), text_reply(use_ok), text_reply(use_die), text_reply(use_die),
           text_reply("Final Answer: done"))
    ok = T.FunctionTool("ok", "the ok tool", SCHEMA, lambda **kw: "looked")
    agent = A.TextReActAgent(chat_model(srv), [ok], auto_format_instructions=False, checkpointer=cp)
    assert agent.invoke("what?", thread_id="tr")["final_answer"] == "42"
    # The second run dies in its second turn, after the first was saved.
    child(srv, f"""
        ok = T.FunctionTool("ok", "the ok tool", {{"type": "object", "properties": {{}}}}, lambda **kw: "looked")
        agent = A.TextReActAgent(model, [die, ok], auto_format_instructions=False, checkpointer={opener})
        agent.invoke("and now?", thread_id="tr")
    """, expect_rc=9)
    assert request_texts(sent(srv)[1]) == [("user", "what?"), ("assistant", "Final Answer: 42"),
                                           ("user", "and now?")]
    survive = T.FunctionTool("die", "the die tool", SCHEMA, lambda **kw: "fine")
    agent = A.TextReActAgent(chat_model(srv), [survive, ok], auto_format_instructions=False, checkpointer=cp)
    with pytest.raises(ValueError, match="resume"):
        agent.invoke("later", thread_id="tr")
    # The turn that died is taken again: its tool call was never answered.
    out = agent.resume("tr")
    assert out["final_answer"] == "done" and out["stopped_reason"] == "final_answer"
    assert out["iterations"] == 3 and [t["kind"] for t in out["trace"]] == ["action", "final"]
    assert request_texts(sent(srv)[-1])[-5:] == [("user", "and now?"), ("assistant", use_ok),
                                                 ("user", "Observation: looked"), ("assistant", use_die),
                                                 ("user", "Observation: fine")]
    with pytest.raises(ValueError, match="^thread `tr` has no unfinished run to resume$"):
        agent.resume("tr")


def test_supervisor_thread(srv, store):
    cp, _ = store
    sup = A.SupervisorAgent(chat_model(srv), {}, checkpointer=cp)
    script(srv, text_reply("one"), text_reply("two"))
    sup.invoke("first", thread_id="sup")
    out = sup.invoke("second", thread_id="sup")
    assert texts(out["messages"]) == [("user", "first"), ("assistant", "one"), ("user", "second"),
                                      ("assistant", "two")]
    assert sup.resume("sup")["messages"] == out["messages"]


def test_plan_and_execute_thread_and_resume(srv, store):
    cp, opener = store
    script(srv, text_reply("1. ask\n2. answer"), text_reply("asked"), calls_reply(("c", "die", {})),
           text_reply("answered"), text_reply(""))
    child(srv, f"""
        agent = A.PlanAndExecuteAgent(model, tools=[die], checkpointer={opener})
        agent.invoke("the task", thread_id="pe")
    """, expect_rc=9)
    survive = T.FunctionTool("die", "the die tool", SCHEMA, lambda **kw: "ok")
    agent = A.PlanAndExecuteAgent(chat_model(srv), tools=[survive], checkpointer=cp)
    with pytest.raises(ValueError, match="resume"):
        agent.invoke("next", thread_id="pe")
    out = agent.resume("pe")
    assert out == {"plan": ["ask", "answer"], "steps": [{"step": "ask", "output": "asked"},
                                                        {"step": "answer", "output": "answered"}],
                   "final_answer": "answered"}
    # The next task's planner sees the earlier task and its answer.
    assert agent.invoke("follow-up", thread_id="pe") == {"plan": [], "steps": [], "final_answer": ""}
    planner = request_texts(sent(srv)[-1])
    assert planner[1:] == [("user", "the task"), ("assistant", "answered"),
                           ("user", "Task:\nfollow-up\n\nProvide the numbered plan.")]


def test_a_long_conversation_stores_each_message_once(srv, tmp_path):
    path = str(tmp_path / "talk.db")
    script(srv, text_reply("a" * 400))
    agent = A.ReactAgent(chat_model(srv), [], checkpointer=SqliteCheckpointer.open(path))
    for i in range(150):
        out = agent.invoke(f"{i:04d}" * 100, thread_id="talk")
    payload = sum(len(m["content"]) for m in out["messages"])
    assert len(out["messages"]) == 300 and payload == 150 * 800
    import sqlite3
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        (values,) = db.execute("SELECT SUM(length(body)) FROM quorvane_checkpoint_entries WHERE list > 0").fetchone()
    # Each message once, with its role and framing; the file at most twice the text.
    assert payload <= values <= payload + 300 * 40
    assert os.path.getsize(path) <= 2 * payload
