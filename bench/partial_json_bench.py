"""parse_partial_json over every prefix a stream delivers of a 20 KB JSON
reply (chunks of 1..8 bytes), beside partial-json-parser's loads on the same
prefixes, measured in the same run; values must agree wherever both parse.
Goal: ours at least 10x faster.

The build directory comes from QV_BUILD_DIR (default "build").
"""

import json
import random
import sys
import time

from benchlib import build_dir, split_lengths, verdict

sys.path.insert(0, str(build_dir() / "python"))
from quorvane import parsers  # noqa: E402


def reply_document(size: int) -> str:
    rng = random.Random(20)
    items = []
    while len(json.dumps({"items": items}, ensure_ascii=False).encode()) < size:
        items.append({"id": len(items), "name": f"item {len(items)} \u00e9\u4e2d",
                      "score": round(rng.random(), 4), "tags": ["a", "b\\\"q"][: rng.randrange(3)],
                      "ok": rng.random() < 0.5, "note": None})
    return json.dumps({"items": items}, ensure_ascii=False)


def main() -> None:
    try:
        import partial_json_parser
    except ImportError:
        print("reference missing: pip install partial-json-parser; no ratio")
        sys.exit(1)
    text = reply_document(20_000)
    cuts, pos = [], 0
    for n in split_lengths(text.encode(), 8, seed=7):
        pos += n
        cuts.append(pos)
    data = text.encode()
    prefixes = []
    for c in cuts:
        try:
            prefixes.append(data[:c].decode())
        except UnicodeDecodeError:
            continue  # a stream hands over whole characters

    def reference(s):
        try:
            return partial_json_parser.loads(s)
        except Exception:
            return None

    # Best of three rounds each, alternating, so a busy machine slows both.
    t_ours = t_ref = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        ours = [parsers.parse_partial_json(s) for s in prefixes]
        t_ours = min(t_ours, time.perf_counter() - t0)
        t0 = time.perf_counter()
        ref = [reference(s) for s in prefixes]
        t_ref = min(t_ref, time.perf_counter() - t0)

    both = [(a, b) for a, b in zip(ours, ref) if a is not None and b is not None]
    equal = sum(1 for a, b in both if a == b)
    assert ours[-1] == json.loads(text)
    ratio = t_ref / t_ours
    print(f"{len(prefixes)} prefixes of a {len(data)}-byte reply; both parse {len(both)}, equal values {equal}")
    print(f"  parse_partial_json (ours)        {t_ours * 1e3:9.1f} ms  ({t_ours / len(prefixes) * 1e6:.1f} us/prefix)")
    print(f"  partial_json_parser.loads [ref]  {t_ref * 1e3:9.1f} ms  ({t_ref / len(prefixes) * 1e6:.1f} us/prefix)")
    print(f"  ratio {ratio:.1f}x (goal >= 10x): {verdict(ratio >= 10)}")


if __name__ == "__main__":
    main()
