"""Chat-history throughput, each beside its reference in the same run.

- SqliteChatHistory: 10,000 appends, then messages() of those 10,000, beside
  Python's sqlite3 + json on the same schema, pragmas and statements.
  Goals: appends within 1.0x of the reference time; messages() >= 1.5x faster.
- The write-ahead log under 8 steady writers (one connection each, a
  4,000-character message appended and the session counted, for 4 s):
  its peak size beside Python's sqlite3 on the same schema and statements,
  whose automatic checkpoint never finds the log free of readers.
  Goal: ours at most 24 MiB (its cap is 16 MiB).
- PostgresChatHistory: 8 threads x 1,000 appends to one session beside
  psycopg 3 with the same statements (a transaction that takes the session's
  advisory lock, then the numbering insert), one connection per thread.
  Goal: >= 1.5x the reference's rate, zero failures on both sides.

A throwaway PostgreSQL server is started as the tests start theirs (not with
the argument "sqlite"). The build directory comes from QV_BUILD_DIR (default
"build").
"""

import json
import os
import sqlite3
import sys
import tempfile
import threading
import time

from benchlib import ROOT, build_dir, verdict

sys.path.insert(0, str(build_dir() / "python"))
sys.path.insert(0, str(ROOT / "tests" / "py"))

from quorvane import memory  # noqa: E402

N = 10_000
SCHEMA = """
CREATE TABLE IF NOT EXISTS messages (
    session_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    message_json TEXT NOT NULL,
    ts_ms INTEGER NOT NULL,
    PRIMARY KEY (session_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id);
CREATE TABLE IF NOT EXISTS system_pins (
    session_id TEXT PRIMARY KEY,
    message_json TEXT NOT NULL,
    ts_ms INTEGER NOT NULL
);
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
"""
APPEND = ("INSERT INTO messages (session_id, seq, message_json, ts_ms) VALUES (?1, COALESCE((SELECT MAX(seq)+1 "
          "FROM messages WHERE session_id=?1), 0), ?2, ?3)")


def msg(i):
    return {"role": "user" if i % 2 else "assistant", "content": f"turn {i}: the quick brown fox jumps over it"}


def to_json(d):
    return json.dumps({"role": d["role"], "content": [{"type": "text", "text": d["content"]}]},
                      separators=(",", ":"))


def reference_sqlite(path):
    c = sqlite3.connect(path, isolation_level=None)
    c.executescript(SCHEMA)
    t0 = time.perf_counter()
    for i in range(N):
        c.execute(APPEND, ("s", to_json(msg(i)), int(time.time() * 1000)))
    appends = time.perf_counter() - t0
    t0 = time.perf_counter()
    out = []
    for (text,) in c.execute("SELECT message_json FROM messages WHERE session_id = ?1 ORDER BY seq ASC", ("s",)):
        v = json.loads(text)
        out.append({"role": v["role"], "content": "".join(p["text"] for p in v["content"] if p["type"] == "text")})
    reads = time.perf_counter() - t0
    assert len(out) == N
    return appends, reads


def ours_sqlite(path):
    h = memory.SqliteChatHistory.open(path, "s")
    t0 = time.perf_counter()
    for i in range(N):
        h.append(msg(i))
    appends = time.perf_counter() - t0
    t0 = time.perf_counter()
    out = h.messages()
    reads = time.perf_counter() - t0
    assert len(out) == N
    return appends, reads


PG_LOCK = "SELECT pg_advisory_xact_lock(hashtextextended(%s, 0))"
PG_APPEND = ("INSERT INTO quorvane_messages (session_id, seq, message_json, ts_ms) VALUES (%s, COALESCE((SELECT "
             "MAX(seq)+1 FROM quorvane_messages WHERE session_id=%s), 0), %s, %s)")


def run_threads(fn, threads=8):
    errors = []

    def wrap(t):
        try:
            fn(t)
        except Exception as e:  # counted, not raised
            errors.append(e)

    ts = [threading.Thread(target=wrap, args=(t,)) for t in range(threads)]
    t0 = time.perf_counter()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return time.perf_counter() - t0, errors


def bench_postgres():
    try:
        import psycopg
        from conftest import postgres_server
    except ImportError as e:
        print(f"postgres: skipped ({e})")
        return
    per = 1000
    with postgres_server() as pg:
        pg.psql("CREATE DATABASE bench")
        dsn = pg.dsn(dbname="bench")
        h = memory.PostgresChatHistory.connect(dsn, "warm")

        def ours(t):
            for i in range(per):
                h.append(msg(i))

        def reference(t):
            with psycopg.connect(dsn) as c:
                for i in range(per):
                    with c.transaction():
                        c.execute(PG_LOCK, ("r",))
                        c.execute(PG_APPEND, ("r", "r", to_json(msg(i)), int(time.time() * 1000)))

        h = h.session("o")
        ref_s, ref_err = run_threads(reference)
        our_s, our_err = run_threads(ours)
        counts = pg.psql("SELECT session_id, count(*), count(DISTINCT seq) FROM quorvane_messages "
                         "GROUP BY session_id ORDER BY 1", dbname="bench").split()
        n = 8 * per
        ratio = ref_s / our_s
        print(f"postgres 8x{per} appends: ours {n / our_s:,.0f}/s ({len(our_err)} failures), "
              f"psycopg {n / ref_s:,.0f}/s ({len(ref_err)} failures), {ratio:.2f}x "
              f"[goal >= 1.5x, zero failures: {verdict(ratio >= 1.5 and not our_err and not ref_err)}] "
              f"rows {counts}")


ROUNDS = 5


def bench_sqlite(where, base):
    # Rounds alternate between the two sides and each keeps its best: the
    # write path is the file system's, whose hiccups would otherwise decide.
    ref_a = ref_r = our_a = our_r = float("inf")
    for _ in range(ROUNDS):
        with tempfile.TemporaryDirectory(dir=base) as d:
            a, r = reference_sqlite(os.path.join(d, "ref.db"))
            ref_a, ref_r = min(ref_a, a), min(ref_r, r)
            a, r = ours_sqlite(os.path.join(d, "ours.db"))
            our_a, our_r = min(our_a, a), min(our_r, r)
    print(f"sqlite {N} appends ({where}, best of {ROUNDS}): ours {our_a:.3f}s, sqlite3+json {ref_a:.3f}s, "
          f"ratio {our_a / ref_a:.2f} [goal <= 1.0: {verdict(our_a / ref_a <= 1.0)}]")
    print(f"sqlite messages() of {N} ({where}): ours {our_r * 1000:.1f}ms, sqlite3+json {ref_r * 1000:.1f}ms, "
          f"{ref_r / our_r:.2f}x faster [goal >= 1.5x: {verdict(ref_r / our_r >= 1.5)}]")


WAL_WRITERS = 8
WAL_SECONDS = 4


def wal_peak(path, writer_for):
    """The log's peak size in MiB and the appends made while WAL_WRITERS
    threads each run the append and count that writer_for(path, i) returns."""
    writes = [writer_for(path, i) for i in range(WAL_WRITERS)]
    end = time.monotonic() + WAL_SECONDS
    counts = []

    def run(write):
        n = 0
        while time.monotonic() < end:
            write()
            n += 1
        counts.append(n)

    threads = [threading.Thread(target=run, args=(w,)) for w in writes]
    for t in threads:
        t.start()
    peak = 0
    while any(t.is_alive() for t in threads):
        try:
            peak = max(peak, os.path.getsize(path + "-wal"))
        except OSError:
            pass
        time.sleep(0.005)
    return peak / 2 ** 20, sum(counts)


BODY = "x" * 4000


def ours_wal_writer(path, i):
    h = memory.SqliteChatHistory.open(path, f"s{i}")

    def write():
        h.append({"role": "user", "content": BODY})
        h.message_count()
    return write


def reference_wal_writer(path, i):
    c = sqlite3.connect(path, isolation_level=None, timeout=5, check_same_thread=False)
    c.executescript(SCHEMA)
    text = to_json({"role": "user", "content": BODY})

    def write():
        c.execute(APPEND, (f"s{i}", text, int(time.time() * 1000)))
        c.execute("SELECT COUNT(*) FROM messages WHERE session_id = ?1", (f"s{i}",)).fetchone()
    return write


def bench_wal():
    with tempfile.TemporaryDirectory() as d:
        ours, our_n = wal_peak(os.path.join(d, "ours.db"), ours_wal_writer)
        ref, ref_n = wal_peak(os.path.join(d, "ref.db"), reference_wal_writer)
    print(f"write-ahead log peak, {WAL_WRITERS} writers for {WAL_SECONDS} s: ours {ours:.1f} MiB ({our_n:,} appends), "
          f"sqlite3 {ref:.1f} MiB ({ref_n:,} appends) [goal <= 24 MiB: {verdict(ours <= 24)}]")


def main():
    bench_sqlite("temporary directory", None)
    bench_wal()
    # In memory the file system costs nearly nothing, so the figures show
    # what each side itself spends per statement.
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        bench_sqlite("/dev/shm", "/dev/shm")
    if "sqlite" not in sys.argv[1:]:
        bench_postgres()


if __name__ == "__main__":
    main()
