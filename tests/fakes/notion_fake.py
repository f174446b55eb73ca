"""The Notion REST API (version 2022-06-28) as far as the Notion loader uses it.

    GET  /v1/pages/{id}                               a page object, or 404
    GET  /v1/blocks/{id}/children?page_size=&start_cursor=
    POST /v1/databases/{id}/query  {"page_size", "start_cursor"}
        lists: {"object": "list", "results", "has_more", "next_cursor"}

Requests need "Bearer <key>" and the Notion-Version header; cursors are
opaque texts (here with a slash in them, to show their encoding).
"""
from __future__ import annotations

import re
from urllib.parse import unquote

from fakes.fake_http import FakeServer, Reply

_PAGE = re.compile(r"^/v1/pages/(?P<id>[^/]+)$")
_BLOCKS = re.compile(r"^/v1/blocks/(?P<id>[^/]+)/children$")
_QUERY = re.compile(r"^/v1/databases/(?P<id>[^/]+)/query$")


def title_prop(text: str) -> dict:
    return {"id": "title", "type": "title", "title": [{"type": "text", "plain_text": text}] if text else []}


def block(kind: str, text: str = "", **extra) -> dict:
    body = {"rich_text": [{"type": "text", "plain_text": text}] if text else []}
    body.update(extra)
    return {"object": "block", "type": kind, kind: body}


class NotionFake(FakeServer):
    def __init__(self, key: str = "secret_test"):
        super().__init__()
        self.key = key
        self.pages: dict = {}  # id -> page object
        self.blocks: dict = {}  # id -> [blocks]
        self.databases: dict = {}  # id -> [row page objects]
        self.route("GET", _PAGE, handler=self._page)
        self.route("GET", _BLOCKS, handler=self._blocks)
        self.route("POST", _QUERY, handler=self._query)

    def _refused(self, req):
        if req.headers.get("authorization") != f"Bearer {self.key}":
            return Reply(status=401, json={"object": "error", "status": 401, "code": "unauthorized",
                                           "message": "API token is invalid."})
        if req.headers.get("notion-version") != "2022-06-28":
            return Reply(status=400, json={"object": "error", "code": "missing_version"})
        return None

    @staticmethod
    def _cursor(i: int) -> str:
        return f"cur/{i}"

    def _list(self, items, start: int, size: int):
        chunk = items[start:start + size]
        more = start + size < len(items)
        return Reply(json={"object": "list", "results": chunk, "has_more": more,
                           "next_cursor": self._cursor(start + size) if more else None})

    def _page(self, req):
        if (r := self._refused(req)) is not None:
            return r
        pid = unquote(_PAGE.match(req.path).group("id"))
        if pid not in self.pages:
            return Reply(status=404, json={"object": "error", "code": "object_not_found"})
        return Reply(json=self.pages[pid])

    def _blocks(self, req):
        if (r := self._refused(req)) is not None:
            return r
        pid = unquote(_BLOCKS.match(req.path).group("id"))
        if pid not in self.blocks:
            return Reply(status=404, json={"object": "error", "code": "object_not_found"})
        q = req.query_dict()
        start = int(q["start_cursor"].split("/")[1]) if "start_cursor" in q else 0
        return self._list(self.blocks[pid], start, int(q.get("page_size", 100)))

    def _query(self, req):
        if (r := self._refused(req)) is not None:
            return r
        did = unquote(_QUERY.match(req.path).group("id"))
        if did not in self.databases:
            return Reply(status=404, json={"object": "error", "code": "object_not_found"})
        body = req.json()
        start = int(body["start_cursor"].split("/")[1]) if "start_cursor" in body else 0
        return self._list(self.databases[did], start, int(body.get("page_size", 100)))
