"""A streamed chat reply from a local fake: time to the first delta and deltas
per second through OpenAIChat.stream, beside the same stream read by Python's
aiohttp (and by a plain urllib reader) in the same run."""

import asyncio
import json
import os
import sys
import time
import urllib.request

import quorvane

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fakes"))
import openai_fake  # noqa: E402

N = 20_000
BODY = b'{"stream":true}'


def delta_of(data: bytes) -> bool:
    chunk = json.loads(data)
    choices = chunk.get("choices") or []
    return bool(choices and choices[0].get("delta", {}).get("content"))


def plain_python(url: str):
    req = urllib.request.Request(url, data=BODY, method="POST", headers={"content-type": "application/json"})
    count, first = 0, None
    start = time.perf_counter()
    with urllib.request.urlopen(req) as resp:
        for raw in resp:
            line = raw.rstrip(b"\r\n")
            if not line.startswith(b"data: "):
                continue
            data = line[6:]
            if data == b"[DONE]":
                break
            if delta_of(data):
                count += 1
                first = first or time.perf_counter() - start
    return count, first


def with_aiohttp(url: str):
    import aiohttp

    async def run():
        count, first = 0, None
        start = time.perf_counter()
        async with aiohttp.ClientSession() as session:
            async with session.post(url, data=BODY, headers={"content-type": "application/json"}) as resp:
                async for raw in resp.content:
                    line = raw.rstrip(b"\r\n")
                    if not line.startswith(b"data: "):
                        continue
                    data = line[6:]
                    if data == b"[DONE]":
                        break
                    if delta_of(data):
                        count += 1
                        first = first or time.perf_counter() - start
        return count, first

    return asyncio.run(run())


def ours(base_url: str):
    model = quorvane.providers.OpenAIChat(api_key="", model="bench", base_url=base_url)
    count, first = 0, None
    start = time.perf_counter()
    for event in model.stream([{"role": "user", "content": "go"}]):
        if event.get("type") == "delta":
            count += 1
            first = first or time.perf_counter() - start
    return count, first


def main() -> None:
    try:
        import aiohttp  # noqa: F401
        have_aiohttp = True
    except ImportError:
        have_aiohttp = False
        print("aiohttp is not installed (pip install aiohttp): its row is skipped")
    with openai_fake.FakeServer() as srv:
        srv.route("POST", "/v1/chat/completions", **openai_fake.chat_stream(text=[f"tok{i} " for i in range(N)]))
        url = srv.url("/v1/chat/completions")
        rows = [("OpenAIChat.stream (ours)", ours, srv.url("/v1"))]
        if have_aiohttp:
            rows.append(("aiohttp reader [ref]", with_aiohttp, url))
        rows.append(("plain urllib reader", plain_python, url))
        results = {}
        for name, fn, arg in rows:
            best, best_first = None, None
            for _ in range(3):
                start = time.perf_counter()
                got, first = fn(arg)
                elapsed = time.perf_counter() - start
                best = elapsed if best is None else min(best, elapsed)
                best_first = first if best_first is None else min(best_first, first)
            results[name] = best
            print(f"{name:26s} {got:6d} deltas  {N / best:10.0f} deltas/s   first delta after {best_first * 1e3:7.2f} ms")
        ours_t = results["OpenAIChat.stream (ours)"]
        for name in results:
            if name != "OpenAIChat.stream (ours)":
                print(f"ratio vs {name}: {results[name] / ours_t:.2f}x")
        print("(the fake server is pure Python; at these rates it can be the limit for every row)")


if __name__ == "__main__":
    main()
