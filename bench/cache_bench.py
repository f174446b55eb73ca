"""The caches' hot paths beside plain Python doing the same job, measured in
the same run:

1. A SqliteCache hit through `invoke` (20 messages) beside Python computing
   the key (json.dumps + blake3), reading the row with sqlite3 and
   unpickling the answer. Goal: at least 3x faster.
2. CachedEmbeddings.embed_documents over 10,000 cached texts beside a Python
   loop (blake3 key per text, dict look-up, copy of the vector). Goal: at
   least 2x faster.
3. A semantic-cache hit over 10,000 stored 768-wide vectors beside NumPy
   (the same embedding call, then cosine over the matrix and argmax). Goal:
   within 1.5x of NumPy.

Run with the module built: PYTHONPATH=build/python python3 bench/cache_bench.py
"""
import json
import pickle
import random
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

from benchlib import ROOT, best_round, build_dir, verdict

sys.path.insert(0, str(build_dir() / "python"))
sys.path.insert(0, str(ROOT / "tests"))

import blake3  # noqa: E402
import numpy as np  # noqa: E402

from fakes import openai_fake as F  # noqa: E402
from fakes.fake_http import FakeServer  # noqa: E402
from quorvane import cache as C  # noqa: E402
from quorvane import embeddings as E  # noqa: E402
from quorvane import providers as P  # noqa: E402


def per_call(fn, calls):
    def run():
        for _ in range(calls):
            fn()
    return best_round(run, min_seconds=1.0) / calls


def report(name, ours, ref, goal_ok, goal_text):
    print(f"{name}: ours {ours * 1e6:.1f} us, reference {ref * 1e6:.1f} us, ratio {ref / ours:.2f}x "
          f"(goal {goal_text}: {verdict(goal_ok)})")


def sqlite_hit(srv, tmp):
    msgs = [{"role": "user" if i % 2 == 0 else "assistant", "content": f"message {i} " + "word " * 30}
            for i in range(20)]
    llm = P.OpenAIChat("sk", "gpt-bench", base_url=srv.url("/v1"))
    llm.with_cache(C.SqliteCache(str(tmp / "ours.db")))
    answer = llm.invoke(msgs)
    assert llm.invoke(msgs) == answer

    db = sqlite3.connect(str(tmp / "ref.db"))
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE llm_cache (key TEXT PRIMARY KEY, value BLOB NOT NULL, ts_ms INTEGER NOT NULL)")

    def ref_key():
        text = json.dumps(msgs, separators=(",", ":"), sort_keys=True) + "\0" + json.dumps({}, sort_keys=True)
        return blake3.blake3(("gpt-bench\0" + text).encode()).hexdigest()

    db.execute("INSERT INTO llm_cache VALUES (?, ?, 0)", (ref_key(), pickle.dumps(answer)))
    db.commit()

    def reference():
        row = db.execute("SELECT value FROM llm_cache WHERE key = ?", (ref_key(),)).fetchone()
        return pickle.loads(row[0])

    assert reference() == answer
    ours = per_call(lambda: llm.invoke(msgs), 200)
    ref = per_call(reference, 200)
    report("SqliteCache hit via invoke (20 messages)", ours, ref, ref / ours >= 3, ">= 3x")


def cached_embeddings():
    dim, n = 64, 10_000
    rng = random.Random(5)
    texts = [f"document {i} " + "".join(rng.choice("abcdefgh") for _ in range(20)) for i in range(n)]
    vectors = {t: [rng.random() for _ in range(dim)] for t in texts}
    fe = E.FunctionEmbeddings(lambda batch: [vectors[t] for t in batch], dim, "bench-embed")
    ce = C.CachedEmbeddings(fe, C.MemoryEmbeddingCache())
    ce.embed_documents(texts)

    store = {}
    for t in texts:
        store[blake3.blake3(("bench-embed\0" + t).encode()).hexdigest()] = list(vectors[t])

    def reference():
        out = []
        for t in texts:
            v = store.get(blake3.blake3(("bench-embed\0" + t).encode()).hexdigest())
            out.append(list(v))
        return out

    # The same loop over a store that keeps packed f32 rows, as ours does.
    from array import array
    packed = {k: array("f", v).tobytes() for k, v in store.items()}

    def reference_packed():
        out = []
        for t in texts:
            out.append(array("f", packed[blake3.blake3(("bench-embed\0" + t).encode()).hexdigest()]).tolist())
        return out

    ours = best_round(lambda: ce.embed_documents(texts), min_seconds=1.0)
    ref = best_round(reference, min_seconds=1.0)
    ref_packed = best_round(reference_packed, min_seconds=1.0)
    report(f"CachedEmbeddings over {n} cached texts ({dim} wide), Python dict of lists", ours, ref,
           ref / ours >= 2, ">= 2x")
    report(f"CachedEmbeddings over {n} cached texts ({dim} wide), Python dict of packed f32", ours, ref_packed,
           ref_packed / ours >= 2, ">= 2x")


def semantic(srv):
    n, dim = 10_000, 768
    rng = np.random.default_rng(3)
    matrix = rng.standard_normal((n, dim), dtype=np.float32)
    table = {f"q{i}": matrix[i].tolist() for i in range(n)}
    probe = (matrix[1234] + 0.01 * rng.standard_normal(dim, dtype=np.float32)).astype(np.float32)
    table["probe"] = probe.tolist()
    embed = lambda batch: [table[t] for t in batch]  # noqa: E731
    store = C.SemanticCache(E.FunctionEmbeddings(embed, dim, "bench"), threshold=0.9, max_entries=n)
    llm = P.OpenAIChat("sk", "gpt-bench", base_url=srv.url("/v1"))
    llm.with_semantic_cache(store)
    t0 = time.perf_counter()
    for i in range(n):
        llm.invoke([{"role": "user", "content": f"q{i}"}])
    print(f"  (filled {len(store)} semantic entries in {time.perf_counter() - t0:.1f} s)")
    question = [{"role": "user", "content": "probe"}]
    before = len(srv.requests)
    llm.invoke(question)
    assert len(srv.requests) == before, "the probe should hit"

    def reference():
        q = np.asarray(embed(["probe"])[0], dtype=np.float32)
        scores = (matrix @ q) / (np.linalg.norm(matrix, axis=1) * np.linalg.norm(q))
        return int(np.argmax(scores))

    assert reference() == 1234
    ours = per_call(lambda: llm.invoke(question), 20)
    ref = per_call(reference, 20)
    report(f"Semantic hit over {n} x {dim}", ours, ref, ours <= 1.5 * ref, "within 1.5x of NumPy")


def main():
    with FakeServer() as srv, tempfile.TemporaryDirectory() as d:
        srv.route("POST", "/v1/chat/completions", **F.chat_completion(content="the answer " * 20))
        sqlite_hit(srv, Path(d))
        cached_embeddings()
        semantic(srv)


if __name__ == "__main__":
    main()
