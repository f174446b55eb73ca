"""Fake Gemini endpoints: generateContent, streamGenerateContent with
alt=sse (each event one partial GenerateContentResponse, lines ending in
CRLF) and batchEmbedContents, in the shapes of the public API reference.

Builders return `Reply` field dicts; as a program it serves the scenarios
below (see openai_fake.serve for the control endpoint).
"""

from __future__ import annotations

import json as jsonlib
import sys
from typing import Optional

try:
    from . import openai_fake
except ImportError:  # run as a program from this folder
    import openai_fake

MODEL_VERSION = "gemini-1.5-flash-002"
SAFETY = [{"category": c, "probability": "NEGLIGIBLE"} for c in
          ("HARM_CATEGORY_HATE_SPEECH", "HARM_CATEGORY_DANGEROUS_CONTENT", "HARM_CATEGORY_HARASSMENT",
           "HARM_CATEGORY_SEXUALLY_EXPLICIT")]


def _usage(usage: Optional[dict]) -> Optional[dict]:
    if usage is None:
        return None
    out = {}
    if "prompt" in usage:
        out["promptTokenCount"] = usage["prompt"]
    if "candidates" in usage:
        out["candidatesTokenCount"] = usage["candidates"]
    if "total" in usage:
        out["totalTokenCount"] = usage["total"]
    return out


def _parts(parts: list) -> list:
    """{"text": t} or {"function_call": {"name", "args"}} to the wire form."""
    out = []
    for p in parts:
        if "function_call" in p:
            out.append({"functionCall": p["function_call"]})
        else:
            out.append(p)
    return out


def error_reply(status: int = 400, message: str = "API key not valid. Please pass a valid API key.",
                code_status: str = "INVALID_ARGUMENT") -> dict:
    return {"status": status, "json": {"error": {"code": status, "message": message, "status": code_status}}}


def generate(parts: Optional[list] = None, finish_reason: Optional[str] = "STOP", usage: Optional[dict] = None,
             extra_candidates: int = 0) -> dict:
    """A whole GenerateContentResponse."""
    candidate = {"content": {"parts": _parts(parts if parts is not None else [{"text": "Hello"}]), "role": "model"},
                 "index": 0, "safetyRatings": SAFETY}
    if finish_reason is not None:
        candidate["finishReason"] = finish_reason
    candidates = [candidate]
    for i in range(extra_candidates):
        candidates.append({"content": {"parts": [{"text": f"other {i}"}], "role": "model"},
                           "finishReason": "STOP", "index": i + 1})
    body = {"candidates": candidates, "modelVersion": MODEL_VERSION}
    if usage is not None:
        body["usageMetadata"] = _usage(usage)
    return {"json": body}


def stream_events(chunks: Optional[list] = None, finish_reason: Optional[str] = "STOP",
                  usage: Optional[dict] = None, error: Optional[dict] = None) -> list:
    """The events of a streamed generation. `chunks`: one list of parts per
    event; the last chunk carries the finish reason. Like the service, every
    chunk carries "usageMetadata", the early ones with the prompt count only.
    `error` ({"code", "message", "status"}) is sent as a last event holding
    only an error object, as the service does when it fails mid-stream."""
    chunks = chunks if chunks is not None else [[{"text": "Hel"}], [{"text": "lo"}]]
    events = []
    for i, parts in enumerate(chunks):
        candidate = {"content": {"parts": _parts(parts), "role": "model"}, "index": 0}
        last = i == len(chunks) - 1
        if last and finish_reason is not None and error is None:
            candidate["finishReason"] = finish_reason
            candidate["safetyRatings"] = SAFETY
        body = {"candidates": [candidate], "modelVersion": MODEL_VERSION}
        if usage is not None:
            body["usageMetadata"] = _usage(usage) if last else _usage({"prompt": usage.get("prompt", 0)})
        # The service writes text as raw UTF-8, not as \u escapes.
        events.append({"data": jsonlib.dumps(body, ensure_ascii=False), "eol": "\r\n"})
    if error is not None:
        events.append({"data": jsonlib.dumps({"error": {"code": error.get("code", 500),
                                                        "message": error.get("message", "Internal error"),
                                                        "status": error.get("status", "INTERNAL")}}),
                       "eol": "\r\n"})
    return events


def stream(**kwargs) -> dict:
    return {"sse": stream_events(**kwargs)}


def embed(vectors: list) -> dict:
    return {"json": {"embeddings": [{"values": v} for v in vectors]}}


SCENARIOS = {
    "error": error_reply,
    "generate": generate,
    "stream": stream,
    "embed": embed,
}


if __name__ == "__main__":
    sys.exit(openai_fake.serve(SCENARIOS, sys.argv[1:]))
