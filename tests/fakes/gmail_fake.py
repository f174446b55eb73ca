"""The Gmail REST API (v1) as far as the Gmail loader reads it.

    GET /gmail/v1/users/{user}/messages?maxResults=&q=&pageToken=
        {"messages": [{"id", "threadId"}], "nextPageToken", "resultSizeEstimate"}
    GET /gmail/v1/users/{user}/messages/{id}?format=full|metadata

Messages are real MIME messages (Python's `email` package) turned into the
API's payload tree: mimeType, headers, body.data (base64url) and parts.
Every request must carry "Bearer <token>"; anything else gets 401.
"""
from __future__ import annotations

import base64
import email.message
import email.policy
import re
from typing import Optional
from urllib.parse import unquote

from fakes.fake_http import FakeServer, Reply

_LIST = re.compile(r"^/gmail/v1/users/(?P<user>[^/]+)/messages$")
_GET = re.compile(r"^/gmail/v1/users/(?P<user>[^/]+)/messages/(?P<id>[^/]+)$")


def b64url(data: bytes, pad: bool = False) -> str:
    text = base64.urlsafe_b64encode(data).decode()
    return text if pad else text.rstrip("=")


def payload_of(msg: email.message.Message, with_bodies: bool = True) -> dict:
    """The API's payload tree of a parsed MIME message."""
    part = {"partId": "", "mimeType": msg.get_content_type(),
            "headers": [{"name": k, "value": str(v)} for k, v in msg.items()]}
    if msg.is_multipart():
        part["body"] = {"size": 0}
        part["parts"] = [payload_of(p, with_bodies) for p in msg.get_payload()]
        for i, p in enumerate(part["parts"]):
            p["partId"] = str(i)
    else:
        raw = msg.get_payload(decode=True) or b""
        part["body"] = {"size": len(raw)}
        if with_bodies:
            part["body"]["data"] = b64url(raw)
    if not with_bodies:
        part.pop("parts", None)
    return part


def mime(subject: Optional[str] = "Hello", plain: Optional[str] = "plain body", html: Optional[str] = None,
         sender="alice@example.com", to="bob@example.com", date="Mon, 01 Jan 2024 10:00:00 +0000"):
    msg = email.message.EmailMessage(policy=email.policy.SMTP)
    if sender:
        msg["From"] = sender
    if to:
        msg["To"] = to
    if subject is not None:
        msg["Subject"] = subject
    if date:
        msg["Date"] = date
    if plain is not None:
        msg.set_content(plain)
        if html is not None:
            msg.add_alternative(html, subtype="html")
    elif html is not None:
        msg.set_content(html, subtype="html")
    return msg


class GmailFake(FakeServer):
    def __init__(self, token: str = "ya29.test", page_size: Optional[int] = None):
        super().__init__()
        self.token = token
        self.page_size = page_size  # None: the maxResults asked for
        self.messages: list = []  # message resources (dicts) in listing order
        self.listed_only: list = []  # ids listed whose get answers 404
        self.route("GET", _LIST, handler=self._list)
        self.route("GET", _GET, handler=self._get)

    def add(self, msg: email.message.Message, *, id: str, thread_id="t1", labels=("INBOX",), snippet="snip") -> dict:
        res = {"id": id, "threadId": thread_id, "labelIds": list(labels), "snippet": snippet,
               "payload": payload_of(msg), "_mime": msg}
        self.messages.append(res)
        return res

    def add_raw(self, resource: dict) -> dict:
        self.messages.append(resource)
        return resource

    def _authorised(self, req) -> bool:
        return req.headers.get("authorization") == f"Bearer {self.token}"

    def _list(self, req):
        if not self._authorised(req):
            return Reply(status=401, json={"error": {"code": 401, "message": "Invalid Credentials"}})
        q = req.query_dict()
        size = self.page_size or int(q.get("maxResults", 100))
        start = int(q.get("pageToken") or 0)
        chunk = self.messages[start:start + size]
        out = {"resultSizeEstimate": len(chunk)}
        if chunk:
            out["messages"] = [{"id": m["id"], "threadId": m.get("threadId", "")} for m in chunk]
        if start + size < len(self.messages):
            out["nextPageToken"] = str(start + size)
        return Reply(json=out)

    def _get(self, req):
        if not self._authorised(req):
            return Reply(status=401, json={"error": {"code": 401}})
        mid = unquote(_GET.match(req.path).group("id"))
        fmt = req.query_dict().get("format", "full")
        for m in self.messages:
            if m.get("id") == mid:
                out = {k: v for k, v in m.items() if k != "_mime"}
                if fmt == "metadata" and "_mime" in m:
                    out["payload"] = payload_of(m["_mime"], with_bodies=False)
                return Reply(json=out)
        return Reply(status=404, json={"error": {"code": 404, "message": "Requested entity was not found."}})
