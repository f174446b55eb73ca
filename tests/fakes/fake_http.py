"""A scriptable local HTTP/1.1 server for tests (standard library only).

It listens on 127.0.0.1 on a free port, serves each connection on a thread
(keep-alive included), answers from routes scripted by the test and records
every request.

    with FakeServer() as srv:
        srv.route("POST", "/v1/chat/completions", json={"choices": []})
        srv.route("GET", "/slow", body="late", delay_head=2.0)
        srv.route("POST", "/stream", sse=["a", {"event": "done", "data": "b"}])
        ... srv.url("/v1") ...
        assert srv.requests[0].json()["model"] == "m"

Scripting one route several times queues the replies: each request takes the
next one and the last one is repeated. A `handler` is called with the
`Request` and returns a `Reply` (or a dict of `Reply` fields, or a
(status, headers, body) tuple).

Run as a program (for tests in other languages):

    python3 fake_http.py [--script FILE.json]

prints "PORT <n>" on one line, then serves until its standard input closes.
The script is {"routes": [{"method": ..., "path": ..., <Reply fields>}]};
in JSON, a number inside "chunks" is a pause in seconds, {"b64": ...} there
is a binary piece, and "body_b64" carries a binary body. Control endpoints: GET /__fake/requests (the
records as JSON), POST /__fake/routes (more routes, same form as the
script), POST /__fake/reset (forget routes and records).
"""

from __future__ import annotations

import base64
import dataclasses
import json as jsonlib
import re
import socket
import ssl
import sys
import threading
import time
import zlib
from typing import Any, Callable, Iterable, Optional, Union
from urllib.parse import parse_qsl, urlsplit

__all__ = ["FakeServer", "Reply", "Request", "compressed_zeros", "encode", "sse_event"]

Chunk = Union[bytes, str, float, int]


def _to_bytes(data: Union[bytes, str]) -> bytes:
    return data if isinstance(data, bytes) else data.encode("utf-8")


def sse_event(data: Optional[str] = None, event: Optional[str] = None, id: Optional[str] = None,
              retry: Optional[int] = None, comment: Optional[str] = None, eol: str = "\n") -> bytes:
    """One server-sent event; multi-line data becomes several data lines."""
    lines = []
    if comment is not None:
        lines.append(":" + comment)
    if event is not None:
        lines.append("event: " + event)
    if id is not None:
        lines.append("id: " + id)
    if retry is not None:
        lines.append("retry: " + str(retry))
    if data is not None:
        for part in data.split("\n"):
            lines.append("data: " + part)
    return (eol.join(lines) + eol + eol).encode("utf-8")


def _sse_item(item: Any) -> bytes:
    if isinstance(item, bytes):
        return item
    if isinstance(item, str):
        return sse_event(data=item)
    if isinstance(item, dict):
        return sse_event(**item)
    raise TypeError(f"unsupported sse item {item!r}")


class _Encoder:
    """An incremental encoder of one content coding: each piece comes out
    flushed, so a streamed reply stays readable piece by piece. gzip and
    deflate (the zlib format, as HTTP names it) need only the standard
    library; br and zstd need the brotli and zstandard packages."""

    def __init__(self, coding: str, fast: bool = False):
        self.coding = coding.lower()
        if self.coding in ("gzip", "deflate"):
            self._z = zlib.compressobj(6, zlib.DEFLATED, 31 if self.coding == "gzip" else 15)
            self._piece = lambda d: self._z.compress(d) + self._z.flush(zlib.Z_SYNC_FLUSH)
            self._end = self._z.flush
        elif self.coding == "br":
            import brotli
            c = brotli.Compressor(quality=1 if fast else 5)
            self._piece = lambda d: c.process(d) + c.flush()
            self._end = c.finish
        elif self.coding == "zstd":
            import zstandard
            c = zstandard.ZstdCompressor(level=1 if fast else 3).compressobj()
            self._piece = lambda d: c.compress(d) + c.flush(zstandard.COMPRESSOBJ_FLUSH_BLOCK)
            self._end = c.flush
        else:
            raise ValueError(f"unsupported content coding {coding!r}")

    def piece(self, data: bytes) -> bytes:
        return self._piece(data)

    def end(self) -> bytes:
        return self._end()


def encode(coding: str, data: Union[bytes, str]) -> bytes:
    """`data` in one content coding: "gzip", "deflate", "br" or "zstd"."""
    e = _Encoder(coding)
    return e.piece(_to_bytes(data)) + e.end()


def compressed_zeros(coding: str, size: int, block: int = 1 << 20) -> Iterable[bytes]:
    """The pieces of a body in `coding` that decodes to `size` zero bytes: a
    compression bomb (1 GiB is about 1 MiB in gzip or deflate, far less in br
    or zstd). For gzip and deflate a full flush after each block resets the
    compressor, so every block encodes to the same bytes and even a huge
    body costs the server next to nothing."""
    import struct
    zeros = bytes(block)
    blocks, rest = divmod(size, block)
    if coding in ("br", "zstd"):
        e = _Encoder(coding, fast=True)
        for _ in range(blocks):
            yield e.piece(zeros)
        yield e.piece(bytes(rest)) + e.end()
        return
    if coding not in ("gzip", "deflate"):
        raise ValueError(f"unsupported content coding {coding!r}")
    z = zlib.compressobj(9, zlib.DEFLATED, -15)
    encoded = z.compress(zeros) + z.flush(zlib.Z_FULL_FLUSH)
    yield b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff" if coding == "gzip" else b"\x78\xda"
    check = zlib.crc32(b"") if coding == "gzip" else zlib.adler32(b"")
    step = zlib.crc32 if coding == "gzip" else zlib.adler32
    for _ in range(blocks):
        yield encoded
        check = step(zeros, check)
    tail = bytes(rest)
    check = step(tail, check)
    yield z.compress(tail) + z.flush(zlib.Z_FINISH)
    yield struct.pack("<II", check, size & 0xFFFFFFFF) if coding == "gzip" else struct.pack(">I", check)


def _encoded_pieces(coding: str, pieces: Iterable[Chunk]) -> Iterable[Chunk]:
    e = _Encoder(coding)
    for piece in pieces:
        if isinstance(piece, (int, float)) and not isinstance(piece, bool):
            yield piece
            continue
        if isinstance(piece, dict):
            piece = base64.b64decode(piece["b64"])
        yield e.piece(_to_bytes(piece))
    yield e.end()


@dataclasses.dataclass
class Reply:
    """What a route sends back.

    status, headers: the head (a reason phrase is added from `reason` or a
      small table).
    body / json: a whole body sent with Content-Length.
    chunks: the body as chunked transfer encoding; a number in the list is a
      pause in seconds before the next piece; a callable or generator works
      too.
    sse: server-sent events (str = data, dict = sse_event(**dict), bytes =
      raw), sent chunked with `sse_delay` seconds between them.
    delay_head: seconds to wait before anything is written (slow head).
    drip_delay: send the body one byte at a time with this pause (slow drip).
    abort_after: write only this many body bytes, then close the connection
      (the head still announces the whole body). With `reset` the close is a
      TCP reset instead of an orderly shutdown.
    close: close the connection after this reply instead of keeping it.
    pattern_bytes: a body of this many bytes, byte i = i % 251, sent fast
      with Content-Length (for back-pressure tests).
    hold: a threading.Event; the head goes out at once, the body only once
      the event is set (or after 30 s, or when the server stops), so a test
      decides what happens before a stream's first item.
    content_encoding: "gzip", "deflate", "br" or "zstd": the body (body,
      json, chunks or sse) goes out in that coding with a Content-Encoding
      header; a chunked body is flushed piece by piece.
    """

    status: int = 200
    headers: Optional[dict] = None
    body: Union[bytes, str, None] = None
    json: Any = None
    chunks: Optional[Union[Iterable[Chunk], Callable[[], Iterable[Chunk]]]] = None
    sse: Optional[list] = None
    sse_delay: float = 0.0
    delay_head: float = 0.0
    drip_delay: Optional[float] = None
    abort_after: Optional[int] = None
    reset: bool = False
    close: bool = False
    reason: Optional[str] = None
    pattern_bytes: Optional[int] = None
    hold: Optional[threading.Event] = None
    content_encoding: Optional[str] = None


@dataclasses.dataclass
class Request:
    method: str
    path: str
    query: list  # [(name, value)] in order, decoded
    headers: dict  # lower-case name -> value (the last one when repeated)
    header_list: list  # [(name as sent, value)] in order
    body: bytes
    connection: int  # id of the TCP connection; equal ids mean reuse
    # Filled in once the reply has been written: True when all of it went
    # out, False when the client went away first.
    completed: Optional[bool] = None
    # The request-target as sent: "/p?q" (origin form) or, through a proxy,
    # "http://host/p?q" (absolute form).
    target: str = ""

    def json(self) -> Any:
        return jsonlib.loads(self.body)

    def text(self) -> str:
        return self.body.decode("utf-8")

    def query_dict(self) -> dict:
        return dict(self.query)

    def as_dict(self) -> dict:
        return {
            "method": self.method,
            "path": self.path,
            "query": [list(q) for q in self.query],
            "headers": self.headers,
            "header_list": [list(h) for h in self.header_list],
            "body": self.body.decode("utf-8", "replace"),
            "body_b64": base64.b64encode(self.body).decode("ascii"),
            "connection": self.connection,
            "completed": self.completed,
            "target": self.target,
        }


_REASONS = {200: "OK", 201: "Created", 204: "No Content", 301: "Moved Permanently", 302: "Found",
            400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
            429: "Too Many Requests", 500: "Internal Server Error", 502: "Bad Gateway",
            503: "Service Unavailable"}


class _ClientGone(Exception):
    pass


class _Route:
    def __init__(self, method: str, path: Union[str, "re.Pattern[str]"]):
        self.method = method.upper()
        self.path = path
        self.replies: list = []
        self.lock = threading.Lock()

    def matches(self, method: str, path: str) -> bool:
        if self.method not in ("*", method):
            return False
        if isinstance(self.path, str):
            return self.path == path
        return self.path.fullmatch(path) is not None

    def next_reply(self):
        with self.lock:
            return self.replies.pop(0) if len(self.replies) > 1 else self.replies[0]


def _reply_from_spec(spec: dict) -> Reply:
    spec = dict(spec)
    spec.pop("method", None)
    spec.pop("path", None)
    if "body_b64" in spec:
        spec["body"] = base64.b64decode(spec.pop("body_b64"))
    fields = {f.name for f in dataclasses.fields(Reply)}
    unknown = set(spec) - fields
    if unknown:
        raise ValueError(f"unknown reply fields {sorted(unknown)}")
    return Reply(**spec)


class FakeServer:
    """With `reuse_port`, several servers (in several processes) may listen
    on one port, the kernel spreading the connections among them: a client
    faster than one interpreter can answer then meets a server that keeps up.
    Each server records only the requests it served."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0, reuse_port: bool = False,
                 tls: Optional[tuple] = None):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if reuse_port:
            self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self._sock.bind((host, port))
        self._sock.listen(64)
        self.host = host
        self.port = self._sock.getsockname()[1]
        self._tls = None
        if tls is not None:  # (certificate chain file, key file): serve https
            self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls.load_cert_chain(*tls)
        self._routes: list = []
        self._lock = threading.Lock()
        self._requests: list = []
        self._conns: set = set()
        self._next_conn = 0
        self._stopped = threading.Event()
        self._thread = threading.Thread(target=self._accept_loop, name="fake-http", daemon=True)
        self._thread.start()

    # -- scripting -------------------------------------------------------
    def url(self, path: str = "") -> str:
        return f"{'https' if self._tls else 'http'}://{self.host}:{self.port}{path}"

    @property
    def base_url(self) -> str:
        return self.url()

    def route(self, method: str, path, reply: Optional[Reply] = None, *,
              handler: Optional[Callable[[Request], Any]] = None, **fields) -> "FakeServer":
        """Scripts `method` (or "*") on `path` (exact text or compiled regex)."""
        if reply is None and handler is None:
            reply = Reply(**fields)
        elif fields:
            raise TypeError("give either a Reply, a handler or Reply fields")
        with self._lock:
            for r in self._routes:
                if r.method == method.upper() and r.path == path:
                    break
            else:
                r = _Route(method, path)
                self._routes.append(r)
        with r.lock:
            r.replies.append(handler if handler is not None else reply)
        return self

    def reset(self) -> None:
        with self._lock:
            self._routes.clear()
            self._requests.clear()

    @property
    def requests(self) -> list:
        with self._lock:
            return list(self._requests)

    def wait_for_requests(self, count: int, timeout: float = 10.0) -> list:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            reqs = self.requests
            if len(reqs) >= count:
                return reqs
            time.sleep(0.01)
        raise TimeoutError(f"expected {count} requests, got {len(self.requests)}")

    # -- lifecycle ---------------------------------------------------------
    def close(self) -> None:
        if self._stopped.is_set():
            return
        self._stopped.set()
        try:
            self._sock.close()
        except OSError:
            pass
        with self._lock:
            conns = list(self._conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                c.close()
            except OSError:
                pass

    def __enter__(self) -> "FakeServer":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # -- serving -------------------------------------------------------------
    def _accept_loop(self) -> None:
        while not self._stopped.is_set():
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self._next_conn += 1
                cid = self._next_conn
                self._conns.add(conn)
            threading.Thread(target=self._serve_conn, args=(conn, cid), daemon=True).start()

    def _serve_conn(self, conn: socket.socket, cid: int) -> None:
        if self._tls is not None:
            try:  # in this thread, so a client that refuses the certificate holds up no other
                raw = conn
                conn = self._tls.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError):
                with self._lock:
                    self._conns.discard(raw)
                raw.close()
                return
            with self._lock:
                self._conns.discard(raw)
                self._conns.add(conn)
        reader = conn.makefile("rb")
        try:
            while not self._stopped.is_set():
                req = self._read_request(reader, conn, cid)
                if req is None:
                    return
                keep = self._respond(conn, req)
                if not keep:
                    return
        except (OSError, _ClientGone, ValueError):
            return
        finally:
            with self._lock:
                self._conns.discard(conn)
            try:
                reader.close()
                conn.close()
            except OSError:
                pass

    def _read_request(self, reader, conn, cid) -> Optional[Request]:
        line = reader.readline(65537)
        while line in (b"\r\n", b"\n"):
            line = reader.readline(65537)
        if not line:
            return None
        parts = line.decode("latin-1").rstrip("\r\n").split(" ")
        if len(parts) != 3:
            raise ValueError("bad request line")
        method, target, _version = parts
        header_list = []
        while True:
            h = reader.readline(65537)
            if not h:
                return None
            if h in (b"\r\n", b"\n"):
                break
            text = h.decode("latin-1").rstrip("\r\n")
            name, _, value = text.partition(":")
            header_list.append((name, value.strip(" \t")))
        headers = {n.lower(): v for n, v in header_list}
        if headers.get("expect", "").lower() == "100-continue":
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = b""
        if headers.get("transfer-encoding", "").lower() == "chunked":
            pieces = []
            while True:
                size = int(reader.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while reader.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                pieces.append(reader.read(size))
                reader.readline()
            body = b"".join(pieces)
        elif "content-length" in headers:
            body = reader.read(int(headers["content-length"]))
        split = urlsplit(target)
        req = Request(method=method, path=split.path, query=parse_qsl(split.query, keep_blank_values=True),
                      headers=headers, header_list=header_list, body=body, connection=cid, target=target)
        return req

    def _control(self, req: Request):
        if req.path == "/__fake/requests":
            with self._lock:
                data = [r.as_dict() for r in self._requests]
            return Reply(json=data)
        if req.path == "/__fake/routes":
            for spec in req.json().get("routes", []):
                self.route(spec["method"], spec["path"], _reply_from_spec(spec))
            return Reply(json={"ok": True})
        if req.path == "/__fake/reset":
            self.reset()
            return Reply(json={"ok": True})
        return Reply(status=404, body="no such control endpoint")

    def _find(self, req: Request):
        with self._lock:
            routes = list(self._routes)
        for r in routes:
            if r.matches(req.method, req.path):
                return r.next_reply()
        return None

    def _respond(self, conn: socket.socket, req: Request) -> bool:
        if req.path.startswith("/__fake/"):
            reply = self._control(req)
        else:
            with self._lock:
                self._requests.append(req)
            found = self._find(req)
            if found is None:
                reply = Reply(status=404, body=f"no route for {req.method} {req.path}")
            elif isinstance(found, Reply):
                reply = found
            else:
                reply = self._from_handler(found(req))
        try:
            keep = self._write(conn, req, reply)
            req.completed = True
            return keep
        except _AbortedOnPurpose:
            req.completed = True
            return False
        except (OSError, _ClientGone):
            req.completed = False
            raise _ClientGone()

    @staticmethod
    def _from_handler(result) -> Reply:
        if isinstance(result, Reply):
            return result
        if isinstance(result, dict):
            return Reply(**result)
        if isinstance(result, tuple):
            status, headers, body = result
            return Reply(status=status, headers=headers, body=body)
        raise TypeError(f"handler returned {result!r}")

    def _sleep(self, seconds: float) -> None:
        if seconds > 0 and self._stopped.wait(seconds):
            raise _ClientGone()

    def _await_hold(self, reply: Reply, bound: float = 30.0) -> None:
        # Bounded, so a test that never sets the event fails instead of hanging.
        deadline = time.monotonic() + bound
        while reply.hold is not None and not reply.hold.wait(0.05) and time.monotonic() < deadline:
            if self._stopped.is_set():
                raise _ClientGone()

    def _write(self, conn: socket.socket, req: Request, reply: Reply) -> bool:
        self._sleep(reply.delay_head)
        headers = dict(reply.headers or {})
        lower = {k.lower() for k in headers}
        body: Optional[bytes] = None
        pieces: Optional[Iterable[Chunk]] = None
        if reply.json is not None:
            body = jsonlib.dumps(reply.json).encode("utf-8")
            if "content-type" not in lower:
                headers["Content-Type"] = "application/json"
        elif reply.sse is not None:
            if "content-type" not in lower:
                headers["Content-Type"] = "text/event-stream"
            items = []
            for i, ev in enumerate(reply.sse):
                if i and reply.sse_delay:
                    items.append(float(reply.sse_delay))
                items.append(_sse_item(ev))
            pieces = items
        elif reply.chunks is not None:
            pieces = reply.chunks() if callable(reply.chunks) else reply.chunks
        elif reply.pattern_bytes is not None:
            if reply.content_encoding is not None:
                raise ValueError("pattern_bytes goes out as it is")
            block = bytes(i % 251 for i in range(251 * 256))
            n = reply.pattern_bytes
            headers["Content-Length"] = str(n)
            self._send_head(conn, reply, headers)
            self._await_hold(reply)
            sent = 0
            while sent < n:
                take = min(len(block), n - sent)
                conn.sendall(block[:take])
                sent += take
            return not reply.close
        else:
            body = _to_bytes(reply.body) if reply.body is not None else b""
        if reply.close:
            headers["Connection"] = "close"
        if reply.content_encoding is not None:
            headers["Content-Encoding"] = reply.content_encoding
            if pieces is None:
                body = encode(reply.content_encoding, body)
            else:
                pieces = _encoded_pieces(reply.content_encoding, pieces)

        if pieces is None:
            assert body is not None
            headers["Content-Length"] = str(len(body))
            self._send_head(conn, reply, headers)
            if req.method == "HEAD":
                return not reply.close
            self._await_hold(reply)
            if reply.abort_after is not None:
                conn.sendall(body[: reply.abort_after])
                self._abort(conn, reply)
            if reply.drip_delay is not None:
                for i in range(len(body)):
                    conn.sendall(body[i:i + 1])
                    if i + 1 < len(body):
                        self._sleep(reply.drip_delay)
            else:
                conn.sendall(body)
            return not reply.close

        headers["Transfer-Encoding"] = "chunked"
        self._send_head(conn, reply, headers)
        self._await_hold(reply)
        sent = 0
        for piece in pieces:
            if isinstance(piece, (int, float)) and not isinstance(piece, bool):
                self._sleep(float(piece))
                continue
            if isinstance(piece, dict):  # {"b64": ...}, for binary pieces in JSON scripts
                piece = base64.b64decode(piece["b64"])
            data = _to_bytes(piece)
            if not data:
                continue
            if reply.drip_delay is not None:
                for i in range(len(data)):
                    conn.sendall(b"1\r\n" + data[i:i + 1] + b"\r\n")
                    self._sleep(reply.drip_delay)
            else:
                if reply.abort_after is not None and sent + len(data) > reply.abort_after:
                    keep = data[: reply.abort_after - sent]
                    if keep:
                        conn.sendall(b"%x\r\n" % len(keep) + keep)
                    self._abort(conn, reply)
                conn.sendall(b"%x\r\n" % len(data) + data + b"\r\n")
            sent += len(data)
        if reply.abort_after is not None:
            self._abort(conn, reply)
        conn.sendall(b"0\r\n\r\n")
        return not reply.close

    def _send_head(self, conn: socket.socket, reply: Reply, headers: dict) -> None:
        reason = reply.reason if reply.reason is not None else _REASONS.get(reply.status, "Whatever")
        lines = [f"HTTP/1.1 {reply.status} {reason}"]
        lines += [f"{k}: {v}" for k, v in headers.items()]
        conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))

    @staticmethod
    def _abort(conn: socket.socket, reply: Reply) -> None:
        if reply.reset:
            import struct
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
        else:
            conn.shutdown(socket.SHUT_RDWR)
        # The reply was cut on purpose: it counts as written.
        raise _AbortedOnPurpose()


class _AbortedOnPurpose(_ClientGone):
    pass


def _main(argv: list, setup: Optional[Callable[[FakeServer], Any]] = None) -> int:
    """The program: `setup` (when given) scripts the server before --script."""
    import argparse

    parser = argparse.ArgumentParser(description="scriptable fake HTTP server")
    parser.add_argument("--script", help="JSON file with {'routes': [...]}")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv)
    srv = FakeServer(port=args.port)
    if setup is not None:
        setup(srv)
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            script = jsonlib.load(f)
        for spec in script.get("routes", []):
            srv.route(spec["method"], spec["path"], _reply_from_spec(spec))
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
    sys.exit(_main(sys.argv[1:]))
