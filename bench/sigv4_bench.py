"""SigV4 signing cost per request: sigv4_sign (native program bench_sigv4)
beside botocore's SigV4Auth.add_auth on the same request shape, in the same
run: a Bedrock Converse POST with a 2 KB JSON body, a session token and
content-type/accept headers. botocore's requests are built before timing;
only add_auth is timed.
Goal: >= 20x faster than botocore.

The build directory comes from QV_BUILD_DIR (default "build").
"""

import json
import subprocess
import sys
import time
from benchlib import build_dir

BODY_BYTES = 2048


def payload(size: int) -> bytes:
    head = '{"messages":[{"role":"user","content":[{"text":"'
    tail = '"}]}]}'
    return (head + "x" * max(0, size - 6 - len(head)) + tail).encode()


def main() -> None:
    build = build_dir()
    print(f"build dir: {build}")
    exe = build / "bench" / "bench_sigv4"
    if not exe.exists():
        print(f"{exe} missing; build target bench_sigv4")
        sys.exit(1)
    out = subprocess.run([str(exe), str(BODY_BYTES)], capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        print(f"bench_sigv4 failed: {out.stderr.strip()}")
        sys.exit(1)
    native = json.loads(out.stdout.strip().splitlines()[-1])
    ours = native["us_per_sign"]
    print(f"POST bedrock-runtime Converse, {native['payload_bytes']} B body, session token")
    print(f"  sigv4_sign (ours)          {ours:8.2f} us per request")

    try:
        from botocore.auth import SigV4Auth
        from botocore.awsrequest import AWSRequest
        from botocore.credentials import Credentials
    except ImportError:
        print("  reference missing: botocore is not installed (pip install botocore); no ratio")
        return
    creds = Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "session-token-example")
    signer = SigV4Auth(creds, "bedrock", "us-east-1")
    url = "https://bedrock-runtime.us-east-1.amazonaws.com/model/anthropic.claude-3-haiku-20240307-v1%3A0/converse"
    body = payload(BODY_BYTES)
    headers = {"content-type": "application/json", "accept": "application/json"}
    best, n = float("inf"), 2000
    for _ in range(3):
        reqs = [AWSRequest(method="POST", url=url, data=body, headers=dict(headers)) for _ in range(n)]
        t0 = time.perf_counter()
        for r in reqs:
            signer.add_auth(r)
        best = min(best, (time.perf_counter() - t0) / n)
    ref = best * 1e6
    print(f"  botocore SigV4Auth [ref]   {ref:8.2f} us per request")
    ratio = ref / ours
    print(f"  ratio {ratio:.1f}x faster   goal >= 20x: {'MET' if ratio >= 20 else 'MISSED'}")


if __name__ == "__main__":
    main()
