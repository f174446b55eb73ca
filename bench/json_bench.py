"""JSON hot paths.

(a) Python dict <-> native JSON value for a ~1 MB nested state
    (quorvane_probe.json_roundtrip) beside json.loads(json.dumps(x)).
    Goal: >= 2x faster.
(b) Message JSON text: compact write and strict typed read, plus the strict
    generic parser (flat value and tree), in MB/s (native program bench_json) beside Python's json
    on the same texts. Goal: >= 3x.

The build directory comes from QV_BUILD_DIR (default "build").
"""

import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from benchlib import best_round, build_dir, verdict


BUILD = build_dir()
sys.path.insert(0, str(BUILD / "python"))


def nested_state(target_bytes: int = 1_030_000) -> dict:
    """An agent-graph-like state: messages, tool calls, nested metadata."""
    words = ["the", "model", "returns", "a", "summary", "über", "東京", "line\n", "\"q\"", "report"]
    state = {"iterations": 7, "thread_id": "t-42", "done": False, "checkpoint": None,
             "scores": [], "messages": [], "memory": {}}
    i, size = 0, 0
    while size < target_bytes:
        text = " ".join(words[(i * 7 + k) % len(words)] for k in range(30))
        state["messages"].append({
            "role": ["user", "assistant", "tool"][i % 3],
            "content": [{"type": "text", "text": text}],
            "tool_calls": [{"id": f"call_{i}", "name": "search",
                            "arguments": {"query": text[:40], "limit": i % 10, "ratio": i / 7.0,
                                          "filters": {"tags": ["a", "b", i], "strict": i % 2 == 0}}}],
            "meta": {"tokens": 100 + i, "latency_ms": 12.5 + i, "cached": None},
        })
        state["scores"].extend([i * 0.001, -i * 1e-7, float(i)])
        state["memory"][f"k{i}"] = {"v": [i, {"deep": {"deeper": [text[:10], 1.5, None, True]}}]}
        size += len(json.dumps(state["messages"][-1])) + len(json.dumps(state["memory"][f"k{i}"])) + 60
        i += 1
    return state


def median_time(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def part_a() -> None:
    print("(a) dict <-> JSON value, 1 MB nested state")
    try:
        import quorvane_probe
    except ImportError as e:
        print(f"  quorvane_probe not importable from {BUILD / 'python'} ({e}); build target quorvane_probe")
        return
    state = nested_state()
    size = len(json.dumps(state).encode())
    if quorvane_probe.json_roundtrip(state) != state:
        print("  round trip changed the state: figures withheld")
        return
    ours = median_time(lambda: quorvane_probe.json_roundtrip(state), 21)
    ref = median_time(lambda: json.loads(json.dumps(state)), 21)
    ratio = ref / ours
    print(f"  state size                      {size / 1e6:8.2f} MB")
    print(f"  json_roundtrip (ours)           {ours * 1e3:8.2f} ms median")
    print(f"  json.loads(json.dumps(x)) [ref] {ref * 1e3:8.2f} ms median")
    print(f"  ratio                           {ratio:8.2f}x faster   goal >= 2x: {verdict(ratio >= 2)}")
    # Where the time goes: each direction alone, through the text form.
    text = quorvane_probe.json_dump(state)
    to_json = median_time(lambda: quorvane_probe.json_dump(state), 11)
    to_py = median_time(lambda: quorvane_probe.json_parse_to_py(text), 11)
    dumps = median_time(lambda: json.dumps(state), 11)
    loads = median_time(lambda: json.loads(text), 11)
    print(f"  breakdown: py_to_json+dump {to_json * 1e3:.2f} ms (json.dumps {dumps * 1e3:.2f} ms), "
          f"parse+json_to_py {to_py * 1e3:.2f} ms (json.loads {loads * 1e3:.2f} ms)")


def part_b() -> None:
    print("(b) message JSON text, MB/s")
    exe = BUILD / "bench" / "bench_json"
    if not exe.exists():
        print(f"  {exe} missing; build target bench_json")
        return
    with tempfile.TemporaryDirectory() as tmp:
        texts_path = Path(tmp) / "messages.jsonl"
        out = subprocess.run([str(exe), str(texts_path), "20000"], capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            print(f"  bench_json failed: {out.stderr.strip()}")
            return
        native = json.loads(out.stdout.strip().splitlines()[-1])
        lines = texts_path.read_text(encoding="utf-8").splitlines()
    mb = native["bytes"] / 1e6
    dicts = [json.loads(t) for t in lines]
    # The native side's reply: the messages again until it holds 10 MB.
    parts, size = [], 1
    while size < 10_000_000:
        parts.append(lines[len(parts) % len(lines)])
        size += len(parts[-1].encode()) + (len(parts) > 1)
    big = "[" + ",".join(parts) + "]"
    assert len(big.encode()) == native["big_bytes"], "the two sides read different replies"
    dumped = sum(len(json.dumps(d, separators=(",", ":"), ensure_ascii=False).encode()) for d in dicts)

    t_loads = best_round(lambda: [json.loads(t) for t in lines])
    t_dumps = best_round(lambda: [json.dumps(d, separators=(",", ":"), ensure_ascii=False) for d in dicts])
    t_big = best_round(lambda: json.loads(big))
    t_big_kept = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        kept = json.loads(big)
        t_big_kept = min(t_big_kept, time.perf_counter() - t0)
        del kept
    py_loads, py_dumps = mb / t_loads, dumped / 1e6 / t_dumps
    py_big = len(big.encode()) / 1e6 / t_big
    py_big_kept = len(big.encode()) / 1e6 / t_big_kept

    mb_big = native["big_bytes"] / 1e6
    print(f"  corpus: {native['messages']} messages, {mb:.2f} MB of compact text")
    rows = [
        ("write  message_to_json", native["write_mbps"], "json.dumps(dict)", py_dumps, 3.0),
        ("read   message_from_json (typed)", native["read_mbps"], "json.loads -> dict", py_loads, 3.0),
        ("parse  json::parse per message", native["parse_mbps"], "json.loads -> dict", py_loads, None),
        (f"parse  json::Doc::parse one {mb_big:.0f} MB array", native["parse_big_doc_mbps"], "json.loads one array",
         py_big, 3.0),
        ("  json::parse, the same (tree)", native["parse_big_mbps"], "json.loads one array", py_big, None),
        ("  the same, value freed off clock", native["parse_big_kept_mbps"], "json.loads, same", py_big_kept, None),
        ("  reader alone, no value (sink)", native["parse_big_events_mbps"], "json.loads one array", py_big, None),
    ]
    for name, ours, ref_name, ref, goal in rows:
        ratio = ours / ref
        tail = f"goal >= {goal:g}x: {verdict(ratio >= goal)}" if goal else "(no goal)"
        print(f"  {name:40s} {ours:7.1f} MB/s | {ref_name:20s} {ref:7.1f} MB/s | {ratio:5.2f}x  {tail}")


def main() -> None:
    print(f"build dir: {BUILD}")
    part_a()
    part_b()


if __name__ == "__main__":
    main()
