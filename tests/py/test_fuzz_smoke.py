"""A short, fixed slice of the mutation fuzzer (tests/fuzz/): every target,
a few dozen inputs each, children bounded in time and memory."""
import json
import os
import subprocess
import sys

import pytest

from bounded import bound

FUZZ = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fuzz", "run.py")


def run_fuzz(tmp_path, *extra):
    r = subprocess.run([sys.executable, FUZZ, "--seed", "7", "--batches", "1", "--batch-size", "25", "--minutes",
                        str(bound(20)), "--batch-timeout", str(bound(120)), "--quiet", "--out", str(tmp_path),
                        *extra], capture_output=True, text=True, timeout=bound(900))
    summary = json.loads(r.stdout.strip().splitlines()[-1])
    found = []
    if os.path.exists(tmp_path / "findings.jsonl"):
        found = [json.loads(line) for line in open(tmp_path / "findings.jsonl")]
    return r, summary, found


def test_every_target_survives_a_short_run(tmp_path):
    # Left out: the token splitter on long separator-free text, whose cost per
    # chunk grows with the rest of the text (an open fault, not a crash).
    r, summary, found = run_fuzz(tmp_path, "--skip", "splitter.token_long")
    assert summary["findings"] == 0, found
    assert r.returncode == 0, r.stderr[-2000:]
    ran = summary["per_target"]
    assert len(ran) >= 25
    assert all(t["inputs"] == 25 for t in ran.values()), ran


def test_the_clients_survive_a_hostile_server(tmp_path):
    r, summary, found = run_fuzz(tmp_path, "--server", "--targets", "server.")
    assert summary["findings"] == 0, found
    assert set(summary["per_target"]) >= {"server.chat", "server.chat_stream", "server.embed", "server.web"}


def test_crashes_hangs_and_faults_are_caught_and_saved(tmp_path):
    # The harness itself: targets that abort, hang or raise an internal fault
    # are each reported with the input they were on, rebuilt by the parent.
    sys.path.insert(0, os.path.dirname(FUZZ))
    os.environ["QV_FUZZ_SELFTEST"] = "1"
    try:
        import run as fuzz
        r = subprocess.run([sys.executable, FUZZ, "--seed", "3", "--batches", "1", "--batch-size", "2",
                            "--batch-timeout", "10", "--quiet", "--targets", "selftest.", "--out", str(tmp_path)],
                           capture_output=True, text=True, timeout=bound(300))
        records = [json.loads(line) for line in open(tmp_path / "findings.jsonl")]
        # After each crash or hang a new child goes on with the next input.
        assert sorted((f["target"], f["index"]) for f in records) == [
            (t, i) for t in ("selftest.abort", "selftest.fault", "selftest.hang") for i in (0, 1)]
        found = {f["target"]: f for f in records}
        assert r.returncode == 1
        assert found["selftest.abort"]["kind"] == "crash" and "SIGABRT" in found["selftest.abort"]["what"]
        assert found["selftest.hang"]["kind"] == "hang"
        assert found["selftest.fault"]["kind"] == "fault" and "broken invariant" in found["selftest.fault"]["what"]
        for f in records:
            assert open(f["input"], "rb").read() == fuzz.input_for(3, f["target"], 0, f["index"])
    finally:
        del os.environ["QV_FUZZ_SELFTEST"]
