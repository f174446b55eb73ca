"""Durable graph checkpoints beside plain Python loops storing the same bytes.

    PYTHONPATH=build/python python3 bench/checkpoint_bench.py [--skip-postgres]

Figures, each ours beside its reference measured in the same run:
- per superstep: what a durable checkpoint adds to a run (durable run minus
  in-memory run, per superstep) beside a plain loop storing each superstep's
  whole state, one commit each: sqlite3 (write-ahead log, synchronous NORMAL)
  and psycopg. Medians of rounds in which the parts take turns. Both sides write one row per superstep in its own transaction
  into a table of the same shape (a row table and one index on thread and
  position), with the same durability: our SQLite store also runs WAL with
  synchronous NORMAL and checkpoints the log at SQLite's default 1000 pages;
  on PostgreSQL both commit with the server's settings. Ours writes the
  values the superstep added (each with a digest), an outline of the state,
  the next nodes and a digest; the loop writes the whole state. The loop's run is not inside a graph run, so its
  caches stay warm between commits, where ours share them with the run: a
  second figure runs the loop's commits between the same in-memory graph
  runs, which costs them what sharing costs ours;
- loading a 1,000-checkpoint history beside the plain loop fetching the same
  rows and decoding them;
- get_state of a thread of 1,000 checkpoints beside one of 1;
- 8 processes on one PostgreSQL beside 8 plain psycopg loops;
- resident memory over 10,000 runs;
- 100 supersteps that each append a 1 KB message: the durable run's steps
  beside the in-memory run's, first 10 and last 10;
- bytes on disk of that thread beside its messages' bytes;
- long threads, one node appending a 1 KB message a superstep at 100, 1,000
  and 3,000 supersteps: a superstep's time with the store beside the
  in-memory run's (goal: at 3,000 at most 1.5x the time at 100), the file
  after a write-ahead-log checkpoint beside the messages' bytes at up to
  10,000 (goal <= 2x), and get_state of the 10,000-checkpoint thread beside
  the same state stored as one checkpoint (goal <= 2x).

    --lengths 100,1000,3000 --storage 100,1000,3000,10000 pick the lengths.
"""

import argparse
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

from benchlib import ROOT, build_dir, rss_bytes, verdict

sys.path.insert(0, str(build_dir() / "python"))
sys.path.insert(0, str(ROOT / "tests" / "py"))

from quorvane.graph import PostgresCheckpointer, SqliteCheckpointer, StateGraph  # noqa: E402
from test_graph_checkpoints import chain_builder  # noqa: E402

ROUNDS = 3
STEPS = 100
MESSAGE = 1024


def appending_graph(steps, stamps=None):
    """`steps` supersteps, each appending one 1 KB message; `stamps` gets the
    clock at each node call."""
    g = StateGraph(recursion_limit=steps + 5)
    payload = [("%04d" % i) * (MESSAGE // 4) for i in range(steps)]

    def node(s):
        if stamps is not None:
            stamps.append(time.perf_counter())
        n = s["n"] + 1
        return {"__update__": {"messages": [payload[n - 1]], "n": n},
                "__goto__": ["a"] if n < steps else ["__end__"]}

    g.add_node("a", node)
    g.set_entry("a")
    return g


def chain_graph(names="abcde"):
    return chain_builder(names)


def whole_states(steps):
    """The bytes a saver that keeps whole states writes at each superstep."""
    payload = [("%04d" % i) * (MESSAGE // 4) for i in range(steps)]
    return [json.dumps({"messages": payload[:k], "n": k}).encode() for k in range(1, steps + 1)]


def chain_states(names="abcde"):
    return [json.dumps({"seen": list(names[:k])}).encode() for k in range(1, len(names) + 1)]


def best(fn, rounds=ROUNDS):
    out = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        out = min(out, time.perf_counter() - t0)
    return out


# ---------------------------------------------------------------------------
# Plain loops


def sqlite_loop(path):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=NORMAL")
    db.execute("CREATE TABLE IF NOT EXISTS ref (seq INTEGER PRIMARY KEY, thread BLOB, step INTEGER, state BLOB)")
    db.execute("CREATE INDEX IF NOT EXISTS ref_thread ON ref (thread, seq)")

    def store(thread, states):
        for step, state in enumerate(states, 1):
            db.execute("BEGIN")
            db.execute("INSERT INTO ref (thread, step, state) VALUES (?, ?, ?)", (thread, step, state))
            db.execute("COMMIT")

    def load(thread):
        return [json.loads(r[0]) for r in
                db.execute("SELECT state FROM ref WHERE thread = ? ORDER BY seq", (thread,))]

    return store, load


def psycopg_loop(dsn):
    import psycopg
    conn = psycopg.connect(dsn)
    with conn.transaction():
        conn.execute("CREATE TABLE IF NOT EXISTS ref (seq BIGSERIAL PRIMARY KEY, thread BYTEA, step BIGINT, "
                     "state BYTEA)")
        conn.execute("CREATE INDEX IF NOT EXISTS ref_thread ON ref (thread, seq)")

    def store(thread, states):
        for step, state in enumerate(states, 1):
            with conn.transaction():
                conn.execute("INSERT INTO ref (thread, step, state) VALUES (%s, %s, %s)", (thread, step, state))

    def load(thread):
        return [json.loads(bytes(r[0])) for r in
                conn.execute("SELECT state FROM ref WHERE thread = %s ORDER BY seq", (thread,))]

    return store, load


# ---------------------------------------------------------------------------
# Figures


def median_rounds(parts, rounds=5):
    """Each part's median time over `rounds` rounds, the parts taking turns
    within each round so that the machine's swings fall on all alike."""
    times = {k: [] for k in parts}
    for _ in range(rounds):
        for k, fn in parts.items():
            t0 = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - t0)
    return {k: statistics.median(v) for k, v in times.items()}


def per_superstep(name, checkpointer, loop_store):
    counter = iter(range(10**9))
    for label, build, states, steps in (("5-node chain", chain_graph, chain_states(), 5),
                                        (f"{STEPS} appends of 1 KB", lambda: appending_graph(STEPS),
                                         whole_states(STEPS), STEPS)):
        memory = build().compile()
        durable = build().compile(checkpointer=checkpointer)
        init = {"seen": []} if steps == 5 else {"messages": [], "n": 0}
        # 1,000 commits a round: the write-ahead log is checkpointed about
        # every 500, so each round of either side pays its share of them.
        reps = 1000 // steps

        def beside():
            for _ in range(reps):
                memory.invoke(init, f"b{next(counter)}")
                loop_store(f"r{next(counter)}".encode(), states)

        t = median_rounds({
            "memory": lambda: [memory.invoke(init, f"m{next(counter)}") for _ in range(reps)],
            "durable": lambda: [durable.invoke(init, f"d{next(counter)}") for _ in range(reps)],
            "loop": lambda: [loop_store(f"r{next(counter)}".encode(), states) for _ in range(reps)],
            "beside": beside,
        })
        ours = (t["durable"] - t["memory"]) / (reps * steps)
        ref = t["loop"] / (reps * steps)
        near = (t["beside"] - t["memory"]) / (reps * steps)
        ratio = ours / ref
        print(f"{name} {label}: durable checkpoint {ours * 1e6:.0f} us/superstep (run "
              f"{t['durable'] / reps * 1e3:.2f} ms, in-memory {t['memory'] / reps * 1e3:.2f} ms), plain loop "
              f"{ref * 1e6:.0f} us/commit, ratio {ratio:.2f} [goal <= 1.2: {verdict(ratio <= 1.2)}]; the plain "
              f"loop's commits between the same in-memory runs {near * 1e6:.0f} us/commit, ratio {ours / near:.2f}")


def history_load(name, checkpointer, loop_store, loop_load):
    g = StateGraph(recursion_limit=1005)
    note = "x" * 200
    g.add_node("a", lambda s: {"__update__": {"n": s["n"] + 1, "note": note},
                               "__goto__": ["a"] if s["n"] + 1 < 1000 else ["__end__"]})
    g.set_entry("a")
    c = g.compile(checkpointer=checkpointer)
    c.invoke({"n": 0}, "hist")
    loop_store(b"hist", [json.dumps({"n": k, "note": note}).encode() for k in range(1, 1001)])
    ours = best(lambda: c.state_history("hist"))
    ref = best(lambda: loop_load(b"hist"))
    print(f"{name} history of 1000: ours {ours * 1e3:.1f} ms, plain loop {ref * 1e3:.1f} ms, "
          f"ratio {ours / ref:.2f} [goal <= 1.2: {verdict(ours / ref <= 1.2)}]")
    c.invoke({"n": 999}, "short")
    long_s = best(lambda: [c.get_state("hist") for _ in range(200)]) / 200
    short_s = best(lambda: [c.get_state("short") for _ in range(200)]) / 200
    print(f"{name} get_state: 1000 checkpoints {long_s * 1e6:.0f} us, 1 checkpoint {short_s * 1e6:.0f} us, "
          f"ratio {long_s / short_s:.2f} [goal <= 2: {verdict(long_s / short_s <= 2)}]")


def steps_first_and_last(name, checkpointer):
    def per_step(compiled):
        out = []
        for r in range(ROUNDS):
            stamps = []
            c = appending_graph(STEPS, stamps).compile(checkpointer=compiled)
            c.invoke({"messages": [], "n": 0}, f"steps-{name}-{r}-{time.monotonic_ns()}")
            gaps = [b - a for a, b in zip(stamps, stamps[1:])]
            out.append((sum(gaps[:10]) / 10, sum(gaps[-10:]) / 10))
        return min(o[0] for o in out), min(o[1] for o in out)

    mem_first, mem_last = per_step(None)
    dur_first, dur_last = per_step(checkpointer)
    for which, d, m in (("first 10", dur_first, mem_first), ("last 10", dur_last, mem_last)):
        print(f"{name} {STEPS} supersteps appending 1 KB, {which}: durable {d * 1e6:.0f} us/step, in-memory "
              f"{m * 1e6:.0f} us/step, ratio {d / m:.2f} [goal <= 1.3: {verdict(d / m <= 1.3)}]")


def sqlite_size(tmp):
    path = os.path.join(tmp, "size.db")
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(ROOT / 'bench')!r})
        from checkpoint_bench import appending_graph
        from quorvane.graph import SqliteCheckpointer
        c = appending_graph({STEPS}).compile(checkpointer=SqliteCheckpointer.open({path!r}))
        c.invoke({{"messages": [], "n": 0}}, "t")
        del c
    """)
    subprocess.run([sys.executable, "-c", code], check=True, env=dict(os.environ))
    size = os.path.getsize(path) + (os.path.getsize(path + "-wal") if os.path.exists(path + "-wal") else 0)
    payload = STEPS * MESSAGE
    print(f"sqlite {STEPS} supersteps appending 1 KB: file {size / 1024:.0f} KiB for {payload / 1024:.0f} KiB of "
          f"messages, {size / payload:.2f}x (whole states would be {sum(len(s) for s in whole_states(STEPS)) / 1024:.0f}"
          f" KiB) [goal <= 3x: {verdict(size <= 3 * payload)}]")


def resident_memory(tmp):
    c = chain_graph("abc").compile(checkpointer=SqliteCheckpointer.open(os.path.join(tmp, "rss.db")))
    marks = {}
    for i in range(10_000):
        c.invoke({"seen": []}, f"run-{i}")
        if i + 1 in (1000, 10_000):
            marks[i + 1] = rss_bytes()
    grown = (marks[10_000] - marks[1000]) / 2**20
    print(f"sqlite resident memory over 10,000 runs: {marks[1000] / 2**20:.1f} MiB after 1,000, "
          f"{marks[10_000] / 2**20:.1f} MiB after 10,000, +{grown:.1f} MiB [goal flat (< 8 MiB): "
          f"{verdict(grown < 8)}]")


WORKER = """
import sys, time, json
sys.path.insert(0, {bench!r})
kind, dsn, me, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
if kind == "ours":
    from checkpoint_bench import chain_graph
    from quorvane.graph import PostgresCheckpointer
    c = chain_graph().compile(checkpointer=PostgresCheckpointer.connect(dsn))
    c.invoke({{"seen": []}}, f"warm-{{me}}")
    print("ready", flush=True)
    sys.stdin.readline()
    t0 = time.perf_counter()
    for i in range(runs):
        c.invoke({{"seen": []}}, f"w{{me}}-{{i}}")
else:
    from checkpoint_bench import chain_states, psycopg_loop
    store, _ = psycopg_loop(dsn)
    states = chain_states()
    print("ready", flush=True)
    sys.stdin.readline()
    t0 = time.perf_counter()
    for i in range(runs):
        store(f"w{{me}}-{{i}}".encode(), states)
print(time.perf_counter() - t0)
"""


def eight_processes(dsn, runs=200):
    def rate(kind):
        code = WORKER.format(bench=str(ROOT / "bench"))
        procs = [subprocess.Popen([sys.executable, "-c", code, kind, dsn, str(p), str(runs)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, env=dict(os.environ)) for p in range(8)]
        for p in procs:
            assert p.stdout.readline().strip() == "ready"
        t0 = time.perf_counter()
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        for p in procs:
            p.communicate(timeout=600)
        return 8 * runs * 5 / (time.perf_counter() - t0)

    # The table made once here: eight workers making it at once in a fresh
    # database collide in the catalogue.
    psycopg_loop(dsn)
    ref = rate("ref")
    ours = rate("ours")
    print(f"postgres 8 processes, 5-node chains: ours {ours:,.0f} checkpoints/s, 8 psycopg loops {ref:,.0f} "
          f"commits/s, {ours / ref:.2f}x [goal >= 0.8x: {verdict(ours / ref >= 0.8)}]")


def run_threads(compiled, steps, reps, prefix):
    """Seconds per superstep of `reps` runs each appending `steps` messages."""
    t0 = time.perf_counter()
    for r in range(reps):
        out = compiled.invoke({"messages": [], "n": 0}, f"{prefix}-{r}")
        assert out["n"] == steps
    return (time.perf_counter() - t0) / (steps * reps)


def long_threads(name, make_checkpointer, lengths, rounds=3):
    """A superstep's time at each thread length, durable and in memory:
    medians of `rounds` rounds in which every length and kind takes its turn,
    so that the machine's swings fall on all rows alike. Every length writes
    as many supersteps in all (shorter threads run more often), so that each
    pays its share of the database's periodic work (SQLite folds its
    write-ahead log into the file every 1,000 pages)."""
    total = max(lengths)
    graphs = {steps: (appending_graph(steps).compile(), appending_graph(steps).compile(checkpointer=make_checkpointer()))
              for steps in lengths}
    times = {(steps, k): [] for steps in lengths for k in (0, 1)}
    for r in range(rounds):
        for steps, (mem, dur) in graphs.items():
            reps = max(1, total // steps)
            times[steps, 0].append(run_threads(mem, steps, reps, f"long-mem-{steps}-{r}"))
            times[steps, 1].append(run_threads(dur, steps, reps, f"long-{name}-{steps}-{r}-{time.monotonic_ns()}"))
    rows = {steps: (statistics.median(times[steps, 0]), statistics.median(times[steps, 1])) for steps in lengths}
    for steps, (mem, dur) in rows.items():
        print(f"{name} threads of {steps} supersteps appending 1 KB ({max(1, total // steps)} of them, median of "
              f"{rounds} rounds): durable {dur * 1e6:.0f} us/superstep, in-memory {mem * 1e6:.0f} us/superstep",
              flush=True)
    lo, hi = min(lengths), max(lengths)
    for label, k in (("in-memory", 0), (name, 1)):
        ratio = rows[hi][k] / rows[lo][k]
        print(f"{name} {label} superstep at {hi} / at {lo}: {ratio:.2f} [goal <= 1.5: {verdict(ratio <= 1.5)}]")


SIZE_WORKER = """
import sys
sys.path.insert(0, {bench!r})
from checkpoint_bench import appending_graph
from quorvane.graph import SqliteCheckpointer
c = appending_graph({steps}).compile(checkpointer=SqliteCheckpointer.open({path!r}))
c.invoke({{"messages": [], "n": 0}}, "t")
del c
"""


def thread_storage(tmp, lengths):
    """File size after a log checkpoint beside the messages' bytes, and
    get_state of the longest thread beside the same state in one row."""
    import gc
    longest = None
    for steps in lengths:
        path = os.path.join(tmp, f"storage-{steps}.db")
        code = SIZE_WORKER.format(bench=str(ROOT / "bench"), steps=steps, path=path)
        subprocess.run([sys.executable, "-c", code], check=True, env=dict(os.environ))
        db = sqlite3.connect(path)
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        db.close()
        size = os.path.getsize(path) + (os.path.getsize(path + "-wal") if os.path.exists(path + "-wal") else 0)
        payload = steps * MESSAGE
        print(f"sqlite thread of {steps} supersteps appending 1 KB: file {size / 1024:.0f} KiB for "
              f"{payload / 1024:.0f} KiB of messages, {size / payload:.2f}x [goal <= 2x: {verdict(size <= 2 * payload)}]",
              flush=True)
        longest = (steps, path)
    steps, path = longest
    cp = SqliteCheckpointer.open(path)
    c = appending_graph(steps).compile(checkpointer=cp)
    state = c.get_state("t")["state"]
    one = StateGraph()
    one.add_node("a", lambda s: None)
    one.set_entry("a")
    one.add_edge("a", "__end__")
    single = one.compile(checkpointer=cp)
    single.invoke(state, "one")
    assert single.get_state("one")["state"] == state
    gc.collect()
    long_s = best(lambda: c.get_state("t"), 5)
    one_s = best(lambda: single.get_state("one"), 5)
    print(f"sqlite get_state: {steps} checkpoints {long_s * 1e3:.2f} ms, the same state as 1 checkpoint "
          f"{one_s * 1e3:.2f} ms, ratio {long_s / one_s:.2f} [goal <= 2: {verdict(long_s / one_s <= 2)}]")


AGENT_WORKER = """
import sys
sys.path.insert(0, {tests!r})
sys.path.insert(0, {build!r})
from fakes.fake_http import FakeServer
from fakes.openai_fake import chat_completion
from quorvane import agents as A
from quorvane import providers as P
from quorvane.graph import SqliteCheckpointer
turns, path = {turns}, {path!r}
reply = "r" * 512
with FakeServer() as srv:
    srv.route("POST", "/v1/chat/completions", **chat_completion(content=reply))
    model = P.OpenAIChat("sk-test", "gpt-test", base_url=srv.url("/v1"))
    agent = A.ReactAgent(model, [], checkpointer=SqliteCheckpointer.open(path))
    for i in range(turns):
        out = agent.invoke(("%04d" % i) * 128, thread_id="conversation")
        if i + 1 in (100, turns):
            print(i + 1, sum(len(m["content"]) for m in out["messages"]), flush=True)
    del agent
"""


def agent_thread_storage(tmp, turns=1000):
    """A ReactAgent conversation of `turns` turns (a 512-byte question and a
    512-byte answer each) in SQLite: the file beside its messages' bytes,
    and what a turn adds after 100 turns and at the end."""
    path = os.path.join(tmp, "agent.db")
    code = AGENT_WORKER.format(tests=str(ROOT / "tests"), build=str(build_dir() / "python"), turns=turns, path=path)
    # The file at 100 turns comes from a run of its own.
    sizes = {}
    for n in (100, 150, turns - 50, turns):
        if os.path.exists(path):
            os.remove(path)
        out = subprocess.run([sys.executable, "-c", code.replace(f"turns, path = {turns}", f"turns, path = {n}")],
                             check=True, env=dict(os.environ), capture_output=True, text=True).stdout
        db = sqlite3.connect(path)
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        used = db.execute("PRAGMA page_count").fetchone()[0] - db.execute("PRAGMA freelist_count").fetchone()[0]
        page = db.execute("PRAGMA page_size").fetchone()[0]
        db.close()
        size = os.path.getsize(path)
        payload = int(out.split()[-1])
        sizes[n] = (size, used * page, payload)
    size, _, payload = sizes[turns]
    print(f"sqlite ReactAgent thread of {turns} turns: file {size / 1024:.0f} KiB for {payload / 1024:.0f} KiB of "
          f"messages, {size / payload:.2f}x [goal <= 2x: {verdict(size <= 2 * payload)}]")
    early = (sizes[150][1] - sizes[100][1]) / 50
    late = (sizes[turns][1] - sizes[turns - 50][1]) / 50
    print(f"sqlite ReactAgent: a turn adds {early / 1024:.2f} KiB of pages over turns 101-150, {late / 1024:.2f} KiB "
          f"over turns {turns - 49}-{turns} [goal flat (<= 1.2x): {verdict(late <= 1.2 * early)}]")


def postgres_storage(pg, lengths):
    """pg_total_relation_size of every table the store made (indexes, TOAST
    and free-space maps included), a new database per thread length; beside
    it what the same tables take empty, as connecting makes them, which does
    not grow with the thread (a table's first pages, index and TOAST-index
    meta pages)."""
    def tables_size(name):
        tables = pg.psql("SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables "
                         "WHERE tablename LIKE 'quorvane_%'", dbname=name).strip()
        return tables, sum(int(pg.psql(f"SELECT pg_total_relation_size('{t}')", dbname=name).strip())
                           for t in tables.split(","))

    for steps in lengths:
        name = f"size{steps}"
        pg.psql(f"CREATE DATABASE {name}")
        dsn = pg.dsn(dbname=name)
        code = (f"import sys; sys.path.insert(0, {str(ROOT / 'bench')!r})\n"
                "from checkpoint_bench import appending_graph\n"
                "from quorvane.graph import PostgresCheckpointer\n"
                f"cp = PostgresCheckpointer.connect({dsn!r})\n"
                "if sys.argv[1] == 'run':\n"
                f"    appending_graph({steps}).compile(checkpointer=cp).invoke({{'messages': [], 'n': 0}}, 't')\n")
        subprocess.run([sys.executable, "-c", code, "connect"], check=True, env=dict(os.environ))
        _, empty = tables_size(name)
        subprocess.run([sys.executable, "-c", code, "run"], check=True, env=dict(os.environ))
        tables, size = tables_size(name)
        payload = steps * MESSAGE
        grown = size - empty
        print(f"postgres thread of {steps} supersteps appending 1 KB: tables {size / 1024:.0f} KiB for "
              f"{payload / 1024:.0f} KiB of messages, {size / payload:.2f}x ({tables}) "
              f"[goal <= 2x: {verdict(size <= 2 * payload)}]; the tables empty {empty / 1024:.0f} KiB, the thread "
              f"added {grown / 1024:.0f} KiB, {grown / payload:.2f}x", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--skip-postgres", action="store_true")
    ap.add_argument("--lengths", default="100,1000,3000")
    ap.add_argument("--storage", default="100,1000,3000,10000")
    ap.add_argument("--only-long", action="store_true", help="only the long-thread figures")
    args = ap.parse_args()
    lengths = [int(x) for x in args.lengths.split(",") if x]
    storage = [int(x) for x in args.storage.split(",") if x]
    if args.only_long:
        with tempfile.TemporaryDirectory() as tmp:
            long_threads("sqlite", lambda: SqliteCheckpointer.open(os.path.join(tmp, "long.db")), lengths)
            thread_storage(tmp, storage)
            agent_thread_storage(tmp)
        return
    with tempfile.TemporaryDirectory() as tmp:
        # First, while the process holds nothing of the other figures.
        resident_memory(tmp)
        cp = SqliteCheckpointer.open(os.path.join(tmp, "ours.db"))
        store, load = sqlite_loop(os.path.join(tmp, "ref.db"))
        per_superstep("sqlite", cp, store)
        history_load("sqlite", cp, store, load)
        steps_first_and_last("sqlite", cp)
        sqlite_size(tmp)
        long_threads("sqlite", lambda: SqliteCheckpointer.open(os.path.join(tmp, "long.db")), lengths)
        thread_storage(tmp, storage)
        agent_thread_storage(tmp)
    if args.skip_postgres:
        return
    from conftest import postgres_server
    with postgres_server() as pg:
        pg.psql("CREATE DATABASE bench")
        dsn = pg.dsn(dbname="bench")
        cp = PostgresCheckpointer.connect(dsn)
        store, load = psycopg_loop(dsn)
        per_superstep("postgres", cp, store)
        history_load("postgres", cp, store, load)
        steps_first_and_last("postgres", cp)
        long_threads("postgres", lambda: cp, lengths)
        postgres_storage(pg, [n for n in storage if n <= 3000])
        eight_processes(dsn)
        size = sum(int(pg.psql(f"SELECT COALESCE(SUM(pg_column_size(t.*)), 0) FROM {table} t "
                               "WHERE thread_id LIKE 'steps-postgres-0-%'", dbname="bench") or 0)
                   for table in ("quorvane_checkpoints", "quorvane_checkpoint_items", "quorvane_checkpoint_entries")
                   if pg.psql(f"SELECT to_regclass('{table}') IS NOT NULL", dbname="bench").strip() == "t")
        if size:
            print(f"postgres {STEPS} supersteps appending 1 KB: rows {size / 1024:.0f} KiB for "
                  f"{STEPS * MESSAGE / 1024:.0f} KiB of messages, {size / (STEPS * MESSAGE):.2f}x "
                  f"[goal <= 3x: {verdict(size <= 3 * STEPS * MESSAGE)}]")


if __name__ == "__main__":
    main()
