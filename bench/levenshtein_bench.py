"""levenshtein (the evaluation metric, native program bench_levenshtein) on
pairs of 2 KB texts beside rapidfuzz's Levenshtein.distance on the same
pairs, measured in the same run; the distances must be equal.
Goal: ours at least as fast (>= 1x).

The build directory comes from QV_BUILD_DIR (default "build").
"""

import json
import random
import sys
import time

from benchlib import build_dir, run_on_pairs, verdict

PAIRS = 200
SIZE = 2048


def text_pair(rng: random.Random) -> tuple:
    words = ["model", "answer", "Paris", "r\u00e9sum\u00e9", "\u4e2d\u6587", "the", "of", "token", "\U0001F600"]
    a = ""
    while len(a.encode()) < SIZE:
        a += rng.choice(words) + " "
    # The second text: the first with about one edit in ten characters.
    b = []
    for ch in a:
        r = rng.random()
        if r < 0.03:
            continue
        b.append(rng.choice("xyz ") if r < 0.06 else ch)
        if r > 0.97:
            b.append(rng.choice(words[:3]))
    return a, "".join(b)


def main() -> None:
    try:
        from rapidfuzz.distance import Levenshtein
    except ImportError:
        print("reference missing: pip install rapidfuzz; no ratio")
        sys.exit(1)
    exe = build_dir() / "bench" / "bench_levenshtein"
    if not exe.exists():
        print(f"{exe} missing; build target bench_levenshtein")
        sys.exit(1)
    rng = random.Random(16)
    pairs = [text_pair(rng) for _ in range(PAIRS)]
    out = run_on_pairs(exe, pairs)
    if out.returncode != 0:
        print(f"bench_levenshtein failed: {out.stderr.strip()}")
        sys.exit(1)
    native = json.loads(out.stdout)

    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        ref = [Levenshtein.distance(a, b) for a, b in pairs]
        best = min(best, time.perf_counter() - t0)
    same = native["distances"] == ref
    ratio = best / native["best_s"]
    print(f"{PAIRS} pairs of ~{SIZE}-byte texts; distances equal: {same}")
    print(f"  levenshtein (ours)                  {native['best_s'] * 1e3:8.2f} ms per pass")
    print(f"  rapidfuzz Levenshtein.distance [ref] {best * 1e3:8.2f} ms per pass")
    print(f"  ratio {ratio:.2f}x (goal >= 1x): {verdict(same and ratio >= 1)}")


if __name__ == "__main__":
    main()
