"""What only the durable stores promise: items survive the process and are
shared between processes (child interpreters here), values read back bit for
bit, damaged files and rows are reported, and many writers lose nothing."""

import math
import os
import signal
import sqlite3
import struct
import subprocess
import sys
import textwrap
import time
import zlib

import pytest

from bounded import bound
from quorvane.embeddings import FunctionEmbeddings
from quorvane.store import InMemoryStore, PostgresStore, SemanticStore, SqliteStore
from store_kinds import durable_store, pg_store  # noqa: F401  (the fixtures)

OPEN = ("from quorvane.store import SqliteStore, PostgresStore\n"
        "def open_store(kind, where):\n"
        "    return SqliteStore.open(where) if kind == 'sqlite' else PostgresStore.connect(where)\n")


def child(code, *args):
    """A child interpreter running `code` with open_store() defined."""
    script = OPEN + textwrap.dedent(code)
    return subprocess.Popen([sys.executable, "-c", script, *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def finish(proc, timeout=120):
    try:
        out, err = proc.communicate(timeout=bound(timeout))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise AssertionError(f"child ran past {timeout} s")
    assert proc.returncode == 0, err[-4000:]
    return out, err


def run(code, *args, timeout=120):
    return finish(child(code, *args), timeout)


# ---- surviving the process --------------------------------------------------

def test_items_survive_the_process_and_reach_another(durable_store):
    where = durable_store.location()
    run("""
        import sys
        s = open_store(sys.argv[1], sys.argv[2])
        s.put(("users", "alice"), "diet", {"vegetarian": True, "since": 2019})
        s.put(("users", "alice"), "tmp", 1, ttl_ms=60000)
        s.put(("users", "bob"), "diet", "omnivore")
        """, durable_store.kind, where)
    s = durable_store.open(where)
    item = s.get(("users", "alice"), "diet")
    assert item["value"] == {"since": 2019, "vegetarian": True} and item["created_at_ms"] == item["updated_at_ms"]
    assert s.get(("users", "alice"), "tmp")["expires_at_ms"] == s.get(("users", "alice"), "tmp")["updated_at_ms"] + 60000
    assert s.list_namespaces() == [["users", "alice"], ["users", "bob"]]
    assert [i["key"] for i in s.search(("users",), matches=[("/vegetarian", True)])] == ["diet"]
    assert len(s) == 3


def test_semantic_items_are_found_by_another_process_without_embedding_again(durable_store):
    where = durable_store.location()
    run("""
        import sys
        from quorvane.embeddings import FunctionEmbeddings
        from quorvane.store import SemanticStore
        vectors = {"Alice is vegetarian": [1.0, 0.0, 0.0], "Bob plays chess": [0.0, 1.0, 0.0]}
        mem = SemanticStore(open_store(sys.argv[1], sys.argv[2]), FunctionEmbeddings(lambda ts: [vectors[t] for t in ts], 3))
        mem.put(("users",), "a", "Alice is vegetarian", {"who": "alice"})
        mem.put(("users",), "b", "Bob plays chess")
        """, durable_store.kind, where)
    asked = []

    def only_the_query(texts):
        asked.extend(texts)
        return [[0.9, 0.1, 0.0] for _ in texts]

    mem = SemanticStore(durable_store.open(where), FunctionEmbeddings(only_the_query, 3))
    hits = mem.search(("users",), "what does she eat?", k=1)
    assert [(h["key"], h["text"], h["value"]) for h in hits] == [("a", "Alice is vegetarian", {"who": "alice"})]
    assert asked == ["what does she eat?"]
    assert mem.get(("users",), "b") == {"text": "Bob plays chess", "value": None}


# ---- exact values and names ---------------------------------------------------

def bits(x):
    return struct.pack(">d", x)


def test_any_text_and_every_float_bit_round_trip(durable_store):
    s = durable_store()
    ns = ("nul\0label", "", "\u00e9\U0001F600")
    key = "k\0ey"
    floats = [-0.0, 0.0, 5e-324, 1.7976931348623157e308, 0.1, 1e22, -1.5]
    value = {"s": "a\0b\u2028\"\\", "\0": [2**64 - 1, -2**63, 2**63], "f": floats, "n": None, "t": True}
    s.put(ns, key, value)
    got = s.get(list(ns), key)
    assert got["namespace"] == list(ns) and got["key"] == key
    assert got["value"] == value and type(got["value"]["\0"][0]) is int
    assert [bits(x) for x in got["value"]["f"]] == [bits(x) for x in floats]
    assert math.copysign(1.0, s.search(ns)[0]["value"]["f"][0]) == -1.0
    assert s.search(ns, matches=[("/s", "a\0b\u2028\"\\")])[0]["key"] == key
    assert s.search(ns, query_text="A\\U0000B")[0]["key"] == key
    assert s.list_namespaces() == [list(ns)]
    assert s.pop(ns, key)["value"] == value and len(s) == 0


NAMESPACES = [(), ("",), ("", ""), ("a",), ("a", ""), ("a", "b"), ("a\0",), ("a\0", "b"), ("a\0b",), ("ab",),
              ("a\x01",), ("a\x7f",), ("\u00e9",), ("\U0001F600",), ("b",), ("\0",), ("\0\0",)]


@pytest.mark.parametrize("prefix", [(), ("a",), ("a\0",), ("",), ("\0",), ("b", "c")])
def test_store_order_and_prefixes_agree_with_the_in_memory_store(durable_store, prefix):
    memory, s = InMemoryStore(), durable_store()
    for store in (memory, s):
        for i, ns in enumerate(NAMESPACES):
            store.put(ns, "k", i)
            store.put(ns, "k\0", i)
    assert s.list_namespaces(prefix) == memory.list_namespaces(prefix)
    # Equal update times fall back to store order, so compare that order.
    order = lambda items: sorted(((i["namespace"], i["key"]) for i in items),
                                 key=lambda nk: ([l.encode() for l in nk[0]], nk[1].encode()))
    assert order(s.search(prefix)) == order(memory.search(prefix))
    assert [i["key"] for i in s.search(prefix, limit=3, offset=1)] == [i["key"] for i in s.search(prefix)[1:4]]


# ---- damaged files, schemas and rows ------------------------------------------

def test_a_file_that_is_no_database_is_refused_untouched(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_bytes(b"these are my notes, not a database\n" * 200)
    before = path.read_bytes()
    with pytest.raises(RuntimeError, match="SqliteStore open: file is not a database: "):
        SqliteStore.open(str(path))
    assert path.read_bytes() == before and sorted(os.listdir(tmp_path)) == ["notes.txt"]
    with pytest.raises(RuntimeError, match="path holds a NUL character"):
        SqliteStore.open("a\0b")
    with pytest.raises(RuntimeError, match="unable to open database file"):
        SqliteStore.open(str(tmp_path / "missing" / "x.db"))


SHAPES = [
    ("CREATE TABLE quorvane_store (ns BLOB, key BLOB, value TEXT); "
     "CREATE TABLE quorvane_store_meta (name TEXT PRIMARY KEY, value TEXT NOT NULL); "
     "INSERT INTO quorvane_store_meta VALUES ('schema_version', '1')", "has another shape"),
    ("CREATE TABLE quorvane_store_meta (name TEXT PRIMARY KEY, value TEXT NOT NULL)", "only part of a store's tables"),
    ("UPDATE quorvane_store_meta SET value = '2'", "store schema version 2 is not the version 1"),
    ("DELETE FROM quorvane_store_meta", "holds no schema version"),
]


@pytest.mark.parametrize("change, text", SHAPES)
def test_sqlite_tables_of_another_shape_or_version_are_refused_untouched(tmp_path, change, text):
    path = str(tmp_path / "s.db")
    if change.startswith(("UPDATE", "DELETE")):
        SqliteStore.open(path).put("a", "k", 1)
    with sqlite3.connect(path) as c:
        c.executescript(change)
    c.close()
    before = open(path, "rb").read()
    with pytest.raises(RuntimeError, match=f"SqliteStore open: .*{text}"):
        SqliteStore.open(path)
    assert open(path, "rb").read() == before


@pytest.mark.parametrize("change, text", [(c.replace("BLOB", "BYTEA"), t) for c, t in SHAPES])
def test_postgres_tables_of_another_shape_or_version_are_refused_untouched(pg_store, postgres, change, text):
    dsn = pg_store.location()
    schema = dsn.rsplit("search_path=", 1)[1]
    if change.startswith(("UPDATE", "DELETE")):
        PostgresStore.connect(dsn).put("a", "k", 1)
    postgres.psql(f"SET search_path = {schema}; {change}")
    dump = lambda: postgres.psql(f"SELECT table_name, column_name FROM information_schema.columns "
                                 f"WHERE table_schema = '{schema}' ORDER BY 1, 2; "
                                 f"SELECT * FROM {schema}.quorvane_store_meta")
    before = dump()
    with pytest.raises(RuntimeError, match=f"PostgresStore connect: .*{text}"):
        PostgresStore.connect(dsn)
    assert dump() == before


def alter(maker, sql, *params):
    """Runs `sql` on the store's database behind its back."""
    where = maker.last_location
    if maker.kind == "sqlite":
        with sqlite3.connect(where) as c:
            c.execute(sql, params)
        c.close()
    else:
        import psycopg
        with psycopg.connect(where, autocommit=True) as c:
            c.execute(sql.replace("?", "%s"), params)


def ns_key(*labels):
    return b"".join(l.encode().replace(b"\0", b"\0\xff") + b"\0\x01" for l in labels)


def digest(ns, key, value):
    return zlib.crc32(struct.pack("<QQ", len(ns), len(key)) + ns + key + value)


def test_an_altered_row_is_reported_by_namespace_and_key(durable_store):
    s = durable_store()
    s.put(("u", "a"), "good", {"x": 1})
    s.put(("u", "a"), "bad", {"x": 2})
    s.put(("u", "b"), "decoy", {"x": 3})
    # Another valid MessagePack value, digest left alone.
    alter(durable_store, "UPDATE quorvane_store SET value = ? WHERE key = ?", b"\x81\xa1x\x07", b"bad")
    message = 'other: {}: item at ["u", "a"]/bad is damaged: its stored bytes fail their check'.format(
        "SqliteStore" if durable_store.kind == "sqlite" else "PostgresStore")
    for call in (lambda: s.get(("u", "a"), "bad"), lambda: s.search("u"), lambda: s.pop(("u", "a"), "bad")):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == message
    assert s.get(("u", "a"), "good")["value"] == {"x": 1}
    assert [i["key"] for i in s.search(("u", "b"))] == ["decoy"]
    # Bytes that pass the check but do not decode: still named, still alone.
    junk = b"\xc1"
    alter(durable_store, "UPDATE quorvane_store SET value = ?, digest = ? WHERE key = ?", junk,
          digest(ns_key("u", "a"), b"bad", junk), b"bad")
    with pytest.raises(RuntimeError, match=r'item at \["u", "a"\]/bad is damaged: its value does not decode'):
        s.get(("u", "a"), "bad")
    assert len(s) == 3 and s.delete(("u", "a"), "bad") is True
    assert [i["key"] for i in s.search("u")] == ["decoy", "good"] or len(s.search("u")) == 2


def test_postgres_matches_run_in_the_database(pg_store):
    s = pg_store()
    s.put("n", "one", {"x": 1})
    s.put("n", "float", {"x": 1.0})
    s.put("n", "nul", {"x": 1, "s": "\0"})  # jsonb holds no NUL: decided here alone
    assert sorted(i["key"] for i in s.search("n", matches=[("/x", 1)])) == ["nul", "one"]
    # A jsonb copy that says otherwise hides the row: the database filtered.
    alter(pg_store, "UPDATE quorvane_store SET doc = '{\"x\": 2}'::jsonb WHERE key = ?", b"one")
    assert sorted(i["key"] for i in s.search("n", matches=[("/x", 1)])) == ["nul"]
    assert sorted(i["key"] for i in s.search("n")) == ["float", "nul", "one"]


# ---- processes ------------------------------------------------------------------

WRITER = """
    import sys
    kind, where, me, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    s = open_store(kind, where)
    for i in range(n):
        s.put(("w", str(me)), f"k{i}", {"me": me, "i": i})
        s.put("shared", "one", {"me": me, "i": i, "pad": [me] * 64})
    print("ok", flush=True)
    """


def test_eight_processes_lose_nothing_and_never_see_a_locked_database(durable_store):
    where = durable_store.location()
    durable_store.open(where)  # the tables exist before the race
    n = 150
    procs = [child(WRITER, durable_store.kind, where, me, n) for me in range(8)]
    errs = [finish(p, timeout=240)[1] for p in procs]
    assert not any("locked" in e for e in errs), errs
    s = durable_store.open(where)
    for me in range(8):
        items = s.search(("w", str(me)), limit=10 * n)
        assert sorted(i["value"]["i"] for i in items) == list(range(n))
        assert all(i["value"]["me"] == me for i in items)
    one = s.get("shared", "one")["value"]
    assert one == {"me": one["me"], "i": n - 1, "pad": [one["me"]] * 64}
    assert len(s) == 8 * n + 1


def test_first_opens_racing_each_create_nothing_twice(durable_store):
    where = durable_store.location()
    procs = [child("import sys\nopen_store(sys.argv[1], sys.argv[2]).put('n', sys.argv[3], 1)\n",
                   durable_store.kind, where, f"k{i}") for i in range(6)]
    for p in procs:
        finish(p)
    assert len(durable_store.open(where)) == 6


def test_expired_items_are_hidden_from_every_process_and_removed(durable_store):
    where = durable_store.location()
    run("""
        import sys
        s = open_store(sys.argv[1], sys.argv[2])
        for i in range(200):
            s.put(("short",), f"k{i}", i, ttl_ms=1)
        s.put(("short",), "long", 1, ttl_ms=3_600_000)
        """, durable_store.kind, where)
    time.sleep(0.05)
    s = durable_store.open(where)
    assert s.get(("short",), "k0") is None
    s2 = durable_store.open(where)
    for i in range(20):  # writes elsewhere take the expired items along
        s2.put(("other",), f"x{i}", i)
    assert len(s2) == 21 and len(s) == 21
    assert [i["key"] for i in s.search(("short",))] == ["long"]
    s.put(("short",), "brief", 1, ttl_ms=1)
    time.sleep(0.01)
    assert [i["key"] for i in s2.search(("short",))] == ["long"]  # another handle hides it and removes it
    assert len(s) == 21


def test_kill_during_writes_keeps_every_acknowledged_write(tmp_path):
    path = str(tmp_path / "k.db")
    SqliteStore.open(path)
    proc = child("""
        import sys
        s = open_store("sqlite", sys.argv[1])
        i = 0
        while True:
            s.put(("kill",), f"k{i}", {"i": i, "pad": "x" * (i % 5000)})
            print(i, flush=True)
            i += 1
        """, path)
    acked = -1
    deadline = time.monotonic() + bound(60)
    while acked < 400 and time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        acked = int(line)
    proc.send_signal(signal.SIGKILL)
    proc.communicate(timeout=bound(30))
    assert acked >= 400, proc.stderr.read() if proc.stderr else ""
    with sqlite3.connect(path) as c:
        assert c.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    c.close()
    s = SqliteStore.open(path)
    for i in range(acked + 1):
        assert s.get(("kill",), f"k{i}")["value"]["i"] == i


# ---- the connection's face -----------------------------------------------------

def test_sqlite_repr_shows_the_path(tmp_path):
    where = str(tmp_path / "it's.db")
    assert repr(SqliteStore.open(where)) == f"SqliteStore(path={where!r})"
    with pytest.raises(TypeError, match="No constructor defined for SqliteStore"):
        SqliteStore()


def test_postgres_repr_and_errors_show_no_password(postgres):
    s = PostgresStore.connect(postgres.dsn())
    assert repr(s) == f"PostgresStore(host='127.0.0.1', port='{postgres.port}', dbname='postgres')"
    s = PostgresStore.connect(postgres.dsn().replace("host=", "hostaddr="))
    assert repr(s) == f"PostgresStore(port='{postgres.port}', dbname='postgres')"
    for dsn in (postgres.dsn(password="wrong-secret-pw"), "host=127.0.0.1 password=wrong-secret-pw port=x dbname=y",
                "postgresql://u:wrong-secret-pw@[::1", "password=wrong-secret-pw"):
        with pytest.raises(RuntimeError) as info:
            PostgresStore.connect(dsn)
        assert "wrong-secret-pw" not in str(info.value) and str(info.value).startswith("other: PostgresStore connect: ")
    with pytest.raises(TypeError, match="No constructor defined for PostgresStore"):
        PostgresStore()


def test_postgres_without_utf8_on_the_wire_still_matches_exactly(pg_store):
    import psycopg
    where = pg_store.location()
    s = PostgresStore.connect(where + " client_encoding=LATIN1")
    s.put("n", "one", {"x": 1, "s": "\u00e9\U0001F600"})
    s.put("n", "float", {"x": 1.0})
    assert [i["key"] for i in s.search("n", matches=[("/x", 1)])] == ["one"]
    assert s.get("n", "one")["value"]["s"] == "\u00e9\U0001F600"
    with psycopg.connect(where) as c:  # no jsonb copy in a text it would garble
        assert c.execute("SELECT count(*) FROM quorvane_store WHERE doc IS NOT NULL").fetchone() == (0,)
