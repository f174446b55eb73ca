"""Fake Anthropic Messages endpoint: whole replies and the streamed event
sequence (message_start, content_block_start / _delta / _stop, ping,
message_delta, message_stop, error) as the public API reference documents.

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

MODEL = "claude-3-5-sonnet-20241022"
MESSAGE_ID = "msg_01XFDUDYJgAACzvnptvVoYEL"


def _usage(usage: Optional[dict], output: Optional[int] = None) -> dict:
    usage = usage or {}
    return {"input_tokens": usage.get("input", 0),
            "cache_creation_input_tokens": usage.get("cache_creation", 0),
            "cache_read_input_tokens": usage.get("cache_read", 0),
            "output_tokens": usage.get("output", 0) if output is None else output}


def error_reply(status: int = 400, type: str = "invalid_request_error", message: str = "Invalid request") -> dict:
    return {"status": status, "json": {"type": "error", "error": {"type": type, "message": message}}}


def message(blocks: Optional[list] = None, stop_reason: Optional[str] = "end_turn", usage: Optional[dict] = None,
            model: str = MODEL) -> dict:
    """A whole Message. `blocks`: content blocks in the service's own form,
    e.g. {"type": "text", "text": ...}, {"type": "thinking", "thinking": ...,
    "signature": ...}, {"type": "redacted_thinking", "data": ...},
    {"type": "tool_use", "id": ..., "name": ..., "input": {...}}."""
    return {"json": {"id": MESSAGE_ID, "type": "message", "role": "assistant", "model": model,
                     "content": blocks if blocks is not None else [{"type": "text", "text": "Hi!"}],
                     "stop_reason": stop_reason, "stop_sequence": None, "usage": _usage(usage)}}


def _event(data: dict) -> dict:
    return {"event": data["type"], "data": jsonlib.dumps(data)}


def stream_events(blocks: Optional[list] = None, stop_reason: str = "end_turn", usage: Optional[dict] = None,
                  ping: bool = True, error: Optional[dict] = None, model: str = MODEL) -> list:
    """The events of a streamed message, each with its "event:" name.

    `blocks`: [{"type": "text", "pieces": [...]}, {"type": "tool_use", "id":
    ..., "name": ..., "pieces": [partial JSON fragments]}, {"type":
    "thinking", "pieces": [...]}]. `error` ({"type", "message"}) replaces
    the end of the message by an error event, as the service does when it
    fails mid-stream (for example overloaded_error).
    """
    blocks = blocks if blocks is not None else [{"type": "text", "pieces": ["Hello", "!"]}]
    usage = usage or {}
    start = {"type": "message_start",
             "message": {"id": MESSAGE_ID, "type": "message", "role": "assistant", "model": model, "content": [],
                         "stop_reason": None, "stop_sequence": None, "usage": _usage(usage, output=1)}}
    events = [_event(start)]
    for index, block in enumerate(blocks):
        kind = block["type"]
        if kind == "text":
            opened = {"type": "text", "text": ""}
        elif kind == "tool_use":
            opened = {"type": "tool_use", "id": block["id"], "name": block["name"], "input": {}}
        elif kind == "thinking":
            opened = {"type": "thinking", "thinking": ""}
        else:
            raise ValueError(f"unknown block type {kind}")
        events.append(_event({"type": "content_block_start", "index": index, "content_block": opened}))
        if ping and index == 0:
            events.append(_event({"type": "ping"}))
        for piece in block.get("pieces", []):
            if kind == "text":
                delta = {"type": "text_delta", "text": piece}
            elif kind == "tool_use":
                delta = {"type": "input_json_delta", "partial_json": piece}
            else:
                delta = {"type": "thinking_delta", "thinking": piece}
            events.append(_event({"type": "content_block_delta", "index": index, "delta": delta}))
        if kind == "thinking":
            events.append(_event({"type": "content_block_delta", "index": index,
                                  "delta": {"type": "signature_delta", "signature": "EqQBCgIYAhIM1gbcDa9GJwZA"}}))
        events.append(_event({"type": "content_block_stop", "index": index}))
    if error is not None:
        events.append(_event({"type": "error", "error": {"type": error.get("type", "overloaded_error"),
                                                         "message": error.get("message", "Overloaded")}}))
        return events
    events.append(_event({"type": "message_delta", "delta": {"stop_reason": stop_reason, "stop_sequence": None},
                          "usage": {"output_tokens": usage.get("output", 0)}}))
    events.append(_event({"type": "message_stop"}))
    return events


def stream(**kwargs) -> dict:
    return {"sse": stream_events(**kwargs)}


SCENARIOS = {
    "error": error_reply,
    "message": message,
    "stream": stream,
}


if __name__ == "__main__":
    sys.exit(openai_fake.serve(SCENARIOS, sys.argv[1:]))
