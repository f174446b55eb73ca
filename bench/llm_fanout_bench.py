"""Bounded LLM fan-outs: rerank_concurrent over 200 (query, candidates) pairs
and evaluate_generation over 100 cases (two judge calls each), against fakes
that answer every request after a fixed 20 ms, with max_concurrency 8. The
reference is a Python ThreadPoolExecutor(8) making the same requests over
http.client (one kept-alive connection per worker thread).
Goals: each within 1.1x of calls x 20 ms / 8, and no slower than the pool.
The fake's real per-request time (20 ms plus its own work, measured one
request at a time) is printed beside it, with the ratio against that.

Also the per-call overhead of HydeRetriever and MultiQueryRetriever over an
instant chat fake, beside the Bm25Index base searched alone (microseconds).

The fakes run in a child process, so they never compete with the measured
side for the interpreter lock. QV_BUILD_DIR picks the build.
"""

import http.client
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import urlsplit

from benchlib import ROOT, build_dir, verdict

sys.path.insert(0, str(build_dir() / "python"))
sys.path.insert(0, str(ROOT / "tests"))

from quorvane import providers as P  # noqa: E402
from quorvane import retrieval as R  # noqa: E402
from fakes import cohere_fake, openai_fake  # noqa: E402

LATENCY = 0.020
LIMIT = 8
PAIRS = 200
CASES = 100


def start_fake(routes):
    script = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    json.dump({"routes": routes}, script)
    script.close()
    proc = subprocess.Popen([sys.executable, str(ROOT / "tests/fakes/fake_http.py"), "--script", script.name],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline().split()[1])
    return proc, f"http://127.0.0.1:{port}"


def pool_requests(base, path, bodies, headers):
    """The reference: the same POSTs through a bounded thread pool."""
    local = threading.local()
    host = urlsplit(base).netloc

    def send(body):
        conn = getattr(local, "conn", None)
        if conn is None:
            conn = local.conn = http.client.HTTPConnection(host, timeout=30)
        conn.request("POST", path, body=json.dumps(body), headers=headers)
        reply = conn.getresponse()
        data = json.loads(reply.read())
        assert reply.status == 200
        return data

    with ThreadPoolExecutor(LIMIT) as pool:
        return list(pool.map(send, bodies))


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def round_trip(base, path, body, headers, n=20):
    """The fake's real per-request time, one request at a time."""
    conn = http.client.HTTPConnection(urlsplit(base).netloc, timeout=30)
    t0 = time.perf_counter()
    for _ in range(n):
        conn.request("POST", path, body=json.dumps(body), headers=headers)
        conn.getresponse().read()
    conn.close()
    return (time.perf_counter() - t0) / n


def report(name, ours, ref, calls, rtt):
    ideal = calls * LATENCY / LIMIT
    measured = calls * rtt / LIMIT
    print(f"{name}: ours {ours * 1e3:.1f} ms, pool {ref * 1e3:.1f} ms, ideal {ideal * 1e3:.1f} ms "
          f"(with the fake's measured {rtt * 1e3:.2f} ms per request: {measured * 1e3:.1f} ms)")
    print(f"  ours/ideal {ours / ideal:.3f} -> {verdict(ours <= 1.1 * ideal)}; "
          f"ours/measured ideal {ours / measured:.3f} -> {verdict(ours <= 1.1 * measured)}; "
          f"pool/ours {ref / ours:.2f}x -> {verdict(ours <= ref)}")


def rerank_bench():
    docs = [{"content": f"candidate {i}", "id": str(i)} for i in range(10)]
    proc, base = start_fake([{"method": "POST", "path": "/v2/rerank", "delay_head": LATENCY,
                              **cohere_fake.rerank([[i, 1.0 - i / 10] for i in range(10)])}])
    try:
        reranker = R.CohereReranker("sk-bench", base_url=base)
        pairs = [(f"query {i}", docs) for i in range(PAIRS)]
        R.rerank_concurrent(reranker, pairs[:LIMIT], top_k=5, max_concurrency=LIMIT)  # warm the connections
        ours, out = timed(lambda: R.rerank_concurrent(reranker, pairs, top_k=5, max_concurrency=LIMIT))
        assert all(isinstance(o, list) and len(o) == 10 for o in out)
        bodies = [{"model": "rerank-english-v3.0", "query": q, "documents": [d["content"] for d in docs],
                   "top_n": 5, "return_documents": False} for q, _ in pairs]
        headers = {"Authorization": "Bearer sk-bench", "Content-Type": "application/json"}
        ref, _ = timed(lambda: pool_requests(base, "/v2/rerank", bodies, headers))
        rtt = round_trip(base, "/v2/rerank", bodies[0], headers)
        report(f"rerank_concurrent ({PAIRS} pairs)", ours, ref, PAIRS, rtt)
    finally:
        proc.stdin.close()
        proc.wait(10)


def judge_bench():
    proc, base = start_fake([{"method": "POST", "path": "/v1/chat/completions", "delay_head": LATENCY,
                              **openai_fake.chat_completion(content="1")}])
    try:
        judge = P.OpenAIChat("sk-bench", "gpt-judge", base_url=base + "/v1")
        cases = [{"query": f"q{i}", "answer": f"answer {i}", "contexts": [f"context {i}"]} for i in range(CASES)]
        R.evaluate_generation(judge, cases[:LIMIT], max_concurrency=LIMIT)
        ours, rep = timed(lambda: R.evaluate_generation(judge, cases, max_concurrency=LIMIT))
        assert rep["faithfulness_macro"] == 1.0
        system = ("You are a strict evaluator. Reply with exactly one digit: 1 if the criterion is met, 0 if it is "
                  "not. No explanation. No punctuation.")

        def case_calls(c):
            # Each case asks its two questions one after the other, as ours does.
            for user in (f"CONTEXTS:\n[1] {c['contexts'][0]}\n\nANSWER:\n{c['answer']}",
                         f"QUERY:\n{c['query']}\n\nANSWER:\n{c['answer']}"):
                yield {"model": "gpt-judge", "messages": [{"role": "system", "content": system},
                                                          {"role": "user", "content": user}],
                       "temperature": 0.0, "max_tokens": 8, "stream": False}

        host = urlsplit(base).netloc
        local = threading.local()

        def one_case(c):
            conn = getattr(local, "conn", None)
            if conn is None:
                conn = local.conn = http.client.HTTPConnection(host, timeout=30)
            for body in case_calls(c):
                conn.request("POST", "/v1/chat/completions", body=json.dumps(body),
                             headers={"Authorization": "Bearer sk-bench", "Content-Type": "application/json"})
                json.loads(conn.getresponse().read())

        def pool():
            with ThreadPoolExecutor(LIMIT) as ex:
                list(ex.map(one_case, cases))

        ref, _ = timed(pool)
        rtt = round_trip(base, "/v1/chat/completions", next(case_calls(cases[0])),
                         {"Authorization": "Bearer sk-bench", "Content-Type": "application/json"})
        report(f"evaluate_generation ({CASES} cases, {2 * CASES} judge calls)", ours, ref, 2 * CASES, rtt)
    finally:
        proc.stdin.close()
        proc.wait(10)


def overhead_bench():
    proc, base = start_fake([{"method": "POST", "path": "/v1/chat/completions",
                              **openai_fake.chat_completion(content="alpha beta\ngamma")}])
    try:
        llm = P.OpenAIChat("sk-bench", "gpt", base_url=base + "/v1")
        index = R.Bm25Index()
        index.add([{"content": f"alpha beta gamma doc {i}"} for i in range(200)])
        hyde = R.HydeRetriever(index, llm)
        mq = R.MultiQueryRetriever(index, llm)
        chat_only = lambda: llm.invoke([{"role": "user", "content": "q"}], max_tokens=8)  # noqa: E731

        def per_call(fn, n=300):
            fn()
            t0 = time.perf_counter()
            for _ in range(n):
                fn()
            return (time.perf_counter() - t0) / n * 1e6

        base_us = per_call(lambda: index.search("alpha", 4))
        chat_us = per_call(chat_only)
        hyde_us = per_call(lambda: hyde.retrieve("alpha", 4))
        mq_us = per_call(lambda: mq.retrieve("alpha", 4))
        print(f"per call: base alone {base_us:.1f} us, one chat call {chat_us:.1f} us, "
              f"HyDE {hyde_us:.1f} us, multi-query {mq_us:.1f} us")
        print(f"  overhead beyond chat + base searches: HyDE {hyde_us - chat_us - 2 * base_us:.1f} us, "
              f"multi-query {mq_us - chat_us - 3 * base_us:.1f} us (3 branches in parallel)")
    finally:
        proc.stdin.close()
        proc.wait(10)


if __name__ == "__main__":
    rerank_bench()
    judge_bench()
    overhead_bench()
