"""The text metrics through the Python API, `levenshtein` and
`jaccard_similarity` on pairs of 2 KB texts, beside plain Python
implementations of the same definitions (characters as code points, full
lower-casing, f32 steps emulated with struct), measured in the same run; the
results must be equal. Goal: >= 50x each.

For jaccard_similarity it also prints what bounds it: the cost of a call that
only reads both strs' UTF-8 (exact_match_strict), and, from the native
program bench_jaccard when it is built, the metric beside a plain
byte-at-a-time split of both texts at white space and that split plus a
hash of each token.
Results are also compared with the definition (split at White_Space, each
token lower-cased by str.lower) on random Unicode texts.
"""

import json
import random
import re
import struct
import sys
import time
import unicodedata

from benchlib import build_dir, run_on_pairs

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


WHITE_SPACE = re.compile("[\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+")


def definition_jaccard(a, b):
    sa = {t.lower() for t in WHITE_SPACE.split(a) if t}
    sb = {t.lower() for t in WHITE_SPACE.split(b) if t}
    if not sa and not sb:
        return 1.0
    return f32(f32(len(sa & sb)) / f32(len(sa | sb)))


def random_unicode_agrees(n=2000):
    rng = random.Random(8)
    assigned = [c for c in range(0x30000) if unicodedata.category(chr(c)) not in ("Cn", "Cs")]
    pieces = WORDS + [" ", "\u3000", "\u00a0", "\u03a3", "\u0130", "'", "\u0301", "\x1c"]
    for _ in range(n):
        a, b = ("".join(rng.choice(pieces) if rng.random() < 0.7 else chr(rng.choice(assigned))
                        for _ in range(rng.randrange(30))) for _ in range(2))
        if ev.jaccard_similarity(a, b) != definition_jaccard(a, b):
            return False
    return True


def floors(pairs):
    t_call, _ = timed(ev.exact_match_strict, pairs, 20)
    print(f"  floor: a call that only reads both strs' UTF-8 (exact_match_strict): "
          f"{t_call * 1e6 / len(pairs):.2f} us/pair")
    exe = build_dir() / "bench" / "bench_jaccard"
    if not exe.exists():
        print(f"  {exe} missing: no native figures")
        return
    out = run_on_pairs(exe, pairs)
    if out.returncode != 0:
        print(f"  bench_jaccard failed: {out.stderr.strip()}")
        return
    native = json.loads(out.stdout)
    n = len(pairs)
    same = [f32(v) for v in native["similarities"]] == [py_jaccard(a, b) for a, b in pairs]
    print(f"  native, thread CPU time: jaccard_similarity {native['best_s'] * 1e6 / n:.2f} us/pair; "
          f"a plain byte-at-a-time split {native['split_s'] * 1e6 / n:.2f} us/pair; that split and a hash "
          f"{native['split_hash_s'] * 1e6 / n:.2f} us/pair ({native['tokens'] / n:.0f} tokens/pair); "
          f"equal results: {same}")


def main():
    rng = random.Random(5)
    pairs = [pair(rng) for _ in range(PAIRS)]
    only = sys.argv[1:]
    for name, ours, ref, repeat in [("levenshtein", ev.levenshtein, py_levenshtein, 1),
                                    ("jaccard_similarity", ev.jaccard_similarity, py_jaccard, 20)]:
        if only and name not in only:
            continue
        t_ref, want = timed(ref, pairs, repeat)
        t_ours, got = timed(ours, pairs, max(repeat, 5))
        ratio = t_ref / t_ours
        print(f"{name} on {PAIRS} pairs of ~{SIZE}-byte texts: ours {t_ours * 1e3 / PAIRS:.3f} ms/pair, "
              f"plain Python {t_ref * 1e3 / PAIRS:.3f} ms/pair -> {ratio:.1f}x (goal >= 50x: "
              f"{'MET' if ratio >= 50 else 'MISSED'}); equal results: {got == want}")
        if name == "jaccard_similarity":
            floors(pairs)
            print(f"  equal to the definition on random Unicode texts: {random_unicode_agrees()}")


if __name__ == "__main__":
    main()
