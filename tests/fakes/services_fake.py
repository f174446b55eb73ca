"""Fake endpoints of the service tools: Gmail send, an OpenAI-style
transcription endpoint, Brave web search, Tavily search and extract, and the
DuckDuckGo Instant Answer API, answering in the shapes their public
documentation gives (the replies below follow recorded answers).

    with FakeServer() as srv:
        services_fake.install(srv)
        ... srv.url() ...
"""

from __future__ import annotations

import base64
import email.parser
import email.policy
import json as jsonlib

try:
    from . import fake_http
except ImportError:  # run as a program from this folder
    import fake_http

Reply = fake_http.Reply

GMAIL_PATH = "/gmail/v1/users/me/messages/send"
WHISPER_PATH = "/v1/audio/transcriptions"
BRAVE_PATH = "/res/v1/web/search"
TAVILY_SEARCH_PATH = "/search"
TAVILY_EXTRACT_PATH = "/extract"
DDG_PATH = "/"

BRAVE_REPLY = {
    "type": "search",
    "query": {"original": "rust async", "more_results_available": True},
    "web": {
        "type": "search",
        "results": [
            {"title": f"Result {i}", "url": f"https://example.com/{i}", "description": f"About {i}",
             "language": "en", "family_friendly": True}
            for i in range(12)
        ] + [{"title": "No description", "url": "https://example.com/nd"}],
    },
}

TAVILY_SEARCH_REPLY = {
    "query": "who is Leo Messi?",
    "answer": None,
    "images": [],
    "results": [
        {"title": "Lionel Messi", "url": "https://en.wikipedia.org/wiki/Lionel_Messi",
         "content": "Argentine footballer", "score": 0.98, "raw_content": None},
        {"title": "Messi stats", "url": "https://example.com/stats", "content": "Goals and assists", "score": 0.7},
    ],
    "response_time": 1.67,
}

TAVILY_EXTRACT_REPLY = {
    "results": [
        {"url": "https://en.wikipedia.org/wiki/Artificial_intelligence", "raw_content": "AI is ...", "images": []},
        {"url": "https://example.com/nullraw", "raw_content": None, "content": "ignored"},
        {"url": "https://example.com/content", "content": "from content"},
    ],
    "failed_results": [{"url": "https://bad.example", "error": "timeout"}, {"url": "https://other.example"}],
    "response_time": 0.02,
}

DDG_REPLY = {
    "Abstract": "", "AbstractSource": "Wikipedia",
    "AbstractText": "Paris is the capital of France.",
    "AbstractURL": "https://en.wikipedia.org/wiki/Paris",
    "Heading": "Paris",
    "RelatedTopics": [
        {"FirstURL": "https://duckduckgo.com/Paris_Texas", "Text": "Paris, Texas - A city in Texas - USA", "Icon": {}},
        {"FirstURL": "", "Text": "skipped"},
        {"Name": "Places", "Topics": [
            {"FirstURL": "https://duckduckgo.com/Paris_Ontario", "Text": "Paris, Ontario"},
            {"Text": "no url"},
        ]},
        {"FirstURL": "https://duckduckgo.com/Paris_Hilton", "Text": "Paris Hilton - American media personality"},
    ],
    "Type": "D",
}


def _bearer(req) -> bool:
    auth = req.headers.get("authorization", "")
    return auth.startswith("Bearer ") and len(auth) > len("Bearer ")


def gmail_send(req) -> Reply:
    if not _bearer(req):
        return Reply(status=401, json={"error": {"code": 401, "message": "Request had invalid authentication credentials.",
                                                 "status": "UNAUTHENTICATED"}})
    body = jsonlib.loads(req.body)
    raw = body["raw"]
    if "=" in raw or "+" in raw or "/" in raw:
        return Reply(status=400, json={"error": {"code": 400, "message": "Invalid value for ByteString"}})
    base64.urlsafe_b64decode(raw + "=" * (-len(raw) % 4))
    return Reply(json={"id": "18c2f0a1b2c3d4e5", "threadId": "18c2f0a1b2c3d4e5", "labelIds": ["SENT"]})


def decode_raw(raw: str):
    """The message a recorded Gmail request carried, parsed by Python's email."""
    data = base64.urlsafe_b64decode(raw + "=" * (-len(raw) % 4))
    return data, email.parser.BytesParser(policy=email.policy.default).parsebytes(data)


def parse_multipart(req):
    """(fields, files) of a multipart/form-data request, through Python's email parser."""
    ctype = req.headers["content-type"]
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + req.body)
    fields, files = {}, {}
    for part in msg.iter_parts():
        name = part.get_param("name", header="content-disposition")
        if part.get_filename() is not None:
            files[name] = (part.get_filename(), part.get_content_type(), part.get_payload(decode=True))
        else:
            fields[name] = part.get_payload(decode=True).decode()
    return fields, files


def whisper(req) -> Reply:
    if not _bearer(req):
        return Reply(status=401, json={"error": {"message": "Incorrect API key provided.", "type": "invalid_request_error",
                                                 "param": None, "code": "invalid_api_key"}})
    fields, files = parse_multipart(req)
    fmt = fields.get("response_format", "json")
    size = len(files["file"][2])
    if fmt == "text":
        return Reply(body=f"transcribed {size} bytes\n", headers={"content-type": "text/plain"})
    if fmt == "verbose_json":
        return Reply(json={"task": "transcribe", "language": "english", "duration": 1.5,
                           "text": f"transcribed {size} bytes", "segments": []})
    return Reply(json={"text": f"transcribed {size} bytes"})


def install(srv) -> None:
    srv.route("POST", GMAIL_PATH, handler=gmail_send)
    srv.route("POST", WHISPER_PATH, handler=whisper)
    srv.route("GET", BRAVE_PATH, json=BRAVE_REPLY)
    srv.route("POST", TAVILY_SEARCH_PATH, json=TAVILY_SEARCH_REPLY)
    srv.route("POST", TAVILY_EXTRACT_PATH, json=TAVILY_EXTRACT_REPLY)
    srv.route("GET", DDG_PATH, json=DDG_REPLY)
