"""Token counting throughput.

count_tokens MB/s beside tiktoken's encode(text, allowed_special="all") in
the same run, per encoding, on three shapes of input: a ~5 MB mixed corpus
(prose in several scripts, code, digits, whitespace runs, emoji, special
tokens) in one string, the same corpus cut into 2,834 samples counted one
call each, ~2 MB of CJK-only prose, and 2 MB of long runs without a
separator (blanks ending in a tab, slashes before a line break, one letter,
line breaks, "=/"), each one piece merged block by block. The counts must
be equal. Goal:
>= 2x for every encoding and shape.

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


CJK = [
    "東京は日本の首都であり、世界最大級の都市圏を形成している。",
    "人工知能の研究は急速に進んでおり、言語モデルの性能も年々向上している。",
    "北京是中华人民共和国的首都，也是全国的政治、文化和国际交往中心。",
    "长江是亚洲第一长河，全长约六千三百公里，流经十一个省级行政区。",
    "서울은 대한민국의 수도이며 한강을 중심으로 발달한 대도시이다。",
    "春眠不觉晓，处处闻啼鸟。夜来风雨声，花落知多少。",
    "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。",
    "経済産業省は来年度の予算案について、半導体産業への支援を拡充すると発表した。",
    "机器学习模型需要大量标注数据，而数据的质量直接决定了模型的上限。",
    "한국어 자연어 처리에서는 형태소 분석이 중요한 전처리 단계로 여겨진다。",
]


def cjk_corpus(target: int = 2_000_000) -> str:
    parts, size, i = [], 0, 0
    while size < target:
        # Sentences joined in a changing order, so pieces differ across the text.
        p = CJK[i % len(CJK)] + CJK[(i * 7 + 3) % len(CJK)][: 5 + i % 11]
        parts.append(p)
        size += len(p.encode())
        i += 1
    return "".join(parts)


def samples(text: str, count: int = 2_834) -> list:
    step = len(text) // count
    return [text[i * step:(i + 1) * step if i + 1 < count else len(text)] for i in range(count)]


def corpus(target: int = 5_000_000) -> str:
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
    runs = [" " * 399_999 + "\t", "/" * 399_999 + "\n", "a" * 400_000, "\n" * 400_000, "=/" * 200_000]
    shapes = [("5 MB, one string", [text]), ("2,834 samples", samples(text)), ("CJK-only", [cjk_corpus()]),
              ("long runs", runs)]
    ok = True
    for shape, texts in shapes:
        mb = sum(len(t.encode()) for t in texts) / 1e6
        print(f"{shape}: {mb:.1f} MB")
        for name, model in MODEL_OF.items():
            tokenizers.count_tokens(model, "warm up")
            encs[name].encode("warm up")
            count = tokenizers.count_tokens
            enc = encs[name]
            ours_t, ours = best_of(lambda: sum(count(model, t) for t in texts))
            ref_t, ref = best_of(lambda: sum(len(enc.encode(t, allowed_special="all")) for t in texts))
            ratio = ref_t / ours_t
            good = ours == ref and ratio >= 2.0
            ok &= good
            print(f"  {name:12s} quorvane {mb / ours_t:7.1f} MB/s  tiktoken {mb / ref_t:7.1f} MB/s  "
                  f"ratio {ratio:5.2f}x  counts {'equal' if ours == ref else f'DIFFER {ours} != {ref}'}  "
                  f"{verdict(good)}")
    print(f"count_tokens >= 2x tiktoken: {verdict(ok)}")


if __name__ == "__main__":
    main()
