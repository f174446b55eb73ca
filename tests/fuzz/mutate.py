"""Seeded byte mutations: every input is a pure function of its seed text, so
the parent can rebuild the one a child died on without the child saving it."""
import random

MAX_INPUT = 256 * 1024


def _splice_token(rng, data, tokens):
    tok = rng.choice(tokens)
    at = rng.randrange(len(data) + 1)
    return data[:at] + tok + data[at:]


def _repeat(rng, data, tokens):
    # A short run repeated many times: where quadratic scans and bombs hide.
    if data and rng.random() < 0.6:
        a = rng.randrange(len(data))
        unit = data[a:a + rng.randint(1, 12)]
    else:
        unit = rng.choice(tokens)
    times = rng.choice([2, 8, 64, 512, 4096, 30000])
    times = max(1, min(times, (MAX_INPUT - len(data)) // max(1, len(unit))))
    at = rng.randrange(len(data) + 1)
    return data[:at] + unit * times + data[at:]


def _flip(rng, data, tokens):
    if not data:
        return bytes([rng.randrange(256)])
    b = bytearray(data)
    for _ in range(rng.randint(1, 8)):
        i = rng.randrange(len(b))
        b[i] ^= 1 << rng.randrange(8)
    return bytes(b)


def _byte(rng, data, tokens):
    b = bytearray(data)
    i = rng.randrange(len(b) + 1)
    choice = rng.random()
    if choice < 0.4 or not b:
        b[i:i] = bytes([rng.choice(b"\x00\n\r\t \"'<>{}[]()|#%*-:;,./\\&=`~\xff\xc3\xa9\x80")])
    elif choice < 0.7:
        del b[i:i + rng.randint(1, 16)]
    else:
        b[i:i + 1] = bytes([rng.randrange(256)])
    return bytes(b)


def _truncate(rng, data, tokens):
    return data[:rng.randrange(len(data) + 1)] if data else data


def _duplicate(rng, data, tokens):
    if not data:
        return data
    a = rng.randrange(len(data))
    b = rng.randrange(a, min(len(data), a + 4096) + 1)
    at = rng.randrange(len(data) + 1)
    return data[:at] + data[a:b] + data[at:]


def _crossover(rng, data, tokens, seeds=()):
    return data


MUTATORS = [_splice_token, _splice_token, _repeat, _flip, _byte, _byte, _truncate, _duplicate]


def mutate(seed_text, seeds, tokens):
    """One input for `seed_text`: a corpus seed (or two spliced) put through a
    few mutations, at most MAX_INPUT bytes."""
    rng = random.Random(seed_text)
    data = rng.choice(seeds)
    if len(seeds) > 1 and rng.random() < 0.15:
        other = rng.choice(seeds)
        data = data[:rng.randrange(len(data) + 1)] + other[rng.randrange(len(other) + 1):]
    for _ in range(rng.choice([1, 1, 2, 3, 5, 8])):
        data = rng.choice(MUTATORS)(rng, data, tokens)
        if len(data) > MAX_INPUT:
            data = data[:MAX_INPUT]
    return data
