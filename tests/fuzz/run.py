#!/usr/bin/env python3
"""Seeded mutation fuzzing of the module's parsers, loaders, splitters,
templates, PII scrubber and (with --server) its HTTP clients against a
hostile local server.

    python3 tests/fuzz/run.py --seed 1 --minutes 10 [--targets pdf,xml] [--server]

Inputs run in batches, each batch in a child interpreter under an
address-space cap and a timeout, so a crash, hang or blow-up costs one batch.
Every input is rebuilt from (seed, target, batch, index), so the parent saves
the one a child was on when it died. Findings land in --out (default
tests/fuzz/findings/) with a JSON line each in findings.jsonl."""
import argparse
import json
import os
import resource
import signal
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import mutate  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(HERE), "py"))
from bounded import memory_cap  # noqa: E402

# Errors the module raises on bad input by design.
EXPECTED = (ValueError, RuntimeError, TypeError, KeyError, OSError, LookupError, StopIteration,
            OverflowError, ArithmeticError)
SLOW_SECONDS = 10.0     # one input taking longer is a finding (time blow-up)
RSS_GROWTH_MB = 1024    # one input growing the peak resident set this much is a finding


def all_targets(server):
    import targets
    table = dict(targets.TARGETS)
    if server:
        import hostile
        table.update(hostile.TARGETS)
    return table


def target_parts(name):
    import targets
    if name in targets.TARGETS:
        return targets.target(name)
    import hostile
    return hostile.TARGETS[name]


def input_for(seed, name, batch, index):
    seeds, tokens, _ = target_parts(name)
    return mutate.mutate(f"{seed}:{name}:{batch}:{index}", seeds, tokens)


# ---- child ----------------------------------------------------------------

def child(args):
    _, _, run = target_parts(args.target)
    out = sys.stdout
    for i in range(args.start, args.count):
        data = input_for(args.seed, args.target, args.batch, i)
        out.write(f"RUN {i}\n")
        out.flush()
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
        start = time.monotonic()
        try:
            run(data)
        except EXPECTED:
            pass
        except MemoryError:
            out.write(f"BLOWUP {i} MemoryError\n")
        except BaseException as e:  # the internal-fault exception derives from BaseException
            if isinstance(e, KeyboardInterrupt):
                raise
            name = type(e).__name__
            out.write(f"FAULT {i} {name}: {str(e)[:300]!r}\n")
            if not isinstance(e, Exception):
                pass
            else:
                out.write("TRACE " + repr(traceback.format_exc()[-600:]) + "\n")
        took = time.monotonic() - start
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
        if took > SLOW_SECONDS:
            out.write(f"SLOW {i} {took:.1f}s\n")
        if after - before > RSS_GROWTH_MB:
            out.write(f"BLOWUP {i} rss +{after - before} MiB\n")
        out.flush()
    out.write("END\n")
    out.flush()


# ---- parent ---------------------------------------------------------------

def run_child(args, name, batch, start):
    """One child over inputs start.. of the batch: (inputs run, findings,
    index after the last input it finished, or None when it ran them all)."""
    limit, env = memory_cap(args.memory_mb)
    cmd = [sys.executable, os.path.abspath(__file__), "--child", "--target", name, "--seed", str(args.seed),
           "--batch", str(batch), "--start", str(start), "--count", str(args.batch_size)]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=limit,
                            env=env)
    try:
        stdout, stderr = proc.communicate(timeout=args.batch_timeout)
        timed_out = False
    except subprocess.TimeoutExpired:
        proc.kill()
        stdout, stderr = proc.communicate()
        timed_out = True
    lines = stdout.splitlines()
    findings = []
    last = None
    ran = 0
    for line in lines:
        word, _, rest = line.partition(" ")
        if word == "RUN":
            last = int(rest)
            ran += 1
        elif word in ("FAULT", "SLOW", "BLOWUP"):
            index, _, what = rest.partition(" ")
            findings.append((word.lower(), int(index), what))
    if bool(lines) and lines[-1] == "END":
        return ran, findings, None
    if timed_out:
        findings.append(("hang", last, f"batch passed {args.batch_timeout}s"))
    else:
        rc = proc.returncode
        why = f"signal {signal.Signals(-rc).name}" if rc < 0 else f"exit {rc}"
        kind = "blowup" if "MemoryError" in stderr or "bad_alloc" in stderr else "crash"
        findings.append((kind, last, why + " " + stderr.strip()[-300:]))
    return ran, findings, (start if last is None else last + 1)


def run_batch(args, name, batch):
    """The whole batch; after a crash or hang a new child goes on with the
    input after the one that did it."""
    started = time.monotonic()
    ran_all, found_all, start = 0, [], 0
    while start is not None and start < args.batch_size:
        ran, found, resume = run_child(args, name, batch, start)
        ran_all += ran
        found_all += found
        if resume is not None and resume <= start:
            break  # the child died before its first input: the target itself is broken
        start = resume
    return ran_all, found_all, time.monotonic() - started


def save(args, name, batch, kind, index, what):
    os.makedirs(args.out, exist_ok=True)
    path = None
    if index is not None:
        data = input_for(args.seed, name, batch, index)
        path = os.path.join(args.out, f"{kind}-{name}-s{args.seed}-b{batch}-i{index}.bin")
        with open(path, "wb") as f:
            f.write(data)
    record = {"kind": kind, "target": name, "seed": args.seed, "batch": batch, "index": index,
              "what": what, "input": path}
    with open(os.path.join(args.out, "findings.jsonl"), "a") as f:
        f.write(json.dumps(record) + "\n")
    return record


def parent(args):
    table = all_targets(args.server)
    names = sorted(table)
    if args.targets:
        wanted = args.targets.split(",")
        names = [n for n in names if any(w in n for w in wanted)]
    if args.skip:
        names = [n for n in names if n not in args.skip.split(",")]
    deadline = time.monotonic() + args.minutes * 60
    totals = {n: {"inputs": 0, "findings": 0} for n in names}
    findings = []
    batch = 0
    while names:
        for name in names:
            if time.monotonic() > deadline or (args.batches and batch >= args.batches):
                break
            ran, found, took = run_batch(args, name, batch)
            totals[name]["inputs"] += ran
            seen = set()
            for kind, index, what in found:
                if (kind, index) in seen:
                    continue
                seen.add((kind, index))
                record = save(args, name, batch, kind, index, what)
                findings.append(record)
                totals[name]["findings"] += 1
                if not args.quiet:
                    print(f"FINDING {kind} {name} batch {batch} input {index}: {what[:200]}", flush=True)
            if not args.quiet:
                print(f"{name} batch {batch}: {ran} inputs, {len(found)} findings, {took:.1f}s", flush=True)
        else:
            batch += 1
            continue
        break
    summary = {"seed": args.seed, "batches": batch, "inputs": sum(t["inputs"] for t in totals.values()),
               "findings": len(findings), "per_target": totals}
    print(json.dumps(summary, indent=1 if not args.quiet else None))
    return 1 if findings else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--minutes", type=float, default=5)
    ap.add_argument("--batches", type=int, default=0, help="stop after this many rounds over the targets")
    ap.add_argument("--batch-size", type=int, default=200)
    ap.add_argument("--batch-timeout", type=float, default=120)
    ap.add_argument("--memory-mb", type=int, default=3072, help="address-space cap of each child")
    ap.add_argument("--targets", default="", help="comma-separated substrings of target names")
    ap.add_argument("--skip", default="", help="comma-separated target names to leave out")
    ap.add_argument("--server", action="store_true", help="also fuzz the HTTP clients against a hostile server")
    ap.add_argument("--out", default=os.path.join(HERE, "findings"))
    ap.add_argument("--quiet", action="store_true")
    ap.add_argument("--list", action="store_true", help="print the target names and stop")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--target", help=argparse.SUPPRESS)
    ap.add_argument("--batch", type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--count", type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--start", type=int, default=0, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return 0
    if args.list:
        print("\n".join(sorted(all_targets(True))))
        return 0
    return parent(args)


if __name__ == "__main__":
    sys.exit(main())
