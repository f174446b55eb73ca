"""AWS event-stream decoding throughput with random chunk splits:
EventStreamDecoder (native program bench_eventstream) beside botocore's
EventStreamBuffer on the same bytes and the same splits, in the same run.
The body mimics Bedrock streams: ConverseStream-style JSON events and
InvokeModelWithResponseStream-style base64 "chunk" events, three string
headers each, chunks of 1-2048 bytes.
Goal: >= 10x botocore.

The build directory comes from QV_BUILD_DIR (default "build").
"""

import base64
import binascii
import json
import random
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from benchlib import build_dir, split_lengths

TARGET_BYTES = 4_000_000
MAX_CHUNK = 2048


def header(name: str, value: str) -> bytes:
    n, v = name.encode(), value.encode()
    return bytes([len(n)]) + n + b"\x07" + struct.pack(">H", len(v)) + v


def frame(headers: dict, payload: bytes) -> bytes:
    h = b"".join(header(k, v) for k, v in headers.items())
    prelude = struct.pack(">II", 16 + len(h) + len(payload), len(h))
    body = prelude + struct.pack(">I", binascii.crc32(prelude)) + h + payload
    return body + struct.pack(">I", binascii.crc32(body))


WORDS = ["The", " quarterly", " report", " shows", " revenue", " up", " 12%", " über", " 東京", "."]


def make_body(seed: int = 3) -> tuple:
    rng = random.Random(seed)
    out, size, count = [], 0, 0
    while size < TARGET_BYTES:
        text = "".join(rng.choice(WORDS) for _ in range(rng.randint(1, 8)))
        pad = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ"[: rng.randint(1, 36)]
        if rng.random() < 0.5:
            payload = json.dumps({"contentBlockIndex": 0, "delta": {"text": text}, "p": pad}).encode()
            event = "contentBlockDelta"
        else:
            inner = json.dumps({"type": "content_block_delta", "index": 0,
                                "delta": {"type": "text_delta", "text": text}}).encode()
            payload = json.dumps({"bytes": base64.b64encode(inner).decode(), "p": pad}).encode()
            event = "chunk"
        f = frame({":event-type": event, ":content-type": "application/json", ":message-type": "event"}, payload)
        out.append(f)
        size += len(f)
        count += 1
    return b"".join(out), count


def split(data: bytes, seed: int = 9) -> list:
    return split_lengths(data, MAX_CHUNK, seed)


def main() -> None:
    build = build_dir()
    print(f"build dir: {build}")
    exe = build / "bench" / "bench_eventstream"
    if not exe.exists():
        print(f"{exe} missing; build target bench_eventstream")
        sys.exit(1)
    data, count = make_body()
    lengths = split(data)
    with tempfile.TemporaryDirectory() as tmp:
        body_path, len_path = Path(tmp) / "body.bin", Path(tmp) / "lengths.u32"
        body_path.write_bytes(data)
        len_path.write_bytes(struct.pack(f"<{len(lengths)}I", *lengths))
        out = subprocess.run([str(exe), str(body_path), str(len_path)], capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        print(f"bench_eventstream failed: {out.stderr.strip()}")
        sys.exit(1)
    native = json.loads(out.stdout.strip().splitlines()[-1])
    ours = native["mbps"]
    print(f"{len(data) / 1e6:.1f} MB body, {count} frames, {len(lengths)} chunks of 1-{MAX_CHUNK} B; "
          f"ours decoded {native['frames']} frames")
    print(f"  EventStreamDecoder (ours)         {ours:8.1f} MB/s")

    try:
        from botocore.eventstream import EventStreamBuffer
    except ImportError:
        print("  reference missing: botocore is not installed (pip install botocore); no ratio")
        return
    chunks, pos = [], 0
    for n in lengths:
        chunks.append(data[pos:pos + n])
        pos += n
    best, frames = float("inf"), 0
    for _ in range(3):
        buf = EventStreamBuffer()
        frames = 0
        t0 = time.perf_counter()
        for c in chunks:
            buf.add_data(c)
            for msg in buf:
                frames += 1
        best = min(best, time.perf_counter() - t0)
    ref = len(data) / 1e6 / best
    print(f"  botocore EventStreamBuffer [ref]  {ref:8.1f} MB/s ({frames} frames)")
    ratio = ours / ref
    print(f"  ratio {ratio:.1f}x   goal >= 10x: {'MET' if ratio >= 10 else 'MISSED'}")


if __name__ == "__main__":
    main()
