"""SemanticStore.search over 10,000 items of 384 dimensions beside NumPy over
the same stored lists (cosine of the first n components, top 10), and a
prefix InMemoryStore.search over 1% of 100,000 items beside a Python
comprehension over a dict of the same items, in the same run.
Goals: >= 2x NumPy with the same top 10; >= 10x the comprehension.
"""

import random
import time

import numpy as np

from quorvane.embeddings import FunctionEmbeddings
from quorvane.store import InMemoryStore, SemanticStore

ITEMS, DIMS, K = 10_000, 384, 10


def best(fn, repeat=5):
    times, out = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def main():
    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((ITEMS, DIMS)).astype(np.float32)
    query = rng.standard_normal(DIMS).astype(np.float32)
    table = {f"t{i}": vectors[i].tolist() for i in range(ITEMS)}
    table["query"] = query.tolist()
    base = InMemoryStore()
    memory = SemanticStore(base, FunctionEmbeddings(lambda texts: [table[t] for t in texts], DIMS))
    for i in range(ITEMS):
        memory.put(("bench",), f"k{i}", f"t{i}")

    def ours():
        return [h["key"] for h in memory.search(("bench",), "query", k=K)]

    def reference():
        # The same work from the stored lists: fetch them, stack, score, pick.
        items = base.search(("bench",), limit=ITEMS)
        m = np.asarray([item["value"]["_emb"] for item in items], dtype=np.float32)
        scores = (m @ query) / (np.linalg.norm(m, axis=1) * np.linalg.norm(query))
        return [items[i]["key"] for i in np.argsort(-scores, kind="stable")[:K]]

    t_ours, got = best(ours)
    t_ref, want = best(reference, repeat=2)
    print(f"SemanticStore.search {ITEMS}x{DIMS} top {K}: ours {t_ours * 1e3:.1f} ms, NumPy over the stored lists "
          f"{t_ref * 1e3:.1f} ms -> {t_ref / t_ours:.1f}x (goal >= 2x: {'MET' if t_ref / t_ours >= 2 else 'MISSED'}); "
          f"same top {K}: {got == want}")

    store = InMemoryStore()
    plain = {}
    r = random.Random(3)
    for i in range(100_000):
        ns = ("hot",) if i % 100 == 0 else ("cold", str(i % 37))
        value = {"n": i, "tag": r.choice("abc")}
        store.put(ns, f"k{i}", value)
        plain[(ns, f"k{i}")] = value
    t_ours, got = best(lambda: store.search(("hot",), limit=100_000))
    t_ref, want = best(lambda: [v for (ns, k), v in plain.items() if ns[:1] == ("hot",)])
    print(f"InMemoryStore.search of 1% of 100,000 items: ours {t_ours * 1e3:.2f} ms, comprehension "
          f"{t_ref * 1e3:.2f} ms -> {t_ref / t_ours:.1f}x (goal >= 10x: {'MET' if t_ref / t_ours >= 10 else 'MISSED'}); "
          f"{len(got)} vs {len(want)} items")


if __name__ == "__main__":
    main()
