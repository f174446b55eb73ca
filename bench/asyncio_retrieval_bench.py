"""Awaited vector-store searches beside their sync calls, in one run.

MemoryVectorStore over 1,000 rows of 64 floats, k=4:
  (a) one search at a time: `await store.asimilarity_search(q)` beside
      `store.similarity_search(q)`. Goal: at most 1.3x the sync call.
  (b) 1,000 searches gathered on one loop: the cost per call above the sync
      call's. Goal: at most 5 us a call. Beside it the workaround without a
      twin: the same 1,000 gathered through `asyncio.to_thread`.
  (c) HnswVectorStore (answered on the caller's thread when the index is
      fresh): awaited beside sync, one at a time.

Medians of interleaved rounds. The build directory comes from QV_BUILD_DIR.
"""

import asyncio
import random
import statistics
import sys
import time

from benchlib import build_dir

sys.path.insert(0, str(build_dir() / "python"))

from quorvane.retrieval import HnswVectorStore, MemoryVectorStore  # noqa: E402

ROWS, DIM, CALLS, ROUNDS = 1000, 64, 1000, 7


def stocked(store):
    rng = random.Random(7)
    rows = [[rng.uniform(-1, 1) for _ in range(DIM)] for _ in range(ROWS)]
    store.add([{"content": f"doc {i}", "id": f"d{i}"} for i in range(ROWS)], rows)
    return store


def queries():
    rng = random.Random(11)
    return [[rng.uniform(-1, 1) for _ in range(DIM)] for _ in range(CALLS)]


def per_call_us(fn, qs):
    t0 = time.perf_counter()
    fn(qs)
    return (time.perf_counter() - t0) / len(qs) * 1e6


def sync_loop(store):
    def run(qs):
        for q in qs:
            store.similarity_search(q, k=4)
    return run


def awaited_one_by_one(store):
    def run(qs):
        async def main():
            for q in qs:
                await store.asimilarity_search(q, k=4)
        asyncio.run(main())
    return run


def awaited_gathered(store):
    def run(qs):
        async def main():
            await asyncio.gather(*(store.asimilarity_search(q, k=4) for q in qs))
        asyncio.run(main())
    return run


def to_thread_gathered(store):
    def run(qs):
        async def main():
            await asyncio.gather(*(asyncio.to_thread(store.similarity_search, q, k=4) for q in qs))
        asyncio.run(main())
    return run


def medians(rows, qs):
    samples = {name: [] for name in rows}
    for _ in range(ROUNDS):
        for name, fn in rows.items():
            samples[name].append(per_call_us(fn, qs))
    return {name: statistics.median(v) for name, v in samples.items()}


def verdict(ok):
    return "MET" if ok else "MISSED"


def main():
    qs = queries()
    memory = stocked(MemoryVectorStore())
    # Warm the runtime, the loop's bridge and the caches once.
    for fn in (sync_loop(memory), awaited_one_by_one(memory), awaited_gathered(memory)):
        fn(qs[:50])
    m = medians({"sync": sync_loop(memory), "awaited": awaited_one_by_one(memory),
                 "gathered": awaited_gathered(memory), "to_thread": to_thread_gathered(memory)}, qs)
    ratio = m["awaited"] / m["sync"]
    print(f"(a) MemoryVectorStore 1k rows  sync {m['sync']:7.2f} us   awaited {m['awaited']:7.2f} us   "
          f"ratio {ratio:.2f}x  goal <=1.3x  {verdict(ratio <= 1.3)}")
    above = m["gathered"] - m["sync"]
    print(f"(b) 1,000 gathered              {m['gathered']:7.2f} us a call, {above:+.2f} us above sync   "
          f"goal <=5 us  {verdict(above <= 5)}   asyncio.to_thread {m['to_thread']:7.2f} us a call")
    hnsw = stocked(HnswVectorStore())
    sync_loop(hnsw)(qs[:10])  # builds the index
    h = medians({"sync": sync_loop(hnsw), "awaited": awaited_one_by_one(hnsw)}, qs)
    hr = h["awaited"] / h["sync"]
    print(f"(c) HnswVectorStore 1k rows    sync {h['sync']:7.2f} us   awaited {h['awaited']:7.2f} us   "
          f"ratio {hr:.2f}x  goal <=1.3x  {verdict(hr <= 1.3)}")


if __name__ == "__main__":
    main()
