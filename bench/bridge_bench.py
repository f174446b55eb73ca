"""Cost of one trip through the bridge: quorvane_probe.noop_block_on()
releases the interpreter lock, runs a trivial operation on the shared
runtime, waits for it and takes the lock back. Beside a plain Python
function call, timed the same way in the same run.
Goal: median < 10 us per call.

Then one call whose operation awaits an empty blocking job
(noop_blocking: the waiting thread runs the job itself), beside the same
job handed to the blocking pool (noop_blocking_on_pool: two cross-thread
wakes) and the bare bridge above. Goal: median <= 2 us per call.

The build directory comes from QV_BUILD_DIR (default "build").
"""

import statistics
import sys
import time
from benchlib import build_dir


def per_call_ns(fn, samples: int) -> list:
    """Each call timed on its own (the clock read is included in both rows)."""
    clock = time.perf_counter_ns
    out = []
    for _ in range(samples):
        t0 = clock()
        fn()
        out.append(clock() - t0)
    return out


def plain():
    return 1


def main() -> None:
    build = build_dir()
    sys.path.insert(0, str(build / "python"))
    print(f"build dir: {build}")
    try:
        import quorvane_probe
    except ImportError as e:
        print(f"quorvane_probe not importable from {build / 'python'} ({e}); build target quorvane_probe")
        sys.exit(1)

    fn = quorvane_probe.noop_block_on
    for _ in range(2000):  # runtime built, threads warm
        fn()
    samples = 50_000
    ours = per_call_ns(fn, samples)
    ref = per_call_ns(plain, samples)

    t0 = time.perf_counter()
    for _ in range(samples):
        fn()
    mean_us = (time.perf_counter() - t0) / samples * 1e6

    def q(xs, p):
        return sorted(xs)[int(len(xs) * p)] / 1e3

    med, ref_med = statistics.median(ours) / 1e3, statistics.median(ref) / 1e3
    print(f"{samples} calls each, per-call timing")
    print(f"  noop_block_on (ours)     median {med:8.2f} us   p90 {q(ours, 0.9):8.2f} us   "
          f"p99 {q(ours, 0.99):8.2f} us   mean in a loop {mean_us:.2f} us")
    print(f"  plain Python call [ref]  median {ref_med:8.3f} us   p90 {q(ref, 0.9):8.3f} us")
    print(f"  ratio                    {med / ref_med:8.1f}x a plain call")
    print(f"  goal median < 10 us: {'MET' if med < 10 else 'MISSED'}")

    rows = []
    for name in ("noop_blocking", "noop_blocking_on_pool"):
        f = getattr(quorvane_probe, name)
        for _ in range(2000):
            f()
        rows.append((name, statistics.median(per_call_ns(f, samples)) / 1e3))
    print("empty blocking job awaited by the operation")
    for name, m in rows:
        print(f"  {name:24s} median {m:8.2f} us   (+{m - med:5.2f} us over the bare bridge)")
    here, pool = rows[0][1], rows[1][1]
    print(f"  pool hop / on the waiting thread  {pool / here:5.1f}x")
    print(f"  goal median <= 2 us: {'MET' if here <= 2 else 'MISSED'}")


if __name__ == "__main__":
    main()
