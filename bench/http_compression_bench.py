"""Compressed replies: one embeddings reply of 1,000 vectors of 1,536 floats
through OpenAIEmbeddings.embed_documents, the fake sending it as it is
(identity: what every reply was before requests offered codings, and what a
server that compresses nothing still sends) and in each coding the client
offers (gzip, deflate, br, zstd; br and zstd when the brotli / zstandard
packages are there to make them). Bodies are encoded once beforehand, so
only the client's work is timed. Reference: requests.post and json.loads,
in each coding its urllib3 decodes. Bytes on the wire are the reply body's; time is the best round
on loopback, where decoding costs and bandwidth is free, so the column "at
100 Mbit/s" adds the body's own transfer time on such a link.
Goals: a coded reply at most half the identity bytes, and ours not slower
than the reference in any coding.

QV_BUILD_DIR: the build (default "build"); QV_MAIN_BUILD_DIR, when given,
adds the identity figure of another build (main's, before this change).
"""

import json
import os
import random
import struct
import subprocess
import sys

from benchlib import ROOT, best_round, build_dir, verdict

VECTORS = 1000
DIMS = 1536
LINK_BITS_PER_S = 100e6


def codings() -> list:
    out = ["identity", "gzip", "deflate"]
    for coding, module in (("br", "brotli"), ("zstd", "zstandard")):
        try:
            __import__(module)
            out.append(coding)
        except ImportError:
            pass
    return out


def reply_body() -> bytes:
    rng = random.Random(1536)
    data = [{"object": "embedding", "index": i,
             "embedding": [struct.unpack("f", struct.pack("f", rng.uniform(-0.1, 0.1)))[0] for _ in range(DIMS)]}
            for i in range(VECTORS)]
    return json.dumps({"object": "list", "data": data, "model": "m",
                       "usage": {"prompt_tokens": VECTORS, "total_tokens": VECTORS}}).encode()


def serve() -> int:
    sys.path.insert(0, str(ROOT / "tests"))
    from fakes.fake_http import FakeServer, Reply, encode

    plain = reply_body()
    srv = FakeServer()
    sizes = {}
    for coding in codings():
        body = plain if coding == "identity" else encode(coding, plain)
        sizes[coding] = len(body)
        headers = {"content-type": "application/json"}
        if coding != "identity":
            headers["content-encoding"] = coding
        srv.route("POST", f"/{coding}/v1/embeddings", Reply(body=body, headers=headers))
    sys.stdout.write(f"PORT {srv.port} {json.dumps(sizes)}\n")
    sys.stdout.flush()
    while sys.stdin.read(1):
        pass
    srv.close()
    return 0


def run_ours(port: int, coding: str, build: str) -> dict:
    sys.path.insert(0, str(os.path.join(build, "python")))
    from quorvane.embeddings import OpenAIEmbeddings

    emb = OpenAIEmbeddings("sk-bench", "m", DIMS, base_url=f"http://127.0.0.1:{port}/{coding}/v1")
    items = [f"t{i}" for i in range(VECTORS)]
    rows = []
    seconds = best_round(lambda: rows.append(len(emb.embed_documents(items))), min_seconds=1.0)
    return {"seconds": seconds, "rows": rows[-1]}


def run_reference(port: int, coding: str) -> dict:
    import requests

    session = requests.Session()
    items = [f"t{i}" for i in range(VECTORS)]
    url = f"http://127.0.0.1:{port}/{coding}/v1/embeddings"
    rows = []

    def once():
        r = session.post(url, json={"input": items, "model": "m"}, headers={"authorization": "Bearer sk-bench"})
        r.raise_for_status()
        rows.append(len([d["embedding"] for d in json.loads(r.content)["data"]]))

    seconds = best_round(once, min_seconds=1.0)
    return {"seconds": seconds, "rows": rows[-1]}


def side(*args) -> dict:
    out = subprocess.run([sys.executable, __file__, *map(str, args)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> int:
    if len(sys.argv) > 1:
        if sys.argv[1] == "--serve":
            return serve()
        port, coding = int(sys.argv[2]), sys.argv[3]
        result = run_ours(port, coding, sys.argv[4]) if sys.argv[1] == "--ours" else run_reference(port, coding)
        print(json.dumps(result))
        return 0

    fake = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    try:
        _, port, sizes = fake.stdout.readline().split(" ", 2)
        sizes = json.loads(sizes)
        rows = []
        main_build = os.environ.get("QV_MAIN_BUILD_DIR")
        if main_build:
            rows.append(("main build", "identity", side("--ours", port, "identity", main_build)))
        from urllib3.util.request import ACCEPT_ENCODING
        theirs = {"identity", *(c.strip() for c in ACCEPT_ENCODING.split(","))}
        for coding in sizes:
            rows.append(("quorvane", coding, side("--ours", port, coding, build_dir())))
            if coding in theirs:  # what this urllib3 decodes
                rows.append(("requests", coding, side("--reference", port, coding)))
    finally:
        fake.stdin.close()
        fake.wait(10)

    print(f"embeddings reply of {VECTORS} vectors x {DIMS} floats, one request, best round on loopback")
    print(f"  {'client':<11} {'coding':<9} {'wire bytes':>12} {'ms':>9} {'ms at 100 Mbit/s':>17}")
    for who, coding, r in rows:
        assert r["rows"] == VECTORS, (who, coding, r)
        link_ms = r["seconds"] * 1e3 + sizes[coding] * 8 / LINK_BITS_PER_S * 1e3
        print(f"  {who:<11} {coding:<9} {sizes[coding]:>12,} {r['seconds'] * 1e3:>9.1f} {link_ms:>17.1f}")
    small = all(sizes[c] * 2 <= sizes["identity"] for c in sizes if c != "identity")
    print(f"  every coding at most half the identity bytes: {verdict(small)}")
    ours = {c: r["seconds"] for who, c, r in rows if who == "quorvane"}
    ref = {c: r["seconds"] for who, c, r in rows if who == "requests"}
    for c in ours:
        if c not in ref:
            print(f"  {c}: no reference (this urllib3 does not decode it)")
            continue
        print(f"  {c}: ours {ref[c] / ours[c]:.2f}x the reference's speed (goal >= 1x): {verdict(ours[c] <= ref[c])}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
