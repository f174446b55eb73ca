"""The Google Drive v3 API as far as the Drive loader uses it.

    GET /drive/v3/files?pageSize=&fields=&q=&pageToken=
        {"files": [...], "nextPageToken"}
    GET /drive/v3/files/{id}/export?mimeType=     a Google-apps file as text
    GET /drive/v3/files/{id}?alt=media            a stored file's bytes

Every request must carry "Bearer <token>"; anything else gets 401.
"""
from __future__ import annotations

import re
from urllib.parse import unquote

from fakes.fake_http import FakeServer, Reply

_EXPORT = re.compile(r"^/drive/v3/files/(?P<id>[^/]+)/export$")
_FILE = re.compile(r"^/drive/v3/files/(?P<id>[^/]+)$")


class DriveFake(FakeServer):
    def __init__(self, token: str = "ya29.drive"):
        super().__init__()
        self.token = token
        self.files: list = []  # file resources in listing order
        self.contents: dict = {}  # id -> bytes (downloads) or {mime: text} (exports)
        self.page_size = None
        self.route("GET", "/drive/v3/files", handler=self._list)
        self.route("GET", _EXPORT, handler=self._export)
        self.route("GET", _FILE, handler=self._get)

    def add(self, id: str, name: str, mime: str, content=None, **extra) -> dict:
        f = {"id": id, "name": name, "mimeType": mime, **extra}
        self.files.append(f)
        if content is not None:
            self.contents[id] = content
        return f

    def _refused(self, req):
        if req.headers.get("authorization") != f"Bearer {self.token}":
            return Reply(status=401, json={"error": {"code": 401, "message": "Invalid Credentials"}})
        return None

    def _list(self, req):
        if (r := self._refused(req)) is not None:
            return r
        q = req.query_dict()
        size = self.page_size or int(q.get("pageSize", 100))
        start = int(q.get("pageToken") or 0)
        out = {"files": self.files[start:start + size]}
        if start + size < len(self.files):
            out["nextPageToken"] = str(start + size)
        return Reply(json=out)

    def _export(self, req):
        if (r := self._refused(req)) is not None:
            return r
        fid = unquote(_EXPORT.match(req.path).group("id"))
        want = req.query_dict().get("mimeType")
        content = self.contents.get(fid)
        if not isinstance(content, dict) or want not in content:
            return Reply(status=404, json={"error": {"code": 404, "message": "File not found"}})
        return Reply(body=content[want].encode(), headers={"content-type": want})

    def _get(self, req):
        if (r := self._refused(req)) is not None:
            return r
        fid = unquote(_FILE.match(req.path).group("id"))
        if req.query_dict().get("alt") != "media" or not isinstance(self.contents.get(fid), bytes):
            return Reply(status=404, json={"error": {"code": 404, "message": "File not found"}})
        return Reply(body=self.contents[fid], headers={"content-type": "application/octet-stream"})
