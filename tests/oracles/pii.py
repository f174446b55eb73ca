"""The PII scrubber's rules written with Python `re`: the oracle of the
tests and the reference of the benchmark."""
import re

PHONE = "\n".join([
    "(?x)",
    " " * 16 + r"\b",
    " " * 16 + r"(?: \+ \d{1,3} [\s\-]? )?" + " " * 6 + "# optional country code",
    " " * 16 + r"\(? \d{2,4} \)? [\s\-]?" + " " * 8 + "# area",
    " " * 16 + r"\d{3,4} [\s\-]? \d{4}" + " " * 10 + "# local",
    " " * 16 + r"\b",
])

BUILTINS = [
    ("AWS_ACCESS_KEY", r"\b(?:AKIA|ASIA|AGPA|AIDA|AROA|AIPA|ANPA|ANVA|ASCA)[0-9A-Z]{16}\b"),
    ("JWT", r"\beyJ[0-9A-Za-z_\-]{10,}\.[0-9A-Za-z_\-]{10,}\.[0-9A-Za-z_\-]{10,}\b"),
    ("EMAIL", r"\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b"),
    ("SSN", r"\b\d{3}-\d{2}-\d{4}\b"),
    ("CREDIT_CARD", r"\b(?:\d[ \-]?){12,18}\d\b"),
    ("PHONE", PHONE),
    ("IPV4", r"\b(?:\d{1,3}\.){3}\d{1,3}\b"),
    ("IPV6", r"\b(?:[0-9a-fA-F]{1,4}:){2,7}[0-9a-fA-F]{0,4}\b"),
]


def luhn(text):
    digits = [int(c) for c in text if "0" <= c <= "9"]
    if not 13 <= len(digits) <= 19:
        return False
    total = 0
    for i, d in enumerate(reversed(digits)):
        if i % 2:
            d *= 2
            if d > 9:
                d -= 9
        total += d
    return total % 10 == 0


def render(raw, spans):
    """The scrubbed text and records from (byte start, end, kind) in start order."""
    out, records, cursor = [], [], 0
    for start, end, kind in spans:
        if start < cursor:
            continue
        out.append(raw[cursor:start].decode())
        out.append(f"<{kind}>")
        records.append((kind, "*" * (end - start), start))  # masked, one star per byte
        cursor = end
    out.append(raw[cursor:].decode())
    return "".join(out), records


class Scrubber:
    def __init__(self, detectors=BUILTINS, validate_luhn=True):
        self.detectors = [(kind, re.compile(p)) for kind, p in detectors]
        self.validate_luhn = validate_luhn

    def scrub(self, text):
        """(scrubbed text, [(kind, masked original, byte start)])."""
        raw = text.encode()
        accepted = []
        for kind, pattern in self.detectors:
            for m in pattern.finditer(text):
                if self.validate_luhn and kind == "CREDIT_CARD" and not luhn(m.group()):
                    continue
                start = len(text[:m.start()].encode())
                end = start + len(m.group().encode())
                if any(a[1] < end and start < a[2] for a in accepted):
                    continue
                accepted.append((kind, start, end))
        accepted.sort(key=lambda a: a[1])
        return render(raw, [(s, e, kind) for kind, s, e in accepted])


class FastScrubber(Scrubber):
    """The same rules with the bookkeeping a careful Python programmer would
    write: byte offsets from one prefix table, overlaps by bisection."""

    def scrub(self, text):
        import bisect
        raw = text.encode()
        if len(raw) == len(text):
            offset = None
        else:
            offset, total = [0], 0
            for ch in text:
                total += len(ch.encode())
                offset.append(total)
        starts, spans = [], []
        for kind, pattern in self.detectors:
            for m in pattern.finditer(text):
                if self.validate_luhn and kind == "CREDIT_CARD" and not luhn(m.group()):
                    continue
                s, e = m.span()
                if offset is not None:
                    s, e = offset[s], offset[e]
                i = bisect.bisect_left(starts, s)
                if i < len(starts) and starts[i] < e and (starts[i] > s or spans[i][1] > s):
                    continue
                if i > 0 and spans[i - 1][1] > s:
                    continue
                starts.insert(i, s)
                spans.insert(i, (s, e, kind))
        return render(raw, spans)
