"""Durable graph threads: the checkpoint behaviour every store shares (run over
the in-memory, SQLite and PostgreSQL stores alike), and what only the durable
ones promise: other processes, damaged or foreign files, storage size, faults."""

import itertools
import json
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from bounded import bound
from quorvane.graph import PostgresCheckpointer, Send, SqliteCheckpointer, StateGraph
from test_graph_checkpoints import chain_builder

KEYS = ["thread_id", "step", "state", "next_nodes", "pending_interrupt", "ts_ms"]
_names = itertools.count()


@pytest.fixture(scope="module")
def pg_dsn(postgres):
    return postgres.dsn()


@pytest.fixture(params=["memory", "sqlite", "postgres"])
def store(request, tmp_path):
    """A function compiling a builder with a fresh store of the kind named."""
    if request.param == "memory":
        return lambda g: g.compile()
    if request.param == "sqlite":
        cp = SqliteCheckpointer.open(str(tmp_path / "c.db"))
    else:
        server = request.getfixturevalue("postgres")
        dsn = request.getfixturevalue("pg_dsn")
        cp = PostgresCheckpointer.connect(dsn)
        server.psql("TRUNCATE quorvane_checkpoint_entries")
    return lambda g: g.compile(checkpointer=cp)


def chain(names="abc", interrupt_after=None, interrupt_before=None):
    """The builder of a chain of nodes that each append their name to "seen"."""
    return chain_builder(names, interrupt_after, interrupt_before)


def steps(c, thread):
    return [(h["step"], h["state"]["seen"]) for h in c.state_history(thread)]


# ---------------------------------------------------------------------------
# The behaviour table: the same cases over every store


def test_history_entries(store):
    c = store(chain())
    assert c.invoke({"seen": []}, "t") == {"seen": ["a", "b", "c"]}
    history = c.state_history("t")
    assert all(list(h) == KEYS for h in history)
    assert [(h["thread_id"], h["step"], h["next_nodes"], h["pending_interrupt"]) for h in history] == [
        ("t", 1, ["b"], None), ("t", 2, ["c"], None), ("t", 3, [], None)]
    assert [h["state"] for h in history] == [{"seen": ["a"]}, {"seen": ["a", "b"]}, {"seen": ["a", "b", "c"]}]
    assert c.get_state("t") == history[-1]


def test_empty_thread(store):
    c = store(chain())
    assert c.state_history("none") == []
    assert c.get_state("none") is None
    assert c.clear_thread("none") is None
    with pytest.raises(RuntimeError, match="^checkpoint error: no checkpoint for none$"):
        c.resume("none")
    with pytest.raises(ValueError, match="^checkpoint error: rewind_to: thread `none` has no checkpoint at step 1$"):
        c.rewind_to("none", 1)
    with pytest.raises(ValueError, match="^checkpoint error: fork_at: thread `none` has no checkpoint at step 1$"):
        c.fork_at("none", 1, "other")


def test_resume_restarts_steps_and_rewind_keeps_equal_steps(store):
    c = store(chain("abcde", interrupt_after="c"))
    with pytest.raises(RuntimeError, match="^interrupted at node `c`$"):
        c.invoke({"seen": []}, "t")
    assert c.get_state("t")["pending_interrupt"] == {"node": "c", "payload": None}
    assert c.get_state("t")["next_nodes"] == ["d"]
    assert c.resume("t") == {"seen": list("abcde")}
    assert steps(c, "t") == [(1, ["a"]), (1, list("abcd")), (2, ["a", "b"]), (2, list("abcde")),
                             (3, list("abc"))]
    assert c.rewind_to("t", 1) == 3
    assert steps(c, "t") == [(1, ["a"]), (1, list("abcd"))]
    assert c.get_state("t")["state"] == {"seen": list("abcd")}
    assert c.rewind_to("t", 1) == 0
    with pytest.raises(ValueError, match="^checkpoint error: rewind_to: thread `t` has no checkpoint at step 2$"):
        c.rewind_to("t", 2)
    assert c.resume("t") == {"seen": list("abcde")}


def test_fork(store):
    c = store(chain())
    c.invoke({"seen": []}, "t")
    c.invoke({"seen": []}, "busy")
    with pytest.raises(ValueError, match="^checkpoint error: fork_at: target thread `busy` already has checkpoints$"):
        c.fork_at("t", 9, "busy")
    with pytest.raises(ValueError, match="^checkpoint error: fork_at: target thread `t` already has checkpoints$"):
        c.fork_at("t", 1, "t")
    assert c.fork_at("t", 2, "f") == 2
    source, copy = c.state_history("t"), c.state_history("f")
    assert [(h["step"], h["state"], h["ts_ms"]) for h in copy] == [
        (h["step"], h["state"], h["ts_ms"]) for h in source[:2]]
    assert {h["thread_id"] for h in copy} == {"f"}
    assert c.resume("f") == {"seen": ["a", "b", "c"]}
    c.clear_thread("f")
    assert c.state_history("f") == [] and len(c.state_history("t")) == 3


def test_interrupt_before_and_pending_sends(store):
    g = StateGraph()
    g.add_node("split", lambda s: {"__sends__": [Send("work", {"item": i}) for i in (1, 2, 3)]})
    g.add_node("work", lambda s: {"done": [s["item"] * 10]})
    g.set_entry("split")
    g.interrupt_before("work")
    c = store(g)
    with pytest.raises(RuntimeError, match="^interrupted at node `work`$"):
        c.invoke({"done": [], "item": 0}, "t")
    assert c.get_state("t")["step"] == 1
    assert sorted(c.resume("t")["done"]) == [10, 20, 30]


# Text of any kind names a thread: quotes, SQL, NUL, long, any Unicode.
THREAD_IDS = ["", "it's", 'a"b;--', "x'; DROP TABLE quorvane_checkpoint_entries; --", "nul\x00inside", "\x00",
              "t" * 10240, "\u00e9\u4e2d\U0001f600", "Case", "case"]


def test_thread_ids_round_trip(store):
    c = store(chain("a"))
    for i, t in enumerate(THREAD_IDS):
        c.invoke({"seen": [], "i": i}, t)
    for i, t in enumerate(THREAD_IDS):
        state = c.get_state(t)
        assert state["thread_id"] == t and state["state"]["i"] == i
        assert [h["thread_id"] for h in c.state_history(t)] == [t]


def test_number_kinds_survive(store):
    g = StateGraph()
    g.add_node("a", lambda s: {"big": 2**62 + 1, "neg": -(2**63), "f": 1.5, "one": 1.0})
    g.set_entry("a")
    c = store(g)
    c.invoke({}, "t")
    state = c.get_state("t")["state"]
    assert state == {"big": 2**62 + 1, "neg": -(2**63), "f": 1.5, "one": 1.0}
    assert isinstance(state["one"], float) and isinstance(state["big"], int)


def test_long_thread_reads_whole_states(store):
    g = StateGraph(recursion_limit=200)
    g.add_node("a", lambda s: {"__update__": {"messages": [f"m{s['n']}" * 50], "n": s["n"] + 1},
                               "__goto__": ["a"] if s["n"] + 1 < 150 else ["__end__"]})
    g.set_entry("a")
    c = store(g)
    c.invoke({"messages": [], "n": 0}, "t")
    history = c.state_history("t")
    assert len(history) == 150
    for i, h in enumerate(history):
        assert h["state"]["n"] == i + 1 and len(h["state"]["messages"]) == i + 1
        assert h["state"]["messages"][-1] == f"m{i}" * 50
    assert c.get_state("t") == history[-1]


def test_two_runs_of_one_thread_stay_whole(store):
    g = StateGraph(recursion_limit=100)
    g.add_node("a", lambda s: {"__update__": {"log": [s["who"]], "n": s["n"] + 1},
                               "__goto__": ["a"] if s["n"] + 1 < 30 else ["__end__"]})
    g.set_entry("a")
    c = store(g)
    errors = []

    def run(who):
        try:
            c.invoke({"who": who, "log": [], "n": 0}, "shared")
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=run, args=(w,)) for w in ("x", "y")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(bound(60))
    assert not errors
    history = c.state_history("shared")
    assert len(history) == 60
    for h in history:
        s = h["state"]
        assert s["log"] == [s["who"]] * s["n"]


# ---------------------------------------------------------------------------
# Durable stores only


@pytest.fixture
def durable(durable_store):
    return durable_store


CHILD_GRAPH = """
from quorvane.graph import PostgresCheckpointer, SqliteCheckpointer, StateGraph
def chain(names, interrupt_after=None, recursion_limit=25, pause=0.0):
    import time
    g = StateGraph(recursion_limit=recursion_limit)
    def node(n):
        def run(s):
            if pause:
                time.sleep(pause)
            return {"seen": [n]}
        return run
    for n in names:
        g.add_node(n, node(n))
    g.set_entry(names[0])
    for a, b in zip(names, names[1:]):
        g.add_edge(a, b)
    if interrupt_after:
        g.interrupt_after(interrupt_after)
    return g
"""


def child(code, timeout=60, check=True):
    """Runs `code` in a new interpreter after CHILD_GRAPH; returns its stdout."""
    r = subprocess.run([sys.executable, "-c", CHILD_GRAPH + textwrap.dedent(code)], capture_output=True, text=True,
                       timeout=bound(timeout), env=dict(os.environ))
    if check:
        assert r.returncode == 0, r.stderr
    return r.stdout


def test_threads_lists_thread_ids(durable):
    cp, _ = durable
    c = chain("a").compile(checkpointer=cp)
    for t in ("b", "a\x00", "c"):
        c.invoke({"seen": []}, t)
    assert cp.threads() == ["b", "a\x00", "c"]
    c.clear_thread("a\x00")
    assert cp.threads() == ["b", "c"]


def test_graphs_sharing_a_store_key_threads_by_id_alone(durable):
    cp, _ = durable
    first = chain("ab", interrupt_after="a").compile(checkpointer=cp)
    second = chain("ab", interrupt_after="a").compile(checkpointer=cp)
    with pytest.raises(RuntimeError, match="interrupted at node `a`"):
        first.invoke({"seen": []}, "t")
    assert second.resume("t") == {"seen": ["a", "b"]}
    assert first.get_state("t") == second.get_state("t")


def test_a_store_whose_thread_was_rewritten_elsewhere_appends_after_the_new_rows(durable):
    # The first store last wrote the thread; the second clears it and writes
    # fewer rows there: the first store's next row follows the second's.
    cp, expr = durable
    other = eval(expr)  # noqa: S307 (the fixture's own expression)
    first = chain("abc", interrupt_after="b").compile(checkpointer=cp)
    with pytest.raises(RuntimeError, match="interrupted at node `b`"):
        first.invoke({"seen": []}, "t")
    second = chain("xc", interrupt_after="x").compile(checkpointer=other)
    second.clear_thread("t")
    with pytest.raises(RuntimeError, match="interrupted at node `x`"):
        second.invoke({"seen": ["y"]}, "t")
    assert first.resume("t") == {"seen": ["y", "x", "c"]}
    history = [s for _, s in steps(first, "t")]
    assert history == [s for _, s in steps(second, "t")]
    assert history[-2:] == [["y", "x"], ["y", "x", "c"]]


def test_another_process_resumes_an_interrupted_thread(durable):
    cp, opener = durable
    c = chain("abc", interrupt_after="b").compile(checkpointer=cp)
    with pytest.raises(RuntimeError, match="interrupted at node `b`"):
        c.invoke({"seen": []}, "job")
    out = child(f"""
        c = chain("abc", interrupt_after="b").compile(checkpointer={opener})
        print(c.resume("job")["seen"])
    """)
    assert out.strip() == "['a', 'b', 'c']"
    assert c.get_state("job")["state"] == {"seen": ["a", "b", "c"]}
    assert c.get_state("job")["next_nodes"] == []


def test_kill_mid_run_then_resume_in_a_new_process(durable, tmp_path):
    cp, opener = durable
    names = "abcdefghij"
    marker = tmp_path / "started"
    proc = subprocess.Popen([sys.executable, "-c", CHILD_GRAPH + textwrap.dedent(f"""
        import pathlib
        c = chain({names!r}, pause=0.05).compile(checkpointer={opener})
        pathlib.Path({str(marker)!r}).touch()
        c.invoke({{"seen": []}}, "victim")
    """)], env=dict(os.environ))
    try:
        deadline = time.monotonic() + bound(60)
        c = chain(names).compile(checkpointer=cp)
        # Killed once a few supersteps are stored, wherever the run is then.
        while time.monotonic() < deadline:
            state = c.get_state("victim")
            if state and state["step"] >= 3:
                break
            time.sleep(0.01)
        proc.send_signal(signal.SIGKILL)
    finally:
        proc.wait(bound(30))
    if isinstance(cp, SqliteCheckpointer):
        path = repr(cp).split("'")[1]
        with sqlite3.connect(path) as db:
            assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    stored = c.get_state("victim")
    assert stored is not None and 3 <= stored["step"] <= len(names)
    out = child(f"""
        c = chain({names!r}).compile(checkpointer={opener})
        print("".join(c.resume("victim")["seen"]))
    """)
    assert out.strip() == names


def test_processes_on_one_store_lose_nothing(durable):
    cp, opener = durable
    code = f"""
        import sys
        c = chain("abcde").compile(checkpointer={opener})
        me = sys.argv[1]
        for i in range(10):
            assert c.invoke({{"seen": []}}, f"p{{me}}-{{i}}")["seen"] == list("abcde")
        print("ok")
    """
    procs = [subprocess.Popen([sys.executable, "-c", CHILD_GRAPH + textwrap.dedent(code), str(p)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ))
             for p in range(8)]
    results = [p.communicate(timeout=bound(120)) for p in procs]
    for (out, err), p in zip(results, procs):
        assert p.returncode == 0 and out.strip() == "ok", err
    c = chain("abcde").compile(checkpointer=cp)
    assert len(cp.threads()) == 80
    for p in range(8):
        for i in range(10):
            assert [h["step"] for h in c.state_history(f"p{p}-{i}")] == [1, 2, 3, 4, 5]


def test_keep_last(tmp_path, request):
    for cp in keep_last_stores(tmp_path, request, 3):
        g = StateGraph(recursion_limit=100)
        g.add_node("a", lambda s: {"__update__": {"messages": ["x" * 100], "n": s["n"] + 1},
                                   "__goto__": ["a"] if s["n"] + 1 < 40 else ["__end__"]})
        g.set_entry("a")
        c = g.compile(checkpointer=cp)
        c.invoke({"messages": [], "n": 0}, "t")
        history = c.state_history("t")
        assert [h["step"] for h in history] == [38, 39, 40]
        assert [len(h["state"]["messages"]) for h in history] == [38, 39, 40]


def keep_last_stores(tmp_path, request, n):
    yield SqliteCheckpointer.open(str(tmp_path / "k.db"), keep_last=n)
    server = request.getfixturevalue("postgres")
    cp = PostgresCheckpointer.connect(request.getfixturevalue("pg_dsn"), keep_last=n)
    server.psql("TRUNCATE quorvane_checkpoint_entries")
    yield cp


def appending_graph(steps_=100):
    g = StateGraph(recursion_limit=steps_ + 5)
    g.add_node("a", lambda s: {"__update__": {"messages": [os.urandom(512).hex()], "n": s["n"] + 1},
                               "__goto__": ["a"] if s["n"] + 1 < steps_ else ["__end__"]})
    g.set_entry("a")
    return g


def test_sqlite_file_grows_with_what_changed(tmp_path):
    path = str(tmp_path / "size.db")
    out = child(f"""
        import os
        g = chain("a")  # only for the helper's imports
        from quorvane.graph import StateGraph
        g = StateGraph(recursion_limit=110)
        g.add_node("a", lambda s: {{"__update__": {{"messages": [os.urandom(512).hex()], "n": s["n"] + 1}},
                                   "__goto__": ["a"] if s["n"] + 1 < 100 else ["__end__"]}})
        g.set_entry("a")
        c = g.compile(checkpointer=SqliteCheckpointer.open({path!r}))
        state = c.invoke({{"messages": [], "n": 0}}, "t")
        print(sum(len(m) for m in state["messages"]))
        # Closing the last connection folds the write-ahead log into the file.
        del c
    """)
    payload = int(out)
    assert payload == 100 * 1024
    assert os.path.getsize(path) <= 2 * payload
    assert not os.path.exists(path + "-wal") or os.path.getsize(path + "-wal") == 0
    cp = SqliteCheckpointer.open(path)
    c = appending_graph().compile(checkpointer=cp)
    assert len(c.state_history("t")) == 100
    before = os.path.getsize(path)
    # The space of a cleared thread serves the next one.
    for i in range(3):
        c.clear_thread("t")
        c.invoke({"messages": [], "n": 0}, "t")
    assert os.path.getsize(path) <= before + 64 * 1024


def test_postgres_storage_grows_with_what_changed(postgres, pg_dsn):
    cp = PostgresCheckpointer.connect(pg_dsn)
    postgres.psql("TRUNCATE quorvane_checkpoint_entries")
    state = appending_graph().compile(checkpointer=cp).invoke({"messages": [], "n": 0}, "t")
    payload = sum(len(m) for m in state["messages"])
    stored = int(postgres.psql("SELECT SUM(pg_column_size(t.*)) FROM quorvane_checkpoint_entries t").strip())
    assert stored <= 3 * payload
    # Every message is written once: the values hold about the messages' bytes.
    values = int(postgres.psql("SELECT SUM(length(body)) FROM quorvane_checkpoint_entries WHERE list > 0").strip())
    assert payload <= values <= payload + 100 * 16


def test_not_a_database_or_foreign_tables_are_refused_untouched(tmp_path):
    text = tmp_path / "notes.txt"
    text.write_bytes(b"plain text, no database here\n" * 100)
    foreign = tmp_path / "foreign.db"
    with sqlite3.connect(foreign) as db:
        db.execute("CREATE TABLE quorvane_checkpoints (id INTEGER PRIMARY KEY, blob BLOB)")
    foreign_entries = tmp_path / "foreign_entries.db"
    with sqlite3.connect(foreign_entries) as db:
        db.execute("CREATE TABLE quorvane_checkpoint_schema (version INTEGER NOT NULL)")
        db.execute("INSERT INTO quorvane_checkpoint_schema VALUES (3)")
        db.execute("CREATE TABLE quorvane_checkpoint_entries (id INTEGER PRIMARY KEY, blob BLOB)")
    newer = tmp_path / "newer.db"
    SqliteCheckpointer.open(str(newer))
    with sqlite3.connect(newer) as db:
        db.execute("UPDATE quorvane_checkpoint_schema SET version = 7")
    cases = [(text, "file is not a database"), (foreign, "its checkpoint tables have another shape"),
             (foreign_entries, "its checkpoint tables have another shape"),
             (newer, "its checkpoint schema version 7 is newer than this build's 3")]
    for path, why in cases:
        before = path.read_bytes()
        with pytest.raises(RuntimeError, match=f"^checkpoint error: cannot open {path}: {why}"):
            SqliteCheckpointer.open(str(path))
        assert path.read_bytes() == before


def test_damaged_checkpoint_names_thread_and_step(durable, postgres):
    cp, _ = durable
    c = chain("abc").compile(checkpointer=cp)
    c.invoke({"seen": []}, "bad")
    c.invoke({"seen": []}, "good")
    alter = ("UPDATE quorvane_checkpoint_entries SET body = {0} WHERE thread_id = {1} AND list = 0 AND pos = "
             "(SELECT MAX(pos) FROM quorvane_checkpoint_entries WHERE thread_id = {1} AND list = 0)")
    if isinstance(cp, SqliteCheckpointer):
        path = repr(cp).split("'")[1]
        with sqlite3.connect(path) as db:
            (state,) = db.execute("SELECT body FROM quorvane_checkpoint_entries WHERE thread_id = ? AND list = 0 "
                                  "ORDER BY pos DESC LIMIT 1", (b"bad",)).fetchone()
            flipped = bytes(state[:-1]) + bytes([state[-1] ^ 1])
            db.execute(alter.format("?1", "?2"), (flipped, b"bad"))
    else:
        postgres.psql(alter.format("overlay(body placing '\\xff'::bytea from 2 for 1)", "'\\x626164'::bytea"))
    message = "^checkpoint error: thread `bad` step 3: stored checkpoint is damaged"
    for op in (lambda: c.state_history("bad"), lambda: c.resume("bad"), lambda: c.get_state("bad")):
        with pytest.raises(RuntimeError, match=message):
            op()
    assert c.get_state("good")["state"] == {"seen": ["a", "b", "c"]}
    assert len(c.state_history("good")) == 3


def test_a_checkpoint_that_cannot_be_written_fails_the_run(tmp_path):
    path = str(tmp_path / "c.db")
    cp = SqliteCheckpointer.open(path)
    with sqlite3.connect(path) as db:
        db.execute("CREATE TRIGGER full BEFORE INSERT ON quorvane_checkpoint_entries WHEN NEW.list = 0 AND "
                   "(SELECT COUNT(*) FROM quorvane_checkpoint_entries WHERE list = 0) >= 2 "
                   "BEGIN SELECT RAISE(FAIL, 'disk full'); END")
    c = chain("abcd").compile(checkpointer=cp)
    with pytest.raises(RuntimeError, match="^checkpoint error: sqlite: disk full$"):
        c.invoke({"seen": []}, "t")
    assert [h["step"] for h in c.state_history("t")] == [1, 2]


def test_postgres_restart_between_runs_and_server_down(postgres, pg_dsn):
    cp = PostgresCheckpointer.connect(pg_dsn)
    c = chain("ab").compile(checkpointer=cp)
    c.invoke({"seen": []}, "before")
    postgres.restart()
    assert c.invoke({"seen": []}, "after") == {"seen": ["a", "b"]}
    assert c.get_state("before")["state"] == {"seen": ["a", "b"]}
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="^checkpoint error: cannot connect: ") as info:
        PostgresCheckpointer.connect(f"host=127.0.0.1 port={port} user=u password=sekrit dbname=d")
    assert time.monotonic() - started < bound(30)
    assert "sekrit" not in str(info.value)


def test_reprs_name_the_store_never_a_password(tmp_path, postgres):
    path = str(tmp_path / "r.db")
    assert repr(SqliteCheckpointer.open(path)) == f"SqliteCheckpointer(path='{path}')"
    cp = PostgresCheckpointer.connect(postgres.dsn())
    assert repr(cp) == f"PostgresCheckpointer(database='postgres', host='127.0.0.1', port={postgres.port})"
    assert postgres.PASSWORD not in repr(cp)
    # A numeric address stands for the host when no name is given.
    cp = PostgresCheckpointer.connect(postgres.dsn().replace("host=", "hostaddr="))
    assert repr(cp) == f"PostgresCheckpointer(database='postgres', host='127.0.0.1', port={postgres.port})"


def test_workers_resume_each_others_threads(postgres, pg_dsn):
    PostgresCheckpointer.connect(pg_dsn)
    postgres.psql("TRUNCATE quorvane_checkpoint_entries")
    opener = f"PostgresCheckpointer.connect({pg_dsn!r})"
    code = f"""
        import sys
        c = chain("abc", interrupt_after="a").compile(checkpointer={opener})
        me, other = sys.argv[1], sys.argv[2]
        if sys.argv[3] == "start":
            try:
                c.invoke({{"seen": [me]}}, "job-" + me)
            except RuntimeError as e:
                print(e)
        else:
            print(c.resume("job-" + other)["seen"])
    """
    script = CHILD_GRAPH + textwrap.dedent(code)

    def run(*argv):
        r = subprocess.run([sys.executable, "-c", script, *argv], capture_output=True, text=True,
                           timeout=bound(60), env=dict(os.environ))
        assert r.returncode == 0, r.stderr
        return r.stdout.strip()

    assert run("1", "2", "start") == "interrupted at node `a`"
    assert run("2", "1", "start") == "interrupted at node `a`"
    assert run("1", "2", "resume") == "['2', 'a', 'b', 'c']"
    assert run("2", "1", "resume") == "['1', 'a', 'b', 'c']"


def test_compile_refuses_other_checkpointers():
    with pytest.raises(TypeError, match="^argument 'checkpointer': 'dict' object cannot be converted to"):
        chain().compile(checkpointer={})
    g = chain()
    with pytest.raises(TypeError):
        g.compile(checkpointer=1)
    # An argument error leaves the builder unspent.
    assert g.compile().invoke({"seen": []}) == {"seen": ["a", "b", "c"]}


# ---------------------------------------------------------------------------
# Layouts and stored values

V1_FILE = os.path.join(os.path.dirname(__file__), "fixtures", "checkpoints_v1.db")


def v1_chain():
    """The graph that wrote the thread "old" of checkpoints_v1.db with the
    first layout (a whole state, then changes), stopped after "d"."""
    g = StateGraph()
    for n in "abcdef":
        g.add_node(n, lambda s, n=n: {"seen": [n], "last": n})
    g.set_entry("a")
    for a, b in zip("abcdef", "bcdef"):
        g.add_edge(a, b)
    g.interrupt_after("d")
    return g


def test_a_file_of_the_first_layout_reads_as_before_and_carries_on(tmp_path):
    import shutil
    path = str(tmp_path / "v1.db")
    shutil.copy(V1_FILE, path)
    c = v1_chain().compile(checkpointer=SqliteCheckpointer.open(path))
    history = c.state_history("old")
    assert [(h["step"], h["state"]["seen"], h["state"]["last"], h["next_nodes"], h["pending_interrupt"])
            for h in history] == [(1, ["a"], "a", ["b"], None), (2, ["a", "b"], "b", ["c"], None),
                                  (3, ["a", "b", "c"], "c", ["d"], None),
                                  (4, ["a", "b", "c", "d"], "d", ["e"], {"node": "d", "payload": None})]
    assert all(h["state"]["note"] == "x" * 300 for h in history)
    assert c.get_state("old")["state"]["seen"] == ["a", "b", "c", "d"]
    assert c.resume("old")["seen"] == list("abcdef")
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT version FROM quorvane_checkpoint_schema").fetchall() == [(3,)]
        kinds = [bytes(k) for (k,) in db.execute("SELECT substr(body, 1, 1) FROM quorvane_checkpoint_entries "
                                                 "WHERE thread_id = ? AND list = 0 ORDER BY pos", (b"old",))]
    assert kinds == [b"F", b"D", b"D", b"D", b"S", b"S"]
    again = v1_chain().compile(checkpointer=SqliteCheckpointer.open(path))
    assert again.get_state("old")["state"]["seen"] == list("abcdef")
    # The resumed run numbered its supersteps 1 and 2 afresh.
    seen = [(h["step"], "".join(h["state"]["seen"])) for h in again.state_history("old")]
    assert seen == [(1, "a"), (1, "abcde"), (2, "ab"), (2, "abcdef"), (3, "abc"), (4, "abcd")]
    assert again.fork_at("old", 2, "branch") == 4
    assert [(h["step"], "".join(h["state"]["seen"])) for h in again.state_history("branch")] == \
        [(1, "a"), (1, "abcde"), (2, "ab"), (2, "abcdef")]
    assert again.rewind_to("old", 3) == 1
    assert again.get_state("old")["state"]["seen"] == list("abcdef")
    assert len(again.state_history("old")) == 5


def wide_chain(names, interrupt_after=None):
    """A chain whose nodes each append their name 100 times over: values
    large enough to be stored apart from the rows' outlines."""
    g = StateGraph()
    for n in names:
        g.add_node(n, lambda s, n=n: {"seen": [n * 100]})
    g.set_entry(names[0])
    for a, b in zip(names, names[1:]):
        g.add_edge(a, b)
    if interrupt_after:
        g.interrupt_after(interrupt_after)
    return g


def wide(names):
    return [n * 100 for n in names]


def _items_sql(cp, postgres, statement, params=()):
    """Runs `statement` ($1.. with params, thread ids as text) on the store's values table."""
    if isinstance(cp, SqliteCheckpointer):
        path = repr(cp).split("'")[1]
        with sqlite3.connect(path) as db:
            db.execute(statement.replace("$", "?"), [p.encode() if isinstance(p, str) else p for p in params])
        return
    text = statement
    for i, p in reversed(list(enumerate(params, 1))):
        lit = (f"'\\x{p.encode().hex()}'::bytea" if isinstance(p, str) else
               f"'\\x{bytes(p).hex()}'::bytea" if isinstance(p, bytes) else str(p))
        text = text.replace(f"${i}", lit)
    postgres.psql(text)


@pytest.mark.parametrize("harm, statement, why", [
    ("missing", "DELETE FROM quorvane_checkpoint_entries WHERE thread_id = $1 AND list > 0 AND pos = 2",
     "a stored value is missing"),
    ("altered", "UPDATE quorvane_checkpoint_entries SET body = $2 WHERE thread_id = $1 AND list > 0 AND pos = 2",
     "stored value digest mismatch"),
])
def test_a_missing_or_altered_value_names_thread_and_step(durable, postgres, harm, statement, why):
    cp, _ = durable
    c = wide_chain("abcd").compile(checkpointer=cp)
    c.invoke({"seen": []}, "bad")
    c.invoke({"seen": []}, "good")
    # The third superstep appended "c..." at position 2 of the thread's list.
    _items_sql(cp, postgres, statement, ("bad", b"\xa1z") if harm == "altered" else ("bad",))
    for op, step in ((lambda: c.get_state("bad"), 4), (lambda: c.resume("bad"), 4),
                     (lambda: c.state_history("bad"), 3)):
        with pytest.raises(RuntimeError, match=f"^checkpoint error: thread `bad` step {step}: stored checkpoint "
                                               f"is damaged \\({why}\\)"):
            op()
    assert c.get_state("good")["state"] == {"seen": wide("abcd")}
    assert len(c.state_history("good")) == 4


def test_a_value_written_without_its_checkpoint_is_passed_over_then_written_over(durable, postgres):
    cp, _ = durable
    c = wide_chain("abcd", interrupt_after="b").compile(checkpointer=cp)
    with pytest.raises(RuntimeError, match="interrupted"):
        c.invoke({"seen": []}, "t")
    # What a writer that died after a value and before its row would leave.
    _items_sql(cp, postgres, "INSERT INTO quorvane_checkpoint_entries (thread_id, list, pos, body, digest) "
                             "SELECT thread_id, list, 2, $2, $3 FROM quorvane_checkpoint_entries "
                             "WHERE thread_id = $1 AND list > 0 AND pos = 0", ("t", b"\xa5lost!", b"\x00" * 32))
    assert c.get_state("t")["state"] == {"seen": wide("ab")}
    assert [h["state"]["seen"] for h in c.state_history("t")] == [wide("a"), wide("ab")]
    assert c.resume("t")["seen"] == wide("abcd")
    assert c.get_state("t")["state"] == {"seen": wide("abcd")}
    assert [h["state"]["seen"] for h in c.state_history("t")][-1] == wide("abcd")


def test_a_resumed_run_writes_only_what_it_adds(tmp_path):
    path = str(tmp_path / "r.db")
    c = wide_chain("abcdef", interrupt_after="c").compile(checkpointer=SqliteCheckpointer.open(path))
    with pytest.raises(RuntimeError, match="interrupted"):
        c.invoke({"seen": [], "note": "n" * 500, "count": 1}, "t")
    assert c.resume("t")["seen"] == wide("abcdef")
    with sqlite3.connect(path) as db:
        written = db.execute("SELECT COUNT(*), SUM(length(body)) FROM quorvane_checkpoint_entries "
                             "WHERE list > 0").fetchone()
    # Six names and the note, each once; the small count is kept in the rows.
    assert written == (7, 6 * 102 + 503)


V2_FILE = os.path.join(os.path.dirname(__file__), "fixtures", "checkpoints_v2.db")


def v2_chain():
    """The graph that wrote the threads "first" and "old" of
    checkpoints_v2.db with the second layout (outlines whose values are in a
    table of their own), each stopped after "d"."""
    g = StateGraph()
    for n in "abcdef":
        g.add_node(n, lambda s, n=n: {"seen": [n * 100], "last": n})
    g.set_entry("a")
    for a, b in zip("abcdef", "bcdef"):
        g.add_edge(a, b)
    g.interrupt_after("d")
    return g


def _v2_thread_carries_on(c, cp):
    assert cp.threads() == ["first", "old"]
    history = c.state_history("old")
    assert [("".join(s[0] for s in h["state"]["seen"]), h["state"]["last"], h["next_nodes"]) for h in history] == \
        [("a", "a", ["b"]), ("ab", "b", ["c"]), ("abc", "c", ["d"]), ("abcd", "d", ["e"])]
    assert all(h["state"]["note"] == "x" * 300 for h in history)
    assert c.fork_at("old", 2, "branch") == 2
    assert [h["state"]["seen"] for h in c.state_history("branch")] == [wide("a"), wide("ab")]
    assert c.resume("old")["seen"] == wide("abcdef")
    assert c.get_state("old")["state"]["seen"] == wide("abcdef")
    assert cp.threads() == ["first", "old", "branch"]
    assert c.rewind_to("first", 3) == 1
    assert c.get_state("first")["state"]["seen"] == wide("abc")


def test_a_file_of_the_second_layout_reads_as_before_and_carries_on(tmp_path):
    import shutil
    path = str(tmp_path / "v2.db")
    shutil.copy(V2_FILE, path)
    cp = SqliteCheckpointer.open(path)
    _v2_thread_carries_on(v2_chain().compile(checkpointer=cp), cp)
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT version FROM quorvane_checkpoint_schema").fetchall() == [(3,)]
        tables = {n for (n,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    # The rows' table of the earlier layouts stays, empty: earlier builds find it, then refuse the version.
    assert tables == {"quorvane_checkpoint_schema", "quorvane_checkpoint_entries", "quorvane_checkpoints"}
    again = v2_chain().compile(checkpointer=SqliteCheckpointer.open(path))
    assert again.get_state("old")["state"]["seen"] == wide("abcdef")


# The tables of the earlier layouts, as PostgreSQL databases held them.
PG_EARLIER_ROWS = (
    "CREATE TABLE quorvane_checkpoints (id BIGSERIAL, thread_id BYTEA NOT NULL, seq BIGINT NOT NULL, "
    "step BIGINT NOT NULL, ts_ms BIGINT NOT NULL, depth INTEGER NOT NULL, chain_bytes BIGINT NOT NULL, "
    "base BIGINT NOT NULL, meta BYTEA NOT NULL, state BYTEA NOT NULL, digest BYTEA NOT NULL, "
    "PRIMARY KEY (thread_id, seq));")
PG_EARLIER_ITEMS = (
    "CREATE TABLE quorvane_checkpoint_items (thread_id BYTEA NOT NULL, list BIGINT NOT NULL, pos BIGINT NOT NULL, "
    "item BYTEA NOT NULL, digest BYTEA NOT NULL, PRIMARY KEY (thread_id, list, pos));")


def _sql_values(rows):
    return ", ".join("(" + ", ".join(f"'\\x{bytes(v).hex()}'::bytea" if isinstance(v, bytes) else str(v)
                                     for v in row) + ")" for row in rows)


@pytest.mark.parametrize("version", [1, 2])
def test_a_postgres_database_of_an_earlier_layout_reads_as_before_and_carries_on(postgres, version):
    # The rows (and values) of checkpoints_v1.db or checkpoints_v2.db, whose
    # digests do not depend on the database, in a database whose tables are
    # those of that layout.
    name = f"layout{version}"
    postgres.psql(f"CREATE DATABASE {name}")
    dsn = postgres.dsn(dbname=name)
    with sqlite3.connect(V1_FILE if version == 1 else V2_FILE) as db:
        rows = db.execute("SELECT * FROM quorvane_checkpoints ORDER BY rowid").fetchall()
        items = db.execute("SELECT * FROM quorvane_checkpoint_items").fetchall() if version == 2 else []
    script = (f"CREATE TABLE quorvane_checkpoint_schema (version INTEGER NOT NULL); "
              f"INSERT INTO quorvane_checkpoint_schema VALUES ({version}); " + PG_EARLIER_ROWS +
              "INSERT INTO quorvane_checkpoints (thread_id, seq, step, ts_ms, depth, chain_bytes, base, meta, "
              f"state, digest) VALUES {_sql_values(rows)};")
    if version == 2:
        script += PG_EARLIER_ITEMS + f"INSERT INTO quorvane_checkpoint_items VALUES {_sql_values(items)};"
    postgres.psql(script, dbname=name)
    cp = PostgresCheckpointer.connect(dsn)
    if version == 1:
        c = v1_chain().compile(checkpointer=cp)
        assert [h["state"]["seen"] for h in c.state_history("old")] == [["a"], ["a", "b"], ["a", "b", "c"],
                                                                         ["a", "b", "c", "d"]]
        assert c.resume("old")["seen"] == list("abcdef")
        assert c.get_state("old")["state"]["seen"] == list("abcdef")
    else:
        _v2_thread_carries_on(v2_chain().compile(checkpointer=cp), cp)
    assert postgres.psql("SELECT version FROM quorvane_checkpoint_schema", dbname=name).split() == ["3"]
    assert postgres.psql("SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables "
                         "WHERE tablename LIKE 'quorvane_%'", dbname=name).strip() == \
        "quorvane_checkpoint_entries,quorvane_checkpoint_schema,quorvane_checkpoints"
