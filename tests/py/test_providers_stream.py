"""ChatStream: the stream method of the provider classes against the local
service fakes, the event dicts, errors, the end, borrows and dropping."""

import gc
import json
import re
import threading
import time

import pytest

from quorvane import providers as P
from fakes import anthropic_fake, bedrock_fake, cohere_fake, gemini_fake, openai_fake
from fakes.fake_http import FakeServer, sse_event

MSGS = [{"role": "user", "content": "hi"}]
KEY = "sk-test"
CHAT_PATH = "/v1/chat/completions"


@pytest.fixture
def srv():
    with FakeServer() as s:
        yield s


def openai(srv, **kw):
    return P.OpenAIChat(KEY, "gpt-4o", base_url=srv.url("/v1"), **kw)


def drain(stream, limit=10_000):
    """Events until the end; an error item is kept as ("error", text)."""
    out = []
    while len(out) < limit:
        try:
            out.append(next(stream))
        except RuntimeError as e:
            out.append(("error", str(e)))
        except StopIteration as e:
            assert str(e) == "chat stream exhausted"
            return out
    raise AssertionError("stream did not end")


def assert_ended(stream):
    for _ in range(3):
        with pytest.raises(StopIteration, match="^chat stream exhausted$"):
            next(stream)


def test_text_and_tool_call_events(srv):
    srv.route("POST", CHAT_PATH, **openai_fake.chat_stream(
        text=["He", "llo"], tool_calls=[{"id": "call_1", "name": "calc", "arguments": ['{"a"', ":1}"]}],
        finish_reason="tool_calls", usage={"prompt": 7, "completion": 3, "cached": 2}))
    stream = openai(srv).stream(MSGS, temperature=1, max_tokens=2 ** 32 - 1)
    assert iter(stream) is stream
    events = drain(stream)
    assert events[:-1] == [
        {"type": "delta", "text": "He"},
        {"type": "delta", "text": "llo"},
        {"type": "tool_call_delta", "index": 0, "id": "call_1", "name": "calc", "arguments_delta": ""},
        # A fragment with only arguments has no "id" or "name" key.
        {"type": "tool_call_delta", "index": 0, "arguments_delta": '{"a"'},
        {"type": "tool_call_delta", "index": 0, "arguments_delta": ":1}"},
    ]
    done = events[-1]
    assert list(done) == ["type", "text", "finish_reason", "usage", "model"]
    assert done["type"] == "done" and done["text"] == "Hello" and done["finish_reason"] == "toolcalls"
    assert done["usage"] == {"prompt": 7, "completion": 3, "total": 10}
    assert done["model"] == "gpt-4o"
    assert_ended(stream)
    body = srv.requests[0].json()
    assert body["stream"] is True and body["temperature"] == 1.0 and body["max_tokens"] == 2 ** 32 - 1
    assert "response_format" not in body


def test_for_loop_ends_at_the_end(srv):
    srv.route("POST", CHAT_PATH, **openai_fake.chat_stream(text=["a", "b", "c"]))
    texts = [e.get("text") for e in openai(srv).stream(MSGS) if e["type"] == "delta"]
    assert "".join(texts) == "abc"


@pytest.mark.parametrize("reply", [
    openai_fake.error_reply(500, "The server had an error"),
    {"status": 429, "json": {}},
    None,  # nothing listens at all
], ids=["status-500", "status-429", "refused"])
def test_a_failed_start_is_the_only_item(srv, reply):
    if reply is None:
        llm = P.OpenAIChat(KEY, "m", base_url="http://127.0.0.1:9/v1")
    else:
        srv.route("POST", CHAT_PATH, **reply)
        llm = openai(srv)
    stream = llm.stream(MSGS)  # never raises for the model's failures
    with pytest.raises(RuntimeError) as info:
        next(stream)
    assert str(info.value).startswith(("provider error: ", "rate limited"))
    assert_ended(stream)


def test_error_item_mid_stream_then_end(srv):
    srv.route("POST", CHAT_PATH, **openai_fake.chat_stream(text=["par", "tial"], error={"message": "overloaded"}))
    events = drain(openai(srv).stream(MSGS))
    assert [e["text"] for e in events[:-1] if e["text"]] == ["par", "tial"]
    kind, text = events[-1]
    assert kind == "error" and text.startswith("provider error: ") and "overloaded" in text

    seen = []
    with pytest.raises(RuntimeError):
        for event in openai(srv).stream(MSGS):
            seen.append(event)
    assert "".join(e["text"] for e in seen) == "partial"


def test_stream_argument_errors_start_nothing(srv):
    llm = openai(srv)
    cases = [
        ({"messages": tuple(MSGS)}, TypeError, "argument 'messages': 'tuple' object cannot be converted to 'PyList'"),
        ({"temperature": "x"}, TypeError, "argument 'temperature': must be real number, not str"),
        ({"max_tokens": -1}, OverflowError, None),
        ({"max_tokens": 2 ** 32}, OverflowError, "out of range integral type conversion attempted"),
        ({"messages": [{"role": "robot", "content": "x"}]}, ValueError, "bad role: robot"),
        ({"response_format": {}}, TypeError,
         "OpenAIChat.stream() got an unexpected keyword argument 'response_format'"),
    ]
    for kwargs, exc, message in cases:
        with pytest.raises(exc) as info:
            llm.stream(**{"messages": MSGS, **kwargs})
        if message is not None:
            assert str(info.value) == message
    with pytest.raises(TypeError, match=r"^CohereChat\.stream\(\) missing 1 required positional argument"):
        P.CohereChat(KEY, "m").stream()
    assert srv.requests == []


def gated_stream(gate, events):
    """SSE body: the first event, then the rest once `gate` is set."""
    def chunks():
        yield sse_event(data=events[0])
        gate.wait(10)
        for data in events[1:]:
            yield sse_event(data=data)
    return chunks


def test_concurrent_next_is_refused_while_one_waits(srv):
    gate = threading.Event()
    srv.route("POST", CHAT_PATH, chunks=gated_stream(gate, openai_fake.chat_stream_events(text=["x"])),
              headers={"Content-Type": "text/event-stream"})
    stream = openai(srv).stream(MSGS)
    got = []
    waiter = threading.Thread(target=lambda: got.append(drain(stream)))
    waiter.start()
    try:
        # __iter__ needs a shared borrow: it fails exactly while the waiter
        # holds the exclusive one inside __next__.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                iter(stream)
            except RuntimeError as e:
                assert str(e) == "Already mutably borrowed"
                break
            time.sleep(0.005)
        else:
            pytest.fail("the waiting thread never held the stream")
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            next(stream)
    finally:
        gate.set()
        waiter.join(10)
    assert got and got[0][-1]["type"] == "done"


DROPPED_REPLIES = {
    "flowing": dict(sse_delay=0.02, **openai_fake.chat_stream(text=[f"w{i} " for i in range(400)])),
    # Only keep-alive comments after the first piece: no event that a
    # producer could fail to hand over.
    "stalled": dict(sse_delay=0.05, sse=openai_fake.chat_stream_events(text=["a"])[:2] + [b": ping\n\n"] * 1200),
}


@pytest.mark.parametrize("reply", DROPPED_REPLIES.values(), ids=DROPPED_REPLIES.keys())
def test_dropping_the_stream_ends_the_request(srv, reply):
    srv.route("POST", CHAT_PATH, **reply)
    stream = openai(srv).stream(MSGS)
    first = next(stream)
    assert first["type"] == "delta"
    del stream
    gc.collect()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and srv.requests[0].completed is None:
        time.sleep(0.02)
    assert srv.requests[0].completed is False  # the client went away before the end


def test_stream_outlives_its_provider_object(srv):
    srv.route("POST", CHAT_PATH, sse_delay=0.01, **openai_fake.chat_stream(text=["a", "b"]))
    llm = openai(srv)
    stream = llm.stream(MSGS)
    del llm
    gc.collect()
    assert drain(stream)[-1]["text"] == "ab"


def test_hook_runs_once_off_the_calling_thread(srv):
    srv.route("POST", CHAT_PATH, **openai_fake.chat_stream(text=["a"]))
    calls = []
    stream = openai(srv, on_request=lambda m, b: calls.append((m, b, threading.get_ident()))).stream(MSGS)
    drain(stream)
    assert len(calls) == 1
    model, body, thread = calls[0]
    assert model == "gpt-4o" and body == srv.requests[0].json()
    assert thread != threading.get_ident()


def test_streams_of_the_other_providers(srv):
    srv.route("POST", "/v1/messages", **anthropic_fake.stream(
        blocks=[{"type": "text", "pieces": ["Hel", "lo"]}], usage={"input": 2, "output": 5}))
    srv.route("POST", "/v1beta/models/g:streamGenerateContent", **gemini_fake.stream(
        chunks=[[{"text": "Hel"}], [{"text": "lo"}]], usage={"prompt": 1, "candidates": 2, "total": 3}))
    srv.route("POST", "/v1/projects/p/locations/l/publishers/google/models/g:streamGenerateContent",
              **gemini_fake.stream(chunks=[[{"text": "Hello"}]]))
    srv.route("POST", "/v2/chat", **cohere_fake.stream(text=["Hel", "lo"], usage={"input": 1, "output": 2}))
    cases = [
        (P.AnthropicChat(KEY, "claude", base_url=srv.url("/v1"), max_tokens=9), "/v1/messages"),
        (P.GeminiChat(KEY, "g", base_url=srv.url()), "/v1beta/models/g:streamGenerateContent"),
        (P.GeminiChat.vertex("p", "l", "tok", "g", base_url=srv.url()),
         "/v1/projects/p/locations/l/publishers/google/models/g:streamGenerateContent"),
        (P.CohereChat(KEY, "c", base_url=srv.url()), "/v2/chat"),
    ]
    for i, (llm, path) in enumerate(cases):
        events = drain(llm.stream(MSGS, max_tokens=4))
        assert "".join(e["text"] for e in events if e["type"] == "delta") == "Hello", llm
        assert events[-1]["type"] == "done" and events[-1]["text"] == "Hello"
        req = srv.requests[i]
        assert req.path == path
    assert srv.requests[0].json()["max_tokens"] == 4 and srv.requests[0].json()["stream"] is True
    assert srv.requests[1].query_dict().get("alt") == "sse"


def test_bedrock_invoke_model_stream():
    events = [
        {"type": "message_start", "message": {"usage": {"input_tokens": 4, "output_tokens": 1}}},
        {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
        {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Hi"}},
        {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": " there"}},
        {"type": "content_block_stop", "index": 0},
        {"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 3}},
        {"type": "message_stop"},
    ]
    with bedrock_fake.BedrockFake() as srv:
        srv.route("POST", "/model/anthropic.claude-v2%3A1/invoke-with-response-stream",
                  **bedrock_fake.invoke_stream(events, split=7))
        llm = P.BedrockChat("AKID", "secret", "us-east-1", "anthropic.claude-v2:1", endpoint_override=srv.url())
        out = drain(llm.stream(MSGS))
        assert out[:2] == [{"type": "delta", "text": "Hi"}, {"type": "delta", "text": " there"}]
        assert out[2]["type"] == "done" and out[2]["text"] == "Hi there" and len(out) == 3
        ok, why = bedrock_fake.verify_sigv4(srv.requests[0], "secret")
        assert ok, why


# A 200 reply that is no event stream fails the stream as it fails an invoke,
# whatever content type it declares: a JSON body with the invoke's error, any
# other with the start of the body.
EVENT_STREAM = {"content-type": "text/event-stream"}
OPENAI_ERROR = json.dumps({"error": {"message": "quota exceeded", "type": "insufficient_quota"}})
NOT_A_STREAM = {
    "html page": dict(body="<html><body>maintenance</body></html>", headers={"content-type": "text/html"}),
    "json error": dict(json={"error": {"message": "quota exceeded", "type": "insufficient_quota"}}),
    "json error as event stream": dict(body=OPENAI_ERROR, headers=EVENT_STREAM),
    "json error line as event stream": dict(body=OPENAI_ERROR + "\n", headers=EVENT_STREAM),
    "json error without a type": dict(body=OPENAI_ERROR),
    "html as event stream": dict(body="<html><body>maintenance</body></html>\r\n", headers=EVENT_STREAM),
}
CLIENTS = {
    "openai": (lambda url: P.OpenAIChat(KEY, "m", base_url=url + "/v1"), "/v1/chat/completions"),
    "anthropic": (lambda url: P.AnthropicChat(KEY, "m", base_url=url + "/v1"), "/v1/messages"),
    "gemini": (lambda url: P.GeminiChat(KEY, "g", base_url=url + "/v1beta"), None),
    "cohere": (lambda url: P.CohereChat(KEY, "m", base_url=url), "/v2/chat"),
}


@pytest.mark.parametrize("reply", NOT_A_STREAM.values(), ids=NOT_A_STREAM.keys())
@pytest.mark.parametrize("client, path", CLIENTS.values(), ids=CLIENTS.keys())
def test_reply_that_is_no_event_stream_fails(srv, client, path, reply):
    srv.route("POST", re.compile(".*") if path is None else path, **reply)
    llm = client(srv.url(""))
    with pytest.raises(RuntimeError) as invoked:
        llm.invoke(MSGS)
    events = drain(llm.stream(MSGS))
    assert len(events) == 1 and events[0][0] == "error", events
    if "json" in reply or "{" in reply["body"]:
        assert events[0][1] == str(invoked.value)
    elif reply["headers"] == EVENT_STREAM:
        assert events[0][1] == ("provider error: sse: Parse error: the body is not an event stream: "
                                "<html><body>maintenance</body></html>\r\n")
    else:
        assert events[0][1].startswith("provider error: decode: ")


# Each service's own error object in a 200 event stream: the invoke's error.
SERVICE_ERRORS = {
    "openai": openai_fake.error_reply(200, "quota exceeded", "insufficient_quota")["json"],
    "anthropic": anthropic_fake.error_reply(200, "overloaded_error", "Overloaded")["json"],
    "gemini": gemini_fake.error_reply(200, "Quota exceeded", "RESOURCE_EXHAUSTED")["json"],
    "cohere": cohere_fake.error_reply(200, "too many tokens")["json"],
}


@pytest.mark.parametrize("service", CLIENTS)
def test_service_error_object_as_event_stream_fails_as_invoke(srv, service):
    client, path = CLIENTS[service]
    body = json.dumps(SERVICE_ERRORS[service])
    srv.route("POST", re.compile(".*") if path is None else path, body=body, headers=EVENT_STREAM)
    llm = client(srv.url(""))
    events = drain(llm.stream(MSGS))
    if service == "cohere":
        # Its invoke takes any object with "message" for a reply: the body
        # itself is shown instead.
        assert events == [("error", "provider error: sse: Parse error: the body is not an event stream: " + body)]
        return
    with pytest.raises(RuntimeError) as invoked:
        llm.invoke(MSGS)
    assert events == [("error", str(invoked.value))]


def test_foreign_body_text_is_short_and_holds_no_key(srv):
    key = "sk-live-0123456789abcdef"
    echo = f"no such key: Bearer {key} (key {key})\n" + "x" * 2000
    srv.route("POST", CHAT_PATH, body=echo, headers=EVENT_STREAM)
    [(kind, text)] = drain(P.OpenAIChat(key, "m", base_url=srv.url("/v1")).stream(MSGS))
    assert kind == "error" and key not in text and "[redacted]" in text
    assert text.startswith("provider error: sse: Parse error: the body is not an event stream: no such key: ")
    assert text.endswith("x...") and len(text) < 450


def sse_bytes(events):
    return b"".join(e if isinstance(e, bytes) else sse_event(**e) if isinstance(e, dict) else sse_event(data=e)
                    for e in events)


# The whole stream of each service with the text pieces Hel and lo.
STREAMS = {
    "openai": sse_bytes(openai_fake.chat_stream_events(text=["Hel", "lo"])),
    "anthropic": sse_bytes(anthropic_fake.stream_events(blocks=[{"type": "text", "pieces": ["Hel", "lo"]}])),
    "gemini": sse_bytes(gemini_fake.stream_events(chunks=[[{"text": "Hel"}], [{"text": "lo"}]])),
    "cohere": sse_bytes(cohere_fake.stream_events(text=["Hel", "lo"])),
}


def cut_body(body, where):
    """The body cut in the event that carries "lo": inside its data line,
    after that line, or cleanly after the whole event."""
    at = body.index(b'"lo"') + 4
    if where == "mid-line":
        return body[:at]
    eol = b"\r\n" if b"\r\n" in body else b"\n"
    line_end = body.index(eol, at) + len(eol)
    return body[:line_end] if where == "mid-event" else body[:line_end + len(eol)]


DELIVERIES = {
    "length": lambda body: dict(body=body, headers=EVENT_STREAM),
    "chunked": lambda body: dict(chunks=[body[:len(body) // 2], body[len(body) // 2:]], headers=EVENT_STREAM),
}
CUT = "provider error: sse: Parse error: the body ended inside an event"


@pytest.mark.parametrize("delivery", DELIVERIES.values(), ids=DELIVERIES.keys())
@pytest.mark.parametrize("where", ["mid-line", "mid-event", "between events"])
@pytest.mark.parametrize("service", CLIENTS)
def test_a_body_cut_inside_an_event_is_an_error_not_an_answer(srv, service, where, delivery):
    client, path = CLIENTS[service]
    srv.route("POST", re.compile(".*") if path is None else path,
              **delivery(cut_body(STREAMS[service], where)))
    events = drain(client(srv.url("")).stream(MSGS))
    assert events[0] == {"type": "delta", "text": "Hel"}
    if where == "between events":
        # No end marker, but no event lost: the end of the body is the end.
        assert events[1] == {"type": "delta", "text": "lo"}
        assert events[-1]["type"] == "done" and events[-1]["text"] == "Hello" and len(events) == 3
    else:
        assert events[1:] == [("error", CUT)]


# A long id, then thousands of events that carry it: each event must not get
# a copy of it, nor may a network read's events all be built before the first
# is taken. The child reports its peak memory after a small stream and then
# after the hostile one, for each client; the difference stays small.
LONG_ID_SCRIPT = r"""
import resource, sys
from quorvane import providers as P
url = sys.argv[1]
clients = {
    "openai": lambda base: P.OpenAIChat("sk", "m", base_url=base + "/v1"),
    "ollama": lambda base: P.ollama_chat("m", base_url=base + "/v1"),
    "gemini": lambda base: P.GeminiChat("sk", "g", base_url=base + "/v1beta"),
    "cohere": lambda base: P.CohereChat("sk", "m", base_url=base),
}
def drain(llm):
    n = 0
    try:
        for _ in llm.stream([{"role": "user", "content": "hi"}]):
            n += 1
    except RuntimeError:
        pass
    return n
peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for name, make in clients.items():
    drain(make(url + "/tiny"))
drain(clients["openai"](url + "/tiny"))
before = peak()
for name, make in clients.items():
    drain(make(url))
    print(name, peak() - before, flush=True)
"""


def test_a_long_event_id_is_not_copied_into_every_event(srv):
    import subprocess
    import sys

    from bounded import bound
    hostile = b"id: " + b"x" * 900_000 + b"\n" + b"data:\n\n" * 3000
    tiny = b"id: 1\ndata: {}\n\n"
    srv.route("POST", re.compile(".*"), handler=lambda r: {
        "headers": {"content-type": "text/event-stream"},
        "body": tiny if r.path.startswith("/tiny") else hostile})
    out = subprocess.run([sys.executable, "-c", LONG_ID_SCRIPT, srv.url("")], capture_output=True, text=True,
                         timeout=bound(240))
    assert out.returncode == 0, out.stderr
    grown = {line.split()[0]: int(line.split()[1]) for line in out.stdout.splitlines()}
    assert set(grown) == {"openai", "ollama", "gemini", "cohere"}
    # KiB above the small stream's peak: a few copies of the 900 KB id at most.
    assert all(kib < bound(64 * 1024) for kib in grown.values()), grown
