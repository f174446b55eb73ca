"""The embeddings wrapper stack around a Python function:
RetryingEmbeddings(RateLimitedEmbeddings(TimeoutEmbeddings(FunctionEmbeddings(f), 5000), 0)).embed_query
beside a direct call of f, microseconds per call. f builds a 384-float vector
from the text in pure Python (a small local embedder). Rate limiting is on
(0 requests per minute switches the bucket off, so the figure is the frame's
cost, not a pacing wait); every wrapper is on the path of every call.
Goal: under 1.5x the direct call.

The build directory comes from QV_BUILD_DIR (default "build").
"""

import struct
import sys
import time

from benchlib import build_dir, verdict

sys.path.insert(0, str(build_dir() / "python"))
from quorvane.embeddings import (FunctionEmbeddings, RateLimitedEmbeddings, RetryingEmbeddings,  # noqa: E402
                                 TimeoutEmbeddings)

DIMS = 384
CALLS = 3000
ROUNDS = 5


def embed(texts):
    out = []
    for text in texts:
        h = hash(text) & 0xFFFFFFFF
        row = []
        for _ in range(DIMS):
            h = (h * 1103515245 + 12345) & 0xFFFFFFFF
            row.append(h / 4294967296.0 - 0.5)
        out.append(row)
    return out


def per_call_us(*fns) -> list:
    """Best round of each of `fns`, microseconds per call. The rounds take
    turns, so a burst of load on the shared machine falls on both sides
    rather than on whichever happened to run then."""
    for fn in fns:
        for _ in range(200):
            fn()
    best = [float("inf")] * len(fns)
    for _ in range(ROUNDS):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            for _ in range(CALLS):
                fn()
            best[i] = min(best[i], (time.perf_counter() - t0) / CALLS * 1e6)
    return best


def main() -> int:
    stack = RetryingEmbeddings(RateLimitedEmbeddings(TimeoutEmbeddings(FunctionEmbeddings(embed, DIMS), 5000), 0))
    narrowed = [struct.unpack("f", struct.pack("f", x))[0] for x in embed(["probe"])[0]]
    assert stack.embed_query("probe") == narrowed
    ours, direct = per_call_us(lambda: stack.embed_query("a short query text"),
                               lambda: embed(["a short query text"])[0])
    ratio = ours / direct
    print(f"wrapper stack embed_query, {DIMS} floats from a Python function")
    print(f"  quorvane stack {ours:9.1f} us/call")
    print(f"  direct call    {direct:9.1f} us/call")
    print(f"  ratio {ratio:.2f}x (goal < 1.5x): {verdict(ratio < 1.5)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
