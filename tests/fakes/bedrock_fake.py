"""Fake Bedrock runtime for tests: InvokeModel, InvokeModelWithResponseStream,
Converse and ConverseStream replies, AWS event-stream framing, and a check of
each request's Signature Version 4 done independently of the client.

Builders (for Python tests):

    srv = BedrockFake()
    srv.route("POST", "/model/m/invoke", json=anthropic_reply(text="hi"))
    srv.route("POST", "/model/m/invoke-with-response-stream",
              **invoke_stream([{"type": "content_block_delta", ...}]))
    ok, why = verify_sigv4(srv.requests[0], secret="...")

Run as a program (for the native tests) it prints "PORT <n>" and serves until
standard input closes. Besides the control endpoints of fake_http it has:

    POST /__fake/bedrock/route   {"method", "path", "reply": {Reply fields,
                                  "chunks_b64": [base64 text | pause seconds]}}
    POST /__fake/bedrock/titan   {"path", "delays": {text: seconds},
                                  "fail": {text: status}, "dims": n}
                                 Titan answers chosen by the request's inputText.
    POST /__fake/bedrock/verify  {"secret", "token"} -> [{"ok", "why"}] per request
    GET  /__fake/bedrock/events  ["start <n> <inputText>", "end <n> ..."] in order (a request ends as its reply's head goes out)
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import json as jsonlib
import re
import struct
import sys
import threading
import zlib
from typing import Any, Iterable, Optional
from urllib.parse import quote

try:
    from . import fake_http
except ImportError:  # run as a program from this folder
    import fake_http

FakeServer = fake_http.FakeServer
Reply = fake_http.Reply


# -- event-stream framing -------------------------------------------------------------

def _header(name: str, value: str) -> bytes:
    n = name.encode()
    v = value.encode()
    return bytes([len(n)]) + n + b"\x07" + struct.pack(">H", len(v)) + v


def frame(headers: dict, payload: bytes) -> bytes:
    """One event-stream frame with string headers and both CRC-32s."""
    hb = b"".join(_header(k, v) for k, v in headers.items())
    prelude = struct.pack(">II", 16 + len(hb) + len(payload), len(hb))
    prelude += struct.pack(">I", zlib.crc32(prelude))
    body = prelude + hb + payload
    return body + struct.pack(">I", zlib.crc32(body))


def event_frame(event_type: str, payload: Any) -> bytes:
    data = payload if isinstance(payload, bytes) else jsonlib.dumps(payload).encode()
    return frame({":event-type": event_type, ":content-type": "application/json", ":message-type": "event"}, data)


def exception_frame(exception_type: str, message: str) -> bytes:
    return frame({":exception-type": exception_type, ":content-type": "application/json",
                  ":message-type": "exception"}, jsonlib.dumps({"message": message}).encode())


def chunk_frame(event: dict) -> bytes:
    """An InvokeModelWithResponseStream chunk carrying one Anthropic stream event."""
    inner = base64.b64encode(jsonlib.dumps(event).encode()).decode()
    return event_frame("chunk", {"bytes": inner})


def _stream_reply(frames: Iterable[bytes], split: Optional[int], pause: float) -> dict:
    data = b"".join(frames)
    if split:
        chunks: list = []
        for i in range(0, len(data), split):
            if chunks and pause:
                chunks.append(pause)
            chunks.append(data[i:i + split])
    else:
        chunks = [data]
    return {"status": 200, "headers": {"Content-Type": "application/vnd.amazon.eventstream"}, "chunks": chunks}


def invoke_stream(events: list, split: Optional[int] = None, pause: float = 0.0) -> dict:
    """Reply fields for InvokeModelWithResponseStream over Anthropic events."""
    return _stream_reply((chunk_frame(e) for e in events), split, pause)


def converse_stream(events: list, split: Optional[int] = None, pause: float = 0.0) -> dict:
    """Reply fields for ConverseStream; `events` are (event type, payload) pairs."""
    return _stream_reply((event_frame(t, p) for t, p in events), split, pause)


# -- whole replies ------------------------------------------------------------------------

def anthropic_reply(text: Optional[str] = None, tool_uses: Optional[list] = None, stop_reason: str = "end_turn",
                    input_tokens: int = 0, output_tokens: int = 0) -> dict:
    content = []
    if text is not None:
        content.append({"type": "text", "text": text})
    for t in tool_uses or []:
        content.append({"type": "tool_use", "id": t["id"], "name": t["name"], "input": t.get("input", {})})
    return {"id": "msg_bdrk_01", "type": "message", "role": "assistant", "model": "claude", "content": content,
            "stop_reason": stop_reason, "stop_sequence": None,
            "usage": {"input_tokens": input_tokens, "output_tokens": output_tokens}}


def converse_reply(text: Optional[str] = None, tool_uses: Optional[list] = None, stop_reason: str = "end_turn",
                   usage: Optional[dict] = None) -> dict:
    content = []
    if text is not None:
        content.append({"text": text})
    for t in tool_uses or []:
        content.append({"toolUse": {"toolUseId": t["id"], "name": t["name"], "input": t.get("input", {})}})
    u = usage or {}
    return {"output": {"message": {"role": "assistant", "content": content}}, "stopReason": stop_reason,
            "usage": {"inputTokens": u.get("input", 0), "outputTokens": u.get("output", 0),
                      "totalTokens": u.get("total", u.get("input", 0) + u.get("output", 0))},
            "metrics": {"latencyMs": 12}}


# -- Signature Version 4 check ---------------------------------------------------------------

_AUTH = re.compile(r"AWS4-HMAC-SHA256 Credential=([^/,]*)/(\d{8})/([^/,]*)/([^/,]*)/aws4_request, "
                   r"SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})")


def _hmac(key: bytes, msg: str) -> bytes:
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def verify_sigv4(req, secret: str, token: Optional[str] = None) -> tuple:
    """(ok, reason): recomputes the signature from the request as received."""
    m = _AUTH.fullmatch(req.headers.get("authorization", ""))
    if not m:
        return False, "malformed authorization"
    _key_id, date, region, service, signed, signature = m.groups()
    amz_date = req.headers.get("x-amz-date", "")
    if not re.fullmatch(r"\d{8}T\d{6}Z", amz_date) or amz_date[:8] != date:
        return False, "bad x-amz-date"
    payload_hash = hashlib.sha256(req.body).hexdigest()
    if req.headers.get("x-amz-content-sha256") != payload_hash:
        return False, "x-amz-content-sha256 is not the body's hash"
    names = signed.split(";")
    if names != sorted(names):
        return False, "signed headers not sorted"
    for need in ("host", "x-amz-date", "x-amz-content-sha256"):
        if need not in names:
            return False, f"{need} not signed"
    if token is not None:
        if "x-amz-security-token" not in names or req.headers.get("x-amz-security-token") != token:
            return False, "security token missing or not signed"
    if any(n not in req.headers for n in names):
        return False, "a signed header was not sent"
    canonical_headers = "".join(f"{n}:{req.headers[n].strip()}\n" for n in names)
    query = "&".join(f"{quote(k, safe='-_.~')}={quote(v, safe='-_.~')}" for k, v in sorted(req.query))
    creq = "\n".join([req.method, quote(req.path, safe="/~"), query, canonical_headers, signed, payload_hash])
    scope = f"{date}/{region}/{service}/aws4_request"
    sts = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(creq.encode()).hexdigest()])
    key = _hmac(_hmac(_hmac(_hmac(("AWS4" + secret).encode(), date), region), service), "aws4_request")
    expected = hmac.new(key, sts.encode(), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(expected, signature):
        return False, "signature mismatch"
    return True, ""


# -- the server -----------------------------------------------------------------------------

class BedrockFake(FakeServer):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self._events: list = []
        self._count = 0
        self._ev_lock = threading.Lock()
        self._answering = threading.local()

    @property
    def events(self) -> list:
        with self._ev_lock:
            return list(self._events)

    def reset(self) -> None:
        super().reset()
        with self._ev_lock:
            self._events.clear()
            self._count = 0

    def _respond(self, conn, req) -> bool:
        if req.path.startswith("/__fake/"):
            return super()._respond(conn, req)
        try:
            label = jsonlib.loads(req.body).get("inputText", "")
        except (ValueError, AttributeError):
            label = ""
        with self._ev_lock:
            self._count += 1
            n = self._count
            self._events.append(f"start {n} {label}")
        # A request ends as its reply's head goes out: once the client has it,
        # it may send the next before this thread could note the end.
        self._answering.pending = f"end {n} {label}"
        try:
            return super()._respond(conn, req)
        finally:
            self._note_end()

    def _note_end(self) -> None:
        end = getattr(self._answering, "pending", None)
        if end is not None:
            self._answering.pending = None
            with self._ev_lock:
                self._events.append(end)

    def _send_head(self, conn, reply, headers) -> None:
        self._note_end()
        super()._send_head(conn, reply, headers)

    def titan_route(self, path: str, delays: Optional[dict] = None, fail: Optional[dict] = None,
                    dims: int = 3) -> None:
        delays = delays or {}
        fail = fail or {}

        def handler(req):
            text = req.json().get("inputText", "")
            if text in fail:
                return Reply(status=int(fail[text]), json={"message": f"failed {text}"},
                             delay_head=float(delays.get(text, 0)))
            vec = [float(len(text)) + i / 10 for i in range(dims)]
            return Reply(json={"embedding": vec, "inputTextTokenCount": len(text)},
                         delay_head=float(delays.get(text, 0)))

        self.route("POST", path, handler=handler)

    def _control(self, req):
        if req.path == "/__fake/bedrock/route":
            spec = req.json()
            fields = dict(spec.get("reply", {}))
            if "chunks_b64" in fields:
                fields["chunks"] = [base64.b64decode(c) if isinstance(c, str) else c
                                    for c in fields.pop("chunks_b64")]
            if "body_b64" in fields:
                fields["body"] = base64.b64decode(fields.pop("body_b64"))
            self.route(spec.get("method", "POST"), spec["path"], Reply(**fields))
            return Reply(json={"ok": True})
        if req.path == "/__fake/bedrock/titan":
            spec = req.json()
            self.titan_route(spec["path"], spec.get("delays"), spec.get("fail"), spec.get("dims", 3))
            return Reply(json={"ok": True})
        if req.path == "/__fake/bedrock/verify":
            spec = req.json()
            out = []
            for r in self.requests:
                ok, why = verify_sigv4(r, spec["secret"], spec.get("token"))
                out.append({"ok": ok, "why": why})
            return Reply(json=out)
        if req.path == "/__fake/bedrock/events":
            return Reply(json=self.events)
        return super()._control(req)


def _main() -> int:
    srv = BedrockFake()
    sys.stdout.write(f"PORT {srv.port}\n")
    sys.stdout.flush()
    try:
        while sys.stdin.read(1):
            pass
    except KeyboardInterrupt:
        pass
    srv.close()
    return 0


if __name__ == "__main__":
    sys.exit(_main())
