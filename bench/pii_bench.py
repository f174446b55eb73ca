"""PII scrubbing throughput: PiiScrubber.scrub beside the same eight
detectors applied with Python `re` (FastScrubber of tests/oracles/pii.py), on one text mixing
prose with e-mail addresses, phone numbers, card numbers and IP addresses.
Both must give identical output. Goal: at least 5x the Python reference.
"""

import os
import random
import sys

from benchlib import best_round, verdict
from quorvane.evaluators import PiiScrubber

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from oracles import pii as oracle  # noqa: E402

GOAL = 5.0


def corpus(size: int) -> str:
    rng = random.Random(5)
    words = ["the", "invoice", "was", "sent", "to", "our", "customer", "on", "Monday", "please", "call", "back"]
    findings = ["jane.doe@example.com", "415-555-2671", "4111 1111 1111 1111", "192.168.10.20", "123-45-6789",
                "AKIAIOSFODNN7EXAMPLE", "2001:db8::8a2e:370:7334"]
    parts, n = [], 0
    while n < size:
        piece = rng.choice(findings) if rng.random() < 0.08 else rng.choice(words)
        parts.append(piece)
        n += len(piece) + 1
    return " ".join(parts)


def main() -> None:
    text = corpus(1 << 20)
    ours = PiiScrubber()
    ref = oracle.FastScrubber()
    mine = ours.scrub(text)
    theirs = ref.scrub(text)
    assert mine["scrubbed"] == theirs[0], "outputs differ"
    assert [(r["kind"], r["original"], r["start"]) for r in mine["replacements"]] == theirs[1]
    mb = len(text.encode()) / 1e6
    t_ours = best_round(lambda: ours.scrub(text))
    t_ref = best_round(lambda: ref.scrub(text))
    ratio = t_ref / t_ours
    print(f"PII scrubbing of {mb:.1f} MB ({len(theirs[1])} findings): {mb / t_ours:.1f} MB/s, "
          f"Python re {mb / t_ref:.1f} MB/s -> {ratio:.1f}x (goal >= {GOAL}x: {verdict(ratio >= GOAL)})")


if __name__ == "__main__":
    main()
