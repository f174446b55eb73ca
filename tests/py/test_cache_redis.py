"""RedisCache against a real redis-server: entries planted with redis-py in
the stored record form, commands watched with MONITOR."""
import json
import os
import threading
import time

import pytest

from fakes import openai_fake as F
from fakes.fake_http import FakeServer
from quorvane import cache as C
from quorvane import providers as P

# A record of an answer "hi" from model "m" (the bytes SqliteCache stores too).
GOLDEN_HI = bytes.fromhex(
    "02000000" "0100000000000000" "0400000000000000" "74657874" "0200000000000000" "6869"
    "0000000000000000" "00" "00" "00" "00000000" "03000000" "01000000" "04000000" "00000000" "00000000"
    "0100000000000000" "6d")
PREFIX = b"quorvane:cache:"


def test_reads_planted_records_and_touches_only_its_keys(redis_server):
    r = redis_server.client()
    cache = C.RedisCache.connect(redis_server.url())
    assert cache.get("abc") is None and cache.invalidate("abc") is None
    for k in ("abc", "", "a*b?[c", "ümlaut \x01"):
        r.set(PREFIX + k.encode(), GOLDEN_HI)
        assert cache.get(k) == {"text": "hi", "model": "m"}
    r.set("abc", b"not ours")
    r.set(PREFIX + b"a*other", GOLDEN_HI)
    assert cache.invalidate("a*b?[c") is None
    assert r.get(PREFIX + b"a*other") == GOLDEN_HI and r.get(PREFIX + b"a*b?[c") is None
    assert cache.invalidate("") is None and r.get(PREFIX) is None
    assert r.get("abc") == b"not ours"


def test_a_record_written_by_sqlite_cache_reads_back_from_redis(redis_server, tmp_path):
    import sqlite3
    with FakeServer() as srv:
        srv.route("POST", "/v1/chat/completions", **F.chat_completion(content="from the model", model="gpt-x"))
        llm = P.OpenAIChat("sk", "gpt-x", base_url=srv.url("/v1"))
        llm.with_cache(C.SqliteCache(str(tmp_path / "c.db")))
        llm.invoke([{"role": "user", "content": "q"}])
    with sqlite3.connect(tmp_path / "c.db") as db:
        [(key, value)] = db.execute("SELECT key, value FROM llm_cache").fetchall()
    redis_server.client().set(PREFIX + key.encode(), value)
    got = C.RedisCache.connect(redis_server.url()).get(key)
    assert got == {"text": "from the model", "model": "gpt-x"}


@pytest.mark.parametrize("plant, text", [
    (lambda r, k: r.set(k, b""), "other: redis cache: "),
    (lambda r, k: r.set(k, GOLDEN_HI[:-1]), "other: redis cache: "),
    (lambda r, k: r.set(k, b"\xff" * 64), "other: redis cache: "),
    (lambda r, k: r.lpush(k, b"x"), "other: redis cache: An error was signalled by the server - ResponseError: "
                                    "WRONGTYPE Operation against a key holding the wrong kind of value"),
    (lambda r, k: r.hset(k, "f", "v"), "other: redis cache: An error was signalled by the server - ResponseError: "
                                       "WRONGTYPE"),
])
def test_bad_entries_fail_and_stay(redis_server, plant, text):
    r = redis_server.client()
    plant(r, PREFIX + b"bad")
    cache = C.RedisCache.connect(redis_server.url())
    with pytest.raises(RuntimeError) as info:
        cache.get("bad")
    assert str(info.value).startswith(text) and len(str(info.value)) > len("other: redis cache: ")
    assert r.exists(PREFIX + b"bad") == 1
    assert cache.get("other") is None  # the connection stays usable


class Monitor:
    """Commands the server receives, from redis-py's MONITOR."""

    def __init__(self, server):
        self.commands, self._stop = [], threading.Event()
        self._mon = server.client().monitor()
        self._conn = self._mon.__enter__()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        try:
            while not self._stop.is_set():
                self.commands.append(self._conn.next_command()["command"])
        except Exception:
            pass

    def settle(self, probe, deadline_s=10):
        # A marker command shows the monitor has seen everything before it.
        probe.get("monitor-marker")
        end = time.monotonic() + deadline_s
        while time.monotonic() < end and not any("monitor-marker" in c for c in self.commands):
            time.sleep(0.02)
        self._stop.set()
        return [c for c in self.commands if "monitor-marker" not in c]


def test_clear_walks_the_namespace_in_pages(redis_server):
    r = redis_server.client()
    pipe = r.pipeline()
    for i in range(1200):
        pipe.set(PREFIX + f"k{i}".encode(), b"1")
    pipe.set(PREFIX, b"bare").set(PREFIX + b"\xff\xfe", b"bytes").set(b"quorvane:cachf", b"kept")
    pipe.set(b"other:key", b"kept").set(b"quorvane:cache", b"kept")
    pipe.execute()
    cache = C.RedisCache.connect(redis_server.url())
    mon = Monitor(redis_server)
    time.sleep(0.2)
    assert cache.clear() is None
    commands = mon.settle(r)
    assert sorted(r.keys()) == [b"other:key", b"quorvane:cache", b"quorvane:cachf"]
    scans = [c for c in commands if c.startswith("SCAN")]
    dels = [c for c in commands if c.startswith("DEL")]
    assert scans and all(c.split()[1:] in (
        [c.split()[1], "MATCH", "quorvane:cache:*", "COUNT", "500"],) for c in scans)
    assert scans[0].split()[1] == "0"
    assert 1 <= len(dels) <= len(scans)  # one DEL per non-empty page, never one per key
    assert sum(len(c.split()) - 1 for c in dels) >= 1202
    assert not any(c.split()[0] in ("FLUSHDB", "FLUSHALL", "KEYS") for c in commands)
    # An empty namespace: SCAN until the cursor comes back, no DEL.
    mon = Monitor(redis_server)
    time.sleep(0.2)
    cache.clear()
    commands = mon.settle(r)
    assert [c.split()[0] for c in commands if not c.startswith("GET")] == ["SCAN"] * len(
        [c for c in commands if c.startswith("SCAN")]) and not any(c.startswith("DEL") for c in commands)


def test_clear_of_a_large_namespace(redis_server):
    r = redis_server.client()
    pipe = r.pipeline(transaction=False)
    for i in range(120_000):
        pipe.set(PREFIX + b"key-%d-" % i + b"x" * (i % 50), b"1")
    pipe.set(b"other:key", b"kept")
    pipe.execute()
    assert C.RedisCache.connect(redis_server.url()).clear() is None
    assert r.keys() == [b"other:key"]


# Answers SCAN with one page of the given number of keys, and DEL with a
# count; just enough RESP to read the commands the cache sends.
BIG_PAGE_SERVER = r"""
import socket, sys
n = int(sys.argv[1])
keys = [b"quorvane:cache:k%07d" % i for i in range(n)]
page = b"*2\r\n$1\r\n0\r\n*%d\r\n" % n + b"".join(b"$%d\r\n%s\r\n" % (len(k), k) for k in keys)
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(1)
print(srv.getsockname()[1], flush=True)
conn, _ = srv.accept()
f = conn.makefile("rb")
while True:
    head = f.readline()
    if not head:
        break
    args = []
    for _ in range(int(head[1:])):
        size = int(f.readline()[1:])
        args.append(f.read(size + 2)[:-2])
    if args[0] == b"SCAN":
        conn.sendall(page)
    elif args[0] == b"DEL":
        conn.sendall(b":%d\r\n" % (len(args) - 1))
        print("deleted", len(args) - 1, flush=True)
    else:
        conn.sendall(b"-ERR unexpected\r\n")
"""


def test_clear_takes_one_huge_scan_page_in_linear_time(tmp_path):
    import subprocess
    import sys
    # A million keys in one page, the reader's element limit near: re-reading
    # the whole buffer per network read made this take minutes.
    n = 1_000_000
    server = subprocess.Popen([sys.executable, "-c", BIG_PAGE_SERVER, str(n)], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        code = ("import sys; from quorvane import cache as C; "
                "C.RedisCache.connect(f'redis://127.0.0.1:{sys.argv[1]}').clear(); print('cleared')")
        out = subprocess.run([sys.executable, "-c", code, str(port)], capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "cleared"
        assert server.stdout.readline().split() == ["deleted", str(n)]
    finally:
        server.kill()
        server.wait()


def test_database_index_protocols_and_acl_user(redis_server):
    r2 = redis_server.client(db=2)
    r2.set(PREFIX + b"k", GOLDEN_HI)
    assert C.RedisCache.connect(redis_server.url()).get("k") is None
    for path in ("/2", "//2//", "/+2", "/2?protocol=resp3", "/2?protocol=3", "/2?protocol=2&x=y"):
        assert C.RedisCache.connect(redis_server.url(path)).get("k") == {"text": "hi", "model": "m"}, path
    r = redis_server.client()
    r.acl_setuser("alice", enabled=True, passwords=["+s3cr:et/@"], keys=["quorvane:*"], commands=["+@all"])
    for path in ("/2", "/2?protocol=resp3"):
        cache = C.RedisCache.connect(redis_server.url(path, user="alice", password="s3cr%3Aet%2F%40"))
        assert cache.get("k") == {"text": "hi", "model": "m"}
        assert repr(cache) == "RedisCache(...)"
    # The user may touch only quorvane keys: the server's refusal comes back as an error.
    alice = C.RedisCache.connect(redis_server.url("/2", user="alice", password="s3cr%3Aet%2F%40"))
    alice.clear()
    assert r2.keys() == []


def test_default_user_password_and_no_secret_in_texts(redis_unstarted):
    redis_unstarted.extra = ["--requirepass", "hunter2"]
    redis_unstarted.start()
    redis_unstarted.client(password="hunter2").set(PREFIX + b"k", GOLDEN_HI)
    for path in ("", "?protocol=resp3"):
        cache = C.RedisCache.connect(redis_unstarted.url(path, password="hunter2"))
        assert cache.get("k")["text"] == "hi"
        assert "hunter2" not in repr(cache)
        redis_unstarted.client(password="hunter2").lpush(PREFIX + b"l", b"x")
        with pytest.raises(RuntimeError) as info:
            cache.get("l")
        assert "hunter2" not in str(info.value)
        redis_unstarted.client(password="hunter2").delete(PREFIX + b"l")


def test_tls_with_the_fixtures_ca(redis_tls_server, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", redis_tls_server.tls["ca"])
    import redis
    plain = redis.Redis(host="localhost", port=redis_tls_server.port, ssl=True,
                        ssl_ca_certs=redis_tls_server.tls["ca"])
    plain.set(PREFIX + b"k", GOLDEN_HI)
    for host in ("localhost", "127.0.0.1"):
        cache = C.RedisCache.connect(redis_tls_server.url(host=host, scheme="rediss"))
        assert cache.get("k") == {"text": "hi", "model": "m"}
        cache.invalidate("k")
        plain.set(PREFIX + b"k", GOLDEN_HI)
    resp3 = C.RedisCache.connect(redis_tls_server.url("?protocol=resp3", host="localhost", scheme="rediss"))
    assert resp3.get("k")["model"] == "m"


def test_a_server_that_starts_late_is_reached_by_a_retry(redis_unstarted):
    result = {}

    def connect():
        try:
            result["cache"] = C.RedisCache.connect(redis_unstarted.url())
        except Exception as e:  # pragma: no cover - reported below
            result["error"] = e

    t = threading.Thread(target=connect)
    t.start()
    time.sleep(0.3)
    redis_unstarted.start()
    # Retries come within the connect's budget of a few seconds.
    t.join(60)
    assert not t.is_alive() and "error" not in result
    assert result["cache"].get("nothing") is None


def _refused_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1], None


def _silent_port():
    # Accepts connections (the kernel's backlog) and never answers a byte.
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    return s.getsockname()[1], s


@pytest.mark.parametrize("server", [_refused_port, _silent_port], ids=["refused", "silent"])
@pytest.mark.parametrize("path", ["", "/2", "?protocol=resp3"])
def test_connect_to_a_dead_server_fails_within_seconds(server, path):
    port, held = server()
    outcome = {}

    def connect():
        try:
            C.RedisCache.connect(f"redis://127.0.0.1:{port}{path}")
        except RuntimeError as e:
            outcome["error"] = str(e)

    try:
        t = threading.Thread(target=connect, daemon=True)
        t.start()
        # The default budget is a few seconds; the old policy waited 5 minutes.
        t.join(60)
        assert not t.is_alive(), "connect still waiting"
    finally:
        if held:
            held.close()
    assert outcome["error"].startswith("other: redis cache: "), outcome


def test_a_restart_mid_use_fails_in_flight_requests_without_hanging(redis_unstarted):
    redis_unstarted.start()
    redis_unstarted.client().set(PREFIX + b"k", GOLDEN_HI)
    cache = C.RedisCache.connect(redis_unstarted.url())
    assert cache.get("k")["text"] == "hi"
    redis_unstarted.stop()
    outcome = {}

    def ask():
        try:
            outcome["value"] = cache.get("k")
        except RuntimeError as e:
            outcome["error"] = str(e)

    t = threading.Thread(target=ask)
    t.start()
    t.join(30)
    assert not t.is_alive()
    assert outcome.get("error", "").startswith("other: redis cache: ")
    redis_unstarted.start()
    redis_unstarted.client().set(PREFIX + b"k", GOLDEN_HI)
    # The next request opens a new connection.
    assert cache.get("k") == {"text": "hi", "model": "m"}
    # Many threads at once share the one connection and each gets its reply.
    redis_unstarted.client().mset({PREFIX + f"t{i}".encode(): GOLDEN_HI for i in range(8)})
    answers, errors = [], []

    def many(i):
        try:
            for _ in range(20):
                answers.append(cache.get(f"t{i}" if i % 2 else "missing"))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=many, args=(i,)) for i in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(60)
    assert errors == [] and len(answers) == 160
    assert answers.count(None) == 80 and answers.count({"text": "hi", "model": "m"}) == 80


@pytest.mark.parametrize("url, text", [
    ("not a url", "Redis URL did not parse- InvalidClientConfig"),
    ("http://localhost", "Redis URL did not parse- InvalidClientConfig"),
    ("redis://localhost:99999", "Redis URL did not parse- InvalidClientConfig"),
    ("unix:///tmp/redis.sock", "Unix sockets are not available on this platform.- InvalidClientConfig"),
    ("redis+unix:///tmp/redis.sock", "Unix sockets are not available on this platform.- InvalidClientConfig"),
    ("redis://", "Missing hostname- InvalidClientConfig"),
    ("redis://:pw@/0", "Missing hostname- InvalidClientConfig"),
    ("redis://localhost/x", "Invalid database number- InvalidClientConfig"),
    ("redis://localhost/1/2", "Invalid database number- InvalidClientConfig"),
    ("redis://%ff@localhost", "Username is not valid UTF-8 string- InvalidClientConfig"),
    ("redis://u:%ff@localhost", "Password is not valid UTF-8 string- InvalidClientConfig"),
    ("redis://localhost?protocol=4", "Invalid protocol version - InvalidClientConfig: 4"),
    ("redis://localhost?protocol=", "Invalid protocol version - InvalidClientConfig: "),
])
def test_url_rejections_fail_at_once(url, text):
    start = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        C.RedisCache.connect(url)
    assert str(info.value) == "other: redis cache: " + text
    assert time.monotonic() - start < 1


def test_class_surface(redis_server):
    cache = C.RedisCache.connect(url=redis_server.url())
    for bad in ((), ("x",)):
        with pytest.raises(TypeError, match="^No constructor defined for RedisCache$"):
            C.RedisCache(*bad)
    for ttl in (0, 2 ** 64 - 1, True):
        other = cache.with_ttl_seconds(ttl)
        assert other is not cache and repr(other) == "RedisCache(...)"
    cases = [
        (lambda: cache.with_ttl_seconds(-1), OverflowError, None),
        (lambda: cache.with_ttl_seconds(2 ** 64), OverflowError, None),
        (lambda: cache.with_ttl_seconds(1.5), TypeError, "argument 'ttl_seconds': "),
        (lambda: cache.get(123), TypeError, "argument 'key': 'int' object cannot be converted to 'PyString'"),
        (lambda: cache.invalidate(None), TypeError, "argument 'key': "),
        (lambda: C.RedisCache.connect(5), TypeError, "argument 'url': "),
        (lambda: cache.get(), TypeError, None),
        (lambda: cache.clear(1), TypeError, None),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        if text:
            assert str(info.value).startswith(text)
        if exc is OverflowError:
            assert "argument" not in str(info.value)
    # Objects made by with_ttl_seconds share the store.
    redis_server.client().set(PREFIX + b"k", GOLDEN_HI)
    twin = cache.with_ttl_seconds(3600)
    twin.invalidate("k")
    assert cache.get("k") is None
    assert [k for k in vars(C.RedisCache) if not k.startswith("__")] == [
        "connect", "aconnect", "with_ttl_seconds", "get", "aget", "invalidate", "ainvalidate", "clear", "aclear"]
    assert C.RedisCache.__text_signature__ is None
    doc = C.RedisCache.__doc__
    paras = doc.split("\n\n")
    assert len(paras) == 4 and doc.endswith("```")
    assert paras[0].split("\n")[0] == "Redis-backed cache. Cross-process / multi-instance LLM-response cache"
    assert paras[1].split("\n")[1].startswith("standard `redis://") and paras[1].endswith("format.\n"
                                                                                        "`with_ttl_seconds(...)` applies an expiry to every entry.")
    assert paras[3].split("\n")[0] == "```python"
    assert C.RedisCache.connect.__text_signature__ == "(url)"
    assert C.RedisCache.connect.__doc__ == "Connect via Redis URL. Blocks until the connection manager is up."
    assert C.RedisCache.with_ttl_seconds.__text_signature__ == "($self, ttl_seconds)"
    assert C.RedisCache.get.__doc__ == "Get a cached response by key. Returns `None` if missing."
    assert C.RedisCache.invalidate.__doc__ == "Drop a single key."
    assert C.RedisCache.clear.__doc__.split("\n") == [
        "Drop all quorvane cache entries (matches `quorvane:cache:` prefix).",
        "Does NOT FLUSHDB \u2014 preserves checkpointer + other tenants."]
    llm = P.OpenAIChat("sk", "m", base_url="http://127.0.0.1:9")
    with pytest.raises(ValueError, match="^expected MemoryCache or SqliteCache$"):
        llm.with_cache(cache)
