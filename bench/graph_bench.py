"""State-graph costs from Python, each beside the same workload written as
plain Python asyncio code in the same run.

1. A 1,000-step chain of trivial native nodes (native program bench_graph)
   and of Python nodes (tiny state): supersteps per second, and for Python
   nodes the per-node overhead beyond the Python function itself.
   Goals: a native superstep with one trivial task takes at most 10 us; a
   Python node costs at most 15 us beyond its own function, and no more than
   one step of the asyncio loop.
2. A fan-out of 10,000 Sends, max_parallel 16, over a ~1 MB state: wall time
   and peak memory. Goal: peak memory does not grow with tasks x state size
   (shown by running 1,000 and 10,000 sends; 10,000 x 1 MB would be 10 GB).
3. A long thread: one node appending a 1 KB message a superstep, at 100,
   1,000 and 3,000 supersteps, in memory. Goal: a superstep at 3,000 takes
   at most 1.5x its time at 100.

The build directory comes from QV_BUILD_DIR (default "build").
"""

import asyncio
import json
import statistics
import subprocess
import sys
import time
from benchlib import build_dir

CHAIN = 1000
NATIVE_GOAL_US = 10.0
PYTHON_GOAL_US = 15.0
BLOB = 1_000_000
PARALLEL = 16


# -- peak memory ---------------------------------------------------------------------

def reset_peak() -> bool:
    """Resets the kernel's peak-RSS mark for this process (Linux)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def rss_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def measure(fn):
    """(seconds, peak RSS above the RSS at the start in MB) of one call."""
    reset_ok = reset_peak()
    base = rss_kb("VmRSS")
    t0 = time.perf_counter()
    fn()
    secs = time.perf_counter() - t0
    peak = rss_kb("VmHWM") if reset_ok else rss_kb("VmHWM")
    return secs, (peak - base) / 1024


# -- the shared workloads -----------------------------------------------------------

def step(state):
    return {"i": state["i"] + 1}


def worker(state):
    return {"results": [state["n"]]}


def merge(state, update):
    """What the graph's JSON reducer does, for the plain-Python rows."""
    out = dict(state)
    for k, v in update.items():
        if isinstance(out.get(k), list) and isinstance(v, list):
            out[k] = out[k] + v
        else:
            out[k] = v
    return out


# -- chain ---------------------------------------------------------------------------

def chain_graph(StateGraph):
    g = StateGraph(recursion_limit=CHAIN)
    names = [f"n{i}" for i in range(CHAIN)]
    for n in names:
        g.add_node(n, step)
    g.set_entry(names[0])
    for a, b in zip(names, names[1:]):
        g.add_edge(a, b)
    return g.compile()


async def chain_asyncio(state):
    async def run(fn, s):
        return fn(s)

    for _ in range(CHAIN):
        update = await asyncio.create_task(run(step, dict(state)))
        state = merge(state, update)
    return state


def bare_function_us():
    s = {"i": 0}
    t0 = time.perf_counter()
    for _ in range(100_000):
        step(dict(s))
    return (time.perf_counter() - t0) / 100_000 * 1e6


def empty_invoke_us(StateGraph):
    g = StateGraph()
    g.set_entry("__end__")
    compiled = g.compile()
    for _ in range(200):
        compiled.invoke({})
    n = 2000
    t0 = time.perf_counter()
    for _ in range(n):
        compiled.invoke({})
    return (time.perf_counter() - t0) / n * 1e6


def bench_native_chain(build, ref_seconds):
    exe = build / "bench" / "bench_graph"
    if not exe.exists():
        print(f"  {exe} missing; build target bench_graph")
        return
    out = subprocess.run([str(exe), str(CHAIN), "5"], capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        print(f"  bench_graph failed: {out.stderr.strip()}")
        return
    r = json.loads(out.stdout)
    print(f"chain of {CHAIN} native nodes (best of 5 runs)")
    print(f"  scheduler (ours)            {r['seconds'] * 1e3:8.1f} ms   {r['supersteps_per_s']:10.0f} supersteps/s   "
          f"{r['us_per_node']:6.1f} us/node")
    print(f"  asyncio loop [ref]          {ref_seconds * 1e3:8.1f} ms   {CHAIN / ref_seconds:10.0f} steps/s        "
          f"{ref_seconds / CHAIN * 1e6:6.1f} us/step")
    met = r["us_per_node"] <= NATIVE_GOAL_US
    print(f"  goal superstep <= {NATIVE_GOAL_US:.0f} us: {'MET' if met else 'MISSED'}")


def bench_chain(StateGraph, build):
    ref = statistics.median(measure(lambda: asyncio.run(chain_asyncio({"i": 0})))[0] for _ in range(5))
    bench_native_chain(build, ref)
    compiled = chain_graph(StateGraph)
    assert compiled.invoke({"i": 0})["i"] == CHAIN  # warm: runtime, pool threads
    runs = [measure(lambda: compiled.invoke({"i": 0}))[0] for _ in range(5)]
    ours = statistics.median(runs)
    fn_us = bare_function_us()
    empty = empty_invoke_us(StateGraph)
    per_node = ours / CHAIN * 1e6
    print(f"chain of {CHAIN} Python nodes (median of 5 runs)")
    print(f"  graph invoke (ours)         {ours * 1e3:8.1f} ms   {CHAIN / ours:10.0f} supersteps/s   "
          f"{per_node:6.1f} us/node")
    print(f"  asyncio loop [ref]          {ref * 1e3:8.1f} ms   {CHAIN / ref:10.0f} steps/s        "
          f"{ref / CHAIN * 1e6:6.1f} us/step")
    print(f"  the node function alone     {fn_us:6.2f} us/call")
    overhead = per_node - fn_us
    ref_step = ref / CHAIN * 1e6
    print(f"  overhead per node           {overhead:6.1f} us   ({ours / ref:.2f}x the asyncio loop)")
    met = overhead <= PYTHON_GOAL_US and overhead <= ref_step
    print(f"  goal overhead <= {PYTHON_GOAL_US:.0f} us and <= one asyncio step ({ref_step:.1f} us): "
          f"{'MET' if met else 'MISSED'}")
    print(f"  for scale: one invoke of an empty graph (a runtime round trip, no node) takes {empty:.1f} us;\n"
          f"  a chain's lone task and its Python call run on the invoking thread, with no hand-off")


# -- fan-out -------------------------------------------------------------------------

def fan_graph(StateGraph, Send, sends):
    g = StateGraph(max_parallel=PARALLEL)
    g.add_node("split", lambda s: {"__sends__": [Send("work", {"n": i}) for i in range(sends)]})
    g.add_node("work", worker)
    g.set_entry("split")
    return g.compile()


async def fan_asyncio(state, sends):
    sem = asyncio.Semaphore(PARALLEL)
    results = []

    async def task(i):
        async with sem:
            update = worker({**state, "n": i})
            results.extend(update["results"])

    await asyncio.gather(*(task(i) for i in range(sends)))
    return results


def bench_fan_out(StateGraph, Send):
    print(f"\nfan-out, max_parallel {PARALLEL}, state of {BLOB / 1e6:.0f} MB")
    for sends in (1_000, 10_000):
        compiled = fan_graph(StateGraph, Send, sends)
        state = {"blob": "x" * BLOB, "results": []}
        holder = {}
        secs, peak = measure(lambda: holder.__setitem__("out", compiled.invoke(state)))
        assert len(holder["out"]["results"]) == sends
        holder.clear()
        ref_secs, ref_peak = measure(lambda: asyncio.run(fan_asyncio(state, sends)))
        print(f"  {sends:6} sends  graph (ours)  {secs:7.2f} s  {sends / secs:8.0f} tasks/s  "
              f"peak +{peak:7.1f} MB")
        print(f"  {sends:6} sends  asyncio [ref] {ref_secs:7.2f} s  {sends / ref_secs:8.0f} tasks/s  "
              f"peak +{ref_peak:7.1f} MB")
    print(f"  tasks x state would be {10_000 * BLOB / 1e9:.0f} GB; the peak should stay near "
          f"max_parallel x state plus the run's own copies")
    print("  (the asyncio row shares one state among tasks; each graph task gets its own copy,\n"
          "   converted to a new Python dict, as the node protocol requires)")


# -- long threads --------------------------------------------------------------------

LONG = (100, 1000, 3000)


async def appending_asyncio(steps):
    """The same thread as a plain loop: the node sees a shallow copy, its
    message is appended in place."""
    payload = [("%04d" % i) * 256 for i in range(steps)]
    state = {"messages": [], "n": 0}

    async def node(s):
        n = s["n"] + 1
        return {"messages": [payload[n - 1]], "n": n}

    for _ in range(steps):
        update = await asyncio.create_task(node(dict(state)))
        state["messages"].extend(update["messages"])
        state["n"] = update["n"]
    return state


def bench_long_threads():
    from checkpoint_bench import appending_graph
    print("\nlong thread, one node appending a 1 KB message a superstep, in memory (best of 3)")
    per = {}
    for steps in LONG:
        compiled = appending_graph(steps).compile()
        runs = []
        for r in range(3):
            t0 = time.perf_counter()
            out = compiled.invoke({"messages": [], "n": 0}, f"long-{steps}-{r}")
            runs.append(time.perf_counter() - t0)
            assert out["n"] == steps
            compiled.clear_thread(f"long-{steps}-{r}")
        ours = min(runs) / steps
        ref = min(measure(lambda: asyncio.run(appending_asyncio(steps)))[0] for _ in range(3)) / steps
        per[steps] = ours
        print(f"  {steps:5} supersteps  graph (ours) {ours * 1e6:8.0f} us/superstep   asyncio loop [ref] "
              f"{ref * 1e6:6.0f} us/step")
    ratio = per[LONG[-1]] / per[LONG[0]]
    print(f"  superstep at {LONG[-1]} / at {LONG[0]}: {ratio:.2f} [goal <= 1.5: {'MET' if ratio <= 1.5 else 'MISSED'}]")


def main() -> None:
    build = build_dir()
    sys.path.insert(0, str(build / "python"))
    print(f"build dir: {build}")
    from quorvane.graph import Send, StateGraph

    only = sys.argv[1:]
    if not only or "chain" in only:
        bench_chain(StateGraph, build)
    if not only or "fan" in only:
        bench_fan_out(StateGraph, Send)
    if not only or "long" in only:
        bench_long_threads()


if __name__ == "__main__":
    main()
