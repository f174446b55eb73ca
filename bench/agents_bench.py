"""Agent engine costs (native program bench_agents), each beside its reference
measured in the same run.

1. Per-turn cost of the agent's graph run with an instant model and 8 instant
   tools, beside a plain hand-written coroutine loop making the same model and
   tool calls. Goal: <= 1.5x the plain loop.
2. One tools turn of 64 calls of 10 ms each with max_parallel_tools 16: wall
   time beside the 4 x 10 ms that four full waves take. Goal: <= 1.2 x 40 ms.

The build directory comes from QV_BUILD_DIR (default "build").
"""

import json
import subprocess
import sys

from benchlib import build_dir, verdict


def main() -> int:
    exe = build_dir() / "bench" / "bench_agents"
    if not exe.exists():
        print(f"{exe} missing; build target bench_agents")
        return 1
    out = subprocess.run([str(exe), "10", "8"], capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        print(f"bench_agents failed: {out.stderr.strip()}")
        return 1
    r = json.loads(out.stdout)
    ratio = r["graph_us_per_turn"] / r["plain_us_per_turn"]
    print(f"agent turn, {r['tools']} instant tools: graph run {r['graph_us_per_turn']:.1f} us/turn, "
          f"plain loop {r['plain_us_per_turn']:.1f} us/turn, ratio {ratio:.2f} "
          f"(goal <= 1.5x: {verdict(ratio <= 1.5)})")
    ideal = 4 * 10.0
    wall = r["wide_wall_ms"]
    print(f"64 tool calls of 10 ms, 16 at a time: {wall:.1f} ms beside {ideal:.0f} ms for four waves, "
          f"ratio {wall / ideal:.2f} (goal <= 1.2x: {verdict(wall <= 1.2 * ideal)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
