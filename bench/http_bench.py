"""1,000 concurrent JSON POSTs to a loopback server: the native client
(bench_http client: http::Client::send in a TaskSet under rt::block_on)
beside Python's aiohttp client doing the same bursts in the same run.
Goal: >= 2x aiohttp's throughput, with flat memory (RSS per burst, peak).

Server: bench_http serve, a minimal HTTP/1.1 keep-alive responder on Asio
(2 threads) answering a fixed 240-byte JSON reply. Its CPU use is printed
for each client's run to show that it is not the bottleneck.

Each burst is 1,000 POSTs started at once and awaited together; the first
burst opens the connections, later bursts reuse them (steady state: the
median burst after the first). The two clients run alternately, twice each,
and each keeps its best pass, so a load change on the machine hits both.

The build directory comes from QV_BUILD_DIR (default "build").
"""

import asyncio
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from benchlib import build_dir

CONCURRENCY, BODY_BYTES = 1000, 512
NATIVE_ROUNDS, REF_ROUNDS, PASSES = 40, 20, 2


def rss_kb() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * (os.sysconf("SC_PAGESIZE") // 1024)


def request_body(size: int) -> bytes:
    head = '{"model":"bench","messages":[{"role":"user","content":"'
    tail = '"}]}'
    return (head + "x" * max(0, size - 4 - len(head)) + tail).encode()


async def aiohttp_bursts(port: int, concurrency: int, rounds: int, body_bytes: int) -> dict:
    import aiohttp

    url = f"http://127.0.0.1:{port}/v1/chat/completions"
    body = request_body(body_bytes)
    headers = {"content-type": "application/json"}
    times, oks, rss = [], [], []
    start_rss = rss_kb()
    # No connection cap, like the native client: every request may have its own.
    connector = aiohttp.TCPConnector(limit=0)
    timeout = aiohttp.ClientTimeout(total=30)
    async with aiohttp.ClientSession(connector=connector, timeout=timeout) as session:

        async def one() -> int:
            async with session.post(url, data=body, headers=headers) as r:
                await r.read()
                return r.status

        for _ in range(rounds):
            t0 = time.perf_counter()
            statuses = await asyncio.gather(*(one() for _ in range(concurrency)), return_exceptions=True)
            times.append(time.perf_counter() - t0)
            oks.append(sum(1 for s in statuses if s == 200))
            rss.append(rss_kb())
    return {"times": times, "ok": oks, "rss_kb": rss, "rss_start_kb": start_rss,
            "peak_rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_client(cmd: list, server_pid: int) -> tuple:
    c0, t0 = cpu_seconds(server_pid), time.perf_counter()
    u0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    wall, cpu = time.perf_counter() - t0, cpu_seconds(server_pid) - c0
    u1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip()[-500:])
    r = json.loads(out.stdout.strip().splitlines()[-1])
    # The server is not waited for yet, so the children's totals move by this client alone.
    r["cpu_s"] = (u1.ru_utime - u0.ru_utime) + (u1.ru_stime - u0.ru_stime)
    r["csw"] = (u1.ru_nvcsw - u0.ru_nvcsw) + (u1.ru_nivcsw - u0.ru_nivcsw)
    return r, cpu / wall


def steady_rate(r: dict) -> float:
    return CONCURRENCY / statistics.median(r["times"][1:])


def summary(name: str, r: dict, server_load: float) -> float:
    times = r["times"]
    cold = CONCURRENCY / times[0]
    steady = steady_rate(r)
    print(f"  {name:28s} cold {cold:9.0f} req/s   steady {steady:9.0f} req/s   "
          f"ok {min(r['ok'])}/{CONCURRENCY} per burst")
    rss = r["rss_kb"]
    peak = max(r["peak_rss_kb"], max(rss))
    marks = ", ".join(f"burst {i} {rss[i - 1] / 1024:.1f}" for i in sorted({1, 10, 20, len(rss)}) if i <= len(rss))
    print(f"  {'':28s} RSS MB: start {r['rss_start_kb'] / 1024:.1f}, {marks}, peak {peak / 1024:.1f}")
    n = CONCURRENCY * len(times)
    print(f"  {'':28s} client CPU {r['cpu_s'] / n * 1e6:.0f} us/request, "
          f"{r['csw'] / n:.1f} context switches/request; server busy {server_load:.2f} of 2 cores")
    return steady


def main() -> None:
    if len(sys.argv) == 6 and sys.argv[1] == "--aiohttp-client":
        port, conc, rounds, body = map(int, sys.argv[2:])
        print(json.dumps(asyncio.run(aiohttp_bursts(port, conc, rounds, body))))
        return

    build = build_dir()
    print(f"build dir: {build}")
    exe = build / "bench" / "bench_http"
    if not exe.exists():
        print(f"{exe} missing; build target bench_http")
        sys.exit(1)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4 * CONCURRENCY:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8 * CONCURRENCY), hard))

    server = subprocess.Popen([str(exe), "serve", "2"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        print(f"{CONCURRENCY} concurrent POSTs of {BODY_BYTES} B per burst; bursts: native {NATIVE_ROUNDS}, "
              f"aiohttp {REF_ROUNDS}; best of {PASSES} alternating passes; loopback server port {port}")
        try:
            import aiohttp  # noqa: F401
            have_ref = True
        except ImportError:
            have_ref = False
        best_native = best_ref = None
        for _ in range(PASSES):
            args = [str(port), str(CONCURRENCY), str(NATIVE_ROUNDS), str(BODY_BYTES)]
            r = run_client([str(exe), "client", *args], server.pid)
            if best_native is None or steady_rate(r[0]) > steady_rate(best_native[0]):
                best_native = r
            if have_ref:
                args = [str(port), str(CONCURRENCY), str(REF_ROUNDS), str(BODY_BYTES)]
                r = run_client([sys.executable, __file__, "--aiohttp-client", *args], server.pid)
                if best_ref is None or steady_rate(r[0]) > steady_rate(best_ref[0]):
                    best_ref = r
        ours = summary("native http::Client (ours)", *best_native)
        if not have_ref:
            print("  reference missing: aiohttp is not installed (pip install aiohttp); no ratio")
            return
        theirs = summary("aiohttp ClientSession [ref]", *best_ref)
        ratio = ours / theirs
        print(f"  steady-state ratio {ratio:.2f}x   goal >= 2x: {'MET' if ratio >= 2 else 'MISSED'}")
        rss = best_native[0]["rss_kb"]
        mid = len(rss) // 2
        late = (rss[-1] - rss[mid - 1]) / 1024
        per_k = late * 1024 / ((len(rss) - mid) * CONCURRENCY / 1000)
        print(f"  native RSS change over bursts {mid}-{len(rss)}: {late:+.1f} MB ({per_k:+.0f} KB per 1000 requests)"
              f" -> {'flat' if abs(late) < 3 else 'NOT flat'}")
    except RuntimeError as e:
        print(f"  a client failed: {e}")
        sys.exit(1)
    finally:
        server.stdin.close()
        server.wait(timeout=10)


if __name__ == "__main__":
    main()
