"""broadcast_chat_stream: one OpenAI-style event stream of 10,000 deltas read
by 1, 8 and 64 subscribers (capacity above the event count, one thread per
subscriber), beside asyncio + aiohttp reading the same stream and fanning
each parsed delta out into one asyncio.Queue per consumer task, against the
same server in its own process. The server holds each reply's body until the
side under test has its readers in place (a release request), so every
subscriber is registered before the first delta and can see all of them.
Goal: >= 2x the reference at 64 subscribers, no lag notice.

The build directory comes from QV_BUILD_DIR (default "build").
"""

import asyncio
import http.client
import json
import subprocess
import sys
import threading
import time

from benchlib import ROOT, build_dir

DELTAS = 10_000
MESSAGES = [{"role": "user", "content": "count"}]


def serve() -> int:
    sys.path.insert(0, str(ROOT / "tests"))
    from fakes import openai_fake as F
    from fakes.fake_http import FakeServer, Reply

    srv = FakeServer()
    sse = F.chat_stream(text=[f"t{i} " for i in range(DELTAS)])["sse"]
    held = []

    def reply(_req):
        hold = threading.Event()
        held.append(hold)
        return Reply(sse=sse, hold=hold)

    def release(_req):
        for hold in held:
            hold.set()
        return Reply(body="ok")

    srv.route("POST", "/v1/chat/completions", handler=reply)
    srv.route("POST", "/__bench/release", handler=release)
    sys.stdout.write(f"PORT {srv.port}\n")
    sys.stdout.flush()
    while sys.stdin.read(1):
        pass
    srv.close()
    return 0


def release(port: int) -> None:
    """Lets the held body go: the readers are in place."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("POST", "/__bench/release", b"")
    conn.getresponse().read()
    conn.close()


def run_ours(port: int, n: int) -> dict:
    sys.path.insert(0, str(build_dir() / "python"))
    from quorvane.agents import broadcast_chat_stream
    from quorvane.providers import OpenAIChat

    llm = OpenAIChat("sk-bench", "m", base_url=f"http://127.0.0.1:{port}/v1")
    t0 = time.perf_counter()
    handle = broadcast_chat_stream(llm, MESSAGES, capacity=16_384)
    subs = [handle.subscribe() for _ in range(n)]
    counts, lags = [0] * n, [0] * n

    def drain(i):
        for event in subs[i]:
            if event["type"] == "delta":
                counts[i] += 1
            elif event["type"] == "lagged":
                lags[i] += 1

    threads = [threading.Thread(target=drain, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    release(port)
    for t in threads:
        t.join()
    return {"seconds": time.perf_counter() - t0, "min_deltas": min(counts), "lags": sum(lags)}


def run_reference(port: int, n: int) -> dict:
    import aiohttp

    url = f"http://127.0.0.1:{port}/v1/chat/completions"

    async def main():
        queues = [asyncio.Queue() for _ in range(n)]
        counts = [0] * n

        async def consume(i):
            while True:
                item = await queues[i].get()
                if item is None:
                    return
                counts[i] += 1

        consumers = [asyncio.create_task(consume(i)) for i in range(n)]
        async with aiohttp.ClientSession(headers={"authorization": "Bearer sk-bench"}) as session:
            async with session.post(url, json={"model": "m", "messages": MESSAGES, "stream": True}) as resp:
                release(port)
                async for raw in resp.content:
                    line = raw.decode().strip()
                    if not line.startswith("data:") or line == "data: [DONE]":
                        continue
                    chunk = json.loads(line[5:])
                    choices = chunk.get("choices") or []
                    text = choices[0]["delta"].get("content") if choices else None
                    if text:
                        for q in queues:
                            q.put_nowait(text)
        for q in queues:
            q.put_nowait(None)
        await asyncio.gather(*consumers)
        return min(counts)

    t0 = time.perf_counter()
    got = asyncio.run(main())
    return {"seconds": time.perf_counter() - t0, "min_deltas": got, "lags": 0}


def side(name: str, port: int, n: int) -> dict:
    out = subprocess.run([sys.executable, __file__, name, str(port), str(n)], check=True, capture_output=True,
                         text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> int:
    if len(sys.argv) > 1:
        if sys.argv[1] == "--serve":
            return serve()
        port, n = int(sys.argv[2]), int(sys.argv[3])
        result = run_ours(port, n) if sys.argv[1] == "--ours" else run_reference(port, n)
        print(json.dumps(result))
        return 0
    fake = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    try:
        port = int(fake.stdout.readline().split()[1])
        side("--ours", port, 1)  # warm-up
        for n in (1, 8, 64):
            ours = min((side("--ours", port, n) for _ in range(3)), key=lambda r: r["seconds"])
            ref = min((side("--reference", port, n) for _ in range(3)), key=lambda r: r["seconds"])
            ratio = ref["seconds"] / ours["seconds"]
            line = (f"{n:>2} subscribers: ours {ours['seconds'] * 1000:.0f} ms ({ours['min_deltas']} deltas each, "
                    f"{ours['lags']} lag notices), asyncio {ref['seconds'] * 1000:.0f} ms "
                    f"({ref['min_deltas']} each) -> {ratio:.2f}x")
            if n == 64:
                ok = ratio >= 2 and ours["lags"] == 0
                line += f" (goal >= 2x, no lag: {'MET' if ok else 'MISSED'})"
            print(line)
    finally:
        fake.stdin.close()
        fake.wait(timeout=30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
