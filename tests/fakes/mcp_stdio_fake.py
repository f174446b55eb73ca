"""A stdlib MCP server over stdio for the client tests.

Behaviour is chosen by flags on the command line:
  --banner          print a non-JSON line (and a blank one) before anything else
  --hang            never answer "initialize"
  --pages N         list the tools over N pages ("nextCursor")
  --loop-cursor     every page points at the same cursor (paging never ends)
  --stderr-noise    write lines (some not UTF-8) to stderr before each answer
Every line received is appended to the file named by MCP_FAKE_LOG when set.
Tools (tools/call name): echo, env, pids (its pid and a grandchild's), sleep
(arguments.seconds, then answers), die (exits without answering), weird_ids
(answers under wrong ids first), server_requests (asks the client things and
reports the answers), not_utf8 (writes invalid bytes on stdout), stop_reading
(stops reading stdin), fail (isError true), long_line (a line over the cap).
"""
import json
import os
import subprocess
import sys
import threading
import time

args = sys.argv[1:]
pages = int(args[args.index("--pages") + 1]) if "--pages" in args else 1
out = sys.stdout.buffer
lock = threading.Lock()
log_path = os.environ.get("MCP_FAKE_LOG")


def send(obj):
    raw = obj if isinstance(obj, bytes) else json.dumps(obj, separators=(",", ":")).encode()
    with lock:
        if "--stderr-noise" in args:
            sys.stderr.buffer.write(b"noise line\n\n\xff\xfe bad bytes\n")
            sys.stderr.buffer.flush()
        out.write(raw + b"\n")
        out.flush()


def reply(mid, result):
    send({"jsonrpc": "2.0", "id": mid, "result": result})


TOOLS = [{"name": f"tool{i}", "description": f"tool number {i}", "inputSchema": {"type": "object"}} for i in range(6)]
TOOLS[0] = {"name": "echo", "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}}


def read_line():
    line = sys.stdin.buffer.readline()
    if line and log_path:
        with open(log_path, "ab") as f:
            f.write(line)
    return line


def text_result(text, is_error=False):
    return {"content": [{"type": "text", "text": text}], "isError": is_error}


def call(mid, name, arguments):
    if name == "echo":
        reply(mid, text_result(json.dumps(arguments, sort_keys=True)))
    elif name == "env":
        reply(mid, text_result(json.dumps(dict(os.environ))))
    elif name == "pids":
        child = subprocess.Popen(["sleep", "300"])
        reply(mid, text_result(json.dumps({"pid": os.getpid(), "grandchild": child.pid})))
    elif name == "sleep":
        def later():
            time.sleep(arguments.get("seconds", 1))
            reply(mid, text_result("late"))
        threading.Thread(target=later, daemon=True).start()
    elif name == "die":
        os._exit(3)
    elif name == "weird_ids":
        for bad in (str(mid), -1, float(mid) + 0.5, None):
            send({"jsonrpc": "2.0", "id": bad, "result": text_result("wrong")})
        send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "hi"}})
        reply(mid, text_result("right"))
    elif name == "server_requests":
        # A request of ours whose id equals the client's waiting request.
        send({"jsonrpc": "2.0", "id": mid, "method": "ping"})
        send({"jsonrpc": "2.0", "id": "s2", "method": "roots/list", "params": {}})
        answers = [json.loads(read_line()) for _ in range(2)]
        answers.sort(key=lambda a: str(a.get("id")))
        reply(mid, text_result(json.dumps(answers, sort_keys=True)))
    elif name == "not_utf8":
        send(b'{"jsonrpc":"2.0","id":' + str(mid).encode() + b',"result":"\xff"}')
    elif name == "stop_reading":
        reply(mid, text_result("stopped"))
        time.sleep(600)
    elif name == "fail":
        reply(mid, text_result("it broke", True))
    elif name == "long_line":
        send(b" " * (65 * 1024 * 1024) + b"{}")
        reply(mid, text_result("after"))
    else:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32602, "message": f"unknown tool {name}"}})


def main():
    if "--banner" in args:
        out.write(b"Starting fake server v1\n   \n")
        out.flush()
    while True:
        line = read_line()
        if not line:
            return
        if not line.strip():
            continue
        msg = json.loads(line)
        method, mid, params = msg.get("method"), msg.get("id"), msg.get("params") or {}
        if method is None or mid is None:
            continue
        if method == "initialize":
            if "--hang" in args:
                continue
            reply(mid, {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                        "serverInfo": {"name": "fake", "version": "1"}})
        elif method == "tools/list":
            if "--loop-cursor" in args:
                reply(mid, {"tools": [], "nextCursor": "again"})
                continue
            page = int(params.get("cursor", "0"))
            per = max(1, -(-len(TOOLS) // pages))
            chunk = TOOLS[page * per:(page + 1) * per]
            result = {"tools": chunk}
            if (page + 1) * per < len(TOOLS):
                result["nextCursor"] = str(page + 1)
            reply(mid, result)
        elif method == "tools/call":
            call(mid, params.get("name"), params.get("arguments"))
        else:
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "nope"}})


main()
