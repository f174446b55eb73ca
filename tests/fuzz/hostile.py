"""Hostile-server targets: a local fake service answers the module's clients
with mutated replies (heads, bodies and event streams), so every byte the
client parses comes from the fuzzer."""
import json
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fakes.fake_http import FakeServer, Reply, encode  # noqa: E402

_CHAT = json.dumps({"id": "c1", "object": "chat.completion", "model": "m", "choices": [
    {"index": 0, "message": {"role": "assistant", "content": "hi", "tool_calls": [
        {"id": "t1", "type": "function", "function": {"name": "f", "arguments": "{\"a\": 1}"}}]},
     "finish_reason": "stop"}], "usage": {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3}}).encode()
_STREAM = b"".join(b"data: " + json.dumps(e).encode() + b"\n\n" for e in [
    {"choices": [{"index": 0, "delta": {"role": "assistant", "content": "he"}}]},
    {"choices": [{"index": 0, "delta": {"tool_calls": [{"index": 0, "id": "t", "function": {"name": "f",
                                                                                        "arguments": "{\"a\""}}]}}]},
    {"choices": [{"index": 0, "delta": {"content": "llo"}, "finish_reason": "stop"}],
     "usage": {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3}},
]) + b"id: 7\nevent: x\nretry: 10\n: comment\n\ndata: [DONE]\n\n"
_EMBED = json.dumps({"object": "list", "model": "m", "data": [
    {"object": "embedding", "index": 0, "embedding": [0.1, -0.2, 0.3]},
    {"object": "embedding", "index": 1, "embedding": [1e-3, 2, 3]}], "usage": {"prompt_tokens": 2}}).encode()
_ANTHROPIC = json.dumps({"id": "m1", "type": "message", "role": "assistant", "model": "c", "content": [
    {"type": "text", "text": "hi"}, {"type": "tool_use", "id": "t", "name": "f", "input": {"a": 1}}],
    "stop_reason": "end_turn", "usage": {"input_tokens": 1, "output_tokens": 2}}).encode()
_ANTHROPIC_STREAM = b"".join(b"event: " + k.encode() + b"\ndata: " + json.dumps(v).encode() + b"\n\n" for k, v in [
    ("message_start", {"type": "message_start", "message": {"id": "m", "model": "c", "usage": {"input_tokens": 1}}}),
    ("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}),
    ("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "x"}}),
    ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 1}}),
    ("message_stop", {"type": "message_stop"}),
])
_PAGE = (b"<html><head><title>t</title></head><body><h1>x</h1><p>para <a href='/b'>l</a></p></body></html>")
_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
_TYPES = {"chat_stream": b"text/event-stream", "anthropic_stream": b"text/event-stream", "web": b"text/html"}

SEEDS = {
    "chat": [_CHAT], "chat_stream": [_STREAM], "embed": [_EMBED], "anthropic": [_ANTHROPIC],
    "anthropic_stream": [_ANTHROPIC_STREAM], "web": [_PAGE],
}


class Hostile:
    """One fake server for a whole batch; each input sets the next reply."""

    def __init__(self):
        self.srv = FakeServer()
        self.srv.__enter__()
        self.reply = b""
        self.raw_head = False
        self.coding = None
        self.lock = threading.Lock()
        self.srv.route("*", __import__("re").compile(".*"), handler=self._answer)

    def _answer(self, req):
        with self.lock:
            body, raw, coding = self.reply, self.raw_head, self.coding
        if coding:
            # The mutated body in a content coding, its coded bytes mangled too at times.
            coded = bytearray(encode(coding, body))
            rng = __import__("random").Random(body)
            for _ in range(rng.choice([0, 0, 1, 3])):
                coded[rng.randrange(len(coded))] = rng.randrange(256)
            kind = b"text/event-stream" if body.startswith((b"data:", b"event:")) else b"application/json"
            return Reply(headers={"Content-Type": kind.decode(), "Content-Encoding": coding},
                         chunks=[bytes(coded[i:i + 700]) for i in range(0, len(coded), 700)] or [b""])
        if raw:
            # The mutated bytes hold the head too: split at the first blank line.
            head, _, rest = body.partition(b"\r\n\r\n")
            lines = head.split(b"\r\n")
            status = 200
            try:
                status = int(lines[0].split()[1])
            except (IndexError, ValueError):
                pass
            headers = {}
            for line in lines[1:]:
                k, sep, v = line.partition(b":")
                if sep and k.strip():
                    headers[k.strip().decode("latin-1")] = v.strip().decode("latin-1")
            headers.pop("Content-Length", None)
            headers.pop("Transfer-Encoding", None)
            return Reply(status=max(100, min(status, 599)) if status >= 200 else 200, headers=headers,
                         chunks=[rest[i:i + 4096] for i in range(0, len(rest), 4096)] or [b""])
        if body.startswith(b"data:") or body.startswith(b"event:"):
            return Reply(headers={"Content-Type": "text/event-stream"},
                         chunks=[body[i:i + 1500] for i in range(0, len(body), 1500)] or [b""])
        kind = "text/html" if body.lstrip()[:1] == b"<" else "application/json"
        return Reply(headers={"Content-Type": kind}, body=body)

    def set(self, data, raw_head, coding=None):
        with self.lock:
            self.reply, self.raw_head, self.coding = data, raw_head, coding

    def close(self):
        self.srv.__exit__(None, None, None)


_server = None


def _hostile():
    global _server
    if _server is None:
        _server = Hostile()
    return _server


def _client(kind):
    def run(data):
        import random
        h = _hostile()
        # One input in four carries its own status line and headers.
        draw = random.Random(data).random()
        raw = draw < 0.25
        # One in five goes out gzip- or deflate-coded.
        coding = ("gzip" if draw < 0.35 else "deflate") if 0.25 <= draw < 0.45 else None
        head = _HEAD % (_TYPES.get(kind, b"application/json"), len(data))
        h.set(head + data if raw else data, raw, coding)
        base = h.srv.url("/v1")
        from quorvane import providers, embeddings
        msgs = [{"role": "user", "content": "hello"}]
        if kind == "chat":
            return providers.OpenAIChat("sk", "m", base_url=base, timeout_s=10).invoke(msgs)
        if kind == "chat_stream":
            return list(providers.OpenAIChat("sk", "m", base_url=base, timeout_s=10).stream(msgs))
        if kind == "anthropic":
            return providers.AnthropicChat("sk", "c", base_url=base, timeout_s=10).invoke(msgs)
        if kind == "anthropic_stream":
            return list(providers.AnthropicChat("sk", "c", base_url=base, timeout_s=10).stream(msgs))
        if kind == "embed":
            return embeddings.OpenAIEmbeddings("sk", "m", 3, base_url=base, timeout_s=10).embed_documents(["a", "b"])
        if kind == "web":
            from quorvane import loaders
            return loaders.WebLoader(h.srv.url("/page"), timeout_s=10).load()
        raise KeyError(kind)
    return run


TARGETS = {f"server.{k}": (SEEDS[k], [b"{", b"}", b'"', b"\n\n", b"data: ", b"event: ", b"id: ", b":", b"\r\n",
                                       b"[DONE]", b"null", b"<", b">", b"\\u"], _client(k)) for k in SEEDS}
