"""SSE parsing throughput on one core: SseParser::feed (native program
bench_sse) over realistic streamed chat replies (OpenAI-style "data:" chunks
ending in [DONE], Anthropic-style "event:"/"data:" pairs, keep-alive
comments, some CRLF streams), fed in random chunk splits of 1-1024 bytes.
Reference: a plain Python line-splitting parser fed the same chunks.
Goal: >= 500 MB/s.

The build directory comes from QV_BUILD_DIR (default "build").
"""

import json
import random
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from benchlib import build_dir, split_lengths

TARGET_BYTES = 8_000_000
MAX_CHUNK = 1024


WORDS = ["The", " quarterly", " report", " shows", " revenue", " of", " $4.2", "M", ",", " up", " 12",
         "%", " über", " 東京", " naïve", "\\n", " \\\"quoted\\\"", " and", " a", " caveat", "."]


def openai_stream(rng: random.Random, eol: str) -> str:
    head = ('{"id":"chatcmpl-9x8y7z6w","object":"chat.completion.chunk","created":1718000000,'
            '"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_3aa7262c27","choices":[{"index":0,"delta":')
    out = [f"data: {head}{{\"role\":\"assistant\",\"content\":\"\"}},\"logprobs\":null,\"finish_reason\":null}}]}}{eol}{eol}"]
    for _ in range(rng.randint(20, 120)):
        word = rng.choice(WORDS)
        out.append(f"data: {head}{{\"content\":\"{word}\"}},\"logprobs\":null,\"finish_reason\":null}}]}}{eol}{eol}")
        if rng.random() < 0.02:
            out.append(f": keep-alive{eol}{eol}")
    out.append(f"data: {head}{{}},\"logprobs\":null,\"finish_reason\":\"stop\"}}]}}{eol}{eol}")
    out.append(f"data: [DONE]{eol}{eol}")
    return "".join(out)


def anthropic_stream(rng: random.Random, eol: str) -> str:
    out = [f"event: message_start{eol}data: {{\"type\":\"message_start\",\"message\":{{\"id\":\"msg_01\",\"type\":"
           f"\"message\",\"role\":\"assistant\",\"model\":\"claude-3-5-sonnet-20241022\",\"content\":[],"
           f"\"usage\":{{\"input_tokens\":25,\"output_tokens\":1}}}}}}{eol}{eol}"]
    for _ in range(rng.randint(20, 120)):
        word = rng.choice(WORDS)
        out.append(f"event: content_block_delta{eol}data: {{\"type\":\"content_block_delta\",\"index\":0,"
                   f"\"delta\":{{\"type\":\"text_delta\",\"text\":\"{word}\"}}}}{eol}{eol}")
        if rng.random() < 0.02:
            out.append(f"event: ping{eol}data: {{\"type\": \"ping\"}}{eol}{eol}")
    out.append(f"event: message_stop{eol}data: {{\"type\":\"message_stop\"}}{eol}{eol}")
    return "".join(out)


def make_stream(seed: int = 11) -> bytes:
    rng = random.Random(seed)
    parts, size = [], 0
    while size < TARGET_BYTES:
        eol = "\r\n" if rng.random() < 0.1 else "\n"
        s = (openai_stream if rng.random() < 0.5 else anthropic_stream)(rng, eol).encode()
        parts.append(s)
        size += len(s)
    return b"".join(parts)


def split(data: bytes, seed: int = 5) -> list:
    return split_lengths(data, MAX_CHUNK, seed)


class LineSplitParser:
    """A plain SSE parser: split on LF, strip CR, dispatch on a blank line."""

    def __init__(self):
        self.buf = b""
        self.data = []
        self.event = ""

    def feed(self, chunk: bytes) -> list:
        self.buf += chunk
        lines = self.buf.split(b"\n")
        self.buf = lines.pop()
        out = []
        for line in lines:
            if line.endswith(b"\r"):
                line = line[:-1]
            if not line:
                if self.data:
                    out.append((self.event or "message", "\n".join(self.data)))
                self.data, self.event = [], ""
                continue
            if line[0] == 58:  # ':'
                continue
            name, _, value = line.partition(b":")
            if value.startswith(b" "):
                value = value[1:]
            if name == b"data":
                self.data.append(value.decode())
            elif name == b"event":
                self.event = value.decode()
        return out


def main() -> None:
    build = build_dir()
    print(f"build dir: {build}")
    exe = build / "bench" / "bench_sse"
    if not exe.exists():
        print(f"{exe} missing; build target bench_sse")
        sys.exit(1)
    data = make_stream()
    lengths = split(data)
    with tempfile.TemporaryDirectory() as tmp:
        stream_path, len_path = Path(tmp) / "stream.sse", Path(tmp) / "lengths.u32"
        stream_path.write_bytes(data)
        len_path.write_bytes(struct.pack(f"<{len(lengths)}I", *lengths))
        out = subprocess.run([str(exe), str(stream_path), str(len_path)], capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        print(f"bench_sse failed: {out.stderr.strip()}")
        sys.exit(1)
    native = json.loads(out.stdout.strip().splitlines()[-1])

    chunks, pos = [], 0
    for n in lengths:
        chunks.append(data[pos:pos + n])
        pos += n
    best, events = float("inf"), 0
    for _ in range(3):
        p = LineSplitParser()
        t0 = time.perf_counter()
        events = sum(len(p.feed(c)) for c in chunks)
        best = min(best, time.perf_counter() - t0)
    ref = len(data) / 1e6 / best

    ours = native["mbps"]
    same = "same" if events == native["events"] else f"DIFFERENT (reference {events})"
    print(f"{len(data) / 1e6:.1f} MB stream, {len(chunks)} chunks of 1-{MAX_CHUNK} B, "
          f"{native['events']} events ({same})")
    print(f"  SseParser::feed (ours)          {ours:8.1f} MB/s")
    print(f"  Python line-split parser [ref]  {ref:8.1f} MB/s")
    print(f"  ratio {ours / ref:.1f}x   goal >= 500 MB/s: {'MET' if ours >= 500 else 'MISSED'}")


if __name__ == "__main__":
    main()
