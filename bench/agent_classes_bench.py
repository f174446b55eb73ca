"""The Python agent classes against the local fake OpenAI server, each beside
a plain-Python baseline doing the same work in the same run.

1. ReactAgent.invoke per turn (one tool call per turn, TURNS turns a run),
   beside a plain loop doing the same HTTP exchanges with http.client + json
   and calling the same Python tool. Goal: at least as fast per turn (>= 1x).
2. ReactAgent.stream_tokens events per second on one long SSE reply, beside
   the same stream read and parsed in plain Python (line split, json.loads,
   one dict per delta). Goal: >= 1x.

The fake runs in a child process, so its own time does not compete with
either side for the interpreter lock.
"""

import http.client
import json
import subprocess
import sys
import time

from benchlib import ROOT, best_round, verdict
from chatstream_bench import plain_python  # the same SSE reader, one dict per delta

from quorvane import agents, providers

sys.path.insert(0, str(ROOT / "tests"))
from fakes import openai_fake  # noqa: E402

TURNS = 20
GOAL = 1.0  # both rows: at least the plain-Python figure
DELTAS = 100_000


def lookup(key: str) -> str:
    return {"a": "1", "b": "2"}.get(key, "?")


TOOL_SCHEMA = {"type": "function", "function": {
    "name": "lookup", "description": "Looks a key up.",
    "parameters": {"type": "object", "properties": {"key": {"type": "string"}}, "required": ["key"]}}}


def python_tool():
    """The lookup function as a tool object of the module, when the tool
    classes are there."""
    try:
        from quorvane import tools
    except ImportError:
        return None
    if not hasattr(tools, "FunctionTool"):
        return None
    return tools.FunctionTool("lookup", "Looks a key up.", TOOL_SCHEMA["function"]["parameters"], lookup)


class ChildFake:
    """openai_fake.py as a child process, scripted over its control route."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, str(ROOT / "tests" / "fakes" / "openai_fake.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        self.port = int(line.split()[1])

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def scenario(self, name: str, args: dict, path: str = "/v1/chat/completions") -> None:
        body = {"method": "POST", "path": path, "scenario": name, "args": args}
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.request("POST", "/__fake/scenario", json.dumps(body), {"content-type": "application/json"})
        resp = conn.getresponse()
        resp.read()
        assert resp.status == 200, resp.status
        conn.close()

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(10)


def plain_turns(port: int, turns: int) -> int:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    messages = [{"role": "user", "content": "go"}]
    for _ in range(turns):
        body = json.dumps({"model": "bench", "messages": messages, "tools": [TOOL_SCHEMA], "stream": False})
        conn.request("POST", "/v1/chat/completions", body, {"content-type": "application/json",
                                                             "authorization": "Bearer sk-bench"})
        reply = json.loads(conn.getresponse().read())
        message = reply["choices"][0]["message"]
        messages.append({"role": "assistant", "content": message.get("content") or "",
                         "tool_calls": message.get("tool_calls", [])})
        for call in message.get("tool_calls", []):
            args = json.loads(call["function"]["arguments"])
            messages.append({"role": "tool", "tool_call_id": call["id"], "content": lookup(**args)})
    conn.close()
    return turns


def server_floor(port: int, turns: int) -> int:
    """The fake's own share: the same exchanges with a fixed body and no parsing."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    body = json.dumps({"model": "bench", "messages": [{"role": "user", "content": "go"}], "tools": [TOOL_SCHEMA]})
    for _ in range(turns):
        conn.request("POST", "/v1/chat/completions", body, {"content-type": "application/json"})
        conn.getresponse().read()
    conn.close()
    return turns


def ours_stream(agent) -> int:
    count = 0
    for event in agent.stream_tokens("go"):
        if event["type"] == "token_delta":
            count += 1
    return count


def main() -> int:
    fake = ChildFake()
    try:
        model = providers.OpenAIChat("sk-bench", "bench", base_url=fake.url("/v1"))
        tool = python_tool()
        call = {"id": "c1", "name": "lookup", "arguments": json.dumps({"key": "a"})}
        fake.scenario("chat_completion", {"tool_calls": [call], "finish_reason": "tool_calls"})
        agent = agents.ReactAgent(model, [tool] if tool else [], max_iterations=TURNS)
        assert agent.invoke("go")["iterations"] == TURNS
        ours = best_round(lambda: agent.invoke("go"), min_seconds=2.0) / TURNS
        plain = best_round(lambda: plain_turns(fake.port, TURNS), min_seconds=2.0) / TURNS
        floor = best_round(lambda: server_floor(fake.port, TURNS), min_seconds=2.0) / TURNS
        note = "" if tool else " (no tool classes in this build: the call goes to an unknown tool)"
        print(f"ReactAgent.invoke, one tool call a turn{note}:")
        print(f"  ReactAgent (quorvane)    {ours * 1e6:10.1f} us/turn")
        print(f"  http.client + json loop  {plain * 1e6:10.1f} us/turn")
        print(f"  speed-up                 {plain / ours:10.2f}x (goal >= 1x: {verdict(plain / ours >= GOAL)})")
        print(f"  of which the fake server {floor * 1e6:10.1f} us/turn (a fixed exchange, nothing parsed)")

        pieces = [f"t{i % 10}" for i in range(DELTAS)]
        fake.scenario("chat_stream", {"text": pieces}, path="/s/v1/chat/completions")
        stream_model = providers.OpenAIChat("sk-bench", "bench", base_url=fake.url("/s/v1"))
        stream_agent = agents.ReactAgent(stream_model, [])
        assert ours_stream(stream_agent) == DELTAS
        t_ours = best_round(lambda: ours_stream(stream_agent), min_seconds=2.0)
        t_plain = best_round(lambda: plain_python(fake.url("/s/v1/chat/completions")), min_seconds=2.0)
        print(f"stream_tokens on one reply of {DELTAS} deltas:")
        print(f"  AgentEventStream         {DELTAS / t_ours:12,.0f} events/s")
        print(f"  plain Python reader      {DELTAS / t_plain:12,.0f} events/s")
        ratio = t_plain / t_ours
        print(f"  speed-up                 {ratio:12.2f}x (goal >= 1x: {verdict(ratio >= GOAL)})")
    finally:
        fake.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
