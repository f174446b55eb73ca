"""The Jira REST API v3 search, as far as the Jira loader uses it.

    POST /rest/api/3/search {"jql", "startAt", "maxResults", "fields"}
        {"startAt", "maxResults", "total", "issues": [...]}

The server may hand back fewer issues than asked (`page_cap`) or more
(`overfill`); "total" can be left out. The Authorization value must match.
"""
from __future__ import annotations

import json as jsonlib
from typing import Optional

from fakes.fake_http import FakeServer, Reply


def adf_doc(*paragraphs: str) -> dict:
    return {"type": "doc", "version": 1, "content": [
        {"type": "paragraph", "content": [{"type": "text", "text": p}] if p else []} for p in paragraphs]}


class JiraFake(FakeServer):
    def __init__(self, authorization: str):
        super().__init__()
        self.authorization = authorization
        self.issues: list = []
        self.page_cap: Optional[int] = None
        self.overfill = 0
        self.send_total = True
        self.pre_rendered: dict = {}  # startAt -> bytes (benchmarks)
        self.route("POST", "/rest/api/3/search", handler=self._search)

    def _search(self, req):
        if req.headers.get("authorization") != self.authorization:
            return Reply(status=401, body="Unauthorized", headers={"content-type": "text/plain"})
        body = req.json()
        start, size = int(body["startAt"]), int(body["maxResults"])
        if start in self.pre_rendered:
            return Reply(body=self.pre_rendered[start], headers={"content-type": "application/json"})
        if self.page_cap is not None:
            size = min(size, self.page_cap)
        size += self.overfill
        out = {"startAt": start, "maxResults": size, "issues": self.issues[start:start + size]}
        if self.send_total:
            out["total"] = len(self.issues)
        return Reply(json=out)

    def render_pages(self, size: int = 50):
        for start in range(0, len(self.issues), size):
            self.pre_rendered[start] = jsonlib.dumps({"startAt": start, "maxResults": size,
                                                      "total": len(self.issues),
                                                      "issues": self.issues[start:start + size]}).encode()
