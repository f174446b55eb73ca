"""The text metrics through the Python API, `levenshtein` and
`jaccard_similarity` on pairs of 2 KB texts, beside plain Python
implementations of the same definitions (characters as code points, full
lower-casing, f32 steps emulated with struct), measured in the same run; the
results must be equal. Goal: >= 50x each.
"""

import random
import struct
import time

from quorvane import evaluators as ev

PAIRS = 40
SIZE = 2048
WORDS = ["model", "answer", "Paris", "r\u00e9sum\u00e9", "\u4e2d\u6587", "the", "of", "Token", "\u03a3\u03b1"]


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def py_levenshtein(a, b):
    if not a:
        return len(b)
    if not b:
        return len(a)
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i] + [0] * len(b)
        for j, cb in enumerate(b, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb))
        prev = cur
    return prev[-1]


def py_jaccard(a, b):
    sa, sb = {t.lower() for t in a.split()}, {t.lower() for t in b.split()}
    if not sa and not sb:
        return 1.0
    return f32(f32(len(sa & sb)) / f32(len(sa | sb)))


def pair(rng):
    a = ""
    while len(a.encode()) < SIZE:
        a += rng.choice(WORDS) + " "
    b = "".join(ch if rng.random() > 0.05 else rng.choice("xyz ") for ch in a)
    return a, b


def timed(fn, pairs, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        out = [fn(a, b) for a, b in pairs]
        best = min(best, time.perf_counter() - start)
    return best, out


def main():
    rng = random.Random(5)
    pairs = [pair(rng) for _ in range(PAIRS)]
    for name, ours, ref, repeat in [("levenshtein", ev.levenshtein, py_levenshtein, 1),
                                    ("jaccard_similarity", ev.jaccard_similarity, py_jaccard, 20)]:
        t_ref, want = timed(ref, pairs, repeat)
        t_ours, got = timed(ours, pairs, max(repeat, 5))
        ratio = t_ref / t_ours
        print(f"{name} on {PAIRS} pairs of ~{SIZE}-byte texts: ours {t_ours * 1e3 / PAIRS:.3f} ms/pair, "
              f"plain Python {t_ref * 1e3 / PAIRS:.3f} ms/pair -> {ratio:.1f}x (goal >= 50x: "
              f"{'MET' if ratio >= 50 else 'MISSED'}); equal results: {got == want}")


if __name__ == "__main__":
    main()
