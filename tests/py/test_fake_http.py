"""The fake HTTP server itself: routing, reply kinds and request records."""

import http.client
import json
import os
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

from fakes.fake_http import FakeServer, Reply


def fetch(srv, method, path, body=None, headers=None, timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=timeout)
    conn.request(method, path, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp, data


def test_routes_queue_replies_and_record_requests():
    with FakeServer() as srv:
        srv.route("POST", "/v1/x", status=429, body="slow down")
        srv.route("POST", "/v1/x", json={"ok": True})
        results = [fetch(srv, "POST", "/v1/x?a=1&a=2", body=b"{}", headers={"Authorization": "Bearer k"})
                   for _ in range(3)]
        assert [r.status for r, _ in results] == [429, 200, 200]
        assert json.loads(results[2][1]) == {"ok": True}
        reqs = srv.requests
        assert len(reqs) == 3
        assert reqs[0].query == [("a", "1"), ("a", "2")]
        assert reqs[0].headers["authorization"] == "Bearer k"
        assert reqs[0].json() == {}
        # The server marks a request completed just after its last byte went out.
        for _ in range(200):
            if all(r.completed for r in reqs):
                break
            time.sleep(0.01)
        assert all(r.completed for r in reqs)
        assert fetch(srv, "GET", "/nowhere")[0].status == 404


def test_handler_sse_and_chunks():
    with FakeServer() as srv:
        srv.route("POST", "/echo", handler=lambda req: Reply(json={"got": req.json()}))
        srv.route("GET", "/sse", sse=["a", {"event": "e", "data": "b\nc", "id": "1"}, b": raw\n\n"])
        srv.route("GET", "/chunks", chunks=[b"ab", 0.01, "cd"])
        assert json.loads(fetch(srv, "POST", "/echo", body=b'{"x":1}')[1]) == {"got": {"x": 1}}
        resp, data = fetch(srv, "GET", "/sse")
        assert resp.getheader("Content-Type") == "text/event-stream"
        assert data == b"data: a\n\nevent: e\nid: 1\ndata: b\ndata: c\n\n: raw\n\n"
        assert fetch(srv, "GET", "/chunks")[1] == b"abcd"


@pytest.mark.parametrize("fields", [{"body": "late"}, {"sse": ["late"]}, {"chunks": ["la", "te"]}],
                         ids=["body", "sse", "chunks"])
def test_a_held_reply_sends_its_head_and_waits_for_the_event(fields):
    gate = threading.Event()
    with FakeServer() as srv:
        srv.route("GET", "/held", hold=gate, **fields)
        conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
        conn.request("GET", "/held")
        resp = conn.getresponse()  # the head is out although the event is not set
        assert resp.status == 200 and srv.requests[0].completed is None
        gate.set()
        assert b"late" in resp.read()
        conn.close()


def test_abrupt_close_is_seen_by_the_client():
    with FakeServer() as srv:
        srv.route("GET", "/cut", body="x" * 100, abort_after=10)
        with pytest.raises(http.client.IncompleteRead):
            fetch(srv, "GET", "/cut")


def test_child_process_mode(tmp_path):
    script = tmp_path / "routes.json"
    script.write_text(json.dumps({"routes": [{"method": "GET", "path": "/a", "json": [1]}]}))
    exe = os.path.join(os.path.dirname(__file__), "..", "fakes", "fake_http.py")
    proc = subprocess.Popen([sys.executable, exe, "--script", str(script)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline().split()[1])
        base = f"http://127.0.0.1:{port}"
        assert json.loads(urllib.request.urlopen(base + "/a", timeout=10).read()) == [1]
        recs = json.loads(urllib.request.urlopen(base + "/__fake/requests", timeout=10).read())
        assert [r["path"] for r in recs] == ["/a"]
    finally:
        proc.stdin.close()
        proc.wait(timeout=10)


def test_servers_sharing_a_port_answer_every_connection_between_them():
    with FakeServer(reuse_port=True) as first, FakeServer(port=first.port, reuse_port=True) as second:
        for srv in (first, second):
            srv.route("POST", "/v1/x", json={"ok": True})
        answers = [fetch(first, "POST", "/v1/x", body=b"{}") for _ in range(40)]
        assert [(r.status, json.loads(d)) for r, d in answers] == [(200, {"ok": True})] * 40
        assert len(first.requests) + len(second.requests) == 40


def test_a_taken_port_is_refused_without_reuse_port():
    with FakeServer(reuse_port=True) as first:
        with pytest.raises(OSError):
            FakeServer(port=first.port)
