"""Events per second that reach Python through ChatStream, from a local fake
serving a long OpenAI-compatible stream in one burst, beside a plain Python
reader of the same bytes (urllib, line splitting, json.loads and one dict per
event). Two streams: minimal chunks (the fast fake stream; goal: at least
200k events/s through ChatStream) and chunks of the full OpenAI shape, where
the client's JSON decoding of each chunk dominates."""

import json
import os
import sys
import time
import urllib.request

from quorvane import providers

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from fakes import openai_fake  # noqa: E402
from fakes.fake_http import FakeServer, sse_event  # noqa: E402

N = 200_000
ROUNDS = 3


def minimal_body(n: int) -> bytes:
    chunks = (json.dumps({"choices": [{"index": 0, "delta": {"content": f"t{i % 10}"}}]}, separators=(",", ":"))
              for i in range(n))
    return b"".join(sse_event(data=c) for c in chunks) + sse_event(data="[DONE]")


def full_body(n: int) -> bytes:
    events = openai_fake.chat_stream_events(text=[f"t{i % 10}" for i in range(n)])
    return b"".join(sse_event(data=e) for e in events)


def plain_python(url: str) -> int:
    req = urllib.request.Request(url, data=b'{"stream":true}', method="POST",
                                 headers={"content-type": "application/json"})
    count = 0
    with urllib.request.urlopen(req) as resp:
        for raw in resp:
            if not raw.startswith(b"data: "):
                continue
            data = raw[6:].rstrip(b"\r\n")
            if data == b"[DONE]":
                break
            chunk = json.loads(data)
            for choice in chunk.get("choices", ()):
                text = choice.get("delta", {}).get("content")
                if text:
                    _event = {"type": "delta", "text": text}
                    count += 1
    return count


def chat_stream(llm) -> int:
    count = 0
    for event in llm.stream([{"role": "user", "content": "go"}]):
        if event["type"] == "delta":
            count += 1
    return count


def best_rate(fn) -> float:
    best = 0.0
    for _ in range(ROUNDS):
        start = time.perf_counter()
        count = fn()
        elapsed = time.perf_counter() - start
        assert count >= N, count
        best = max(best, count / elapsed)
    return best


def measure(body: bytes) -> tuple:
    with FakeServer() as srv:
        # One chunk: the server is not what is measured.
        srv.route("POST", "/v1/chat/completions", chunks=[body], headers={"Content-Type": "text/event-stream"})
        llm = providers.OpenAIChat("sk-bench", "bench", base_url=srv.url("/v1"))
        ours = best_rate(lambda: chat_stream(llm))
        plain = best_rate(lambda: plain_python(srv.url("/v1/chat/completions")))
    return ours, plain


def main() -> None:
    print(f"{N} text deltas per stream, best of {ROUNDS}")
    for label, body in (("minimal chunks", minimal_body(N)), ("full OpenAI chunks", full_body(N))):
        ours, plain = measure(body)
        print(f"{label}:")
        print(f"  ChatStream (quorvane)    {ours:12,.0f} events/s")
        print(f"  plain Python reader      {plain:12,.0f} events/s")
        print(f"  ratio                    {ours / plain:12.2f}x")
    print("goal: >= 200,000 events/s through ChatStream on the minimal chunks")


if __name__ == "__main__":
    main()
