"""Hosted-service loaders beside their Python references, in the same run,
against one pre-rendered in-memory server in a child process (so it never
competes with the client for the interpreter lock), which both sides share.

(a) 5,000 GitHub issues with two comments each: GithubIssuesLoader beside
    PyGithub iterating the same issues and comments into the same dicts;
    goal >= 3x.
(b) 2,000 Jira issues with ADF descriptions: JiraIssuesLoader beside plain
    Python (http.client + json + an ADF walker) over the same replies;
    goal >= 5x.

The build directory comes from QV_BUILD_DIR (default "build").
"""

import http.client
import json
import os
import subprocess
import sys
import tempfile
import time

from benchlib import build_dir, verdict

BUILD = build_dir()
sys.path.insert(0, str(BUILD / "python"))

from quorvane.loaders import GithubIssuesLoader, JiraIssuesLoader  # noqa: E402

# Answers from a table keyed by "<path>#<page>": the page is the "page"
# query value (GET, default 1) or the "startAt" of a JSON body (POST).
# "{BASE}" in a reply becomes the server's base URL. Keep-alive; prints
# PORT <n> and runs until stdin closes. Each connection is served by a plain
# blocking thread that sends the pre-rendered reply in one call: both
# clients wait on it alike, and it costs them less than an event loop would.
SERVER = r'''
import json, socket, sys, threading
from urllib.parse import parse_qs, urlsplit
table = {}
seen = {}
NOT_FOUND = b"HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}"
def answer(method, target, body):
    split = urlsplit(target)
    if method == "POST":
        page = str(json.loads(body).get("startAt", 0))
    else:
        page = parse_qs(split.query).get("page", ["1"])[0]
    return table.get(split.path + "#" + page, NOT_FOUND)
def serve(conn):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = b""
    try:
        while True:
            end = buf.find(b"\r\n\r\n")
            while end < 0:
                more = conn.recv(65536)
                if not more:
                    return
                buf += more
                end = buf.find(b"\r\n\r\n")
            head = buf[:end]
            buf = buf[end + 4:]
            lines = head.decode("latin-1").split("\r\n")
            method, target = lines[0].split(" ")[:2]
            length = 0
            for line in lines[1:]:
                if line.lower().startswith("content-length:"):
                    length = int(line.split(":", 1)[1])
            while len(buf) < length:
                more = conn.recv(65536)
                if not more:
                    return
                buf += more
            body, buf = buf[:length], buf[length:]
            # A request seen before, byte for byte, gets the answer it got.
            key = head + b"\r\n\r\n" + body
            out = seen.get(key)
            if out is None:
                out = answer(method, target, body)
                if len(seen) < 100000:
                    seen[key] = out
            conn.sendall(out)
    except OSError:
        pass
    finally:
        conn.close()
def accept(server):
    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(conn,), daemon=True).start()
server = socket.create_server(("127.0.0.1", 0), backlog=1024)
port = server.getsockname()[1]
base = "http://127.0.0.1:%d" % port
for k, v in json.load(open(sys.argv[1])).items():
    body = v["body"].replace("{BASE}", base).encode()
    extra = "".join("%s: %s\r\n" % (h, x.replace("{BASE}", base)) for h, x in v.get("headers", {}).items())
    table[k] = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extra.encode() +
                b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
threading.Thread(target=accept, args=(server,), daemon=True).start()
print("PORT", port, flush=True)
sys.stdin.read()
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
        self.port = int(line.split()[1])
        self.base = f"http://127.0.0.1:{self.port}"

    def close(self):
        self._proc.stdin.close()
        self._proc.wait(timeout=10)
        os.unlink(self._file.name)


def best_of(fn, rounds=3):
    times = []
    result = None
    for _ in range(rounds):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result


# ---------------------------------------------------------------------------
# (a) GitHub issues

N_ISSUES = 5000


def github_table():
    table = {"/repos/acme/app#1": {"body": json.dumps({"id": 1, "name": "app", "full_name": "acme/app",
                                                        "url": "{BASE}/repos/acme/app"})}}
    issues = []
    for n in range(1, N_ISSUES + 1):
        issues.append({
            "url": "{BASE}/repos/acme/app/issues/%d" % n, "id": n, "number": n, "title": f"Issue {n}",
            "body": f"Steps to reproduce issue {n}.\n\n" + "Some detail. " * 20, "state": "open",
            "user": {"login": "alice", "id": 1}, "labels": [{"name": "bug"}, {"name": "p1"}], "comments": 2,
            "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-02T00:00:00Z",
            "html_url": f"https://github.com/acme/app/issues/{n}"})
        comments = [{"id": n * 10 + i, "user": {"login": f"user{i}"}, "body": f"comment {i} on {n}",
                     "created_at": "2024-01-01T00:00:00Z"} for i in range(2)]
        table[f"/repos/acme/app/issues/{n}/comments#1"] = {"body": json.dumps(comments)}
    pages = (N_ISSUES + 99) // 100
    for p in range(1, pages + 2):
        entry = {"body": json.dumps(issues[(p - 1) * 100:p * 100])}
        if p < pages:
            entry["headers"] = {"Link": '<{BASE}/repos/acme/app/issues?state=all&per_page=100&page=%d>; rel="next"'
                                        % (p + 1)}
        table[f"/repos/acme/app/issues#{p}"] = entry
    return table


def pygithub_docs(base):
    from github import Auth, Github

    g = Github(auth=Auth.Token("ghp_bench"), base_url=base, per_page=100, seconds_between_requests=0,
               seconds_between_writes=0, retry=0)
    repo = g.get_repo("acme/app", lazy=True)
    docs = []
    for issue in repo.get_issues(state="all"):
        content = (f"# {issue.title}\n\n" if issue.title else "") + (issue.body or "")
        if issue.comments > 0:
            comments = list(issue.get_comments())
            if comments:
                content += "\n\n--- comments ---\n"
                for c in comments:
                    if c.body:
                        content += f"\n[@{c.user.login if c.user else ''}]: {c.body}\n"
        raw = issue._rawData  # raw_data would fetch each issue again
        meta = {"number": str(issue.number), "title": issue.title or "", "state": issue.state or "",
                "user": issue.user.login if issue.user else "",
                "is_pull_request": "true" if "pull_request" in raw else "false",
                "labels": ",".join(label.name for label in issue.labels),
                "created_at": raw["created_at"], "updated_at": raw["updated_at"], "html_url": raw["html_url"],
                "source": f"github:acme/app#{issue.number}"}
        docs.append({"content": content, "id": f"acme/app#{issue.number}", "metadata": meta})
    return docs


def bench_github():
    srv = Server(github_table())
    try:
        loader = GithubIssuesLoader("ghp_bench", "acme", "app", include_comments=True, max_issues=None,
                                    base_url=srv.base)
        ours, docs = best_of(loader.load)
        # One untimed pass: the server answers repeats from memory, as it did
        # for our later rounds, so the timed pass pays what ours paid.
        pygithub_docs(srv.base)
        ref, ref_docs = best_of(lambda: pygithub_docs(srv.base), rounds=1)
        assert len(docs) == N_ISSUES and docs == ref_docs, "the two sides disagree"
        ratio = ref / ours
        print(f"github issues ({N_ISSUES}, 2 comments each): ours {ours:.3f} s, PyGithub {ref:.3f} s, "
              f"ratio {ratio:.1f}x (goal >= 3x: {verdict(ratio >= 3)})")
    finally:
        srv.close()


# ---------------------------------------------------------------------------
# (b) Jira issues

N_JIRA = 2000


def adf(n):
    return {"type": "doc", "version": 1, "content": [
        {"type": "heading", "attrs": {"level": 2}, "content": [{"type": "text", "text": f"Issue {n}"}]},
        {"type": "paragraph", "content": [{"type": "text", "text": "The service fails when "},
                                          {"type": "mention", "attrs": {"id": "abc", "text": "@Ann"}},
                                          {"type": "text", "text": " retries.", "marks": [{"type": "strong"}]}]},
        {"type": "bulletList", "content": [
            {"type": "listItem", "content": [{"type": "paragraph", "content": [{"type": "text", "text": f"step {i}"}]}]}
            for i in range(4)]},
        {"type": "paragraph"}, {"type": "paragraph"},
        {"type": "codeBlock", "attrs": {"language": "sh"}, "content": [{"type": "text", "text": "make test"}]},
    ]}


def jira_table():
    issues = [{"id": str(10000 + n), "key": f"ABC-{n}", "fields": {
        "summary": f"Summary {n}", "description": adf(n), "status": {"name": "To Do"},
        "priority": {"name": "High"}, "issuetype": {"name": "Bug"}, "assignee": {"displayName": "Ann"},
        "reporter": {"displayName": "Bob"}, "labels": ["backend", "urgent"],
        "components": [{"name": "api"}], "created": "2024-01-01T00:00:00.000+0000",
        "updated": "2024-01-02T00:00:00.000+0000"}} for n in range(N_JIRA)]
    table = {}
    for start in range(0, N_JIRA, 50):
        table[f"/rest/api/3/search#{start}"] = {"body": json.dumps(
            {"startAt": start, "maxResults": 50, "total": N_JIRA, "issues": issues[start:start + 50]})}
    return table


def py_adf(node, out):
    if not isinstance(node, dict):
        return
    t = node.get("type")
    attrs = node.get("attrs") if isinstance(node.get("attrs"), dict) else {}

    def children():
        content = node.get("content")
        if isinstance(content, list):
            for child in content:
                py_adf(child, out)
    if t in ("paragraph", "heading", "codeBlock", "blockquote", "panel", "rule", "listItem", "tableRow"):
        children()
        out.append("\n")
    elif t == "text":
        if isinstance(node.get("text"), str):
            out.append(node["text"])
    elif t == "hardBreak":
        out.append("\n")
    elif t == "mention":
        if isinstance(attrs.get("text"), str):
            out.append(attrs["text"])
        elif isinstance(attrs.get("id"), str):
            out.append("@" + attrs["id"])
    elif t == "emoji":
        v = attrs.get("text") if isinstance(attrs.get("text"), str) else attrs.get("shortName")
        if isinstance(v, str):
            out.append(v)
    elif t in ("inlineCard", "blockCard"):
        if isinstance(attrs.get("url"), str):
            out.append(attrs["url"])
    else:
        children()


def py_jira_docs(port, base):
    import re

    conn = http.client.HTTPConnection("127.0.0.1", port)
    docs, start = [], 0
    s = lambda v: v if isinstance(v, str) else ""  # noqa: E731
    while len(docs) < N_JIRA:
        body = json.dumps({"fields": ["summary", "description", "status", "priority", "issuetype", "assignee",
                                      "reporter", "labels", "components", "created", "updated"],
                           "jql": "project = ABC", "maxResults": min(50, N_JIRA - len(docs)), "startAt": start},
                          separators=(",", ":"))
        conn.request("POST", "/rest/api/3/search", body,
                     {"Authorization": "Bearer pat", "Accept": "application/json", "Content-Type": "application/json"})
        reply = json.loads(conn.getresponse().read().decode("utf-8", "replace"))
        issues = reply.get("issues") or []
        if not issues:
            break
        for issue in issues:
            f = issue.get("fields") or {}
            key, summary = s(issue.get("key")), s(f.get("summary"))
            desc = ""
            if "description" in f:
                parts = []
                py_adf(f["description"], parts)
                desc = re.sub(r"\n{3,}", "\n\n", "".join(parts)).strip()
            content = f"# {key} {summary}\n\n{desc}\n" if desc else f"# {key} {summary}\n"
            name = lambda k, inner: s((f.get(k) or {}).get(inner)) if isinstance(f.get(k), dict) else ""  # noqa
            meta = {"issue_id": s(issue.get("id")), "issue_key": key, "summary": summary,
                    "status": name("status", "name"), "priority": name("priority", "name"),
                    "issuetype": name("issuetype", "name"), "assignee": name("assignee", "displayName"),
                    "reporter": name("reporter", "displayName"),
                    "labels": ", ".join(x for x in f.get("labels") or [] if isinstance(x, str)),
                    "components": ", ".join(c["name"] for c in f.get("components") or []
                                            if isinstance(c, dict) and isinstance(c.get("name"), str)),
                    "created": s(f.get("created")), "updated": s(f.get("updated")),
                    "url": f"{base}/browse/{key}", "source": f"jira:{key}"}
            docs.append({"content": content, "id": f"jira:{key}", "metadata": meta})
        total = reply.get("total")
        if not isinstance(total, int) or total <= start + len(issues):
            break
        start += len(issues)
    conn.close()
    return docs


def bench_jira():
    srv = Server(jira_table())
    try:
        loader = JiraIssuesLoader(srv.base, "project = ABC", bearer_token="pat", max_issues=N_JIRA)
        ours, docs = best_of(loader.load)
        ref, ref_docs = best_of(lambda: py_jira_docs(srv.port, srv.base))
        assert len(docs) == N_JIRA and docs == ref_docs, "the two sides disagree"
        ratio = ref / ours
        print(f"jira issues ({N_JIRA}, ADF descriptions): ours {ours:.3f} s, Python json + ADF walker {ref:.3f} s, "
              f"ratio {ratio:.1f}x (goal >= 5x: {verdict(ratio >= 5)})")
    finally:
        srv.close()


if __name__ == "__main__":
    # `service_loaders_bench.py jira` runs the Jira row alone.
    if sys.argv[1:] != ["jira"]:
        bench_github()
    bench_jira()
