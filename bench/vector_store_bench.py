"""Vector-store hot paths, each beside its reference in the same run.

- MemoryVectorStore search over 100k x 384 f32 vectors, k 10, beside NumPy
  with precomputed row norms (matrix @ q / norms, argpartition) and NumPy on
  rows divided by their norms once, outside the timing (matrix @ q,
  argpartition), with the GB/s scanned beside this machine's memcpy rate.
  Goal: >= 1x NumPy pre-normalised's queries/s with the same top-10.
- HnswVectorStore over 100k x 128 vectors, clustered (on a 12-d subspace)
  and Gaussian, beside PyPI hnswlib (M 16, ef_construction 200, 8 build
  threads) and faiss-cpu (HNSW, M 16), both installed by scripts/setup.sh.
  Goals: queries at least as fast as hnswlib's knn_query at ef 64 and at
  matched recall@10 (0.9, 0.95, 0.99, interpolated over an ef grid), build
  within 1.05x of hnswlib's time, and a per-call floor (1k x 128 and
  1k x 384, ef 16, k 10) within 1.3x of hnswlib's; one query a call on
  30k x 128 rows at ef 64, clustered (as above) and in tight isotropic
  clusters, at least as fast as hnswlib's.
- HNSW on real sentence embeddings (bench/real_sentences.py makes them once
  from Debian documentation packages and caches them outside the repo, or
  prints "skipped: ..."): minilm, 100k x 384 (Xenova/all-MiniLM-L6-v2,
  symmetric); e5, 80k x 384 (intfloat/e5-small-v2, asymmetric: rows as
  "passage: ", queries as "query: ", L2-normalised); mpnet, 50k x 768
  (sentence-transformers/all-mpnet-base-v2). 1,000 held-out queries, k 10,
  truth from an exact cosine scan; every build on 8 threads.
  Natively (bench_hnsw, a fresh graph per side and repetition): ours beside
  hnswlib's index from the same header over an ef grid of 10 to 256 (512
  on e5).
  Goals: at least 1.3x hnswlib's queries/s at equal recall@10 (0.90 to
  0.995, interpolated), recall at each ef no lower than hnswlib's minus
  0.002, and a build at least 1.3x faster.
  Through HnswVectorStore, one query a call from Python, beside hnswlib
  (M 16, ef_construction 200), faiss HNSW (M 16), usearch (connectivity 16,
  expansion_add 200, its default bf16 rows) over the same ef grid, and
  ScaNN (2 sqrt(n) leaves trained on every row, anisotropic 2-d AH, reorder
  100; swept over 1-30% of the leaves searched times 20-200 candidates
  rescored, one search thread), all timed interleaved in each repetition
  on the process's CPU clock.
  Each point of ours is printed with its recall beside each reference's
  Pareto front interpolated at that recall. Goals: every point of ours at
  recall 0.80-0.97 at least 1.3x ScaNN's queries/s there; at least 1.3x
  hnswlib's along the whole curve; a build at least 1.3x faster than
  hnswlib's; recall at ef 64 (our default) no lower than hnswlib's at ef 64
  minus 0.002. Memory: the minilm rows in a store with default settings
  beside hnswlib's index (M 16), each in a fresh process, the growth of its
  resident set from the rows loaded to the index built and searched (ours
  after add alone too), ours with the caller's ids (UUID strings) and with
  generated ones, at 384 floats and at 1,536 (four rows side by side).
  Goal: ours at most 1.3x hnswlib's.
- Near-duplicate clusters (real_sentences.py's minilm-near set: 10,000
  minilm rows, 8 noisy copies of each at cosine about 0.997, the copies
  indexed in runs as made, queries further copies), natively and through
  the store as the real sets are. Goals as there, but recall at each ef
  within 0.005 of hnswlib's.
- Exact duplicates (real_sentences.py's minilm-dup set: 50,000 minilm rows,
  each indexed twice, a row's copy 50,000 rows after it; the minilm
  queries), natively and through the store as the real sets are. Goals as
  there, but recall at each ef within 0.005 of hnswlib's.
  ScaNN (scann 1.4.2) and usearch are installed by scripts/setup.sh for
  this benchmark only; a reference that is missing prints "skipped: ...".
- MemoryVectorStore.add of 20k x 384 rows, as Python float lists and as
  NumPy f32 rows: nanoseconds per float read, beside a Python sum over the
  same lists and a plain C loop reading the same float objects on one
  thread (the floor of a one-thread reader, its memory traffic; ours reads
  a batch this large on several threads). Goal: <= 3 ns per float.
- PgVectorStore.add of 10k x 384 beside psycopg executemany of the same
  upsert, on the pgvector server the tests use. Goal: >= 1x.

Run with the build directory in QV_BUILD_DIR (default "build"); pick parts
with arguments: memory, floats, hnsw, pgvector (all by default); hnsw-floor,
hnsw-clustered and hnsw-gaussian run one part of hnsw alone; hnsw-recall
and hnsw-recall-gaussian give the matched-recall and build rows over a fresh
graph per side in each repetition, each swept over a fine ef grid (native
program bench_hnsw, ours beside hnswlib's index from the same header).
Real embeddings: hnsw-real runs every set natively and through the store,
then the memory row; one part alone: hnsw-real-native, hnsw-real-384
(minilm), hnsw-real-e5-native, hnsw-real-e5, hnsw-real-768-native,
hnsw-real-768 (mpnet), hnsw-real-memory, hnsw-near-native, hnsw-near, hnsw-dup-native,
hnsw-dup, hnsw-dup-memory.
They are not in the default run
(the first run embeds for up to an hour; python3 bench/real_sentences.py
makes the sets alone), and they keep the whole process on 8 CPUs so that
our build, which takes every CPU it may, uses as many threads as the
references'.
"""

import sys
import time
from pathlib import Path

import numpy as np

from benchlib import ROOT, best_round, build_dir, verdict

sys.path.insert(0, str(build_dir() / "python"))
sys.path.insert(0, str(ROOT / "tests" / "py"))

N, DIM, K, QUERIES = 100_000, 384, 10, 20


def bench_memory() -> None:
    """Beside NumPy with kept norms and NumPy over rows normalised once outside
    the timing (unit @ q, argpartition, argsort of the k): at least 1x both."""
    from quorvane.retrieval import MemoryVectorStore

    rng = np.random.default_rng(1)
    matrix = rng.standard_normal((N, DIM)).astype(np.float32)
    queries = rng.standard_normal((QUERIES, DIM)).astype(np.float32)
    store = MemoryVectorStore()
    store.add([{"content": str(i), "id": str(i)} for i in range(N)], matrix.tolist())
    norms = np.linalg.norm(matrix, axis=1)
    # Rows divided by their norms once, outside the timing: the least work
    # a cosine scan in NumPy can do per query.
    unit = np.ascontiguousarray(matrix / norms[:, None], dtype=np.float32)
    qlists = [q.tolist() for q in queries]

    def numpy_top(q):
        scores = matrix @ q / (norms * np.linalg.norm(q))
        part = np.argpartition(-scores, K)[:K]
        return part[np.argsort(-scores[part])]

    def unit_top(q):
        scores = unit @ q
        part = np.argpartition(-scores, K)[:K]
        return part[np.argsort(-scores[part])]

    got = [[int(h["id"]) for h in store.similarity_search(ql, K)] for ql in qlists]
    same = all(g == list(numpy_top(q)) for g, q in zip(got, queries))
    same_unit = all(g == list(unit_top(q)) for g, q in zip(got, queries))
    ours, ref, ref_unit = [], [], []
    for _ in range(REPS):  # interleaved: the load drifts
        ours.append(best_round(lambda: [store.similarity_search(ql, K) for ql in qlists]) / QUERIES)
        ref.append(best_round(lambda: [numpy_top(q) for q in queries]) / QUERIES)
        ref_unit.append(best_round(lambda: [unit_top(q) for q in queries]) / QUERIES)
    ours, ref, ref_unit = (float(np.median(t)) for t in (ours, ref, ref_unit))
    buf = np.empty_like(matrix)
    copy = best_round(lambda: np.copyto(buf, matrix))
    gb = matrix.nbytes / 1e9
    print(f"exact scan {N // 1000}k x {DIM}, k {K} (medians of {REPS} interleaved):")
    for label, t in (("MemoryVectorStore", ours), ("NumPy with row norms", ref),
                     ("NumPy on pre-normalised rows", ref_unit)):
        # The rows' f32 bytes over the time of a query, whatever is read.
        print(f"{label + ':':30s}{1 / t:9.1f} queries/s  {gb / t:6.2f} f32 GB/s")
    print(f"{'memcpy:':30s}{2 * gb / copy:9.2f} GB/s (read + write)")
    print(f"same top-{K} as NumPy with norms: {same}; ratio {ref / ours:.2f}x -> {verdict(same and ours <= ref)}")
    print(f"same top-{K} as NumPy pre-normalised: {same_unit}; ratio {ref_unit / ours:.2f}x "
          f"[goal >= 1.0x: {verdict(same_unit and ours <= ref_unit)}]")


def float_rows_floor():
    """The plain C loop of bench/c/float_rows_floor.c, built here against this
    interpreter's headers; None when no C compiler is at hand."""
    import ctypes
    import shutil
    import subprocess
    import sysconfig
    import tempfile

    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        return None
    out = Path(tempfile.mkdtemp(prefix="qv_floor_")) / "floor.so"
    src = ROOT / "bench" / "c" / "float_rows_floor.c"
    subprocess.run([cc, "-O2", "-shared", "-fPIC", f"-I{sysconfig.get_paths()['include']}", str(src), "-o", str(out)],
                   check=True)
    lib = ctypes.PyDLL(str(out))
    lib.floor_read_rows.restype = ctypes.c_longlong
    lib.floor_read_rows.argtypes = [ctypes.py_object, ctypes.c_void_p]
    return lib.floor_read_rows


def bench_floats() -> None:
    from quorvane.retrieval import MemoryVectorStore

    n, dim = 20_000, 384
    matrix = np.random.default_rng(2).standard_normal((n, dim)).astype(np.float32)
    rows = matrix.tolist()
    arrays = list(matrix)  # one NumPy f32 row per document, read whole
    docs = [{"content": str(i), "id": str(i)} for i in range(n)]
    ref = best_round(lambda: [sum(r) for r in rows], min_rounds=3)
    floor = float_rows_floor()
    if floor is not None:
        block = np.empty(n * dim, np.float32)
        assert floor(rows, block.ctypes.data) == n * dim and np.array_equal(block, matrix.ravel())
        least = best_round(lambda: floor(rows, block.ctypes.data), min_rounds=3)
        print(f"floor: a plain C loop reading the same float lists into one block on one thread: {least * 1e3:7.1f} ms = "
              f"{least / (n * dim) * 1e9:.2f} ns per float")
    for name, given in (("lists", rows), ("f32 arrays", arrays)):
        ours = best_round(lambda: MemoryVectorStore().add(docs, given), min_rounds=3)
        per = ours / (n * dim) * 1e9
        print(f"MemoryVectorStore.add {n}x{dim} {name}: {ours * 1e3:7.1f} ms = {per:.2f} ns per float; "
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


EF_GRID = [16, 32, 64, 128, 256]
# Each graph of hnsw-recall is swept over these: fine where recall@10
# crosses 0.9, 0.95 and 0.99 on each kind of data.
RECALL_GRIDS = {
    "clustered": [10, 12, 16, 20, 24, 32, 40, 48, 64, 96, 128, 192, 256, 384],
    "gaussian": [32, 64, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048, 3072],
}
REPS = 3


def spread(values):
    """Median and the range of the repetitions, for printing."""
    return float(np.median(values)), min(values), max(values)


def time_at_recall(curve, target):
    """Seconds per query at `target` recall, interpolated on a (recall,
    seconds) curve measured over increasing ef; None when never reached."""
    for (r0, t0), (r1, t1) in zip(curve, curve[1:]):
        if r0 >= target:
            return t0
        if r1 >= target:
            return t0 + (t1 - t0) * (target - r0) / (r1 - r0) if r1 > r0 else t1
    return curve[0][1] if curve and curve[0][0] >= target else None


def tight(rng, n, dim, clusters=100):
    """Isotropic clusters whose spread is a tenth of their centres': a row's
    neighbours crowd closer together than byte codes of the rows resolve."""
    centres = np.random.default_rng(98).standard_normal((clusters, dim)).astype(np.float32) * 3
    return (centres[rng.integers(0, clusters, n)] + 0.3 * rng.standard_normal((n, dim))).astype(np.float32)


def hnsw_dataset(kind, n, dim, nq):
    rng = np.random.default_rng(7)
    if kind == "clustered":
        return clustered(rng, n, dim), clustered(rng, nq, dim)
    if kind == "tight":
        return tight(rng, n, dim), tight(rng, nq, dim)
    return (rng.standard_normal((n, dim)).astype(np.float32),
            rng.standard_normal((nq, dim)).astype(np.float32))


FLOOR_DIMS = (128, 384)


def bench_hnsw_floor(dim=128, n=1_000, kind="gaussian", ef=16) -> None:
    """Per-call cost, one query a call from Python lists: on a tiny index,
    where the graph walk is cheap (at 128 floats the store walks the rows,
    at 384 their byte codes), and at 30k x 128 clustered rows, ef 64, where
    it walks the byte codes and ranks its candidates from the rows (on the
    rows where the clusters are too tight for the codes)."""
    from quorvane.retrieval import HnswVectorStore

    import hnswlib

    nq = 200
    data, queries = hnsw_dataset(kind, n, dim, nq)
    unit = data / np.linalg.norm(data, axis=1, keepdims=True)
    truth = [np.argsort(-(unit @ (q / np.linalg.norm(q))))[:K] for q in queries]
    store = HnswVectorStore(ef_search=ef, ef_construction=200)
    store.add([{"content": str(i), "id": str(i)} for i in range(n)], data.tolist())
    qlists = queries.tolist()
    store.similarity_search(qlists[0], K)
    index = hnswlib.Index(space="cosine", dim=dim)
    index.init_index(max_elements=n, M=16, ef_construction=200, random_seed=1)
    index.add_items(data, np.arange(n), num_threads=8)
    index.set_ef(ef)
    ours_r = recall([[int(h["id"]) for h in store.similarity_search(q, K)] for q in qlists], truth)
    ref_r = recall([index.knn_query(q, k=K)[0][0].tolist() for q in queries], truth)
    ours, ref = [], []
    for _ in range(REPS):
        ours.append(best_round(lambda: [store.similarity_search(q, K) for q in qlists]) / nq)
        ref.append(best_round(lambda: [index.knn_query(q, k=K) for q in queries]) / nq)
    ratios = [o / r for o, r in zip(ours, ref)]
    ratio = float(np.median(ratios))
    goal = 1.3 if n <= 1_000 else 1.0
    print(f"per-call floor {n // 1000}k x {dim} {kind}, ef {ef}, k {K}: ours {np.median(ours) * 1e6:6.1f} us "
          f"(recall {ours_r:.3f}), hnswlib {np.median(ref) * 1e6:6.1f} us (recall {ref_r:.3f}), {ratio:.2f}x "
          f"[{min(ratios):.2f}-{max(ratios):.2f}] (medians of {REPS} interleaved) "
          f"[goal <= {goal}x: {verdict(ratio <= goal)}]")


def bench_hnsw_floors() -> None:
    for dim in FLOOR_DIMS:
        bench_hnsw_floor(dim)
    for kind in ("clustered", "tight"):
        bench_hnsw_floor(128, 30_000, kind, 64)


def bench_hnsw_data(kind, ef_grid=EF_GRID, ref_builds=REPS, with_faiss=True) -> None:
    n, dim, nq = 100_000, 128, 200
    data, queries = hnsw_dataset(kind, n, dim, nq)
    unit = data / np.linalg.norm(data, axis=1, keepdims=True)
    qunit = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    truth = [np.argsort(-(unit @ q))[:K] for q in qunit]
    compare_hnsw(f"HNSW {n // 1000}k x {dim}, {kind}", data, queries, truth, ef_grid, ref_builds, with_faiss)


def compare_hnsw(label, data, queries, truth, ef_grid, ref_builds=REPS, with_faiss=True) -> None:
    """Every index stays built, and each repetition times ours, hnswlib and
    faiss one after another at each ef: the machine's load changes over
    minutes, so only side-by-side timings compare. Builds alternate too.
    Ours needs a build per ef (the store fixes it), hnswlib only one."""
    from quorvane.retrieval import HnswVectorStore

    import faiss
    import hnswlib

    n, dim = data.shape
    nq = len(queries)
    unit = data / np.linalg.norm(data, axis=1, keepdims=True)
    qunit = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    rows, qlists = data.tolist(), queries.tolist()
    docs = [{"content": str(i), "id": str(i)} for i in range(n)]
    print(f"{label}, M 16, ef_construction 200, 8 threads, {nq} queries "
          f"(medians of {REPS} interleaved repetitions, range in brackets):")

    def build_ours(ef):
        store = HnswVectorStore(ef_search=ef, ef_construction=200)
        store.add(docs, rows)
        t0 = time.perf_counter()
        store.similarity_search(qlists[0], K)  # the first search builds the index
        return store, time.perf_counter() - t0

    def build_ref():
        index = hnswlib.Index(space="cosine", dim=dim)
        t0 = time.perf_counter()
        index.init_index(max_elements=n, M=16, ef_construction=200, random_seed=1)
        index.add_items(data, np.arange(n), num_threads=8)
        return index, time.perf_counter() - t0

    # Our builds alternate with hnswlib's; the ef grid needs one store per ef.
    stores, our_builds, ref_times, index = {}, [], [], None
    for i, ef in enumerate(ef_grid):
        stores[ef], t = build_ours(ef)
        our_builds.append(t)
        if i < ref_builds:
            if index is not None:
                del index
            index, t = build_ref()
            ref_times.append(t)

    f_build = None
    if with_faiss:
        faiss.omp_set_num_threads(8)
        findex = faiss.IndexHNSWFlat(dim, 16, faiss.METRIC_INNER_PRODUCT)
        findex.hnsw.efConstruction = 200
        t0 = time.perf_counter()
        findex.add(np.ascontiguousarray(unit, dtype=np.float32))
        f_build = time.perf_counter() - t0
        faiss.omp_set_num_threads(1)

    def ours_at(ef):
        store = stores[ef]
        return (lambda: [store.similarity_search(q, K) for q in qlists],
                lambda: [[int(h["id"]) for h in store.similarity_search(q, K)] for q in qlists])

    def ref_at(ef):
        index.set_ef(ef)
        return (lambda: [index.knn_query(q, k=K) for q in queries],
                lambda: [index.knn_query(q, k=K)[0][0].tolist() for q in queries])

    qunit32 = np.ascontiguousarray(qunit, dtype=np.float32)

    def faiss_at(ef):
        findex.hnsw.efSearch = ef
        return (lambda: [findex.search(q[None, :], K) for q in qunit32],
                lambda: [findex.search(q[None, :], K)[1][0].tolist() for q in qunit32])

    sides = {"ours": ours_at, "hnswlib": ref_at}
    if with_faiss:
        sides["faiss"] = faiss_at
    recalls = {name: {} for name in sides}
    times = {name: {ef: [] for ef in ef_grid} for name in sides}
    for name, at in sides.items():
        for ef in ef_grid:
            recalls[name][ef] = recall(at(ef)[1](), truth)
    for _ in range(REPS):
        for ef in ef_grid:
            for name, at in sides.items():
                run = at(ef)[0]
                times[name][ef].append(best_round(run, min_seconds=0.3) / nq)

    curves = {name: [(recalls[name][ef], spread(times[name][ef])[0]) for ef in ef_grid] for name in sides}
    for name in sides:
        points = "  ".join(
            f"ef {ef}: {recalls[name][ef]:.3f} {spread(times[name][ef])[0] * 1e6:6.1f} us "
            f"[{spread(times[name][ef])[1] * 1e6:.0f}-{spread(times[name][ef])[2] * 1e6:.0f}]"
            for ef in ef_grid)
        print(f"  {name:8s} {points}")
    if 64 in ef_grid:
        # Per repetition, so one slow moment cannot favour either side.
        ratios = [r / o for r, o in zip(times["hnswlib"][64], times["ours"][64])]
        speed = float(np.median(ratios))
        ours64, ref64 = spread(times["ours"][64])[0], spread(times["hnswlib"][64])[0]
        print(f"  ef 64: ours {ours64 * 1e6:6.1f} us (recall {recalls['ours'][64]:.3f}), hnswlib "
              f"{ref64 * 1e6:6.1f} us (recall {recalls['hnswlib'][64]:.3f}): {speed:.2f}x "
              f"[{min(ratios):.2f}-{max(ratios):.2f}] [goal >= 1.0x: {verdict(speed >= 1.0)}]")
    goal = 1.0
    for target in (0.9, 0.95, 0.99):
        ours_t, ref_t = (time_at_recall(curves[name], target) for name in ("ours", "hnswlib"))
        f_t = time_at_recall(curves["faiss"], target) if with_faiss else None
        if ours_t is None or ref_t is None:
            print(f"  recall {target}: not reached on the ef grid (ours {ours_t}, hnswlib {ref_t})")
            continue
        # Each repetition's own curves too: one slow moment moves one ratio.
        per_rep = [time_at_recall([(recalls["hnswlib"][ef], times["hnswlib"][ef][i]) for ef in ef_grid], target)
                   / time_at_recall([(recalls["ours"][ef], times["ours"][ef][i]) for ef in ef_grid], target)
                   for i in range(REPS)]
        faiss_part = f", faiss {f_t * 1e6:6.1f} us ({f_t / ours_t:.2f}x)" if f_t else ""
        print(f"  recall {target}: ours {ours_t * 1e6:6.1f} us, hnswlib {ref_t * 1e6:6.1f} us{faiss_part}: "
              f"{ref_t / ours_t:.2f}x [per repetition {min(per_rep):.2f}-{max(per_rep):.2f}] "
              f"[goal >= {goal}x: {verdict(ref_t >= goal * ours_t)}]")
    ours_b, ref_b = spread(our_builds), spread(ref_times)
    ratio = ours_b[0] / ref_b[0]
    faiss_part = f", faiss {f_build:6.2f} s" if f_build is not None else ""
    builds = (f"  build: ours {ours_b[0]:6.2f} s [{ours_b[1]:.1f}-{ours_b[2]:.1f}] ({len(our_builds)} builds), "
              f"hnswlib {ref_b[0]:6.2f} s [{ref_b[1]:.1f}-{ref_b[2]:.1f}] ({len(ref_times)} builds, alternating)"
              f"{faiss_part}")
    print(f"{builds}: {ratio:.2f}x [goal <= 1.05x: {verdict(ratio <= 1.05)}]")


def report_recall_per_ef(ef_grid, ours, ref, graphs, slack) -> None:
    """Recall of ours minus hnswlib's at each ef; the goal allows -slack."""
    diffs = {ef: ours[ef] - ref[ef] for ef in ef_grid}
    worst = min(diffs.values())
    print(f"  recall ours - hnswlib at each ef ({graphs}): " + "  ".join(f"{ef}: {d:+.4f}" for ef, d in diffs.items())
          + f" [goal >= -{slack}: {verdict(worst >= -slack - 1e-12)}]")


def run_native_sweep(paths, n, nq, dim, grid, threads=8):
    """bench_hnsw over the files `paths` (rows, queries, truth); its JSON, or
    None when the program is not built."""
    import json
    import subprocess

    exe = build_dir() / "bench" / "bench_hnsw"
    if not exe.exists():
        print(f"skipped: {exe} missing (build first)")
        return None
    out = subprocess.run([str(exe), *map(str, paths), *map(str, (n, nq, dim, K, threads, REPS)), *map(str, grid)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def report_native(r, label, grid, targets=(0.9, 0.95, 0.99), real=False, slack=None) -> None:
    threads = r["threads"]
    print(f"{label}, M 16, ef_construction 200, {threads} threads, {r['nq']} queries, a fresh graph per side "
          f"in each of {REPS} repetitions, swept over ef (native; search times on the thread's CPU clock; "
          f"medians over the repetitions):")
    sides = ("ours", "hnswlib")
    med = {side: {ef: (float(np.median(r["recall"][side][str(ef)])), float(np.median(r["seconds"][side][str(ef)])))
                  for ef in grid} for side in sides}
    if real:
        print(f"  {'ef':>4s}  {'ours':>16s}  {'hnswlib':>16s}   ours/hnswlib at equal ef")
        for ef in grid:
            ratios = [h / o for h, o in zip(r["seconds"]["hnswlib"][str(ef)], r["seconds"]["ours"][str(ef)])]
            cells = "  ".join(f"{med[side][ef][0]:.4f} {1 / med[side][ef][1]:7,.0f}".rjust(16) for side in sides)
            print(f"  {ef:4d}  {cells}   {float(np.median(ratios)):.2f}x [{min(ratios):.2f}-{max(ratios):.2f}]")
        print("  (recall@10, queries/s)")
    else:
        for side in sides:
            points = "  ".join(f"{ef}: {med[side][ef][0]:.3f} {med[side][ef][1] * 1e6:.0f}" for ef in grid)
            print(f"  {side:8s} ef: recall us  {points}")
        if 64 in grid:
            ratios = [h / o for h, o in zip(r["seconds"]["hnswlib"]["64"], r["seconds"]["ours"]["64"])]
            print(f"  ef 64: {float(np.median(ratios)):.2f}x [{min(ratios):.2f}-{max(ratios):.2f}] "
                  f"(recall ours {med['ours'][64][0]:.3f}, hnswlib {med['hnswlib'][64][0]:.3f})")
    goal = REAL_SPEED_GOAL if real else 1.0
    for target in targets:
        # Per repetition: each side's own graph and times of that repetition.
        at = {side: [time_at_recall([(r["recall"][side][str(ef)][i], r["seconds"][side][str(ef)][i])
                                     for ef in grid], target) for i in range(REPS)] for side in sides}
        if None in at["ours"] or None in at["hnswlib"]:
            print(f"  recall {target}: not reached on the ef grid (top ef {grid[-1]}) by "
                  f"{' and '.join(s for s in sides if None in at[s])}")
            continue
        ratios = [h / o for h, o in zip(at["hnswlib"], at["ours"])]
        ratio = float(np.median(ratios))
        print(f"  recall {target}: ours {np.median(at['ours']) * 1e6:6.1f} us, hnswlib "
              f"{np.median(at['hnswlib']) * 1e6:6.1f} us: {ratio:.2f}x [{min(ratios):.2f}-{max(ratios):.2f}] "
              f"[goal >= {goal}x: {verdict(ratio >= goal)}]")
    if real:
        report_recall_per_ef(grid, {ef: med["ours"][ef][0] for ef in grid}, {ef: med["hnswlib"][ef][0] for ef in grid},
                             f"medians over {REPS} graphs each", slack)
    b = r["build_s"]
    ours_b, ref_b = float(np.median(b["ours"])), float(np.median(b["hnswlib"]))
    pairs = [o / h for o, h in zip(b["ours"], b["hnswlib"])]
    builds = f"  build: ours {ours_b:.2f} s, hnswlib {ref_b:.2f} s (medians of {REPS}, alternating): "
    if real:
        print(f"{builds}hnswlib / ours {ref_b / ours_b:.2f}x [pairs {1 / max(pairs):.2f}-{1 / min(pairs):.2f}] "
              f"[goal >= {REAL_BUILD_GOAL}x: {verdict(ref_b >= REAL_BUILD_GOAL * ours_b)}]")
    else:
        print(f"{builds}{ours_b / ref_b:.2f}x [pairs {min(pairs):.2f}-{max(pairs):.2f}] "
              f"[goal <= 1.05x: {verdict(ours_b <= 1.05 * ref_b)}]")


def bench_hnsw_recall(kind) -> None:
    """Matched recall: ours (the store's index) and hnswlib's index from the
    header ours builds on, both in the native program bench_hnsw. Each of
    REPS repetitions builds a fresh graph per side and sweeps both over the
    ef grid; a ratio is taken per repetition (its own two curves and times)
    and the median printed. Two graphs over the same rows differ in recall
    by about 0.01-0.02 at one ef (on either side), so a figure from one
    graph per side would mostly say which build was luckier."""
    import os
    import tempfile

    n, dim, nq = 100_000, 128, 200
    grid = RECALL_GRIDS[kind]
    data, queries = hnsw_dataset(kind, n, dim, nq)
    unit = data / np.linalg.norm(data, axis=1, keepdims=True)
    qunit = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    truth = np.array([np.argsort(-(unit @ q))[:K] for q in qunit], dtype=np.uint32)
    with tempfile.TemporaryDirectory() as tmp:
        paths = [os.path.join(tmp, name) for name in ("rows", "queries", "truth")]
        for path, array in zip(paths, (data, queries, truth)):
            np.ascontiguousarray(array).tofile(path)
        r = run_native_sweep(paths, n, nq, dim, grid)
    if r is not None:
        report_native(r, f"HNSW {n // 1000}k x {dim}, {kind}", grid)


# Real sentence embeddings (bench/real_sentences.py): the goals and the grids.
REAL_SPEED_GOAL, REAL_BUILD_GOAL, REAL_RECALL_SLACK = 1.3, 1.3, 0.002
# Near-duplicate clusters (real_sentences.py's "-near" sets): 8 copies of a
# row all but tie, so recall there may trail hnswlib's by a little more.
# Exact copies tie outright, so the same allowance there.
RECALL_SLACKS = {"minilm-near": 0.005, "minilm-dup": 0.005}
REAL_TARGETS = (0.90, 0.95, 0.97, 0.98, 0.99, 0.995)
REAL_SETS = ("minilm", "e5", "mpnet")
# Each set's grid is fine where recall@10 runs from 0.80 to 0.97 (the ScaNN
# goal's range): from ef 10 on the minilm set, from about 24 to 128 on the
# asymmetric e5 set, whose queries sit farther from their rows. No ef below
# k: the store returns at most ef hits, hnswlib searches at max(ef, k).
REAL_GRIDS = {
    "minilm": [10, 12, 16, 20, 24, 32, 40, 48, 64, 96, 128, 192, 256],
    "e5": [10, 12, 16, 20, 24, 32, 40, 48, 56, 64, 80, 96, 128, 192, 256, 384, 512],
    "mpnet": [10, 12, 16, 20, 24, 32, 40, 48, 64, 96, 128, 192, 256],
    "minilm-near": [10, 12, 16, 20, 24, 32, 40, 48, 64, 96, 128, 192, 256],
    "minilm-dup": [10, 12, 16, 20, 24, 32, 40, 48, 64, 96, 128, 192, 256],
}
# The store fixes ef when built: a build (over 5 s) per ef, so fewer points.
REAL_STORE_GRIDS = {
    "minilm": [10, 12, 16, 20, 24, 32, 48, 64, 128, 256],
    "e5": [10, 16, 24, 32, 40, 48, 56, 64, 80, 96, 128, 192, 256],
    "mpnet": [10, 12, 16, 20, 24, 32, 48, 64, 128, 256],
    "minilm-near": [10, 12, 16, 20, 24, 32, 48, 64, 128, 256],
    "minilm-dup": [10, 12, 16, 20, 24, 32, 48, 64, 128, 256],
}
# ScaNN's sweep: leaves searched (a share of its 2 sqrt(n) leaves) times the
# candidates rescored exactly.
SCANN_LEAVES = (0.01, 0.02, 0.03, 0.05, 0.07, 0.10, 0.15, 0.20, 0.30)
SCANN_REORDER = (20, 50, 100, 200)
SCANN_RANGE = (0.80, 0.97)
REAL_MEMORY_GOAL = 1.3


def real_set(name):
    """The cached real set `name`, made first when missing; None (with a
    "skipped" line) when it cannot be fetched or embedded here."""
    import real_sentences

    if not (real_sentences.cache_dir() / name / "meta.json").exists():
        print(f"making the {name} set in {real_sentences.cache_dir()} once (fetch, embed on the CPU: "
              f"minutes to an hour)", flush=True)
    try:
        s = real_sentences.load(name)
    except real_sentences.Unavailable as e:
        print(f"hnsw-real ({name}): skipped: {e}")
        return None
    m = s["meta"]
    print(f"real set: {m['n']:,} sentences of {', '.join(m['packages'])} embedded with {m['model']} "
          f"({m['dim']}-d, {m['pooling']}), {m['nq']:,} held-out queries, exact top {m['k']} by cosine; in {s['dir']}")
    return s


def pareto(points):
    """The (recall, seconds) points that no faster point beats on recall,
    by increasing recall (and so time)."""
    front = []
    for r, t in sorted(points, key=lambda p: (p[1], -p[0])):
        if not front or r > front[-1][0]:
            front.append((r, t))
    return front


def real_references(data, unit, threads=8):
    """{name: a function building that reference over the rows on
    `threads` threads and returning (index, seconds)}, or a "skipped"
    reason in place of the function when the package is missing."""
    n, dim = data.shape
    out = {}
    try:
        import hnswlib
    except ImportError as e:
        out["hnswlib"] = f"skipped: {e} (scripts/setup.sh installs hnswlib)"
    else:
        def build_hnswlib():
            index = hnswlib.Index(space="cosine", dim=dim)
            t0 = time.perf_counter()
            index.init_index(max_elements=n, M=16, ef_construction=200, random_seed=1)
            index.add_items(data, np.arange(n), num_threads=threads)
            return index, time.perf_counter() - t0
        out["hnswlib"] = build_hnswlib
    try:
        import faiss
    except ImportError as e:
        out["faiss"] = f"skipped: {e} (scripts/setup.sh installs faiss-cpu)"
    else:
        def build_faiss():
            faiss.omp_set_num_threads(threads)
            index = faiss.IndexHNSWFlat(dim, 16, faiss.METRIC_INNER_PRODUCT)
            index.hnsw.efConstruction = 200
            t0 = time.perf_counter()
            index.add(unit)
            took = time.perf_counter() - t0
            faiss.omp_set_num_threads(1)
            return index, took
        out["faiss"] = build_faiss
    try:
        from usearch.index import Index as USearchIndex
    except ImportError as e:
        out["usearch"] = f"skipped: {e} (scripts/setup.sh installs usearch)"
    else:
        def build_usearch():
            index = USearchIndex(ndim=dim, metric="cos", connectivity=16, expansion_add=200, expansion_search=64)
            t0 = time.perf_counter()
            index.add(np.arange(n), data, threads=threads)
            took = time.perf_counter() - t0
            print(f"  usearch keeps its rows as {index.dtype} (its default)")
            return index, took
        out["usearch"] = build_usearch
    try:
        import scann
    except ImportError as e:
        out["ScaNN"] = f"skipped: {e} (scripts/setup.sh installs scann)"
    else:
        def build_scann():
            leaves = int(2 * np.sqrt(n))
            t0 = time.perf_counter()
            builder = (scann.scann_ops_pybind.builder(unit, K, "dot_product")
                       .tree(num_leaves=leaves, num_leaves_to_search=max(1, leaves // 20), training_sample_size=n)
                       .score_ah(2, anisotropic_quantization_threshold=0.2).reorder(100))
            builder.set_n_training_threads(threads)
            searcher = builder.build()
            took = time.perf_counter() - t0
            searcher.set_num_threads(1)
            return (searcher, leaves), took
        out["ScaNN"] = build_scann
    return out


def reference_points(name, index, queries, qunit, grid):
    """The sweep points of reference `name` over its built `index`:
    [(label, run, ids)], where `run` searches every query, one a call, and
    `ids` gives the ids found for each."""
    if name == "hnswlib":
        def at(ef):
            def run():
                index.set_ef(ef)
                return [index.knn_query(q, k=K)[0][0] for q in queries]
            return f"ef {ef}", run, lambda: [ids.tolist() for ids in run()]
        return [at(ef) for ef in grid]
    if name == "faiss":
        def at(ef):
            def run():
                index.hnsw.efSearch = ef
                return [index.search(q[None, :], K)[1][0] for q in qunit]
            return f"ef {ef}", run, lambda: [ids.tolist() for ids in run()]
        return [at(ef) for ef in grid]
    if name == "usearch":
        def at(ef):
            def run():
                index.expansion_search = ef
                return [index.search(q, K, threads=1).keys for q in queries]
            return f"ef {ef}", run, lambda: [ids.tolist() for ids in run()]
        return [at(ef) for ef in grid]
    searcher, leaves = index

    def at(share, reorder):
        count = max(1, round(share * leaves))

        def run():
            return [searcher.search(q, final_num_neighbors=K, leaves_to_search=count,
                                    pre_reorder_num_neighbors=reorder)[0] for q in qunit]
        return f"{count}/{leaves} leaves, {reorder} rescored", run, lambda: [ids.tolist() for ids in run()]
    return [at(share, reorder) for share in SCANN_LEAVES for reorder in SCANN_REORDER]


def bench_hnsw_real(name) -> None:
    """Our store through its public API over a real set, beside hnswlib,
    faiss HNSW, usearch and ScaNN, each swept, one query a call from
    Python, every build on 8 threads. All indexes stay built and every
    repetition times every point of every side, interleaved, so the goals
    compare figures of the same minutes."""
    from quorvane.retrieval import HnswVectorStore

    s = real_set(name)
    if s is None:
        return
    data, queries, truth = s["rows"], s["queries"], s["truth"].tolist()
    n, dim = data.shape
    nq = len(queries)
    grid = REAL_STORE_GRIDS[name]
    unit = np.ascontiguousarray(data / np.linalg.norm(data, axis=1, keepdims=True), dtype=np.float32)
    qunit = np.ascontiguousarray(queries / np.linalg.norm(queries, axis=1, keepdims=True), dtype=np.float32)
    # NumPy rows: the store reads them whole, and 100k x 384 Python floats
    # would cost over a gigabyte; queries too, as every reference gets them.
    rows, qlists = list(data), list(queries)
    docs = [{"content": str(i), "id": str(i)} for i in range(n)]
    print(f"HNSW real {n:,} x {dim} ({name}), HnswVectorStore beside the references, M 16 (usearch connectivity 16), "
          f"ef_construction 200, 8 build threads, {nq:,} queries one a call, k {K}; searches on the process's CPU "
          f"clock (medians of {REPS} interleaved repetitions, range in brackets):", flush=True)

    def build_ours(ef):
        store = HnswVectorStore(ef_search=ef, ef_construction=200)
        store.add(docs, rows)
        t0 = time.perf_counter()
        store.similarity_search(qlists[0], K)  # the first search builds the index
        return store, time.perf_counter() - t0

    makers = real_references(data, unit)
    skipped = {ref: why for ref, why in makers.items() if isinstance(why, str)}
    for ref, why in skipped.items():
        print(f"  {ref}: {why}")
    if "hnswlib" in skipped:
        return
    # Our builds (one store per ef) alternate with hnswlib's.
    stores, builds, index = {}, {"ours": [], "hnswlib": []}, None
    for i, ef in enumerate(grid):
        stores[ef], t = build_ours(ef)
        builds["ours"].append(t)
        if i < REPS:
            del index
            index, t = makers["hnswlib"]()
            builds["hnswlib"].append(t)
    indexes = {"hnswlib": index}
    for ref in ("faiss", "usearch", "ScaNN"):
        if ref not in skipped:
            indexes[ref], t = makers[ref]()
            builds[ref] = [t]

    def ours_at(ef):
        store = stores[ef]

        def run():
            return [store.similarity_search(q, K) for q in qlists]
        return f"ef {ef}", run, lambda: [[int(h["id"]) for h in hits] for hits in run()]

    sides = {"ours": [ours_at(ef) for ef in grid]}
    for ref, index in indexes.items():
        sides[ref] = reference_points(ref, index, queries, qunit, grid)
    recalls = {side: [recall(ids(), truth) for _, _, ids in points] for side, points in sides.items()}
    # Each repetition goes through every side's sweep at once, in step.
    order = sorted((i / len(points), j, side, i) for j, (side, points) in enumerate(sides.items())
                   for i in range(len(points)))
    times = {side: [[] for _ in points] for side, points in sides.items()}
    # The process's CPU clock: a shared machine often leaves a round waiting
    # for a core, and every thread of the process counts (each side here
    # searches on the calling thread alone).
    for _ in range(REPS):
        for _, _, side, i in order:
            times[side][i].append(best_round(sides[side][i][1], min_seconds=0.3, clock=time.process_time) / nq)
    report_real(sides, recalls, times, builds, RECALL_SLACKS.get(name, REAL_RECALL_SLACK))


def report_real(sides, recalls, times, builds, slack) -> None:
    """Every side's sweep, then ours point by point beside each reference's
    Pareto front at our recall, and the goals."""
    for side, points in sides.items():
        print(f"  {side}: recall@10 queries/s")
        for (label, _, _), r, t in zip(points, recalls[side], times[side]):
            med, lo, hi = spread(t)
            print(f"    {label:>30s}  {r:.4f} {1 / med:8,.0f} [{1 / hi:,.0f}-{1 / lo:,.0f}]")
    refs = [side for side in sides if side != "ours"]

    def front(side, rep=None):
        return pareto([(r, t[rep] if rep is not None else spread(t)[0]) for r, t in zip(recalls[side], times[side])])

    fronts = {side: front(side) for side in refs}
    print("  ours beside each reference's Pareto front at our recall (its queries/s there, interpolated; "
          "ours/its; per-repetition range):")
    ratios = {side: [] for side in refs}  # (recall, median ratio, label)
    for i, (label, _, _) in enumerate(sides["ours"]):
        r, t = recalls["ours"][i], spread(times["ours"][i])[0]
        cells = []
        for side in refs:
            at = time_at_recall(fronts[side], r)
            if at is None:
                cells.append(f"{side} never reaches it")
                continue
            per_rep = [(time_at_recall(front(side, k), r), times["ours"][i][k]) for k in range(REPS)]
            per_rep = [a / b for a, b in per_rep if a is not None]
            ratios[side].append((r, at / t, label))
            cells.append(f"{side} {1 / at:,.0f} {at / t:.2f}x [{min(per_rep):.2f}-{max(per_rep):.2f}]")
        print(f"    {label:>7s} {r:.4f} {1 / t:8,.0f}  " + "  ".join(cells))

    lo, hi = SCANN_RANGE
    if "ScaNN" in fronts:
        # A point of ours past ScaNN's best recall beats it at any speed.
        ours_inside = sum(lo <= r <= hi for r in recalls["ours"])
        inside = [x for x in ratios["ScaNN"] if lo <= x[0] <= hi]
        met = ours_inside > 0 and all(x[1] >= REAL_SPEED_GOAL for x in inside)
        worst = min(inside, key=lambda x: x[1]) if inside else None
        print(f"  ours / ScaNN at equal recall, each point of ours at {lo:.2f}-{hi:.2f} ({ours_inside} points"
              + (f", {ours_inside - len(inside)} past ScaNN's best recall" if ours_inside > len(inside) else "")
              + (f"; least {worst[1]:.2f}x at {worst[2]}, recall {worst[0]:.4f}" if worst else "")
              + f") [goal >= {REAL_SPEED_GOAL}x: {verdict(met)}]")
    else:
        print("  ours / ScaNN at equal recall: skipped (ScaNN missing)")
    reached = ratios["hnswlib"]
    worst = min(reached, key=lambda x: x[1]) if reached else None
    beyond = len(sides["ours"]) - len(reached)
    print(f"  ours / hnswlib at equal recall along the curve ({len(reached)} points"
          + (f", least {worst[1]:.2f}x at {worst[2]}, recall {worst[0]:.4f}" if worst else "")
          + (f"; {beyond} past hnswlib's best recall" if beyond else "")
          + f") [goal >= {REAL_SPEED_GOAL}x: {verdict(bool(reached) and worst[1] >= REAL_SPEED_GOAL)}]")
    labels = [label for label, _, _ in sides["ours"]]
    if "ef 64" in labels:
        ours64 = recalls["ours"][labels.index("ef 64")]
        ref64 = recalls["hnswlib"][[label for label, _, _ in sides["hnswlib"]].index("ef 64")]
        print(f"  recall at ef 64 (our default): ours {ours64:.4f}, hnswlib {ref64:.4f} ({ours64 - ref64:+.4f}) "
              f"[goal >= -{slack}: {verdict(ours64 - ref64 >= -slack - 1e-12)}]")
    ours_b, ref_b = spread(builds["ours"]), spread(builds["hnswlib"])
    others = "".join(f", {side} {builds[side][0]:.2f} s" for side in refs if side != "hnswlib" and side in builds)
    print(f"  build: ours {ours_b[0]:.2f} s [{ours_b[1]:.1f}-{ours_b[2]:.1f}] ({len(builds['ours'])} builds), "
          f"hnswlib {ref_b[0]:.2f} s [{ref_b[1]:.1f}-{ref_b[2]:.1f}] ({len(builds['hnswlib'])}, alternating){others}: "
          f"hnswlib / ours {ref_b[0] / ours_b[0]:.2f}x [goal >= {REAL_BUILD_GOAL}x: "
          f"{verdict(ref_b[0] >= REAL_BUILD_GOAL * ours_b[0])}]")


def _memory_rows(folder, widen):
    """The set's rows (and 100 queries), each made `widen` times as wide by
    setting rows i, i + 1, ... side by side: real values at any width."""
    meta = __import__("json").loads((folder / "meta.json").read_text())
    n, dim, nq = meta["n"], meta["dim"], meta["nq"]
    data = np.fromfile(folder / "rows.f32", dtype="<f4").reshape(n, dim)
    queries = np.fromfile(folder / "queries.f32", dtype="<f4").reshape(nq, dim)[:100]
    if widen > 1:
        data = np.ascontiguousarray(np.hstack([np.roll(data, -j, axis=0) for j in range(widen)]))
        queries = np.ascontiguousarray(np.hstack([np.roll(queries, -j, axis=0) for j in range(widen)]))
    return data, queries


def _memory_side(side, folder, widen, ids, conn) -> None:
    """In a fresh process: the growth of the resident set from rows loaded
    to an index built over them and searched."""
    import gc

    from benchlib import rss_bytes

    data, queries = _memory_rows(folder, widen)
    n, dim = data.shape
    out = {}
    if side == "ours":
        from quorvane.retrieval import HnswVectorStore

        rows, qlists = list(data), queries.tolist()
        # NumPy describes a row's buffer once asked for it and keeps that
        # with the row: asked here, it is the caller's, as the rows are.
        for r in rows:
            memoryview(r).release()
        # The caller's ids in the form most callers give (a UUID's 36
        # characters), or none: the store makes them.
        if ids == "caller":
            docs = [{"content": str(i), "id": str(__import__("uuid").UUID(int=i + 1))} for i in range(n)]
        else:
            docs = [{"content": str(i)} for i in range(n)]
        gc.collect()
        base = rss_bytes()
        store = HnswVectorStore()
        store.add(docs, rows)
        gc.collect()
        out["add"] = rss_bytes() - base
        for q in qlists:
            store.similarity_search(q, K)
    else:
        import hnswlib

        labels = np.arange(n)
        gc.collect()
        base = rss_bytes()
        index = hnswlib.Index(space="cosine", dim=dim)
        index.init_index(max_elements=n, M=16, ef_construction=200, random_seed=1)
        index.add_items(data, labels, num_threads=8)
        index.set_ef(64)
        for q in queries:
            index.knn_query(q, k=K)
    gc.collect()
    out["searched"] = rss_bytes() - base
    conn.send(out)


def bench_hnsw_real_memory(name="minilm") -> None:
    """The resident set an index adds over its rows, each side in a fresh
    process that loads the rows (and, on our side, the documents) before
    its baseline: ours with default settings, the caller's ids and
    generated ones, hnswlib at M 16; at the set's width and at 1,536 floats."""
    import multiprocessing

    s = real_set(name)
    if s is None:
        return
    try:
        import hnswlib  # noqa: F401
    except ImportError as e:
        print(f"memory: hnswlib skipped: {e}")
        return
    n, dim = s["rows"].shape
    ctx = multiprocessing.get_context("spawn")

    def measure(side, widen, ids=None):
        here, there = ctx.Pipe()
        child = ctx.Process(target=_memory_side, args=(side, s["dir"], widen, ids, there))
        child.start()
        got = here.recv()
        child.join()
        return got

    mb = 1e6
    for widen in (1, 1536 // dim):
        width = dim * widen
        ref = measure("hnswlib", widen)["searched"]
        for ids in ("caller", "generated"):
            got = measure("ours", widen, ids)
            ours = got["searched"]
            print(f"memory, {n:,} x {width} rows ({name}{'' if widen == 1 else f', {widen} rows side by side'}; "
                  f"{n * width * 4 / mb:.0f} MB as f32), resident-set growth over the rows loaded, each side in a "
                  f"fresh process: ours (HnswVectorStore defaults, {ids} ids) after add {got['add'] / mb:.0f} MB, "
                  f"built and searched {ours / mb:.0f} MB; hnswlib (M 16) built and searched {ref / mb:.0f} MB: "
                  f"{ours / ref:.2f}x [goal <= {REAL_MEMORY_GOAL}x: {verdict(ours <= REAL_MEMORY_GOAL * ref)}]")


def bench_hnsw_real_native(name) -> None:
    """Ours and hnswlib's index from the same header over the cached files."""
    s = real_set(name)
    if s is None:
        return
    n, dim = s["rows"].shape
    paths = [s["dir"] / f for f in ("rows.f32", "queries.f32", "truth.u32")]
    grid = REAL_GRIDS[name]
    r = run_native_sweep(paths, n, len(s["queries"]), dim, grid)
    if r is not None:
        report_native(r, f"HNSW real {n:,} x {dim} ({name})", grid, REAL_TARGETS, real=True,
                      slack=RECALL_SLACKS.get(name, REAL_RECALL_SLACK))


def pin_build_threads(count=8) -> None:
    """Ours builds on every CPU the process may use (the pool reads the
    affinity once, when it starts): keep it to `count`, as the references'
    builds are, before anything starts the pool."""
    import os

    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) > count:
        os.sched_setaffinity(0, cpus[:count])
        print(f"(this run on CPUs {cpus[0]}-{cpus[count - 1]}: every build on {count} threads)")


def bench_hnsw() -> None:
    try:
        import faiss  # noqa: F401
        import hnswlib  # noqa: F401
    except ImportError as e:
        print(f"hnsw: references missing ({e}); scripts/setup.sh installs hnswlib and faiss-cpu")
        return
    bench_hnsw_floors()
    for kind in ("clustered", "gaussian"):
        bench_hnsw_data(kind)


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


def bench_hnsw_real_all() -> None:
    for name in REAL_SETS:
        bench_hnsw_real_native(name)
        bench_hnsw_real(name)
    bench_hnsw_real_memory()


def main() -> None:
    parts = sys.argv[1:] or ["memory", "floats", "hnsw", "pgvector"]
    if any(p.startswith(("hnsw-real", "hnsw-near", "hnsw-dup")) for p in parts):
        pin_build_threads()
    for part in parts:
        {"memory": bench_memory, "floats": bench_floats, "hnsw": bench_hnsw, "pgvector": bench_pgvector,
         "hnsw-floor": bench_hnsw_floors, "hnsw-clustered": lambda: bench_hnsw_data("clustered"),
         "hnsw-gaussian": lambda: bench_hnsw_data("gaussian"),
         "hnsw-recall": lambda: bench_hnsw_recall("clustered"),
         "hnsw-recall-gaussian": lambda: bench_hnsw_recall("gaussian"),
         "hnsw-real": bench_hnsw_real_all,
         "hnsw-real-384": lambda: bench_hnsw_real("minilm"),
         "hnsw-real-768": lambda: bench_hnsw_real("mpnet"),
         "hnsw-real-e5": lambda: bench_hnsw_real("e5"),
         "hnsw-real-native": lambda: bench_hnsw_real_native("minilm"),
         "hnsw-real-e5-native": lambda: bench_hnsw_real_native("e5"),
         "hnsw-real-768-native": lambda: bench_hnsw_real_native("mpnet"),
         "hnsw-near-native": lambda: bench_hnsw_real_native("minilm-near"),
         "hnsw-near": lambda: bench_hnsw_real("minilm-near"),
         "hnsw-dup-native": lambda: bench_hnsw_real_native("minilm-dup"),
         "hnsw-dup": lambda: bench_hnsw_real("minilm-dup"),
         "hnsw-dup-memory": lambda: bench_hnsw_real_memory("minilm-dup"),
         "hnsw-real-memory": bench_hnsw_real_memory}[part]()


if __name__ == "__main__":
    sys.exit(main())
