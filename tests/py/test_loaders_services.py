"""Hosted-service loaders (Gmail, Slack, Notion, Drive, GitHub, GitLab, Jira,
Linear) against local fakes that speak each service's paging."""
import base64
import inspect
import json
import random
import threading

import pytest

import quorvane.loaders as L
from fakes.fake_http import FakeServer, Reply
from fakes.gdrive_fake import DriveFake
from fakes.github_fake import GithubFake, b64_lines
from fakes.gitlab_fake import GitlabFake
from fakes.gmail_fake import GmailFake, b64url, mime, payload_of
from fakes.jira_fake import JiraFake, adf_doc
from fakes.linear_fake import LinearFake, issue as linear_issue
from fakes.notion_fake import NotionFake, block, title_prop
from fakes.slack_fake import SlackFake
from quorvane.loaders import (GithubFilesLoader, GithubIssuesLoader, GitLabFilesLoader, GitLabIssuesLoader,
                              GmailLoader, GoogleDriveLoader, JiraIssuesLoader, LinearIssuesLoader, NotionLoader,
                              SlackLoader)


def targets(srv):
    return [r.target for r in srv.requests]


@pytest.fixture
def srv():
    with FakeServer() as s:
        yield s


@pytest.fixture
def other():
    """A second origin (another port)."""
    with FakeServer() as s:
        yield s


# ---------------------------------------------------------------------------
# Gmail

@pytest.fixture
def gmail():
    with GmailFake() as g:
        yield g


def gmail_loader(g, **kw):
    return GmailLoader(g.token, base_url=g.url(), **kw)


def test_gmail_messages_from_real_mime(gmail):
    gmail.add(mime("Both", plain="the plain text\n", html="<p>the <b>html</b></p>"), id="m1", labels=("INBOX", "UNREAD"))
    gmail.add(mime("Html only", plain=None, html="<p>Fish &amp; chips</p><script>x()</script>"), id="m2")
    gmail.add(mime("", plain="no subject\n", sender=None, to=None, date=None), id="m3", thread_id="", labels=())
    docs = gmail_loader(gmail).load()
    assert [d["id"] for d in docs] == ["gmail:me/m1", "gmail:me/m2", "gmail:me/m3"]
    assert docs[0]["content"] == "# Both\n\nthe plain text\n"
    assert docs[0]["metadata"] == {"message_id": "m1", "thread_id": "t1", "from": "alice@example.com",
                                   "to": "bob@example.com", "subject": "Both",
                                   "date": "Mon, 01 Jan 2024 10:00:00 +0000", "labels": "INBOX,UNREAD",
                                   "snippet": "snip", "source": "gmail:me/m1"}
    assert docs[1]["content"] == "# Html only\n\nFish & chips"
    assert docs[2]["content"] == "no subject\n"
    assert set(docs[2]["metadata"]) == {"message_id", "snippet", "source"}
    assert targets(gmail) == ["/gmail/v1/users/me/messages?maxResults=100"] + [
        f"/gmail/v1/users/me/messages/m{i}?format=full" for i in (1, 2, 3)]
    assert all(r.headers["authorization"] == "Bearer ya29.test" for r in gmail.requests)


@pytest.mark.parametrize("cap,docs,requests", [
    (None, 5, 3 + 5),   # pages of 2: three listings
    (3, 3, 2 + 3),      # stops inside the second page
    (1, 1, 1 + 1),
    (0, 0, 0),          # a cap of 0 returns nothing and asks for nothing
])
def test_gmail_paging_and_cap(cap, docs, requests):
    with GmailFake(page_size=2) as g:
        for i in range(5):
            g.add(mime(f"s{i}"), id=f"m{i}")
        got = gmail_loader(g, max_messages=cap).load()
        assert [d["id"] for d in got] == [f"gmail:me/m{i}" for i in range(docs)]
        assert len(g.requests) == requests
        listings = [t for t in targets(g) if "maxResults" in t]
        assert listings[1:] == [f"/gmail/v1/users/me/messages?maxResults=100&pageToken={2 * i}"
                                for i in range(1, len(listings))]


@pytest.mark.parametrize("kwargs,listing", [
    ({"query": "from:a b/c é"}, "/gmail/v1/users/me/messages?maxResults=100&q=from%3Aa%20b%2Fc%20%C3%A9"),
    ({"query": ""}, "/gmail/v1/users/me/messages?maxResults=100&q="),
    ({"user_id": "x/y@z"}, "/gmail/v1/users/x%2Fy%40z/messages?maxResults=100"),
    ({"user_id": ".."}, "/gmail/v1/users/%2E%2E/messages?maxResults=100"),
])
def test_gmail_url_encoding(srv, kwargs, listing):
    srv.route("GET", listing.split("?")[0], json={"messages": [{"id": "a/b"}]})
    with pytest.raises(RuntimeError, match=r"^gmail messages.get a/b 404 Not Found: "):
        GmailLoader("t", base_url=srv.url() + "//", **kwargs).load()
    assert srv.requests[0].target == listing
    assert srv.requests[1].target.split("/messages/")[1].startswith("a%2Fb?format=full")


def test_gmail_metadata_only_uses_the_snippet(gmail):
    gmail.add(mime("Subj", plain="body"), id="m1", snippet="the snippet")
    [doc] = gmail_loader(gmail, include_body=False).load()
    assert doc["content"] == "# Subj\n\nthe snippet"
    assert gmail.requests[1].query_dict()["format"] == "metadata"


@pytest.mark.parametrize("payload,content", [
    # padded data decodes through the second attempt; line breaks are ignored
    ({"mimeType": "text/plain", "body": {"data": b64url(b"padded!", pad=True)}}, "padded!"),
    ({"mimeType": "text/plain", "body": {"data": "aGVs\nbG8g\r\nd29y bGQ"}}, "hello world"),
    # undecodable, non-UTF-8 or empty plain text: the snippet (HTML not consulted)
    ({"mimeType": "text/plain", "body": {"data": "!!!"}}, "snip"),
    ({"mimeType": "text/plain", "body": {"data": b64url(b"\xff\xfe")}}, "snip"),
    ({"mimeType": "multipart/alternative", "parts": [
        {"mimeType": "text/plain", "body": {"data": ""}},
        {"mimeType": "text/html", "body": {"data": b64url(b"<p>x</p>")}}]}, "snip"),
    # mimeType must match exactly; a nested part is found depth-first
    ({"mimeType": "multipart/mixed", "parts": [
        {"mimeType": "text/plain; charset=utf-8", "body": {"data": b64url(b"no")}},
        {"mimeType": "multipart/alternative", "parts": [{"mimeType": "text/plain", "body": {"data": b64url(b"deep")}}]},
        {"mimeType": "text/plain", "body": {"data": b64url(b"later")}}]}, "deep"),
    ("not an object", "snip"),
])
def test_gmail_body_part_search(gmail, payload, content):
    gmail.add_raw({"id": "m1", "snippet": "snip", "payload": payload})
    [doc] = gmail_loader(gmail).load()
    assert doc["content"] == content


def test_gmail_headers_and_skips(gmail):
    gmail.add_raw({"id": "m1", "payload": {"headers": [
        "junk", {"name": "SUBJECT", "value": 3}, {"name": "SUBJECT", "value": "  "}, {"name": "from", "value": "f"}]}})
    gmail.add_raw({"id": 7})  # listed without a string id: passed over
    [doc] = gmail_loader(gmail).load()
    assert doc["content"] == "#   \n\n"
    assert doc["metadata"]["from"] == "f" and doc["metadata"]["snippet"] == ""


@pytest.mark.parametrize("route,reply,message", [
    ("list", Reply(status=401, body="denied"), r"^gmail messages.list 401 Unauthorized: denied$"),
    ("list", Reply(status=429, body=""), r"^gmail messages.list 429 Too Many Requests: $"),
    ("list", Reply(status=599, body="x"), r"^gmail messages.list 599 <unknown status code>: x$"),
    ("list", Reply(body="not json"), r"^http: "),
    ("get", Reply(status=500, body="boom"), r"^gmail messages.get m1 500 Internal Server Error: boom$"),
])
def test_gmail_errors(srv, route, reply, message):
    if route == "list":
        srv.route("GET", "/gmail/v1/users/me/messages", reply)
    else:
        srv.route("GET", "/gmail/v1/users/me/messages", json={"messages": [{"id": "m1"}]})
        srv.route("GET", "/gmail/v1/users/me/messages/m1", reply)
    with pytest.raises(RuntimeError, match=message):
        GmailLoader("tok", base_url=srv.url()).load()


# ---------------------------------------------------------------------------
# Slack

@pytest.fixture
def slack():
    with SlackFake() as s:
        yield s


def slack_loader(s, **kw):
    return SlackLoader(s.token, "C1", s.url("/"), **kw)


def test_slack_history_threads_and_metadata(slack):
    slack.history["C1"] = [
        {"type": "message", "user": "U1", "text": "parent", "ts": "1.0", "thread_ts": "1.0", "reply_count": 2},
        {"type": "message", "text": "", "ts": "2.0"},                      # no text: no document
        {"type": "message", "user": "U2", "text": "no ts"},
        {"type": "message", "text": "muted parent", "ts": "3.0", "reply_count": 1.5},
        "junk",
    ]
    slack.threads[("C1", "1.0")] = [{"text": "parent", "ts": "1.0"},
                                     {"user": "U3", "text": "r1", "ts": "1.1", "thread_ts": "1.0"},
                                     {"text": "r2", "ts": "1.2", "thread_ts": "1.0"}]
    docs = slack_loader(slack, include_threads=True).load()
    assert [d["content"] for d in docs] == ["parent", "r1", "r2", "no ts", "muted parent"]
    assert docs[0] == {"content": "parent", "id": "C1:1.0", "metadata": {
        "channel": "C1", "user": "U1", "ts": "1.0", "type": "message", "source": "slack:C1"}}
    assert docs[1]["metadata"]["thread_ts"] == "1.0"
    assert "id" not in docs[3] and "ts" not in docs[3]["metadata"]
    assert targets(slack) == ["/conversations.history?channel=C1&limit=100",
                              "/conversations.replies?channel=C1&ts=1.0&limit=1000"]
    assert all(r.headers["authorization"] == "Bearer xoxb-test" for r in slack.requests)


@pytest.mark.parametrize("cap,count,requests", [(3, 3, 2), (1, 1, 1), (0, 0, 0), (None, 5, 3)])
def test_slack_cap_counts_replies(slack, cap, count, requests):
    slack.history["C1"] = [{"text": "p", "ts": "1", "reply_count": 2}, {"text": "q", "ts": "2"},
                           {"text": "s", "ts": "3", "reply_count": 1}]
    slack.threads[("C1", "1")] = [{"text": "p", "ts": "1"}, {"text": "a", "ts": "1.1"}, {"text": "b", "ts": "1.2"}]
    slack.threads[("C1", "3")] = [{"ts": "3"}]  # only the parent: adds nothing
    docs = slack_loader(slack, include_threads=True, max_messages=cap).load()
    assert [d["content"] for d in docs] == ["p", "a", "b", "q", "s"][:count]
    assert len(slack.requests) == requests


def test_slack_cursor_paging_and_time_bounds(slack):
    slack.history["C 1"] = [{"text": f"m{i}", "ts": str(i)} for i in range(250)]
    docs = SlackLoader(slack.token, "C 1", slack.url(), oldest="1700000000.5", latest="a&b c",
                       max_messages=None).load()
    assert len(docs) == 250
    assert targets(slack) == [
        "/conversations.history?channel=C+1&limit=100&oldest=1700000000.5&latest=a%26b+c",
        "/conversations.history?channel=C+1&limit=100&cursor=dXNl100&oldest=1700000000.5&latest=a%26b+c",
        "/conversations.history?channel=C+1&limit=100&cursor=dXNl200&oldest=1700000000.5&latest=a%26b+c"]


@pytest.mark.parametrize("reply,message", [
    ({"ok": False, "error": "ratelimited"}, "^slack conversations.history api: ratelimited$"),
    ({"ok": False}, "^slack conversations.history api: unknown$"),
    ({"ok": "true"}, "^slack conversations.history api: unknown$"),
    ([], "^slack conversations.history api: unknown$"),
])
def test_slack_ok_convention(srv, reply, message):
    srv.route("GET", "/conversations.history", json=reply)
    with pytest.raises(RuntimeError, match=message):
        SlackLoader("t", "C1", srv.url()).load()


def test_slack_refused_statuses(srv):
    srv.route("GET", "/conversations.history", status=429, body="slow down")
    with pytest.raises(RuntimeError, match="^slack conversations.history 429 Too Many Requests: slow down$"):
        SlackLoader("t", "C1", srv.url()).load()
    srv.reset()
    srv.route("GET", "/conversations.history", json={"ok": True, "messages": [{"text": "p", "ts": "1", "reply_count": 1}]})
    srv.route("GET", "/conversations.replies", json={"ok": False, "error": "thread_not_found"})
    with pytest.raises(RuntimeError, match="^slack conversations.replies api: thread_not_found$"):
        SlackLoader("t", "C1", srv.url(), include_threads=True).load()


# ---------------------------------------------------------------------------
# Notion

@pytest.fixture
def notion():
    with NotionFake() as n:
        yield n


def notion_pages(n, ids, **kw):
    return NotionLoader.from_pages(n.key, ids, n.url("/v1/"), **kw)


def test_notion_pages_mode(notion):
    notion.pages["a"] = {"object": "page", "id": "a", "properties": {"Name": title_prop("Alpha")}}
    notion.blocks["a"] = [block("heading_2", "Plan"), block("to_do", "Buy milk", checked=True),
                          {"type": "image", "image": {"file": {}}}, block("paragraph", ""),
                          block("numbered_list_item", "Go"), block("code", "select 1", language="sql")]
    notion.blocks["b"] = [block("to_do", "x", checked="yes"), block("code", "c"), block("heading_1", ""),
                          {"type": "quote", "quote": {"rich_text": [{"plain_text": "Hello "},
                                                                    {"plain_text": "world", "annotations": {"bold": True}}]}}]
    docs = notion_pages(notion, ["a", "b", "a"]).load()
    assert [d["id"] for d in docs] == ["a", "b", "a"]
    assert docs[0]["content"] == "## Plan\n- [x] Buy milk\n1. Go\n```sql\nselect 1\n```"
    assert docs[0]["metadata"] == {"source": "notion:a", "page_id": "a", "title": "Alpha"}
    assert docs[1]["content"] == "- [ ] x\n```\nc\n```\n# \n> Hello world"
    assert docs[1]["metadata"] == {"source": "notion:b", "page_id": "b"}  # its page answered 404
    assert [r.path for r in notion.requests] == ["/v1/pages/a", "/v1/pages/b", "/v1/pages/a",
                                                 "/v1/blocks/a/children", "/v1/blocks/b/children",
                                                 "/v1/blocks/a/children"]
    assert all(r.headers["notion-version"] == "2022-06-28" and r.headers["authorization"] == "Bearer secret_test"
               and "user-agent" not in r.headers for r in notion.requests)


@pytest.mark.parametrize("cap,pages", [(1, 1), (0, 0), (None, 3)])
def test_notion_pages_cap(notion, cap, pages):
    for pid in "xyz":
        notion.blocks[pid] = []
    assert len(notion_pages(notion, list("xyz"), max_pages=cap).load()) == pages
    assert len(notion.requests) == 2 * pages


def test_notion_blocks_cursor_is_encoded(notion):
    notion.blocks["p"] = [block("paragraph", f"l{i}") for i in range(150)]
    [doc] = notion_pages(notion, ["p"]).load()
    assert doc["content"].split("\n") == [f"l{i}" for i in range(150)]
    assert notion.requests[-1].target == "/v1/blocks/p/children?page_size=100&start_cursor=cur%2F100"


@pytest.mark.parametrize("page_id,segment", [("a/b", "a%2Fb"), ("..", "%2E%2E"), (".", "%2E"), ("x?y#z", "x%3Fy%23z")])
def test_notion_ids_are_one_path_segment(notion, page_id, segment):
    notion.blocks[page_id] = [block("paragraph", "t")]
    [doc] = notion_pages(notion, [page_id]).load()
    assert doc["id"] == page_id and doc["metadata"]["source"] == f"notion:{page_id}"
    assert notion.requests[0].target == f"/v1/pages/{segment}"
    assert notion.requests[1].target.startswith(f"/v1/blocks/{segment}/children?")


@pytest.mark.parametrize("cap,rows,queries", [(150, 150, 2), (None, 230, 3), (1, 1, 1), (0, 0, 0)])
def test_notion_database_mode(notion, cap, rows, queries):
    notion.databases["db"] = [{"object": "page", "id": f"r{i}", "properties": {
        "Name": title_prop(f"Row {i}" if i % 2 else ""), "Other": {"type": "rich_text", "rich_text": []}}}
        for i in range(230)]
    for i in range(230):
        notion.blocks[f"r{i}"] = []
    kw = {} if cap == "default" else {"max_pages": cap}
    docs = NotionLoader.from_database(notion.key, "db", notion.url("/v1"), **kw).load()
    assert [d["id"] for d in docs] == [f"r{i}" for i in range(rows)]
    if rows > 1:
        assert "title" not in docs[0]["metadata"] and docs[1]["metadata"]["title"] == "Row 1"
    query_bodies = [r.json() for r in notion.requests if r.method == "POST"]
    assert len(query_bodies) == queries
    if queries:
        assert query_bodies[0] == {"page_size": 100} and notion.requests[0].body == b'{"page_size":100}'
    if queries > 1:
        assert query_bodies[1] == {"page_size": 100, "start_cursor": "cur/100"}


@pytest.mark.parametrize("props,title", [
    ({"b": title_prop(""), "a": {"type": "title", "title": [{"plain_text": "A"}, "x", {"plain_text": 2}]}}, "A"),
    ({"a": title_prop(""), "b": title_prop("B")}, "B"),
    ({"a": {"type": "title", "title": "nope"}, "b": title_prop("B")}, None),
    ({"a": {"type": "rich_text"}}, None),
])
def test_notion_title_rules(notion, props, title):
    notion.databases["db"] = [{"id": "r", "properties": props}]
    notion.blocks["r"] = []
    [doc] = NotionLoader.from_database(notion.key, "db", notion.url("/v1")).load()
    assert doc["metadata"].get("title") == title


@pytest.mark.parametrize("setup,message", [
    ("query", r"^notion db query 404 Not Found: "),
    ("blocks", r"^notion blocks 401 Unauthorized: "),
])
def test_notion_errors(notion, setup, message):
    if setup == "query":
        loader = NotionLoader.from_database(notion.key, "missing", notion.url("/v1"))
    else:
        notion.blocks["p"] = []
        loader = NotionLoader.from_pages("wrong-key", ["p"], notion.url("/v1"))
    with pytest.raises(RuntimeError, match=message):
        loader.load()


# ---------------------------------------------------------------------------
# Google Drive

@pytest.fixture
def drive():
    with DriveFake() as d:
        yield d


def drive_loader(d, **kw):
    return GoogleDriveLoader(d.token, base_url=d.url("/drive/v3/"), **kw)


FIELDS = "fields=nextPageToken%2Cfiles%28id%2Cname%2CmimeType%2CmodifiedTime%2Cparents%2CwebViewLink%2Csize%29"


@pytest.mark.parametrize("kwargs,q", [
    ({}, None),
    ({"query": "name contains 'x'"}, "(name contains 'x')"),
    ({"folder_id": "F1", "query": "Q"}, "'F1' in parents and trashed = false and (Q)"),
    # the folder id is a Drive string literal: quote and backslash escaped
    ({"folder_id": "a' or 'b\\"}, "'a\\' or \\'b\\\\' in parents and trashed = false"),
])
def test_drive_search_expression(drive, kwargs, q):
    drive_loader(drive, **kwargs).load()
    req = drive.requests[0]
    assert req.target.startswith("/drive/v3/files?pageSize=100&" + FIELDS)
    assert req.query_dict().get("q") == q


def test_drive_export_download_and_skip(drive):
    drive.add("d1", "Notes", "application/vnd.google-apps.document", {"text/plain": "Hello"},
              modifiedTime="2024-01-01T00:00:00Z", parents=["p1", "p2"], webViewLink="https://docs/d1")
    drive.add("s1", "Sheet", "application/vnd.google-apps.spreadsheet", {"text/csv": "a,b\n1,2"}, parents=[])
    drive.add("m1", "", "text/markdown", b"# md \xff")
    drive.add("t1", "plain.txt", "text/plain; charset=utf-8", b"never fetched")
    drive.add("b1", "report.pdf", "application/pdf", b"%PDF")
    drive.add("f1", "Form", "application/vnd.google-apps.form")
    docs = drive_loader(drive).load()
    assert [d["id"] for d in docs] == ["gdrive:d1", "gdrive:s1", "gdrive:m1"]
    assert docs[0] == {"content": "# Notes\n\nHello", "id": "gdrive:d1", "metadata": {
        "file_id": "d1", "name": "Notes", "mime_type": "application/vnd.google-apps.document",
        "modified_time": "2024-01-01T00:00:00Z", "parents": "p1,p2", "web_view_link": "https://docs/d1",
        "source": "gdrive:d1"}}
    assert "parents" not in docs[1]["metadata"]
    assert docs[2]["content"] == "# md \ufffd" and "name" not in docs[2]["metadata"]
    assert [r.target for r in drive.requests[1:]] == [
        "/drive/v3/files/d1/export?mimeType=text%2Fplain", "/drive/v3/files/s1/export?mimeType=text%2Fcsv",
        "/drive/v3/files/m1?alt=media"]
    binaries = drive_loader(drive, include_binaries=True).load()
    assert [d["content"] for d in binaries[3:]] == ["# plain.txt\n", "# report.pdf\n", "# Form\n"]
    assert binaries[4]["metadata"]["mime_type"] == "application/pdf"


def test_drive_mime_filter_makes_metadata_only(drive):
    drive.add("d1", "Doc", "application/vnd.google-apps.document", {"text/plain": "x"})
    drive.add("t1", "a.txt", "text/plain", b"plain")
    assert [d["id"] for d in drive_loader(drive, mime_types=["text/plain"]).load()] == ["gdrive:t1"]
    docs = drive_loader(drive, mime_types=["text/plain"], include_binaries=True).load()
    assert docs[0]["content"] == "# Doc\n" and docs[1]["content"] == "# a.txt\n\nplain"


@pytest.mark.parametrize("cap,count,requests", [(1, 1, 2), (0, 0, 0), (None, 150, 2 + 150), (120, 120, 2 + 120)])
def test_drive_paging_and_cap(drive, cap, count, requests):
    for i in range(150):
        drive.add(f"f{i}", f"n{i}", "text/plain", b"x")
    docs = drive_loader(drive, max_files=cap).load()
    assert len(docs) == count and len(drive.requests) == requests
    listings = [r for r in drive.requests if r.path == "/drive/v3/files"]
    if len(listings) > 1:
        assert listings[1].target.endswith("&pageToken=100")


@pytest.mark.parametrize("mime,message", [
    ("text/plain", r"^gdrive get f/1 404 Not Found: "),
    ("application/vnd.google-apps.presentation", r"^gdrive export f/1 404 Not Found: "),
])
def test_drive_refused_content_fails_the_load(drive, mime, message):
    drive.add("ok", "fine", "text/plain", b"fine")
    drive.add("f/1", "gone", mime)
    with pytest.raises(RuntimeError, match=message):
        drive_loader(drive).load()
    assert drive.requests[-1].path.startswith("/drive/v3/files/f%2F1")


def test_drive_listing_refused(drive):
    with pytest.raises(RuntimeError, match=r"^gdrive files.list 401 Unauthorized: "):
        GoogleDriveLoader("wrong", base_url=drive.url("/drive/v3")).load()


# ---------------------------------------------------------------------------
# GitHub issues

@pytest.fixture
def gh():
    with GithubFake() as g:
        yield g


def gh_issue(n, **kw):
    out = {"number": n, "title": f"Issue {n}", "body": f"body {n}", "state": "open", "user": {"login": "alice"},
           "labels": [{"name": "bug"}, {"name": "p1"}, "junk", {"name": 3}], "comments": 0,
           "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-02T00:00:00Z",
           "html_url": f"https://github.com/acme/app/issues/{n}"}
    out.update(kw)
    return out


def gh_issues(g, **kw):
    return GithubIssuesLoader(g.token, "acme", "app", base_url=g.url() + "///", **kw)


def test_github_issue_document_and_comments(gh):
    gh.issues = [gh_issue(7, title="Crash on start", body="Steps to reproduce", comments=2),
                 gh_issue(8, title="", body="", comments=1, pull_request=None),
                 gh_issue(9, comments=5),
                 {"title": "no number"}, gh_issue(1.5)]
    del gh.issues[0]["labels"]
    gh.issues[1]["labels"] = []
    gh.comments[7] = [{"user": {"login": "alice"}, "body": "Same here"}, {"body": ""}, {"body": "anon"}]
    gh.comments[8] = [{"user": {"login": "x"}, "body": ""}]
    docs = gh_issues(gh, include_comments=True).load()
    assert [d["id"] for d in docs] == ["acme/app#7", "acme/app#8", "acme/app#9"]
    assert docs[0]["content"] == ("# Crash on start\n\nSteps to reproduce\n\n--- comments ---\n"
                                  "\n[@alice]: Same here\n\n[@]: anon\n")
    assert "labels" not in docs[0]["metadata"]
    assert docs[1]["content"] == "\n\n--- comments ---\n"
    assert docs[1]["metadata"]["is_pull_request"] == "true" and docs[1]["metadata"]["labels"] == ""
    assert docs[2]["content"] == "# Issue 9\n\nbody 9"  # its comments page is empty: no separator
    assert docs[2]["metadata"] == {"number": "9", "title": "Issue 9", "state": "open", "user": "alice",
                                   "is_pull_request": "false", "labels": "bug,p1",
                                   "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-02T00:00:00Z",
                                   "html_url": "https://github.com/acme/app/issues/9", "source": "github:acme/app#9"}
    assert targets(gh) == ["/repos/acme/app/issues?state=all&per_page=100&page=1",
                           "/repos/acme/app/issues/7/comments?per_page=100",
                           "/repos/acme/app/issues/8/comments?per_page=100",
                           "/repos/acme/app/issues/9/comments?per_page=100"]
    for r in gh.requests:
        names = [h.lower() for h, _ in r.header_list]
        assert [n for n in names if n in ("authorization", "x-github-api-version", "accept")] == \
            ["authorization", "x-github-api-version", "accept"]
        assert r.headers["accept"] == "application/vnd.github+json"
        assert r.headers["user-agent"] == "quorvane-github-loader/0.1"


@pytest.mark.parametrize("count,cap,pages,docs", [
    (100, None, 2, 100), (250, None, 3, 250), (300, 150, 2, 150), (5, 0, 0, 0), (5, 1, 1, 1)])
def test_github_issue_paging(gh, count, cap, pages, docs):
    gh.issues = [gh_issue(i + 1) for i in range(count)]
    got = gh_issues(gh, max_issues=cap).load()
    assert len(got) == docs
    assert [r.query_dict()["page"] for r in gh.requests] == [str(p + 1) for p in range(pages)]


@pytest.mark.parametrize("kwargs,target", [
    ({"labels": ["bug", "p1"]}, "/repos/acme/app/issues?state=all&per_page=100&page=1&labels=bug,p1"),
    ({"labels": ["a,b", "c&d"], "state": "open&x=1"},
     "/repos/acme/app/issues?state=open%26x%3D1&per_page=100&page=1&labels=a%2Cb,c%26d"),
    ({"labels": []}, "/repos/acme/app/issues?state=all&per_page=100&page=1"),
])
def test_github_issue_query_values_encoded(gh, kwargs, target):
    gh_issues(gh, **kwargs).load()
    assert gh.requests[0].target == target


@pytest.mark.parametrize("owner,repo,prefix", [("ac me", "a/b", "/repos/ac%20me/a%2Fb/"),
                                               ("..", ".", "/repos/%2E%2E/%2E/")])
def test_github_owner_and_repo_are_segments(srv, owner, repo, prefix):
    srv.route("GET", prefix.rstrip("/") + "/issues", json=[gh_issue(1)])
    [doc] = GithubIssuesLoader("t", owner, repo, base_url=srv.url()).load()
    assert srv.requests[0].target.startswith(prefix)
    assert doc["id"] == f"{owner}/{repo}#1"


def test_github_issue_errors(srv):
    srv.route("GET", "/repos/a/b/issues", status=404, body='{"message":"Not Found"}')
    with pytest.raises(RuntimeError, match=r'^github issues 404 Not Found: \{"message":"Not Found"\}$'):
        GithubIssuesLoader("t", "a", "b", base_url=srv.url()).load()
    srv.reset()
    srv.route("GET", "/repos/a/b/issues", json=[gh_issue(1, comments=1)])
    srv.route("GET", "/repos/a/b/issues/1/comments", status=502, body="bad")
    with pytest.raises(RuntimeError, match=r"^github comments 502 Bad Gateway: bad$"):
        GithubIssuesLoader("t", "a", "b", include_comments=True, base_url=srv.url()).load()
    srv.reset()
    srv.route("GET", "/repos/a/b/issues", json={"not": "an array"})
    with pytest.raises(RuntimeError, match=r"^http: "):
        GithubIssuesLoader("t", "a", "b", base_url=srv.url()).load()


# ---------------------------------------------------------------------------
# GitHub files

def gh_files(g, **kw):
    return GithubFilesLoader(g.token, "acme", "app", base_url=g.url() + "/", **kw)


def test_github_files_filters_and_documents(gh):
    gh.add_file("src/lib.rs", b"fn main() {}\n")
    gh.add_file("docs/Read Me.MD", b"# readme " * 20)
    gh.add_file("node_modules/x.js", b"x")
    gh.add_file("a/dist/y.js", b"y")
    gh.add_file("Cargo.lock", b"lock")
    gh.add_file("img.png", b"\x89PNG\r\n\x1a\n\xff")
    gh.add_file("gone.txt", b"")
    gh.tree["tree"].append({"path": "src", "type": "tree"})
    gh.files.pop("gone.txt")  # listed, contents 404: skipped
    docs = gh_files(gh).load()
    assert [d["metadata"]["path"] for d in docs] == ["src/lib.rs", "docs/Read Me.MD"]
    assert docs[0] == {"content": "fn main() {}\n", "id": "acme/app:src/lib.rs", "metadata": {
        "path": "src/lib.rs", "ref": "main", "sha": "sha-src/lib.rs", "size": "13",
        "html_url": "https://github.com/acme/app/blob/main/src/lib.rs", "source": "github:acme/app/src/lib.rs@main"}}
    assert docs[1]["content"] == "# readme " * 20  # base64 broken into lines decodes
    contents = [r.target for r in gh.requests if "/contents/" in r.target]
    assert contents == ["/repos/acme/app/contents/src/lib.rs?ref=main",
                        "/repos/acme/app/contents/docs/Read%20Me.MD?ref=main",
                        "/repos/acme/app/contents/img.png?ref=main", "/repos/acme/app/contents/gone.txt?ref=main"]
    assert gh.requests[0].target == "/repos/acme/app/git/trees/main?recursive=1"
    md = gh_files(gh, extensions=["MD"], exclude_paths=[]).load()
    assert [d["metadata"]["path"] for d in md] == ["docs/Read Me.MD"]
    everything = gh_files(gh, exclude_paths=[]).load()
    assert "node_modules/x.js" in [d["metadata"]["path"] for d in everything]


@pytest.mark.parametrize("size,fetched", [(1000, True), (1001, False), ("absent", True), (-5, True)])
def test_github_files_size_from_listing(gh, size, fetched):
    gh.add_file("f.txt", b"x" * 10, size=size)
    docs = gh_files(gh, max_file_size_bytes=1000).load()
    assert len(docs) == int(fetched) and (len(gh.requests) == 2) == fetched


def test_github_files_unlisted_size_is_read_with_a_cap(gh):
    gh.add_file("big.txt", b"z" * 200_000, size="absent")
    gh.add_file("small.txt", b"ok", size="absent")
    docs = gh_files(gh, max_file_size_bytes=1000).load()
    assert [d["metadata"]["path"] for d in docs] == ["small.txt"]


@pytest.mark.parametrize("content,encoding,text", [
    ("aGVsbG8=", None, "hello"), ("aGVs\nbG8=\n", "base64", "hello"), ("aGVsbG8", "base64", None),
    ("aGVsbG9=", "base64", None), ("plain", "utf-8", "plain"), ("", "none", ""),
])
def test_github_files_content_decoding(gh, content, encoding, text):
    reply = {"path": "f", "content": content}
    if encoding:
        reply["encoding"] = encoding
    gh.tree["tree"].append({"path": "f", "type": "blob"})
    gh.files["f"] = reply
    docs = gh_files(gh).load()
    assert [d["content"] for d in docs] == ([] if text is None else [text])
    if docs:
        assert docs[0]["metadata"]["size"] == "0" and "html_url" not in docs[0]["metadata"]


def test_github_files_cap_and_refusals(gh):
    for i in range(5):
        gh.add_file(f"f{i}.txt", b"x")
    assert len(gh_files(gh, max_files=2).load()) == 2 and len(gh.requests) == 3
    assert gh_files(gh, max_files=0).load() == []
    gh.status_for["f1.txt"] = 500
    with pytest.raises(RuntimeError, match=r"^github contents f1.txt 500 Internal Server Error: "):
        gh_files(gh).load()
    with pytest.raises(RuntimeError, match=r"^github tree 401 Unauthorized: "):
        GithubFilesLoader("bad", "acme", "app", base_url=gh.url()).load()


@pytest.mark.parametrize("ref,tree,query", [
    ("feature/x y", "/git/trees/feature/x%20y?recursive=1", "ref=feature%2Fx%20y"),
    ("../main", "/git/trees/%2E%2E/main?recursive=1", "ref=..%2Fmain"),
])
def test_github_files_ref_encoding(gh, ref, tree, query):
    gh.add_file("../../etc/p.txt", b"p")
    docs = gh_files(gh, ref=ref).load()
    assert gh.requests[0].target == "/repos/acme/app" + tree
    assert gh.requests[1].target == f"/repos/acme/app/contents/%2E%2E/%2E%2E/etc/p.txt?{query}"
    assert docs[0]["metadata"]["source"] == f"github:acme/app/../../etc/p.txt@{ref}"


# ---------------------------------------------------------------------------
# GitLab issues

def gl_issue(iid, **kw):
    out = {"iid": iid, "title": f"Issue {iid}", "description": f"desc {iid}", "state": "opened",
           "author": {"username": "bob"}, "labels": ["bug", 3], "web_url": f"https://gitlab.example/i/{iid}",
           "created_at": "2024-01-01", "updated_at": "2024-01-02"}
    out.update(kw)
    return out


@pytest.fixture
def gl():
    with GitlabFake() as g:
        yield g


def gl_issues(g, project="12345", **kw):
    return GitLabIssuesLoader(g.token, project, g.url("/api/v4/"), **kw)


def test_gitlab_issues_and_notes(gl):
    gl.issues = [gl_issue(1, title="Login fails", description="Since 2.3"), gl_issue(2, description=""),
                 gl_issue(3, title="", description=""), {"iid": "x"}, gl_issue(4)]
    del gl.issues[1]["labels"]
    gl.notes[1] = [{"author": {"username": "bob"}, "body": "Confirmed"}, {"system": True, "body": "changed"}]
    gl.notes[2] = [{"system": True, "body": "moved"}]
    gl.notes[4] = [{"system": "yes", "body": ""}]
    docs = gl_issues(gl, include_notes=True).load()
    assert [d["id"] for d in docs] == ["12345#1", "12345#2", "12345#3", "12345#4"]
    assert docs[0]["content"] == "# Login fails\n\nSince 2.3\n\n--- notes ---\n\n[@bob]: Confirmed\n"
    assert docs[1]["content"] == "# Issue 2\n\n" and "labels" not in docs[1]["metadata"]
    assert docs[2]["content"] == ""
    assert docs[3]["content"] == "# Issue 4\n\ndesc 4\n\n--- notes ---\n"
    assert docs[0]["metadata"] == {"iid": "1", "title": "Login fails", "state": "opened", "author": "bob",
                                   "labels": "bug", "created_at": "2024-01-01", "updated_at": "2024-01-02",
                                   "web_url": "https://gitlab.example/i/1", "source": "gitlab:12345#1"}
    for r in gl.requests:
        assert r.headers["private-token"] == "glpat-test" and "authorization" not in r.headers
        assert r.headers["user-agent"] == "quorvane-gitlab-loader/0.1" and r.headers["accept"] == "*/*"


@pytest.mark.parametrize("project,segment", [
    ("12345", "12345"), ("group%2Fapp", "group%2Fapp"), ("group/app", "group%2Fapp"),
    ("a b%zz", "a%20b%25zz"), ("..", "%2E%2E"),
])
def test_gitlab_project_rule(gl, project, segment):
    gl_issues(gl, project=project).load()
    assert gl.requests[0].target.startswith(f"/api/v4/projects/{segment}/issues?")


@pytest.mark.parametrize("state,sent", [("open", "opened"), ("Open", "Open"), ("closed", "closed"), ("a b", "a%20b")])
def test_gitlab_state_filter(gl, state, sent):
    gl_issues(gl, state=state, labels=["x y", "z"]).load()
    assert gl.requests[0].target == f"/api/v4/projects/12345/issues?state={sent}&per_page=100&page=1&labels=x%20y,z"


@pytest.mark.parametrize("count,cap,pages,docs", [
    (100, None, 2, 100), (150, 100, 2, 100), (5, 0, 1, 0), (99, None, 1, 99)])
def test_gitlab_issue_cap_before_each(gl, count, cap, pages, docs):
    gl.issues = [gl_issue(i + 1) for i in range(count)]
    assert len(gl_issues(gl, max_issues=cap, include_notes=True).load()) == docs
    assert len([r for r in gl.requests if r.path.endswith("/issues")]) == pages
    assert len([r for r in gl.requests if "/notes" in r.path]) == docs


def test_gitlab_oauth_and_errors(srv):
    with GitlabFake(oauth=True) as g:
        g.issues = [gl_issue(1)]
        GitLabIssuesLoader(g.token, "1", g.url("/api/v4"), oauth=True).load()
        assert g.requests[0].headers["authorization"] == "Bearer glpat-test"
        assert "private-token" not in g.requests[0].headers
        with pytest.raises(RuntimeError, match=r"^gitlab issues 401 Unauthorized: "):
            GitLabIssuesLoader(g.token, "1", g.url("/api/v4")).load()
        g.status_for[1] = 404
        with pytest.raises(RuntimeError, match=r"^gitlab notes 404 Not Found: "):
            GitLabIssuesLoader(g.token, "1", g.url("/api/v4"), include_notes=True, oauth=True).load()


@pytest.mark.parametrize("same_origin", [True, False])
def test_gitlab_redirect_drops_credentials_across_origins(srv, other, same_origin):
    target = srv if same_origin else other
    target.route("GET", "/moved/projects/1/issues", json=[])
    srv.route("GET", "/api/v4/projects/1/issues", status=301,
              headers={"location": target.url("/moved/projects/1/issues")})
    GitLabIssuesLoader("tok", "1", srv.url("/api/v4")).load()
    GitLabIssuesLoader("tok", "1", srv.url("/api/v4"), oauth=True).load()
    landed = [r for r in target.requests if r.path.startswith("/moved")]
    assert [("private-token" in r.headers, "authorization" in r.headers) for r in landed] == \
        ([(True, False), (False, True)] if same_origin else [(False, False), (False, False)])


# ---------------------------------------------------------------------------
# GitLab files

def gl_files(g, **kw):
    return GitLabFilesLoader(g.token, "group%2Fapp", g.url("/api/v4"), **kw)


def test_gitlab_files(gl):
    gl.add_file("src/main.rs", b"fn main() {}")
    gl.add_file("vendor/x.go", b"x")
    gl.add_file("big.txt", b"b" * 50)
    gl.add_file("bin.dat", b"\xff\xfe")
    gl.tree.insert(0, {"type": "tree", "path": "src"})
    gl.files["nosize.md"] = {"file_path": "nosize.md", "content": "raw", "encoding": "text"}
    gl.tree.append({"type": "blob", "path": "nosize.md"})
    docs = gl_files(gl, max_file_size_bytes=49).load()
    assert [d["id"] for d in docs] == ["group%2Fapp:src/main.rs", "group%2Fapp:nosize.md"]
    assert docs[0]["metadata"] == {"path": "src/main.rs", "ref": "main", "blob_id": "blob-src/main.rs", "size": "12",
                                   "last_commit_id": "lc1", "source": "gitlab:group%2Fapp/src/main.rs@main"}
    assert docs[1]["metadata"]["size"] == "0" and "last_commit_id" not in docs[1]["metadata"]
    assert [r.target for r in gl.requests] == [
        "/api/v4/projects/group%2Fapp/repository/tree?ref=main&recursive=true&per_page=100&page=1",
        "/api/v4/projects/group%2Fapp/repository/files/src%2Fmain.rs?ref=main",
        "/api/v4/projects/group%2Fapp/repository/files/big.txt?ref=main",  # fetched, then over the limit
        "/api/v4/projects/group%2Fapp/repository/files/bin.dat?ref=main",
        "/api/v4/projects/group%2Fapp/repository/files/nosize.md?ref=main"]


@pytest.mark.parametrize("entries,pages", [(99, 1), (100, 2), (1500, 10)])
def test_gitlab_tree_paging_is_cut_at_ten(gl, entries, pages):
    for i in range(entries):
        gl.tree.append({"type": "blob", "path": f"f{i}.txt"})
    docs = gl_files(gl, max_files=None).load()  # no file is stored: every file 404s
    assert docs == []
    tree = [r for r in gl.requests if r.path.endswith("/tree")]
    assert [r.query_dict()["page"] for r in tree] == [str(p + 1) for p in range(pages)]
    assert len(gl.requests) - len(tree) == min(entries, 1000)


def test_gitlab_files_cap_and_errors(gl):
    for i in range(3):
        gl.add_file(f"f{i}", b"x")
    assert len(gl_files(gl, max_files=1).load()) == 1 and len(gl.requests) == 2
    assert gl_files(gl, max_files=0).load() == []
    gl.status_for["f1"] = 403
    with pytest.raises(RuntimeError, match=r"^gitlab file f1 403 Forbidden: "):
        gl_files(gl, git_ref="dev/1").load()
    assert gl.requests[-1].target.endswith("/files/f1?ref=dev%2F1")


# ---------------------------------------------------------------------------
# Jira

BASIC = "Basic " + base64.b64encode(b"me@acme.com:tok").decode()


def jira_issue(n, **fields):
    f = {"summary": f"Summary {n}", "status": {"name": "To Do"}, "priority": {"name": "High"},
         "issuetype": {"name": "Bug"}, "assignee": {"displayName": "Ann"}, "reporter": None,
         "labels": ["a", 1, "b"], "components": [{"name": "api"}, {"id": "9"}, {"name": "ui"}],
         "created": "2024-01-01T00:00:00.000+0000", "updated": "2024-01-02T00:00:00.000+0000",
         "description": adf_doc(f"text {n}")}
    f.update(fields)
    return {"id": str(10000 + n), "key": f"ABC-{n}", "fields": f}


@pytest.fixture
def jira():
    with JiraFake(BASIC) as j:
        yield j


def jira_loader(j, **kw):
    return JiraIssuesLoader(j.url() + "//", "project = ABC", email="me@acme.com", api_token="tok", **kw)


def test_jira_documents_and_request(jira):
    desc = adf_doc("a", "", "", "b")
    jira.issues = [jira_issue(1, description=desc), jira_issue(2, description=None), "junk"]
    docs = jira_loader(jira).load()
    assert docs[0]["content"] == "# ABC-1 Summary 1\n\na\n\nb\n"
    assert docs[0]["metadata"] == {
        "issue_id": "10001", "issue_key": "ABC-1", "summary": "Summary 1", "status": "To Do", "priority": "High",
        "issuetype": "Bug", "assignee": "Ann", "reporter": "", "labels": "a, b", "components": "api, ui",
        "created": "2024-01-01T00:00:00.000+0000", "updated": "2024-01-02T00:00:00.000+0000",
        "url": jira.url("/browse/ABC-1"), "source": "jira:ABC-1"}
    assert docs[1]["content"] == "# ABC-2 Summary 2\n"
    assert docs[2] == {"content": "#  \n", "id": "jira:", "metadata": {
        **{k: "" for k in docs[0]["metadata"]}, "url": jira.url("/browse/"), "source": "jira:"}}
    req = jira.requests[0]
    assert req.path == "/rest/api/3/search" and req.method == "POST"
    assert req.body == (b'{"fields":["summary","description","status","priority","issuetype","assignee",'
                        b'"reporter","labels","components","created","updated"],"jql":"project = ABC",'
                        b'"maxResults":50,"startAt":0}')
    names = [h.lower() for h, _ in req.header_list]
    assert names.index("authorization") < names.index("accept") < names.index("content-type")
    assert req.headers["accept"] == "application/json"


@pytest.mark.parametrize("total,cap,page_cap,overfill,send_total,expected", [
    (300, 120, None, 0, True, [(0, 50), (50, 50), (100, 20)]),
    (300, 0, None, 0, True, []),
    (300, 500, None, 0, False, [(0, 50)]),               # no total: one page
    (30, 500, None, 5, True, [(0, 50)]),
    (300, 120, 30, 0, True, [(0, 50), (30, 50), (60, 50), (90, 30)]),   # short pages advance by what came
    (300, 60, None, 10, True, [(0, 50)]),                # overfilled: cap reached on the first page
])
def test_jira_paging(jira, total, cap, page_cap, overfill, send_total, expected):
    jira.issues = [jira_issue(i) for i in range(total)]
    jira.page_cap, jira.overfill, jira.send_total = page_cap, overfill, send_total
    docs = jira_loader(jira, max_issues=cap).load()
    assert [(r.json()["startAt"], r.json()["maxResults"]) for r in jira.requests] == expected
    assert len(docs) == min(cap, total) if send_total else len(docs) == 50


@pytest.mark.parametrize("sizes,last,asked", [
    # A page shorter than the one before, then longer again; a page that does
    # not parse or has no issue list ends the paging. Each request is sent
    # only once the page before it is read, so the server sees no request
    # beyond the pages read.
    ([50, 20, 50, 50], None, [(0, 50), (50, 50), (70, 50), (120, 50), (170, 50)]),
    ([50, 50, 50], b"{oops", [(0, 50), (50, 50), (100, 50), (150, 50)]),
    # Long enough to read that a request sent while it is read would arrive.
    ([50, 50, 50], b'{"pad": "' + b"x" * 4_000_000 + b'", "issues": 7, "total": 500}',
     [(0, 50), (50, 50), (100, 50), (150, 50)]),
])
def test_jira_pages_of_changing_size(jira, sizes, last, asked):
    count = sum(sizes)
    jira.issues = [jira_issue(i) for i in range(count)]
    start = 0
    for size in sizes:
        jira.pre_rendered[start] = json.dumps({"startAt": start, "maxResults": size, "total": count + 100,
                                               "issues": jira.issues[start:start + size]}).encode()
        start += size
    jira.pre_rendered[start] = last or json.dumps({"startAt": start, "total": count + 100, "issues": []}).encode()
    loader = jira_loader(jira, max_issues=1000)
    if last == b"{oops":
        with pytest.raises(RuntimeError, match="^jira parse: "):
            loader.load()
    else:
        assert [d["id"] for d in loader.load()] == [f"jira:ABC-{i}" for i in range(count)]
    assert [(r.json()["startAt"], r.json()["maxResults"]) for r in jira.requests] == asked


def test_jira_sparse_issues_after_full_ones(jira):
    # Pages of full issues and of issues with nothing set, in turn: nothing of
    # an issue before shows in a later one.
    full = [jira_issue(i, description=adf_doc(f"text {i}" * 40), summary=f"Summary {i}" * 9) for i in range(60)]
    sparse = [{"key": f"ABC-{i}", "fields": {"description": None, "labels": [], "status": {}}} for i in range(60, 110)]
    jira.issues = full + sparse + ["junk"] * 10 + full[:30]
    docs = jira_loader(jira, max_issues=1000).load()
    assert len(docs) == 150
    empty = {k: "" for k in docs[0]["metadata"]}
    for i, d in enumerate(docs):
        key = "" if 110 <= i < 120 else f"ABC-{i % 120 if i < 120 else i - 120}"
        assert d["id"] == "jira:" + key
        assert d["metadata"]["url"] == jira.url("/browse/" + key)
        if i < 60 or i >= 120:
            n = i if i < 60 else i - 120
            assert d["content"] == f"# {key} {'Summary %d' % n * 9}\n\n{'text %d' % n * 40}\n"
            assert d["metadata"]["labels"] == "a, b" and d["metadata"]["issue_id"] == str(10000 + n)
        else:
            assert d["content"] == f"# {key} \n"
            assert d["metadata"] == {**empty, "issue_key": key, "url": jira.url("/browse/" + key),
                                     "source": "jira:" + key}


@pytest.mark.parametrize("reply,message", [
    (Reply(status=401, body="Unauthorized"), "^jira 401: Unauthorized$"),
    (Reply(body="{oops"), "^jira parse: "),
    (Reply(json={"issues": [], "total": 100}), None),
    (Reply(json=[1, 2]), None),
])
def test_jira_failures(srv, reply, message):
    srv.route("POST", "/rest/api/3/search", reply)
    loader = JiraIssuesLoader(srv.url(), "x", bearer_token="pat")
    if message is None:
        assert loader.load() == []
    else:
        with pytest.raises(RuntimeError, match=message):
            loader.load()
    assert srv.requests[0].headers["authorization"] == "Bearer pat"


def test_jira_unreachable():
    with pytest.raises(RuntimeError, match="^jira send: "):
        JiraIssuesLoader("http://127.0.0.1:1", "x", bearer_token="secret-pat").load()


CRED_ERROR = ("JiraIssuesLoader: pass either (email, api_token) for Cloud OR (bearer_token) for Data Center "
              "\u2014 not both, not neither")


@pytest.mark.parametrize("kwargs,ok", [
    ({}, False), ({"email": "e", "api_token": "t", "bearer_token": "b"}, False), ({"email": "e"}, False),
    ({"api_token": "t", "bearer_token": "b"}, False), ({"email": "e", "api_token": "t"}, True),
    ({"bearer_token": ""}, True), ({"email": "", "api_token": ""}, True),
])
def test_jira_credential_matrix(kwargs, ok):
    if ok:
        JiraIssuesLoader("http://x", "q", **kwargs)
    else:
        with pytest.raises(RuntimeError) as err:
            JiraIssuesLoader("http://x", "q", **kwargs)
        assert str(err.value) == CRED_ERROR
    with pytest.raises(OverflowError):
        JiraIssuesLoader("http://x", "q", timeout_s=-1, **kwargs)


# ---------------------------------------------------------------------------
# Linear

@pytest.fixture
def linear():
    with LinearFake() as f:
        yield f


def test_linear_query_is_valid_graphql_and_documents(linear):
    linear.issues = [linear_issue(1, labels=["bug", "p1"]), linear_issue(2, description=None),
                     linear_issue(3, description="   ")]
    docs = LinearIssuesLoader(linear.api_key, base_url=linear.url("/graphql")).load()
    assert all(not r.errors for r in linear.results)
    assert docs[0]["content"] == "# ENG-1 Issue 1\n\nDetails\n"
    assert docs[0]["metadata"] == {
        "issue_id": "uuid-1", "identifier": "ENG-1", "title": "Issue 1", "state_name": "Todo",
        "team_name": "Team ENG", "labels": "bug, p1", "created_at": "2024-01-01T00:00:00.000Z",
        "updated_at": "2024-01-02T00:00:00.000Z", "url": "https://linear.app/acme/issue/ENG-1",
        "source": "linear:ENG-1", "labels_array": '["bug","p1"]'}
    assert docs[1]["content"] == "# ENG-2 Issue 2\n" and docs[1]["metadata"]["labels_array"] == "[]"
    assert docs[2]["content"] == "# ENG-3 Issue 3\n\n   \n"
    req = linear.requests[0]
    body = req.json()
    assert list(body) == ["query", "variables"] and body["variables"] == {"first": 50}
    assert body["query"].startswith("\nquery Issues(") and len(body["query"]) == 364
    assert req.headers["authorization"] == "lin_api_test" and req.headers["content-type"] == "application/json"


def test_linear_filter_and_paging(linear):
    linear.issues = [linear_issue(i, team="ENG" if i % 2 else "OPS", state="Todo" if i % 3 else "Done")
                     for i in range(400)]
    linear.always_more = True
    docs = LinearIssuesLoader(linear.api_key, team_key="ENG", state_names=["Todo", "In Progress"],
                              max_issues=120, base_url=linear.url("/graphql")).load()
    assert len(docs) == 120 and all(not r.errors for r in linear.results)
    variables = [r.json()["variables"] for r in linear.requests]
    assert [v["first"] for v in variables] == [50, 50, 20]
    assert [v.get("after") for v in variables] == [None, "50", "100"]
    assert json.dumps(variables[0]["filter"], separators=(",", ":")) == \
        '{"state":{"name":{"in":["Todo","In Progress"]}},"team":{"key":{"eq":"ENG"}}}'
    assert b'"variables":{"after"' in linear.requests[1].body
    assert all(d["id"].startswith("linear:ENG-") for d in docs)
    assert LinearIssuesLoader("k", max_issues=0, base_url="http://127.0.0.1:1").load() == []


@pytest.mark.parametrize("reply,message,count", [
    ({"errors": [{"message": "a"}, {"x": 1}, {"message": "b"}], "data": None}, "^linear graphql: a; b$", 0),
    ({"errors": [{"x": 1}], "data": {"issues": {"nodes": []}}}, "^linear graphql: $", 0),
    ({}, "^linear: missing data.issues in response$", 0),
    ({"data": {}}, "^linear: missing data.issues in response$", 0),
    ([1], "^linear: missing data.issues in response$", 0),
    ({"errors": [], "data": {"issues": None}}, None, 0),
    ({"data": {"issues": {"nodes": [7], "pageInfo": {"hasNextPage": True, "endCursor": None}}}}, None, 1),
])
def test_linear_answers(srv, reply, message, count):
    srv.route("POST", "/graphql", json=reply)
    loader = LinearIssuesLoader("k", base_url=srv.url("/graphql"))
    if message:
        with pytest.raises(RuntimeError, match=message):
            loader.load()
    else:
        docs = loader.load()
        assert len(docs) == count and len(srv.requests) == 1
        if count:
            assert docs[0]["content"] == "#  \n" and docs[0]["metadata"]["labels_array"] == "[]"


def test_linear_refused(srv):
    srv.route("POST", "/graphql", status=400, body="bad query")
    with pytest.raises(RuntimeError, match="^linear 400: bad query$"):
        LinearIssuesLoader("k", base_url=srv.url("/graphql")).load()


# ---------------------------------------------------------------------------
# The classes

MEMBERS = ["TextLoader", "JsonLinesLoader", "MarkdownLoader", "DirectoryLoader", "WebLoader", "CsvLoader",
           "HtmlLoader", "JsonLoader", "PdfLoader", "DocxLoader", "NotionLoader", "SlackLoader", "ConfluenceLoader",
           "GithubIssuesLoader", "GithubFilesLoader", "GmailLoader", "GoogleDriveLoader", "LinearIssuesLoader",
           "JiraIssuesLoader", "S3Loader", "JupyterNotebookLoader", "GitLabIssuesLoader", "GitLabFilesLoader",
           "SitemapLoader", "HtmlToMarkdownTransformer", "html_to_markdown", "ahtml_to_markdown", "load_concurrent",
           "aload_concurrent"]


def test_module_members_in_order():
    assert L.__all__ == MEMBERS
    assert all(getattr(L, m).__module__ == "quorvane.loaders" for m in MEMBERS[:25])


@pytest.mark.parametrize("cls,signature", [
    (GmailLoader, '(access_token, user_id="me", query=None, include_body=True, max_messages=..., base_url=None, '
                  'timeout_s=30)'),
    (SlackLoader, "(api_key, channel_id, base_url=None, max_messages=..., include_threads=False, oldest=None, "
                  "latest=None, timeout_s=30)"),
    (GoogleDriveLoader, "(access_token, folder_id=None, query=None, mime_types=None, include_binaries=False, "
                        "max_files=..., base_url=None, timeout_s=30)"),
    (GithubIssuesLoader, '(token, owner, repo, state="all", include_comments=False, labels=None, max_issues=..., '
                         'base_url=None, timeout_s=30)'),
    (GitLabIssuesLoader, '(token, project, base_url=None, state="all", include_notes=False, labels=None, '
                         'max_issues=..., oauth=False)'),
    (GithubFilesLoader, "(token, owner, repo, ref=..., extensions=None, exclude_paths=None, max_files=..., "
                        "max_file_size_bytes=..., base_url=None, timeout_s=30)"),
    (GitLabFilesLoader, '(token, project, base_url=None, git_ref="main", extensions=None, exclude_paths=None, '
                        'max_files=..., max_file_size_bytes=..., oauth=False)'),
    (JiraIssuesLoader, "(base_url, jql, email=None, api_token=None, bearer_token=None, max_issues=500, "
                       "timeout_s=30)"),
    (LinearIssuesLoader, "(api_key, team_key=None, state_names=None, label_names=None, max_issues=500, "
                         "base_url=None, timeout_s=30)"),
])
def test_text_signatures(cls, signature):
    assert cls.__text_signature__ == signature


def test_notion_has_only_static_constructors():
    for args in ((), ("k", ["a"])):
        with pytest.raises(TypeError, match="^No constructor defined for NotionLoader$"):
            NotionLoader(*args)
    assert NotionLoader.__text_signature__ is None and "from_database" in NotionLoader.__doc__
    assert NotionLoader.from_pages.__text_signature__ == "(api_key, page_ids, base_url=None, max_pages=None, timeout_s=30)"
    assert NotionLoader.from_database.__text_signature__ == \
        "(api_key, database_id, base_url=None, max_pages=..., timeout_s=30)"
    assert NotionLoader.from_pages.__doc__ == "Construct a loader for an explicit list of page ids."
    assert NotionLoader.from_database.__doc__ == "Construct a loader for a Notion database (queries paginated)."
    assert isinstance(NotionLoader.from_pages("k", ("a", "b")), NotionLoader)
    assert JiraIssuesLoader.__doc__.startswith("Loads the issues one JQL search finds on a Jira site")
    assert LinearIssuesLoader.__doc__.startswith("Loads issues from Linear's GraphQL API")


@pytest.mark.parametrize("make,exc,name", [
    (lambda: GmailLoader("t", user_id=None), TypeError, "user_id"),
    (lambda: GmailLoader("t", include_body=None), TypeError, "include_body"),
    (lambda: GmailLoader("t", include_body=1), TypeError, "include_body"),
    (lambda: GmailLoader("t", timeout_s=None), TypeError, "timeout_s"),
    (lambda: GmailLoader("t", max_messages=-1), OverflowError, None),
    (lambda: SlackLoader("t", "C", oldest=1), TypeError, "oldest"),
    (lambda: SlackLoader("t", "C", include_threads=None), TypeError, "include_threads"),
    (lambda: NotionLoader.from_pages("k", "abc"), TypeError, "page_ids"),
    (lambda: NotionLoader.from_database("k", "d", max_pages=-1), OverflowError, None),
    (lambda: GoogleDriveLoader("t", mime_types="text/plain"), TypeError, "mime_types"),
    (lambda: GoogleDriveLoader("t", include_binaries=None), TypeError, "include_binaries"),
    (lambda: GithubIssuesLoader("t", "o", "r", labels="bug"), TypeError, "labels"),
    (lambda: GithubIssuesLoader("t", "o", "r", state=None), TypeError, "state"),
    (lambda: GitLabIssuesLoader("t", "p", timeout_s=3), TypeError, "timeout_s"),
    (lambda: GithubFilesLoader("t", "o", "r", ref=None), TypeError, "ref"),
    (lambda: GitLabFilesLoader("t", "p", git_ref=None), TypeError, "git_ref"),
    (lambda: GitLabFilesLoader("t", "p", timeout_s=3), TypeError, "timeout_s"),
    (lambda: GithubFilesLoader("t", "o", "r", max_file_size_bytes=None), TypeError, "max_file_size_bytes"),
    (lambda: GithubFilesLoader("t", "o", "r", extensions="rs"), TypeError, "extensions"),
    (lambda: LinearIssuesLoader("k", state_names="Backlog"), TypeError, "state_names"),
    (lambda: LinearIssuesLoader("k", max_issues=None), TypeError, "max_issues"),
    (lambda: JiraIssuesLoader("u", "q", bearer_token="b", max_issues=None), TypeError, "max_issues"),
])
def test_argument_errors(make, exc, name):
    with pytest.raises(exc) as err:
        make()
    if name:
        assert f"argument '{name}'" in str(err.value) or name in str(err.value)


def test_defaults_and_none_caps(gh, slack, gl):
    gh.issues = [gh_issue(i + 1) for i in range(1050)]
    assert len(GithubIssuesLoader(gh.token, "acme", "app", base_url=gh.url()).load()) == 1000
    assert len(GithubIssuesLoader(gh.token, "acme", "app", max_issues=None, base_url=gh.url()).load()) == 1050
    slack.history["C1"] = [{"text": "m", "ts": str(i)} for i in range(1100)]
    assert len(SlackLoader(slack.token, "C1", slack.url()).load()) == 1000
    # positional: the third SlackLoader argument is base_url
    assert len(SlackLoader(slack.token, "C1", slack.url(), 5).load()) == 5
    gl.issues = [gl_issue(i + 1) for i in range(1001)]
    assert len(GitLabIssuesLoader(gl.token, "1", gl.url("/api/v4")).load()) == 1000
    for i in range(600):
        gh.add_file(f"node_modules/{i}" if i < 50 else f"f{i}.rs", b"x")
    docs = GithubFilesLoader(gh.token, "acme", "app", extensions=["RS", ".Rs"], base_url=gh.url()).load()
    assert len(docs) == 500 and all(d["metadata"]["ref"] == "main" for d in docs)


def test_secrets_stay_out_of_errors():
    loaders = [GmailLoader("tok-secret", base_url="http://127.0.0.1:1"),
               SlackLoader("tok-secret", "C", "http://127.0.0.1:1"),
               NotionLoader.from_database("tok-secret", "d", "http://127.0.0.1:1"),
               GoogleDriveLoader("tok-secret", base_url="http://127.0.0.1:1"),
               GithubIssuesLoader("tok-secret", "o", "r", base_url="http://127.0.0.1:1"),
               GitLabFilesLoader("tok-secret", "p", "http://127.0.0.1:1"),
               JiraIssuesLoader("http://127.0.0.1:1", "q", email="e", api_token="tok-secret"),
               LinearIssuesLoader("tok-secret", base_url="http://127.0.0.1:1/graphql")]
    for obj in loaders:
        assert "secret" not in repr(obj)
        with pytest.raises(RuntimeError) as err:
            obj.load()
        assert "secret" not in str(err.value)


def test_two_threads_load_one_loader(gh):
    gh.issues = [gh_issue(i + 1) for i in range(30)]
    loader = gh_issues(gh)
    out = []
    threads = [threading.Thread(target=lambda: out.append(len(loader.load()))) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert out == [30, 30]


# ---------------------------------------------------------------------------
# Fuzz: replies shaped at random never crash a loader

def random_json(rng, depth=0):
    kinds = ["null", "bool", "int", "float", "str"] + (["list", "dict"] if depth < 6 else [])
    k = rng.choice(kinds)
    if k == "null":
        return None
    if k == "bool":
        return rng.random() < 0.5
    if k == "int":
        return rng.choice([0, 1, -1, 100, 2 ** 63, rng.randint(-5, 200)])
    if k == "float":
        return rng.choice([0.5, -1.0, 1e300])
    if k == "str":
        return rng.choice(["", "x", "a/b", "text/plain", "heading_1", "paragraph", "doc", "blob", "base64",
                           "aGk=", "title", "true", "\u00e9"])
    keys = ["id", "type", "text", "content", "messages", "results", "files", "tree", "issues", "nodes",
            "data", "errors", "ok", "has_more", "next_cursor", "payload", "parts", "mimeType", "body", "data",
            "path", "number", "iid", "comments", "rich_text", "properties", "title", "fields", "description",
            "total", "pageInfo", "hasNextPage", "endCursor", "nextPageToken", "file_path", "encoding", "system"]
    if k == "list":
        return [random_json(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return {rng.choice(keys): random_json(rng, depth + 1) for _ in range(rng.randint(0, 5))}


def test_fuzz_replies(srv):
    rng = random.Random(2611)
    replies = []

    def answer(req):
        body = random_json(rng) if rng.random() < 0.9 else "[" * 300
        replies.append(body)
        return Reply(json=body) if not isinstance(body, str) else Reply(body=body)

    srv.route("*", __import__("re").compile(".*"), handler=answer)
    u = srv.url()
    makers = [lambda: GmailLoader("t", base_url=u, max_messages=5),
              lambda: SlackLoader("t", "C", u, max_messages=5, include_threads=True),
              lambda: NotionLoader.from_database("k", "d", u, max_pages=3),
              lambda: NotionLoader.from_pages("k", ["a", "b"], u),
              lambda: GoogleDriveLoader("t", base_url=u, max_files=3, include_binaries=True),
              lambda: GithubIssuesLoader("t", "o", "r", include_comments=True, max_issues=3, base_url=u),
              lambda: GithubFilesLoader("t", "o", "r", max_files=3, base_url=u),
              lambda: GitLabIssuesLoader("t", "p", u, include_notes=True, max_issues=3),
              lambda: GitLabFilesLoader("t", "p", u, max_files=3),
              lambda: JiraIssuesLoader(u, "q", bearer_token="b", max_issues=60),
              lambda: LinearIssuesLoader("k", max_issues=60, base_url=u)]
    for _ in range(25):
        for make in makers:
            try:
                docs = make().load()
            except RuntimeError:
                continue
            assert isinstance(docs, list)


@pytest.mark.parametrize("kwargs,count", [({}, 100), ({"max_messages": None}, 150), ({"max_messages": 120}, 120)])
def test_gmail_default_cap(gmail, kwargs, count):
    for i in range(150):
        gmail.add(mime(f"s{i}"), id=f"m{i}")
    assert len(gmail_loader(gmail, **kwargs).load()) == count


@pytest.mark.parametrize("kwargs,count", [({}, 500), ({"max_files": None}, 520)])
def test_drive_default_cap(drive, kwargs, count):
    for i in range(520):
        drive.add(f"f{i}", f"n{i}", "application/pdf")
    assert len(drive_loader(drive, include_binaries=True, **kwargs).load()) == count
