"""Cost of one call through the frame (argument matching, conversion, borrow,
trampoline) beside a C builtin (`len`) and a plain Python function.
Goal: within 2x of the builtin."""

import timeit

import quorvane
import quorvane_probe  # built with the tests: build/python/


def py_add(a, b):
    return a + b


def main() -> None:
    n = 1_000_000
    p = quorvane_probe.Probe(1, "xy")
    data = [1, 2]
    cases = {
        "len(list) [C builtin]": lambda: len(data),
        "python function(a, b)": lambda: py_add(1, 2),
        "sum_as_string(1, 2)": lambda: quorvane.sum_as_string(1, 2),
        "take_probe(p) [class arg]": lambda: quorvane_probe.take_probe(p),
        "len(probe) [slot + borrow]": lambda: len(p),
    }
    base = None
    for name, fn in cases.items():
        best = min(timeit.repeat(fn, number=n, repeat=5)) / n * 1e9
        base = base or best
        print(f"{name:30s} {best:8.1f} ns   {best / base:5.2f}x of len")


if __name__ == "__main__":
    main()
