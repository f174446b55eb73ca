"""Text splitter throughput, each beside its reference in the same run.

- Recursive split of ~10 MB prose (1000/200): goal >= 4x semantic-text-splitter
  and >= 4x a plain Python recursive splitter on bytes.
- split_documents of 10,000 documents: goal >= 2x split_text in a Python loop
  building the same dicts.
- Token split (gpt-4o, 512) of ~1.5 MB: goal >= 2x semantic-text-splitter
  from_tiktoken_model, and within 3x of tiktoken counting the text once.
- Token split (gpt-4o, 512/50) of 400 KB without separators (random letters,
  one letter repeated, capitals then lower case, letters and symbols with
  combining marks, white space with line breaks, line breaks among slashes):
  goal within 3x of the same split of 400 KB of prose; the times at 100 KB, 400 KB and 1.6 MB show it
  linear. `splitters_bench.py runs` runs this part alone.
- `splitters_bench.py documents` runs the split_documents row alone.
- JSON split of a ~10 MB array: goal >= 2x json.loads plus json.dumps
  (`splitters_bench.py json` runs it alone).

The build directory comes from QV_BUILD_DIR (default "build").
"""

import json
import os
import pickle
import random
import sys
import time

from benchlib import ROOT, best_round, build_dir, verdict

sys.path.insert(0, str(build_dir() / "python"))
sys.path.insert(0, str(ROOT / "tests" / "py"))

import oracle_tiktoken  # noqa: E402
from quorvane import splitters  # noqa: E402

WORDS = ("the of and to in is was for on that with as by at from his her an were which are this be or had not "
         "but what all when we there can been has more if will one do no out so said who would up about them "
         "committee report funding timing scope question published Tuesday").split()


def prose(target: int, seed: int = 1) -> str:
    rng = random.Random(seed)
    parts, size = [], 0
    while size < target:
        sentence = " ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 24))).capitalize() + "."
        sep = rng.choice([" ", " ", " ", "\n", "\n\n"])
        parts.append(sentence + sep)
        size += len(sentence) + len(sep)
    return "".join(parts)


SEPS = [b"\n\n", b"\n", b" ", b""]


def plain_recursive(t: bytes, size: int, overlap: int, level: int = 0) -> list:
    if len(t) <= size:
        return [t]
    if level >= len(SEPS) or not SEPS[level]:
        stride = max(size - overlap, 1)
        return [t[i:i + size] for i in range(0, len(t), stride)]
    sep = SEPS[level]
    if sep not in t:
        return plain_recursive(t, size, overlap, level + 1)
    parts = t.split(sep)
    pieces = [parts[0]] + [sep + p for p in parts[1:]]
    out, cur = [], []
    cur_len = 0
    for p in pieces:
        if cur_len and cur_len + len(p) > size:
            out.append(b"".join(cur))
            cur, cur_len = [], 0
        if len(p) <= size:
            cur.append(p)
            cur_len += len(p)
        else:
            out.extend(plain_recursive(p, size, overlap, level + 1))
    if cur:
        out.append(b"".join(cur))
    if overlap and len(out) > 1:
        out = [out[0]] + [out[i - 1][-overlap:] + out[i] for i in range(1, len(out))]
    return out


def timed(fn, rounds=3):
    """Best round after one warm-up call, so every contender starts with its
    allocator already grown to the job."""
    fn()
    return best_round(fn, min_rounds=rounds)


def python_split_documents(s, docs):
    out = []
    for d in docs:
        meta, pid = d.get("metadata", {}), d.get("id")
        for i, c in enumerate(s.split_text(d["content"])):
            m = {k: str(v) for k, v in meta.items()}
            m["chunk_index"] = str(i)
            chunk = {"content": c}
            if pid is not None:
                m["source_id"] = pid
                chunk["id"] = f"{pid}#{i}"
            chunk["metadata"] = m
            out.append(chunk)
    return out


def row(name, ours, ref, ref_name, goal):
    ratio = ref / ours
    print(f"{name}: ours {ours * 1e3:.1f} ms, {ref_name} {ref * 1e3:.1f} ms, ratio {ratio:.2f}x "
          f"(goal >= {goal}x) {verdict(ratio >= goal)}")


def token_runs():
    runs = splitters.TokenTextSplitter(512, 50, "gpt-4o")
    prose_text = prose(400_000, seed=5)
    prose_time = timed(lambda: runs.split_text(prose_text), 3)
    models = {"gpt-4o": runs, "gpt-4": splitters.TokenTextSplitter(512, 50, "gpt-4")}
    rng = random.Random(9)

    def repeat(unit):
        return lambda n: unit * (n // len(unit.encode()))

    shapes = [
        ("random letters", lambda n: "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(n))),
        ("one letter", repeat("a")),
        ("capitals then lower case", lambda n: "A" * (n // 2) + "a" * (n // 2)),
        ("letters with combining marks", repeat("A\u0301e\u0301")),
        ("symbols with combining marks", repeat("!!\u0301")),
        ("white space with line breaks", repeat(" \n")),
        ("random white space with line breaks", lambda n: "".join(rng.choice("   \t\n") for _ in range(n))),
        ("line breaks among slashes", repeat("/\n")),
        ("random line breaks and slashes", lambda n: "!" + "".join(rng.choice("/\n") for _ in range(n))),
        ("spaces ending the text with a tab", lambda n: " " * (n - 1) + "\t"),
        ("symbols and slashes", lambda n: "=/" * (n // 2 - 1) + " "),
        ("symbols before a line break", lambda n: "/" * (n - 1) + "\n", "gpt-4"),
    ]
    for name, make, *model in shapes:
        model = model[0] if model else "gpt-4o"
        split = models[model]
        # Linear: the time per byte stays put from 100 KB to 1.6 MB.
        times = {}
        for n in (100_000, 400_000, 1_600_000):
            text = make(n)
            times[n] = timed(lambda: split.split_text(text), 3)
        t = times[400_000]
        print(f"token split ({model}, 512/50) of 400 KB of {name} without separators: ours {t * 1e3:.1f} ms, "
              f"the same of prose {prose_time * 1e3:.1f} ms, {t / prose_time:.2f}x (goal <= 3x) "
              f"{verdict(t / prose_time <= 3)}")
        print(f"  100 KB {times[100_000] * 1e3:.1f} ms, 400 KB {t * 1e3:.1f} ms, 1.6 MB {times[1_600_000] * 1e3:.1f} ms: "
              f"x{t / times[100_000]:.1f} and x{times[1_600_000] / t:.1f} for x4 the bytes")


def main():
    if sys.argv[1:] == ["runs"]:
        token_runs()
        return
    if sys.argv[1:] == ["json"]:
        json_split()
        return
    if sys.argv[1:] == ["documents"]:
        split_documents()
        return
    from semantic_text_splitter import TextSplitter

    text = prose(10_000_000)
    data = text.encode()
    ours_splitter = splitters.RecursiveCharacterSplitter(1000, 200)
    ours = timed(lambda: ours_splitter.split_text(text), 3)
    sts = TextSplitter(1000, overlap=200)
    ref_sts = timed(lambda: sts.chunks(text), 2)
    ref_py = timed(lambda: plain_recursive(data, 1000, 200), 2)
    print(f"recursive split of {len(data) / 1e6:.1f} MB prose (1000/200):")
    row("  vs semantic-text-splitter", ours, ref_sts, "semantic-text-splitter", 4)
    row("  vs plain Python", ours, ref_py, "plain Python", 4)

    split_documents()

    oracle_tiktoken.prepare_cache()
    import tiktoken

    enc = tiktoken.get_encoding("o200k_base")
    tok_text = prose(1_500_000, seed=3)
    tok = splitters.TokenTextSplitter(512, 0, "gpt-4o")
    ours = timed(lambda: tok.split_text(tok_text), 2)
    sts_tok = TextSplitter.from_tiktoken_model("gpt-4o", 512)
    ref_sts = timed(lambda: sts_tok.chunks(tok_text), 2)
    ref_once = timed(lambda: enc.encode(tok_text, allowed_special="all"), 2)
    print(f"token split (gpt-4o, 512) of {len(tok_text.encode()) / 1e6:.1f} MB:")
    row("  vs semantic-text-splitter", ours, ref_sts, "semantic-text-splitter", 2)
    within = ours / ref_once
    print(f"  vs tiktoken counting once: ours {ours * 1e3:.1f} ms, tiktoken {ref_once * 1e3:.1f} ms, "
          f"{within:.2f}x its time (goal <= 3x) {verdict(within <= 3)}")

    token_runs()
    json_split()


def split_documents():
    rng = random.Random(2)
    docs = [{"content": prose(rng.randint(200, 4000), seed=i), "id": str(i), "metadata": {"n": i}}
            for i in range(10_000)]
    s = splitters.RecursiveCharacterSplitter(500, 50)
    cpu = {"ours": [], "ref": []}

    def counted(side, fn):
        # The calling thread's CPU per call, and the cores the whole process
        # got meanwhile: a machine shared by several sessions gives a session
        # a share, not its threads' count.
        def call():
            t0, c0, r0 = time.perf_counter(), time.thread_time(), os.times()
            fn()
            c1, r1, wall = time.thread_time(), os.times(), time.perf_counter() - t0
            cpu[side].append((c1 - c0, (r1.user + r1.system - r0.user - r0.system) / wall))
        return call

    ours = timed(counted("ours", lambda: s.split_documents(docs)), 3)
    bare = timed(lambda: [s.split_text(d["content"]) for d in docs], 3)
    ref = timed(counted("ref", lambda: python_split_documents(s, docs)), 3)
    assert python_split_documents(s, docs[:50]) == s.split_documents(docs[:50])
    # The floor of any C builder of these dicts: unpickling the same list
    # makes and frees the same objects in one C loop, with no splitting.
    blob = pickle.dumps(s.split_documents(docs), protocol=5)
    floor = timed(lambda: pickle.loads(blob), 3)
    print(f"split_documents of 10,000 documents ({os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}):")
    row("  vs split_text loop building the same dicts", ours, ref, "Python loop", 2)
    print(f"  (the loop without building dicts: {bare * 1e3:.1f} ms, ratio {bare / ours:.2f}x)")
    print(f"  (unpickling the same dicts: {floor * 1e3:.1f} ms; the loop beside it {ref / floor:.2f}x)")
    for side, name in (("ours", "ours"), ("ref", "Python loop")):
        best_cpu = min(c for c, _ in cpu[side])
        cores = ", ".join(f"{k:.1f}" for _, k in cpu[side][:5])
        print(f"  {name}: calling thread's CPU {best_cpu * 1e3:.1f} ms at best; cores the process got: {cores}")


def json_split():
    items = [{"id": i, "name": f"user-{i}", "tags": ["a", "b", str(i % 7)], "score": i * 0.5,
              "address": {"city": "Zürich", "zip": 8000 + i % 100}} for i in range(80_000)]
    jtext = json.dumps(items)
    js = splitters.JsonSplitter(2000)
    ours = timed(lambda: js.split_text(jtext), 2)
    ref = timed(lambda: json.dumps(json.loads(jtext)), 2)
    print(f"JSON split of a {len(jtext) / 1e6:.1f} MB array (2000):")
    row("  vs json.loads + json.dumps", ours, ref, "json round trip", 2)


if __name__ == "__main__":
    main()
