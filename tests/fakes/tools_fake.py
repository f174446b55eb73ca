"""Fake endpoints of the built-in tools: OpenAI-style speech and image
generation, and Slack and Discord incoming webhooks, in the shapes their
public documentation gives.

    with FakeServer() as srv:
        tools_fake.install(srv)
        ... srv.url(tools_fake.SPEECH_PATH) ...

Run as a program it serves them (and the routes of an optional --script,
as fake_http.py does), prints "PORT <n>" and serves until stdin closes.
"""

from __future__ import annotations

import base64
import json as jsonlib
import sys

try:
    from . import fake_http
except ImportError:  # run as a program from this folder
    import fake_http

FakeServer = fake_http.FakeServer
Reply = fake_http.Reply

SPEECH_PATH = "/v1/audio/speech"
IMAGES_PATH = "/v1/images/generations"
SLACK_PATH = "/services/T0000/B0000/XXXXXXXX"
DISCORD_PATH = "/api/webhooks/1234567890/token"

CREATED = 1733000000
AUDIO_TYPES = {"mp3": "audio/mpeg", "opus": "audio/opus", "aac": "audio/aac", "flac": "audio/flac",
               "wav": "audio/wav", "pcm": "audio/pcm"}
PNG_HEADER = b"\x89PNG\r\n\x1a\n"


def openai_error(status: int, message: str, type: str = "invalid_request_error", param=None, code=None) -> Reply:
    return Reply(status=status, json={"error": {"message": message, "type": type, "param": param, "code": code}})


def _authorised(req) -> bool:
    auth = req.headers.get("authorization", "")
    return auth.startswith("Bearer ") and len(auth) > len("Bearer ")


def _json_body(req):
    try:
        return jsonlib.loads(req.body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None


def speech(req) -> Reply:
    if not _authorised(req):
        return openai_error(401, "You didn't provide an API key.", code=None)
    body = _json_body(req)
    if not isinstance(body, dict):
        return openai_error(400, "We could not parse the JSON body of your request.")
    for key in ("model", "input", "voice"):
        if key not in body:
            return openai_error(400, f"Missing required parameter: '{key}'.", param=key)
    fmt = body.get("response_format", "mp3")
    if fmt not in AUDIO_TYPES:
        return openai_error(400, f"Invalid value: '{fmt}'. Supported values are: {', '.join(AUDIO_TYPES)}.",
                            param="response_format")
    # Deterministic stand-in audio: a format tag, then the text's bytes.
    audio = f"{fmt.upper()}:".encode() + body["input"].encode("utf-8")
    return Reply(body=audio, headers={"Content-Type": AUDIO_TYPES[fmt]})


def images(req) -> Reply:
    if not _authorised(req):
        return openai_error(401, "You didn't provide an API key.")
    body = _json_body(req)
    if not isinstance(body, dict) or "prompt" not in body:
        return openai_error(400, "Missing required parameter: 'prompt'.", param="prompt")
    n = body.get("n", 1)
    b64 = body.get("response_format") == "b64_json"
    data = []
    for i in range(n):
        item = {"revised_prompt": body["prompt"]}
        if b64:
            item["b64_json"] = base64.b64encode(PNG_HEADER + bytes([i])).decode()
        else:
            item["url"] = f"https://images.example/img-{i}.png"
        data.append(item)
    return Reply(json={"created": CREATED, "data": data})


def slack(req) -> Reply:
    body = _json_body(req)
    if not isinstance(body, dict):
        return Reply(status=400, body="invalid_payload", headers={"Content-Type": "text/plain"})
    if not body.get("text"):
        return Reply(status=400, body="no_text", headers={"Content-Type": "text/plain"})
    return Reply(body="ok", headers={"Content-Type": "text/plain"})


def discord(req) -> Reply:
    body = _json_body(req)
    if not isinstance(body, dict):
        return Reply(status=400, json={"message": "Cannot send an empty message", "code": 50006})
    if not body.get("content"):
        return Reply(status=400, json={"message": "Cannot send an empty message", "code": 50006})
    return Reply(status=204)


def install(srv: FakeServer) -> FakeServer:
    srv.route("POST", SPEECH_PATH, handler=speech)
    srv.route("POST", IMAGES_PATH, handler=images)
    srv.route("POST", SLACK_PATH, handler=slack)
    srv.route("POST", DISCORD_PATH, handler=discord)
    return srv


if __name__ == "__main__":
    sys.exit(fake_http._main(sys.argv[1:], setup=install))
