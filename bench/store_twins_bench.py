"""Awaited key-value store calls beside their sync calls, in one run.

InMemoryStore answers at once: `await store.aget(...)` against `store.get(...)`
(goal: at most 1.3x), and 1,000 `aget`s gathered against 1,000 sync gets
(goal: at most 5 us a call above the sync cost). SqliteStore waits for a
file: 1,000 `aget`s gathered against the same 1,000 gets through
`asyncio.to_thread` (what an asyncio program does without the twins) and
against the sync loop.

The build directory comes from QV_BUILD_DIR (default "build").
"""

import asyncio
import statistics
import sys
import tempfile
import time
from pathlib import Path

from benchlib import build_dir, verdict

N = 1000
ROUNDS = 15


def median_of(fn, rounds=ROUNDS):
    out = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t0)
    return statistics.median(out)


def main() -> None:
    build = build_dir()
    sys.path.insert(0, str(build / "python"))
    print(f"build dir: {build}")
    from quorvane.store import InMemoryStore, SqliteStore

    ns = ("users", "42")
    mem = InMemoryStore()
    for i in range(N):
        mem.put(ns, f"k{i}", {"i": i, "text": "x" * 40})
    keys = [f"k{i}" for i in range(N)]

    def sync_loop(store):
        get = store.get
        for k in keys:
            get(ns, k)

    def one_by_one(store):
        async def run():
            aget = store.aget
            for k in keys:
                await aget(ns, k)
        return run

    def gathered(store):
        async def run():
            aget = store.aget
            await asyncio.gather(*(aget(ns, k) for k in keys))
        return run

    def through_threads(store):
        async def run():
            get = store.get
            await asyncio.gather(*(asyncio.to_thread(get, ns, k) for k in keys))
        return run

    loop = asyncio.new_event_loop()
    try:
        # Interleaved, so both sides see the same machine.
        rows = {"sync": [], "awaited": [], "gathered": []}
        for _ in range(ROUNDS):
            rows["sync"].append(median_of(lambda: sync_loop(mem), 1))
            rows["awaited"].append(median_of(lambda: loop.run_until_complete(one_by_one(mem)()), 1))
            rows["gathered"].append(median_of(lambda: loop.run_until_complete(gathered(mem)()), 1))
        sync_us = statistics.median(rows["sync"]) / N * 1e6
        awaited_us = statistics.median(rows["awaited"]) / N * 1e6
        gathered_us = statistics.median(rows["gathered"]) / N * 1e6
        print(f"InMemoryStore.get, {N} keys (per call)")
        print(f"  sync get            {sync_us:8.2f} us")
        print(f"  await aget          {awaited_us:8.2f} us   ratio {awaited_us / sync_us:.2f}x  "
              f"goal <= 1.3x: {verdict(awaited_us <= 1.3 * sync_us)}")
        print(f"  gather 1,000 aget   {gathered_us:8.2f} us   above sync {gathered_us - sync_us:+.2f} us  "
              f"goal <= +5 us: {verdict(gathered_us - sync_us <= 5)}")

        with tempfile.TemporaryDirectory() as tmp:
            file_store = SqliteStore.open(str(Path(tmp) / "s.db"))
            for i in range(N):
                file_store.put(ns, f"k{i}", {"i": i, "text": "x" * 40})
            rows = {"sync": [], "gathered": [], "to_thread": []}
            for _ in range(5):
                rows["sync"].append(median_of(lambda: sync_loop(file_store), 1))
                rows["gathered"].append(median_of(lambda: loop.run_until_complete(gathered(file_store)()), 1))
                rows["to_thread"].append(median_of(lambda: loop.run_until_complete(through_threads(file_store)()), 1))
            print(f"SqliteStore.get, {N} keys gathered (whole batch)")
            for name, label in (("sync", "sync loop"), ("gathered", "gather aget"), ("to_thread", "gather to_thread(get)")):
                print(f"  {label:22s} {statistics.median(rows[name]) * 1e3:8.2f} ms")
    finally:
        loop.close()


if __name__ == "__main__":
    main()
