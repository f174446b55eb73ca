"""Three reliability figures, each beside a reference measured in the same run:

1. Peak memory of decoding one 48 MB chat reply whose unread member holds
   [{},{},...], per reply byte (goal <= 4x), beside Python's json.loads of the
   same bytes.
2. Resident memory over 100,000 graph invokes without a thread id (goal:
   flat, under 16 MB of growth between 10,000 and 100,000), beside the same
   loop with a named thread cleared after each run.
3. Ctrl-C latency during a stalled invoke (goal <= 200 ms), beside the
   latency of interrupting time.sleep.

Each memory figure is taken in a fresh child interpreter. The build directory
comes from QV_BUILD_DIR (default "build").
"""

import os
import statistics
import subprocess
import sys
import textwrap

from benchlib import ROOT, build_dir, verdict

REPLY_MB = 48


def child(code: str, timeout: float = 600) -> str:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(build_dir() / "python"), str(ROOT / "tests")])
    p = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                       timeout=timeout)
    if p.returncode != 0:
        raise SystemExit(f"child failed:\n{p.stderr[-2000:]}")
    return p.stdout.strip().splitlines()[-1]


PEAK = """
def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
"""

REPLY = PEAK + f"""
import json
from fakes import openai_fake
r = openai_fake.chat_completion(content="ok")["json"]
r["unread"] = "@"
head, tail = json.dumps(r).split('"@"')
filler = "[" + ",".join(["{{}}"] * ({REPLY_MB} * (1 << 20) // 3)) + "]"
body = (head + filler + tail).encode()
del filler
"""

DECODE_OURS = REPLY + """
from fakes.fake_http import FakeServer
from quorvane.providers import OpenAIChat
with FakeServer() as srv:
    # A small reply first (runtime and connection warm), then the big one.
    srv.route("POST", "/v1/chat/completions", **openai_fake.chat_completion(content="warm"))
    srv.route("POST", "/v1/chat/completions", body=body, headers={"content-type": "application/json"})
    llm = OpenAIChat("sk-test", "m", base_url=srv.url("/v1"))
    llm.invoke([{"role": "user", "content": "warm"}])
    before = rss_kb()
    try:
        llm.invoke([{"role": "user", "content": "hi"}])
    except RuntimeError:
        pass  # a refused reply counts too: what matters is the peak
    print(len(body), (rss_kb() - before) * 1024)
"""

DECODE_REF = REPLY + """
before = rss_kb()
json.loads(body)
print(len(body), (rss_kb() - before) * 1024)
"""

INVOKES = """
def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4
from quorvane.graph import StateGraph
b = StateGraph()
b.add_node("a", lambda s: {{"n": s["n"] + 1}})
b.add_node("b", lambda s: {{"m": 1}})
b.set_entry("a")
b.add_edge("a", "b")
g = b.compile()
named = {named}
marks = {{}}
for i in range(1, 100_001):
    if named:
        g.invoke({{"n": 0}}, "t")
        g.clear_thread("t")
    else:
        g.invoke({{"n": 0}})
    if i in (10_000, 100_000):
        marks[i] = rss_kb()
print(marks[10_000], marks[100_000])
"""

INTERRUPT = """
import os, signal, threading, time
from fakes.fake_http import FakeServer
from quorvane.providers import OpenAIChat
with FakeServer() as srv:
    srv.route("POST", "/v1/chat/completions", delay_head=60, json={{}})
    llm = OpenAIChat("sk-test", "m", base_url=srv.url("/v1"))
    wait = {wait}
    out = []
    for _ in range(5):
        sent = []
        def fire():
            time.sleep(0.4)
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=fire).start()
        try:
            wait()
        except KeyboardInterrupt:
            out.append(time.perf_counter() - sent[0])
    print(" ".join(f"{{x * 1000:.1f}}" for x in out))
"""


def main() -> None:
    print(f"build dir: {build_dir()}")

    size, ours = map(int, child(DECODE_OURS).split())
    _, ref = map(int, child(DECODE_REF).split())
    print(f"decode of a {size / 2**20:.0f} MB reply with an unread [{{}},...] member, peak memory per reply byte")
    print(f"  invoke (ours)          {ours / size:6.2f}x")
    print(f"  json.loads [ref]       {ref / size:6.2f}x")
    print(f"  goal <= 4x: {verdict(ours <= 4 * size)}")

    a10, a100 = map(int, child(INVOKES.format(named=False)).split())
    r10, r100 = map(int, child(INVOKES.format(named=True)).split())
    print("resident memory over 100,000 invokes (after 10,000 -> after 100,000)")
    print(f"  no thread id (ours)         {a10 / 1024:7.1f} MB -> {a100 / 1024:7.1f} MB  ({(a100 - a10) / 1024:+.1f} MB)")
    print(f"  named, cleared [ref]        {r10 / 1024:7.1f} MB -> {r100 / 1024:7.1f} MB  ({(r100 - r10) / 1024:+.1f} MB)")
    print(f"  goal flat (< 16 MB growth): {verdict(a100 - a10 < 16 * 1024)}")

    ours_ms = [float(x) for x in child(INTERRUPT.format(wait="lambda: llm.invoke([{'role': 'user', 'content': 'hi'}])")).split()]
    ref_ms = [float(x) for x in child(INTERRUPT.format(wait="lambda: time.sleep(60)")).split()]
    print("Ctrl-C latency during a stalled wait (5 tries)")
    print(f"  invoke (ours)          median {statistics.median(ours_ms):6.1f} ms   max {max(ours_ms):6.1f} ms")
    print(f"  time.sleep [ref]       median {statistics.median(ref_ms):6.1f} ms   max {max(ref_ms):6.1f} ms")
    print(f"  goal <= 200 ms: {verdict(max(ours_ms) <= 200)}")


if __name__ == "__main__":
    main()
