"""MCP round trips, each beside the official SDK doing the same job in the
same run:

1. tools/call round trips over stdio against one trivial server (our
   McpServer, the same one for both clients), sequential and 16 at once: our McpClient beside the SDK's
   ClientSession. Goal: at least 3x the SDK's calls per second.
2. Our McpServer answering 10,000 tools/call requests of a trivial
   FunctionTool from a raw pipe client, beside a FastMCP server with the same
   tool. Goal: at least 3x.
3. A server that writes a 160 MB line (past the client's 64 MiB cap) before
   its tools/list reply: our McpClient's list_tools beside a raw reader of
   the same server's pipe taking 1 MiB reads (the pipe's own speed). Goal:
   at most 2x the time.

The build directory comes from QV_BUILD_DIR (default "build").
"""

import asyncio
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from benchlib import build_dir, verdict

sys.path.insert(0, str(build_dir() / "python"))

from quorvane import mcp as M  # noqa: E402

FASTMCP = '''
from mcp.server.fastmcp import FastMCP
app = FastMCP("bench", log_level="ERROR")

@app.tool()
def add(a: int, b: int) -> int:
    return a + b

app.run("stdio")
'''

OURS = '''
from quorvane import mcp, tools

def add(a: int, b: int) -> int:
    """Add."""
    return a + b

mcp.McpServer([tools.tool(add)]).serve_stdio()
'''

OVERSIZED = '''
import json, sys
inp, out = sys.stdin.buffer, sys.stdout.buffer
big = b"x" * (160 << 20) + b"\\n"
for line in inp:
    msg = json.loads(line)
    if "id" not in msg:
        continue
    if msg["method"] == "initialize":
        result = {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                  "serverInfo": {"name": "big", "version": "1"}}
    else:
        out.write(big)
        result = {"tools": []}
    out.write((json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": result}) + "\\n").encode())
    out.flush()
'''

SEQ_CALLS = 1000
CONC_CALLS = 2000
SERVER_CALLS = 10_000


def env():
    e = dict(os.environ)
    e["PYTHONPATH"] = os.pathsep.join([str(build_dir() / "python"), e.get("PYTHONPATH", "")])
    return e


def ours_client(script):
    client = M.McpClient.connect_stdio(sys.executable, [script], timeout_s=120,
                                       env={"PYTHONPATH": env()["PYTHONPATH"]})
    client.call_tool("add", {"a": 1, "b": 2})
    t0 = time.perf_counter()
    for i in range(SEQ_CALLS):
        client.call_tool("add", {"a": i, "b": 1})
    seq = SEQ_CALLS / (time.perf_counter() - t0)
    per = CONC_CALLS // 16

    def work():
        for i in range(per):
            client.call_tool("add", {"a": i, "b": 1})

    threads = [threading.Thread(target=work) for _ in range(16)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    conc = per * 16 / (time.perf_counter() - t0)
    return seq, conc


def sdk_client(script):
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    async def go():
        params = StdioServerParameters(command=sys.executable, args=[script], env=env())
        async with stdio_client(params) as (r, w):
            async with ClientSession(r, w) as s:
                await s.initialize()
                await s.call_tool("add", {"a": 1, "b": 2})
                t0 = time.perf_counter()
                for i in range(SEQ_CALLS):
                    await s.call_tool("add", {"a": i, "b": 1})
                seq = SEQ_CALLS / (time.perf_counter() - t0)
                per = CONC_CALLS // 16

                async def work():
                    for i in range(per):
                        await s.call_tool("add", {"a": i, "b": 1})

                t0 = time.perf_counter()
                await asyncio.gather(*(work() for _ in range(16)))
                conc = per * 16 / (time.perf_counter() - t0)
                return seq, conc

    return asyncio.run(go())


def raw_pipe(script, n):
    """Seconds for `n` tools/call lines written and their replies read."""
    init = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
            "params": {"protocolVersion": "2024-11-05", "capabilities": {}, "clientInfo": {"name": "b", "version": "1"}}}
    done = {"jsonrpc": "2.0", "method": "notifications/initialized"}
    p = subprocess.Popen([sys.executable, script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env())
    p.stdin.write((json.dumps(init) + "\n" + json.dumps(done) + "\n").encode())
    p.stdin.flush()
    p.stdout.readline()
    lines = b"".join((json.dumps({"jsonrpc": "2.0", "id": i + 1, "method": "tools/call",
                                  "params": {"name": "add", "arguments": {"a": i, "b": 1}}}) + "\n").encode()
                     for i in range(n))

    def feed():
        p.stdin.write(lines)
        p.stdin.flush()

    t0 = time.perf_counter()
    threading.Thread(target=feed).start()
    got = 0
    for line in p.stdout:
        got += 1
        if got == n:
            break
    elapsed = time.perf_counter() - t0
    # FastMCP drops requests still in flight when its input ends: close last.
    p.stdin.close()
    p.wait(60)
    if got != n:
        raise SystemExit(f"only {got} of {n} replies")
    return elapsed


def oversized_ours(script):
    client = M.McpClient.connect_stdio(sys.executable, [script], timeout_s=120, env=env())
    t0 = time.perf_counter()
    assert client.list_tools() == []
    return time.perf_counter() - t0


def oversized_raw(script):
    """Seconds from the tools/list request to its reply, read in 1 MiB reads."""
    init = {"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {}}
    ask = {"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {}}
    p = subprocess.Popen([sys.executable, script], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env())
    p.stdin.write((json.dumps(init) + "\n").encode())
    p.stdin.flush()
    p.stdout.readline()
    fd = p.stdout.fileno()
    t0 = time.perf_counter()
    p.stdin.write((json.dumps(ask) + "\n").encode())
    p.stdin.flush()
    lines = 0
    while lines < 2:
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            break
        lines += chunk.count(b"\n")
    elapsed = time.perf_counter() - t0
    p.stdin.close()
    p.wait(60)
    return elapsed


def main():
    with tempfile.TemporaryDirectory() as d:
        fast = Path(d) / "fastmcp_add.py"
        fast.write_text(FASTMCP)
        ours = Path(d) / "ours_add.py"
        ours.write_text(OURS)

        # The trivial server for the client race is our own McpServer, so the
        # server side limits neither client.
        our_seq, our_conc = ours_client(str(ours))
        sdk_seq, sdk_conc = sdk_client(str(ours))
        for label, a, b in (("sequential", our_seq, sdk_seq), ("16 at once", our_conc, sdk_conc)):
            r = a / b
            print(f"stdio tools/call {label}: ours {a:,.0f} calls/s, SDK ClientSession {b:,.0f} calls/s, "
                  f"ratio {r:.2f}x (goal >= 3x: {verdict(r >= 3)})")

        t_ours = raw_pipe(str(ours), SERVER_CALLS)
        t_fast = raw_pipe(str(fast), SERVER_CALLS)
        a, b = SERVER_CALLS / t_ours, SERVER_CALLS / t_fast
        r = a / b
        print(f"server 10,000 tools/call from a raw pipe: McpServer {a:,.0f} calls/s, FastMCP {b:,.0f} calls/s, "
              f"ratio {r:.2f}x (goal >= 3x: {verdict(r >= 3)})")

        big = Path(d) / "oversized.py"
        big.write_text(OVERSIZED)
        t_ours = min(oversized_ours(str(big)) for _ in range(3))
        t_raw = min(oversized_raw(str(big)) for _ in range(3))
        r = t_ours / t_raw
        print(f"160 MB oversized line then a reply: McpClient {160 / t_ours:,.0f} MB/s, raw 1 MiB reads "
              f"{160 / t_raw:,.0f} MB/s, time ratio {r:.2f} (goal <= 2x: {verdict(r <= 2)})")


if __name__ == "__main__":
    main()
