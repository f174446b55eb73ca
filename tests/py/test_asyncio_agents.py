"""The agents' awaitable twins and async streams: the sync method's result,
errors and events, many runs at once on one loop, and a cancelled run that
stops with its thread kept for resume."""

import asyncio
import json
import threading
import time

import pytest

from bounded import bound
from quorvane import agents as A
from quorvane import deep_agent as D
from quorvane import tools as T
from quorvane.graph import SqliteCheckpointer
from fakes import openai_fake as F
from fakes.fake_http import FakeServer

from test_agents import CHAT, calls_reply, chat_model, script, sent, text_reply

SCHEMA = {"type": "object", "properties": {}}
ACTION = "Thought: look\nAction: ok\nAction Input: {}"


@pytest.fixture
def srv():
    with FakeServer() as s:
        yield s


def ok_tool(calls=None):
    return T.FunctionTool("ok", "the ok tool", SCHEMA, lambda **kw: (calls.append(1) if calls is not None else 0)
                          or "looked")


def run(coro):
    return asyncio.run(coro)


def arun(make):
    """Awaits `make()` on a new loop: a twin needs the loop running when called."""
    async def main():
        return await make()
    return asyncio.run(main())


def timeless(value):
    """`value` without the tool timings, which differ from run to run."""
    if isinstance(value, dict):
        return {k: timeless(v) for k, v in value.items() if k != "duration_ms"}
    if isinstance(value, list):
        return [timeless(v) for v in value]
    return value


async def collect(stream):
    return [e async for e in stream]


def outcome(call):
    """(result, None) or (None, (type, text)) of a sync call."""
    try:
        return call(), None
    except Exception as e:  # noqa: BLE001 - compared with the twin's
        return None, (type(e), str(e))


async def aoutcome(make):
    try:
        return await make(), None
    except Exception as e:  # noqa: BLE001
        return None, (type(e), str(e))


# Each case: the replies, then (object, method name, args, kwargs) made from
# (model, checkpointer), the method called sync and as its twin on the same
# replies. A thread id is suffixed per side so that both start alike.
def _react(m, cp):
    return A.ReactAgent(m, [ok_tool()], system_prompt="be brief", checkpointer=cp)


def _text(m, cp):
    return A.TextReActAgent(m, [ok_tool()], auto_format_instructions=False, checkpointer=cp)


def _sup(m, cp):
    return A.SupervisorAgent(m, {"w": A.ReactAgent(m, [])}, checkpointer=cp)


def _plan(m, cp):
    return A.PlanAndExecuteAgent(m, tools=[ok_tool()], checkpointer=cp)


TOOL_TURN = [calls_reply(("c1", "ok", {})), text_reply("done")]
TEXT_TURN = [text_reply(ACTION), text_reply("Final Answer: 42")]
PLAN_TURN = [text_reply("1. look\n2. answer"), calls_reply(("c", "ok", {})), text_reply("looked it up"),
             text_reply("answered")]

CASES = {
    "react.invoke": (TOOL_TURN, _react, "invoke", ("hi",), {}),
    "react.invoke.thread": (TOOL_TURN, _react, "invoke", ("hi",), {"thread_id": "t"}),
    "react.resume.missing": ([], _react, "resume", ("t",), {}),
    "react.noop_thread_needs_checkpointer": ([], lambda m, cp: A.ReactAgent(m, []), "invoke", ("x",),
                                             {"thread_id": "t"}),
    "react.model_fails": ([F.error_reply(400, "boom")], _react, "invoke", ("hi",), {}),
    "text.invoke": (TEXT_TURN, _text, "invoke", ("what?",), {}),
    "text.invoke.thread": (TEXT_TURN, _text, "invoke", ("what?",), {"thread_id": "t"}),
    "text.resume.missing": ([], _text, "resume", ("t",), {}),
    "supervisor.invoke": ([text_reply("one")], _sup, "invoke", ("first",), {}),
    "supervisor.invoke.thread": ([text_reply("one")], _sup, "invoke", ("first",), {"thread_id": "t"}),
    "supervisor.resume.missing": ([], _sup, "resume", ("t",), {}),
    "plan.invoke": (PLAN_TURN, _plan, "invoke", ("the task",), {}),
    "plan.invoke.thread": (PLAN_TURN, _plan, "invoke", ("the task",), {"thread_id": "t"}),
    "plan.resume.missing": ([], _plan, "resume", ("t",), {}),
    "plan.task_not_text": ([], _plan, "invoke", (None,), {}),
}


def _side(kwargs, suffix):
    """A thread per side, both new."""
    kwargs = dict(kwargs)
    if "thread_id" in kwargs:
        kwargs["thread_id"] += suffix
    return kwargs


@pytest.mark.parametrize("case", list(CASES))
def test_twin_gives_the_sync_result_and_error(srv, tmp_path, case):
    replies, make, method, args, kwargs = CASES[case]
    cp = SqliteCheckpointer.open(str(tmp_path / "cp.db"))
    results = []
    for twin in (False, True):
        srv.reset()
        script(srv, *replies)
        obj = make(chat_model(srv), cp)
        kw = _side(kwargs, "-async" if twin else "-sync")
        if twin:
            results.append(run(aoutcome(lambda: getattr(obj, "a" + method)(*args, **kw))))
        else:
            results.append(outcome(lambda: getattr(obj, method)(*args, **kw)))
        results[-1] = (timeless(results[-1][0]), results[-1][1], sent(srv))
    assert results[0] == results[1]
    assert results[0][0] is not None or results[0][1] is not None


STREAM_CASES = {
    "react.stream": (TOOL_TURN, _react, "stream", {}),
    "react.stream.thread": (TOOL_TURN, _react, "stream", {"thread_id": "t"}),
    "react.stream_tokens": ([F.chat_stream(tool_calls=[{"id": "c1", "name": "ok", "arguments": ["{", "}"]}],
                                           finish_reason="tool_calls"), F.chat_stream(text=["He", "llo"])],
                            _react, "stream_tokens", {}),
    "react.stream_tokens.thread": ([F.chat_stream(text=["He", "llo"])], _react, "stream_tokens", {"thread_id": "t"}),
    "react.stream.fails": ([F.chat_stream(text=["par"], error={"message": "boom"})], _react, "stream_tokens", {}),
    "text.stream": (TEXT_TURN, _text, "stream", {}),
    "text.stream.thread": (TEXT_TURN, _text, "stream", {"thread_id": "t"}),
}


def _drain_sync(stream):
    events = []
    try:
        for e in stream:
            events.append(e)
    except Exception as e:  # noqa: BLE001
        return events, (type(e), str(e))
    return events, None


async def _drain_async(make):
    events = []
    try:
        async for e in make():
            events.append(e)
    except Exception as e:  # noqa: BLE001
        return events, (type(e), str(e))
    return events, None


@pytest.mark.parametrize("case", list(STREAM_CASES))
def test_async_stream_gives_the_sync_events(srv, tmp_path, case):
    replies, make, method, kwargs = STREAM_CASES[case]
    cp = SqliteCheckpointer.open(str(tmp_path / "cp.db"))
    results = []
    for twin in (False, True):
        srv.reset()
        script(srv, *replies)
        obj = make(chat_model(srv), cp)
        kw = _side(kwargs, "-async" if twin else "-sync")
        if twin:
            got = run(_drain_async(lambda: getattr(obj, "a" + method)("go", **kw)))
        else:
            got = _drain_sync(getattr(obj, method)("go", **kw))
        results.append((timeless(got[0]), got[1], sent(srv)))
    assert results[0] == results[1]
    assert results[0][0]
    if "thread_id" in kwargs:
        # The streamed run was kept: the thread goes on from it.
        assert sorted(cp.threads()) == ["t-async", "t-sync"]


def test_twins_are_declared_beside_their_methods():
    for cls, names in [(A.ReactAgent, ["invoke", "resume", "stream", "stream_tokens"]),
                       (A.TextReActAgent, ["invoke", "resume", "stream"]),
                       (A.SupervisorAgent, ["invoke", "resume"]),
                       (A.PlanAndExecuteAgent, ["invoke", "resume"])]:
        members = list(vars(cls))
        for name in names:
            assert members[members.index(name) + 1] == "a" + name
            assert getattr(cls, "a" + name).__text_signature__ == getattr(cls, name).__text_signature__
    assert D.acreate_deep_agent.__text_signature__ == D.create_deep_agent.__text_signature__


def test_deep_agent_twin_reads_the_same_files(srv, tmp_path):
    (tmp_path / "AGENTS.md").write_text("remember the milk")
    skills = tmp_path / "skills"
    skills.mkdir()
    (skills / "greet.md").write_text("# Greet\nSay hello.")
    kwargs = {"agents_md_path": str(tmp_path / "AGENTS.md"), "skills_dir": str(skills), "with_vfs": False}
    prompts = []
    for agent in (D.create_deep_agent(chat_model(srv), **kwargs),
                  arun(lambda: D.acreate_deep_agent(chat_model(srv), **kwargs)),
                  arun(lambda: D.acreate_deep_agent(chat_model(srv), tools=[ok_tool()]))):
        assert type(agent) is A.ReactAgent
        srv.reset()
        script(srv, text_reply("hi"))
        agent.invoke("x")
        prompts.append(sent(srv)[0])
    assert prompts[0] == prompts[1]
    assert "remember the milk" in prompts[0]["messages"][0]["content"]
    assert [t["function"]["name"] for t in prompts[2]["tools"]] == ["ok", "planning", "vfs"]
    # A file that cannot be read, and a bad tool after the files: the sync errors.
    for bad in [{"agents_md_path": str(skills)}, {"skills_dir": str(tmp_path / "AGENTS.md")},
                {"agents_md_path": str(tmp_path / "AGENTS.md"), "tools": [1]}]:
        sync = outcome(lambda: D.create_deep_agent(chat_model(srv), **bad))
        twin = run(aoutcome(lambda: D.acreate_deep_agent(chat_model(srv), **bad)))
        assert sync == twin and sync[1] is not None


def test_many_runs_gathered_on_one_loop(srv, tmp_path):
    cp = SqliteCheckpointer.open(str(tmp_path / "cp.db"))
    script(srv, text_reply("same"))
    agent = A.ReactAgent(chat_model(srv), [], checkpointer=cp)
    text = A.TextReActAgent(chat_model(srv), [], auto_format_instructions=False)

    async def main():
        plain = [agent.ainvoke(f"q{i}") for i in range(100)]
        threads = [agent.ainvoke(f"t{i}", thread_id=f"t{i}") for i in range(50)]
        streams = [collect(agent.astream(f"s{i}")) for i in range(50)]
        texts = [text.ainvoke(f"x{i}") for i in range(50)]
        return await asyncio.gather(*plain, *threads, *streams, *texts)

    out = run(main())
    assert len(out) == 250
    for i, r in enumerate(out[:150]):
        q = f"q{i}" if i < 100 else f"t{i - 100}"
        assert r["messages"] == [{"role": "user", "content": q}, {"role": "assistant", "content": "same"}]
    assert all(events[-1]["type"] == "final" for events in out[150:200])
    assert all(r["stopped_reason"] == "parse_error" for r in out[200:])
    assert len(cp.threads()) == 50


def held_reply(srv, release):
    """Scripts a reply that waits until `release` is set, then goes out in
    pieces, so that a connection the client closed meanwhile fails the
    server's writes."""
    late = json.dumps(text_reply("late")["json"])
    srv.route("POST", CHAT, hold=release, headers={"Content-Type": "application/json"},
              chunks=[late[:10], 0.05, late[10:20], 0.05, late[20:]])


@pytest.fixture
def release():
    event = threading.Event()
    yield event
    event.set()


async def wait_for_request(srv, count):
    for _ in range(int(bound(10) / 0.01)):
        if len(sent(srv)) >= count:
            return
        await asyncio.sleep(0.01)
    raise AssertionError(f"fewer than {count} requests came")


def _roles_and_texts(out):
    return [(m["role"], m["content"]) for m in out["messages"]]


# Per agent: the replies before the call that is cancelled, those after it,
# the agent, and its resumed result. Had the cancelled run gone on, the held
# reply ("late") would have ended the thread, and the resume would differ.
CANCEL_KINDS = {
    "react": ([calls_reply(("c1", "ok", {}))], [text_reply("resumed")],
              lambda m, cp, calls: A.ReactAgent(m, [ok_tool(calls)], checkpointer=cp),
              lambda out: _roles_and_texts(out) == [("user", "go"), ("assistant", ""), ("tool", "looked"),
                                                    ("assistant", "resumed")]),
    "text": ([text_reply(ACTION)], [text_reply("Final Answer: resumed")],
             lambda m, cp, calls: A.TextReActAgent(m, [ok_tool(calls)], auto_format_instructions=False,
                                                   checkpointer=cp),
             lambda out: (out["final_answer"], out["iterations"]) == ("resumed", 2)),
    "plan": ([text_reply("1. look\n2. answer"), calls_reply(("c", "ok", {})), text_reply("looked")],
             [text_reply("answered")],
             lambda m, cp, calls: A.PlanAndExecuteAgent(m, tools=[ok_tool(calls)], checkpointer=cp),
             lambda out: out["steps"] == [{"step": "look", "output": "looked"},
                                          {"step": "answer", "output": "answered"}]),
}


@pytest.mark.parametrize("kind", list(CANCEL_KINDS))
@pytest.mark.parametrize("stop", ["cancel", "timeout"])
@pytest.mark.parametrize("then", ["aresume", "resume"])
def test_cancelled_run_stops_and_its_thread_resumes(srv, durable_store, release, kind, stop, then):
    cp, _ = durable_store
    before, after, make, resumed = CANCEL_KINDS[kind]
    calls = []
    script(srv, *before)
    held_reply(srv, release)
    script(srv, *after)
    agent = make(chat_model(srv), cp, calls)

    async def cancelled():
        task = asyncio.ensure_future(agent.ainvoke("go", thread_id="c"))
        await wait_for_request(srv, len(before) + 1)
        if stop == "cancel":
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        else:
            with pytest.raises(TimeoutError):
                async with asyncio.timeout(0):
                    await task
        # The steps that completed are kept; the run did not end.
        with pytest.raises(ValueError, match="resume"):
            await agent.ainvoke("next", thread_id="c")
        if hasattr(agent, "astream"):
            with pytest.raises(ValueError, match="resume") as info:
                await collect(agent.astream("next", thread_id="c"))
            with pytest.raises(ValueError) as sync_info:
                agent.stream("next", thread_id="c")
            assert str(info.value) == str(sync_info.value)

    run(cancelled())
    release.set()
    assert calls == [1]
    out = arun(lambda: agent.aresume("c")) if then == "aresume" else agent.resume("c")
    assert resumed(out), out
    assert calls == [1]
    assert len(sent(srv)) == len(before) + 1 + len(after)
    # The cancelled call's connection was closed: the held reply could not go out.
    assert wait_completed(srv.requests[len(before)]) is False


def wait_completed(request):
    """Whether the server could write all of its reply, once it knows."""
    deadline = time.monotonic() + bound(10)
    while request.completed is None and time.monotonic() < deadline:
        time.sleep(0.01)
    return request.completed


@pytest.mark.parametrize("thread", [False, True])
def test_cancelled_async_stream_stops_its_run(srv, tmp_path, release, thread):
    cp = SqliteCheckpointer.open(str(tmp_path / "cp.db"))
    calls = []
    script(srv, calls_reply(("c1", "ok", {})))
    held_reply(srv, release)
    script(srv, text_reply("resumed"))
    agent = A.ReactAgent(chat_model(srv), [ok_tool(calls)], checkpointer=cp)
    kwargs = {"thread_id": "s"} if thread else {}

    async def main():
        stream = agent.astream("go", **kwargs)
        first = await stream.__anext__()
        assert first["type"] == "iteration_start"
        pending = asyncio.ensure_future(collect(stream))
        await wait_for_request(srv, 2)
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending

    run(main())
    release.set()
    # The stream went with its task, and its run with it: the held call's
    # connection was closed.
    assert wait_completed(srv.requests[1]) is False
    assert calls == [1]
    if thread:
        # A streamed run saves its thread once it ends: the cancelled one left
        # nothing, and the thread starts afresh.
        out = agent.invoke("again", thread_id="s")
        assert _roles_and_texts(out) == [("user", "again"), ("assistant", "resumed")]


def test_twins_need_a_running_loop(srv):
    agent = A.ReactAgent(chat_model(srv), [])
    for call in (lambda: agent.ainvoke("x"), lambda: agent.astream("x"), lambda: D.acreate_deep_agent(chat_model(srv))):
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()
    assert srv.requests == []
