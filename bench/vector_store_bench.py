"""Vector-store hot paths, each beside its reference in the same run.

- MemoryVectorStore search over 100k x 384 f32 vectors, k 10, beside NumPy
  with precomputed row norms (matrix @ q, argpartition), with the GB/s
  scanned beside this machine's memcpy rate. Goal: >= 1x NumPy's queries/s
  with the same top-10.
- HnswVectorStore over 100k x 128 clustered vectors (on a 12-d subspace) beside PyPI hnswlib
  (M 16, ef_construction 200, ef 64) and faiss-cpu (HNSW, M 16) when they are
  installed (bench-only; skipped with a message otherwise). Goals: recall@10
  within 0.01 of hnswlib's, build and query time within 1.2x of it, and
  >= 20x the memory store's queries/s at recall@10 >= 0.95.
- MemoryVectorStore.add of 20k x 384 Python float lists: nanoseconds per
  float read, beside a Python sum over the same rows. Goal: <= 3 ns per float.
- PgVectorStore.add of 10k x 384 beside psycopg executemany of the same
  upsert, on the pgvector server the tests use. Goal: >= 1x.

Run with the build directory in QV_BUILD_DIR (default "build"); pick parts
with arguments: memory, floats, hnsw, pgvector (all by default).
"""

import sys
import time

import numpy as np

from benchlib import ROOT, best_round, build_dir, verdict

sys.path.insert(0, str(build_dir() / "python"))
sys.path.insert(0, str(ROOT / "tests" / "py"))

N, DIM, K, QUERIES = 100_000, 384, 10, 20


def bench_memory() -> None:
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


def bench_floats() -> None:
    from quorvane.retrieval import MemoryVectorStore

    n, dim = 20_000, 384
    rows = np.random.default_rng(2).standard_normal((n, dim)).astype(np.float32).tolist()
    docs = [{"content": str(i), "id": str(i)} for i in range(n)]

    def ours_add():
        MemoryVectorStore().add(docs, rows)

    ours = best_round(ours_add, min_rounds=3)
    ref = best_round(lambda: [sum(r) for r in rows], min_rounds=3)
    per = ours / (n * dim) * 1e9
    print(f"MemoryVectorStore.add {n}x{dim} lists: {ours * 1e3:7.1f} ms = {per:.2f} ns per float; "
          f"Python sum over the rows {ref * 1e3:7.1f} ms ({ref / (n * dim) * 1e9:.2f} ns per float) "
          f"[goal <= 3 ns per float: {verdict(per <= 3)}]")


def clustered(rng, n, dim, latent=12, clusters=50):
    """Clusters on a 12-dimensional subspace plus a little noise: data whose
    neighbours an ANN index can find (isotropic noise in 128 dimensions makes
    every point nearly equidistant)."""
    basis = np.random.default_rng(99).standard_normal((latent, dim)).astype(np.float32)
    centres = rng.standard_normal((clusters, latent)).astype(np.float32) * 2
    z = centres[rng.integers(0, clusters, n)] + rng.standard_normal((n, latent)).astype(np.float32)
    return (z @ basis + 0.1 * rng.standard_normal((n, dim))).astype(np.float32)


def recall(found, truth):
    return float(np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found, truth)]))


def bench_hnsw() -> None:
    from quorvane.retrieval import HnswVectorStore, MemoryVectorStore

    n, dim, nq = 100_000, 128, 200
    rng = np.random.default_rng(7)
    data = clustered(rng, n, dim)
    queries = clustered(rng, nq, dim)
    unit = data / np.linalg.norm(data, axis=1, keepdims=True)
    qunit = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    truth = [np.argsort(-(unit @ q))[:K] for q in qunit]
    rows, qlists = data.tolist(), queries.tolist()
    docs = [{"content": str(i), "id": str(i)} for i in range(n)]

    store = HnswVectorStore(ef_search=64, ef_construction=200)
    store.add(docs, rows)
    t0 = time.perf_counter()
    store.similarity_search(qlists[0], K)  # the first search builds the index
    our_build = time.perf_counter() - t0
    our_found = [[int(h["id"]) for h in store.similarity_search(q, K)] for q in qlists]
    our_q = best_round(lambda: [store.similarity_search(q, K) for q in qlists]) / nq
    our_recall = recall(our_found, truth)
    print(f"HnswVectorStore:  build {our_build:6.2f}s  {1 / our_q:9.0f} queries/s  recall@10 {our_recall:.3f}")

    mem = MemoryVectorStore()
    mem.add(docs, rows)
    mem_q = best_round(lambda: [mem.similarity_search(q, K) for q in qlists[:10]], min_rounds=1) / 10
    print(f"MemoryVectorStore (same data):        {1 / mem_q:9.0f} queries/s")
    speedup = mem_q / our_q
    print(f"HNSW vs memory store: {speedup:.1f}x at recall {our_recall:.3f} "
          f"[goal >= 20x at >= 0.95: {verdict(speedup >= 20 and our_recall >= 0.95)}]")

    try:
        import hnswlib
    except ImportError:
        print("hnswlib: skipped (bench-only reference, not installed: pip install hnswlib)")
    else:
        index = hnswlib.Index(space="cosine", dim=dim)
        t0 = time.perf_counter()
        index.init_index(max_elements=n, M=16, ef_construction=200, random_seed=1)
        index.add_items(data, np.arange(n))
        ref_build = time.perf_counter() - t0
        index.set_ef(64)
        ref_found = [index.knn_query(q, k=K)[0][0].tolist() for q in queries]
        ref_q = best_round(lambda: [index.knn_query(q, k=K) for q in queries]) / nq
        ref_recall = recall(ref_found, truth)
        print(f"hnswlib:          build {ref_build:6.2f}s  {1 / ref_q:9.0f} queries/s  recall@10 {ref_recall:.3f}")
        print(f"vs hnswlib: recall {our_recall - ref_recall:+.3f} [goal within 0.01: "
              f"{verdict(our_recall >= ref_recall - 0.01)}], build {our_build / ref_build:.2f}x "
              f"[goal <= 1.2x: {verdict(our_build <= 1.2 * ref_build)}], query {our_q / ref_q:.2f}x "
              f"[goal <= 1.2x: {verdict(our_q <= 1.2 * ref_q)}]")
    try:
        import faiss
    except ImportError:
        print("faiss-cpu: skipped (bench-only reference, not installed: pip install faiss-cpu)")
    else:
        index = faiss.IndexHNSWFlat(dim, 16, faiss.METRIC_INNER_PRODUCT)
        index.hnsw.efConstruction = 200
        t0 = time.perf_counter()
        index.add(np.ascontiguousarray(unit))
        f_build = time.perf_counter() - t0
        index.hnsw.efSearch = 64
        f_found = [index.search(q[None, :], K)[1][0].tolist() for q in qunit]
        f_q = best_round(lambda: [index.search(q[None, :], K) for q in qunit]) / nq
        print(f"faiss HNSW:       build {f_build:6.2f}s  {1 / f_q:9.0f} queries/s  "
              f"recall@10 {recall(f_found, truth):.3f}")


def bench_pgvector() -> None:
    try:
        import psycopg
        from fixtures.pgvector import pgvector_server
    except ImportError as e:
        print(f"pgvector: skipped ({e})")
        return
    from quorvane.retrieval import PgVectorStore

    n, dim = 10_000, 384
    rng = np.random.default_rng(3)
    rows = rng.standard_normal((n, dim)).astype(np.float32).tolist()
    docs = [{"content": f"chunk {i}", "id": f"d{i}", "metadata": {"n": str(i)}} for i in range(n)]
    upsert = ("INSERT INTO {} (id, content, metadata, embedding) VALUES (%s, %s, %s::jsonb, %s::vector) "
              "ON CONFLICT (id) DO UPDATE SET content = EXCLUDED.content, metadata = EXCLUDED.metadata, "
              "embedding = EXCLUDED.embedding")
    with pgvector_server() as pg:
        store = PgVectorStore.connect(pg.dsn(), "ours", dim)
        PgVectorStore.connect(pg.dsn(), "ref", dim)
        t0 = time.perf_counter()
        store.add(docs, rows)
        ours = time.perf_counter() - t0
        import json

        # Both sides start from the same Python lists: the reference's row
        # texts are built inside its timing, as ours are inside add().
        t0 = time.perf_counter()
        params = [(d["id"], d["content"], json.dumps(d["metadata"]), "[" + ",".join(map(repr, r)) + "]")
                  for d, r in zip(docs, rows)]
        t1 = time.perf_counter()
        with psycopg.connect(pg.dsn()) as c:
            with c.cursor() as cur:
                cur.executemany(upsert.format("ref"), params)
        ref = time.perf_counter() - t0
        ref_send = time.perf_counter() - t1
        counts = pg.psql("SELECT (SELECT count(*) FROM ours) || ' ' || (SELECT count(*) FROM ref)").strip()
    print(f"PgVectorStore.add {n}x{dim}: ours {n / ours:,.0f} rows/s, psycopg executemany {n / ref:,.0f} rows/s "
          f"({n / ref_send:,.0f} rows/s counting only executemany, {ref_send / ours:.2f}x), "
          f"{ref / ours:.2f}x [goal >= 1x: {verdict(ref >= ours)}] rows {counts}")


def main() -> None:
    parts = sys.argv[1:] or ["memory", "floats", "hnsw", "pgvector"]
    for part in parts:
        {"memory": bench_memory, "floats": bench_floats, "hnsw": bench_hnsw, "pgvector": bench_pgvector}[part]()


if __name__ == "__main__":
    sys.exit(main())
