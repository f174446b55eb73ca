"""batch_chat: 512 conversations through OpenAIChat, 64 at a time, against a
canned-reply chat server (answering at once, then after 20 ms), beside
asyncio + aiohttp with a Semaphore(64) posting the same requests and reading
the same replies. Each side runs in its own process. The server is SERVERS
processes listening on one port: one interpreter answers ~3,000 requests/s,
which both sides would otherwise reach, and the row would measure it.
Goals: >= 2x the reference's conversations/s at 0 ms; at 20 ms within 1.1x of
ceil(N/64) * 20 ms.

The build directory comes from QV_BUILD_DIR (default "build").
"""

import asyncio
import json
import math
import subprocess
import sys
import time

from benchlib import ROOT, build_dir

N = 512
CONCURRENCY = 64
SERVERS = 4


def serve(delay: float, port: int) -> int:
    sys.path.insert(0, str(ROOT / "tests"))
    from fakes import openai_fake as F
    from fakes.fake_http import FakeServer

    srv = FakeServer(port=port, reuse_port=True)
    srv.route("POST", "/v1/chat/completions", delay_head=delay, **F.chat_completion(content="canned reply"))
    sys.stdout.write(f"PORT {srv.port}\n")
    sys.stdout.flush()
    while sys.stdin.read(1):
        pass
    srv.close()
    return 0


def conversations():
    return [[{"role": "user", "content": f"question {i}"}] for i in range(N)]


def run_ours(port: int) -> dict:
    sys.path.insert(0, str(build_dir() / "python"))
    from quorvane.agents import batch_chat
    from quorvane.providers import OpenAIChat

    llm = OpenAIChat("sk-bench", "m", base_url=f"http://127.0.0.1:{port}/v1")
    t0 = time.perf_counter()
    out = batch_chat(llm, conversations(), max_concurrency=CONCURRENCY)
    elapsed = time.perf_counter() - t0
    return {"seconds": elapsed, "ok": sum(1 for r in out if r.get("text") == "canned reply")}


def run_reference(port: int) -> dict:
    import aiohttp

    url = f"http://127.0.0.1:{port}/v1/chat/completions"

    async def main():
        sem = asyncio.Semaphore(CONCURRENCY)
        connector = aiohttp.TCPConnector(limit=CONCURRENCY)
        async with aiohttp.ClientSession(connector=connector,
                                         headers={"authorization": "Bearer sk-bench"}) as session:
            async def one(messages):
                async with sem:
                    async with session.post(url, json={"model": "m", "messages": messages}) as resp:
                        resp.raise_for_status()
                        reply = json.loads(await resp.read())
                return reply["choices"][0]["message"]["content"]

            return await asyncio.gather(*(one(c) for c in conversations()))

    t0 = time.perf_counter()
    out = asyncio.run(main())
    elapsed = time.perf_counter() - t0
    return {"seconds": elapsed, "ok": sum(1 for r in out if r == "canned reply")}


def side(name: str, port: int) -> dict:
    out = subprocess.run([sys.executable, __file__, name, str(port)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> int:
    if len(sys.argv) > 1:
        if sys.argv[1] == "--serve":
            return serve(float(sys.argv[2]), int(sys.argv[3]))
        result = run_ours(int(sys.argv[2])) if sys.argv[1] == "--ours" else run_reference(int(sys.argv[2]))
        print(json.dumps(result))
        return 0
    for delay in (0.0, 0.02):
        fakes, port = [], 0
        try:
            for _ in range(SERVERS):
                fake = subprocess.Popen([sys.executable, __file__, "--serve", str(delay), str(port)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                fakes.append(fake)
                port = int(fake.stdout.readline().split()[1])
            side("--ours", port)  # warm-up
            ours = min((side("--ours", port) for _ in range(3)), key=lambda r: r["seconds"])
            ref = min((side("--reference", port) for _ in range(3)), key=lambda r: r["seconds"])
        finally:
            for fake in fakes:
                fake.stdin.close()
            for fake in fakes:
                fake.wait(timeout=30)
        rate_ours, rate_ref = N / ours["seconds"], N / ref["seconds"]
        line = (f"delay {delay * 1000:.0f} ms: batch_chat {rate_ours:.0f} conv/s ({ours['ok']} ok), "
                f"aiohttp {rate_ref:.0f} conv/s ({ref['ok']} ok) -> {rate_ours / rate_ref:.2f}x; "
                f"{SERVERS} server processes")
        if delay == 0:
            line += f" (goal >= 2x: {'MET' if rate_ours / rate_ref >= 2 else 'MISSED'})"
        else:
            floor = math.ceil(N / CONCURRENCY) * delay
            line += (f"; ours {ours['seconds'] * 1000:.0f} ms vs floor {floor * 1000:.0f} ms "
                     f"(goal within 1.1x: {'MET' if ours['seconds'] <= 1.1 * floor else 'MISSED'})")
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
