"""Retrieval hot paths, each beside a reference measured in the same run.

BM25: 100k documents of about 60 words and 200 queries.
  - rank-bm25 0.2.2 with the non-negative idf (ln((N-df+0.5)/(df+0.5)+1)) on
    the same tokens: search >= 20x with equal scores, add >= 3x (its
    tokenising counted).
  - bm25s (method "lucene", k1 1.5, b 0.75) on the same tokens: search >= 1x;
    its scores are ours / 2.5 and its top k the same.
MMR: mmr_select over 2,000 x 768 candidates, k 20, beside a NumPy MMR with
  its arrays ready, ours handed the same arrays: >= 1x. Handed lists, ours
  also converts them, shown beside NumPy converting the same lists itself
  (no goal). On a loaded machine OpenBLAS's own threads slow NumPy's small
  products a hundredfold; OPENBLAS_NUM_THREADS=1 gives its single-thread pace.

QV_BENCH_SMALL=1 runs a tenth of the corpus (a quick check, no verdicts).
Arguments pick the parts: bm25, mmr (both by default).
"""

import math
import os
import random
import sys
import time

from benchlib import build_dir, verdict

sys.path.insert(0, str(build_dir() / "python"))

import numpy as np  # noqa: E402

from quorvane import retrieval as R  # noqa: E402

SMALL = os.environ.get("QV_BENCH_SMALL") == "1"
N_DOCS = 10_000 if SMALL else 100_000
N_QUERIES = 200
WORDS_PER_DOC = 60
VOCAB = 30_000
K = 10


def corpus(seed=7):
    rng = random.Random(seed)
    # Zipf-like word frequencies, as in natural text.
    vocab = [f"w{i}" for i in range(VOCAB)]
    weights = [1.0 / (i + 1) ** 1.05 for i in range(VOCAB)]
    docs = []
    for _ in range(N_DOCS):
        n = rng.randint(WORDS_PER_DOC - 20, WORDS_PER_DOC + 20)
        docs.append(" ".join(rng.choices(vocab, weights, k=n)))
    queries = [" ".join(rng.choices(vocab[:5000], k=rng.randint(2, 5))) for _ in range(N_QUERIES)]
    return docs, queries


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def bm25_section():
    from rank_bm25 import BM25Okapi
    import bm25s

    class SpecIdf(BM25Okapi):
        def _calc_idf(self, nd):
            for word, freq in nd.items():
                self.idf[word] = math.log((self.corpus_size - freq + 0.5) / (freq + 0.5) + 1)

    docs, queries = corpus()
    dicts = [{"content": d, "id": str(i)} for i, d in enumerate(docs)]
    print(f"BM25: {N_DOCS} documents, {N_QUERIES} queries, k={K}")

    # Best of two fresh builds on each side: the first also pays the process's
    # first touch of the memory.
    add_ours, add_ref = float("inf"), float("inf")
    for _ in range(2):
        index = R.Bm25Index()
        add_ours = min(add_ours, timed(lambda: index.add(dicts))[0])
        t, ref = timed(lambda: SpecIdf([d.lower().split() for d in docs]))
        add_ref = min(add_ref, t)

    search_ours, hits = timed(lambda: [index.search(q, K) for q in queries])
    # rank-bm25 scores every document in Python per query word: a sample of
    # queries, scaled to all of them.
    sample = queries[:20]
    ref_time, ref_scores = timed(lambda: [ref.get_scores(q.split()) for q in sample])
    search_ref = ref_time * len(queries) / len(sample)
    equal = True
    for q_hits, scores in zip(hits, ref_scores):
        top = np.argsort(-scores, kind="stable")[:K]
        want = [(str(i), scores[i]) for i in top if scores[i] > 0]
        got = [(h["id"], h["score"]) for h in q_hits]
        if [g[0] for g in got] != [w[0] for w in want] or any(
            abs(g[1] - w[1]) > 2e-6 * max(1.0, abs(w[1])) for g, w in zip(got, want)
        ):
            equal = False

    tokens = [d.split() for d in docs]
    fast = bm25s.BM25(method="lucene", k1=1.5, b=0.75)
    fast.index(tokens, show_progress=False)
    q_tokens = [q.split() for q in queries]
    search_fast, (res, res_scores) = timed(lambda: fast.retrieve(q_tokens, k=K, show_progress=False, n_threads=1))
    # Same top-k scores as bm25s, scaled (ties at the cut may pick other ids).
    same_fast = all(
        np.allclose([h["score"] / 2.5 for h in q_hits], [float(x) for x in row[: len(q_hits)]], rtol=1e-4)
        for q_hits, row in zip(hits, res_scores)
    )
    ratio_scale = []
    for q_hits, row_scores in zip(hits, res_scores):
        if q_hits:
            ratio_scale.append(q_hits[0]["score"] / (row_scores[0] or 1))

    r_search = search_ref / search_ours
    r_add = add_ref / add_ours
    r_fast = search_fast / search_ours
    print(f"  add:    ours {add_ours:.3f} s, rank-bm25 {add_ref:.3f} s (tokenising counted), ratio {r_add:.1f}x "
          f"(goal >= 3x: {verdict(r_add >= 3)})")
    print(f"  search: ours {search_ours * 1e3 / N_QUERIES:.3f} ms/query, rank-bm25 "
          f"{search_ref * 1e3 / N_QUERIES:.3f} ms/query, ratio {r_search:.1f}x (goal >= 20x: {verdict(r_search >= 20)}), "
          f"scores equal: {equal}")
    print(f"  search: bm25s {search_fast * 1e3 / N_QUERIES:.3f} ms/query, ratio {r_fast:.2f}x "
          f"(goal >= 1x: {verdict(r_fast >= 1)}); our top score / bm25s top score: "
          f"median {sorted(ratio_scale)[len(ratio_scale) // 2]:.4f} (expect 2.5), same top-k scores: {same_fast}")


def numpy_mmr(q, e, k, lam):
    qn = q / (np.linalg.norm(q) or 1)
    norms = np.linalg.norm(e, axis=1)
    en = e / np.where(norms == 0, 1, norms)[:, None]
    rel = en @ qn
    selected = []
    red = np.full(len(e), -np.inf, dtype=np.float32)
    remaining = np.ones(len(e), dtype=bool)
    for _ in range(min(k, len(e))):
        r = np.where(np.isinf(red), 0, red)
        score = lam * rel - (1 - lam) * r
        score[~remaining] = -np.inf
        best = int(np.argmax(score))
        selected.append(best)
        remaining[best] = False
        red = np.maximum(red, en @ en[best])
    return selected


def mmr_section():
    rng = np.random.default_rng(3)
    n, dim, k = 2000, 768, 20
    e = rng.standard_normal((n, dim)).astype(np.float32)
    q = rng.standard_normal(dim).astype(np.float32)
    docs = [{"content": str(i)} for i in range(n)]
    e_list, q_list = e.tolist(), q.tolist()
    print(f"MMR: mmr_select over {n} x {dim}, k={k}")
    ours = min(timed(lambda: R.mmr_select(q_list, docs, e_list, k, 0.5))[0] for _ in range(5))
    ref = min(timed(lambda: numpy_mmr(q, e, k, 0.5))[0] for _ in range(5))
    picked = [int(d["content"]) for d in R.mmr_select(q_list, docs, e_list, k, 0.5)]
    same = picked == numpy_mmr(q, e, k, 0.5)
    r = ref / ours
    print(f"  ours {ours * 1e3:.2f} ms (lists converted in the call), NumPy {ref * 1e3:.2f} ms (arrays ready), "
          f"ratio {r:.2f}x, same picks: {same}")
    ref_conv = min(timed(lambda: numpy_mmr(np.asarray(q_list, dtype=np.float32),
                                           np.asarray(e_list, dtype=np.float32), k, 0.5))[0] for _ in range(5))
    print(f"  ours {ours * 1e3:.2f} ms (lists), NumPy {ref_conv * 1e3:.2f} ms (converting the same lists itself), "
          f"ratio {ref_conv / ours:.2f}x")
    # Both sides with their arrays ready: ours is handed the same NumPy arrays.
    ours_arr = min(timed(lambda: R.mmr_select(q, docs, e, k, 0.5))[0] for _ in range(5))
    same_arr = [int(d["content"]) for d in R.mmr_select(q, docs, e, k, 0.5)] == picked
    r_arr = ref / ours_arr
    print(f"  ours {ours_arr * 1e3:.2f} ms (the NumPy arrays passed in), NumPy {ref * 1e3:.2f} ms (arrays ready), "
          f"ratio {r_arr:.2f}x (goal >= 1x: {verdict(r_arr >= 1)}), same picks: {same_arr}")


def main():
    parts = sys.argv[1:] or ["bm25", "mmr"]
    if "bm25" in parts:
        bm25_section()
    if "mmr" in parts:
        mmr_section()


if __name__ == "__main__":
    main()
