"""A Confluence site's REST content API, as far as the loaders use it.

    GET /wiki/rest/api/content/{id}?expand=...           one page, or 404
    GET /wiki/rest/api/content?spaceKey=&type=page&limit=&start=
        {"results": [...], "start", "limit", "size", "_links": {"next": ...}}

Every request must carry the configured credentials: Basic (e-mail and API
token) or Bearer (a personal access token); anything else gets 401.
"""
import base64
import re
from typing import Optional

from fakes.fake_http import FakeServer, Reply

_PAGE = re.compile(r"^/wiki/rest/api/content/(?P<id>[^/]+)$")


class ConfluenceFake(FakeServer):
    def __init__(self, *, email: Optional[str] = None, api_token: Optional[str] = None,
                 bearer: Optional[str] = None):
        super().__init__()
        if bearer is not None:
            self.expected_auth = f"Bearer {bearer}"
        else:
            raw = f"{email}:{api_token}".encode()
            self.expected_auth = "Basic " + base64.b64encode(raw).decode()
        self.pages: dict = {}  # id -> page object
        self.spaces: dict = {}  # key -> [page objects]
        self.route("GET", _PAGE, handler=self._page)
        self.route("GET", "/wiki/rest/api/content", handler=self._listing)

    @staticmethod
    def page(page_id: str, body: str, *, title="T", space="ENG", version=1) -> dict:
        p = {"id": page_id, "type": "page", "title": title,
             "body": {"storage": {"value": body, "representation": "storage"}}}
        if space is not None:
            p["space"] = {"key": space}
        if version is not None:
            p["version"] = {"number": version}
        return p

    def _authorised(self, req) -> bool:
        return req.headers.get("authorization") == self.expected_auth

    def _page(self, req):
        if not self._authorised(req):
            return Reply(status=401, json={"message": "unauthorised"})
        from urllib.parse import unquote
        page_id = unquote(_PAGE.match(req.path).group("id"))
        if page_id not in self.pages:
            return Reply(status=404, json={"statusCode": 404, "message": f"No content found with id: {page_id}"})
        return Reply(json=self.pages[page_id])

    def _listing(self, req):
        if not self._authorised(req):
            return Reply(status=401, json={"message": "unauthorised"})
        q = req.query_dict()
        pages = self.spaces.get(q.get("spaceKey"), [])
        start, limit = int(q.get("start", 0)), int(q.get("limit", 25))
        chunk = pages[start:start + limit]
        out = {"results": chunk, "start": start, "limit": limit, "size": len(chunk), "_links": {}}
        if start + limit < len(pages):
            out["_links"]["next"] = f"/rest/api/content?spaceKey={q.get('spaceKey')}&start={start + limit}"
        return Reply(json=out)
