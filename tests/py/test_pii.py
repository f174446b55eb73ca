"""PiiScrubber of quorvane.evaluators, checked against the same rules
written with Python `re`."""
import json
import random

import pytest

from quorvane.evaluators import PiiScrubber
from oracles import pii as oracle


def scrub(text, **kw):
    r = PiiScrubber(**kw).scrub(text)
    return r["scrubbed"], [(x["kind"], x["original"], x["start"]) for x in r["replacements"]]


CASES = [
    ("mail jane.doe@example.com now", "mail <EMAIL> now"),
    ("card 4111 1111 1111 1111 ok", "card <CREDIT_CARD> ok"),
    ("card 4111-1111-1111-1111", "card <CREDIT_CARD>"),
    ("ssn 123-45-6789", "ssn <SSN>"),
    ("call 415-555-2671", "call <PHONE>"),
    ("call +1 415-555-2671", "call +1 <PHONE>"),  # no word boundary before "+"
    ("call (415) 555-2671", "call (<PHONE>"),
    ("host 192.168.0.1 up", "host <IPV4> up"),
    ("v6 2001:db8:85a3:0:0:8a2e:370:7334", "v6 <IPV6>"),
    ("key AKIAIOSFODNN7EXAMPLE!", "key <AWS_ACCESS_KEY>!"),
    ("jwt eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2Q", "jwt <JWT>"),
    ("nothing here", "nothing here"),
]


@pytest.mark.parametrize("text,want", CASES)
def test_builtin_detectors(text, want):
    assert scrub(text)[0] == want
    assert scrub(text) == oracle.Scrubber().scrub(text)


def test_records_luhn_overlaps_and_byte_offsets():
    text, records = scrub("é jane@x.io and 4111 1111 1111 1112")
    assert records[0] == ("EMAIL", "*********", 3)  # a byte offset: é takes two
    # A number failing the Luhn test is no card; PHONE then takes a part of it.
    assert "<CREDIT_CARD>" not in text
    assert scrub("4111 1111 1111 1112", validate_luhn=False)[0] == "<CREDIT_CARD>"
    # Earlier detectors win overlaps: the SSN shape is not a phone number.
    assert scrub("id 123-45-6789")[1] == [("SSN", "***********", 3)]
    result = PiiScrubber().scrub("a@b.co")
    assert list(result) == ["scrubbed", "replacements"]
    assert list(result["replacements"][0]) == ["kind", "original", "redacted", "start"]
    assert result["replacements"][0]["redacted"] == "<EMAIL>"


def test_custom_patterns():
    assert scrub("ticket T-1234", extra_patterns=[("TICKET", r"T-\d+")])[0] == "ticket <TICKET>"
    only = scrub("T-1 a@b.co", extra_patterns=(("TICKET", r"T-\d+"),), only_custom=True)
    assert only[0] == "<TICKET> a@b.co"
    twice = scrub("x", extra_patterns=[("A", "x"), ("B", "x")], only_custom=True)
    assert twice[0] == "<A>"
    with pytest.raises(ValueError, match=r"^invalid regex `\(unclosed`: "):
        PiiScrubber(extra_patterns=[("BAD", "(unclosed")])
    cases = [
        (lambda: PiiScrubber(extra_patterns="ab"), TypeError, "argument 'extra_patterns'"),
        (lambda: PiiScrubber(extra_patterns={"A": "x"}), TypeError, "argument 'extra_patterns'"),
        (lambda: PiiScrubber(extra_patterns=[["A", "x"]]), TypeError, "argument 'extra_patterns'"),
        (lambda: PiiScrubber(extra_patterns=[("A", 1)]), TypeError, "argument 'extra_patterns'"),
        (lambda: PiiScrubber(extra_patterns=[("A", "x", "y")]), ValueError,
         "expected tuple of length 2, but got tuple of length 3"),
        (lambda: PiiScrubber(only_custom=1), TypeError, "argument 'only_custom'"),
        (lambda: PiiScrubber().scrub(b"x"), TypeError, "argument 'text'"),
    ]
    for make, exc, text in cases:
        with pytest.raises(exc) as info:
            make()
        assert str(info.value).startswith(text), str(info.value)
    assert PiiScrubber.__text_signature__ == "(extra_patterns=None, only_custom=False, validate_luhn=True)"
    assert PiiScrubber.__doc__.startswith("PII scrubber. Detects emails, phones, SSNs, credit cards (Luhn-validated),")


def test_random_texts_match_the_oracle():
    rng = random.Random(17)
    pieces = ["a", "Z", "é", "0", "1", "4", "7", "9", " ", "-", ".", "@", ":", "(", ")", "+", "_", "x.io",
              "4111111111111111", "AKIA", "eyJ", "\n"]
    ref = oracle.Scrubber()
    loose = oracle.Scrubber(validate_luhn=False)
    # Custom detectors that match empty text and overlap the built-ins (only
    # empty matches: the two dialects differ on an empty match right after a
    # non-empty one).
    odd = [("EMPTY", r"\b"), ("WORD", r"\.\w")]
    with_odd = oracle.Scrubber(oracle.BUILTINS + odd)
    for _ in range(600):
        text = "".join(rng.choice(pieces) for _ in range(rng.randrange(0, 60)))
        assert scrub(text) == ref.scrub(text), repr(text)
        assert scrub(text, validate_luhn=False) == loose.scrub(text), repr(text)
        assert scrub(text, extra_patterns=odd) == with_odd.scrub(text), repr(text)


def test_long_texts_match_the_oracle():
    rng = random.Random(3)
    pieces = ["word", " ", "é", "jane@x.io", "415-555-2671", "4111 1111 1111 1111", "10.0.0.1", "123-45-6789"]
    text = "".join(rng.choice(pieces) for _ in range(20_000))  # long enough to scan in parallel
    assert len(text) > 100_000
    assert scrub(text) == oracle.Scrubber().scrub(text)


def test_wide_digits_and_spaces_match_the_oracle():
    # Digits and blanks of two to four bytes stretch the longest match in
    # bytes: every detector that begins with a digit must still find it whole.
    rng = random.Random(5)
    pieces = ["1", "4", "7", "0", "\u0663", "\uff13", "\U0001d7d7", "\u0967", " ", "\u3000", "\u2009", "-",
              ".", "(", ")", "+", "a", "\u00e9", "41111111111111111"]
    ref = oracle.Scrubber()
    for _ in range(800):
        text = "".join(rng.choice(pieces) for _ in range(rng.randrange(0, 70)))
        assert scrub(text) == ref.scrub(text), repr(text)


# Long runs of what the digit-led detectors begin with. Each once retried an
# anchored match at every position over the whole rest of the text, so these
# ran for minutes; they must finish well inside the timeout.
@pytest.mark.parametrize("unit", ["1", "1 ", "1-", "1.", "(1", "+1", "\u0663"])
def test_digit_runs_scrub_in_bounded_time(unit):
    from bounded import run_bounded

    out, _ = run_bounded("""
        from quorvane.evaluators import PiiScrubber
        unit = sys.argv[1]
        text = unit * (4_000_000 // len(unit.encode()))
        r = PiiScrubber().scrub(text + " 123-45-6789")
        print(r["scrubbed"].endswith(" <SSN>"), len(r["replacements"]) >= 1)
    """, unit, timeout=60)
    assert out == ["True True"]


def test_records_hold_no_secret_and_still_locate_it():
    text = "né: 4111-1111-1111-1111 and jane@x.io"
    result = PiiScrubber().scrub(text)
    raw = text.encode()
    for r in result["replacements"]:
        assert set(r["original"]) == {"*"}
        found = raw[r["start"]:r["start"] + len(r["original"])].decode()
        assert "<" + r["kind"] + ">" in result["scrubbed"] and found in text
    assert [r["kind"] for r in result["replacements"]] == ["CREDIT_CARD", "EMAIL"]


@pytest.mark.parametrize("pattern", [r"(?=x)a", r"(a)\1", r"a(?<!b)", r"(?R)?", r"(?(1)a|b)", r"a\Kb", r"(*SKIP)a"])
def test_extra_patterns_are_plain_matching(pattern):
    with pytest.raises(ValueError, match=r"^invalid regex `.*`: .* is not supported"):
        PiiScrubber(extra_patterns=[("X", pattern)])


def test_a_runaway_extra_pattern_fails_the_scrub():
    scrubber = PiiScrubber(extra_patterns=[("ODD", r"(x+x+)+\d")])
    assert scrubber.scrub("xx1")["scrubbed"] == "<ODD>"
    with pytest.raises(RuntimeError) as info:
        scrubber.scrub("x" * 40)
    assert str(info.value) == "other: pii scrub: detector `ODD` exceeded the match limit"


def test_scrubbing_chat_fails_rather_than_send_unscrubbed_text():
    from fakes import openai_fake as F
    from fakes.fake_http import FakeServer
    from quorvane import providers as P
    with FakeServer() as srv:
        srv.route("POST", "/v1/chat/completions", **F.chat_completion(content="ok"))
        chat = P.PiiScrubbingChat(P.OpenAIChat("sk-test", "gpt-test", base_url=srv.url("/v1")),
                                  PiiScrubber(extra_patterns=[("ODD", r"(x+x+)+\d")]))
        with pytest.raises(ValueError, match="^other: pii scrub: detector `ODD` exceeded the match limit$"):
            chat.invoke([{"role": "user", "content": "x" * 40}])
        assert srv.requests == []
        assert chat.invoke([{"role": "user", "content": "xx1 and jane@x.io"}])["text"] == "ok"
        sent = json.dumps(srv.requests[0].json()["messages"])
        assert "<ODD>" in sent and "<EMAIL>" in sent and "jane" not in sent
