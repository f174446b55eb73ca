"""`import quorvane` time beside `import json`, measured with -X importtime in
fresh interpreters. Goal: under 20 ms with every type registered."""

import statistics
import subprocess
import sys


def import_us(module: str) -> int:
    out = subprocess.run([sys.executable, "-X", "importtime", "-c", f"import {module}"],
                         capture_output=True, text=True, check=True).stderr
    # Last line is the top-level module: "import time: self | cumulative | name"
    for line in reversed(out.splitlines()):
        parts = [p.strip() for p in line.split("|")]
        if len(parts) == 3 and parts[2] == module:
            return int(parts[1])
    raise RuntimeError(f"no importtime line for {module}")


def main() -> None:
    runs = 15
    ours = statistics.median(import_us("quorvane") for _ in range(runs))
    ref = statistics.median(import_us("json") for _ in range(runs))
    print(f"import quorvane: {ours / 1000:.2f} ms (median of {runs})")
    print(f"import json:     {ref / 1000:.2f} ms")
    print(f"ratio:           {ours / ref:.2f}x   goal: quorvane under 20 ms -> {'met' if ours < 20000 else 'NOT met'}")


if __name__ == "__main__":
    main()
