"""Costs of the second set of built-in tools and of Python function tools,
each beside a reference doing the same job in the same run (the native
halves are modes of the program bench_tools):

1. Calculator evaluations per second beside simpleeval on the same
   expressions (no ^, which simpleeval reads as xor). Goal: at least 10x.
2. The whole sqlite_query tool (statement guard, authorizer, query) over
   10,000 rows beside Python's sqlite3 building the same row objects plus
   json.dumps. Goal: at least 2x faster.
3. One FunctionTool call from the native side (arguments to keyword
   arguments, the result back to JSON) beside a direct Python call with a
   JSON round trip of arguments and result. Goal: at most 2x the time.
4. PythonReplTool made with 40,000 `extra_env` names (read, kept distinct)
   beside Python building the same filtered child environment from those
   names with a set. Goal: at most 2x the time (linear, not quadratic).

The build directory comes from QV_BUILD_DIR (default "build").
"""

import json
import random
import sys
import tempfile
from pathlib import Path

from benchlib import best_round, build_dir, verdict
from tools_bench import bench_sqlite, native


def expressions(n=2000, seed=11):
    rnd = random.Random(seed)

    def expr(depth):
        if depth == 0 or rnd.random() < 0.3:
            return str(rnd.randint(1, 999)) if rnd.random() < 0.7 else f"{rnd.uniform(0, 100):.3f}"
        op = rnd.choice(["+", "-", "*", "/", "%"])
        left, right = expr(depth - 1), expr(depth - 1)
        return f"({left} {op} {right})" if rnd.random() < 0.3 else f"{left} {op} {right}"

    return [expr(4) for _ in range(n)]


def bench_calculator(exe, tmp):
    import simpleeval

    exprs = expressions()
    path = tmp / "exprs.txt"
    path.write_text("\n".join(exprs) + "\n")
    ev = simpleeval.SimpleEval()

    def reference():
        out = []
        for e in exprs:
            try:
                out.append(ev.eval(e))
            except ZeroDivisionError:
                out.append(None)
        return out

    ref = len(exprs) / best_round(reference, 1.0, 3)
    ours = native(exe, "calc", path, tmp / "calc.json")["evals_per_s"]
    ratio = ours / ref
    print(f"calculator over {len(exprs)} expressions (best round)")
    print(f"  CalculatorTool (ours)          {ours:12.0f} evals/s")
    print(f"  simpleeval [ref]               {ref:12.0f} evals/s")
    print(f"  {ratio:.1f}x; goal >= 10x: {verdict(ratio >= 10)}")


def bench_function_tool():
    sys.path.insert(0, str(build_dir() / "python"))
    import quorvane_probe as P

    def add(a, b, tags):
        return {"sum": a + b, "n": len(tags)}

    args = {"a": 1, "b": 2.5, "tags": ["x", "y", "z"]}
    tool = P.tools.FunctionTool("add", "adds", {}, add)
    calls = 2000

    def ours():
        for _ in range(calls):
            P.run_tool(tool, args)

    def reference():
        for _ in range(calls):
            json.loads(json.dumps(add(**json.loads(json.dumps(args)))))

    o = best_round(ours, 1.0, 3) / calls
    r = best_round(reference, 1.0, 3) / calls
    ratio = o / r
    print(f"\nFunctionTool call ({calls} calls, best round)")
    print(f"  FunctionTool through a Tool handle (ours) {o * 1e6:8.2f} us/call")
    print(f"  direct call + JSON round trip [ref]       {r * 1e6:8.2f} us/call")
    print(f"  ratio {ratio:.2f}; goal <= 2x: {verdict(ratio <= 2)}")


def bench_repl_env(tmp):
    sys.path.insert(0, str(build_dir() / "python"))
    from quorvane import tools as T
    import os

    names = [f"QV_BENCH_NAME_{i}" for i in range(40_000)] + ["PATH", "HOME"]
    defaults = ["PATH", "HOME", "LANG", "LC_ALL", "TMPDIR"]

    def ours():
        T.PythonReplTool(str(tmp), extra_env=names)

    def reference():
        seen, kept = set(defaults), list(defaults)
        for n in names:
            if n not in seen:
                seen.add(n)
                kept.append(n)
        return {k: v for k, v in os.environ.items() if k in seen}

    o = best_round(ours, 1.0, 3)
    r = best_round(reference, 1.0, 3)
    ratio = o / r
    print(f"\nPythonReplTool with {len(names):,} extra_env names (best round)")
    print(f"  PythonReplTool(extra_env=...) (ours)      {o * 1e3:8.2f} ms")
    print(f"  set-filtered env in Python [ref]          {r * 1e3:8.2f} ms")
    print(f"  ratio {ratio:.2f}; goal <= 2x: {verdict(ratio <= 2)}")


def main():
    exe = build_dir() / "bench" / "bench_tools"
    if not exe.exists():
        raise SystemExit(f"{exe} missing; build target bench_tools")
    with tempfile.TemporaryDirectory() as d:
        tmp = Path(d)
        bench_calculator(exe, tmp)
        print()
        bench_sqlite(exe, tmp, "sqlite_tool", "sqlite_query tool (guard, authorizer, query)", "SqliteQueryTool")
        bench_function_tool()
        bench_repl_env(tmp)


if __name__ == "__main__":
    main()
