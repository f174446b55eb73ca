"""A streamable-HTTP MCP server on fake_http.FakeServer, for the client tests.

POST /mcp speaks JSON-RPC: "initialize" answers with plain JSON and the
session id "s1"; "tools/list" answers with an event stream whose first
event is a notification and whose response is split over two data lines;
"tools/call" picks its behaviour by tool name:
  echo         the arguments back (event stream, a notification first)
  ask          asks the client "ping" (id "srv-1") in the stream, then answers
  stall        never sends its head
  open_stream  answers, then keeps the stream open for a long time
  rotate       status 500 with a new session id "s2"
  plain        a plain JSON answer
  json_charset / no_type / text_plain / caps_sse   the answer under that content type
  two_values   two JSON values in one body
  empty        status 200 with no body
  long_500     status 500 with a 1,000-character body
  bad_utf8_500 status 500 with bytes that are not UTF-8
  bad_session  a session id with a control byte (ignored by the client)
Anything without an id (notifications, our answers) gets 202. Every other
path is 404 "no such endpoint".
"""
import json

from fakes.fake_http import FakeServer, Reply, sse_event


def _dump(obj):
    return json.dumps(obj, separators=(",", ":"))


class McpHttpFake:
    def __init__(self):
        self.server = FakeServer()
        self.server.route("POST", "/mcp", handler=self._handle)
        self.server.route("POST", "/missing", status=404, body="no such endpoint")

    def __enter__(self):
        self.server.__enter__()
        return self

    def __exit__(self, *exc):
        self.server.__exit__(*exc)

    def url(self, path="/mcp"):
        return self.server.url(path)

    @property
    def requests(self):
        return [r for r in self.server.requests if r.path == "/mcp"]

    def _handle(self, req):
        msg = req.json()
        if "id" not in msg or "method" not in msg:
            return Reply(status=202)
        mid, method = msg["id"], msg["method"]
        params = msg.get("params") or {}
        if method == "initialize":
            result = {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                      "serverInfo": {"name": "http-fake", "version": "1"}}
            return Reply(json={"jsonrpc": "2.0", "id": mid, "result": result}, headers={"Mcp-Session-Id": "s1"})
        note = {"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "working"}}
        if method == "tools/list":
            text = _dump({"jsonrpc": "2.0", "id": mid,
                          "result": {"tools": [{"name": "echo", "inputSchema": {"type": "object"}}]}})
            half = text.index('"result"')
            split = f"data: {text[:half]}\ndata: {text[half:]}\n\n".encode()
            return Reply(sse=[_dump(note), split], headers={"Content-Type": "text/event-stream; charset=utf-8"})
        name = params.get("name")
        answer = {"jsonrpc": "2.0", "id": mid,
                  "result": {"content": [{"type": "text", "text": _dump(params.get("arguments"))}], "isError": False}}
        sse_head = {"Content-Type": "text/event-stream"}
        if name == "echo":
            return Reply(sse=[_dump(note), _dump(answer)], headers=sse_head)
        if name == "ask":
            ask = {"jsonrpc": "2.0", "id": "srv-1", "method": "ping"}
            return Reply(sse=[_dump(ask), _dump(answer)], headers=sse_head)
        if name == "stall":
            return Reply(json=answer, delay_head=60)
        if name == "open_stream":
            return Reply(chunks=[sse_event(_dump(answer)), 60.0, sse_event(_dump(note))], headers=sse_head)
        body = _dump(answer)
        typed = {"json_charset": "application/json; charset=utf-8", "no_type": None, "text_plain": "text/plain",
                 "caps_sse": "Text/Event-Stream"}
        if name in typed:
            headers = {"Content-Type": typed[name]} if typed[name] else {}
            return Reply(body=("data: " + body + "\n\n") if name == "caps_sse" else body, headers=headers)
        if name == "two_values":
            return Reply(body=body + " " + body, headers={"Content-Type": "application/json"})
        if name == "empty":
            return Reply(status=200, body=b"")
        if name == "long_500":
            return Reply(status=500, body="x" * 1000)
        if name == "bad_utf8_500":
            return Reply(status=500, body=b"bad \xff byte")
        if name == "bad_session":
            return Reply(json=answer, headers={"Mcp-Session-Id": "s\x01x"})
        if name == "rotate":
            return Reply(status=500, body="server fell over", headers={"Mcp-Session-Id": "s2"})
        return Reply(json=answer)
