"""Remote loaders beside their Python references, in the same run, against
one pre-rendered in-memory server in a child process (so it never competes
with the client for the interpreter lock).

(a) A 50,000-URL sitemap and 500 of its pages: SitemapLoader(max_urls=500)
    beside requests + lxml doing the same (fetch, parse the <loc>s, fetch
    the first 500 pages); goal >= 2x.
(b) 1,000 small objects of an S3 bucket: S3Loader beside the boto3
    ListObjectsV2 paginator + get_object; goal >= 3x.

The build directory comes from QV_BUILD_DIR (default "build").
"""

import json
import os
import subprocess
import sys
import tempfile
import time

from benchlib import build_dir, verdict

BUILD = build_dir()
sys.path.insert(0, str(BUILD / "python"))

from quorvane.loaders import S3Loader, SitemapLoader  # noqa: E402

# Answers GET <path> from a table of pre-rendered replies (the query is
# ignored; "{BASE}" in a body becomes the server's own base URL), HTTP/1.1
# keep-alive; prints PORT <n> and runs until stdin closes.
SERVER = r'''
import asyncio, json, sys, threading
table = {}
heads = {}
def reply(path):
    body = table.get(path)
    status = b"200 OK" if body is not None else b"404 Not Found"
    body = body if body is not None else b"missing"
    ctype = b"application/xml" if path.endswith(".xml") or "/" not in path[1:] else b"text/html"
    return b"HTTP/1.1 " + status + b"\r\nContent-Type: " + ctype + b"\r\nContent-Length: " + \
        str(len(body)).encode() + b"\r\n\r\n" + body
async def serve(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            target = head.split(b" ", 2)[1].decode()
            path = target.split("?", 1)[0]
            out = heads.get(path)
            if out is None:
                out = heads[path] = reply(path)
            writer.write(out)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError):  # client gone or shutdown
        pass
    finally:
        writer.close()
async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=1024)
    base = "http://127.0.0.1:%d" % server.sockets[0].getsockname()[1]
    for k, v in json.load(open(sys.argv[1])).items():
        table[k] = v.replace("{BASE}", base).encode()
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    threading.Thread(target=lambda: (sys.stdin.read(), loop.call_soon_threadsafe(stop.set)), daemon=True).start()
    await stop.wait()
asyncio.run(main())
'''


class Server:
    def __init__(self, table):
        self._file = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
        json.dump(table, self._file)
        self._file.close()
        self._proc = subprocess.Popen([sys.executable, "-c", SERVER, self._file.name], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        line = self._proc.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError("bench server did not start")
        self.base = f"http://127.0.0.1:{int(line.split()[1])}"

    def close(self):
        self._proc.stdin.close()
        self._proc.wait(timeout=10)
        os.unlink(self._file.name)


def best_of(fn, rounds=3):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result


def bench_sitemap():
    import requests
    from lxml import etree

    page = "<html><head><title>t</title></head><body>" + "<p>lorem ipsum dolor sit amet</p>" * 60 + "</body></html>"
    sitemap = ('<?xml version="1.0" encoding="UTF-8"?>\n<urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9">'
               + "".join(f"<url><loc>{{BASE}}/p/{i}</loc><lastmod>2024-01-01</lastmod></url>" for i in range(50_000))
               + "</urlset>")
    table = {"/sitemap.xml": sitemap}
    for i in range(500):
        table[f"/p/{i}"] = page
    srv = Server(table)
    try:
        return run_sitemap(srv, requests, etree)
    finally:
        srv.close()


def run_sitemap(srv, requests, etree):
    sm_url = srv.base + "/sitemap.xml"
    loader = SitemapLoader(sm_url, max_urls=500)
    ns = {"s": "http://www.sitemaps.org/schemas/sitemap/0.9"}

    def ours():
        return loader.load()

    def reference():
        root = etree.fromstring(requests.get(sm_url, timeout=30).content)
        locs = [e.text.strip() for e in root.iterfind(".//s:loc", ns)]
        docs = []
        for u in locs[:500]:
            r = requests.get(u, timeout=30)
            docs.append({"content": r.text, "id": u, "metadata": {"source": u, "status_code": str(r.status_code)}})
        return docs

    t_ours, docs = best_of(ours)
    t_ref, ref_docs = best_of(reference)
    assert len(docs) == len(ref_docs) == 500 and docs[0]["content"] == ref_docs[0]["content"]
    return t_ours, t_ref


def bench_s3():
    import boto3
    from botocore.config import Config

    keys = [f"docs/obj-{i:04d}.txt" for i in range(1000)]
    body = "small object text " * 8
    contents = "".join(
        f"<Contents><Key>{k}</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified>"
        f"<ETag>&quot;0123456789abcdef0123456789abcdef&quot;</ETag><Size>{len(body)}</Size>"
        f"<StorageClass>STANDARD</StorageClass></Contents>" for k in keys)
    listing = ('<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
               f"<Name>bench</Name><Prefix></Prefix><KeyCount>{len(keys)}</KeyCount><MaxKeys>1000</MaxKeys>"
               f"<IsTruncated>false</IsTruncated>{contents}</ListBucketResult>")
    table = {"/bench": listing}
    for k in keys:
        table[f"/bench/{k}"] = body
    srv = Server(table)
    try:
        loader = S3Loader("AKIDEXAMPLE", "secret", "us-east-1", "bench", base_url=srv.base, max_files=1000)
        client = boto3.client("s3", endpoint_url=srv.base, region_name="us-east-1", aws_access_key_id="AKIDEXAMPLE",
                              aws_secret_access_key="secret",
                              config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))

        def reference():
            docs = []
            for page in client.get_paginator("list_objects_v2").paginate(Bucket="bench"):
                for obj in page.get("Contents", []):
                    data = client.get_object(Bucket="bench", Key=obj["Key"])["Body"].read().decode("utf-8")
                    docs.append({"content": data, "id": f"s3://bench/{obj['Key']}"})
            return docs

        t_ours, docs = best_of(loader.load)
        t_ref, ref_docs = best_of(reference)
        assert len(docs) == len(ref_docs) == 1000 and docs[0]["content"] == ref_docs[0]["content"]
        return t_ours, t_ref
    finally:
        srv.close()


def main():
    t_ours, t_ref = bench_sitemap()
    ratio = t_ref / t_ours
    print(f"(a) sitemap 50k URLs + 500 pages: SitemapLoader {t_ours * 1000:.0f} ms, requests+lxml "
          f"{t_ref * 1000:.0f} ms -> {ratio:.1f}x (goal >= 2x: {verdict(ratio >= 2)})")
    t_ours, t_ref = bench_s3()
    ratio = t_ref / t_ours
    print(f"(b) S3 1,000 objects: S3Loader {t_ours * 1000:.0f} ms, boto3 {t_ref * 1000:.0f} ms -> {ratio:.1f}x "
          f"(goal >= 3x: {verdict(ratio >= 3)})")


if __name__ == "__main__":
    main()
