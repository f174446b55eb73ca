"""Throughput of a streamed chat reply: OpenAIChat.stream over a local fake
serving N text chunks, beside a plain-Python reader of the same bytes
(urllib, line splitting, json.loads per event). Goal: at least the plain
reader's rate of events per second."""

import json
import os
import sys
import time
import urllib.request

import quorvane

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fakes"))
import openai_fake  # noqa: E402

N = 20_000


def plain_python(url: str) -> int:
    req = urllib.request.Request(url, data=b'{"stream":true}', method="POST",
                                 headers={"content-type": "application/json"})
    count = 0
    with urllib.request.urlopen(req) as resp:
        for raw in resp:
            line = raw.rstrip(b"\r\n")
            if not line.startswith(b"data: "):
                continue
            data = line[6:]
            if data == b"[DONE]":
                break
            chunk = json.loads(data)
            choices = chunk.get("choices") or []
            if choices and choices[0].get("delta", {}).get("content"):
                count += 1
    return count


def ours(base_url: str) -> int:
    model = quorvane.providers.OpenAIChat(api_key="", model="bench", base_url=base_url)
    count = 0
    for event in model.stream([{"role": "user", "content": "go"}]):
        if event.get("type") == "delta":
            count += 1
    return count


def main() -> None:
    with openai_fake.FakeServer() as srv:
        srv.route("POST", "/v1/chat/completions", **openai_fake.chat_stream(text=[f"tok{i} " for i in range(N)]))
        results = {}
        for name, fn, arg in (("plain Python reader", plain_python, srv.url("/v1/chat/completions")),
                              ("OpenAIChat.stream", ours, srv.url("/v1"))):
            best = None
            for _ in range(3):
                start = time.perf_counter()
                got = fn(arg)
                elapsed = time.perf_counter() - start
                best = elapsed if best is None else min(best, elapsed)
            results[name] = best
            print(f"{name:22s} {got:6d} events  {N / best:10.0f} events/s")
        ratio = results["plain Python reader"] / results["OpenAIChat.stream"]
        print(f"ratio: {ratio:.2f}x the plain reader")


if __name__ == "__main__":
    main()
