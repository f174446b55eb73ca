"""McpClient's awaitable twins: the sync results and errors over stdio and
HTTP, many calls at once on one client, and a cancelled call withdrawn with
the protocol's notifications/cancelled, which the official SDK's server
acts on."""

import asyncio
import json
import subprocess
import sys
import time

import pytest

from quorvane import mcp as M
from fakes.mcp_http_fake import McpHttpFake
from fixtures.mcp import module_child_env, module_env

PY = sys.executable


@pytest.fixture
def fake(mcp_fake_path, tmp_path):
    log = tmp_path / "received.log"

    class Fake:
        args = None

        def connect_args(self, *flags):
            return (PY, [mcp_fake_path, *flags]), {"env": {"MCP_FAKE_LOG": str(log)}}

        def connect(self, *flags):
            args, kw = self.connect_args(*flags)
            return M.McpClient.connect_stdio(*args, **kw)

        def lines(self):
            return log.read_bytes().splitlines() if log.exists() else []

        def wait_for(self, predicate, bound=20):
            deadline = time.monotonic() + bound
            while time.monotonic() < deadline:
                found = [json.loads(x) for x in self.lines() if x.strip()]
                if predicate(found):
                    return found
                time.sleep(0.02)
            raise AssertionError(f"not received: {self.lines()}")

    return Fake()


def outcome(fn, *args, **kwargs):
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as e:  # noqa: BLE001  (the error is what is compared)
        return ("error", type(e), str(e))


async def aoutcome(fn, *args, **kwargs):
    try:
        return ("ok", await fn(*args, **kwargs))
    except Exception as e:  # noqa: BLE001
        return ("error", type(e), str(e))


@pytest.mark.parametrize("cls,name", [(M.McpClient, n) for n in ("connect_stdio", "connect_http", "list_tools",
                                                                  "call_tool", "tools")] + [(M.McpServer, "serve_stdio")])
def test_every_waiting_method_has_its_twin_right_after_it(cls, name):
    names = list(vars(cls))
    assert names.index("a" + name) == names.index(name) + 1
    assert getattr(cls, "a" + name).__text_signature__ == getattr(cls, name).__text_signature__


CALLS = [
    ("list_tools", ()),
    ("call_tool", ("echo", {"text": "hi", "n": [1, 2]})),
    ("call_tool", ("fail", {})),
    ("call_tool", ("nope", {})),
    ("call_tool", ("echo", [1])),
    ("call_tool", (5, {})),
    ("call_tool", ("echo",)),
    ("list_tools", (1,)),
]


def test_twins_give_the_sync_results_and_errors(fake):
    client = fake.connect()
    sync = [outcome(getattr(client, name), *args) for name, args in CALLS]

    async def main():
        return [await aoutcome(getattr(client, "a" + name), *args) for name, args in CALLS]

    assert asyncio.run(main()) == sync
    assert sync[0][1][0]["name"] == "echo" and sync[3][0] == "error" and sync[4][1] is TypeError

    async def tools():
        return [(t.name, t.description) for t in await client.atools()]

    assert asyncio.run(tools()) == [(t.name, t.description) for t in client.tools()]


@pytest.mark.parametrize("args,kwargs", [
    ((PY, ["-c", "pass"]), {"timeout_s": 5}),          # the server leaves before answering
    (("/nonexistent/mcp-server",), {}),
    ((5,), {}),
    ((PY,), {"env": {"A": 1}}),
])
def test_connect_stdio_twin_errors(args, kwargs):
    failed = outcome(M.McpClient.connect_stdio, *args, **kwargs)
    assert failed[0] == "error" and asyncio.run(aoutcome(M.McpClient.aconnect_stdio, *args, **kwargs)) == failed


def test_connect_twins_give_working_clients(fake):
    args, kw = fake.connect_args()

    async def main():
        client = await M.McpClient.aconnect_stdio(*args, **kw)
        return repr(client), await client.acall_tool("echo", {"text": "x"})

    text, result = asyncio.run(main())
    assert text == "McpClient()" and result["content"][0]["text"] == '{"text": "x"}'


@pytest.fixture
def http_fake():
    with McpHttpFake() as srv:
        yield srv


def test_connect_http_twin(http_fake):
    async def main():
        client = await M.McpClient.aconnect_http(http_fake.url("/mcp"), headers={"X-Test": "1"}, timeout_s=10)
        return await client.alist_tools(), await aoutcome(M.McpClient.aconnect_http, "http://user:pw@[::bad/mcp")

    tools, failed = asyncio.run(main())
    assert tools == M.McpClient.connect_http(http_fake.url("/mcp"), timeout_s=10).list_tools()
    assert failed == outcome(M.McpClient.connect_http, "http://user:pw@[::bad/mcp") and failed[0] == "error"


def test_many_calls_at_once_on_one_client(fake):
    client = fake.connect()

    async def main():
        return await asyncio.gather(*(client.acall_tool("echo", {"i": i}) for i in range(150)))

    results = asyncio.run(main())
    assert [json.loads(r["content"][0]["text"])["i"] for r in results] == list(range(150))


def sleep_ids(found):
    return [x["id"] for x in found if x.get("method") == "tools/call"]


def test_cancelled_call_is_withdrawn_on_the_wire(fake):
    client = fake.connect()

    async def main():
        task = asyncio.ensure_future(client.acall_tool("sleep", {"seconds": 30}))
        await asyncio.to_thread(fake.wait_for, sleep_ids)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    found = fake.wait_for(lambda f: any(x.get("method") == "notifications/cancelled" for x in f))
    [call_id] = sleep_ids(found)
    cancel_line = next(x for x in fake.lines() if b"notifications/cancelled" in x)
    assert cancel_line == (b'{"jsonrpc":"2.0","method":"notifications/cancelled","params":'
                           b'{"reason":"cancelled by the client","requestId":' + str(call_id).encode() + b'}}')
    # The client goes on with the next call.
    assert client.call_tool("echo", {"text": "after"})["content"][0]["text"] == '{"text": "after"}'


def test_calls_cut_by_a_timeout_are_each_withdrawn(fake):
    client = fake.connect()

    async def main():
        calls = [asyncio.ensure_future(client.acall_tool("sleep", {"seconds": 30})) for _ in range(50)]
        await asyncio.to_thread(fake.wait_for, lambda f: len(sleep_ids(f)) == 50)
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(0):
                await asyncio.gather(*calls)
        return [c.cancelled() for c in calls]

    assert asyncio.run(main()) == [True] * 50
    found = fake.wait_for(lambda f: len([x for x in f if x.get("method") == "notifications/cancelled"]) == 50)
    withdrawn = sorted(x["params"]["requestId"] for x in found if x.get("method") == "notifications/cancelled")
    assert withdrawn == sorted(sleep_ids(found))


def test_cancelled_http_call_is_withdrawn_in_its_session(http_fake):
    client = M.McpClient.connect_http(http_fake.url(), timeout_s=60)

    def posted(method):
        return [r for r in http_fake.requests if r.json().get("method") == method]

    def wait_for(method, bound=20):
        deadline = time.monotonic() + bound
        while not posted(method):
            if time.monotonic() > deadline:
                raise AssertionError(f"{method} never posted")
            time.sleep(0.02)

    async def main():
        task = asyncio.ensure_future(client.acall_tool("stall", {}))
        await asyncio.to_thread(wait_for, "tools/call")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    wait_for("notifications/cancelled")
    [call] = posted("tools/call")
    [cancel] = posted("notifications/cancelled")
    assert cancel.json() == {"jsonrpc": "2.0", "method": "notifications/cancelled",
                             "params": {"requestId": call.json()["id"], "reason": "cancelled by the client"}}
    assert cancel.headers.get("mcp-session-id") == "s1"
    assert client.call_tool("plain", {"a": 1})["content"][0]["text"] == '{"a":1}'


SDK_SERVER = '''
import asyncio, sys
from mcp.server.fastmcp import FastMCP

app = FastMCP("cancel-peer", log_level="WARNING")
marker = sys.argv[1]

@app.tool()
async def slow(seconds: float) -> str:
    """Waits, and notes when its request is cancelled."""
    with open(marker, "a") as f:
        f.write("started\\n")
    try:
        await asyncio.sleep(seconds)
    except asyncio.CancelledError:
        with open(marker, "a") as f:
            f.write("cancelled\\n")
        raise
    return "done"

@app.tool()
def echo(text: str) -> str:
    return text

app.run(transport="stdio")
'''


def test_sdk_server_stops_a_withdrawn_call(tmp_path):
    script = tmp_path / "peer.py"
    script.write_text(SDK_SERVER)
    marker = tmp_path / "marker.txt"

    def seen(word, bound=30):
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            if marker.exists() and word in marker.read_text().split():
                return
            time.sleep(0.02)
        raise AssertionError(f"the server never noted {word!r}")

    client = M.McpClient.connect_stdio(PY, [str(script), str(marker)], timeout_s=60)

    async def main():
        task = asyncio.ensure_future(client.acall_tool("slow", {"seconds": 60}))
        await asyncio.to_thread(seen, "started")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await asyncio.to_thread(seen, "cancelled")
        return await client.acall_tool("echo", {"text": "still here"})

    result = asyncio.run(main())
    assert result["content"][0]["text"] == "still here"


AWAITED_SERVER = '''
import asyncio, sys
from quorvane import mcp, tools

ticks = []

def shout(text: str) -> str:
    """Upper-cases text, and says how often the loop ticked meanwhile."""
    print("a stray print", text, flush=True)  # must not reach the protocol stream
    return f"{text.upper()} {len(ticks) > 0}"

async def ticker():
    while True:
        ticks.append(1)
        await asyncio.sleep(0.01)

async def main():
    task = asyncio.ensure_future(ticker())
    await mcp.McpServer([tools.tool(shout)], server_name="awaited").aserve_stdio()
    task.cancel()
    print("after serving", flush=True)  # stdout is ours again

asyncio.run(main())
'''


def test_awaited_server_serves_while_its_loop_runs(write_server_script):
    script = write_server_script(AWAITED_SERVER)
    client = M.McpClient.connect_stdio(PY, [script], env=module_child_env())
    deadline = time.monotonic() + 20
    while True:
        # The loop's ticker runs while the server waits for requests.
        result = client.call_tool("shout", {"text": "x"})["content"][0]["text"]
        if result == "X True" or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert result == "X True"
    # Its input closed, the server returns and stdout is the script's again.
    done = subprocess.run([PY, script], input=b"", capture_output=True, env=module_env(), timeout=60)
    assert done.returncode == 0 and done.stdout == b"after serving\n"
