"""Durable chat histories on real SQLite files."""

import contextlib
import json
import os
import random
import sqlite3
import subprocess
import sys
import threading

import pytest

from bounded import run_bounded, service_env
from quorvane import memory as m

SCHEMA_MESSAGES = (
    "CREATE TABLE messages (\n"
    "    session_id TEXT NOT NULL,\n"
    "    seq INTEGER NOT NULL,\n"
    "    message_json TEXT NOT NULL,\n"
    "    ts_ms INTEGER NOT NULL,\n"
    "    PRIMARY KEY (session_id, seq)\n"
    ")")
SCHEMA_PINS = (
    "CREATE TABLE system_pins (\n"
    "    session_id TEXT PRIMARY KEY,\n"
    "    message_json TEXT NOT NULL,\n"
    "    ts_ms INTEGER NOT NULL\n"
    ")")


def user(text):
    return {"role": "user", "content": text}


def texts(msgs):
    return [x["content"] for x in msgs]


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "chat.db")


def rows(path, session):
    with sqlite3.connect(path) as c:
        return c.execute("SELECT seq, message_json, ts_ms FROM messages WHERE session_id=? ORDER BY seq",
                         (session,)).fetchall()


def test_schema_verbatim_and_wal(db):
    m.SqliteChatHistory.open(db, "s")
    with sqlite3.connect(db) as c:
        got = dict(c.execute("SELECT name, sql FROM sqlite_master WHERE sql IS NOT NULL").fetchall())
        assert c.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
    assert got == {"messages": SCHEMA_MESSAGES, "system_pins": SCHEMA_PINS,
                   "idx_messages_session": "CREATE INDEX idx_messages_session ON messages(session_id)"}


def test_positions_pin_clear_and_count(db):
    h = m.SqliteChatHistory.open(db, "s")
    for t in "abc":
        h.append(user(t))
    h.append_all([user("d"), user("e"), user("f")])
    r = rows(db, "s")
    assert [x[0] for x in r] == [0, 1, 2, 3, 4, 5]
    assert len({x[2] for x in r[3:]}) == 1 and r[0][2] > 1_600_000_000_000
    h.set_system({"role": "system", "content": "first"})
    h.set_system({"role": "user", "content": "pinned user"})
    h.append({"role": "system", "content": "logged system"})
    out = h.messages()
    assert out[0] == user("pinned user") and out[-1] == {"role": "system", "content": "logged system"}
    assert h.message_count() == 7
    h.clear()
    assert h.messages() == [user("pinned user")] and h.message_count() == 0
    h.append(user("again"))
    assert [x[0] for x in rows(db, "s")] == [0]
    h.set_system()
    h.set_system(None)  # removing an absent pin succeeds
    assert texts(h.messages()) == ["again"]


def test_append_all_all_or_nothing(db):
    h = m.SqliteChatHistory.open(db, "s")
    h.append(user("before"))
    with sqlite3.connect(db) as c:
        c.execute("CREATE TRIGGER no_boom BEFORE INSERT ON messages WHEN NEW.message_json LIKE '%boom%' "
                  "BEGIN SELECT RAISE(ABORT, 'boom refused'); END")
    with pytest.raises(RuntimeError) as e:
        h.append_all([user("ok"), user("boom"), user("never")])
    assert str(e.value) == "other: sqlite_chat append_all: boom refused"
    assert texts(h.messages()) == ["before"]
    with pytest.raises(RuntimeError, match="^other: sqlite_chat append: boom refused$"):
        h.append(user("boom"))
    h.append_all([])
    h.append_all([user("x"), user("y")])
    assert [x[0] for x in rows(db, "s")] == [0, 1, 2]


def test_append_all_argument_errors_write_nothing(db):
    h = m.SqliteChatHistory.open(db, "s")
    with pytest.raises(TypeError, match="^argument 'messages': 'tuple' object cannot be converted to 'PyList'"):
        h.append_all((user("a"), user("b")))
    with pytest.raises(ValueError, match="^message must be dict$"):
        h.append_all([user("a"), 5])
    with pytest.raises(ValueError, match="^message must be dict$"):
        h.append("text")
    h.append_all([])
    assert h.message_count() == 0 and h.list_sessions() == []


def test_sessions_listing_and_delete(db):
    h = m.SqliteChatHistory.open(db, "b")
    h.append(user("1"))
    a = h.session("A")
    a.append(user("2"))
    a.set_system({"role": "system", "content": "p"})
    h.session("a").set_system({"role": "system", "content": "pin only"})
    assert h.list_sessions() == ["A", "a", "b"] == a.list_sessions()
    assert h.message_count() == 1 and a.message_count() == 1
    a.delete_session()
    assert a.messages() == [] and a.message_count() == 0 and h.list_sessions() == ["a", "b"]
    a.delete_session()
    a.append(user("fresh"))
    assert [x[0] for x in rows(db, "A")] == [0]


def test_session_objects_and_repr(db):
    h = m.SqliteChatHistory.open(db, "it's")
    assert repr(h) == str(h) == "SqliteChatHistory(session='it's')" and h.session_id == "it's"
    same = h.session("it's")
    assert same is not h
    same.append(user("x"))
    assert texts(h.messages()) == ["x"]
    empty = h.session("")
    empty.append(user("e"))
    assert "" in h.list_sessions() and texts(empty.messages()) == ["e"]
    with pytest.raises(AttributeError):
        h.session_id = "other"
    with pytest.raises(TypeError, match="^argument 'session_id': 'int' object cannot be converted to 'PyString'"):
        h.session(42)
    with pytest.raises(UnicodeEncodeError):
        h.session("\ud800")
    with pytest.raises(TypeError, match="^No constructor defined for SqliteChatHistory$"):
        m.SqliteChatHistory()
    with pytest.raises(TypeError, match="argument 'path'"):
        m.SqliteChatHistory.open(b"x.db", "s")
    with pytest.raises(TypeError):
        m.SqliteChatHistory.in_memory()
    with pytest.raises(TypeError):
        h.messages(1)


def test_quoted_session_ids_are_data(db):
    evil = "x'); DROP TABLE messages; --"
    h = m.SqliteChatHistory.open(db, evil)
    h.append(user("kept"))
    h.set_system({"role": "system", "content": "pin"})
    assert h.list_sessions() == [evil] and texts(h.messages()) == ["pin", "kept"]


def test_in_memory_databases_are_private():
    a = m.SqliteChatHistory.in_memory("s")
    b = m.SqliteChatHistory.in_memory("s")
    a.append(user("only a"))
    assert b.messages() == [] and texts(a.session("s").messages()) == ["only a"]


def test_persistence_across_open_and_processes(db):
    h = m.SqliteChatHistory.open(db, "user-42")
    h.set_system({"role": "system", "content": "You are helpful."})
    h.append(user("hi"))
    h.append({"role": "assistant", "content": "", "tool_calls": [{"id": "c1", "name": "f", "arguments": {}}]})
    h.append({"role": "tool", "content": "r", "tool_call_id": "c1", "name": "f"})
    del h
    again = m.SqliteChatHistory.open(db, session_id="user-42")
    out = again.messages()
    assert out[0] == {"role": "system", "content": "You are helpful."} and out[1] == user("hi")
    assert out[2]["tool_calls"][0]["id"] == "c1" and out[3]["tool_call_id"] == "c1" and out[3]["name"] == "f"
    code = ("import json, sys; from quorvane import memory as m; "
            "print(json.dumps(m.SqliteChatHistory.open(sys.argv[1], 'user-42').messages()))")
    child = subprocess.run([sys.executable, "-c", code, db], capture_output=True, text=True, timeout=60,
                           env=dict(os.environ))
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == out
    uri = m.SqliteChatHistory.open("file:" + db + "?mode=rw", "user-42")
    assert uri.message_count() == 3


@pytest.mark.parametrize("make, text", [
    (lambda d: os.path.join(d, "missing", "x.db"), "other: sqlite_chat open: unable to open database file: "),
    (lambda d: d, None),
])
def test_open_errors(tmp_path, make, text):
    path = make(str(tmp_path))
    with pytest.raises(RuntimeError) as e:
        m.SqliteChatHistory.open(path, "s")
    if text:
        assert str(e.value) == text + path
    else:
        assert str(e.value).startswith("other: sqlite_chat open: ")


def test_non_database_file(tmp_path):
    path = tmp_path / "junk.db"
    path.write_bytes(b"this is not a sqlite database, just text" * 40)
    with pytest.raises(RuntimeError, match="^other: sqlite_chat schema: file is not a database$"):
        m.SqliteChatHistory.open(str(path), "s")


@pytest.mark.parametrize("plant, prefix", [
    ("INSERT INTO messages VALUES ('s', 9, '{not json', 0)", "other: message parse: "),
    ("INSERT INTO messages VALUES ('s', 9, '{\"role\":\"boss\",\"content\":[]}', 0)", "other: message parse: "),
    ("INSERT INTO messages VALUES ('s', 9, x'00ff', 0)", "other: sqlite_chat row: "),
    ("INSERT INTO system_pins VALUES ('s', '[]', 0)", "other: system pin parse: "),
    ("INSERT INTO system_pins VALUES ('s', x'00ff', 0)", "other: sqlite_chat pin: "),
])
def test_corrupt_rows_fail_reads_only(db, plant, prefix):
    h = m.SqliteChatHistory.open(db, "s")
    h.append(user("fine"))
    with sqlite3.connect(db) as c:
        c.execute(plant)
    with pytest.raises(RuntimeError) as e:
        h.messages()
    assert str(e.value).startswith(prefix)
    assert h.message_count() >= 1 and h.list_sessions() == ["s"]
    h.delete_session()
    assert h.messages() == []


def test_missing_pin_table_reads_as_no_pin(db):
    h = m.SqliteChatHistory.open(db, "s")
    h.append(user("a"))
    with sqlite3.connect(db) as c:
        c.execute("DROP TABLE system_pins")
    assert texts(h.messages()) == ["a"]


def test_stored_rows_fuzz(db):
    rng = random.Random(2828)
    h = m.SqliteChatHistory.open(db, "s")
    good = json.dumps({"role": "user", "content": [{"type": "text", "text": "hi"}], "cache": True})
    with sqlite3.connect(db) as c:
        for i in range(300):
            text = list(good)
            for _ in range(rng.randint(1, 4)):
                pos = rng.randrange(len(text))
                text[pos] = rng.choice('{}[]":,\\x0 \u00e9\ud7ff')
            c.execute("DELETE FROM messages")
            c.execute("INSERT INTO messages VALUES ('s', 0, ?, 0)", ("".join(text),))
            c.commit()
            try:
                out = h.messages()
                assert len(out) == 1 and isinstance(out[0]["content"], str)
            except RuntimeError as e:
                assert str(e).startswith("other: message parse: ")


def _check_order(out, writers, per):
    assert len(out) == writers * per
    seen = set(out)
    assert len(seen) == len(out)
    for w in range(writers):
        mine = [int(x.split(":")[1]) for x in out if x.startswith(f"{w}:")]
        assert mine == list(range(per))


def test_second_process_appends_concurrently(db):
    h = m.SqliteChatHistory.open(db, "s")
    code = ("import sys; from quorvane import memory as m\n"
            "h = m.SqliteChatHistory.open(sys.argv[1], 's')\n"
            "for i in range(100):\n"
            "    (h.append_all([{'role': 'user', 'content': f'1:{i}'}]) if i % 2 else\n"
            "     h.append({'role': 'user', 'content': f'1:{i}'}))\n")
    child = subprocess.Popen([sys.executable, "-c", code, db], stderr=subprocess.PIPE, text=True)
    for i in range(100):
        h.append(user(f"0:{i}"))
    _, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    _check_order(texts(h.messages()), 2, 100)
    assert [x[0] for x in rows(db, "s")] == list(range(200))


@pytest.mark.parametrize("own_connection", [False, True])
def test_threads_append_in_order(db, own_connection):
    # One handle: the writers meet on its lock; a connection each: on the
    # file's write lock. Either way every append waits its turn.
    writers, per = 4, 40
    shared = m.SqliteChatHistory.open(db, "s")
    errors = []

    def work(w):
        h = m.SqliteChatHistory.open(db, "s") if own_connection else shared
        try:
            for i in range(per):
                h.append(user(f"{w}:{i}"))
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(w,)) for w in range(writers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    _check_order(texts(shared.messages()), writers, per)
    assert [x[0] for x in rows(db, "s")] == list(range(writers * per))


def test_append_waits_out_another_connections_write_lock(db):
    h = m.SqliteChatHistory.open(db, "s")
    h.append(user("first"))
    other = sqlite3.connect(db, isolation_level=None)
    other.execute("BEGIN IMMEDIATE")
    stored = json.dumps({"role": "user", "content": [{"type": "text", "text": "other"}]})
    other.execute("INSERT INTO messages VALUES ('s', 1, ?, 0)", (stored,))
    outcome = []
    t = threading.Thread(target=lambda: outcome.append(h.append(user("after"))))
    t.start()
    # However late the append starts, it must neither fail nor store before the commit.
    threading.Event().wait(0.2)
    other.execute("COMMIT")
    t.join()
    other.close()
    assert outcome == [None]
    assert texts(h.messages()) == ["first", "other", "after"]
    assert [x[0] for x in rows(db, "s")] == [0, 1, 2]


def test_delete_session_is_one_transaction(db):
    h = m.SqliteChatHistory.open(db, "s")
    h.append(user("kept"))
    h.set_system({"role": "system", "content": "pin"})
    with sqlite3.connect(db) as c:
        c.execute("CREATE TRIGGER keep_pins BEFORE DELETE ON system_pins BEGIN SELECT RAISE(ABORT, 'pins stay'); END")
    with pytest.raises(RuntimeError, match="^other: sqlite_chat delete pin: pins stay$"):
        h.delete_session()
    assert texts(h.messages()) == ["pin", "kept"]


def test_append_from_a_graph_node_completes(db):
    from quorvane.graph import StateGraph
    h = m.SqliteChatHistory.open(db, "s")

    def node(state):
        h.append(user("from node"))  # a nested wait inside another operation
        return {"n": len(h.messages())}

    g = StateGraph()
    g.add_node("a", node)
    g.set_entry("a")
    assert g.compile().invoke({"n": 0}) == {"n": 1}
    assert texts(h.messages()) == ["from node"]


# ---- the write-ahead log stays bounded under steady concurrent writers ----

WAL_SOAK = """
import os, threading, time
from quorvane import cache as C, embeddings as E, memory as m
path, kind, writers, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])

def writer_for(i):
    # One connection per writer: the log starves when several take turns.
    if kind == "history":
        h = m.SqliteChatHistory.open(path, f"s{i}")
        body = {"role": "user", "content": "x" * 4000}
        def write(n):
            h.append(body)
            h.message_count()
        return write
    ce = C.CachedEmbeddings(E.FunctionEmbeddings(lambda t: [[0.5] * 1000 for _ in t], 1000, "m"),
                            C.SqliteEmbeddingCache(path))
    return lambda n: ce.embed_documents([f"{i}-{n}-{j}" for j in range(4)])

writes = [writer_for(i) for i in range(writers)]
end = time.monotonic() + seconds
peak = 0
def run(write):
    n = 0
    while time.monotonic() < end:
        write(n)
        n += 1
threads = [threading.Thread(target=run, args=(w,)) for w in writes]
for t in threads:
    t.start()
while any(t.is_alive() for t in threads):
    try:
        peak = max(peak, os.path.getsize(path + "-wal"))
    except OSError:
        pass
    time.sleep(0.005)
print(peak)
"""


# Beside the writers: programs that keep checkpointing the same file (while
# another connection checkpoints, SQLite's restart gives up at once and the
# writers go on appending) and processes that keep the CPUs busy, as on a
# loaded machine. Each stops by itself once its time is up.
NEIGHBOUR = """
import os, sqlite3, sys, time
path, role, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
end = time.monotonic() + seconds
if role == "checkpoint":
    while not os.path.exists(path + "-wal"):
        if time.monotonic() > end:
            sys.exit()
        time.sleep(0.01)
    c = sqlite3.connect(path, timeout=5, isolation_level=None)
    while time.monotonic() < end:
        try:
            c.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchall()
        except sqlite3.OperationalError:
            pass
else:
    while time.monotonic() < end:
        pass
"""


@contextlib.contextmanager
def neighbours(path, seconds, roles):
    procs = [subprocess.Popen([sys.executable, "-c", NEIGHBOUR, str(path), role, str(seconds)], env=service_env())
             for role in roles]
    try:
        yield
    finally:
        for p in procs:
            p.kill()
            p.wait()


@pytest.mark.parametrize("kind", ["history", "embedding cache"])
def test_write_ahead_log_stays_bounded_under_concurrent_writers(kind, tmp_path):
    path, seconds = tmp_path / "soak.db", 4
    # The soak's own start-up comes first: the neighbours outlast it.
    with neighbours(path, seconds + 2, ["checkpoint"] * 2 + ["spin"] * 2):
        lines, _ = run_bounded(WAL_SOAK, path, kind, 8, seconds, timeout=120)
    assert int(lines[-1]) < 48 * 2 ** 20, f"log peak {int(lines[-1]):,} bytes"
