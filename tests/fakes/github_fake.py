"""The GitHub REST API (2022-11-28) as far as the GitHub loaders use it.

    GET /repos/{owner}/{repo}/issues?state=&per_page=&page=&labels=
    GET /repos/{owner}/{repo}/issues/{n}/comments?per_page=
    GET /repos/{owner}/{repo}/git/trees/{ref}?recursive=1
    GET /repos/{owner}/{repo}/contents/{path}?ref=   base64 with a line feed per 60

Paging is page/per_page only: a short page ends the listing. Every request
must carry "Bearer <token>"; anything else gets 401.
"""
from __future__ import annotations

import base64
import json as jsonlib
import re
from urllib.parse import unquote

from fakes.fake_http import FakeServer, Reply

_ISSUES = re.compile(r"^/repos/(?P<o>[^/]+)/(?P<r>[^/]+)/issues$")
_COMMENTS = re.compile(r"^/repos/(?P<o>[^/]+)/(?P<r>[^/]+)/issues/(?P<n>\d+)/comments$")
_TREE = re.compile(r"^/repos/(?P<o>[^/]+)/(?P<r>[^/]+)/git/trees/(?P<ref>.+)$")
_CONTENTS = re.compile(r"^/repos/(?P<o>[^/]+)/(?P<r>[^/]+)/contents/(?P<path>.+)$")


def b64_lines(data: bytes) -> str:
    text = base64.b64encode(data).decode()
    return "".join(text[i:i + 60] + "\n" for i in range(0, len(text), 60))


class GithubFake(FakeServer):
    def __init__(self, token: str = "ghp_test"):
        super().__init__()
        self.token = token
        self.issues: list = []  # issue objects in listing order
        self.comments: dict = {}  # number -> [comments]
        self.tree: dict = {"sha": "t", "tree": [], "truncated": False}
        self.files: dict = {}  # path -> bytes, or a dict reply
        self.status_for: dict = {}  # path -> status of its contents request
        self.pre_rendered: dict = {}  # page number -> bytes (benchmarks)
        self.route("GET", _ISSUES, handler=self._issues)
        self.route("GET", _COMMENTS, handler=self._comments)
        self.route("GET", _TREE, handler=self._tree)
        self.route("GET", _CONTENTS, handler=self._contents)

    def add_file(self, path: str, data: bytes, size=None):
        entry = {"path": path, "mode": "100644", "type": "blob", "sha": f"sha-{path}",
                 "size": len(data) if size is None else size}
        if size == "absent":
            del entry["size"]
        self.tree["tree"].append(entry)
        self.files[path] = data

    def _refused(self, req):
        if req.headers.get("authorization") != f"Bearer {self.token}":
            return Reply(status=401, json={"message": "Bad credentials"})
        return None

    def _issues(self, req):
        if (r := self._refused(req)) is not None:
            return r
        q = req.query_dict()
        page, per = int(q.get("page", 1)), int(q.get("per_page", 30))
        if page in self.pre_rendered:
            return Reply(body=self.pre_rendered[page], headers={"content-type": "application/json"})
        return Reply(json=self.issues[(page - 1) * per:page * per])

    def render_issue_pages(self, per: int = 100):
        """Pre-renders every listing page, so serving costs the fake nothing."""
        pages = (len(self.issues) + per) // per + 1
        for p in range(1, pages + 1):
            self.pre_rendered[p] = jsonlib.dumps(self.issues[(p - 1) * per:p * per]).encode()
        self.pre_comments = {n: jsonlib.dumps(c).encode() for n, c in self.comments.items()}

    def _comments(self, req):
        if (r := self._refused(req)) is not None:
            return r
        n = int(_COMMENTS.match(req.path).group("n"))
        if getattr(self, "pre_comments", None) and n in self.pre_comments:
            return Reply(body=self.pre_comments[n], headers={"content-type": "application/json"})
        return Reply(json=self.comments.get(n, [])[:int(req.query_dict().get("per_page", 30))])

    def _tree(self, req):
        if (r := self._refused(req)) is not None:
            return r
        return Reply(json=self.tree)

    def _contents(self, req):
        if (r := self._refused(req)) is not None:
            return r
        m = _CONTENTS.match(req.path)
        path = unquote(m.group("path"))
        if path in self.status_for:
            return Reply(status=self.status_for[path], json={"message": "scripted"})
        if path not in self.files:
            return Reply(status=404, json={"message": "Not Found"})
        data = self.files[path]
        if isinstance(data, dict):
            return Reply(json=data)
        o, r = m.group("o"), m.group("r")
        return Reply(json={"name": path.rsplit("/", 1)[-1], "path": path, "sha": f"sha-{path}", "size": len(data),
                           "html_url": f"https://github.com/{o}/{r}/blob/main/{path}", "type": "file",
                           "encoding": "base64", "content": b64_lines(data)})
