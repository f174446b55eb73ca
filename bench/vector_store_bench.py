"""MemoryVectorStore search over 100k x 384 f32 vectors, k 10, beside NumPy
with precomputed row norms (matrix @ q, argpartition) in the same run, with
the GB/s scanned beside this machine's memcpy rate. Goal: >= 1x NumPy's
queries/s with the same top-10.

Run with PYTHONPATH pointing at the built module (build/python).
"""

import sys
import time

import numpy as np

from benchlib import best_round, verdict

N, DIM, K, QUERIES = 100_000, 384, 10, 20


def main() -> None:
    from quorvane.retrieval import MemoryVectorStore

    rng = np.random.default_rng(1)
    matrix = rng.standard_normal((N, DIM)).astype(np.float32)
    queries = rng.standard_normal((QUERIES, DIM)).astype(np.float32)
    store = MemoryVectorStore()
    store.add([{"content": str(i), "id": str(i)} for i in range(N)], matrix.tolist())
    norms = np.linalg.norm(matrix, axis=1)
    qlists = [q.tolist() for q in queries]

    def numpy_top(q):
        scores = matrix @ q / (norms * np.linalg.norm(q))
        part = np.argpartition(-scores, K)[:K]
        return part[np.argsort(-scores[part])]

    same = all(
        [int(h["id"]) for h in store.similarity_search(ql, K)] == list(numpy_top(q)) for q, ql in zip(queries, qlists)
    )
    ours = best_round(lambda: [store.similarity_search(ql, K) for ql in qlists]) / QUERIES
    ref = best_round(lambda: [numpy_top(q) for q in queries]) / QUERIES
    buf = np.empty_like(matrix)
    copy = best_round(lambda: np.copyto(buf, matrix))
    gb = matrix.nbytes / 1e9
    print(f"MemoryVectorStore: {1 / ours:9.1f} queries/s  {gb / ours:6.2f} GB/s scanned")
    print(f"NumPy reference:   {1 / ref:9.1f} queries/s  {gb / ref:6.2f} GB/s scanned")
    print(f"memcpy:            {2 * gb / copy:6.2f} GB/s (read + write)")
    print(f"same top-{K}: {same}; ratio {ref / ours:.2f}x -> {verdict(same and ours <= ref)}")


if __name__ == "__main__":
    sys.exit(main())
