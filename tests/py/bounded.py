"""Runs a hostile case in a child interpreter under an address-space cap and
a timeout, and reports what it printed and its peak resident memory, so a
blow-up fails one test instead of the machine."""
import os
import resource
import subprocess
import sys
import textwrap

BUILD = os.environ.get("PYTHONPATH", "")


def run_bounded(code, *args, address_space_mb=4096, timeout=120):
    """Runs `code` (dedented) with sys.argv[1:] = args. Returns (stdout lines,
    peak RSS in MiB). Raises AssertionError with the child's stderr when it
    fails, runs past `timeout` seconds or passes the address-space cap."""
    def limit():
        cap = address_space_mb << 20
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

    prologue = "import resource, sys\n"
    # The peak of this process's own memory: ru_maxrss would carry the
    # parent's peak over the fork.
    epilogue = ("\nprint('maxrss', next(int(l.split()[1]) for l in open('/proc/self/status') "
                "if l.startswith('VmHWM:')))\n")
    script = prologue + textwrap.dedent(code) + epilogue
    try:
        r = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                           timeout=timeout, preexec_fn=limit)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the case ran past {timeout} s")
    assert r.returncode == 0, r.stderr[-4000:]
    lines = r.stdout.splitlines()
    assert lines and lines[-1].startswith("maxrss "), r.stdout[-2000:] + r.stderr[-2000:]
    return lines[:-1], int(lines[-1].split()[1]) // 1024
