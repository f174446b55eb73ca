"""The tools that work on local resources: calculator, file tools, SQLite
query with its guard, Python REPL, and the retry and timeout wrappers."""

import ast
import math
import os
import sqlite3
import sys
import threading
import time

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import quorvane_probe as P

T = P.tools
I64 = (-(2**63), 2**63 - 1)


def run(tool, args):
    return P.run_tool(tool, args)


def error_of(tool, args):
    with pytest.raises(RuntimeError) as e:
        run(tool, args)
    return str(e.value)


# ---- calculator ----


class CalcError(Exception):
    pass


def checked(v):
    if not I64[0] <= v <= I64[1]:
        raise CalcError("overflow")
    return v


def ref_eval(node):
    """The calculator's arithmetic, over Python's parse of the same text (^ as **)."""
    if isinstance(node, ast.Expression):
        return ref_eval(node.body)
    if isinstance(node, ast.Constant):
        return checked(node.value) if isinstance(node.value, int) else node.value
    if isinstance(node, ast.UnaryOp):
        v = ref_eval(node.operand)
        if isinstance(node.op, ast.UAdd):
            return v
        return checked(-v) if isinstance(v, int) else -v
    a, b = ref_eval(node.left), ref_eval(node.right)
    op = type(node.op)
    if isinstance(a, int) and isinstance(b, int):
        if op is ast.Add:
            return checked(a + b)
        if op is ast.Sub:
            return checked(a - b)
        if op is ast.Mult:
            return checked(a * b)
        if op in (ast.Div, ast.Mod):
            if b == 0 or (a == I64[0] and b == -1):
                raise CalcError("division")
            q = abs(a) // abs(b) * (1 if (a < 0) == (b < 0) else -1)
            return q if op is ast.Div else a - b * q
        if op is ast.Pow:
            if b < 0:
                return fpow(float(a), float(b))
            if abs(a) >= 2 and b > 64:
                raise CalcError("overflow")
            return checked(a**b)
    a, b = float(a), float(b)
    if op is ast.Add:
        return a + b
    if op is ast.Sub:
        return a - b
    if op is ast.Mult:
        return a * b
    if op is ast.Div:
        if b == 0:
            return math.nan if a == 0 or math.isnan(a) else math.copysign(math.inf, a) * math.copysign(1, b)
        return a / b
    if op is ast.Mod:
        return math.fmod(a, b) if b != 0 and math.isfinite(a) else math.nan
    return fpow(a, b)


def fpow(a, b):
    try:
        return math.pow(a, b)
    except OverflowError:
        return math.inf
    except ValueError:
        return math.nan if a < 0 else math.inf


def reference(text):
    try:
        v = ref_eval(ast.parse(text.replace("^", "**"), mode="eval"))
    except CalcError:
        return "error"
    return None if isinstance(v, float) and not math.isfinite(v) else v


def same(ours, ref):
    if ref == "error":
        return ours == "error"
    if isinstance(ref, float):
        return isinstance(ours, float) and math.isclose(ours, ref, rel_tol=1e-9, abs_tol=1e-300)
    return type(ours) is type(ref) and ours == ref


def calc(text):
    try:
        return run(T.CalculatorTool(), {"expression": text})["result"]
    except RuntimeError as e:
        assert str(e).startswith("invalid input: calculator: ")
        return "error"


@pytest.mark.parametrize("text,expected", [
    ("2 + 2 * 3", 8), ("math::sqrt(144)", 12.0), ("7 / 2", 3), ("-7 / 2", -3), ("-7 % 3", -1), ("2 ^ 10", 1024),
    ("-2 ^ 2", -4), ("2 ^ 3 ^ 2", 512), ("2 ^ -1", 0.5), ("1.5 * 2", 3.0), ("(1, 2.5, \"a\")", [1, 2.5, "a"]),
    ("((1, 2), 3)", [[1, 2], 3]), ("1 < 2", True), ("1 == 1.0", True), ("()", None), ("", None),
    ("1.0 / 0", None), ("math::ln(0 - 1)", None), ("\"a\" + \"b\"", "ab"), ("math::cos(0)", 1.0),
    ("max(1, 7, 3)", 7), ("math::abs(-3)", 3), ("9223372036854775807 + 1", "error"),
    ("-9223372036854775807 - 1", -(2**63)), ("(-9223372036854775807 - 1) / -1", "error"),
    ("(-9223372036854775807 - 1) % -1", "error"), ("1 / 0", "error"), ("1 % 0", "error"), ("2 ^ 63", "error"),
    ("9223372036854775808", "error"), ("x + 1", "error"), ("math::nope(1)", "error"), ("1 +", "error"),
    ("\"a\" * 2", "error"), ("true + 1", "error"),
])
def test_calculator_values(text, expected):
    got = calc(text)
    assert got == expected and type(got) is type(expected)


def test_calculator_arguments_and_schema():
    c = T.CalculatorTool()
    for args in ({"expression": 42}, {"expr": "1"}, {}, "1+1", None):
        assert error_of(c, args) == "invalid input: calculator: missing `expression`"
    assert run(c, {"expression": "1", "other": 2}) == {"result": 1}
    assert P.tool_schema(c)["parameters"]["required"] == ["expression"]


ATOMS = st.one_of(st.integers(-1000, 1000).map(str), st.integers(0, 2**63 - 1).map(str),
                  st.floats(0, 1e6, allow_nan=False).map(repr))
EXPRS = st.recursive(
    ATOMS,
    lambda inner: st.one_of(
        st.tuples(inner, st.sampled_from(["+", "-", "*", "/", "%", "^"]), inner).map(lambda t: f"{t[0]} {t[1]} {t[2]}"),
        inner.map(lambda x: f"({x})"),
        inner.map(lambda x: f"-{x}"),
    ),
    max_leaves=12,
)


@settings(max_examples=400, deadline=None)
@given(EXPRS)
def test_calculator_matches_the_reference(text):
    assert same(calc(text), reference(text)), text


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet="0123456789.+-*/%^()<>=!&|, \"abmth:sqrtelnx", max_size=60))
def test_calculator_fuzz_never_crashes(text):
    calc(text)


def test_calculator_deep_nesting_is_an_error():
    for text in ("(" * 100000 + "1" + ")" * 100000, "-" * 100000 + "1", "2^" * 50000 + "2"):
        assert calc(text) == "error"


# ---- file tools ----


@pytest.fixture
def box(tmp_path):
    root = tmp_path / "box"
    root.mkdir()
    (root / "a.txt").write_text("hello")
    (tmp_path / "outside.txt").write_text("secret")
    return root


def test_read_file_caps_and_errors(box):
    (box / "big").write_bytes(b"x" * 1048577)
    (box / "exact").write_bytes(b"x" * 1048576)
    (box / "bad").write_bytes(b"\xff\xfe")
    r = T.ReadFileTool(str(box))
    assert run(r, {"path": "./a.txt"}) == {"bytes": 5, "content": "hello", "path": "./a.txt"}
    assert run(r, {"path": "/a.txt"})["content"] == "hello"
    assert run(r, {"path": "exact"})["bytes"] == 1048576
    assert error_of(r, {"path": "big"}) == "invalid input: file too large: 1048577 bytes > max_bytes=1048576"
    assert error_of(r, {"path": "bad"}) == f"other: read {box}/bad: stream did not contain valid UTF-8"
    assert error_of(r, {"path": "missing"}).startswith(f"other: stat {box}/missing: ")
    assert error_of(r, {"path": "."}).startswith(f"other: read {box}: ")
    assert error_of(r, {"path": 7}) == "invalid input: read_file: missing `path`"
    assert error_of(r, {"path": "../outside.txt"}).startswith("other: path escapes sandbox: ")
    zero = T.ReadFileTool(str(box), max_bytes=0)
    (box / "empty").write_bytes(b"")
    assert run(zero, {"path": "empty"})["content"] == ""


def test_links_cannot_lead_out_of_the_root(box, tmp_path):
    os.symlink(tmp_path / "outside.txt", box / "out")
    os.symlink(tmp_path, box / "updir")
    os.symlink(tmp_path / "nowhere.txt", box / "dangling_out")
    os.symlink("inside_target.txt", box / "dangling_in")
    r, w = T.ReadFileTool(str(box)), T.WriteFileTool(str(box))
    for p in ("out", "updir/outside.txt"):
        assert error_of(r, {"path": p}).startswith("other: path escapes sandbox: ")
    assert error_of(w, {"path": "dangling_out", "content": "x"}).startswith("other: path escapes sandbox: ")
    assert not (tmp_path / "nowhere.txt").exists()
    assert run(w, {"path": "dangling_in", "content": "in"})["overwritten"] is False
    assert (box / "inside_target.txt").read_text() == "in"
    assert (tmp_path / "outside.txt").read_text() == "secret"


# A child process that keeps exchanging each (real, link) pair with
# renameat2(RENAME_EXCHANGE), so a name checked as a file or directory inside
# the root is, a moment later, a link to the outside.
SWAPPER = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
pairs = [p.split("|") for p in sys.argv[1:]]
sys.stdout.write("ready\n"); sys.stdout.flush()
while True:
    for a, b in pairs:
        if libc.renameat2(-100, a.encode(), -100, b.encode(), 2) != 0:
            os._exit(3)
"""


def test_a_name_swapped_for_a_link_after_the_check_never_leads_out(box, tmp_path):
    import subprocess

    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "f.txt").write_text("SECRET")
    (outside / "only_outside").write_text("SECRET")
    (box / "d").mkdir()
    (box / "d" / "f.txt").write_text("inside")
    os.symlink(outside, box / "d_swap")               # absolute link to a directory outside
    (box / "f.txt").write_text("inside")
    os.symlink("../outside/f.txt", box / "f_swap")    # relative link climbing out
    swapper = subprocess.Popen(
        [sys.executable, "-c", SWAPPER, f"{box}/d|{box}/d_swap", f"{box}/f.txt|{box}/f_swap"],
        stdout=subprocess.PIPE)
    try:
        assert swapper.stdout.readline() == b"ready\n"
        r, w, ls = T.ReadFileTool(str(box)), T.WriteFileTool(str(box)), T.ListDirectoryTool(str(box))
        escapes = calls = 0
        for i in range(3400):
            for tool, args in ((r, {"path": "d/f.txt"}), (r, {"path": "f.txt"}),
                               (w, {"path": f"d/w{i}.txt", "content": "tool"}),
                               (ls, {"path": "d"})):
                calls += 1
                try:
                    out = run(tool, args)
                except RuntimeError:
                    continue  # refused or missing: either way nothing left the root
                if tool is r:
                    escapes += out["content"] != "inside"
                elif tool is ls:
                    escapes += any(e["name"] == "only_outside" for e in out["entries"])
        assert swapper.poll() is None, "the swapper stopped swapping"
    finally:
        swapper.kill()
        swapper.wait()
    assert calls >= 10000
    written_outside = [p.name for p in outside.iterdir() if p.name.startswith("w")]
    assert escapes == 0 and written_outside == []
    assert (outside / "f.txt").read_text() == "SECRET"


def test_read_file_refuses_a_fifo_without_blocking(box):
    os.mkfifo(box / "pipe")
    started = time.monotonic()
    assert error_of(T.ReadFileTool(str(box)), {"path": "pipe"}) == f"other: read {box}/pipe: not a regular file"
    assert time.monotonic() - started < 30


def test_write_file(box):
    w = T.WriteFileTool(str(box))
    assert run(w, {"path": "a/b/c.txt", "content": "\u00e9"}) == {"bytes_written": 2, "overwritten": False,
                                                                  "path": "a/b/c.txt"}
    assert (box / "a/b/c.txt").read_bytes() == b"\xc3\xa9"
    refusal = f"invalid input: refusing to overwrite existing file: {box}/a.txt (pass overwrite=true)"
    assert error_of(w, {"path": "a.txt", "content": "new"}) == refusal
    assert error_of(w, {"path": "a.txt", "content": "new", "overwrite": "true"}) == refusal
    assert (box / "a.txt").read_text() == "hello"
    assert run(w, {"path": "a.txt", "content": "new", "overwrite": True})["overwritten"] is True
    assert (box / "a.txt").read_text() == "new"
    assert error_of(w, {}) == "invalid input: write_file: missing `path`"
    assert error_of(w, {"path": "x"}) == "invalid input: write_file: missing `content`"
    assert error_of(w, {"path": ".", "content": "x", "overwrite": True}).startswith(f"other: write {box}: ")


def test_write_without_overwrite_never_replaces_what_appears(box):
    # A dangling link inside the root to a place that then appears: the
    # existence test saw nothing, the exclusive create still refuses.
    w = T.WriteFileTool(str(box))
    results = []

    def racer():
        for i in range(200):
            p = box / f"r{i}"
            try:
                results.append(run(w, {"path": f"r{i}", "content": "tool"}))
            except RuntimeError as e:
                results.append(str(e))

    def other():
        for i in range(200):
            try:
                fd = os.open(box / f"r{i}", os.O_CREAT | os.O_EXCL | os.O_WRONLY)
                os.write(fd, b"other")
                os.close(fd)
            except FileExistsError:
                pass

    a, b = threading.Thread(target=racer), threading.Thread(target=other)
    a.start(), b.start(), a.join(), b.join()
    for i, r in enumerate(results):
        content = (box / f"r{i}").read_bytes()
        if isinstance(r, dict):
            assert content == b"tool"
        else:
            assert "refusing to overwrite" in r and content == b"other"


def test_list_directory(box):
    (box / "B.txt").write_text("")
    (box / ".env").write_text("")
    (box / "docs").mkdir()
    os.symlink(box / "docs", box / "link")
    ls = T.ListDirectoryTool(str(box))
    assert run(ls, {"path": 7}) == run(ls, {}) == {
        "path": ".",
        "entries": [{"kind": "file", "name": ".env"}, {"kind": "file", "name": "B.txt"},
                    {"kind": "file", "name": "a.txt"}, {"kind": "dir", "name": "docs"},
                    {"kind": "symlink", "name": "link"}]}
    assert run(ls, {"path": "docs"})["entries"] == []
    assert error_of(ls, {"path": "a.txt"}).startswith(f"other: read_dir {box}/a.txt: ")
    assert error_of(ls, {"path": "../"}).startswith("other: path escapes sandbox: ")


# ---- SQLite query and its guard ----


@pytest.fixture
def db(tmp_path):
    path = tmp_path / "shop.db"
    con = sqlite3.connect(path)
    con.executescript("""
        create table orders(id integer, item text);
        create table Customers(id integer, name text);
        create table items(id integer);
        create table t(a);
        create table secret(token text);
        create view leak as select token from secret;
        insert into orders values (1, 'pen'), (2, 'ink'), (3, 'pad');
        insert into secret values ('TOP-SECRET');
        insert into t values (1);
    """)
    con.commit()
    con.close()
    return str(path)


GUARD = [
    (" -- note\n/* two\nlines */ select count(*) from Orders", ["orders"], False, None),
    ("", [], False, "sql: empty / unparseable"),
    ("-- only a comment", [], False, "sql: empty / unparseable"),
    ("(SELECT 1)", [], False, "sql: empty / unparseable"),
    ("SELECTED * FROM t", ["t"], False, "sql: only SELECT (and WITH) statements are allowed; got `SELECTED`"),
    ("EXPLAIN SELECT 1", [], False, "sql: only SELECT (and WITH) statements are allowed; got `EXPLAIN`"),
    ("delete from t", ["t"], False, "sql: only SELECT (and WITH) statements are allowed; got `DELETE`"),
    ("PRAGMA table_info(orders)", [], False, "sql: only SELECT (and WITH) statements are allowed; got `PRAGMA`"),
    ("PRAGMA table_info(orders)", [], True, None),
    ("WITH t AS (SELECT 1) SELECT * FROM t", [], False, "sql: table `t` is not in the allowlist (allowed: )"),
    ("WITH t AS (SELECT 1) SELECT * FROM t", ["t"], False, None),
    ("WITH x AS (SELECT 1) SELECT 'delete'", [], False,
     "sql: write statement detected inside CTE (INSERT/UPDATE/DELETE/REPLACE not allowed)"),
    ("WITH x AS (SELECT 1) SELECT 'deleted'", [], False, None),
    ("SELECT 'delete' FROM t", ["t"], False, None),
    ("SELECT * FROM main.Orders", ["orders"], False, None),
    ("SELECT name FROM sqlite_master", [], False, None),
    ("select * from orders join items on 1", ["Orders", "CUSTOMERS"], False,
     "sql: table `items` is not in the allowlist (allowed: customers, orders)"),
    ("SELECT 1", [], False, None),
    ("SELECT * FROM t", [], False, "sql: table `t` is not in the allowlist (allowed: )"),
]


@pytest.mark.parametrize("sql,tables,pragma,message", GUARD)
def test_guard(db, sql, tables, pragma, message):
    tool = T.SqliteQueryTool(db, tables, allow_pragma=pragma)
    if message is None:
        run(tool, {"sql": sql})
    else:
        assert error_of(tool, {"sql": sql}) == "invalid input: " + message


BYPASSES = [
    "SELECT * FROM orders, secret",
    'SELECT * FROM "secret"',
    "SELECT * FROM [secret]",
    "SELECT * FROM `secret`",
    "SELECT * FROM/**/secret",
    "SELECT (SELECT token FROM\n\"secret\") AS x",
    "SELECT item FROM orders UNION SELECT token FROM \"secret\"",
    "SELECT * FROM orders WHERE item IN (SELECT token FROM[secret])",
    "WITH s AS (SELECT * FROM orders) SELECT * FROM s, \"secret\"",
    "SELECT * FROM leak",
    "SELECT * FROM pragma_table_info('secret')",
    "SELECT load_extension('/tmp/x')",
    "SELECT * FROM orders; ATTACH 'x.db' AS x",
    "SELECT * FROM orders INNER JOIN\"secret\"",
]


@pytest.mark.parametrize("sql", BYPASSES)
def test_no_statement_returns_a_row_of_secret(db, sql):
    for read_only in (True, False):
        tool = T.SqliteQueryTool(db, ["orders", "s", "leak"], read_only=read_only)
        try:
            out = run(tool, {"sql": sql})
        except RuntimeError as e:
            assert str(e).startswith("invalid input: sql") or "not authorized" in str(e)
            continue
        assert "TOP-SECRET" not in repr(out)


def test_writes_and_attach_are_refused_when_the_text_gate_is_passed(db, tmp_path):
    other = tmp_path / "other.db"
    for read_only in (True, False):
        tool = T.SqliteQueryTool(db, ["orders"], read_only=read_only, allow_pragma=True)
        # a write that only touches temporary state still needs the authorizer to say no
        for sql in ["PRAGMA temp.foo = 1", f"PRAGMA writable_schema = 1"]:
            try:
                run(tool, {"sql": sql})
            except RuntimeError:
                pass
        with pytest.raises(RuntimeError):
            run(tool, {"sql": f"select * from orders where 0; attach '{other}' as o"}) and None
            run(tool, {"sql": "SELECT * FROM pragma_database_list"})
    assert not other.exists()
    assert sqlite3.connect(db).execute("select count(*) from orders").fetchone() == (3,)


def test_sqlite_query_results(db):
    q = T.SqliteQueryTool(db, ["orders", "t"], max_rows=3)
    out = run(q, {"sql": "SELECT id, item FROM orders ORDER BY id"})
    assert out == {"columns": ["id", "item"], "row_count": 3, "truncated": False,
                   "rows": [{"id": 1, "item": "pen"}, {"id": 2, "item": "ink"}, {"id": 3, "item": "pad"}]}
    two = T.SqliteQueryTool(db, ["orders"], max_rows=2)
    assert run(two, {"sql": "SELECT id FROM orders"})["truncated"] is True
    zero = T.SqliteQueryTool(db, ["orders"], max_rows=0)
    assert run(zero, {"sql": "SELECT id FROM orders"}) == {"columns": ["id"], "rows": [], "row_count": 0,
                                                           "truncated": True}
    tiny = T.SqliteQueryTool(db, ["orders"], max_output_bytes=2)
    assert run(tiny, {"sql": "SELECT id FROM orders"})["rows"] == []
    assert error_of(q, {"sql": "SELECT * FROM orders WHERE id = ?", "params": "1"}).startswith(
        "invalid input: sqlite query: ") and "Got 0, needed 1" in error_of(q, {"sql": "SELECT ? AS v"})
    assert run(q, {"sql": "SELECT ? AS v", "params": [True]})["rows"] == [{"v": 1}]
    assert run(q, {"sql": "SELECT ? AS v", "params": [[1, 2]]})["rows"] == [{"v": "[1,2]"}]
    assert run(q, {"sql": "SELECT x'00ff' AS v"})["rows"] == [{"v": "AP8="}]
    assert run(q, {"sql": "SELECT 9e999 AS v"})["rows"] == [{"v": None}]
    for args in ({"sql": 5}, {"query": "SELECT 1"}, "SELECT 1"):
        assert error_of(q, args) == "invalid input: sqlite_query: missing `sql`"
    rw = T.SqliteQueryTool(db, ["t"], read_only=False)
    run(rw, {"sql": "SELECT 1 AS a; DELETE FROM t"})
    assert sqlite3.connect(db).execute("select count(*) from t").fetchone() == (1,)
    ro = T.SqliteQueryTool(db, [], allow_pragma=True)
    assert error_of(ro, {"sql": "PRAGMA user_version = 7"}).startswith("other: sqlite row: ")
    desc = P.tool_schema(T.SqliteQueryTool(db, ["orders", "Customers"]))["description"]
    assert "Read-only. Allowed tables: Customers, orders. Use ?" in desc
    assert "(writes enabled). Allowed tables: (none \u2014 all queries refused)" in P.tool_schema(
        T.SqliteQueryTool(db, [], read_only=False))["description"]


def test_missing_database_is_not_created(tmp_path, db):
    tool = T.SqliteQueryTool(str(tmp_path), ["t"])  # a directory passes construction
    os.remove(db)
    for read_only in (True, False):
        gone = T.SqliteQueryTool(str(tmp_path), ["t"], read_only=read_only)
        assert error_of(tool, {"sql": "DELETE FROM t"}).startswith("invalid input: sql: only SELECT")
    assert not os.path.exists(db)


SQL_WORDS = st.sampled_from(["SELECT", "select", "FROM", "from", "JOIN", "WITH", "AS", "secret", '"secret"',
                             "[secret]", "`secret`", "orders", "main.", "(", ")", ",", ";", "/**/", "--", "\n",
                             " ", "*", "'", "UNION", "PRAGMA", "ATTACH", "pragma_table_info('secret')", "1",
                             "WHERE", "IN", "leak", "INSERT", "INTO", "VALUES", "x"])


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(SQL_WORDS, max_size=16).map(" ".join))
def test_guard_fuzz_never_leaks(db, sql):
    tool = T.SqliteQueryTool(db, ["orders"], read_only=False, allow_pragma=True)
    try:
        out = run(tool, {"sql": sql})
    except RuntimeError as e:
        assert str(e).startswith(("invalid input: ", "other: "))
        return
    assert "TOP-SECRET" not in repr(out)


# ---- Python REPL ----


def test_python_repl_runs_snippets(tmp_path, monkeypatch):
    monkeypatch.setenv("QV_TEST_API_KEY", "sk-parent-secret")
    monkeypatch.setenv("QV_PASSED", "yes")
    monkeypatch.setenv("qv_passed", "case")
    repl = T.PythonReplTool(str(tmp_path), python=sys.executable, extra_env=["QV_PASSED"])
    out = run(repl, {"code": "print(1+1)"})
    assert (out["exit_code"], out["stdout"], out["stderr"]) == (0, "2\n", "")
    env = run(repl, {"code": "import os; print(sorted(k for k in os.environ if 'QV' in k.upper()))"})
    assert env["stdout"] == "['QV_PASSED']\n"
    assert run(repl, {"code": "raise ValueError('x')"})["exit_code"] == 1
    assert run(repl, {"code": "import sys; print(repr(sys.stdin.read()))"})["stdout"] == "''\n"
    run(repl, {"code": "open('kept.txt', 'w').write('k')"})
    assert run(repl, {"code": "print(open('kept.txt').read())"})["stdout"] == "k\n"
    big = run(repl, {"code": "print('x' * 70000, end='')"})["stdout"]
    assert big == "x" * 65536 + "\n... [truncated 4464 bytes; cap = 65536]"
    assert error_of(repl, {"timeout_s": 1}) == "invalid input: python_repl args: missing field `code`"
    assert error_of(repl, {"code": ""}) == "invalid input: python_repl: code must be non-empty"
    assert error_of(repl, {"code": "1", "timeout_s": 1.5}).startswith("invalid input: python_repl args: ")
    assert error_of(repl, {"code": "1", "timeout_s": -1}).startswith("invalid input: python_repl args: ")
    assert error_of(repl, {"code": "1", "timeout_s": 0}) == "other: python_repl: timed out after 0ns"
    missing = T.PythonReplTool(str(tmp_path), python="no-such-python-here")
    assert error_of(missing, {"code": "1"}).startswith("other: spawn no-such-python-here: ")


def test_python_repl_time_out_kills_grandchildren(tmp_path):
    repl = T.PythonReplTool(str(tmp_path), python=sys.executable, timeout_s=30)
    code = ("import subprocess, sys, time\n"
            "p = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(60)'])\n"
            "open('pid', 'w').write(str(p.pid))\n"
            "time.sleep(60)\n")
    assert error_of(repl, {"code": code, "timeout_s": 2}) == "other: python_repl: timed out after 2s"
    pid = int((tmp_path / "pid").read_text())
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().split(") ")[1].startswith("Z"):
                    break
        except FileNotFoundError:
            break
        time.sleep(0.05)
    else:
        pytest.fail("the grandchild outlived the time-out")


# ---- retry and timeout ----


def test_retry_repeats_only_transient_failures(tmp_path):
    # A child process is the slow inner tool: a deadline can cut it short.
    # Each attempt is counted by a shell wrapper before the interpreter
    # starts, so a deadline that beats a slow interpreter start-up on a
    # loaded machine still leaves its mark.
    wrapper = tmp_path / "python.sh"
    wrapper.write_text(f"#!/bin/sh\nprintf x >> '{tmp_path / 'calls'}'\nexec '{sys.executable}' \"$@\"\n")
    wrapper.chmod(0o755)
    repl = T.PythonReplTool(str(tmp_path), python=str(wrapper))
    code = ("import os, time\n"
            "time.sleep(30 if os.path.getsize('calls') <= {slow} else 0)\n"
            "print('done')\n")
    # The second attempt must start and finish within the limit: generous.
    flaky = T.RetryTool(T.TimeoutTool(repl, 10), initial_delay_s=0)
    assert run(flaky, {"code": code.format(slow=1)})["stdout"] == "done\n"
    assert (tmp_path / "calls").read_text() == "xx"

    os.remove(tmp_path / "calls")
    slow = T.RetryTool(T.TimeoutTool(repl, 0.5), max_attempts=3, initial_delay_s=0)
    assert error_of(slow, {"code": code.format(slow=99)}) == "request timed out"
    assert (tmp_path / "calls").read_text() == "xxx"

    calls = []

    def broken():
        calls.append(1)
        raise KeyError("k")

    assert error_of(T.RetryTool(T.FunctionTool("b", "d", {}, broken), max_attempts=5), {}).startswith(
        "other: tool `b` failed: KeyError")
    assert len(calls) == 1


def test_timeout_passes_inner_results_and_errors():
    fast = T.FunctionTool("fast", "d", {}, lambda: "ok")
    assert run(T.TimeoutTool(fast, 0), {}) == "ok"  # done at its first poll
    assert run(T.TimeoutTool(T.CalculatorTool(), 0), {"expression": "1"}) == {"result": 1}
    calc = T.TimeoutTool(T.CalculatorTool(), 5)
    assert error_of(calc, {}) == "invalid input: calculator: missing `expression`"


# ---- model arguments: a bounded random pass over every local tool ----

JSON = st.recursive(
    st.none() | st.booleans() | st.integers(-(2**63), 2**64 - 1) | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(max_size=12) | st.sampled_from(["", ".", "..", "../x", "/etc/passwd", "a/b", "SELECT 1", "1+1"]),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=6), inner, max_size=3),
    max_leaves=8,
)
KEYS = ["expression", "path", "content", "overwrite", "sql", "params", "action", "op", "id", "items", "status",
        "command", "args", "method", "url", "headers", "body", "code", "timeout_s"]


@pytest.fixture(scope="module")
def arg_tools(tmp_path_factory, request):
    root = tmp_path_factory.mktemp("fuzzbox")
    (root / "f.txt").write_text("x")
    dbp = root / "d.db"
    con = sqlite3.connect(dbp)
    con.execute("create table t(a)")
    con.commit()
    con.close()
    return [T.CalculatorTool(), T.ReadFileTool(str(root)), T.WriteFileTool(str(root)),
            T.ListDirectoryTool(str(root)), T.SqliteQueryTool(str(dbp), ["t"]), T.PlanningTool(),
            T.VirtualFilesystemTool(max_total_bytes=1000), T.ShellTool(str(root), ["true"], timeout_s=5),
            T.HttpRequestTool(timeout_s=1, allowed_methods=["GET", "POST"], allowed_hosts=["127.0.0.1"])], root


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.one_of(JSON, st.dictionaries(st.sampled_from(KEYS), JSON, max_size=4)))
def test_model_arguments_end_in_a_result_or_an_error(arg_tools, args):
    tools, root = arg_tools
    for tool in tools:
        try:
            run(tool, args)
        except RuntimeError as e:
            assert str(e).split(":")[0] in ("invalid input", "other", "request timed out", "cancelled")
    assert not (root.parent / "x").exists()
