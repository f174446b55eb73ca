"""Costs of the resilience wrappers, each beside its reference in the same run
(native program bench_resilience, over fake models that only wait):

1. a stack of five wrappers (retry, rate limit, deadline, fallback, cost cap)
   over a 50 us call beside the bare call. Goal: at most 1.2x;
2. a race of a 10 ms and a 200 ms model beside the 10 ms model alone.
   Goal: at most 1.1x.

The build directory comes from QV_BUILD_DIR (default "build").
"""

import json
import subprocess

from benchlib import build_dir, verdict

STACK_GOAL = 1.2
RACE_GOAL = 1.1


def main() -> None:
    out = subprocess.run([str(build_dir() / "bench" / "bench_resilience")], check=True, capture_output=True, text=True)
    r = json.loads(out.stdout)
    stack = r["stack_us"] / r["bare_us"]
    race = r["race_ms"] / r["alone_ms"]
    print(f"five wrappers over a 50 us call: {r['stack_us']:.1f} us per call, bare {r['bare_us']:.1f} us "
          f"-> {stack:.2f}x (goal <= {STACK_GOAL}x: {verdict(stack <= STACK_GOAL)})")
    print(f"race of 10 ms and 200 ms models: {r['race_ms']:.2f} ms per call, 10 ms model alone "
          f"{r['alone_ms']:.2f} ms -> {race:.3f}x (goal <= {RACE_GOAL}x: {verdict(race <= RACE_GOAL)})")


if __name__ == "__main__":
    main()
