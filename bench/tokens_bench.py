"""Token counting throughput.

count_tokens MB/s on a ~10 MB mixed corpus (prose in several scripts, code,
digits, whitespace runs, emoji, special tokens) beside tiktoken's
encode(text, allowed_special="all") in the same run, per encoding; the counts
must be equal. Goal: >= 2x.

The build directory comes from QV_BUILD_DIR (default "build").
"""

import sys
import time
from pathlib import Path

from benchlib import ROOT, build_dir, verdict

sys.path.insert(0, str(build_dir() / "python"))
sys.path.insert(0, str(ROOT / "tests" / "py"))

import oracle_tiktoken  # noqa: E402
from quorvane import tokenizers  # noqa: E402

MODEL_OF = {"o200k_base": "gpt-4o", "cl100k_base": "gpt-4", "p50k_base": "text-davinci-003",
            "r50k_base": "davinci"}

PARAGRAPHS = [
    "The committee's report, published on Tuesday, didn't settle the question; "
    "it raised three new ones about funding, timing and scope.\n",
    "Größere Städte wachsen schneller als kleine Gemeinden, sagt die Studie.\n",
    "Москва — столица России, крупнейший по численности населения город страны.\n",
    "東京は日本の首都であり、世界最大級の都市圏を形成している。\n",
    "def merge(a, b):\n    out = {**a}\n    for k, v in b.items():\n        out[k] = v\n    return out\n\n",
    "2024-12-17 04:25:00,123 INFO request_id=98765 latency_ms=42 status=200\r\n",
    "    \t  indented   text   with    irregular      spacing    \n\n\n",
    "Emoji 🚀🔥👍🏽 and symbols ©®™ — “quoted” ‘single’ … <|endoftext|>\n",
]


def corpus(target: int = 10_000_000) -> str:
    parts, size, i = [], 0, 0
    while size < target:
        p = PARAGRAPHS[i % len(PARAGRAPHS)]
        parts.append(p)
        size += len(p.encode())
        i += 1
    return "".join(parts)


def best_of(fn, repeat=3):
    best, result = None, None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best, result


def main():
    oracle_tiktoken.prepare_cache()
    encs = oracle_tiktoken.encodings()
    text = corpus()
    mb = len(text.encode()) / 1e6
    ok = True
    print(f"corpus: {mb:.1f} MB")
    for name, model in MODEL_OF.items():
        tokenizers.count_tokens(model, "warm up")
        encs[name].encode("warm up")
        ours_t, ours = best_of(lambda: tokenizers.count_tokens(model, text))
        ref_t, ref = best_of(lambda: len(encs[name].encode(text, allowed_special="all")))
        ratio = ref_t / ours_t
        good = ours == ref and ratio >= 2.0
        ok &= good
        print(f"{name:12s} quorvane {mb / ours_t:7.1f} MB/s  tiktoken {mb / ref_t:7.1f} MB/s  "
              f"ratio {ratio:5.2f}x  counts {'equal' if ours == ref else f'DIFFER {ours} != {ref}'}  "
              f"{verdict(good)}")
    print(f"count_tokens >= 2x tiktoken: {verdict(ok)}")


if __name__ == "__main__":
    main()
