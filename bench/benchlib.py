"""Shared pieces of the benchmark scripts: where the build is, the verdict
word, reproducible chunk splits and the resident set."""

import os
import random
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def build_dir() -> Path:
    """The build directory: QV_BUILD_DIR (default "build"), relative to the
    working directory when it exists there, else to the repository."""
    b = Path(os.environ.get("QV_BUILD_DIR", "build"))
    if b.is_absolute() or b.exists():
        return b.resolve()
    return ROOT / b


def verdict(ok: bool) -> str:
    return "MET" if ok else "MISSED"


def rss_bytes() -> int:
    """This process's resident set now (Linux: /proc/self/statm)."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def split_lengths(data: bytes, max_chunk: int, seed: int) -> list:
    """Lengths of random chunks of 1..max_chunk bytes covering `data`."""
    rng = random.Random(seed)
    lengths, pos = [], 0
    while pos < len(data):
        n = min(rng.randint(1, max_chunk), len(data) - pos)
        lengths.append(n)
        pos += n
    return lengths


def best_round(fn, min_seconds: float = 0.5, min_rounds: int = 3, clock=time.perf_counter) -> float:
    """The fastest of repeated calls of `fn` on `clock`, run for at least
    `min_seconds` (wall clock) and `min_rounds` times."""
    best, start, n = float("inf"), time.perf_counter(), 0
    while n < min_rounds or time.perf_counter() - start < min_seconds:
        t0 = clock()
        fn()
        best = min(best, clock() - t0)
        n += 1
    return best


def run_on_pairs(exe: Path, pairs):
    """Runs a native metric program over text pairs written NUL-separated to a
    temporary file (its one argument); the caller reads stdout as JSON."""
    import subprocess
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "pairs.txt"
        path.write_bytes("\0".join(t for pair in pairs for t in pair).encode())
        return subprocess.run([str(exe), str(path)], capture_output=True, text=True, timeout=600)
