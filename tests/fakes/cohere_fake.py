"""Fake Cohere version 2 endpoints: /v2/chat (whole and streamed: message-start,
content-start / -delta / -end, tool-plan-delta, tool-call-start / -delta /
-end, message-end), /v2/embed and /v2/rerank, in the shapes of the public API reference.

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

RESPONSE_ID = "5a50480a-cf52-46f0-af01-53d18539bd31"


def _usage(usage: Optional[dict]) -> dict:
    usage = usage or {}
    i, o = usage.get("input", 0), usage.get("output", 0)
    return {"billed_units": {"input_tokens": i, "output_tokens": o}, "tokens": {"input_tokens": i, "output_tokens": o}}


def error_reply(status: int = 400, message: str = "invalid request") -> dict:
    return {"status": status, "json": {"id": RESPONSE_ID, "message": message}}


def chat(text: Optional[str] = "Hello!", tool_calls: Optional[list] = None, tool_plan: Optional[str] = None,
         finish_reason: Optional[str] = "COMPLETE", usage: Optional[dict] = None) -> dict:
    """A whole chat reply. `tool_calls`: [{"id", "name", "arguments" (text)}]."""
    message: dict = {"role": "assistant"}
    if text is not None:
        message["content"] = [{"type": "text", "text": text}]
    if tool_plan is not None:
        message["tool_plan"] = tool_plan
    if tool_calls:
        message["tool_calls"] = [{"id": c["id"], "type": "function",
                                  "function": {"name": c["name"], "arguments": c["arguments"]}} for c in tool_calls]
    body = {"id": RESPONSE_ID, "message": message, "usage": _usage(usage)}
    if finish_reason is not None:
        body["finish_reason"] = finish_reason
    return {"json": body}


def _event(data: dict) -> dict:
    return {"event": data["type"], "data": jsonlib.dumps(data)}


def stream_events(text: Optional[list] = None, tool_plan: Optional[list] = None, tool_calls: Optional[list] = None,
                  finish_reason: Optional[str] = "COMPLETE", usage: Optional[dict] = None,
                  message_end: bool = True) -> list:
    """The events of a streamed reply. `tool_calls`: [{"id", "name",
    "arguments": [fragments]}]; a tool-calling step streams the plan, then
    each call (start, deltas, end); text comes as one content block."""
    events = [_event({"id": RESPONSE_ID, "type": "message-start",
                      "delta": {"message": {"role": "assistant", "content": [], "tool_plan": "", "tool_calls": [],
                                            "citations": []}}})]
    for piece in tool_plan or []:
        events.append(_event({"type": "tool-plan-delta", "delta": {"message": {"tool_plan": piece}}}))
    for index, call in enumerate(tool_calls or []):
        events.append(_event({"type": "tool-call-start", "index": index,
                              "delta": {"message": {"tool_calls": {"id": call["id"], "type": "function",
                                                                   "function": {"name": call["name"],
                                                                                "arguments": ""}}}}}))
        for fragment in call.get("arguments", []):
            events.append(_event({"type": "tool-call-delta", "index": index,
                                  "delta": {"message": {"tool_calls": {"function": {"arguments": fragment}}}}}))
        events.append(_event({"type": "tool-call-end", "index": index}))
    if text is not None:
        events.append(_event({"type": "content-start", "index": 0,
                              "delta": {"message": {"content": {"type": "text", "text": ""}}}}))
        for piece in text:
            events.append(_event({"type": "content-delta", "index": 0,
                                  "delta": {"message": {"content": {"text": piece}}}}))
        events.append(_event({"type": "content-end", "index": 0}))
    if message_end:
        events.append(_event({"type": "message-end",
                              "delta": {"finish_reason": finish_reason, "usage": _usage(usage)}}))
    return events


def stream(**kwargs) -> dict:
    return {"sse": stream_events(**kwargs)}


def embed(vectors: list, texts: Optional[list] = None) -> dict:
    return {"json": {"id": RESPONSE_ID, "embeddings": {"float": vectors}, "texts": texts or [],
                     "meta": {"api_version": {"version": "2"}, "billed_units": {"input_tokens": 2}},
                     "response_type": "embeddings_by_type"}}


def rerank(hits: list) -> dict:
    """A /v2/rerank reply; `hits`: [[index, relevance_score], ...]."""
    return {"json": {"id": RESPONSE_ID,
                     "results": [{"index": i, "relevance_score": score} for i, score in hits],
                     "meta": {"api_version": {"version": "2"}, "billed_units": {"search_units": 1}}}}


SCENARIOS = {
    "error": error_reply,
    "chat": chat,
    "stream": stream,
    "embed": embed,
    "rerank": rerank,
}


if __name__ == "__main__":
    sys.exit(openai_fake.serve(SCENARIOS, sys.argv[1:]))
