"""1,000,000 call events sent from 8 threads through a callback dispatcher
into a CostTracker (native program bench_observability), beside a
queue.Queue fed by 8 Python threads and a Python consumer doing the same
sums. Goal: >= 30x the reference's events per second.

The build directory comes from QV_BUILD_DIR (default "build").
"""

import json
import queue
import subprocess
import threading
import time

from benchlib import build_dir, verdict

EVENTS = 1_000_000
THREADS = 8
GOAL = 30.0


def reference():
    q = queue.Queue()
    price = (0.15, 0.6)
    per = EVENTS // THREADS
    totals = {"calls": 0, "usd": 0.0}

    def produce():
        for _ in range(per):
            q.put(("gpt-4o-mini", 100, 50))

    def consume():
        for _ in range(per * THREADS):
            model, p, c = q.get()
            totals["calls"] += 1
            totals["usd"] += p / 1e6 * price[0] + c / 1e6 * price[1]

    t0 = time.perf_counter()
    consumer = threading.Thread(target=consume)
    consumer.start()
    producers = [threading.Thread(target=produce) for _ in range(THREADS)]
    for t in producers:
        t.start()
    for t in producers:
        t.join()
    consumer.join()
    return per * THREADS / (time.perf_counter() - t0), totals


def main() -> None:
    out = subprocess.run([str(build_dir() / "bench" / "bench_observability"), "events", str(THREADS), str(EVENTS)],
                         check=True, capture_output=True, text=True)
    r = json.loads(out.stdout)
    ours = r["events"] / r["seconds"]
    ref, totals = reference()
    ratio = ours / ref
    print(f"{EVENTS} call events from {THREADS} threads into a cost tracker: ours {ours:,.0f} events/s, "
          f"queue.Queue + Python consumer {ref:,.0f} events/s -> {ratio:.1f}x (goal >= {GOAL}x: "
          f"{verdict(ratio >= GOAL)}); calls {r['calls']} vs {totals['calls']}")


if __name__ == "__main__":
    main()
