"""Python objects <-> JSON values, through the test-only probe module."""

import decimal
import enum
import gc
import json
import sys

import pytest

import quorvane_probe as probe  # the test-only module built beside quorvane
dump = probe.json_dump
roundtrip = probe.json_roundtrip


class Color(enum.IntEnum):
    RED = 3


class OnlyIndex:
    def __index__(self):
        return 7


class OnlyFloat:
    def __float__(self):
        return 2.5


class BadStr:
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize(
    "value, text",
    [
        (None, "null"),
        (True, "true"),
        (False, "false"),
        (1, "1"),
        (-5, "-5"),
        (1.0, "1.0"),
        (2**63 - 1, "9223372036854775807"),
        (-(2**63), "-9223372036854775808"),
        (2**63, "9.223372036854776e+18"),
        (2**64 - 1, "1.8446744073709552e+19"),
        (10**400, '"' + "1" + "0" * 400 + '"'),
        ("12", '"12"'),
        (float("nan"), "null"),
        (float("inf"), "null"),
        (float("-inf"), "null"),
        (Color.RED, "3"),
        (OnlyIndex(), "7"),
        (OnlyFloat(), "2.5"),
        (decimal.Decimal("2.5"), "2.5"),
        ((1, 2), '"(1, 2)"'),
        (b"ab", "\"b'ab'\""),
        ({"b": 1, "a": [None, 2.5]}, '{"a":[null,2.5],"b":1}'),
        ([], "[]"),
        ({}, "{}"),
    ],
)
def test_py_to_json_forms(value, text):
    assert dump(value) == text


def test_set_becomes_its_str():
    s = {1, 2}
    assert json.loads(dump(s)) == str(s)


def test_roundtrip_sorts_keys_and_keeps_values():
    out = roundtrip({"b": 1, "a": [None, 2.5, {"z": True, "y": "é"}]})
    assert out == {"a": [None, 2.5, {"y": "é", "z": True}], "b": 1}
    assert list(out) == ["a", "b"]
    assert list(out["a"][2]) == ["y", "z"]


def test_unsigned_values_arrive_exactly():
    assert probe.json_parse_to_py("18446744073709551615") == 18446744073709551615
    assert probe.json_parse_to_py("[9223372036854775808, -1]") == [9223372036854775808, -1]


@pytest.mark.parametrize(
    "value, exc, pattern",
    [
        ({1: "x"}, TypeError, "'int' object cannot be converted to 'PyString'"),
        ([1, {2: 3}], TypeError, "'int' object cannot be converted"),
        ([BadStr()], ValueError, "no text"),
        ({"k": BadStr()}, ValueError, "no text"),
        ("\ud800", UnicodeEncodeError, "surrogate"),
    ],
)
def test_py_to_json_errors(value, exc, pattern):
    with pytest.raises(exc, match=pattern):
        dump(value)


def test_self_containing_containers_raise():
    a = []
    a.append(a)
    with pytest.raises(RecursionError):
        dump(a)
    d = {}
    d["self"] = d
    with pytest.raises(RecursionError):
        dump(d)


def test_depth_beyond_a_raised_limit_still_raises():
    deep = []
    for _ in range(200_000):
        deep = [deep]
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        with pytest.raises(RecursionError):
            dump(deep)
    finally:
        sys.setrecursionlimit(old)


def test_ordinary_depth_converts():
    deep = "leaf"
    for _ in range(200):
        deep = {"k": [deep]}
    assert roundtrip(deep) == deep


@pytest.mark.parametrize("collecting", [True, False])
def test_conversion_to_python_leaves_the_collector_as_it_was(collecting):
    # Building is done with the cyclic collector paused; a finished or a
    # failed conversion must leave it as the caller had it.
    deep_text = "[" * 3000 + "]" * 3000
    was = gc.isenabled()
    try:
        gc.enable() if collecting else gc.disable()
        assert roundtrip({"a": [1, {"b": None}]}) == {"a": [1, {"b": None}]}
        assert gc.isenabled() is collecting
        with pytest.raises(RecursionError):
            probe.json_parse_to_py(deep_text)
        assert gc.isenabled() is collecting
    finally:
        gc.enable() if was else gc.disable()


class Shrinker:
    def __init__(self, target):
        self.target = target

    def __str__(self):
        self.target.clear()
        return "gone"


def test_list_shrinking_during_conversion_stops_at_current_length():
    data = []
    data.extend([Shrinker(data), 1, 2])
    assert dump(data) == '["gone"]'


class Grower:
    def __init__(self, target):
        self.target = target

    def __str__(self):
        self.target["new"] = 1
        return "x"


class Swapper:
    """Replaces its own key by a new one: the size stays the same."""
    def __init__(self, target):
        self.target = target

    def __str__(self):
        del self.target["a"]
        self.target["c"] = 3
        return "x"


@pytest.mark.parametrize("mutator, message", [
    (Grower, "dictionary changed size during iteration"),
    (Swapper, "dictionary keys changed during iteration"),
])
def test_dict_changed_during_conversion_is_a_runtime_error(mutator, message):
    d = {}
    d["a"] = mutator(d)
    d["b"] = 2
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        dump(d)


def test_py_json_loads_keeps_text_order():
    assert probe.json_loads("[1, 2]") == [1, 2]
    assert list(probe.json_loads('{"b": 1, "a": 2}')) == ["b", "a"]
    with pytest.raises(json.JSONDecodeError):
        probe.json_loads("{")


def test_numpy_scalars():
    np = pytest.importorskip("numpy")
    assert dump(np.bool_(True)) == "true"
    assert dump(np.int64(-3)) == "-3"
    assert dump(np.float32(0.5)) == "0.5"


class NamedKey(str):
    """A key that is its own dict entry though it spells an existing key."""
    def __hash__(self):
        return hash(("named", str(self)))

    def __eq__(self, other):
        return type(other) is NamedKey and str.__eq__(self, other)


@pytest.mark.parametrize("first_plain", [True, False])
def test_keys_spelling_the_same_text_keep_the_later_value(first_plain):
    d = {"a": 1, NamedKey("a"): 2} if first_plain else {NamedKey("a"): 1, "a": 2}
    assert len(d) == 2
    assert dump(d) == '{"a":2}'
    assert roundtrip(d) == {"a": 2}


class Dropper:
    """Removes every entry of its container while it is converted."""
    def __init__(self, target):
        self.target = target

    def __float__(self):
        self.target.clear()
        # Fresh lists take the place of a freed one, so reading a list that
        # was freed shows up as items that were never there.
        self.junk = [[7] * 50 for _ in range(200)]
        return 1.5


def test_values_dropped_by_their_container_during_conversion_stay_alive():
    # The nested list is the container's only holder: clearing it mid-way
    # must not free what is being read.
    inner = []
    outer = [inner]
    inner.extend([1, Dropper(outer), "x"])
    del inner
    assert dump(outer) == '[[1,1.5,"x"]]'


def random_value(rng, depth=0):
    kind = rng.randrange(10 if depth < 6 else 6)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.choice([0, 1, -1, 2**31, -(2**63), 2**63 - 1, rng.randrange(-(2**40), 2**40)])
    if kind == 3:
        return rng.choice([0.0, -0.0, 1.5, 1e300, -1e-300, 5e-324, 1e16, 0.1, rng.uniform(-1e6, 1e6)])
    if kind in (4, 5):
        return random_text(rng)
    if kind in (6, 7):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(6))]
    # A few keys repeat across dicts, as in real states.
    keys = [rng.choice(["id", "name", "content", random_text(rng)]) for _ in range(rng.randrange(7))]
    return {k: random_value(rng, depth + 1) for k in keys}


def random_text(rng):
    alphabet = "ab~\"\\\n\t\x00\x7f é東京😀\u2028"
    n = rng.choice([0, 1, 3, 15, 16, 40, 300])
    return "".join(rng.choice(alphabet) for _ in range(n))


def layout(value, sort=False):
    """The value's members in its own key order (or sorted bytewise), as
    text that tells bool, int and float apart."""
    if isinstance(value, dict):
        keys = sorted(value, key=lambda k: k.encode()) if sort else list(value)
        return "{" + ",".join(f"{k!r}:{layout(value[k], sort)}" for k in keys) + "}"
    if isinstance(value, list):
        return "[" + ",".join(layout(v, sort) for v in value) + "]"
    return repr(value)


@pytest.mark.parametrize("seed", range(40))
def test_conversions_agree_with_the_json_module(seed):
    import random
    rng = random.Random(seed)
    for _ in range(10):
        value = random_value(rng)
        expected = json.loads(json.dumps(value))
        want = layout(expected, sort=True)
        first, second = probe.json_roundtrip_kept(value)
        results = [roundtrip(value), probe.json_parse_to_py(json.dumps(value)), first, second]
        assert [layout(r) for r in results] == [want] * 4
        assert layout(json.loads(dump(value)), sort=True) == want
