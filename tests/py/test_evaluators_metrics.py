"""The metric functions of quorvane.evaluators against plain Python references."""

import json
import random
import re
import struct
import unicodedata

import pytest

from quorvane import evaluators as ev


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


# Plain references: f32 steps emulated by struct, characters as code points.
def ref_levenshtein(a, b):
    if not a:
        return len(b)
    if not b:
        return len(a)
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i] + [0] * len(b)
        for j, cb in enumerate(b, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb))
        prev = cur
    return prev[-1]


def ref_ratio(a, b):
    if not a and not b:
        return 1.0
    m, d = f32(max(len(a), len(b))), f32(ref_levenshtein(a, b))
    return f32(f32(m - d) / m)


def ref_jaccard(a, b):
    sa = {t.lower() for t in a.split()}
    sb = {t.lower() for t in b.split()}
    if not sa and not sb:
        return 1.0
    return f32(f32(len(sa & sb)) / f32(len(sa | sb)))


def test_functions_in_module_order_with_signatures():
    names = [n for n in vars(ev) if not n.startswith("_") and callable(getattr(ev, n))]
    metrics = ["exact_match", "exact_match_strict", "levenshtein", "levenshtein_ratio", "jaccard_similarity",
               "regex_match", "json_validity", "embedding_cosine", "contains_all", "contains_any", "luhn_valid",
               "evaluate_trajectory"]
    assert [n for n in names if n in metrics] == metrics
    assert ev.evaluate_trajectory.__text_signature__ == '(actual, expected, policy="subsequence")'
    assert ev.regex_match.__doc__ == (
        "Returns True if the regex pattern matches anywhere in `text`. Raises\n"
        "`ValueError` if the pattern doesn't compile.")


@pytest.mark.parametrize("fn,args,want", [
    (ev.exact_match, ("  Paris\n", "paris"), True),
    (ev.exact_match, ("É", "é"), False),
    (ev.exact_match, ("ß", "SS"), False),
    (ev.exact_match, ("a b", "a  b"), False),
    (ev.exact_match, ("\u3000x\u2029", "X"), True),
    (ev.exact_match_strict, ("Paris", "Paris "), False),
    (ev.exact_match_strict, ("Paris", "Paris"), True),
    (ev.levenshtein, ("kitten", "sitting"), 3),
    (ev.levenshtein, ("", "abc"), 3),
    (ev.levenshtein, ("é", "e"), 1),
    (ev.levenshtein_ratio, ("", ""), 1.0),
    (ev.levenshtein_ratio, ("abc", ""), 0.0),
    (ev.levenshtein_ratio, ("kitten", "sitting"), 0.5714285969734192),
    (ev.jaccard_similarity, ("", "   "), 1.0),
    (ev.jaccard_similarity, ("The cat", "the CAT the"), 1.0),
    (ev.jaccard_similarity, ("a b", "b c"), 0.3333333432674408),
    (ev.jaccard_similarity, ("cat.", "cat"), 0.0),
    (ev.jaccard_similarity, ("ΟΔΟΣ", "οδο\u03c2"), 1.0),  # final sigma
    (ev.jaccard_similarity, ("ΟΔΟΣ", "οδο\u03c3"), 0.0),
    (ev.jaccard_similarity, ("İ", "i\u0307"), 1.0),  # multi-character lowercasing
    (ev.regex_match, ("anything", ""), True),
    (ev.regex_match, ("", ""), True),
    (ev.regex_match, ("Hello", "(?i)^hello$"), True),
    (ev.regex_match, ("x ٣", r"\d"), True),
    (ev.regex_match, ("Hello world", "^world"), False),
    (ev.contains_all, ("abc", []), True),
    (ev.contains_any, ("abc", []), False),
    (ev.contains_all, ("abc", [""]), True),
    (ev.contains_any, ("", [""]), True),
    (ev.contains_any, ("ABC", ("b",)), False),
    (ev.contains_all, ("abc", ("a", "c")), True),
    (ev.contains_all, ("abc", ["a", "x"]), False),
    (ev.json_validity, ("",), False),
    (ev.json_validity, (" ",), False),
    (ev.json_validity, (" [1, 2] \n",), True),
    (ev.json_validity, ("{'a': 1}",), False),
    (ev.json_validity, ("1 2",), False),
    (ev.json_validity, ("[1,]",), False),
    (ev.json_validity, ("NaN",), False),
    (ev.json_validity, ("[-1e400, 1e999999]",), True),
    (ev.json_validity, ('{"a": 1, "a": 2}',), True),
    (ev.json_validity, ("[" * 127 + "]" * 127,), True),
    (ev.json_validity, ("[" * 128 + "]" * 128,), False),
    (ev.json_validity, ("[" * 10_000 + "]" * 10_000,), False),
    (ev.embedding_cosine, ([0, 0], [1, 2]), 0.0),
    (ev.embedding_cosine, ([], []), 0.0),
    (ev.embedding_cosine, ([1, 0], (1, 1)), 0.7071067690849304),
    (ev.luhn_valid, ("4111 1111 1111 1111",), True),
    (ev.luhn_valid, ("card: 4111-1111-1111-1111.",), True),
    (ev.luhn_valid, ("411111111111",), False),
    (ev.luhn_valid, ("",), False),
])
def test_metric_values(fn, args, want):
    got = fn(*args)
    assert type(got) is type(want) and got == want


def test_text_metrics_match_references_on_random_texts():
    rng = random.Random(32)
    alphabet = "ab cÉé\u00a0ΣσΑ\t1"
    for _ in range(300):
        a = "".join(rng.choice(alphabet) for _ in range(rng.randrange(12)))
        b = "".join(rng.choice(alphabet) for _ in range(rng.randrange(12)))
        assert ev.levenshtein(a, b) == ref_levenshtein(a, b), (a, b)
        assert ev.levenshtein_ratio(a, b) == ref_ratio(a, b), (a, b)
        assert ev.jaccard_similarity(a, b) == ref_jaccard(a, b), (a, b)
        want = len(a.strip().encode()) == len(b.strip().encode()) and all(
            x == y or (chr(x).lower() == chr(y).lower() and chr(x).isascii() and chr(x).isalpha())
            for x, y in zip(a.strip().encode(), b.strip().encode()))
        assert ev.exact_match(a, b) == want, (a, b)
    for _ in range(100):
        n = rng.randrange(6)
        va = [rng.uniform(-2, 2) for _ in range(n)]
        vb = [rng.uniform(-2, 2) for _ in range(n)]
        dot = na = nb = 0.0
        for x, y in zip(map(f32, va), map(f32, vb)):
            dot, na, nb = f32(dot + f32(x * y)), f32(na + f32(x * x)), f32(nb + f32(y * y))
        want = 0.0 if na == 0 or nb == 0 else f32(dot / f32(f32(nb ** 0.5) * f32(na ** 0.5)))
        assert ev.embedding_cosine(va, vb) == pytest.approx(want, rel=1e-6, abs=1e-7)


# The White_Space characters: str.split also splits at U+001C..U+001F,
# which are not among them.
WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a" \
              "\u2028\u2029\u202f\u205f\u3000"
WHITE_SPACE_RUNS = re.compile(f"[{WHITE_SPACE}]+")


def ref_white_space_jaccard(a, b):
    sa = {t.lower() for t in WHITE_SPACE_RUNS.split(a) if t}
    sb = {t.lower() for t in WHITE_SPACE_RUNS.split(b) if t}
    if not sa and not sb:
        return 1.0
    return f32(f32(len(sa & sb)) / f32(len(sa | sb)))


# Tokens of every length around the eight-byte word, sigma in its contexts,
# mappings that grow, look-alike separators (U+001C, U+180E, U+200B) that
# do not split, and lead bytes shared with white space (U+00A9, U+2010).
JACCARD_PIECES = ["a", "B", "ab", "Word", "LONGERWORD", "seventeen-letters", "\u03a3", "\u03c3", "\u03c2", "\u0391",
                  "\u0130", "i\u0307", "\u023a", "\u2c65", "\u13a0", "\u00df", "\u4e2d\u6587", "\U0001F600",
                  "r\u00e9sum\u00e9", "'", "\u0301", "\u02b0", "\x1c", "\u180e", "\u200b", "\u00a9", "\u2010",
                  "\u2019", *WHITE_SPACE]


def test_jaccard_matches_white_space_definition_on_random_unicode_texts():
    rng = random.Random(41)
    assigned = [c for c in range(0x30000) if unicodedata.category(chr(c)) not in ("Cn", "Cs")]
    for _ in range(4000):
        def text():
            return "".join(rng.choice(JACCARD_PIECES) if rng.random() < 0.85 else chr(rng.choice(assigned))
                           for _ in range(rng.randrange(40)))
        a = text()
        b = text() if rng.random() < 0.5 else "".join(c if rng.random() < 0.9 else " " for c in a)
        assert ev.jaccard_similarity(a, b) == ref_white_space_jaccard(a, b), ascii((a, b))


def test_jaccard_on_many_distinct_tokens_then_small_texts():
    # Enough distinct tokens to grow the table several times; the calls after
    # it must not see its entries.
    rng = random.Random(9)
    words = [f"W{i}\u00e9{'x' * (i % 13)}" for i in range(60_000)]
    a = " ".join(rng.sample(words, 40_000))
    b = " ".join(rng.sample(words, 40_000)).upper()
    assert ev.jaccard_similarity(a, b) == ref_white_space_jaccard(a, b)
    for x, y in [("W1\u00e9x", "w1\u00c9X"), ("", ""), ("W5", "")]:
        assert ev.jaccard_similarity(x, y) == ref_white_space_jaccard(x, y)


def test_json_validity_agrees_with_json_module_on_random_texts():
    rng = random.Random(7)
    fragments = ['{', '}', '[', ']', '"a"', ':', ',', '1', '-0.5e3', 'true', 'null', ' ', '\n', '01', '"\\u12"']
    for _ in range(2000):
        text = "".join(rng.choice(fragments) for _ in range(rng.randrange(8)))
        try:
            json.loads(text)
            want = True
        except ValueError:
            want = False
        assert ev.json_validity(text) == want, text


STEPS = ["search", "search", "answer"]


@pytest.mark.parametrize("actual,expected,policy,want", [
    ([], [], "contains_all", 1.0),
    ([], [], "exact_order", 1.0),
    ([], [], "subsequence", 1.0),
    ([], [], "levenshtein", 1.0),
    (STEPS, ["search", "answer"], "contains_all", 1.0),
    (STEPS, ["search", "answer"], "exact_order", 0.0),
    (STEPS, ["search", "answer"], None, 1.0),
    (["a"], ["b"], "contains_all", 0.0),
    ([], ["a", "a"], "contains_all", 0.0),
    (["a"], ["a", "a", "b"], "contains_all", 2 / 3),
    ([{"tool": "a", "input": {"q": [1, None]}}], ["a"], "exact_order", 1.0),
    (["b", "a", "c"], ["a", "b", "c"], "subsequence", 2 / 3),
    (["search"], ["serch"], "levenshtein", 1 - 1 / 6),
    (["a", "b"], ["ab"], "levenshtein", 1 - 1 / 3),
    ([""], [], "levenshtein", 1.0),
])
def test_trajectory_policies(actual, expected, policy, want):
    args = (actual, expected) if policy is None else (actual, expected, policy)
    assert ev.evaluate_trajectory(*args) == pytest.approx(want, abs=0)


@pytest.mark.parametrize("call,exc,text", [
    (lambda: ev.regex_match("x", "("), ValueError, "parse error: invalid regex `(`: "),
    (lambda: ev.regex_match("a" * 40 + "!", "^(a+)+$"), ValueError,
     "invalid input: regex `^(a+)+$`: match limit exceeded"),
    (lambda: ev.embedding_cosine([1, 2, 3], [1, 2]), ValueError,
     "invalid input: embedding_cosine: length mismatch 3 vs 2"),
    (lambda: ev.evaluate_trajectory([1], []), ValueError, "trajectory entries must be str or dict"),
    (lambda: ev.evaluate_trajectory([{"name": "a"}], []), ValueError, "trajectory dict missing `tool` key"),
    (lambda: ev.evaluate_trajectory([1], [], "Subsequence"), ValueError, "trajectory entries must be str or dict"),
    (lambda: ev.evaluate_trajectory([], [], "Subsequence"), ValueError,
     "unknown policy `Subsequence`; expected one of contains_all, exact_order, subsequence, levenshtein"),
    (lambda: ev.evaluate_trajectory([{"tool": 3}], []), TypeError, "'int' object"),
    (lambda: ev.evaluate_trajectory((), []), TypeError, "argument 'actual'"),
    (lambda: ev.evaluate_trajectory([], [], None), TypeError, "argument 'policy'"),
    (lambda: ev.exact_match(1, "a"), TypeError, "argument 'actual'"),
    (lambda: ev.levenshtein("a", b"b"), TypeError, "argument 'b'"),
    (lambda: ev.contains_all("abc", "ab"), TypeError, "argument 'needles'"),
    (lambda: ev.contains_any("abc", ["a", 1]), TypeError, "argument 'needles'"),
    (lambda: ev.embedding_cosine([1, "x"], [1, 2]), TypeError, "argument 'a'"),
    (lambda: ev.embedding_cosine("ab", [1, 2]), TypeError, "argument 'a'"),
    (lambda: ev.json_validity(), TypeError, "text"),
])
def test_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    message = str(info.value)
    if text.startswith(("parse error", "invalid input", "trajectory", "unknown")):
        assert message.startswith(text), message
    else:
        assert text in message, message
