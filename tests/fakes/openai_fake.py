"""Fake OpenAI endpoints: Chat Completions (whole and streamed), Responses and
embeddings, in the shapes the public API reference documents.

Builders return `Reply` field dicts for `fake_http.FakeServer.route`:

    srv.route("POST", "/v1/chat/completions", **chat_completion(content="hi"))
    srv.route("POST", "/v1/chat/completions", **chat_stream(text=["He", "llo"]))

Run as a program, it serves scenarios chosen by the test over a control
endpoint (for tests in other languages):

    python3 openai_fake.py          # prints "PORT <n>", serves until stdin closes
    POST /__fake/scenario {"method": "POST", "path": "/v1/chat/completions",
                           "scenario": "chat_stream", "args": {...},
                           "reply": {<extra Reply fields: status, sse_delay, ...>}}

The other fakes of this folder serve their own scenarios through `serve`.
"""

from __future__ import annotations

import json as jsonlib
import sys
import threading
from typing import Any, Callable, Optional

try:
    from . import fake_http
except ImportError:  # run as a program from this folder
    import fake_http

FakeServer = fake_http.FakeServer
Reply = fake_http.Reply

CREATED = 1733000000
FINGERPRINT = "fp_44709d6fcb"


def _usage(usage: Optional[dict]) -> Optional[dict]:
    if usage is None:
        return None
    prompt = usage.get("prompt", 0)
    completion = usage.get("completion", 0)
    return {
        "prompt_tokens": prompt,
        "completion_tokens": completion,
        "total_tokens": usage.get("total", prompt + completion),
        "prompt_tokens_details": {"cached_tokens": usage.get("cached", 0), "audio_tokens": 0},
        "completion_tokens_details": {"reasoning_tokens": 0, "audio_tokens": 0,
                                      "accepted_prediction_tokens": 0, "rejected_prediction_tokens": 0},
    }


def error_reply(status: int = 400, message: str = "Invalid request", type: str = "invalid_request_error",
                code: Optional[str] = None, param: Optional[str] = None) -> dict:
    """The error object every OpenAI endpoint answers with."""
    return {"status": status,
            "json": {"error": {"message": message, "type": type, "param": param, "code": code}}}


# -- Chat Completions -----------------------------------------------------------

def chat_completion(content: Optional[str] = None, tool_calls: Optional[list] = None,
                    finish_reason: Optional[str] = "stop", usage: Optional[dict] = None,
                    model: str = "gpt-4o-mini-2024-07-18", extra_choices: int = 0) -> dict:
    """A whole chat.completion object. `tool_calls`: [{"id", "name", "arguments" (text)}]."""
    message: dict = {"role": "assistant", "content": content, "refusal": None}
    if tool_calls:
        message["tool_calls"] = [
            {"id": c["id"], "type": "function", "function": {"name": c["name"], "arguments": c["arguments"]}}
            for c in tool_calls]
    choices = [{"index": 0, "message": message, "logprobs": None, "finish_reason": finish_reason}]
    for i in range(extra_choices):
        choices.append({"index": i + 1, "message": {"role": "assistant", "content": f"other {i}", "refusal": None},
                        "logprobs": None, "finish_reason": "stop"})
    body = {"id": "chatcmpl-AbC123", "object": "chat.completion", "created": CREATED, "model": model,
            "choices": choices, "system_fingerprint": FINGERPRINT}
    if usage is not None:
        body["usage"] = _usage(usage)
    return {"json": body}


def _chunk(delta: dict, finish_reason: Optional[str], model: str, usage: Any = "absent") -> str:
    chunk = {"id": "chatcmpl-AbC123", "object": "chat.completion.chunk", "created": CREATED, "model": model,
             "system_fingerprint": FINGERPRINT,
             "choices": [{"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish_reason}]}
    if usage != "absent":
        chunk["usage"] = usage
    return jsonlib.dumps(chunk, separators=(",", ":"))


def chat_stream_events(text: Optional[list] = None, tool_calls: Optional[list] = None,
                       finish_reason: Optional[str] = "stop", usage: Optional[dict] = None,
                       done: bool = True, model: str = "gpt-4o-mini-2024-07-18",
                       error: Optional[dict] = None) -> list:
    """The data texts of a streamed completion, as the service sends them.

    The first chunk carries the role and an empty content; each text piece and
    each tool-call fragment comes in its own chunk (the first fragment of a
    call with its id, type and name, the rest with the index only); the last
    choice chunk has an empty delta and the finish reason. With `usage`
    (stream_options.include_usage) a final chunk with empty "choices" carries
    the counts, and every other chunk has "usage": null. `tool_calls`:
    [{"id", "name", "arguments": [fragments]}]. `error` ends the stream with
    an error chunk instead of the finish.
    """
    u = "absent" if usage is None else None
    events = [_chunk({"role": "assistant", "content": "", "refusal": None}, None, model, u)]
    for piece in text or []:
        events.append(_chunk({"content": piece}, None, model, u))
    for index, call in enumerate(tool_calls or []):
        fragments = list(call.get("arguments", []))
        first = {"index": index, "id": call["id"], "type": "function",
                 "function": {"name": call["name"], "arguments": ""}}
        events.append(_chunk({"tool_calls": [first]}, None, model, u))
        for fragment in fragments:
            events.append(_chunk({"tool_calls": [{"index": index, "function": {"arguments": fragment}}]},
                                 None, model, u))
    if error is not None:
        events.append(jsonlib.dumps({"error": {"message": error.get("message", "The server had an error"),
                                               "type": error.get("type", "server_error"),
                                               "param": None, "code": None}}))
        return events
    events.append(_chunk({}, finish_reason, model, u))
    if usage is not None:
        events.append(jsonlib.dumps({"id": "chatcmpl-AbC123", "object": "chat.completion.chunk",
                                     "created": CREATED, "model": model, "system_fingerprint": FINGERPRINT,
                                     "choices": [], "usage": _usage(usage)}, separators=(",", ":")))
    if done:
        events.append("[DONE]")
    return events


def chat_stream(**kwargs) -> dict:
    return {"sse": chat_stream_events(**kwargs)}


# -- Responses --------------------------------------------------------------------

def responses_reply(text: Optional[list] = None, function_calls: Optional[list] = None,
                    status: str = "completed", usage: Optional[dict] = None,
                    model: str = "gpt-4o-2024-08-06") -> dict:
    """A response object. `text`: the output_text pieces of one message item;
    `function_calls`: [{"call_id", "name", "arguments" (text)}]."""
    output = []
    if text is not None:
        output.append({"type": "message", "id": "msg_67ccd3acc8d48190", "status": "completed",
                       "role": "assistant",
                       "content": [{"type": "output_text", "text": t, "annotations": []} for t in text]})
    for i, call in enumerate(function_calls or []):
        output.append({"type": "function_call", "id": f"fc_67ca09c5efe0819{i}", "call_id": call["call_id"],
                       "name": call["name"], "arguments": call["arguments"], "status": "completed"})
    body = {"id": "resp_67ccd2bed1ec8190", "object": "response", "created_at": CREATED, "status": status,
            "error": None, "incomplete_details": {"reason": "max_output_tokens"} if status == "incomplete" else None,
            "instructions": None, "model": model, "output": output, "parallel_tool_calls": True,
            "previous_response_id": None, "temperature": 1.0, "top_p": 1.0, "tools": []}
    if usage is not None:
        prompt = usage.get("input", 0)
        completion = usage.get("output", 0)
        body["usage"] = {"input_tokens": prompt, "input_tokens_details": {"cached_tokens": 0},
                         "output_tokens": completion, "output_tokens_details": {"reasoning_tokens": 0},
                         "total_tokens": usage.get("total", prompt + completion)}
    return {"json": body}


# -- embeddings ---------------------------------------------------------------------

def embeddings_reply(vectors: list, model: str = "text-embedding-3-small", prompt_tokens: int = 8) -> dict:
    return {"json": {"object": "list",
                     "data": [{"object": "embedding", "index": i, "embedding": v} for i, v in enumerate(vectors)],
                     "model": model,
                     "usage": {"prompt_tokens": prompt_tokens, "total_tokens": prompt_tokens}}}


def embeddings_handler(dimensions: int = 3, model: str = "text-embedding-3-small"):
    """A route handler answering every embeddings request with one vector per
    input, in order: [len(text), position in the request, 0.0, ...] cut to
    `dimensions` numbers (a local stand-in for the service)."""
    def handler(req):
        inputs = req.json().get("input", [])
        if isinstance(inputs, str):
            inputs = [inputs]
        vectors = [([float(len(t)), float(i)] + [0.0] * dimensions)[:dimensions] for i, t in enumerate(inputs)]
        return Reply(**embeddings_reply(vectors, model=model))
    return handler


SCENARIOS: dict = {
    "error": error_reply,
    "chat_completion": chat_completion,
    "chat_stream": chat_stream,
    "responses": responses_reply,
    "embeddings": embeddings_reply,
}


# -- the scenario server ----------------------------------------------------------------

class ScenarioServer(FakeServer):
    """A FakeServer whose routes can also be scripted by scenario name."""

    def __init__(self, scenarios: dict, **kwargs):
        super().__init__(**kwargs)
        self._scenarios = scenarios
        self._script_lock = threading.Lock()

    def scenario(self, method: str, path: str, name: str, args: Optional[dict] = None,
                 reply: Optional[dict] = None) -> None:
        fields = dict(self._scenarios[name](**(args or {})))
        fields.update(reply or {})
        self.route(method, path, fake_http._reply_from_spec(fields))

    def _control(self, req):
        if req.path == "/__fake/scenario":
            spec = req.json()
            try:
                with self._script_lock:
                    self.scenario(spec.get("method", "POST"), spec["path"], spec["scenario"],
                                  spec.get("args"), spec.get("reply"))
            except (KeyError, TypeError, ValueError) as e:
                return Reply(status=400, body=f"bad scenario: {e!r}")
            return Reply(json={"ok": True})
        return super()._control(req)


def serve(scenarios: dict, argv: list) -> int:
    """Runs a ScenarioServer: prints "PORT <n>", serves until stdin closes."""
    srv = ScenarioServer(scenarios)
    sys.stdout.write(f"PORT {srv.port}\n")
    sys.stdout.flush()
    try:
        while sys.stdin.read(1):
            pass
    except KeyboardInterrupt:
        pass
    srv.close()
    return 0


if __name__ == "__main__":
    sys.exit(serve(SCENARIOS, sys.argv[1:]))
