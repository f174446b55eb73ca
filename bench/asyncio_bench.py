"""Awaited calls from one asyncio program: OpenAIChat.ainvoke and astream
beside an aiohttp session and the openai SDK's AsyncOpenAI, in the same run.

Each measurement runs in a fresh child process pinned to CPUs 0-7 (its
resident set and thread count are its own); the server is SERVERS
aiohttp.web processes on one port (SO_REUSEPORT) on the other CPUs,
answering a chat completion after 200 ms by a timer, or 50 streamed deltas
after 200 ms. Rows (goals):

  invoke   5,000 concurrent calls: wall time (<= 0.4 s); threads during the
           run vs before (no new ones); resident memory per call in flight
           (<= 20 KB); a 1 ms timer on the same loop meanwhile: lateness p99
           (<= 2 ms).
  stream   1,000 concurrent streams of 50 deltas: wall time (<= 0.4 s).
  ready    an awaited call that completes at once
           (MemoryVectorStore.asimilarity_search over 1,000 rows, or
           CompiledGraph.ainvoke of a one-node graph where that twin is
           missing): cost vs its sync call (<= 1.3x); 1,000 gathered: cost
           per call above the sync cost (<= 5 us), beside what gathering
           1,000 futures already done costs asyncio itself (its floor).
  cancel   1,000 calls in flight cancelled (three times over): time until every task is done
           (<= 10 ms); the servers see every connection closed (<= 100 ms);
           resident memory (also once malloc_trim has returned the
           allocator's free memory), threads and open descriptors after vs
           before; beside it, asyncio's own time to finish as many tasks
           cancelled in asyncio.sleep (the loop's floor).
  fanout   a graph of 1,000 Sends to an async def node awaiting
           asyncio.sleep(0.1): ainvoke time (<= 0.2 s), beside the same
           sleeps gathered by plain asyncio.

Every row runs on asyncio's default loop and on uvloop. Each figure is the
median of ROUNDS runs, the sides interleaved (the machine may be shared).
A reference that cannot finish within BOUND seconds is stopped and shown
with how many calls it completed. The servers exit when their standard
input closes, or after LIFETIME seconds in any case.

    python3 bench/asyncio_bench.py [--rounds N] [--rows invoke,stream,...]
                                   [--loops asyncio,uvloop] [--sides ours,aiohttp,openai]

The build directory comes from QV_BUILD_DIR (default "build").
"""

import argparse
import asyncio
import gc
import json
import os
import statistics
import subprocess
import sys
import time
import urllib.request

from benchlib import ROOT, build_dir, rss_bytes, verdict

BENCH_CPUS = set(range(8))
SERVERS = 7
DELAY = 0.2
DELTAS = 50
HOLD = 30.0  # a held call's delay: the cancel row cancels it long before
LIFETIME = 900.0
BOUND = 10.0
CHILD_TIMEOUT = 120.0
N_INVOKE = 5000
N_STREAM = 1000
N_CANCEL = 1000
CANCEL_CYCLES = 3
N_READY = 1000
N_SENDS = 1000
ROWS = ("invoke", "stream", "ready", "cancel", "fanout")
SIDES = ("ours", "aiohttp", "openai")
MESSAGES = [{"role": "user", "content": "hello"}]


# -- the server processes --------------------------------------------------------------

def serve(port: int, cpus: list) -> int:
    """One server process: the chat route on `port` (shared), its own control
    port for the cancel row's counts. Prints both ports, serves until stdin
    closes or LIFETIME passes."""
    if cpus:
        os.sched_setaffinity(0, cpus)
    sys.path.insert(0, str(ROOT / "tests"))
    from aiohttp import web
    from fakes import openai_fake as F

    whole = json.dumps(F.chat_completion(content="canned reply")["json"]).encode()
    events = b"".join(f"data: {e}\n\n".encode()
                      for e in F.chat_stream_events(text=[f"tok{i} " for i in range(DELTAS)]))
    stats = {"held": 0, "lost": [], "arrived": 0, "last_arrival": None}

    async def chat(request):
        body = await request.json()
        stats["arrived"] += 1
        stats["last_arrival"] = time.monotonic()
        stats.setdefault("times", []).append(stats["last_arrival"])
        if body.get("model") == "hold":
            stats["held"] += 1
            try:
                await asyncio.sleep(HOLD)
            except asyncio.CancelledError:  # the client closed the connection
                stats["lost"].append(time.monotonic())
                raise
            finally:
                stats["held"] -= 1
            return web.Response(body=whole, content_type="application/json")
        await asyncio.sleep(DELAY)
        if not body.get("stream"):
            return web.Response(body=whole, content_type="application/json")
        resp = web.StreamResponse(headers={"content-type": "text/event-stream", "cache-control": "no-cache"})
        await resp.prepare(request)
        await resp.write(events)
        await resp.write_eof()
        return resp

    async def control(request):
        if request.path == "/reset":
            stats.update(lost=[], arrived=0, last_arrival=None, times=[])
        return web.json_response({"held": stats["held"], "lost": len(stats["lost"]),
                                  "last_lost": max(stats["lost"], default=None), "arrived": stats["arrived"],
                                  "last_arrival": stats["last_arrival"], "times": stats.get("times", [])})

    async def main():
        app = web.Application()
        app.router.add_post("/v1/chat/completions", chat)
        ctl = web.Application()
        ctl.router.add_get("/stats", control)
        ctl.router.add_get("/reset", control)
        runner = web.AppRunner(app, handler_cancellation=True, access_log=None)
        ctl_runner = web.AppRunner(ctl, access_log=None)
        await runner.setup()
        await ctl_runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", port, reuse_port=True, backlog=8192)
        await site.start()
        ctl_site = web.TCPSite(ctl_runner, "127.0.0.1", 0)
        await ctl_site.start()
        chat_port = site._server.sockets[0].getsockname()[1]
        ctl_port = ctl_site._server.sockets[0].getsockname()[1]
        sys.stdout.write(f"PORT {chat_port} {ctl_port}\n")
        sys.stdout.flush()
        loop = asyncio.get_running_loop()
        eof = loop.run_in_executor(None, sys.stdin.read)
        try:
            await asyncio.wait_for(eof, LIFETIME)
        except asyncio.TimeoutError:
            pass
        await runner.cleanup()
        await ctl_runner.cleanup()

    run_loop(main(), "uvloop")
    os._exit(0)  # the stdin reader thread may still be blocked


def start_servers(count: int) -> tuple:
    others = sorted(set(range(os.cpu_count() or 1)) - BENCH_CPUS)
    cpus = ",".join(map(str, others)) or "-"
    procs, port, controls = [], 0, []
    for _ in range(count):
        p = subprocess.Popen([sys.executable, __file__, "--serve", str(port), cpus],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(p)
        _, chat_port, ctl_port = p.stdout.readline().split()
        port = int(chat_port)
        controls.append(int(ctl_port))
    return procs, port, controls


def stop_servers(procs) -> None:
    for p in procs:
        p.stdin.close()
    for p in procs:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()


def server_stats(controls: list, reset: bool = False) -> dict:
    """The servers' counts summed, their latest times the latest of all."""
    out = {"held": 0, "lost": 0, "arrived": 0, "last_lost": None, "last_arrival": None}
    for port in controls:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/{'reset' if reset else 'stats'}", timeout=5) as r:
            s = json.loads(r.read())
        for k in ("held", "lost", "arrived"):
            out[k] += s[k]
        out.setdefault("times", []).extend(s["times"])
        for k in ("last_lost", "last_arrival"):
            if s[k] is not None:
                out[k] = s[k] if out[k] is None else max(out[k], s[k])
    return out


# -- process figures ----------------------------------------------------------------------

def threads() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def trimmed_rss() -> int:
    """The resident set once glibc has handed its free memory back: what is
    left is held, not merely kept by the allocator's per-thread arenas."""
    import ctypes
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    return rss_bytes()


def run_loop(coro, loop_name: str):
    if loop_name == "uvloop":
        import uvloop
        with asyncio.Runner(loop_factory=uvloop.new_event_loop) as runner:
            return runner.run(coro)
    return asyncio.run(coro)


# -- the three clients ----------------------------------------------------------------------

class Ours:
    def __init__(self, base: str):
        sys.path.insert(0, str(build_dir() / "python"))
        from quorvane.providers import OpenAIChat
        self.llm = OpenAIChat("sk-bench", "m", base_url=base)
        self.hold_llm = OpenAIChat("sk-bench", "hold", base_url=base)

    async def invoke(self, hold: bool = False) -> bool:
        out = await (self.hold_llm if hold else self.llm).ainvoke(MESSAGES)
        return out.get("text") == "canned reply"

    async def stream(self) -> int:
        n = 0
        async for event in self.llm.astream(MESSAGES):
            if event.get("type") == "delta":
                n += 1
        return n

    async def close(self):
        pass


class Aiohttp:
    """One session without a connection limit (the default of 100 would cap
    the concurrency the rows ask for)."""

    def __init__(self, base: str):
        import aiohttp
        self.url = base + "/chat/completions"
        self.session = aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0),
                                             headers={"authorization": "Bearer sk-bench"})

    async def invoke(self, hold: bool = False) -> bool:
        async with self.session.post(self.url, json={"model": "hold" if hold else "m", "messages": MESSAGES}) as r:
            r.raise_for_status()
            reply = json.loads(await r.read())
        return reply["choices"][0]["message"]["content"] == "canned reply"

    async def stream(self) -> int:
        n = 0
        async with self.session.post(self.url, json={"model": "m", "messages": MESSAGES, "stream": True}) as r:
            r.raise_for_status()
            async for raw in r.content:
                line = raw.rstrip(b"\r\n")
                if not line.startswith(b"data: ") or line == b"data: [DONE]":
                    continue
                choices = json.loads(line[6:]).get("choices") or []
                if choices and choices[0].get("delta", {}).get("content"):
                    n += 1
        return n

    async def close(self):
        await self.session.close()


class OpenAISdk:
    """AsyncOpenAI as a user makes it (its own default connection limits)."""

    def __init__(self, base: str):
        from openai import AsyncOpenAI
        self.client = AsyncOpenAI(api_key="sk-bench", base_url=base, max_retries=0)

    async def invoke(self, hold: bool = False) -> bool:
        r = await self.client.chat.completions.create(model="hold" if hold else "m", messages=MESSAGES)
        return r.choices[0].message.content == "canned reply"

    async def stream(self) -> int:
        n = 0
        s = await self.client.chat.completions.create(model="m", messages=MESSAGES, stream=True)
        async for chunk in s:
            if chunk.choices and chunk.choices[0].delta.content:
                n += 1
        return n

    async def close(self):
        await self.client.close()


CLIENTS = {"ours": Ours, "aiohttp": Aiohttp, "openai": OpenAISdk}


# -- the rows (in the child) ------------------------------------------------------------------

async def bounded_gather(coros: list) -> tuple:
    """(seconds, results) of all `coros` at once; stopped after BOUND seconds,
    the unfinished ones then counted as failed."""
    tasks = [asyncio.ensure_future(c) for c in coros]
    t0 = time.perf_counter()
    done, pending = await asyncio.wait(tasks, timeout=BOUND)
    elapsed = time.perf_counter() - t0
    for t in pending:
        t.cancel()
    if pending:
        await asyncio.wait(pending)
    results = [t.result() if t in done and not t.cancelled() and t.exception() is None else None for t in tasks]
    return elapsed, results, len(pending) == 0


def arrivals(controls: list, t0: float) -> dict:
    """When the last request of a row reached a server, from the row's start:
    the part of the wall time spent before the server had them all."""
    s = server_stats(controls)
    ts = sorted(t - t0 for t in s["times"])
    return {"arrived": s["arrived"], "in_p50_ms": ts[len(ts) // 2] * 1e3 if ts else None,
            "last_in_ms": (s["last_arrival"] - t0) * 1e3 if s["last_arrival"] is not None else None}


async def row_invoke(client, controls: list) -> dict:
    await asyncio.gather(*(client.invoke() for _ in range(20)))  # runtime and pools warm
    gc.collect()
    server_stats(controls, reset=True)
    before_threads, before_rss = threads(), rss_bytes()
    peak = {"threads": before_threads, "rss": before_rss}
    late, idle = [], []
    stop = asyncio.Event()

    async def timer(out, until):
        # perf_counter, not loop.time(): uvloop's clock counts whole milliseconds.
        while not until():
            t = time.perf_counter()
            await asyncio.sleep(0.001)
            out.append(time.perf_counter() - t - 0.001)

    # The same timer with nothing else on the loop: the machine's own lateness.
    idle_end = time.monotonic() + 0.5
    await timer(idle, lambda: time.monotonic() > idle_end)

    async def sampler():
        while not stop.is_set():
            peak["threads"] = max(peak["threads"], threads())
            peak["rss"] = max(peak["rss"], rss_bytes())
            await asyncio.sleep(0.02)

    side = [asyncio.ensure_future(timer(late, stop.is_set)), asyncio.ensure_future(sampler())]
    t0 = time.monotonic()
    elapsed, results, finished = await bounded_gather([client.invoke() for _ in range(N_INVOKE)])
    stop.set()
    await asyncio.gather(*side)
    late.sort()
    idle.sort()
    return {"idle_p99_ms": idle[int(len(idle) * 0.99)] * 1e3,"seconds": elapsed, "finished": finished, "ok": sum(1 for r in results if r),
            "threads_before": before_threads, "threads_peak": peak["threads"],
            "kb_per_call": (peak["rss"] - before_rss) / N_INVOKE / 1024,
            "late_p99_ms": late[int(len(late) * 0.99)] * 1e3 if late else None,
            "late_p50_ms": late[len(late) // 2] * 1e3 if late else None, "ticks": len(late),
            **arrivals(controls, t0)}


async def row_stream(client, controls: list) -> dict:
    await asyncio.gather(*(client.stream() for _ in range(10)))
    server_stats(controls, reset=True)
    t0 = time.monotonic()
    elapsed, results, finished = await bounded_gather([client.stream() for _ in range(N_STREAM)])
    return {"seconds": elapsed, "finished": finished, "ok": sum(1 for r in results if r == DELTAS),
            **arrivals(controls, t0)}


async def cancel_once(client, controls: list) -> dict:
    server_stats(controls, reset=True)
    tasks = [asyncio.ensure_future(client.invoke(hold=True)) for _ in range(N_CANCEL)]
    deadline = time.monotonic() + BOUND
    while server_stats(controls)["held"] < N_CANCEL and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    reached = server_stats(controls)["held"]
    t0 = time.monotonic()
    for t in tasks:
        t.cancel()
    await asyncio.wait(tasks)
    done_ms = (time.monotonic() - t0) * 1e3
    deadline = time.monotonic() + 2.0
    while time.monotonic() < deadline:
        s = server_stats(controls)
        if s["held"] == 0:
            break
        await asyncio.sleep(0.01)
    closed_ms = (s["last_lost"] - t0) * 1e3 if s["last_lost"] is not None else None
    del tasks
    await asyncio.sleep(0.3)
    gc.collect()
    return {"in_flight": reached, "done_ms": done_ms, "closed": s["lost"], "still_held": s["held"],
            "closed_ms": closed_ms}


async def asyncio_cancel_floor() -> float:
    """Milliseconds asyncio itself takes to finish N_CANCEL tasks cancelled
    while they await asyncio.sleep one coroutine down (as the clients' calls
    await theirs): what no client can go below on this loop."""
    async def held():
        await asyncio.sleep(HOLD)

    async def call():
        return await held()

    tasks = [asyncio.ensure_future(call()) for _ in range(N_CANCEL)]
    await asyncio.sleep(0.05)
    gc.collect()
    t0 = time.monotonic()
    for t in tasks:
        t.cancel()
    await asyncio.wait(tasks)
    return (time.monotonic() - t0) * 1e3


async def row_cancel(client, controls: list) -> dict:
    """The first of CANCEL_CYCLES cancellations timed; the resident set after
    the first and after the last (growth between them would be a leak)."""
    await asyncio.gather(*(client.invoke() for _ in range(20)))
    floor_ms = await asyncio_cancel_floor()
    gc.collect()
    before = {"rss": rss_bytes(), "threads": threads(), "fds": open_fds()}
    out = await cancel_once(client, controls)
    out["floor_ms"] = floor_ms
    first_rss = rss_bytes()
    for _ in range(CANCEL_CYCLES - 1):
        await cancel_once(client, controls)
    last_rss = rss_bytes()
    out.update({"rss_kb": (first_rss - before["rss"]) / 1024, "rss_last_kb": (last_rss - before["rss"]) / 1024,
                "rss_trimmed_kb": (trimmed_rss() - before["rss"]) / 1024,
                "threads": threads() - before["threads"], "fds": open_fds() - before["fds"]})
    return out


def ready_call():
    """(name, sync call, twin) of a call that completes without waiting."""
    sys.path.insert(0, str(build_dir() / "python"))
    from quorvane.retrieval import MemoryVectorStore
    if hasattr(MemoryVectorStore, "asimilarity_search"):
        import random
        rng = random.Random(7)
        store = MemoryVectorStore()
        rows = [[rng.random() for _ in range(64)] for _ in range(1000)]
        store.add([{"content": str(i), "id": str(i)} for i in range(len(rows))], rows)
        q = rows[0]
        return ("MemoryVectorStore.asimilarity_search (1,000 rows of 64)",
                lambda: store.similarity_search(q, 4), lambda: store.asimilarity_search(q, 4))
    from quorvane.graph import StateGraph
    g = StateGraph()
    g.add_node("a", lambda s: {"x": 1})
    g.set_entry("a")
    graph = g.compile()
    return ("CompiledGraph.ainvoke (one-node graph; no asimilarity_search here)",
            lambda: graph.invoke({}), lambda: graph.ainvoke({}))


async def row_ready() -> dict:
    name, sync, twin = ready_call()
    for _ in range(200):
        sync()
        await twin()

    def per_call(fn, n=2000):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        return (time.perf_counter() - t0) / n

    async def per_await(n=2000):
        t0 = time.perf_counter()
        for _ in range(n):
            await twin()
        return (time.perf_counter() - t0) / n

    async def gathered():
        t0 = time.perf_counter()
        await asyncio.gather(*(twin() for _ in range(N_READY)))
        return (time.perf_counter() - t0) / N_READY

    loop = asyncio.get_running_loop()

    def done_future():
        f = loop.create_future()
        f.set_result(None)
        return f

    async def gathered_done():
        # asyncio's own share: gathering futures that are already done.
        futures = [done_future() for _ in range(N_READY)]
        t0 = time.perf_counter()
        await asyncio.gather(*futures)
        return (time.perf_counter() - t0) / N_READY

    sync_us, await_us, gather_us, floor_us = [], [], [], []
    for _ in range(5):  # interleaved, the best of each
        sync_us.append(per_call(sync) * 1e6)
        await_us.append(await per_await() * 1e6)
        gather_us.append(await gathered() * 1e6)
        floor_us.append(await gathered_done() * 1e6)
    return {"name": name, "sync_us": min(sync_us), "await_us": min(await_us), "gather_us": min(gather_us),
            "gather_floor_us": min(floor_us)}


async def row_fanout(side: str) -> dict:
    async def work(s):
        await asyncio.sleep(0.1)
        return {"done": [s["i"]]}

    if side == "asyncio":
        t0 = time.perf_counter()
        out = await asyncio.gather(*(work({"i": i}) for i in range(N_SENDS)))
        return {"seconds": time.perf_counter() - t0, "ok": len(out)}
    sys.path.insert(0, str(build_dir() / "python"))
    from quorvane.graph import Send, StateGraph
    g = StateGraph(max_parallel=N_SENDS)
    g.add_node("split", lambda s: {"__sends__": [Send("work", {"i": i}) for i in range(N_SENDS)]})
    g.add_node("work", work)
    g.set_entry("split")
    graph = g.compile()
    t0 = time.perf_counter()
    try:
        out = await asyncio.wait_for(graph.ainvoke({"done": []}), BOUND)
    except asyncio.TimeoutError:
        return {"seconds": time.perf_counter() - t0, "ok": 0, "timed_out": True}
    return {"seconds": time.perf_counter() - t0, "ok": len(out.get("done", []))}


def child(row: str, side: str, loop_name: str, port: int, controls: list) -> dict:
    os.sched_setaffinity(0, BENCH_CPUS & set(range(os.cpu_count() or 1)))
    base = f"http://127.0.0.1:{port}/v1"

    async def main():
        if row == "ready":
            return await row_ready()
        if row == "fanout":
            return await row_fanout(side)
        client = CLIENTS[side](base)
        try:
            if row == "invoke":
                return await row_invoke(client, controls)
            if row == "stream":
                return await row_stream(client, controls)
            return await row_cancel(client, controls)
        finally:
            await client.close()

    return run_loop(main(), loop_name)


# -- the report ---------------------------------------------------------------------------

def med(results: list, key: str):
    xs = [r[key] for r in results if r.get(key) is not None]
    return statistics.median(xs) if xs else None


def fmt(x, unit="", digits=2):
    return "-" if x is None else f"{x:.{digits}f}{unit}"


def report(row: str, loop_name: str, by_side: dict) -> None:
    print(f"\n[{row} on {loop_name}] medians of {max(len(v) for v in by_side.values())} runs")
    ours = by_side.get("ours") or by_side.get("graph") or []
    if row in ("invoke", "stream"):
        n = N_INVOKE if row == "invoke" else N_STREAM
        base = med(ours, "seconds")
        for side, rs in by_side.items():
            s = med(rs, "seconds")
            ok = min(r["ok"] for r in rs)
            unfinished = "" if all(r["finished"] for r in rs) else f" (stopped after {BOUND:.0f} s)"
            line = (f"  {side:8s} {fmt(s, ' s', 3)}{unfinished}  ok {ok}/{n}"
                    f"  requests at the server: half by {fmt(med(rs, 'in_p50_ms'), ' ms', 0)},"
                    f" all by {fmt(med(rs, 'last_in_ms'), ' ms', 0)}")
            if row == "invoke":
                line += (f"  threads {rs[0]['threads_before']} -> {max(r['threads_peak'] for r in rs)}"
                         f"  {fmt(med(rs, 'kb_per_call'), ' KB', 1)}/call in flight"
                         f"  1 ms timer late p50 {fmt(med(rs, 'late_p50_ms'), ' ms')} p99 {fmt(med(rs, 'late_p99_ms'), ' ms')}"
                         f" (idle loop p99 {fmt(med(rs, 'idle_p99_ms'), ' ms')})")
            if side != "ours" and s and base:
                line += f"  ratio {s / base:.2f}x ours"
            print(line)
        if ours:
            print(f"  goal wall <= {2 * DELAY:.1f} s: {verdict(base <= 2 * DELAY)}", end="")
            if row == "invoke":
                kb, p99 = med(ours, "kb_per_call"), med(ours, "late_p99_ms")
                grew = max(r["threads_peak"] - r["threads_before"] for r in ours)
                print(f"; threads stay the runtime's own: {verdict(grew == 0)}"
                      f"; <= 20 KB/call: {verdict(kb <= 20)}; timer p99 <= 2 ms: {verdict(p99 <= 2)}")
            else:
                print()
    elif row == "ready":
        r = ours
        name = r[0]["name"]
        s, a, g = med(r, "sync_us"), med(r, "await_us"), med(r, "gather_us")
        print(f"  {name}")
        print(f"  sync call [ref] {s:8.2f} us   awaited one by one {a:8.2f} us ({a / s:.2f}x)   "
              f"1,000 gathered {g:8.2f} us/call (+{g - s:.2f} us)"
              f"   [asyncio's own gather of 1,000 done futures: {med(r, 'gather_floor_us'):.2f} us each]")
        print(f"  goal awaited <= 1.3x sync: {verdict(a <= 1.3 * s)}; gathered <= +5 us: {verdict(g - s <= 5)}")
    elif row == "cancel":
        for side, rs in by_side.items():
            print(f"  {side:8s} in flight {min(r['in_flight'] for r in rs)}  all done in {fmt(med(rs, 'done_ms'), ' ms')}"
                  f"  server saw {min(r['closed'] for r in rs)} closed ({max(r['still_held'] for r in rs)} still open)"
                  f" by {fmt(med(rs, 'closed_ms'), ' ms', 1)}"
                  f"  after vs before: RSS {fmt(med(rs, 'rss_kb'), ' KB', 0)} (after {CANCEL_CYCLES}: {fmt(med(rs, 'rss_last_kb'), ' KB', 0)},"
                  f" then malloc_trim: {fmt(med(rs, 'rss_trimmed_kb'), ' KB', 0)}), threads {max(r['threads'] for r in rs):+d},"
                  f" fds {max(r['fds'] for r in rs):+d}"
                  f"  [asyncio's own cancel of {N_CANCEL} sleeping tasks: {fmt(med(rs, 'floor_ms'), ' ms')}]")
        if ours:
            d, c = med(ours, "done_ms"), med(ours, "closed_ms")
            print(f"  goal done <= 10 ms: {verdict(d <= 10)}; all closed <= 100 ms: "
                  f"{verdict(c is not None and c <= 100 and all(r['still_held'] == 0 for r in ours))}; "
                  f"threads and fds back: {verdict(all(r['threads'] <= 0 and r['fds'] <= 0 for r in ours))}")
    elif row == "fanout":
        g, ref = med(by_side["graph"], "seconds"), med(by_side["asyncio"], "seconds")
        ok = min(r["ok"] for r in by_side["graph"])
        print(f"  CompiledGraph.ainvoke (ours) {g:.3f} s ({ok}/{N_SENDS} sends)   plain asyncio.gather [ref] {ref:.3f} s"
              f"   ratio {g / ref:.2f}x")
        print(f"  goal <= 0.2 s: {verdict(g <= 0.2)}")


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        return serve(int(sys.argv[2]), [] if sys.argv[3] == "-" else [int(c) for c in sys.argv[3].split(",")])
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        _, _, row, side, loop_name, port, controls = sys.argv
        print(json.dumps(child(row, side, loop_name, int(port), [int(c) for c in controls.split(",")])))
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--rows", default=",".join(ROWS))
    ap.add_argument("--loops", default="asyncio,uvloop")
    ap.add_argument("--sides", default=",".join(SIDES))
    ap.add_argument("--servers", type=int, default=SERVERS)
    args = ap.parse_args()
    loops = args.loops.split(",")
    try:
        import uvloop  # noqa: F401
    except ImportError:
        print("uvloop is not installed (pip install uvloop): its rows are skipped")
        loops = [l for l in loops if l != "uvloop"]
    procs, port, controls = start_servers(args.servers)
    print(f"build dir: {build_dir()}; bench CPUs {sorted(BENCH_CPUS)}; {args.servers} aiohttp.web server "
          f"processes on the other CPUs, port {port}")
    try:
        for row in args.rows.split(","):
            sides = {"ready": ["ours"], "fanout": ["graph", "asyncio"]}.get(row, args.sides.split(","))
            for loop_name in loops:
                by_side = {s: [] for s in sides}
                for _ in range(args.rounds):
                    for side in sides:
                        cmd = [sys.executable, __file__, "--child", row, side, loop_name, str(port),
                               ",".join(map(str, controls))]
                        out = subprocess.run(cmd, capture_output=True, text=True, timeout=CHILD_TIMEOUT)
                        if out.returncode != 0:
                            print(f"  {row}/{side}/{loop_name} failed:\n{out.stderr[-2000:]}")
                            continue
                        by_side[side].append(json.loads(out.stdout.strip().splitlines()[-1]))
                by_side = {s: rs for s, rs in by_side.items() if rs}
                if by_side:
                    report(row, loop_name, by_side)
                sys.stdout.flush()
    finally:
        stop_servers(procs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
