"""The GitLab REST API v4 as far as the GitLab loaders use it.

    GET /api/v4/projects/{project}/issues?state=&per_page=&page=&labels=
    GET /api/v4/projects/{project}/issues/{iid}/notes?per_page=
    GET /api/v4/projects/{project}/repository/tree?ref=&recursive=true&per_page=&page=
    GET /api/v4/projects/{project}/repository/files/{path}?ref=

{project} is a numeric id or the URL-encoded path (one segment). Requests
authenticate with PRIVATE-TOKEN, or "Bearer" for an OAuth token.
"""
from __future__ import annotations

import base64
import re
from urllib.parse import unquote

from fakes.fake_http import FakeServer, Reply

_P = r"^/api/v4/projects/(?P<p>[^/]+)"
_ISSUES = re.compile(_P + r"/issues$")
_NOTES = re.compile(_P + r"/issues/(?P<iid>\d+)/notes$")
_TREE = re.compile(_P + r"/repository/tree$")
_FILE = re.compile(_P + r"/repository/files/(?P<path>[^/]+)$")


class GitlabFake(FakeServer):
    def __init__(self, token: str = "glpat-test", oauth: bool = False):
        super().__init__()
        self.token, self.oauth = token, oauth
        self.issues: list = []
        self.notes: dict = {}  # iid -> [notes]
        self.tree: list = []  # entries in order
        self.files: dict = {}  # path -> bytes or a dict reply
        self.status_for: dict = {}
        self.route("GET", _ISSUES, handler=self._issues)
        self.route("GET", _NOTES, handler=self._notes)
        self.route("GET", _TREE, handler=self._tree)
        self.route("GET", _FILE, handler=self._file)

    def add_file(self, path: str, data: bytes):
        self.tree.append({"id": f"id-{path}", "name": path.rsplit("/", 1)[-1], "type": "blob", "path": path,
                          "mode": "100644"})
        self.files[path] = data

    def _refused(self, req):
        if self.oauth:
            ok = req.headers.get("authorization") == f"Bearer {self.token}"
        else:
            ok = req.headers.get("private-token") == self.token
        if not ok:
            return Reply(status=401, json={"message": "401 Unauthorized"})
        return None

    @staticmethod
    def _page(items, q):
        page, per = int(q.get("page", 1)), int(q.get("per_page", 20))
        return items[(page - 1) * per:page * per]

    def _issues(self, req):
        if (r := self._refused(req)) is not None:
            return r
        return Reply(json=self._page(self.issues, req.query_dict()))

    def _notes(self, req):
        if (r := self._refused(req)) is not None:
            return r
        iid = int(_NOTES.match(req.path).group("iid"))
        if iid in self.status_for:
            return Reply(status=self.status_for[iid], json={"message": "404 Not found"})
        return Reply(json=self.notes.get(iid, [])[:int(req.query_dict().get("per_page", 20))])

    def _tree(self, req):
        if (r := self._refused(req)) is not None:
            return r
        return Reply(json=self._page(self.tree, req.query_dict()))

    def _file(self, req):
        if (r := self._refused(req)) is not None:
            return r
        path = unquote(_FILE.match(req.path).group("path"))
        if path in self.status_for:
            return Reply(status=self.status_for[path], json={"message": "scripted"})
        if path not in self.files:
            return Reply(status=404, json={"message": "404 File Not Found"})
        data = self.files[path]
        if isinstance(data, dict):
            return Reply(json=data)
        return Reply(json={"file_name": path.rsplit("/", 1)[-1], "file_path": path, "size": len(data),
                           "encoding": "base64", "content": base64.b64encode(data).decode(),
                           "ref": req.query_dict().get("ref"), "blob_id": f"blob-{path}",
                           "commit_id": "c1", "last_commit_id": "lc1"})
