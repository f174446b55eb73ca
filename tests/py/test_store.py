import json
import threading

import pytest

from quorvane.store import InMemoryStore
from store_kinds import new_store  # noqa: F401  (the fixture)

# Every case runs over InMemoryStore, SqliteStore and PostgresStore (the
# `new_store` fixture), which must give the same answers.


def roundtrip(value, s=None):
    s = s if s is not None else InMemoryStore()
    s.put("ns", "k", value)
    return s.get("ns", "k")["value"]


@pytest.mark.parametrize("value, expected", [
    ({"b": 1, "a": 2}, {"a": 2, "b": 1}),
    ({1: "x"}, {"1": "x"}),
    ({1: "int", "1": "str"}, {"1": "str"}),
    ((1, 2), [1, 2]),
    (True, True),
    (None, None),
    (0.1, 0.1),
    (1.5, 1.5),
    (1e22, 1e22),
    (2**63, 2**63),
    (2**64 - 1, 2**64 - 1),
    (2**64, 18446744073709551616.0),
    (-2**63, -2**63),
    (-2**63 - 1, float(-2**63 - 1)),
    ("h\u00e9\U0001F600", "h\u00e9\U0001F600"),
])
def test_values_cross_as_json_text(new_store, value, expected):
    got = roundtrip(value, new_store())
    assert got == expected and type(got) is type(expected)
    if isinstance(got, dict):
        assert list(got) == list(expected)


def test_int_and_float_kinds_survive(new_store):
    s = new_store()
    assert type(roundtrip(1, s)) is int and type(roundtrip(1.0, s)) is float


def nested(depth):
    v = []
    for _ in range(depth - 1):
        v = [v]
    return v


@pytest.mark.parametrize("value, exc, text", [
    (float("nan"), RuntimeError, "json decode: expected value at line 1 column 1"),
    ([float("inf")], RuntimeError, "json decode: "),
    (nested(128), RuntimeError, "recursion limit exceeded"),
    ("\ud800", RuntimeError, "json decode: "),
    ({1, 2}, TypeError, "not JSON serializable"),
    ({(1, 2): 1}, TypeError, "keys must be"),
])
def test_refused_values_store_nothing(new_store, value, exc, text):
    s = new_store()
    with pytest.raises(exc) as info:
        s.put("ns", "k", value)
    assert text in str(info.value)
    assert len(s) == 0


def test_deepest_accepted_nesting(new_store):
    assert roundtrip(nested(127), new_store()) == nested(127)


NS_ERROR = "namespace must be a tuple/list of strings or a single string"


@pytest.mark.parametrize("given, labels", [
    ("a", ["a"]), (("a",), ["a"]), (["a"], ["a"]),
    (("a", "b"), ["a", "b"]), ([], []), ((), []), ("", [""]),
])
def test_namespace_forms(new_store, given, labels):
    s = new_store()
    s.put(given, "k", 1)
    assert s.get(labels, "k")["namespace"] == labels
    assert s.list_namespaces() == [labels]


@pytest.mark.parametrize("given, exc, text", [
    (b"a", RuntimeError, NS_ERROR),
    ({"a"}, RuntimeError, NS_ERROR),
    (None, RuntimeError, NS_ERROR),
    (7, RuntimeError, NS_ERROR),
    ((x for x in ["a"]), RuntimeError, NS_ERROR),
    ("\ud800", RuntimeError, NS_ERROR),
    (("a", 1, None), TypeError, "int"),
])
def test_bad_namespaces(new_store, given, exc, text):
    with pytest.raises(exc, match=text):
        new_store().put(given, "k", 1)


def test_empty_namespace_is_not_one_empty_label(new_store):
    s = new_store()
    s.put((), "k", 1)
    s.put("", "k", 2)
    assert len(s) == 2 and s.get((), "k")["value"] == 1 and s.get([""], "k")["value"] == 2


def test_item_dict_and_put_times(new_store):
    s = new_store()
    assert len(s) == 0 and not s
    if not new_store.durable:
        assert repr(s) == "InMemoryStore(items=0)"
    assert s.put(("u", "1"), "k", {"v": 1}) is None
    item = s.get(["u", "1"], "k")
    assert list(item) == ["namespace", "key", "value", "expires_at_ms", "created_at_ms", "updated_at_ms"]
    assert item["expires_at_ms"] is None and item["created_at_ms"] == item["updated_at_ms"]
    s.put(("u", "1"), "k", "new", ttl_ms=60000)
    again = s.get(("u", "1"), "k")
    assert again["value"] == "new" and again["created_at_ms"] == item["created_at_ms"]
    assert again["updated_at_ms"] >= item["updated_at_ms"]
    assert again["expires_at_ms"] == again["updated_at_ms"] + 60000
    s.put(("u", "1"), "k", "plain")
    assert s.get(("u", "1"), "k")["expires_at_ms"] is None
    assert len(s) == 1
    if not new_store.durable:
        assert repr(s) == "InMemoryStore(items=1)"
    assert s.get("u", "never") is None and len(s) == 1


def test_huge_ttl_does_not_expire_at_once(new_store):
    s = new_store()
    s.put("a", "k", 1, ttl_ms=2**64 - 1)
    assert s.get("a", "k")["expires_at_ms"] == 2**64 - 1


def test_zero_ttl_and_pop(new_store):
    s = new_store()
    s.put("a", "gone", 1, ttl_ms=0)
    assert len(s) == 1
    assert s.get("a", "gone") is None and len(s) == 0
    s.put("a", "gone", 1, ttl_ms=0)
    with pytest.raises(KeyError) as info:
        s.pop("a", "gone")
    assert info.value.args == ("gone",)
    s.put("a", "k", [1], ttl_ms=True)  # a bool is one millisecond
    s.put("a", "k", [1])
    assert s.pop("a", "k")["value"] == [1]
    with pytest.raises(KeyError) as info:
        s.pop("a", "k")
    assert info.value.args == ("k",)
    assert s.get("a", "k") is None


@pytest.mark.parametrize("call, exc, text", [
    (lambda s: s.put(b"ns", 1, 1), TypeError, "argument 'key'"),
    (lambda s: s.put(b"ns", "k", 1, ttl_ms=1.5), TypeError, "argument 'ttl_ms'"),
    (lambda s: s.put("ns", "k", 1, ttl_ms=-1), OverflowError, None),
    (lambda s: s.get(None, 3), TypeError, "argument 'key'"),
    (lambda s: s.pop(None, 3), TypeError, "argument 'key'"),
    (lambda s: s.delete(None, 3), TypeError, "argument 'key'"),
    (lambda s: s.search("a", query_text=1, matches=(), limit=-1), TypeError, "argument 'query_text'"),
    (lambda s: s.search("a", matches=(), limit=-1), TypeError, "argument 'matches'"),
    (lambda s: s.search("a", limit=1.0, offset="x"), TypeError, "argument 'limit'"),
    (lambda s: s.search("a", limit=-1, offset="x"), OverflowError, None),
    (lambda s: s.search("a", offset="x"), TypeError, "argument 'offset'"),
    (lambda s: s.search(b"a", matches=[1]), RuntimeError, NS_ERROR),
    (lambda s: s.search(None), RuntimeError, NS_ERROR),
    (lambda s: s.search("a", matches=[["p", 1]]), RuntimeError, "matches entries must be \\(path, value\\) tuples"),
    (lambda s: s.search("a", matches=[("p",)]), RuntimeError, "matches tuples must be length 2"),
    (lambda s: s.search("a", matches=[(1, 1)]), TypeError, "^(?!argument)"),
    (lambda s: s.search("a", matches=[("p", {1, 2}), 7]), TypeError, "not JSON serializable"),
    (lambda s: s.list_namespaces(prefix=b"x", limit="x"), TypeError, "argument 'limit'"),
    (lambda s: s.list_namespaces(prefix=b"x"), RuntimeError, NS_ERROR),
    (lambda s: type(s)(1), TypeError, None),
])
def test_argument_errors_in_conversion_order(new_store, call, exc, text):
    s = new_store()
    s.put("a", "k", 1)
    with pytest.raises(exc, match=text):
        call(s)
    assert len(s) == 1 and s.get("a", "k")["value"] == 1


def test_delete_ignores_expiry(new_store):
    s = new_store()
    s.put("a", "k", 1, ttl_ms=0)
    assert s.delete("a", "k") is True
    assert s.delete("a", "k") is False and len(s) == 0


@pytest.fixture
def docs(new_store):
    s = new_store()
    s.put(("a",), "user", {"user": {"name": "x"}, "list": [10, 20], "a/b": 1, "t~": 2, "n": 1})
    s.put(("a", "b"), "alice", {"name": "Alice", "city": "\u0130stanbul"})
    s.put(("ab",), "other", {"name": "ALICE"})
    s.put(("b",), "float", {"n": 1.0})
    return s


def keys(items):
    return sorted(i["key"] for i in items)


@pytest.mark.parametrize("path, expected, hits", [
    ("/user/name", "x", ["user"]),
    ("user/name", "x", ["user"]),
    ("/list/1", 20, ["user"]),
    ("/list/01", 20, ["user"]),
    ("/list/+0", 10, ["user"]),
    ("/list/-1", 10, []),
    ("/list/2", 10, []),
    ("/list/", 10, []),
    ("/a~1b", 1, ["user"]),
    ("/t~0", 2, ["user"]),
    ("/n", 1, ["user"]),
    ("/n", 1.0, ["float"]),
    ("/name", "alice", []),
    ("", {"n": 1.0}, ["float"]),
    ("/", {"n": 1.0}, ["float"]),
    ("/user", {"name": "x"}, ["user"]),
    ("/user/name/x", "x", []),
])
def test_pointer_matches(docs, path, expected, hits):
    assert keys(docs.search((), matches=[(path, expected)])) == hits


@pytest.mark.parametrize("prefix, text, hits", [
    ((), "alice", ["alice", "other"]),
    ("a", "ALICE", ["alice"]),
    ("a", "", ["alice", "user"]),
    ((), "i\u0307stanbul", ["alice"]),  # full Unicode lower-casing of both sides
    ((), '"name":"x"', ["user"]),  # compact JSON text
    ((), "other", []),  # keys and namespaces are not searched
    (["a", "b"], None, ["alice"]),
    ("user", None, []),
])
def test_query_text_and_prefix(docs, prefix, text, hits):
    assert keys(docs.search(prefix, query_text=text)) == hits


def test_search_order_paging_and_purge(new_store):
    s = new_store()
    for k in ["c", "a", "b"]:
        s.put("n", k, k)
    s.put("n", "dead", 1, ttl_ms=0)
    items = s.search("n")
    assert len(s) == 3  # the search removed the expired entry
    # newest first; equal times keep store (key) order
    order = sorted(items, key=lambda i: (-i["updated_at_ms"], i["key"]))
    assert items == order and len(items) == 3
    got = [i["key"] for i in items]
    assert [i["key"] for i in s.search("n", offset=1)] == got[1:]
    assert [i["key"] for i in s.search("n", limit=2, offset=1)] == got[1:3]
    assert s.search("n", limit=0, offset=1) == [] and s.search("n", offset=10) == []


@pytest.mark.parametrize("prefix, limit, expected", [
    (None, None, [[], ["a"], ["a", "b"], ["a", "b", "c"], ["ab"], ["b"]]),
    ((), 2, [[], ["a"]]),
    ("a", None, [["a"], ["a", "b"], ["a", "b", "c"]]),
    (["a", "b"], None, [["a", "b"], ["a", "b", "c"]]),
    ("a", 0, []),
    ("z", None, []),
])
def test_list_namespaces(new_store, prefix, limit, expected):
    s = new_store()
    for ns in [("b",), ("a", "b", "c"), ("ab",), ("a",), ("a", "b"), ()]:
        s.put(ns, "k", 1)
    s.put(("a",), "k2", 1, ttl_ms=0)  # expiry is not consulted
    assert s.list_namespaces(prefix, limit) == expected


def test_threads_share_one_store(new_store):
    s = new_store()
    popped = []

    def work(t):
        for i in range(200):
            s.put(("t", str(t)), str(i), {"i": i})
            popped.append(s.pop(("t", str(t)), str(i))["value"]["i"])

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(s) == 0 and sorted(popped) == sorted(list(range(200)) * 4)


def test_searches_read_in_place_while_other_threads_write(new_store):
    # Search results are built from the stored items under the store's read
    # lock: writers and expiring entries in other threads must neither block
    # it for good nor show a torn item.
    s = new_store()
    for i in range(300):
        s.put(("w",), f"k{i}", {"i": i, "tag": "x" * (i % 7)})
    stop = threading.Event()

    def write(t):
        i = 0
        while not stop.is_set():
            j = i % 300
            s.put(("w",), f"k{j}", {"i": j, "tag": "x" * (j % 7)})
            s.put(("w", "gone"), f"t{t}-{i}", i, ttl_ms=0)
            i += 1

    writers = [threading.Thread(target=write, args=(t,)) for t in range(3)]
    for w in writers:
        w.start()
    try:
        for _ in range(60):
            hits = s.search(("w",), limit=1000)
            live = [h for h in hits if h["namespace"] == ["w"]]
            assert sorted(h["key"] for h in live) == sorted(f"k{i}" for i in range(300))
            assert all(h["value"] == {"i": int(h["key"][1:]), "tag": "x" * (int(h["key"][1:]) % 7)} for h in live)
            times = [h["updated_at_ms"] for h in hits]
            assert times == sorted(times, reverse=True)
    finally:
        stop.set()
        for w in writers:
            w.join()


def test_fuzzed_values_round_trip_like_json(new_store):
    import random
    rng = random.Random(29)

    def value(depth=0):
        kind = rng.randrange(7 if depth < 4 else 4)
        if kind == 0:
            return rng.choice([None, True, False])
        if kind == 1:
            return rng.randrange(-2**70, 2**70)
        if kind == 2:
            return rng.uniform(-1e300, 1e300)
        if kind == 3:
            return "".join(chr(rng.randrange(1, 0x2FFF)) for _ in range(rng.randrange(5)))
        if kind == 4:
            return [value(depth + 1) for _ in range(rng.randrange(4))]
        if kind == 5:
            return tuple(value(depth + 1) for _ in range(rng.randrange(3)))
        return {str(rng.randrange(100)): value(depth + 1) for _ in range(rng.randrange(4))}

    s = new_store()
    for _ in range(300):
        v = value()
        expected = normalise(json.loads(json.dumps(v)))
        assert json.dumps(roundtrip(v, s), sort_keys=True) == json.dumps(expected, sort_keys=True)


def normalise(v):
    if isinstance(v, bool) or v is None:
        return v
    if isinstance(v, int):
        return v if -2**63 <= v < 2**64 else float(v)
    if isinstance(v, list):
        return [normalise(x) for x in v]
    if isinstance(v, dict):
        return {k: normalise(x) for k, x in v.items()}
    return v


def test_search_items_match_get_and_own_their_lists(new_store):
    s = new_store()
    values = [{"b": [1, 2.5, None], "a": "x\u00e9"}, 2**64 - 1, -2**63, 1e-7, "s", [], {}]
    for i, v in enumerate(values):
        s.put(("team", "docs"), f"k{i}", v)
    s.put(("team", "other"), "z", {"n": 1})
    hits = s.search(("team",), limit=100)
    assert len(hits) == len(values) + 1
    assert all(list(h) == ["namespace", "key", "value", "expires_at_ms", "created_at_ms", "updated_at_ms"]
               for h in hits)
    for h in hits:
        got = s.get(h["namespace"], h["key"])
        assert h == got and type(h["value"]) is type(got["value"])
        if isinstance(got["value"], dict):
            assert list(h["value"]) == list(got["value"])
    hits[0]["namespace"].append("changed")
    assert [h["namespace"] for h in hits[1:]] == [s.get(h["namespace"], h["key"])["namespace"] for h in hits[1:]]
    assert all("changed" not in h["namespace"] for h in hits[1:])
