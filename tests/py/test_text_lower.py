"""The shared lower-casing (seen through the template `lower` filter) against
Python's str.lower: every code point, and random texts built around the
context-dependent final sigma."""

import random
import unicodedata

import pytest

from quorvane.prompts import ChatPromptTemplate

TEMPLATE = ChatPromptTemplate().user("{{ s | lower }}")


def ours(s):
    return TEMPLATE.format({"s": s}).to_messages()[0]["content"]


SCALARS = [c for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]


@pytest.mark.parametrize("start", range(0, len(SCALARS), 1 << 17))
def test_every_code_point_lowers_like_python(start):
    chunk = SCALARS[start:start + (1 << 17)]
    text = " ".join(map(chr, chunk))
    if ours(text) != text.lower():
        bad = [hex(c) for c in chunk if ours(chr(c)) != chr(c).lower()]
        pytest.fail(f"lowered differently: {bad[:20]}")


# Capital sigma with cased, uncased and case-ignorable neighbours (apostrophe,
# combining acute, soft hyphen, modifier letter h which is both cased and
# case-ignorable), mappings that grow in UTF-8, and runs long enough for the
# eight-byte ASCII path.
PIECES = ["\u03a3", "\u03a3", "A", "z", " ", "'", ".", ":", "\u0301", "\u00ad", "\u02b0", "1", "\u4e2d", "\u0130",
          "\u023a", "\u13a0", "\U0001F600", "\u00a0", "\u2003", "\u0391", "\u00c9", "HELLO WORLD ", "\u1c90", "\u1e9e"]


def test_random_texts_lower_like_python():
    rng = random.Random(3)
    assigned = [c for c in range(0x30000) if unicodedata.category(chr(c)) not in ("Cn", "Cs")]
    for _ in range(3000):
        parts = [rng.choice(PIECES) if rng.random() < 0.8 else chr(rng.choice(assigned))
                 for _ in range(rng.randrange(14))]
        s = "".join(parts)
        assert ours(s) == s.lower(), ascii(s)
