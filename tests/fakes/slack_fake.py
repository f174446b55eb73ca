"""The Slack Web API methods conversations.history and conversations.replies.

    GET /conversations.history?channel=&limit=&cursor=&oldest=&latest=
        {"ok": true, "messages": [...], "has_more", "response_metadata": {"next_cursor"}}
    GET /conversations.replies?channel=&ts=&limit=
        {"ok": true, "messages": [parent, reply, ...]}

A wrong bearer token gets {"ok": false, "error": "invalid_auth"} with status
200, as Slack answers.
"""
from __future__ import annotations

from fakes.fake_http import FakeServer, Reply


class SlackFake(FakeServer):
    def __init__(self, token: str = "xoxb-test"):
        super().__init__()
        self.token = token
        self.history: dict = {}  # channel -> [messages], newest first
        self.threads: dict = {}  # (channel, ts) -> [parent, replies...]
        self.replies_cursor: dict = {}  # (channel, ts) -> next_cursor of the replies reply
        self.route("GET", "/conversations.history", handler=self._history)
        self.route("GET", "/conversations.replies", handler=self._replies)

    def _authorised(self, req) -> bool:
        return req.headers.get("authorization") == f"Bearer {self.token}"

    def _history(self, req):
        if not self._authorised(req):
            return Reply(json={"ok": False, "error": "invalid_auth"})
        q = req.query_dict()
        msgs = self.history.get(q.get("channel"))
        if msgs is None:
            return Reply(json={"ok": False, "error": "channel_not_found"})
        limit = int(q.get("limit", 100))
        start = int(q["cursor"][4:]) if q.get("cursor") else 0
        chunk = msgs[start:start + limit]
        more = start + limit < len(msgs)
        return Reply(json={"ok": True, "messages": chunk, "has_more": more,
                           "response_metadata": {"next_cursor": f"dXNl{start + limit}" if more else ""}})

    def _replies(self, req):
        if not self._authorised(req):
            return Reply(json={"ok": False, "error": "invalid_auth"})
        q = req.query_dict()
        key = (q.get("channel"), q.get("ts"))
        if key not in self.threads:
            return Reply(json={"ok": False, "error": "thread_not_found"})
        out = {"ok": True, "messages": self.threads[key], "has_more": key in self.replies_cursor}
        if key in self.replies_cursor:
            out["response_metadata"] = {"next_cursor": self.replies_cursor[key]}
        return Reply(json=out)
