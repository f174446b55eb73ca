"""Runs a hostile case in a child interpreter under an address-space cap and
a timeout, and reports what it printed and its peak resident memory, so a
blow-up fails one test instead of the machine."""
import os
import resource
import subprocess
import sys
import textwrap

BUILD = os.environ.get("PYTHONPATH", "")


def sanitizer():
    """The sanitizer runtime this interpreter was started under, or None."""
    preload = os.environ.get("LD_PRELOAD", "")
    for name in ("asan", "tsan"):
        if f"libclang_rt.{name}" in preload:
            return name
    return None


# What a sanitizer costs a case over the plain build, in memory and in time
# alike: ThreadSanitizer's shadow is about three times the memory it covers,
# and scripts/sanitize.sh runs it on one CPU with every access checked;
# AddressSanitizer's shadow, redzones and quarantine cost about as much.
ALLOWANCES = {"tsan": 4, "asan": 3}


def allowance():
    """The factor a bounded case's memory and time bounds are multiplied by:
    1 in a plain run, so there the bounds are exactly as written.
    QV_BOUNDS_ALLOWANCE overrides it (a slower machine)."""
    given = os.environ.get("QV_BOUNDS_ALLOWANCE")
    if given:
        return float(given)
    return ALLOWANCES.get(sanitizer(), 1)


def bound(value):
    """`value` (a peak in any unit, or seconds) with the allowance applied."""
    return value * allowance()


def memory_cap(megabytes):
    """(preexec_fn, env) that start a child capped at `megabytes` (with the
    allowance applied). A sanitizer's runtime reserves terabytes of shadow
    address space as it starts, so under one the cap is its resident-memory
    limit instead of an address-space limit, which would stop the child
    before it runs."""
    env = dict(os.environ)
    name = sanitizer()
    megabytes = int(bound(megabytes))
    if name is None:
        def limit():
            cap = megabytes << 20
            resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        return limit, env
    key = name.upper() + "_OPTIONS"
    # A small quarantine keeps the peak near what the plain build shows.
    env[key] = ":".join(filter(None, [env.get(key, ""), f"hard_rss_limit_mb={megabytes}",
                                      "quarantine_size_mb=16"]))
    return (lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0))), env


def service_env(**extra):
    """The environment for a service a test starts (a database, a peer):
    without the sanitizer runtime this interpreter was started under. The
    service is not the project's code, and one run as another user cannot
    write the runtime's reports where this run keeps them, so it would not
    start."""
    env = dict(os.environ, **extra)
    if sanitizer() is not None:
        env.pop("LD_PRELOAD", None)
        for key in ("ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            env.pop(key, None)
    return env


# For a test whose forked child starts threads while the parent has some.
THREADED_FORK_UNSUPPORTED = ("ThreadSanitizer stops a forked child of a threaded process that starts threads"
                             if sanitizer() == "tsan" else None)


def run_bounded(code, *args, address_space_mb=4096, timeout=120):
    """Runs `code` (dedented) with sys.argv[1:] = args. Returns (stdout lines,
    peak RSS in MiB). Raises AssertionError with the child's stderr when it
    fails, runs past `timeout` seconds or passes the address-space cap (both
    with the allowance applied; a caller's peak bound takes it through
    `bound`)."""
    limit, env = memory_cap(address_space_mb)
    timeout = bound(timeout)
    prologue = "import resource, sys\n"
    # The peak of this process's own memory: ru_maxrss would carry the
    # parent's peak over the fork.
    epilogue = ("\nprint('maxrss', next(int(l.split()[1]) for l in open('/proc/self/status') "
                "if l.startswith('VmHWM:')))\n")
    script = prologue + textwrap.dedent(code) + epilogue
    try:
        r = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                           timeout=timeout, preexec_fn=limit, env=env)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the case ran past {timeout} s")
    assert r.returncode == 0, r.stderr[-4000:]
    lines = r.stdout.splitlines()
    assert lines and lines[-1].startswith("maxrss "), r.stdout[-2000:] + r.stderr[-2000:]
    return lines[:-1], int(lines[-1].split()[1]) // 1024
