"""Chunked concurrent embedding: 100,000 texts through
quorvane.embeddings.embed_documents_concurrent(OpenAIEmbeddings, texts, 1024, 8)
against a local fake that answers each chunk with one pre-serialised body of
384-float rows. Reference: aiohttp with an asyncio.Semaphore(8) posting the
same chunks and json.loads of each reply into lists, joined in order.
Both sides run in their own process against the same fake process; the
vectors are compared by digest.
Goals: >= 1.5x the reference's texts/s, identical vectors in order, peak
memory (VmHWM) not above the reference's.

The build directory comes from QV_BUILD_DIR (default "build");
QV_BENCH_TEXTS changes the number of texts.
"""

import array
import asyncio
import hashlib
import json
import os
import random
import struct
import subprocess
import sys
import time

from benchlib import ROOT, build_dir, verdict

TEXTS = int(os.environ.get("QV_BENCH_TEXTS", "100000"))
CHUNK = 1024
CONCURRENCY = 8
DIMS = 384


def texts():
    return [f"document {i} about topic {i % 97}" for i in range(TEXTS)]


def peak_rss_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def digest(rows) -> str:
    h = hashlib.sha256()
    for row in rows:
        h.update(array.array("d", row).tobytes())
    return h.hexdigest()


# -- the fake service --------------------------------------------------------------

def serve() -> int:
    sys.path.insert(0, str(ROOT / "tests"))
    from fakes.fake_http import FakeServer, Reply

    rng = random.Random(384)
    # Values exactly representable in 32 bits, written in full, so both sides
    # read the same numbers.
    row = [struct.unpack("f", struct.pack("f", rng.uniform(-1, 1)))[0] for _ in range(DIMS)]
    bodies = {}

    def body_for(n: int) -> bytes:
        if n not in bodies:
            data = [{"object": "embedding", "index": i, "embedding": row} for i in range(n)]
            bodies[n] = json.dumps({"object": "list", "data": data, "model": "m",
                                    "usage": {"prompt_tokens": n, "total_tokens": n}}).encode()
        return bodies[n]

    srv = FakeServer()
    srv.route("POST", "/v1/embeddings",
              handler=lambda req: Reply(body=body_for(len(req.json()["input"])),
                                        headers={"content-type": "application/json"}))
    sys.stdout.write(f"PORT {srv.port}\n")
    sys.stdout.flush()
    while sys.stdin.read(1):
        pass
    srv.close()
    return 0


# -- the two sides ------------------------------------------------------------------

def run_ours(port: int) -> dict:
    sys.path.insert(0, str(build_dir() / "python"))
    from quorvane.embeddings import OpenAIEmbeddings, embed_documents_concurrent

    items = texts()
    emb = OpenAIEmbeddings("sk-bench", "m", DIMS, base_url=f"http://127.0.0.1:{port}/v1")
    t0 = time.perf_counter()
    rows = embed_documents_concurrent(emb, items, CHUNK, CONCURRENCY)
    elapsed = time.perf_counter() - t0
    return {"seconds": elapsed, "rows": len(rows), "digest": digest(rows), "rss": peak_rss_kib()}


def run_reference(port: int) -> dict:
    import aiohttp

    items = texts()
    url = f"http://127.0.0.1:{port}/v1/embeddings"

    async def main():
        sem = asyncio.Semaphore(CONCURRENCY)
        async with aiohttp.ClientSession(headers={"authorization": "Bearer sk-bench"}) as session:
            async def one(chunk):
                async with sem:
                    async with session.post(url, json={"input": chunk, "model": "m"}) as resp:
                        resp.raise_for_status()
                        reply = json.loads(await resp.read())
                return [d["embedding"] for d in reply["data"]]

            parts = await asyncio.gather(*(one(items[i:i + CHUNK]) for i in range(0, len(items), CHUNK)))
        return [row for part in parts for row in part]

    t0 = time.perf_counter()
    rows = asyncio.run(main())
    elapsed = time.perf_counter() - t0
    return {"seconds": elapsed, "rows": len(rows), "digest": digest(rows), "rss": peak_rss_kib()}


def side(name: str, port: int) -> dict:
    out = subprocess.run([sys.executable, __file__, name, str(port)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> int:
    if len(sys.argv) > 1:
        if sys.argv[1] == "--serve":
            return serve()
        result = run_ours(int(sys.argv[2])) if sys.argv[1] == "--ours" else run_reference(int(sys.argv[2]))
        print(json.dumps(result))
        return 0

    fake = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    try:
        port = int(fake.stdout.readline().split()[1])
        side("--ours", port)  # warm-up: the fake builds its bodies, both sides' files are cached
        ours = side("--ours", port)
        ref = side("--reference", port)
    finally:
        fake.stdin.close()
        fake.wait(10)

    ours_rate = TEXTS / ours["seconds"]
    ref_rate = TEXTS / ref["seconds"]
    same = ours["digest"] == ref["digest"] and ours["rows"] == ref["rows"] == TEXTS
    print(f"embed_documents_concurrent, {TEXTS} texts, chunk {CHUNK}, concurrency {CONCURRENCY}, {DIMS} floats")
    print(f"  quorvane           {ours_rate:12,.0f} texts/s   peak {ours['rss'] / 1024:8.1f} MiB")
    print(f"  aiohttp+json.loads {ref_rate:12,.0f} texts/s   peak {ref['rss'] / 1024:8.1f} MiB")
    ratio = ours_rate / ref_rate
    print(f"  speed ratio {ratio:.2f}x (goal >= 1.5x): {verdict(ratio >= 1.5)}")
    print(f"  identical vectors in order: {verdict(same)}")
    print(f"  peak memory not above the reference: {verdict(ours['rss'] <= ref['rss'])}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
