"""Concurrent agent runs from one asyncio program: N ReactAgent runs (one
model turn each) against a fake that answers every request after 200 ms,
awaited through `ainvoke`, beside the same runs of the sync `invoke` through
`asyncio.to_thread` (the default executor) and through an executor of N
threads, in the same run. Then N `astream`s drained with `async for`, and N
runs in flight cancelled: the time until every task is done.

Goals: the N awaited runs within 2x the delay, with the process's thread
count staying the runtime's own (no thread per run); cancelling N runs done
within 10 ms.

The fake runs in 8 child processes sharing one port, so it never competes
with the measured side for the interpreter lock and is not the bottleneck. QV_BUILD_DIR picks the build.
"""

import asyncio
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

from benchlib import ROOT, build_dir, verdict

sys.path.insert(0, str(build_dir() / "python"))
sys.path.insert(0, str(ROOT / "tests"))

from quorvane import agents as A  # noqa: E402
from quorvane import providers as P  # noqa: E402

DELAY = 0.2
N = 500


SERVERS = 8
SERVER = """
import json, sys
sys.path.insert(0, sys.argv[1])
from fakes.fake_http import FakeServer
from fakes import openai_fake as F
srv = FakeServer(port=int(sys.argv[2]), reuse_port=True)
srv.route("POST", "/v1/chat/completions", delay_head=float(sys.argv[3]), **F.chat_completion(content="answer"))
print("PORT", srv.port, flush=True)
while sys.stdin.read(1):
    pass
srv.close()
"""


def start_fakes():
    """SERVERS fake processes on one port: the kernel spreads the connections."""
    procs, port = [], 0
    for _ in range(SERVERS):
        proc = subprocess.Popen([sys.executable, "-c", SERVER, str(ROOT / "tests"), str(port), str(DELAY)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = int(proc.stdout.readline().split()[1])
        procs.append(proc)
    return procs, f"http://127.0.0.1:{port}/v1"


def threads_now():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


async def timed(make):
    t0 = time.perf_counter()
    out = await asyncio.gather(*(make(i) for i in range(N)))
    assert all(r["messages"][-1]["content"] == "answer" for r in out)
    return time.perf_counter() - t0


async def drain(stream):
    return [e async for e in stream]


async def main(agent):
    await timed(lambda i: agent.ainvoke(f"warm {i}"))
    peak = []

    async def sample():
        while True:
            peak.append(threads_now())
            await asyncio.sleep(0.02)

    before = threads_now()
    sampler = asyncio.ensure_future(sample())
    ours = await timed(lambda i: agent.ainvoke(f"q{i}"))
    sampler.cancel()
    to_thread = await timed(lambda i: asyncio.to_thread(agent.invoke, f"q{i}"))
    loop = asyncio.get_running_loop()
    with ThreadPoolExecutor(N) as pool:
        await timed(lambda i: loop.run_in_executor(pool, agent.invoke, f"warm {i}"))
        wide = await timed(lambda i: loop.run_in_executor(pool, agent.invoke, f"q{i}"))

    t0 = time.perf_counter()
    streams = await asyncio.gather(*(drain(agent.astream(f"s{i}")) for i in range(N)))
    streamed = time.perf_counter() - t0
    assert all(s[-1]["type"] == "final" for s in streams)

    tasks = [asyncio.ensure_future(agent.ainvoke(f"c{i}")) for i in range(N)]
    await asyncio.sleep(DELAY / 2)
    t0 = time.perf_counter()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    cancelled = time.perf_counter() - t0
    return ours, to_thread, wide, streamed, cancelled, before, max(peak)


def run() -> int:
    procs, base = start_fakes()
    try:
        agent = A.ReactAgent(P.OpenAIChat("sk-test", "gpt-test", base_url=base), [])
        ours, to_thread, wide, streamed, cancelled, before, peak = asyncio.run(main(agent))
    finally:
        for proc in procs:
            proc.stdin.close()
            proc.wait(timeout=30)
    print(f"{N} concurrent agent runs, the model answering after {DELAY * 1000:.0f} ms:")
    print(f"  ainvoke (ours)                   {ours:6.3f} s   threads {before} before, {peak} at most in flight")
    print(f"  to_thread(invoke) [ref]          {to_thread:6.3f} s")
    print(f"  {N}-thread executor [ref]       {wide:6.3f} s")
    print(f"  goal within 2x the delay ({2 * DELAY:.1f} s): {verdict(ours <= 2 * DELAY)}; "
          f"no thread per run: {verdict(peak <= before + 2)}")
    print(f"{N} astreams drained with async for: {streamed:6.3f} s "
          f"(goal within 2x the delay: {verdict(streamed <= 2 * DELAY)})")
    print(f"cancelling {N} runs in flight: every task done in {cancelled * 1000:.1f} ms "
          f"(goal <= 10 ms: {verdict(cancelled <= 0.010)})")
    return 0


if __name__ == "__main__":
    sys.exit(run())
