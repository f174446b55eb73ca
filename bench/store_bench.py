"""SemanticStore.search over 10,000 items of 384 dimensions beside NumPy over
the same stored lists (cosine of the first n components, top 10), and a
prefix InMemoryStore.search over 1% of 100,000 items beside a Python
comprehension over a dict of the same items, in the same run.
Goals: >= 2x NumPy with the same top 10; >= 10x the comprehension.

The durable stores, each beside a plain loop in the same run:
- SqliteStore put, get and delete beside Python's sqlite3 running the same
  statements on the same schema and pragmas (the value as JSON bytes, the
  same CRC-32), and search with `matches` beside the same range scan with the
  filtering, ordering and item dicts done in Python. Goal: ours <= 1.2x.
- PostgresStore the same beside psycopg 3 (put as one pipeline, as ours;
  the search runs the same jsonb filter in the database). Goal: <= 1.2x.
- SemanticStore.search over 10,000 items of 384 dimensions in one namespace
  (beside 10,000 in another) on each durable store beside the same over an
  InMemoryStore. Goal: <= 3x (PostgreSQL: plus one round trip).

A throwaway PostgreSQL server is started as the tests start theirs (not with
the argument "sqlite"). The build directory comes from QV_BUILD_DIR.
"""

import json
import os
import random
import sqlite3
import struct
import sys
import tempfile
import time
import zlib

import numpy as np

from benchlib import ROOT, build_dir, verdict

sys.path.insert(0, str(build_dir() / "python"))
sys.path.insert(0, str(ROOT / "tests" / "py"))

from quorvane.embeddings import FunctionEmbeddings  # noqa: E402
from quorvane.store import InMemoryStore, PostgresStore, SemanticStore, SqliteStore  # noqa: E402

ITEMS, DIMS, K = 10_000, 384, 10


def best(fn, repeat=5):
    times, out = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def main():
    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((ITEMS, DIMS)).astype(np.float32)
    query = rng.standard_normal(DIMS).astype(np.float32)
    table = {f"t{i}": vectors[i].tolist() for i in range(ITEMS)}
    table["query"] = query.tolist()
    base = InMemoryStore()
    memory = SemanticStore(base, FunctionEmbeddings(lambda texts: [table[t] for t in texts], DIMS))
    for i in range(ITEMS):
        memory.put(("bench",), f"k{i}", f"t{i}")

    def ours():
        return [h["key"] for h in memory.search(("bench",), "query", k=K)]

    def reference():
        # The same work from the stored lists: fetch them, stack, score, pick.
        items = base.search(("bench",), limit=ITEMS)
        m = np.asarray([item["value"]["_emb"] for item in items], dtype=np.float32)
        scores = (m @ query) / (np.linalg.norm(m, axis=1) * np.linalg.norm(query))
        return [items[i]["key"] for i in np.argsort(-scores, kind="stable")[:K]]

    t_ours, got = best(ours)
    t_ref, want = best(reference, repeat=2)
    print(f"SemanticStore.search {ITEMS}x{DIMS} top {K}: ours {t_ours * 1e3:.1f} ms, NumPy over the stored lists "
          f"{t_ref * 1e3:.1f} ms -> {t_ref / t_ours:.1f}x (goal >= 2x: {'MET' if t_ref / t_ours >= 2 else 'MISSED'}); "
          f"same top {K}: {got == want}")

    store = InMemoryStore()
    plain = {}
    r = random.Random(3)
    for i in range(100_000):
        ns = ("hot",) if i % 100 == 0 else ("cold", str(i % 37))
        value = {"n": i, "tag": r.choice("abc")}
        store.put(ns, f"k{i}", value)
        plain[(ns, f"k{i}")] = value
    t_ours, got = best(lambda: store.search(("hot",), limit=100_000))
    t_ref, want = best(lambda: [v for (ns, k), v in plain.items() if ns[:1] == ("hot",)])
    print(f"InMemoryStore.search of 1% of 100,000 items: ours {t_ours * 1e3:.2f} ms, comprehension "
          f"{t_ref * 1e3:.2f} ms -> {t_ref / t_ours:.1f}x (goal >= 10x: {'MET' if t_ref / t_ours >= 10 else 'MISSED'}); "
          f"{len(got)} vs {len(want)} items")


# ---- durable stores -----------------------------------------------------------

OPS = 3000
SQLITE_SCHEMA = """
CREATE TABLE IF NOT EXISTS quorvane_store (
    ns BLOB NOT NULL, key BLOB NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
    expires_at INTEGER, digest INTEGER NOT NULL, value BLOB NOT NULL, PRIMARY KEY (ns, key)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS quorvane_store_expiry ON quorvane_store (expires_at);
"""
S_UPSERT = ("INSERT INTO quorvane_store (ns, key, created_at, updated_at, expires_at, digest, value) "
            "VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6) ON CONFLICT (ns, key) DO UPDATE SET updated_at = excluded.updated_at, "
            "expires_at = excluded.expires_at, digest = excluded.digest, value = excluded.value")
S_PURGE = ("DELETE FROM quorvane_store WHERE (ns, key) IN (SELECT ns, key FROM quorvane_store "
           "WHERE expires_at BETWEEN 0 AND ?1 AND NOT (ns = ?2 AND key = ?3) LIMIT 16)")
S_GET = ("SELECT ns, key, created_at, updated_at, expires_at, digest, value FROM quorvane_store "
         "WHERE ns = ?1 AND key = ?2")
S_DELETE = "DELETE FROM quorvane_store WHERE ns = ?1 AND key = ?2"
S_SCAN = ("SELECT ns, key, created_at, updated_at, expires_at, digest, value FROM quorvane_store "
          "WHERE ns >= ?1 AND ns < ?2 ORDER BY ns, key")

P_UPSERT = ("INSERT INTO quorvane_store (ns, key, created_at, updated_at, expires_at, digest, doc, value) "
            "VALUES (%s, %s, %s, %s, %s, %s, %s::jsonb, %s) ON CONFLICT (ns, key) DO UPDATE SET "
            "updated_at = EXCLUDED.updated_at, expires_at = EXCLUDED.expires_at, digest = EXCLUDED.digest, "
            "doc = EXCLUDED.doc, value = EXCLUDED.value")
P_PURGE = ("DELETE FROM quorvane_store WHERE (ns, key) IN (SELECT ns, key FROM quorvane_store "
           "WHERE expires_at BETWEEN 0 AND %s AND NOT (ns = %s AND key = %s) LIMIT 16 FOR UPDATE SKIP LOCKED)")
P_GET = S_GET.replace("?1", "%s").replace("?2", "%s")
P_DELETE = S_DELETE.replace("?1", "%s").replace("?2", "%s")
P_SEARCH = ("WITH purged AS (DELETE FROM quorvane_store WHERE (ns, key) IN (SELECT ns, key FROM quorvane_store "
            "WHERE ns >= %(lo)s AND ns < %(hi)s AND expires_at BETWEEN 0 AND %(now)s FOR UPDATE SKIP LOCKED)) "
            "SELECT ns, key, created_at, updated_at, expires_at, digest, value FROM quorvane_store "
            "WHERE ns >= %(lo)s AND ns < %(hi)s AND (expires_at IS NULL OR expires_at < 0 OR expires_at > %(now)s) "
            "AND (doc IS NULL OR doc #> %(path)s::text[] = %(want)s::jsonb) ORDER BY ns, key")


def ns_key(labels):
    return b"".join(l.encode().replace(b"\0", b"\0\xff") + b"\0\x01" for l in labels)


def labels_of(key):
    return [part.replace(b"\0\xff", b"\0").decode() for part in key.split(b"\0\x01")[:-1]]


def digest(ns, key, value):
    return zlib.crc32(struct.pack("<QQ", len(ns), len(key)) + ns + key + value)


def now_ms():
    return time.time_ns() // 1_000_000


def item_dict(row, value):
    ns, key, created, updated, expires = row[0], row[1], row[2], row[3], row[4]
    if row[5] != digest(bytes(ns), bytes(key), bytes(row[6])):
        raise RuntimeError("damaged")
    return {"namespace": labels_of(bytes(ns)), "key": bytes(key).decode(), "value": value,
            "expires_at_ms": expires, "created_at_ms": created, "updated_at_ms": updated}


def docs(n):
    return [((("bench", f"u{i % 10}")), f"k{i}", {"n": i, "tag": "abc"[i % 3], "text": "memo " * 8}) for i in range(n)]


def search_in_python(rows, now, path, want):
    # The store's filter: live rows whose value at `path` equals `want`
    # (an int never equals a float), latest update first, ties in key order.
    out = []
    for row in rows:
        if row[4] is not None and 0 <= row[4] <= now:
            continue
        value = json.loads(bytes(row[6]))
        got = value
        for token in path:
            got = got.get(token) if isinstance(got, dict) else None
        if got == want and type(got) is type(want):
            out.append(item_dict(row, value))
    out.sort(key=lambda i: -i["updated_at_ms"])
    return out


def report(name, ours, ref, goal=1.2):
    ratio = ours / ref
    print(f"{name}: ours {ours * 1e6:.1f} us, plain loop {ref * 1e6:.1f} us -> ratio {ratio:.2f} "
          f"[goal <= {goal}: {verdict(ratio <= goal)}]")


def bench_ops(label, store, ref_put, ref_get, ref_delete, ref_search, rounds=5):
    items = docs(OPS)
    t = {k: float("inf") for k in ("put", "get", "delete", "rput", "rget", "rdelete")}
    # Each round: ours then the plain loop, for put, get and delete in turn.
    steps = [("put", lambda ns, key, value: store.put(ns, key, value)), ("rput", lambda ns, key, value: ref_put(ns, key, value)),
             ("get", lambda ns, key, _: store.get(ns, key)), ("rget", lambda ns, key, _: ref_get(ns, key)),
             ("delete", lambda ns, key, _: store.delete(ns, key)), ("rdelete", lambda ns, key, _: ref_delete(ns, key))]
    for _ in range(rounds):
        for name, call in steps:
            t0 = time.perf_counter()
            for ns, key, value in items:
                call(ns, key, value)
            t[name] = min(t[name], time.perf_counter() - t0)
    for op in ("put", "get", "delete"):
        report(f"{label} {op} (per call, {OPS} calls)", t[op] / OPS, t["r" + op] / OPS)
    for ns, key, value in items:
        store.put(ns, key, value)
        ref_put(ns, key, value)
    ns = ("bench", "u3")
    ours_hits = store.search(ns, matches=[("/tag", "a")])
    ref_hits = ref_search(ns, ["tag"], "a")
    same = [(h["key"], h["value"]) for h in ours_hits] == [(h["key"], h["value"]) for h in ref_hits]
    t_ours, t_ref = float("inf"), float("inf")
    for _ in range(rounds * 2):
        t0 = time.perf_counter()
        store.search(ns, matches=[("/tag", "a")])
        t_ours = min(t_ours, time.perf_counter() - t0)
        t0 = time.perf_counter()
        ref_search(ns, ["tag"], "a")
        t_ref = min(t_ref, time.perf_counter() - t0)
    report(f"{label} search with matches ({OPS // 10} under the prefix, {len(ours_hits)} hits, same: {same})",
           t_ours, t_ref)


def bench_sqlite_ops(tmp):
    store = SqliteStore.open(os.path.join(tmp, "ours.db"))
    c = sqlite3.connect(os.path.join(tmp, "ref.db"), isolation_level=None)
    c.executescript(SQLITE_SCHEMA)
    c.execute("PRAGMA journal_mode = WAL")
    c.execute("PRAGMA synchronous = NORMAL")
    c.execute("PRAGMA busy_timeout = 30000")

    def put(ns, key, value):
        nk, kb, vb = ns_key(ns), key.encode(), json.dumps(value).encode()
        c.execute("BEGIN IMMEDIATE")
        now = now_ms()
        c.execute(S_UPSERT, (nk, kb, now, None, digest(nk, kb, vb), vb))
        c.execute(S_PURGE, (now, nk, kb))
        c.execute("COMMIT")

    def get(ns, key):
        now = now_ms()
        row = c.execute(S_GET, (ns_key(ns), key.encode())).fetchone()
        if row is None or (row[4] is not None and 0 <= row[4] <= now):
            return None
        return item_dict(row, json.loads(row[6]))

    def delete(ns, key):
        return c.execute(S_DELETE, (ns_key(ns), key.encode())).rowcount > 0

    def search(ns, path, want):
        lo = ns_key(ns)
        rows = c.execute(S_SCAN, (lo, lo[:-1] + b"\x02")).fetchall()
        return search_in_python(rows, now_ms(), path, want)

    bench_ops("SqliteStore", store, put, get, delete, search)


def bench_postgres_ops(dsn):
    import psycopg
    store = PostgresStore.connect(dsn)
    psycopg.connect(dsn, autocommit=True).execute("CREATE SCHEMA ref")
    c = psycopg.connect(dsn + " options=-csearch_path=ref", autocommit=True)
    PostgresStore.connect(dsn + " options=-csearch_path=ref")  # the same tables

    def put(ns, key, value):
        nk, kb, vb = ns_key(ns), key.encode(), json.dumps(value).encode()
        now = now_ms()
        with c.pipeline():
            c.execute(P_UPSERT, (nk, kb, now, now, None, digest(nk, kb, vb), json.dumps(value), vb))
            c.execute(P_PURGE, (now, nk, kb))

    def get(ns, key):
        now = now_ms()
        row = c.execute(P_GET, (ns_key(ns), key.encode()), binary=True).fetchone()
        if row is None or (row[4] is not None and 0 <= row[4] <= now):
            return None
        return item_dict(row, json.loads(bytes(row[6])))

    def delete(ns, key):
        return c.execute(P_DELETE, (ns_key(ns), key.encode())).rowcount > 0

    def search(ns, path, want):
        lo, now = ns_key(ns), now_ms()
        rows = c.execute(P_SEARCH, {"lo": lo, "hi": lo[:-1] + b"\x02", "now": now, "path": path,
                                    "want": json.dumps(want)}, binary=True).fetchall()
        return search_in_python(rows, now, path, want)

    bench_ops("PostgresStore", store, put, get, delete, search)


def bench_semantic(stores, extra_round_trip=None):
    rng = np.random.default_rng(11)
    vectors = rng.standard_normal((ITEMS, DIMS)).astype(np.float32)
    table = {f"t{i}": vectors[i].tolist() for i in range(ITEMS)}
    table["query"] = rng.standard_normal(DIMS).astype(np.float32).tolist()
    emb = FunctionEmbeddings(lambda texts: [table[t] for t in texts], DIMS)
    times, tops = {}, {}
    for name, store in stores.items():
        memory = SemanticStore(store, emb)
        for ns in (("other",), ("bench",)):
            for i in range(ITEMS):
                memory.put(ns, f"k{i}", f"t{i}")
        times[name], tops[name] = best(lambda: [h["key"] for h in memory.search(("bench",), "query", k=K)])
    base = times["InMemoryStore"]
    for name in stores:
        if name == "InMemoryStore":
            continue
        ratio = times[name] / base
        print(f"SemanticStore.search {ITEMS}x{DIMS} over {name}: {times[name] * 1e3:.1f} ms, over InMemoryStore "
              f"{base * 1e3:.1f} ms -> ratio {ratio:.2f} [goal <= 3: {verdict(ratio <= 3)}]; "
              f"same top {K}: {tops[name] == tops['InMemoryStore']}")


def durable(with_postgres=True):
    with tempfile.TemporaryDirectory() as tmp:
        bench_sqlite_ops(tmp)
        stores = {"InMemoryStore": InMemoryStore(), "SqliteStore": SqliteStore.open(os.path.join(tmp, "sem.db"))}
        if not with_postgres:
            bench_semantic(stores)
            return
        try:
            import psycopg  # noqa: F401
            from conftest import postgres_server
        except ImportError as e:
            print(f"postgres: skipped ({e})")
            bench_semantic(stores)
            return
        with postgres_server() as pg:
            for db in ("ops", "sem"):
                pg.psql(f"CREATE DATABASE {db}")
            bench_postgres_ops(pg.dsn(dbname="ops"))
            stores["PostgresStore"] = PostgresStore.connect(pg.dsn(dbname="sem"))
            bench_semantic(stores)


if __name__ == "__main__":
    main()
    durable(with_postgres="sqlite" not in sys.argv[1:])
