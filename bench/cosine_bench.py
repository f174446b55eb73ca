"""Parallel cosine scoring of 100k items of 384 floats held as JSON values
(the semantic store's pass, native program bench_cosine) beside NumPy's
matrix-vector product on the same vectors, measured in the same run.
Reported: the ratio (no fixed goal).

The build directory comes from QV_BUILD_DIR (default "build").
"""

import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from benchlib import build_dir

N, DIM = 100_000, 384


def median_time(fn, repeat: int = 7) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main() -> None:
    build = build_dir()
    print(f"build dir: {build}")
    exe = build / "bench" / "bench_cosine"
    if not exe.exists():
        print(f"{exe} missing; build target bench_cosine")
        sys.exit(1)
    try:
        import numpy as np
    except ImportError:
        print("reference missing: NumPy is not installed (pip install numpy); no ratio")
        sys.exit(1)

    rng = np.random.default_rng(7)
    matrix = rng.standard_normal((N, DIM), dtype=np.float32)
    query = rng.standard_normal(DIM, dtype=np.float32)

    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "vectors.f32"
        with open(path, "wb") as f:
            f.write(query.astype("<f4").tobytes())
            f.write(matrix.astype("<f4").tobytes())
        out = subprocess.run([str(exe), str(path), str(N), str(DIM)], capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        print(f"bench_cosine failed: {out.stderr.strip()}")
        sys.exit(1)
    native = json.loads(out.stdout.strip().splitlines()[-1])

    matvec = median_time(lambda: matrix @ query)
    qn = np.linalg.norm(query)
    full = median_time(lambda: (matrix @ query) / (np.linalg.norm(matrix, axis=1) * qn))
    norms = np.linalg.norm(matrix, axis=1)
    pre = median_time(lambda: (matrix @ query) / (norms * qn))

    # Cross-check a sample of our scores against NumPy's.
    ref_scores = (matrix @ query) / (norms * qn)
    worst = max(abs(score - float(ref_scores[i])) for i, score in native["sample"])

    ours = native["median_s"]
    print(f"{N} items x {DIM} f32, scores agree with NumPy to {worst:.1e} (sampled); "
          f"dropped {native['dropped']}")
    print(f"  cosine_score_values (ours, JSON-held, parallel) {ours * 1e3:8.2f} ms median "
          f"(best {native['best_s'] * 1e3:.2f} ms)")
    print(f"  NumPy matrix @ query [ref]                      {matvec * 1e3:8.2f} ms median")
    print(f"  NumPy full cosine (norms computed each time)    {full * 1e3:8.2f} ms median")
    print(f"  NumPy cosine with precomputed norms             {pre * 1e3:8.2f} ms median")
    print(f"  plain C++ loop over contiguous f32, 1 thread    {native['plain_1thread_s'] * 1e3:8.2f} ms best")
    print(f"  building the 100k JSON items (not timed above)  {native['build_json_s']:8.2f} s")
    print(f"  ratio vs matrix @ query:  {matvec / ours:5.2f}x ({'ours faster' if ours < matvec else 'NumPy faster'})")
    print(f"  ratio vs full cosine:     {full / ours:5.2f}x ({'ours faster' if ours < full else 'NumPy faster'})")


if __name__ == "__main__":
    main()
