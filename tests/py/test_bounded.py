"""The memory cap of bounded children, with and without a sanitizer's runtime
preloaded (scripts/sanitize.sh runs the suite that way)."""
import os
import shutil
import subprocess
import sys

import pytest

from bounded import memory_cap

ASAN_RUNTIME = None
if shutil.which("clang++-16"):
    ASAN_RUNTIME = subprocess.run(["clang++-16", "-print-file-name=libclang_rt.asan-x86_64.so"],
                                  capture_output=True, text=True).stdout.strip()
    if not os.path.isfile(ASAN_RUNTIME):
        ASAN_RUNTIME = None


def run_capped(monkeypatch, preload, allocate_mb, cap_mb=512):
    if preload:
        monkeypatch.setenv("LD_PRELOAD", preload)
        monkeypatch.setenv("ASAN_OPTIONS", "detect_leaks=0")
        # This runtime reads these too; under scripts/sanitize.sh they name the
        # run's report folder, where this child's expected stop does not belong.
        for key in ("UBSAN_OPTIONS", "LSAN_OPTIONS"):
            monkeypatch.delenv(key, raising=False)
    else:
        monkeypatch.delenv("LD_PRELOAD", raising=False)
    limit, env = memory_cap(cap_mb)
    code = f"b = bytearray({allocate_mb} << 20)\nb[::4096] = b'x' * len(b[::4096])\nprint('ok')"
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          preexec_fn=limit, env=env)


@pytest.mark.parametrize("sanitized", [False, True])
@pytest.mark.parametrize("allocate_mb,fits", [(16, True), (2048, False)])
def test_a_capped_child_starts_and_is_stopped_past_its_cap(monkeypatch, sanitized, allocate_mb, fits):
    if sanitized and ASAN_RUNTIME is None:
        pytest.skip("no clang-16 AddressSanitizer runtime")
    r = run_capped(monkeypatch, ASAN_RUNTIME if sanitized else None, allocate_mb)
    if fits:
        assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr[-2000:]
    else:
        assert r.returncode != 0 and "ok" not in r.stdout, r.stdout + r.stderr[-2000:]
