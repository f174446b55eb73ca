"""quorvane.mcp: the client over stdio (a stdlib fake and FastMCP) and over
streamable HTTP (a fake on fake_http and FastMCP under uvicorn), remote tools
in agents, and McpServer answering raw pipes and the SDK's ClientSession."""
import asyncio
import gc
import json
import os
import random
import subprocess
import sys
import threading
import time

import pytest

from quorvane import agents as A
from quorvane import mcp as M
from quorvane import providers as P
from quorvane import tools as T
from fakes import openai_fake as F
from fakes.fake_http import FakeServer
from fakes.mcp_http_fake import McpHttpFake
from fixtures.mcp import module_child_env, module_env

PY = sys.executable


@pytest.fixture
def fake(mcp_fake_path, tmp_path):
    """connect(*flags, **kw): a client of the stdio fake; .log: the lines it received."""
    log = tmp_path / "received.log"

    class Fake:
        def connect(self, *flags, env=None, **kw):
            env = dict(env or {})
            env.setdefault("MCP_FAKE_LOG", str(log))
            return M.McpClient.connect_stdio(PY, [mcp_fake_path, *flags], env=env, **kw)

        def lines(self):
            return log.read_bytes().splitlines(keepends=True) if log.exists() else []

    return Fake()


def text_of(result):
    return result["content"][0]["text"]


# -- the stdio client ----------------------------------------------------------

def test_handshake_wire_bytes_and_first_ids(fake):
    client = fake.connect("--banner")  # a banner line before the first JSON line is skipped
    client.list_tools()
    lines = fake.lines()
    assert lines[0] == (b'{"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},'
                        b'"clientInfo":{"name":"quorvane-mcp","version":"0.1.1"},"protocolVersion":"2024-11-05"}}\n')
    assert lines[1] == b'{"jsonrpc":"2.0","method":"notifications/initialized","params":{}}\n'
    assert lines[2] == b'{"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}}\n'


def test_list_tools_dicts_and_mcp_tool_objects(fake):
    client = fake.connect()
    listed = client.list_tools()
    assert listed[0] == {"name": "echo", "input_schema": {"type": "object", "properties": {"text": {"type": "string"}}}}
    assert listed[1] == {"name": "tool1", "description": "tool number 1", "input_schema": {"type": "object"}}
    tools = client.tools()
    again = client.tools()
    assert [t.name for t in tools] == [d["name"] for d in listed]
    assert tools[0] is not again[0]
    assert tools[0].description == "" and tools[1].description == "tool number 1"
    assert repr(tools[0]) == "McpTool(name='echo')" and repr(client) == "McpClient()"
    for cls in (M.McpClient, M.McpTool):
        with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
            cls()


@pytest.mark.parametrize("flags,expect", [
    (["--pages", "3"], 6),
    (["--pages", "6"], 6),
    (["--loop-cursor"], "other: mcp: tools/list paging did not end"),
])
def test_tools_list_follows_cursors(fake, flags, expect):
    client = fake.connect(*flags)
    if isinstance(expect, int):
        assert len(client.list_tools()) == expect
        assert len(client.tools()) == expect
    else:
        with pytest.raises(RuntimeError, match=expect):
            client.list_tools()


def test_call_tool_results_and_errors(fake):
    client = fake.connect()
    assert text_of(client.call_tool("echo", {"b": 1, "a": [1, 2]})) == '{"a": [1, 2], "b": 1}'
    assert text_of(client.call_tool(name="echo", args={})) == "{}"
    # call_tool hands back an isError envelope; the remote tool fails on it.
    assert client.call_tool("fail", {}) == {"content": [{"type": "text", "text": "it broke"}], "isError": True}
    with pytest.raises(RuntimeError, match=r"^other: server error -32602: unknown tool nope$"):
        client.call_tool("nope", {})


@pytest.mark.parametrize("call,exc,text", [
    (lambda c: c.call_tool(1, {}), TypeError, "argument 'name': 'int' object cannot be converted to 'PyString'"),
    (lambda c: c.call_tool("echo", None), TypeError, "argument 'args': 'NoneType' object cannot be converted"),
    (lambda c: c.call_tool("echo", [1]), TypeError, "argument 'args': 'list' object cannot be converted"),
    (lambda c: c.call_tool("echo"), TypeError, "missing"),
])
def test_call_tool_argument_errors(fake, call, exc, text):
    with pytest.raises(exc, match=text):
        call(fake.connect())


@pytest.mark.parametrize("kw,exc,text", [
    ({"args": "x"}, TypeError, "argument 'args'"),
    ({"args": None}, TypeError, "argument 'args'"),
    ({"timeout_s": 1.5}, TypeError, "argument 'timeout_s'"),
    ({"timeout_s": None}, TypeError, "argument 'timeout_s'"),
    ({"timeout_s": -1}, OverflowError, None),
    ({"env": {"A": 1}}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ({"env": ["A=1"]}, TypeError, "argument 'env'"),
])
def test_connect_stdio_argument_errors(kw, exc, text):
    with pytest.raises(exc, match=text):
        M.McpClient.connect_stdio(PY, **kw)


def test_spawn_failure_text():
    with pytest.raises(RuntimeError, match=r"^other: transport: spawn: No such file or directory$"):
        M.McpClient.connect_stdio("/nonexistent/mcp-server")


def test_routing_ignores_wrong_ids_and_answers_server_requests(fake):
    client = fake.connect()
    # String, negative, fractional and null ids and a notification come first.
    assert text_of(client.call_tool("weird_ids", {})) == "right"
    answers = json.loads(text_of(client.call_tool("server_requests", {})))
    [ping, roots] = sorted(answers, key=lambda a: isinstance(a["id"], str))
    assert ping == {"id": ping["id"], "jsonrpc": "2.0", "result": {}}
    assert roots == {"id": "s2", "jsonrpc": "2.0", "error": {"code": -32601, "message": "method not found: roots/list"}}


def test_timeout_then_late_answer_then_normal_use(fake):
    client = fake.connect(timeout_s=1)
    with pytest.raises(RuntimeError, match=r"^other: timeout after 1s$"):
        client.call_tool("sleep", {"seconds": 2})
    time.sleep(1.5)  # the late answer arrives and is dropped
    assert text_of(client.call_tool("echo", {"x": 1})) == '{"x": 1}'


def test_dying_server_fails_every_waiting_request(fake):
    client = fake.connect()
    errors = []

    def slow():
        try:
            client.call_tool("sleep", {"seconds": 20})
        except RuntimeError as e:
            errors.append(str(e))

    t = threading.Thread(target=slow)
    t.start()
    deadline = time.monotonic() + 30
    while not any(b'"sleep"' in ln for ln in fake.lines()) and time.monotonic() < deadline:
        time.sleep(0.02)
    with pytest.raises(RuntimeError) as e:
        client.call_tool("die", {})
    t.join(30)
    assert str(e.value) == "other: transport: server closed stdout"
    assert errors == ["other: transport: server closed stdout"]
    with pytest.raises(RuntimeError, match="^other: (transport: write: |timeout after)"):
        client.call_tool("echo", {})


def test_invalid_utf8_on_stdout_ends_reading(fake):
    client = fake.connect()
    with pytest.raises(RuntimeError, match="^other: transport: server closed stdout$"):
        client.call_tool("not_utf8", {})


def test_overlong_line_is_skipped(fake):
    client = fake.connect()
    assert text_of(client.call_tool("long_line", {})) == "after"


def test_eight_threads_share_one_client(fake):
    client = fake.connect("--stderr-noise")  # a chatty stderr (with bad bytes) must not stall anything
    out = {}

    def work(i):
        out[i] = [text_of(client.call_tool("echo", {"n": i, "k": k})) for k in range(20)]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert out == {i: [json.dumps({"k": k, "n": i}, sort_keys=True) for k in range(20)] for i in range(8)}


def test_child_gets_only_allowlisted_environment(fake, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-host-secret")
    monkeypatch.setenv("LC_MESSAGES", "C")
    client = fake.connect(env={"SERVER_TOKEN": "given", "HOME": "/tmp/override"})
    env = json.loads(text_of(client.call_tool("env", {})))
    assert "OPENAI_API_KEY" not in env
    assert env["SERVER_TOKEN"] == "given" and env["HOME"] == "/tmp/override"
    assert env["PATH"] == os.environ["PATH"] and env["LC_MESSAGES"] == "C"
    allowed = {"PATH", "HOME", "USER", "LOGNAME", "SHELL", "TERM", "LANG", "TMPDIR", "TZ", "SERVER_TOKEN", "MCP_FAKE_LOG"}
    assert {k for k in env if not k.startswith("LC_")} - allowed <= {"PWD", "SHLVL", "_"}


def _gone(pid, allow_zombie=False):
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return True
    return allow_zombie and state == "Z"


def _wait_gone(pid, allow_zombie=False, limit=15):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if _gone(pid, allow_zombie):
            return True
        time.sleep(0.05)
    return False


def test_release_kills_group_and_reaps(fake):
    client = fake.connect()
    tool = client.tools()[0]
    pids = json.loads(text_of(client.call_tool("pids", {})))
    del client
    gc.collect()
    time.sleep(0.3)
    assert not _gone(pids["pid"]), "a live McpTool keeps the child running"
    assert tool.name == "echo"
    del tool
    gc.collect()
    assert _wait_gone(pids["pid"]), "child not reaped after release"
    # The grandchild (a launcher's real server, say) dies with the group;
    # it is not ours to reap.
    assert _wait_gone(pids["grandchild"], allow_zombie=True)


def test_send_to_child_that_stopped_reading_is_bounded(fake):
    client = fake.connect(timeout_s=2)
    assert text_of(client.call_tool("stop_reading", {})) == "stopped"
    errors = []

    def send():
        try:
            client.call_tool("echo", {"blob": "x" * (4 << 20)})
        except RuntimeError as e:
            errors.append(str(e))

    # Waiting for the writer's turn counts against the same 2 s: six senders
    # queued behind one stuck pipe all give up at about the same time.
    start = time.monotonic()
    threads = [threading.Thread(target=send) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == ["other: timeout after 2s"] * 6
    assert time.monotonic() - start < 9


def _silent_http(fake):
    # Accepts the connection (the kernel's backlog) and never answers.
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(4)
        M.McpClient.connect_http(f"http://127.0.0.1:{s.getsockname()[1]}/mcp", timeout_s=1)


@pytest.mark.parametrize("connect", [lambda fake: fake.connect("--hang", timeout_s=1), _silent_http],
                         ids=["stdio", "http"])
def test_handshake_counts_against_the_timeout(fake, connect):
    with pytest.raises(RuntimeError, match=r"^other: timeout after 1s$"):
        connect(fake)


# -- remote tools in tool lists ------------------------------------------------

def test_remote_tool_in_react_agent(fake):
    client = fake.connect()
    echo = client.tools()[0]
    with FakeServer() as srv:
        srv.route("POST", "/v1/chat/completions", **F.chat_completion(
            tool_calls=[{"id": "c1", "name": "echo", "arguments": json.dumps({"text": "hi"})}], finish_reason="tool_calls"))
        srv.route("POST", "/v1/chat/completions", **F.chat_completion(content="done"))
        agent = A.ReactAgent(P.OpenAIChat("sk-test", "gpt-test", base_url=srv.url("/v1")), [echo])
        out = agent.invoke("go")
        assert out["messages"][-1]["content"] == "done"
        tool_result = [m for m in out["messages"] if m["role"] == "tool"][0]
        assert json.loads(tool_result["content"])["content"][0]["text"] == '{"text": "hi"}'
        second = json.loads(srv.requests[1].body)
        assert [t["function"]["name"] for t in second["tools"]] == ["echo"]


def test_remote_tool_cannot_shadow_another_tool(fake):
    client = fake.connect()
    echo = client.tools()[0]

    def echo_local(text: str) -> str:
        """Local echo."""
        return text

    dup = T.tool(echo_local, name="echo")
    other = T.tool(echo_local)
    model = P.OpenAIChat("sk-test", "gpt-test", base_url="http://127.0.0.1:9/v1")
    for tools in ([dup, echo], [echo, dup], [echo, client.tools()[0]]):
        with pytest.raises(ValueError, match="^tool name `echo` is used by more than one tool$"):
            A.ReactAgent(model, tools)
    A.ReactAgent(model, [echo, other])
    A.ReactAgent(model, [dup, T.tool(echo_local, name="echo")])  # local duplicates: last wins, as before
    with pytest.raises(ValueError, match=r"expected a quorvane.tools tool \(FunctionTool"):
        T.RetryTool(echo)
    with pytest.raises(ValueError, match=r"expected a quorvane.tools tool \(FunctionTool"):
        M.McpServer([echo])


# -- the streamable-HTTP client --------------------------------------------------

@pytest.fixture
def http_fake():
    with McpHttpFake() as f:
        yield f


def sessions(fake_srv):
    return [(r.json().get("method"), r.headers.get("mcp-session-id")) for r in fake_srv.requests]


def test_http_session_ids_and_event_streams(http_fake):
    client = M.McpClient.connect_http(http_fake.url(), headers={"X-A": "1", "X-B": "2"})
    # tools/list: a notification first, then the response split over two data lines.
    assert client.list_tools() == [{"name": "echo", "input_schema": {"type": "object"}}]
    assert text_of(client.call_tool("echo", {"q": 1})) == '{"q":1}'
    with pytest.raises(RuntimeError, match=r"^other: transport: http 500 Internal Server Error: server fell over$"):
        client.call_tool("rotate", {})
    assert text_of(client.call_tool("plain", {})) == "{}"
    assert sessions(http_fake) == [("initialize", None), ("notifications/initialized", "s1"), ("tools/list", "s1"),
                                   ("tools/call", "s1"), ("tools/call", "s1"), ("tools/call", "s2")]
    first = http_fake.requests[0]
    names = [n.lower() for n, _ in first.header_list]
    assert names.index("x-a") < names.index("x-b")
    assert first.headers["accept"] == "application/json, text/event-stream"
    assert first.headers["content-type"] == "application/json"


def test_http_server_request_in_stream_is_answered_by_post(http_fake):
    client = M.McpClient.connect_http(http_fake.url())
    assert text_of(client.call_tool("ask", {})) == "{}"
    answers = [r.json() for r in http_fake.requests if "method" not in r.json()]
    assert answers == [{"id": "srv-1", "jsonrpc": "2.0", "result": {}}]


def test_http_exchange_is_bounded(http_fake):
    client = M.McpClient.connect_http(http_fake.url(), timeout_s=1)
    start = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^other: timeout after 1s$"):
        client.call_tool("stall", {})
    # A stream the server keeps open after its answer holds nobody.
    assert text_of(client.call_tool("open_stream", {"k": 2})) == '{"k":2}'
    assert time.monotonic() - start < 20


@pytest.mark.parametrize("url,text", [
    ("/missing", r"^other: transport: http 404 Not Found: no such endpoint$"),
    (None, r"^other: transport: http: "),
])
def test_http_connect_failures(http_fake, url, text):
    target = http_fake.url(url) if url else "http://user:pw@[::bad/mcp"
    with pytest.raises(RuntimeError, match=text) as e:
        M.McpClient.connect_http(target, headers={"Authorization": "Bearer sekrit"})
    assert "sekrit" not in str(e.value) and "pw" not in str(e.value)


@pytest.mark.parametrize("kw,exc,text", [
    ({"url": 1}, TypeError, "argument 'url'"),
    ({"url": "http://x", "headers": [("a", "b")]}, TypeError, "argument 'headers'"),
    ({"url": "http://x", "headers": {"a": 1}}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ({"url": "http://x", "timeout_s": 1.5}, TypeError, "argument 'timeout_s'"),
    ({"url": "http://x", "timeout_s": -1}, OverflowError, None),
])
def test_connect_http_argument_errors(kw, exc, text):
    with pytest.raises(exc, match=text):
        M.McpClient.connect_http(**kw)


# -- interop with the official SDK -------------------------------------------------

@pytest.fixture(params=["stdio", "http"])
def fastmcp_client(request, fastmcp_script):
    if request.param == "stdio":
        return M.McpClient.connect_stdio(PY, [fastmcp_script, "stdio"], timeout_s=60)
    url = request.getfixturevalue("fastmcp_http")
    return M.McpClient.connect_http(url, timeout_s=60)


def test_client_against_fastmcp(fastmcp_client):
    names = {t["name"] for t in fastmcp_client.list_tools()}
    assert {"add", "echo", "logged", "boom"} <= names
    assert text_of(fastmcp_client.call_tool("add", {"a": 2, "b": 40})) == "42"
    # The server logs and reports progress before it answers.
    assert text_of(fastmcp_client.call_tool("logged", {"text": "hi"})) == "HI"
    boom = fastmcp_client.call_tool("boom", {})
    assert boom["isError"] is True and "exploded" in text_of(boom)
    tools = {t.name: t for t in fastmcp_client.tools()}
    assert tools["add"].description == "Add two integers."


SERVER_SCRIPT = '''
import sys
from quorvane import mcp, tools

def shout(text: str) -> str:
    """Upper-cases text."""
    print("a stray print", text)  # must not reach the protocol stream
    sys.stdout.flush()
    return text.upper()

def broken(x: int) -> int:
    """Always fails."""
    raise ValueError("no luck")

server = mcp.McpServer(
    [tools.tool(shout), tools.tool(broken)],
    resources=[{"uri": "mem://a", "reader": lambda: "alpha", "description": "A"},
               {"uri": "mem://bytes", "reader": lambda: b"x"},
               {"uri": "mem://uri", "reader": lambda uri: uri}],
    prompts=[{"name": "greet", "description": "Greets",
              "arguments": [{"name": "who", "required": True}],
              "renderer": lambda args: [("user", "hi " + args["who"]), {"role": "assistant", "text": "ok", "x": 1}]},
             {"name": "bad", "renderer": lambda args: {"role": "user"}},
             {"name": "tuple1", "renderer": lambda args: [("user",)]},
             {"name": "norole", "renderer": lambda args: [{"text": "t"}]},
             {"name": "echoargs", "renderer": lambda args: [("user", repr(args))]}],
    server_name="demo", server_version="9")
try:
    server.serve_stdio()
    print("SERVE-RETURNED", file=sys.stderr)
except RuntimeError as e:
    print("SERVE-FAILED", e, file=sys.stderr)
if "--after" in sys.argv:
    print("after serving", flush=True)  # stdout is ours again
'''


@pytest.fixture
def server_script(write_server_script):
    return write_server_script(SERVER_SCRIPT)


def run_server(script, data, timeout=60):
    p = subprocess.run([PY, script, "--after"], input=data, capture_output=True, timeout=timeout, env=module_env())
    return p.stdout, p.stderr.decode(errors="replace")


def test_server_children_import_the_module_of_the_callers_path(tmp_path, monkeypatch):
    # A sanitizer run puts its own build first; a child that found the
    # default build instead would run code the run does not check.
    (tmp_path / "quorvane").mkdir()
    (tmp_path / "quorvane" / "__init__.py").write_text("")
    monkeypatch.setenv("PYTHONPATH", str(tmp_path))
    code = "import os, quorvane; print(os.path.dirname(quorvane.__file__))"
    out = subprocess.run([PY, "-c", code], capture_output=True, text=True, timeout=60, env=module_env())
    assert out.stdout.strip() == str(tmp_path / "quorvane"), out.stderr


def test_sdk_client_session_against_our_server(server_script):
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    async def go():
        params = StdioServerParameters(command=PY, args=[server_script], env=module_env())
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                init = await session.initialize()
                listed = await session.list_tools()
                shout = await session.call_tool("shout", {"text": "hey"})
                broken = await session.call_tool("broken", {"x": 1})
                prompt = await session.get_prompt("greet", {"who": "bob"})
                res = await session.read_resource("mem://a")
                await session.send_ping()
                return init, listed, shout, broken, prompt, res

    init, listed, shout, broken, prompt, res = asyncio.run(asyncio.wait_for(go(), 120))
    assert init.serverInfo.name == "demo" and init.protocolVersion == "2024-11-05"
    assert [t.name for t in listed.tools] == ["shout", "broken"]
    assert shout.content[0].text == "HEY" and not shout.isError
    assert broken.isError and broken.content[0].text.startswith("tool error: ")
    assert [(m.role, m.content.text) for m in prompt.messages] == [("user", "hi bob"), ("assistant", "ok")]
    assert res.contents[0].text == "alpha"


def test_our_client_against_our_server(server_script):
    client = M.McpClient.connect_stdio(PY, [server_script], env=module_child_env())
    assert [t.name for t in client.tools()] == ["shout", "broken"]
    assert text_of(client.call_tool("shout", {"text": "x"})) == "X"


def line(obj):
    return (json.dumps(obj) + "\n").encode()


def rpc(mid, method, params=None):
    m = {"jsonrpc": "2.0", "id": mid, "method": method}
    if params is not None:
        m["params"] = params
    return m


# (request line, the exact reply line or None)
SERVER_CASES = [
    (line(rpc(1, "ping")), b'{"id":1,"jsonrpc":"2.0","result":{}}'),
    (line({"jsonrpc": "2.0", "method": "ping"}), None),
    (line(rpc(None, "ping")), b'{"id":null,"jsonrpc":"2.0","result":{}}'),
    (line(rpc("abc", "ping")), b'{"id":"abc","jsonrpc":"2.0","result":{}}'),
    (line(rpc(2.5, "ping")), b'{"id":2.5,"jsonrpc":"2.0","result":{}}'),
    (line({"jsonrpc": "2.0", "id": 3}), b'{"error":{"code":-32601,"message":"method not found: "},"id":3,"jsonrpc":"2.0"}'),
    (line(rpc(4, "server/discover")),
     b'{"error":{"code":-32601,"message":"method not found: server/discover"},"id":4,"jsonrpc":"2.0"}'),
    (line(rpc(5, "notifications/initialized")), b'{"id":5,"jsonrpc":"2.0","result":null}'),
    (line(rpc(6, "initialize", {"protocolVersion": "2099-01-01"})),
     b'{"id":6,"jsonrpc":"2.0","result":{"capabilities":{"prompts":{"listChanged":false},"resources":{"listChanged":false,'
     b'"subscribe":false},"tools":{"listChanged":false}},"protocolVersion":"2024-11-05","serverInfo":{"name":"demo","version":"9"}}}'),
    (line(rpc(7, "tools/call", {"name": "shout", "arguments": {"text": "a"}})),
     b'{"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"A","type":"text"}],"isError":false}}'),
    (line(rpc(8, "tools/call", {"name": "broken", "arguments": {"x": 1}})),
     b'{"id":8,"jsonrpc":"2.0","result":{"content":[{"text":"tool error: other: tool `broken` failed: ValueError: no luck",'
     b'"type":"text"}],"isError":true}}'),
    (line(rpc(9, "tools/call", [1])), b'{"error":{"code":-32602,"message":"missing `name`"},"id":9,"jsonrpc":"2.0"}'),
    (line(rpc(10, "tools/call", {"name": "zzz"})),
     b'{"error":{"code":-32602,"message":"unknown tool `zzz`"},"id":10,"jsonrpc":"2.0"}'),
    (line(rpc(11, "resources/read", {"uri": "mem://nope"})),
     b'{"error":{"code":-32602,"message":"unknown resource `mem://nope`"},"id":11,"jsonrpc":"2.0"}'),
    (line(rpc(12, "resources/read", {"uri": "mem://bytes"})),
     b'{"error":{"code":-32603,"message":"read failed: TypeError: \'bytes\' object cannot be converted to \'PyString\'"},'
     b'"id":12,"jsonrpc":"2.0"}'),
    (line(rpc(13, "prompts/get", {"name": "greet", "arguments": {"who": None}})),
     b'{"error":{"code":-32602,"message":"missing required argument `who`"},"id":13,"jsonrpc":"2.0"}'),
    (line(rpc(14, "prompts/get", {"name": "bad"})),
     b'{"error":{"code":-32603,"message":"prompt render failed: \'dict\' object cannot be converted to \'PyList\'"},'
     b'"id":14,"jsonrpc":"2.0"}'),
    (line(rpc(15, "prompts/get", {"name": "tuple1"})),
     b'{"error":{"code":-32603,"message":"prompt render failed: \'tuple\' object cannot be converted to \'PyDict\'"},'
     b'"id":15,"jsonrpc":"2.0"}'),
    (line(rpc(16, "prompts/get", {"name": "norole"})),
     b'{"error":{"code":-32603,"message":"prompt render failed: msg missing `role`"},"id":16,"jsonrpc":"2.0"}'),
    (line(rpc(17, "prompts/get", {"name": "echoargs", "arguments": "s"})),
     b'{"id":17,"jsonrpc":"2.0","result":{"description":"","messages":[{"content":{"text":"\'s\'","type":"text"},'
     b'"role":"user"}]}}'),
    (b'[]\n', None),
    (b'42\n', None),
    (b'   \n', None),
    (b'{"jsonrpc":"2.0","id":18,"method":"ping"}\r\n', b'{"id":18,"jsonrpc":"2.0","result":{}}'),
    (line([rpc(19, "ping"), {"jsonrpc": "2.0", "method": "notifications/initialized"}, [1]]),
     b'[{"id":19,"jsonrpc":"2.0","result":{}}]'),
    (b'{"a":1} {"b":2}\n', "parse error"),
    (b'{"jsonrpc":\n', "parse error"),
]


def test_server_replies_byte_exact(server_script):
    data = b"".join(c[0] for c in SERVER_CASES) + b'{"jsonrpc":"2.0","id":"last","method":"ping"}'
    out, err = run_server(server_script, data)
    expected = [c[1] for c in SERVER_CASES if c[1] is not None] + [b'{"id":"last","jsonrpc":"2.0","result":{}}']
    got = out.split(b"\n")
    assert got[-2:] == [b"after serving", b""], err
    got = got[:-2]
    assert len(got) == len(expected), (got, err)
    for g, e in zip(got, expected):
        if isinstance(e, str):
            reply = json.loads(g)
            assert reply["id"] is None and reply["error"]["code"] == -32700
            assert reply["error"]["message"].startswith("parse error: ")
            assert list(reply) == ["error", "id", "jsonrpc"]
        else:
            assert g == e
    assert "a stray print a" in err and "SERVE-RETURNED" in err


@pytest.mark.parametrize("data,expect", [
    (b"", "SERVE-RETURNED"),
    (line(rpc(1, "ping")) + b"\xff\xfe\n" + line(rpc(2, "ping")), "SERVE-FAILED stream did not contain valid UTF-8"),
])
def test_server_end_of_input_and_bad_bytes(server_script, data, expect):
    out, err = run_server(server_script, data)
    assert expect in err
    assert b'"id":2' not in out


def test_server_line_parser_fuzz(server_script):
    rng = random.Random(1234)
    alphabet = '{}[]":,0123456789.-+eEtrufalsn \\/abcé\t'
    lines = []
    for _ in range(300):
        n = rng.randint(0, 60)
        lines.append("".join(rng.choice(alphabet) for _ in range(n)).replace("\n", " "))
    lines += [json.dumps(rpc(i, rng.choice(["ping", "tools/list", "x"]))) for i in range(50)]
    rng.shuffle(lines)
    out, err = run_server(server_script, ("\n".join(lines) + "\n").encode())
    assert "SERVE-RETURNED" in err, err
    for reply in out.split(b"\n")[:-2]:
        value = json.loads(reply)
        items = value if isinstance(value, list) else [value]
        assert all(("result" in v) != ("error" in v) for v in items)


CTOR_CASES = [
    (lambda: M.McpServer(()), TypeError, "argument 'tools': 'tuple' object cannot be converted to 'PyList'"),
    (lambda: M.McpServer([], resources={}), TypeError, "argument 'resources'"),
    (lambda: M.McpServer([], server_name=1), TypeError, "argument 'server_name'"),
    (lambda: M.McpServer([print]), ValueError, r"expected a quorvane.tools tool \(FunctionTool, BraveSearchTool, ...\)"),
    (lambda: M.McpServer([], resources=[1]), TypeError, "'int' object cannot be converted to 'PyDict'"),
    (lambda: M.McpServer([], resources=[{"reader": str}]), ValueError, "resource missing `uri`"),
    (lambda: M.McpServer([], resources=[{}]), ValueError, "resource missing `uri`"),
    (lambda: M.McpServer([], resources=[{"uri": "u"}]), ValueError, "resource missing `reader`"),
    (lambda: M.McpServer([], resources=[{"uri": "u", "reader": str, "description": None}]), TypeError,
     "'NoneType' object cannot be converted to 'PyString'"),
    (lambda: M.McpServer([], prompts=[{"renderer": str}]), ValueError, "prompt missing `name`"),
    (lambda: M.McpServer([], prompts=[{"name": "p"}]), ValueError, "prompt missing `renderer`"),
    (lambda: M.McpServer([], prompts=[{"name": "p", "renderer": str, "arguments": {}}]), TypeError,
     "'dict' object cannot be converted to 'PyList'"),
    (lambda: M.McpServer([], prompts=[{"name": "p", "renderer": str, "arguments": [{}]}]), ValueError,
     "arg missing `name`"),
    (lambda: M.McpServer([], prompts=[{"name": "p", "renderer": str, "arguments": [{"name": "a", "required": 1}]}]),
     TypeError, "'int' object cannot be converted to 'PyBool'"),
]


@pytest.mark.parametrize("make,exc,text", CTOR_CASES)
def test_server_constructor_errors(make, exc, text):
    with pytest.raises(exc, match=text):
        make()


def test_server_repr_and_defaults():
    assert repr(M.McpServer([])) == "McpServer(tools=0, resources=0, prompts=0, name='quorvane-mcp-server')"
    def f(x: int) -> int:
        return x

    s = M.McpServer([T.tool(f)], resources=None, prompts=[{"name": "p", "renderer": list}], server_name="it's")
    assert repr(s) == "McpServer(tools=1, resources=0, prompts=1, name='it's')"
    assert M.McpServer.__text_signature__.endswith('server_name="quorvane-mcp-server", server_version="0.1.0")')
    assert M.McpClient.connect_stdio.__text_signature__ == "(program, args=..., timeout_s=30, env=None)"
    assert M.McpClient.connect_http.__text_signature__ == "(url, headers=None, timeout_s=30)"
    assert M.__all__ == ["McpClient", "McpTool", "McpServer"]


SDK2_CLIENT = '''
import asyncio, json, os, sys
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

async def go():
    params = StdioServerParameters(command=sys.argv[1], args=sys.argv[2:], env=dict(os.environ))
    async with stdio_client(params) as (r, w):
        async with ClientSession(r, w) as s:
            init = await s.initialize()
            tools = await s.list_tools()
            res = await s.call_tool("shout", {"text": "v2"})
            return {"protocol": init.protocol_version, "tools": [t.name for t in tools.tools],
                    "text": res.content[0].text}

print(json.dumps(asyncio.run(asyncio.wait_for(go(), 120))))
'''

FASTMCP2 = '''
from mcp.server.mcpserver import MCPServer  # FastMCP's name in 2.x
app = MCPServer("v2")

@app.tool()
def add(a: int, b: int) -> int:
    return a + b

app.run("stdio")
'''


def test_sdk_2x_both_ways(mcp2_python, server_script, write_server_script):
    # Its client probes "server/discover" first; our -32601 makes it fall back.
    client_script = write_server_script(SDK2_CLIENT, "sdk2_client.py")
    p = subprocess.run([mcp2_python, client_script, PY, server_script], capture_output=True, text=True,
                       timeout=180, env=module_env())
    assert p.returncode == 0, p.stderr[-2000:]
    assert json.loads(p.stdout) == {"protocol": "2024-11-05", "tools": ["shout", "broken"], "text": "V2"}
    client = M.McpClient.connect_stdio(mcp2_python, [write_server_script(FASTMCP2, "fastmcp2.py")], timeout_s=60)
    assert [t["name"] for t in client.list_tools()] == ["add"]
    assert text_of(client.call_tool("add", {"a": 1, "b": 2})) == "3"


ANSWER = '{"a":1}'


@pytest.mark.parametrize("name,expect", [
    ("json_charset", ANSWER),
    ("no_type", ANSWER),
    ("text_plain", ANSWER),
    ("caps_sse", r"^other: protocol: bad json response: "),  # only the exact lower-case type is a stream
    ("two_values", r"^other: protocol: bad json response: "),
    ("empty", r"^other: timeout after 1s$"),  # no reply: the request waits out its time
    ("long_500", "^other: transport: http 500 Internal Server Error: " + "x" * 200 + "$"),
    ("bad_utf8_500", "^other: transport: http 500 Internal Server Error: bad \ufffd byte$"),
])
def test_http_reply_forms(http_fake, name, expect):
    client = M.McpClient.connect_http(http_fake.url(), timeout_s=1)
    if expect == ANSWER:
        assert text_of(client.call_tool(name, {"a": 1})) == ANSWER
    else:
        with pytest.raises(RuntimeError, match=expect):
            client.call_tool(name, {"a": 1})


def test_http_session_id_with_control_byte_is_ignored(http_fake):
    client = M.McpClient.connect_http(http_fake.url())
    client.call_tool("bad_session", {})
    client.call_tool("plain", {})
    assert sessions(http_fake)[-1] == ("tools/call", "s1")


def test_zero_timeout(fake, http_fake):
    # Over stdio nothing has arrived when the wait begins; over HTTP the reply
    # is routed before it.
    with pytest.raises(RuntimeError, match=r"^other: timeout after 0ns$"):
        fake.connect(timeout_s=0).call_tool("sleep", {"seconds": 1})
    assert text_of(M.McpClient.connect_http(http_fake.url(), timeout_s=0).call_tool("echo", {"z": 0})) == '{"z":0}'


def test_server_without_tools(write_server_script):
    script = write_server_script("from quorvane import mcp\nmcp.McpServer([]).serve_stdio()\n", "empty.py")
    client = M.McpClient.connect_stdio(PY, [script], env=module_child_env())
    assert client.list_tools() == [] and client.tools() == []
