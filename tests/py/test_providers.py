"""quorvane.providers: class traits, constructors, invoke against the local
service fakes, the request hook and the OpenAI-compatible presets."""

import gc
import json
import os
import re
import struct
import subprocess
import sys
import threading
import weakref

import pytest

import quorvane
from quorvane import providers as P
from fakes import anthropic_fake, bedrock_fake, cohere_fake, gemini_fake, openai_fake
from fakes.fake_http import FakeServer, Reply

MSGS = [{"role": "user", "content": "hi"}]
KEY = "sk-very-secret-key"
AWS_SECRET = "aws-very-secret-value"


@pytest.fixture
def srv():
    with FakeServer() as s:
        yield s


@pytest.fixture
def bedrock():
    with bedrock_fake.BedrockFake() as s:
        yield s


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


# -- class traits ------------------------------------------------------------------

CHAT_SIG = "(api_key, model, base_url=None, timeout_s=120, on_request=None)"
CLASSES = {
    "OpenAIChat": CHAT_SIG,
    "OpenAIResponses": "(api_key, model, base_url=None, timeout_s=120, instructions=None, "
                       "previous_response_id=None, on_request=None)",
    "AnthropicChat": "(api_key, model, base_url=None, timeout_s=120, max_tokens=4096, on_request=None, "
                     "thinking_budget=None)",
    "GeminiChat": CHAT_SIG,
    "BedrockChat": "(access_key_id, secret_access_key, region, model_id, session_token=None, timeout_s=120, "
                   "max_tokens=4096, endpoint_override=None, on_request=None)",
    "BedrockConverseChat": "(access_key_id, secret_access_key, region, model_id, session_token=None, "
                           "endpoint_override=None, timeout_s=120, max_tokens=4096, on_request=None)",
    "CohereChat": CHAT_SIG,
}
PRESETS = ["ollama_chat", "groq_chat", "together_chat", "mistral_chat", "deepseek_chat", "xai_chat",
           "fireworks_chat"]


def make(name, **kw):
    """A provider object of class `name` with placeholder credentials."""
    if name.startswith("Bedrock"):
        return getattr(P, name)("AKIDEXAMPLE", AWS_SECRET, "us-east-1", kw.pop("model", "m"), **kw)
    return getattr(P, name)(KEY, kw.pop("model", "m"), **kw)


def test_submodule_contents_in_order():
    assert P.__all__ == (list(CLASSES) + ["ChatStream", "StructuredChatModel", "FallbackChat", "RaceChat", "TimeoutChat",
                                          "TokenBudgetChat", "PiiScrubbingChat", "PromptCachingChat", "CostCappedChat",
                                          "SelfConsistencyChat", "with_structured_output"] + PRESETS)
    assert quorvane.providers is sys.modules["quorvane.providers"]


@pytest.mark.parametrize("name", list(CLASSES) + ["ChatStream"])
def test_class_traits(name):
    cls = getattr(P, name)
    assert cls.__module__ == "quorvane.providers" and cls.__name__ == name
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    if name == "ChatStream":
        return
    assert cls.__text_signature__ == CLASSES[name]
    obj = make(name)
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.model = "x"
    with pytest.raises(TypeError):
        weakref.ref(obj)


def test_class_docstrings():
    for name in ("OpenAIChat", "AnthropicChat", "GeminiChat", "CohereChat", "BedrockChat"):
        doc = getattr(P, name).__doc__
        assert doc.split("\n")[0].startswith("Chat model on "), name
        assert "\nArgs:\n" in doc and getattr(P, name).__text_signature__ == CLASSES[name], name
    assert P.OpenAIResponses.__doc__.startswith("OpenAI's `/v1/responses` endpoint \u2014 the new agentic")
    assert 'previous_response_id="resp_abc")  # optional' in P.OpenAIResponses.__doc__
    doc = P.BedrockConverseChat.__doc__.split("\n\n")
    assert doc[0].startswith("AWS Bedrock Converse API \u2014 works across ALL model families")
    assert doc[1] == "Streaming not yet implemented \u2014 call `invoke()`."
    assert doc[2].startswith("```python\nfrom quorvane.providers import BedrockConverseChat")
    assert P.ChatStream.__text_signature__ is None
    assert P.ChatStream.__doc__ == ("Python-facing chat stream. Each `__next__` blocks on the receiver with GIL\n"
                                    "released, converts one `ChatStreamEvent` to a dict.")
    with pytest.raises(TypeError, match="^No constructor defined for ChatStream$"):
        P.ChatStream()


INVOKE_RF = "($self, messages, temperature=None, max_tokens=None, response_format=None)"
INVOKE = "($self, messages, temperature=None, max_tokens=None)"
METHODS = {
    "OpenAIChat": (["invoke", "ainvoke", "stream", "astream", "with_cache", "with_semantic_cache", "with_retry", "with_rate_limit", "instrument"], INVOKE_RF),
    "AnthropicChat": (["invoke", "ainvoke", "stream", "astream", "with_cache", "with_semantic_cache", "with_retry", "with_rate_limit", "instrument"], INVOKE_RF),
    "GeminiChat": (["vertex", "invoke", "ainvoke", "stream", "astream", "with_cache", "with_semantic_cache", "with_retry", "with_rate_limit", "instrument"], INVOKE_RF),
    "CohereChat": (["invoke", "ainvoke", "stream", "astream", "with_cache", "with_semantic_cache", "with_retry", "with_rate_limit", "instrument"], INVOKE),
    "BedrockChat": (["invoke", "ainvoke", "stream", "astream", "with_cache", "with_semantic_cache", "with_retry", "with_rate_limit", "instrument"], INVOKE),
    "BedrockConverseChat": (["invoke", "ainvoke"], INVOKE),
    "OpenAIResponses": (["invoke", "ainvoke"], INVOKE),
}


@pytest.mark.parametrize("name", list(METHODS))
def test_methods_and_signatures(name):
    cls = getattr(P, name)
    methods, invoke_sig = METHODS[name]
    own = [k for k in vars(cls) if not k.startswith("__")]
    assert own == methods
    assert cls.invoke.__text_signature__ == invoke_sig
    assert cls.ainvoke.__text_signature__ == invoke_sig
    if "stream" in methods:
        assert cls.stream.__text_signature__ == INVOKE
    else:
        with pytest.raises(AttributeError):
            make(name).stream


def test_method_docstrings():
    lines = P.OpenAIChat.invoke.__doc__.split("\n")
    assert lines[0] == "Invoke. Optional `response_format` enables structured output. Pass either:"
    assert lines[1] == '- `{"type": "json_object"}` \u2014 model returns valid JSON, no schema constraint'
    assert lines[3] == "Provider maps this to OpenAI's native `response_format` field."
    stream_lines = P.OpenAIChat.stream.__doc__.split("\n")
    assert stream_lines[0] == "Streaming \u2014 returns a `ChatStream` iterator. Each item is a dict:"
    assert stream_lines[3] == '- `{"type": "done", ...}` \u2014 final response (text, finish_reason, usage)'
    assert len(P.AnthropicChat.invoke.__doc__.split("\n")) == 5
    assert P.GeminiChat.invoke.__doc__.endswith("Gemini's `generationConfig.responseMimeType` + `responseSchema`.")
    assert P.GeminiChat.vertex.__text_signature__ == (
        "(project, location, access_token, model, base_url=None, timeout_s=120, on_request=None)")
    assert "`{location}-aiplatform.googleapis.com` endpoint," in P.GeminiChat.vertex.__doc__
    # The classes without a doc of their own share the family's texts.
    for cls, method in [(P.AnthropicChat, "stream"), (P.BedrockChat, "stream")]:
        assert getattr(cls, method).__doc__.startswith(P.OpenAIChat.stream.__doc__), (cls, method)
    for cls in (P.CohereChat, P.BedrockChat, P.OpenAIResponses, P.BedrockConverseChat):
        assert cls.invoke.__doc__.startswith("Send the messages and wait for the whole reply.\n"), cls
    for name in ("with_cache", "with_semantic_cache", "with_retry", "with_rate_limit", "instrument"):
        for cls in (P.AnthropicChat, P.GeminiChat, P.CohereChat, P.BedrockChat):
            assert getattr(cls, name).__doc__ == getattr(P.OpenAIChat, name).__doc__, (cls, name)


@pytest.mark.parametrize("name", PRESETS)
def test_preset_traits(name):
    fn = getattr(P, name)
    want = "(model, base_url=None, timeout_s=120)" if name == "ollama_chat" else \
        "(api_key, model, base_url=None, timeout_s=120)"
    assert fn.__text_signature__ == want
    assert fn.__module__ == "providers"
    assert "OpenAI-compatible" in fn.__doc__
    assert ("localhost:11434/v1" if name == "ollama_chat" else "Default:") in fn.__doc__


# -- construction ----------------------------------------------------------------------

def test_reprs_show_the_model_only():
    cases = [
        (make("OpenAIChat", model="gpt-4o"), "OpenAIChat(model='gpt-4o')"),
        (make("OpenAIResponses", model="o'1"), "OpenAIResponses(model='o'1')"),
        (make("AnthropicChat", model="claude"), "AnthropicChat(model='claude')"),
        (make("GeminiChat", model="g"), "GeminiChat(model='g')"),
        (P.GeminiChat.vertex("proj", "us-central1", "ya29.secret-token", "gemini-1.5-pro"),
         "GeminiChat(model='gemini-1.5-pro')"),
        (make("CohereChat", model="command-r"), "CohereChat(model='command-r')"),
        (make("BedrockChat", model="anthropic.claude-3:0"), "BedrockChat(model_id='anthropic.claude-3:0')"),
        (make("BedrockConverseChat", model="m1"), "BedrockConverseChat(model='m1')"),
        (P.groq_chat(KEY, "llama"), "OpenAIChat(model='llama')"),
        (P.ollama_chat("llama3"), "OpenAIChat(model='llama3')"),
    ]
    for obj, text in cases:
        assert repr(obj) == text
        assert KEY not in repr(obj) and AWS_SECRET not in repr(obj)
    assert type(P.ollama_chat("m")) is P.OpenAIChat


def test_constructor_argument_errors():
    # (call, exception type, exact message or None, parameter the cause names)
    cases = [
        (lambda: P.OpenAIChat(KEY), TypeError,
         "OpenAIChat.__new__() missing 1 required positional argument: 'model'"),
        (lambda: P.OpenAIChat(KEY, "m", extra=1), TypeError,
         "OpenAIChat.__new__() got an unexpected keyword argument 'extra'"),
        (lambda: P.OpenAIChat(KEY, "m", None, 1, None, 6), TypeError,
         "OpenAIChat.__new__() takes from 2 to 5 positional arguments but 6 were given"),
        (lambda: P.OpenAIChat(KEY, model="m", api_key="x"), TypeError,
         "OpenAIChat.__new__() got multiple values for argument 'api_key'"),
        (lambda: P.OpenAIChat(1, "m"), TypeError, "argument 'api_key': 'int' object cannot be converted to 'PyString'"),
        (lambda: P.OpenAIChat(KEY, "m", base_url=3), TypeError,
         "argument 'base_url': 'int' object cannot be converted to 'PyString'"),
        (lambda: P.OpenAIChat(KEY, "m", timeout_s=None), TypeError, None),
        (lambda: P.OpenAIChat(KEY, "m", timeout_s=1.5), TypeError, None),
        (lambda: P.OpenAIChat(KEY, "m", timeout_s=-1), OverflowError, None),
        (lambda: P.CohereChat(KEY, "m", timeout_s=None), TypeError, None),
        (lambda: P.OpenAIResponses(KEY, "m", instructions=1), TypeError,
         "argument 'instructions': 'int' object cannot be converted to 'PyString'"),
        (lambda: P.AnthropicChat(KEY, "m", max_tokens=None), TypeError, None),
        (lambda: P.AnthropicChat(KEY, "m", max_tokens=2 ** 32), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: P.AnthropicChat(KEY, "m", thinking_budget="x"), TypeError, None),
        (lambda: P.GeminiChat.vertex("p", "l", "t"), TypeError,
         "GeminiChat.vertex() missing 1 required positional argument: 'model'"),
        (lambda: P.GeminiChat.vertex("p", 5, "t", "m"), TypeError,
         "argument 'location': 'int' object cannot be converted to 'PyString'"),
        (lambda: P.BedrockChat("a", "s", "r"), TypeError,
         "BedrockChat.__new__() missing 1 required positional argument: 'model_id'"),
        (lambda: P.BedrockChat("a", "s", "r", "m", max_tokens=-1), OverflowError, None),
        (lambda: P.BedrockChat("a", "s", "r", "m", timeout_s=None), TypeError, None),
        # The sixth position is endpoint_override in the Converse class.
        (lambda: P.BedrockConverseChat("a", "s", "r", "m", None, 60), TypeError,
         "argument 'endpoint_override': 'int' object cannot be converted to 'PyString'"),
        (lambda: P.groq_chat(KEY), TypeError, "groq_chat() missing 1 required positional argument: 'model'"),
        (lambda: P.ollama_chat("m", on_request=print), TypeError,
         "ollama_chat() got an unexpected keyword argument 'on_request'"),
        (lambda: P.xai_chat(KEY, "m", timeout_s=None), TypeError, None),
    ]
    for call, exc, message in cases:
        with pytest.raises(exc) as info:
            call()
        if message is not None:
            assert str(info.value) == message
        if exc is TypeError and message is None:
            assert str(info.value).startswith("argument '"), str(info.value)


BAD_SECRET = "\udc80" + KEY  # an environment value with a stray byte


@pytest.mark.parametrize("call, param", [
    (lambda: P.OpenAIChat(BAD_SECRET, "m"), "api_key"),
    (lambda: P.OpenAIResponses(BAD_SECRET, "m"), "api_key"),
    (lambda: P.AnthropicChat(BAD_SECRET, "m"), "api_key"),
    (lambda: P.GeminiChat(BAD_SECRET, "m"), "api_key"),
    (lambda: P.GeminiChat.vertex("p", "l", BAD_SECRET, "m"), "access_token"),
    (lambda: P.CohereChat(BAD_SECRET, "m"), "api_key"),
    (lambda: P.BedrockChat(BAD_SECRET, "s", "r", "m"), "access_key_id"),
    (lambda: P.BedrockChat("a", BAD_SECRET, "r", "m"), "secret_access_key"),
    (lambda: P.BedrockConverseChat("a", "s", "r", "m", session_token=BAD_SECRET), "session_token"),
    (lambda: P.groq_chat(BAD_SECRET, "m"), "api_key"),
])
def test_unreadable_secret_is_named_not_shown(call, param):
    with pytest.raises(ValueError) as info:
        call()
    e = info.value
    assert str(e) == f"argument '{param}': UnicodeEncodeError (the value is not shown)"
    shown = repr(e.args) + repr(e.__cause__) + repr(e.__context__)
    assert KEY not in shown and "secret" not in shown.replace("secret_access_key", "")


def test_constructors_accept_without_checking():
    # Empty texts, a non-callable hook, bool as an integer, the extremes.
    P.OpenAIChat("", "", base_url="", timeout_s=0, on_request=42)
    P.OpenAIChat(KEY, "m", timeout_s=2 ** 64 - 1)
    P.AnthropicChat(KEY, "m", max_tokens=2 ** 32 - 1, thinking_budget=0, timeout_s=True)
    P.GeminiChat.vertex("", "x", "", "", on_request="not callable")  # the location alone is checked: it names the host
    P.CohereChat("", "", on_request=object())
    P.BedrockChat("", "", "", "", session_token="", on_request=42)
    b = P.BedrockChat("a", "s", "r", "m", None, 60)  # sixth position: timeout_s
    assert repr(b) == "BedrockChat(model_id='m')"


# -- invoke ------------------------------------------------------------------------------

def test_absurdly_nested_reply_is_refused(srv):
    srv.route("POST", "/v1/chat/completions", body=b"[" * 100000 + b"]" * 100000)
    llm = P.OpenAIChat(KEY, "gpt-4o", base_url=srv.url("/v1"))
    with pytest.raises(RuntimeError, match="^provider error: decode: recursion limit exceeded$"):
        llm.invoke(MSGS)


@pytest.mark.parametrize("location", ["evil.example/x#", "us-central1.evil.example", ""])
def test_vertex_location_cannot_name_another_host(location):
    with pytest.raises(ValueError, match="location must hold only letters, digits and hyphens"):
        P.GeminiChat.vertex("p", location, "token", "gemini-pro")
    # An explicit base URL leaves the location to the path alone.
    P.GeminiChat.vertex("p", location, "token", "gemini-pro", base_url="http://127.0.0.1:1")


def test_openai_invoke_request_and_response(srv):
    srv.route("POST", "/v1/chat/completions",
              **openai_fake.chat_completion(content="Hello", usage={"prompt": 5, "completion": 2, "cached": 1}))
    llm = P.OpenAIChat(KEY, "gpt-4o", base_url=srv.url("/v1"))
    out = llm.invoke(MSGS, temperature=0.1, max_tokens=2 ** 32 - 1, response_format={})
    assert list(out) == ["text", "finish_reason", "usage", "model"]
    assert out["text"] == "Hello" and out["finish_reason"] == "stop"
    assert list(out["usage"]) == ["prompt", "completion", "total", "cache_creation", "cache_read"]
    assert out["usage"]["prompt"] == 5 and out["usage"]["completion"] == 2
    req = srv.requests[0]
    assert req.headers["authorization"] == f"Bearer {KEY}"
    body = req.json()
    assert body["model"] == "gpt-4o"
    assert body["messages"] == [{"role": "user", "content": "hi"}]
    assert body["temperature"] == f32(0.1)
    assert body["max_tokens"] == 2 ** 32 - 1
    assert body["response_format"] == {}  # an empty dict is set, not absent
    # Nothing unset goes out; an integer temperature is a float.
    llm.invoke([], temperature=1)
    body = srv.requests[1].json()
    assert body["messages"] == [] and body["temperature"] == 1.0
    for key in ("max_tokens", "response_format", "top_p", "stop", "seed", "tools"):
        assert key not in body


def test_invoke_argument_errors(srv):
    llm = P.OpenAIChat(KEY, "m", base_url=srv.url("/v1"))
    cases = [
        ({"messages": tuple(MSGS)}, TypeError, "argument 'messages': 'tuple' object cannot be converted to 'PyList'"),
        ({"temperature": "hot"}, TypeError, "argument 'temperature': must be real number, not str"),
        ({"max_tokens": 2.0}, TypeError, None),
        ({"max_tokens": -1}, OverflowError, None),
        ({"max_tokens": 2 ** 32}, OverflowError, "out of range integral type conversion attempted"),
        ({"response_format": "json"}, TypeError,
         "argument 'response_format': 'str' object cannot be converted to 'PyDict'"),
        ({"messages": [{"content": "x"}]}, ValueError, "missing 'role'"),
        # Argument checks come before any message is read.
        ({"messages": [{"content": "x"}], "temperature": "hot"}, TypeError, None),
        ({"response_format": {1: 2}}, TypeError, None),
    ]
    for kwargs, exc, message in cases:
        kwargs = {"messages": MSGS, **kwargs}
        with pytest.raises(exc) as info:
            llm.invoke(**kwargs)
        if message is not None:
            assert str(info.value) == message
        if kwargs.get("temperature") == "hot":
            assert str(info.value).startswith("argument 'temperature'")
    assert srv.requests == []  # nothing was sent
    for cls in ("CohereChat", "BedrockChat", "BedrockConverseChat", "OpenAIResponses"):
        with pytest.raises(TypeError, match=rf"^{cls}\.invoke\(\) got an unexpected keyword argument "
                                            r"'response_format'$"):
            make(cls).invoke(MSGS, response_format={})
    with pytest.raises(TypeError, match=r"^OpenAIChat\.invoke\(\) missing 1 required positional argument"):
        llm.invoke()


def test_service_failures_are_runtime_errors(srv):
    # Replies queue up: a 401, a 429, then successes.
    srv.route("POST", "/v1/chat/completions", **openai_fake.error_reply(401, "Incorrect API key provided"))
    srv.route("POST", "/v1/chat/completions", status=429, json={})
    srv.route("POST", "/v1/chat/completions", **openai_fake.chat_completion(content="ok"))
    llm = P.OpenAIChat(KEY, "m", base_url=srv.url("/v1"))
    with pytest.raises(RuntimeError) as info:
        llm.invoke(MSGS)
    assert str(info.value).startswith("provider error: 401 Unauthorized")
    with pytest.raises(RuntimeError, match="^rate limited"):
        llm.invoke(MSGS)
    # The object stays usable.
    assert llm.invoke(MSGS)["text"] == "ok"


TOKEN = "aws-very-secret-session-token"


@pytest.mark.parametrize("make_client, secrets", [
    (lambda url: P.OpenAIChat(KEY, "m", base_url=url), [KEY]),
    (lambda url: P.AnthropicChat(KEY, "m", base_url=url), [KEY]),
    (lambda url: P.GeminiChat(KEY, "m", base_url=url), [KEY]),
    (lambda url: P.GeminiChat.vertex("p", "l", KEY, "m", base_url=url), [KEY]),
    (lambda url: P.CohereChat(KEY, "m", base_url=url), [KEY]),
    (lambda url: P.BedrockChat("AKIDEXAMPLE", AWS_SECRET, "us-east-1", "m", session_token=TOKEN,
                               endpoint_override=url), [TOKEN, AWS_SECRET]),
    (lambda url: P.BedrockConverseChat("AKIDEXAMPLE", AWS_SECRET, "us-east-1", "m", session_token=TOKEN,
                                       endpoint_override=url), [TOKEN, AWS_SECRET]),
], ids=["openai", "anthropic", "gemini", "vertex", "cohere", "bedrock", "converse"])
def test_echoed_secrets_stay_out_of_error_texts(srv, make_client, secrets):
    # A server that echoes the request's headers, and each secret on its own.
    def echo(req):
        return Reply(status=401, json={"headers": req.headers, "echo": secrets})
    srv.route("*", re.compile(".*"), handler=echo)
    llm = make_client(srv.url(""))
    calls = [lambda: llm.invoke(MSGS)] + ([lambda: next(llm.stream(MSGS))] if hasattr(llm, "stream") else [])
    for call in calls:
        with pytest.raises(RuntimeError) as info:
            call()
        text = str(info.value)
        assert "401" in text and "[redacted]" in text
        assert not [x for x in secrets if x in text], text


@pytest.mark.parametrize("extra, outcome", [
    ("1e999", "ok"),                                   # out of range, but nobody reads it
    ("[" + ",".join(["-1e400"] * 3) + "]", "ok"),
    ("[" + ",".join(["0.0123456789"] * 200_000) + "]", "ok"),  # big but plain
    ("[" + ",".join(["{}"] * 400_000) + "]", "provider error: decode: reply too large to decode"),
], ids=["overflow", "overflows", "many numbers", "many empty objects"])
def test_unread_reply_members(srv, extra, outcome):
    reply = json.dumps(openai_fake.chat_completion(content="ok")["json"])
    body = reply[:-1] + ', "unread": ' + extra + "}"
    srv.route("POST", "/v1/chat/completions", body=body, headers={"content-type": "application/json"})
    llm = P.OpenAIChat(KEY, "m", base_url=srv.url("/v1"))
    if outcome == "ok":
        assert llm.invoke(MSGS)["text"] == "ok"
    else:
        with pytest.raises(RuntimeError, match=f"^{re.escape(outcome)}$"):
            llm.invoke(MSGS)


def test_invoke_from_threads_at_once(srv):
    srv.route("POST", "/v1/chat/completions", delay_head=0.3, **openai_fake.chat_completion(content="x"))
    llm = P.OpenAIChat(KEY, "m", base_url=srv.url("/v1"))
    results = []
    threads = [threading.Thread(target=lambda: results.append(llm.invoke(MSGS)["text"])) for _ in range(4)]
    for t in threads:
        t.start()
    srv.wait_for_requests(4)  # all four in flight together: the lock is released while waiting
    for t in threads:
        t.join(10)
    assert results == ["x"] * 4


def test_anthropic_invoke(srv):
    srv.route("POST", "/v1/messages", **anthropic_fake.message(
        blocks=[{"type": "thinking", "thinking": "hmm", "signature": "s"}, {"type": "text", "text": "Hi!"}],
        usage={"input": 3, "output": 4, "cache_read": 2}))
    llm = P.AnthropicChat(KEY, "claude", base_url=srv.url("/v1"))
    out = llm.invoke(MSGS)
    assert out["text"] == "[thinking]\nhmm\n[/thinking]\nHi!"
    assert out["usage"]["cache_read"] == 2
    req = srv.requests[0]
    assert req.headers["x-api-key"] == KEY and req.headers["anthropic-version"] == "2023-06-01"
    body = req.json()
    assert body["max_tokens"] == 4096 and "thinking" not in body
    llm.invoke(MSGS, max_tokens=100)
    assert srv.requests[1].json()["max_tokens"] == 100
    llm.invoke(MSGS, max_tokens=None, response_format={"type": "json_object"})
    assert srv.requests[2].json() == body  # json_object changes nothing
    P.AnthropicChat(KEY, "claude", base_url=srv.url("/v1"), max_tokens=7, thinking_budget=0).invoke(MSGS)
    body = srv.requests[3].json()
    assert body["max_tokens"] == 7 and body["thinking"] == {"type": "enabled", "budget_tokens": 0}
    # The base URL is used unchanged.
    srv.route("POST", "/v1//messages", **anthropic_fake.message())
    P.AnthropicChat(KEY, "claude", base_url=srv.url("/v1/")).invoke(MSGS)
    assert srv.requests[4].path == "/v1//messages"


def test_anthropic_json_schema_through_a_forced_tool(srv):
    srv.route("POST", "/v1/messages", **anthropic_fake.message(
        blocks=[{"type": "tool_use", "id": "t1", "name": "quorvane__submit_response", "input": {"a": 1}}],
        stop_reason="tool_use"))
    llm = P.AnthropicChat(KEY, "claude", base_url=srv.url("/v1"))
    schema = {"type": "object", "properties": {"a": {"type": "integer"}}}
    out = llm.invoke(MSGS, response_format={"type": "json_schema", "json_schema": {"name": "x", "schema": schema}})
    assert out["text"] == '{"a":1}'
    body = srv.requests[0].json()
    assert body["tool_choice"] == {"type": "tool", "name": "quorvane__submit_response"}
    assert [t["input_schema"] for t in body["tools"]] == [schema]


def test_gemini_invoke_api_key_and_vertex(srv):
    srv.route("POST", "/v1beta/models/gemini-pro:generateContent", **gemini_fake.generate(
        parts=[{"text": "Hello"}], usage={"prompt": 2, "candidates": 1, "total": 3}))
    llm = P.GeminiChat(KEY, "gemini-pro", base_url=srv.url("//"))
    out = llm.invoke(MSGS, temperature=0.5, max_tokens=9, response_format={"type": "json_object"})
    assert out["text"] == "Hello" and out["usage"]["total"] == 3
    req = srv.requests[0]
    assert "authorization" not in req.headers
    assert KEY in (req.headers.get("x-goog-api-key"), req.query_dict().get("key"))
    config = req.json()["generationConfig"]
    assert config == {"temperature": 0.5, "maxOutputTokens": 9, "responseMimeType": "application/json"}
    # A schema without "schema" sends the whole json_schema member.
    llm.invoke(MSGS, response_format={"type": "json_schema", "json_schema": {"type": "object"}})
    assert srv.requests[1].json()["generationConfig"]["responseSchema"] == {"type": "object"}
    llm.invoke(MSGS, response_format={"type": "text"})
    assert "generationConfig" not in srv.requests[2].json() or \
        "responseMimeType" not in srv.requests[2].json()["generationConfig"]

    path = "/v1/projects/my-proj/locations/us-central1/publishers/google/models/gemini-pro:generateContent"
    srv.route("POST", path, **gemini_fake.generate())
    v = P.GeminiChat.vertex("my-proj", "us-central1", "ya29.token", "gemini-pro", base_url=srv.url())
    assert v.invoke(MSGS)["text"] == "Hello"
    req = srv.requests[3]
    assert req.path == path and req.headers["authorization"] == "Bearer ya29.token"
    assert "key" not in req.query_dict() and "x-goog-api-key" not in req.headers


def test_cohere_invoke(srv):
    srv.route("POST", "/v2/chat", **cohere_fake.chat(text="Hola", usage={"input": 4, "output": 1}))
    llm = P.CohereChat(KEY, "command-r", base_url=srv.url("///"))
    out = llm.invoke(MSGS, temperature=0.25)
    assert out["text"] == "Hola" and out["usage"]["prompt"] == 4
    req = srv.requests[0]
    assert req.path == "/v2/chat" and req.headers["authorization"] == f"Bearer {KEY}"
    assert req.json()["model"] == "command-r" and req.json()["temperature"] == 0.25


def test_openai_responses_invoke(srv):
    srv.route("POST", "/v1/responses", **openai_fake.responses_reply(text=["An", "swer"]))
    plain = P.OpenAIResponses(KEY, "gpt-4o", base_url=srv.url("/v1"))
    assert plain.invoke(MSGS)["text"] == "Answer"
    body = srv.requests[0].json()
    for key in ("instructions", "previous_response_id", "max_output_tokens"):
        assert key not in body
    chained = P.OpenAIResponses(KEY, "gpt-4o", srv.url("/v1"), 120, "", "resp_abc")
    chained.invoke(MSGS, max_tokens=256)
    chained.invoke(MSGS)
    first, second = srv.requests[1].json(), srv.requests[2].json()
    assert first["instructions"] == "" and first["max_output_tokens"] == 256
    assert first["previous_response_id"] == second["previous_response_id"] == "resp_abc"
    assert srv.requests[1].headers["authorization"] == f"Bearer {KEY}"


def test_bedrock_invoke_signed(bedrock):
    model_id = "anthropic.claude-3-haiku-20240307-v1:0"
    bedrock.route("POST", "/model/anthropic.claude-3-haiku-20240307-v1%3A0/invoke",
                  json=bedrock_fake.anthropic_reply(text="hi there", input_tokens=3, output_tokens=2))
    llm = P.BedrockChat("AKIDEXAMPLE", AWS_SECRET, "us-east-1", model_id, session_token="tok",
                        endpoint_override=bedrock.url())
    out = llm.invoke(MSGS, temperature=0.5)
    assert out["text"] == "hi there" and out["usage"]["total"] == 5
    req = bedrock.requests[0]
    assert verify_ok(req, token="tok")
    body = req.json()
    assert body["max_tokens"] == 4096 and body["temperature"] == 0.5
    assert AWS_SECRET not in req.headers.get("authorization", "")


def verify_ok(req, token=None):
    ok, why = bedrock_fake.verify_sigv4(req, AWS_SECRET, token)
    assert ok, why
    return ok


def test_bedrock_converse_invoke(bedrock):
    bedrock.route("POST", "/model/meta.llama3/converse",
                  json=bedrock_fake.converse_reply(text="yo", usage={"input": 1, "output": 1}))
    llm = P.BedrockConverseChat("AKIDEXAMPLE", AWS_SECRET, "us-east-1", "meta.llama3",
                                endpoint_override=bedrock.url(), max_tokens=77)
    assert llm.invoke(MSGS)["text"] == "yo"
    req = bedrock.requests[0]
    assert verify_ok(req)
    assert req.json()["inferenceConfig"]["maxTokens"] == 77
    llm.invoke(MSGS, max_tokens=5)
    assert bedrock.requests[1].json()["inferenceConfig"]["maxTokens"] == 5


@pytest.mark.parametrize("endpoint, refusal", [
    ("http://example.invalid", "without TLS"),
    # A naive reading sees 127.0.0.1 where the request goes to another host.
    ("http://attacker.example?@127.0.0.1", "query or a fragment"),
    ("http://attacker.example#@127.0.0.1", "query or a fragment"),
    ("http://127.0.0.1@attacker.example", "without TLS"),
    ("http://127.0.0.1:80@attacker.example/", "without TLS"),
    ("http://127.0.0.1.attacker.example", "without TLS"),
    ("127.0.0.1:8080", "without TLS"),
])
@pytest.mark.parametrize("cls", ["BedrockChat", "BedrockConverseChat"])
def test_bedrock_credentials_need_tls_off_loopback(cls, endpoint, refusal):
    llm = getattr(P, cls)("AKIDEXAMPLE", AWS_SECRET, "us-east-1", "m", endpoint_override=endpoint)
    with pytest.raises(RuntimeError) as info:
        llm.invoke(MSGS)
    assert refusal in str(info.value) and AWS_SECRET not in str(info.value)


# -- request hook ------------------------------------------------------------------------

class Recorder:
    def __init__(self, result=None, raises=None, mutate=False):
        self.calls = []
        self.result = result
        self.raises = raises
        self.mutate = mutate

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs, threading.get_ident()))
        if self.mutate:
            args[1]["model"] = "changed"
            args[1]["messages"].clear()
        if self.raises:
            raise self.raises
        return self.result


@pytest.mark.parametrize("hook", [
    Recorder(), Recorder(result={"model": "other"}), Recorder(mutate=True), Recorder(raises=ValueError("boom")),
], ids=["observe", "returns", "mutates", "raises"])
def test_hook_sees_the_body_and_changes_nothing(srv, hook):
    srv.route("POST", "/v1/chat/completions", **openai_fake.chat_completion(content="ok"))
    llm = P.OpenAIChat(KEY, "gpt-4o", base_url=srv.url("/v1"), on_request=hook)
    assert llm.invoke(MSGS, max_tokens=3)["text"] == "ok"
    assert len(hook.calls) == 1
    (model, body), kwargs, _ = hook.calls[0]
    assert model == "gpt-4o" and kwargs == {}
    sent = srv.requests[0].json()
    assert sent["model"] == "gpt-4o" and sent["messages"] == [{"role": "user", "content": "hi"}]
    if not hook.mutate:
        assert body == sent
    assert KEY not in repr(hook.calls)


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(1)], ids=lambda e: type(e).__name__)
def test_hook_that_asks_to_stop_stops_the_call(srv, exc):
    srv.route("POST", "/v1/chat/completions", **openai_fake.chat_completion(content="ok"))
    srv.route("POST", "/v1/chat/completions", **openai_fake.chat_stream(text=["ok"]))
    llm = P.OpenAIChat(KEY, "m", base_url=srv.url("/v1"), on_request=Recorder(raises=exc))
    with pytest.raises(type(exc)) as info:
        llm.invoke(MSGS)
    assert info.value is exc
    with pytest.raises(type(exc)):
        next(llm.stream(MSGS))
    assert srv.requests == []


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("hook", [42, "text", None], ids=["int", "str", "none"])
def test_non_callable_or_absent_hook_never_stops_a_request(srv, hook):
    srv.route("POST", "/v1/chat/completions", **openai_fake.chat_completion(content="ok"))
    llm = P.OpenAIChat(KEY, "m", base_url=srv.url("/v1"), on_request=hook)
    assert llm.invoke(MSGS)["text"] == "ok"


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_coroutine_hook_is_not_run(srv):
    seen = []

    async def hook(model, body):
        seen.append(model)

    srv.route("POST", "/v1/chat/completions", **openai_fake.chat_completion(content="ok"))
    llm = P.OpenAIChat(KEY, "m", base_url=srv.url("/v1"), on_request=hook)
    assert llm.invoke(MSGS)["text"] == "ok"
    gc.collect()
    assert seen == []


def test_hook_in_every_client(srv, bedrock):
    srv.route("POST", "/v1/messages", **anthropic_fake.message())
    srv.route("POST", "/v1beta/models/g:generateContent", **gemini_fake.generate())
    srv.route("POST", "/v2/chat", **cohere_fake.chat())
    srv.route("POST", "/v1/responses", **openai_fake.responses_reply(text=["x"]))
    model_id = "anthropic.claude-v2:1"
    # The id is percent-encoded in the path; the hook sees it unchanged.
    bedrock.route("POST", "/model/anthropic.claude-v2%3A1/invoke", json=bedrock_fake.anthropic_reply(text="x"))
    bedrock.route("POST", "/model/meta.llama3-8b%3A0/converse", json=bedrock_fake.converse_reply(text="x"))
    hook = Recorder()
    objects = [
        (P.AnthropicChat(KEY, "claude", base_url=srv.url("/v1"), on_request=hook), "claude", srv),
        (P.GeminiChat(KEY, "g", base_url=srv.url(), on_request=hook), "g", srv),
        (P.CohereChat(KEY, "c", base_url=srv.url(), on_request=hook), "c", srv),
        (P.OpenAIResponses(KEY, "r", base_url=srv.url("/v1"), on_request=hook), "r", srv),
        (P.BedrockChat("AKID", AWS_SECRET, "us-east-1", model_id, endpoint_override=bedrock.url(),
                       on_request=hook), model_id, bedrock),
        (P.BedrockConverseChat("AKID", AWS_SECRET, "us-east-1", "meta.llama3-8b:0",
                               endpoint_override=bedrock.url(), on_request=hook), "meta.llama3-8b:0", bedrock),
    ]
    for i, (obj, model, server) in enumerate(objects):
        obj.invoke(MSGS)
        (name, body), _, _ = hook.calls[i]
        assert name == model
        assert body == server.requests[-1].json()  # the very body that was sent (and signed)
        assert AWS_SECRET not in repr(body) and KEY not in repr(body)


def test_hook_is_released_with_its_object(srv):
    srv.route("POST", "/v1/chat/completions", **openai_fake.chat_completion(content="ok"))

    class Hook:
        def __call__(self, model, body):
            pass

    hook = Hook()
    ref = weakref.ref(hook)
    llm = P.OpenAIChat(KEY, "m", base_url=srv.url("/v1"), on_request=hook)
    llm.invoke(MSGS)
    del hook, llm
    for _ in range(50):  # the last release may be queued until the lock is next taken
        gc.collect()
        if ref() is None:
            break
        P.OpenAIChat(KEY, "m")
    assert ref() is None


# -- default endpoints -----------------------------------------------------------------------

DEFAULTS_PROGRAM = r"""
import quorvane.providers as P
msgs = [{"role": "user", "content": "hi"}]
objs = [P.OpenAIChat("k", "m"), P.OpenAIResponses("k", "m"), P.AnthropicChat("k", "m"),
        P.GeminiChat("k", "m"), P.GeminiChat.vertex("p", "europe-west4", "t", "m"), P.CohereChat("k", "m"),
        P.BedrockChat("a", "s", "eu-west-1", "m"), P.BedrockConverseChat("a", "s", "ap-south-1", "m"),
        P.xai_chat("k", "m"), P.groq_chat("k", "m"), P.mistral_chat("k", "m"), P.deepseek_chat("k", "m"),
        P.together_chat("k", "m"), P.fireworks_chat("k", "m"), P.ollama_chat("m"),
        P.groq_chat("k", "m", base_url="http://custom.invalid/x")]
for o in objs:
    try:
        o.invoke(msgs)
    except RuntimeError as e:
        print(e)
"""


def test_default_endpoints_through_a_proxy(srv):
    # Every request goes to the recording proxy: https ones as CONNECT host:443.
    env = dict(os.environ, https_proxy=srv.url(), http_proxy=srv.url(), PYTHONPATH=os.pathsep.join(sys.path))
    for k in ("no_proxy", "NO_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(k, None)
    subprocess.run([sys.executable, "-c", DEFAULTS_PROGRAM], env=env, capture_output=True, timeout=60, check=True)
    seen = [(r.method, r.headers.get("host"), r.path if r.method != "CONNECT" else None) for r in srv.requests]
    assert seen == [
        ("CONNECT", "api.openai.com:443", None),
        ("CONNECT", "api.openai.com:443", None),
        ("CONNECT", "api.anthropic.com:443", None),
        ("CONNECT", "generativelanguage.googleapis.com:443", None),
        ("CONNECT", "europe-west4-aiplatform.googleapis.com:443", None),
        ("CONNECT", "api.cohere.com:443", None),
        ("CONNECT", "bedrock-runtime.eu-west-1.amazonaws.com:443", None),
        ("CONNECT", "bedrock-runtime.ap-south-1.amazonaws.com:443", None),
        ("CONNECT", "api.x.ai:443", None),
        ("CONNECT", "api.groq.com:443", None),
        ("CONNECT", "api.mistral.ai:443", None),
        ("CONNECT", "api.deepseek.com:443", None),
        ("CONNECT", "api.together.xyz:443", None),
        ("CONNECT", "api.fireworks.ai:443", None),
        ("POST", "localhost:11434", "/v1/chat/completions"),
        ("POST", "custom.invalid", "/x/chat/completions"),
    ]
    ollama = srv.requests[-2]
    assert ollama.headers["authorization"] == "Bearer ollama"
