"""Chat histories on a real PostgreSQL 15 server, and the behaviour both stores share."""

import itertools
import json
import subprocess
import sys
import threading

import pytest

from quorvane import memory as m

SCHEMA = (
    "\n"
    "CREATE TABLE IF NOT EXISTS quorvane_messages (\n"
    "    session_id   TEXT   NOT NULL,\n"
    "    seq          BIGINT NOT NULL,\n"
    "    message_json TEXT   NOT NULL,\n"
    "    ts_ms        BIGINT NOT NULL,\n"
    "    PRIMARY KEY (session_id, seq)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_quorvane_messages_session\n"
    "    ON quorvane_messages (session_id, seq);\n"
    "CREATE TABLE IF NOT EXISTS quorvane_system_pins (\n"
    "    session_id   TEXT PRIMARY KEY,\n"
    "    message_json TEXT NOT NULL,\n"
    "    ts_ms        BIGINT NOT NULL\n"
    ");\n")

_names = itertools.count()


def user(text):
    return {"role": "user", "content": text}


def texts(msgs):
    return [x["content"] for x in msgs]


@pytest.fixture
def pgdb(postgres):
    name = f"qv_t{next(_names)}"
    postgres.psql(f"CREATE DATABASE {name}")
    return name


class Backend:
    def __init__(self, kind, tmp_path, postgres=None, dbname=None):
        self.kind, self.tmp_path, self.pg, self.dbname = kind, tmp_path, postgres, dbname

    def open(self, session):
        if self.kind == "sqlite":
            return m.SqliteChatHistory.open(str(self.tmp_path / "chat.db"), session)
        return m.PostgresChatHistory.connect(self.pg.dsn(dbname=self.dbname), session)

    def sql(self, statement):
        if self.kind == "sqlite":
            import sqlite3
            with sqlite3.connect(str(self.tmp_path / "chat.db")) as c:
                c.execute(statement)
            return
        self.pg.psql(statement.replace("messages", "quorvane_messages").replace("system_pins",
                                                                                 "quorvane_system_pins"),
                     dbname=self.dbname)

    def positions(self, session):
        if self.kind == "sqlite":
            import sqlite3
            with sqlite3.connect(str(self.tmp_path / "chat.db")) as c:
                return [r[0] for r in c.execute("SELECT seq FROM messages WHERE session_id=? ORDER BY seq",
                                                (session,))]
        out = self.pg.psql(f"SELECT seq FROM quorvane_messages WHERE session_id = '{session}' ORDER BY seq",
                           dbname=self.dbname)
        return [int(x) for x in out.split()]


@pytest.fixture(params=["sqlite", "postgres"])
def backend(request, tmp_path):
    if request.param == "sqlite":
        return Backend("sqlite", tmp_path)
    pg = request.getfixturevalue("postgres")
    return Backend("postgres", tmp_path, pg, request.getfixturevalue("pgdb"))


# ---- Behaviour both stores share -----------------------------------------------------------------------------


def test_pin_first_count_and_positions_after_clear(backend):
    h = backend.open("s")
    h.append(user("a"))
    h.set_system({"role": "system", "content": "pin"})
    h.append_all([user("b"), user("c")])
    assert h.messages() == [{"role": "system", "content": "pin"}, user("a"), user("b"), user("c")]
    assert h.message_count() == 3 and backend.positions("s") == [0, 1, 2]
    h.clear()
    h.append(user("d"))
    assert backend.positions("s") == [0] and texts(h.messages()) == ["pin", "d"]
    h.set_system(None)
    assert texts(h.messages()) == ["d"]


def test_append_all_all_or_nothing_under_a_raising_trigger(backend):
    h = backend.open("s")
    h.append(user("before"))
    if backend.kind == "sqlite":
        backend.sql("CREATE TRIGGER no_boom BEFORE INSERT ON messages WHEN NEW.message_json LIKE '%boom%' "
                    "BEGIN SELECT RAISE(ABORT, 'boom refused'); END")
        prefix = "other: sqlite_chat append_all: boom refused"
    else:
        backend.pg.psql("CREATE FUNCTION no_boom() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                        "IF NEW.message_json LIKE '%boom%' THEN RAISE EXCEPTION 'boom refused'; END IF; "
                        "RETURN NEW; END $$; CREATE TRIGGER no_boom BEFORE INSERT ON quorvane_messages "
                        "FOR EACH ROW EXECUTE FUNCTION no_boom()", dbname=backend.dbname)
        prefix = "other: pg_chat append_all: ERROR:  boom refused"
    with pytest.raises(RuntimeError) as e:
        h.append_all([user("ok"), user("boom"), user("never")])
    assert str(e.value).startswith(prefix)
    assert texts(h.messages()) == ["before"]
    with pytest.raises(RuntimeError) as e:
        h.append(user("boom"))
    assert str(e.value).startswith(prefix.replace("append_all", "append"))
    h.append_all([user("x")])  # the pooled connection was left clean
    h.append(user("y"))
    assert backend.positions("s") == [0, 1, 2] and texts(h.messages()) == ["before", "x", "y"]


def test_sessions_repr_and_listing(backend):
    h = backend.open("it's")
    assert repr(h) == str(h) == type(h).__name__ + "(session='it's')"
    other = h.session("b")
    other.append(user("1"))
    h.session("a").set_system({"role": "system", "content": "pin only"})
    h.append(user("2"))
    listed = h.list_sessions()
    if backend.kind == "sqlite":
        assert listed == ["a", "b", "it's"]  # pin-only sessions too, sorted
    else:
        assert sorted(listed) == ["b", "it's"]  # sessions with messages, in no order
    other.delete_session()
    assert other.messages() == [] and other.message_count() == 0 and "b" not in h.list_sessions()
    with pytest.raises(AttributeError):
        h.session_id = "x"
    with pytest.raises(TypeError, match="argument 'session_id'"):
        h.session(1)


def test_quoted_session_id_kept_as_is(backend):
    evil = "x'); DROP TABLE messages; --"
    h = backend.open(evil)
    h.append(user("kept"))
    assert h.session_id == evil and texts(backend.open(evil).messages()) == ["kept"]


def test_tool_turns_replay_after_reopen(backend):
    h = backend.open("t")
    h.append({"role": "assistant", "content": "", "tool_calls": [{"id": "c9", "name": "f", "arguments": {"x": 1}}]})
    h.append({"role": "tool", "content": "42", "tool_call_id": "c9", "name": "f"})
    out = backend.open("t").messages()
    assert out[0]["tool_calls"] == [{"id": "c9", "name": "f", "arguments": {"x": 1}}]
    assert out[1]["tool_call_id"] == "c9" and out[1]["name"] == "f"


def test_corrupt_rows_name_their_step(backend):
    h = backend.open("s")
    h.append(user("fine"))
    backend.sql("INSERT INTO messages VALUES ('s', 7, '{broken', 0)")
    with pytest.raises(RuntimeError) as e:
        h.messages()
    assert str(e.value).startswith("other: message parse: " if backend.kind == "sqlite"
                                   else "other: pg_chat msg parse: ")
    backend.sql("DELETE FROM messages WHERE seq = 7")
    backend.sql("INSERT INTO system_pins VALUES ('s', '[1]', 0)")
    with pytest.raises(RuntimeError) as e:
        h.messages()
    assert str(e.value).startswith("other: system pin parse: " if backend.kind == "sqlite"
                                   else "other: pg_chat pin parse: ")


def test_threads_appending_through_one_object_and_two_opens(backend):
    first, second = backend.open("s"), backend.open("s")
    per = 40

    def work(w):
        h = first if w % 2 else second
        i = 0
        while i < per:
            if i % 4 == 0:
                h.append_all([user(f"{w}:{i}"), user(f"{w}:{i + 1}")])
                i += 2
            else:
                h.append(user(f"{w}:{i}"))
                i += 1

    threads = [threading.Thread(target=work, args=(w,)) for w in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out = texts(first.messages())
    assert len(out) == len(set(out)) == 6 * per
    for w in range(6):
        assert [int(x.split(":")[1]) for x in out if x.startswith(f"{w}:")] == list(range(per))
    assert backend.positions("s") == list(range(6 * per))


# ---- PostgreSQL only -----------------------------------------------------------------------------------------


def test_schema_batch_verbatim_in_statement_log(postgres, pgdb):
    m.PostgresChatHistory.connect(postgres.dsn(dbname=pgdb), "s")
    # The server's log continues each line of a statement after a tab.
    assert "statement: " + SCHEMA.replace("\n", "\n\t") in postgres.log()
    assert len(SCHEMA) == 475


@pytest.mark.parametrize("dsn_of, text", [
    (lambda pg: f"host=127.0.0.1 port={pg.port} user=postgres password=topsecret", "Config: dbname"),
    (lambda pg: pg.dsn(password="topsecret"), "password authentication failed"),
    (lambda pg: f"host=127.0.0.1 port={pg.port} password topsecret dbname=x", "Config: url"),
    (lambda pg: f"postgresql://postgres:topsecret@127.0.0.1:{pg.port}/postgres?sslmode=require",
     "server does not support SSL"),
    (lambda pg: f"postgresql://postgres:topsecret@127.0.0.1:{pg.port}/postgres?bogus=1", "Config: url"),
])
def test_connect_errors_never_show_the_password(postgres, dsn_of, text):
    with pytest.raises(RuntimeError) as e:
        m.PostgresChatHistory.connect(dsn_of(postgres), "s")
    msg = str(e.value)
    assert msg.startswith("other: pg_chat pool: ") and text in msg
    assert "topsecret" not in msg and "topsecret" not in repr(e.value)


def test_no_create_right_in_public_schema(postgres, pgdb):
    postgres.psql("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'plain') THEN "
                  "CREATE ROLE plain LOGIN PASSWORD 'plainpw'; END IF; END $$")
    postgres.psql("REVOKE CREATE ON SCHEMA public FROM PUBLIC", dbname=pgdb)
    with pytest.raises(RuntimeError) as e:
        m.PostgresChatHistory.connect(postgres.dsn(user="plain", password="plainpw", dbname=pgdb), "s")
    assert str(e.value).startswith("other: pg_chat schema: ERROR:  permission denied for schema public")
    assert repr(m.PostgresChatHistory.connect(postgres.dsn(dbname=pgdb), "s")) == "PostgresChatHistory(session='s')"


def test_user_taken_from_environment(postgres, pgdb, monkeypatch):
    monkeypatch.setenv("USER", "postgres")
    monkeypatch.delenv("PGUSER", raising=False)
    dsn = f"host=127.0.0.1 port={postgres.port} dbname={pgdb} password={postgres.PASSWORD}"
    m.PostgresChatHistory.connect(dsn, "s").append(user("x"))
    assert postgres.psql("SELECT count(*) FROM quorvane_messages", dbname=pgdb).strip() == "1"


def test_second_process_and_writer_without_lock(postgres, pgdb):
    dsn = postgres.dsn(dbname=pgdb)
    h = m.PostgresChatHistory.connect(dsn, "s")
    code = ("import sys; from quorvane import memory as m\n"
            "h = m.PostgresChatHistory.connect(sys.argv[1], 's')\n"
            "for i in range(80):\n"
            "    h.append({'role': 'user', 'content': f'1:{i}'})\n")
    child = subprocess.Popen([sys.executable, "-c", code, dsn], stderr=subprocess.PIPE, text=True)
    # A writer that numbers without the session lock races both of us; our
    # side retries the key clash instead of failing.
    rogue = threading.Thread(target=lambda: postgres.psql(
        "DO $$ BEGIN FOR i IN 0..39 LOOP LOOP BEGIN INSERT INTO quorvane_messages VALUES ('s', "
        "(SELECT COALESCE(MAX(seq)+1, 0) FROM quorvane_messages WHERE session_id='s'), "
        "'{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"2:' || i || '\"}]}', 0); "
        "EXIT; EXCEPTION WHEN unique_violation THEN END; END LOOP; COMMIT; END LOOP; END $$", dbname=pgdb))
    rogue.start()
    for i in range(80):
        h.append(user(f"0:{i}"))
    rogue.join()
    _, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    out = texts(h.messages())
    assert len(out) == len(set(out)) == 200
    for w, n in ((0, 80), (1, 80), (2, 40)):
        assert [int(x.split(":")[1]) for x in out if x.startswith(f"{w}:")] == list(range(n))


def test_survives_server_restart(postgres, pgdb):
    h = m.PostgresChatHistory.connect(postgres.dsn(dbname=pgdb), "s")
    h.set_system({"role": "system", "content": "pin"})
    h.append(user("before"))
    postgres.restart()
    # The pooled connection died with the server; the pool sees that when
    # it hands the connection out, so the next append costs no error and
    # is written once.
    h.append(user("after"))
    h.append_all([user("batch")])
    assert texts(h.messages()) == ["pin", "before", "after", "batch"]
    assert texts(m.PostgresChatHistory.connect(postgres.dsn(dbname=pgdb), "s").messages()) == [
        "pin", "before", "after", "batch"]


def test_stored_rows_fuzz(postgres, pgdb):
    import random
    rng = random.Random(2801)
    h = m.PostgresChatHistory.connect(postgres.dsn(dbname=pgdb), "s")
    good = json.dumps({"role": "user", "content": [{"type": "text", "text": "hi"}]})
    batch = []
    for i in range(120):
        t = list(good)
        for _ in range(rng.randint(1, 3)):
            t[rng.randrange(len(t))] = rng.choice('{}[]":,x0 ')
        batch.append("".join(t).replace("'", "''"))
    for i, text in enumerate(batch):
        postgres.psql(f"DELETE FROM quorvane_messages; INSERT INTO quorvane_messages VALUES ('s', 0, '{text}', 0)",
                      dbname=pgdb)
        try:
            out = h.messages()
            assert len(out) == 1 and isinstance(out[0]["content"], str)
        except RuntimeError as e:
            assert str(e).startswith("other: pg_chat msg parse: ")


def test_dsn_that_cannot_be_read_is_not_echoed():
    with pytest.raises(ValueError) as e:
        m.PostgresChatHistory.connect("host=127.0.0.1 password=topsecret\ud800", "s")
    assert "dsn" in str(e.value) and "topsecret" not in str(e.value) and "topsecret" not in repr(e.value)
    with pytest.raises(TypeError, match="argument 'dsn'"):
        m.PostgresChatHistory.connect(None, "s")
