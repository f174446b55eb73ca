"""quorvane.middleware: the middleware classes, the chain and MiddlewareChat."""
import pytest

from quorvane import middleware as M
from quorvane import providers as P
from fakes import openai_fake
from fakes.fake_http import FakeServer

PATH = "/v1/chat/completions"


@pytest.fixture
def srv():
    with FakeServer() as s:
        s.route("POST", PATH, **openai_fake.chat_completion(content="ok"))
        yield s


def openai(srv, model="gpt-4o-mini"):
    return P.OpenAIChat("sk-test", model, base_url=srv.url("/v1"))


def sent(srv):
    return [(m["role"], m["content"]) for m in srv.requests[-1].json()["messages"]]


def test_submodule_and_traits():
    assert M.__all__ == ["MiddlewareChain", "MiddlewareChat", "LoggingMiddleware", "MessageWindowMiddleware",
                         "SystemPromptMiddleware"]
    sigs = {"MiddlewareChain": "()", "MiddlewareChat": "(model, chain)", "LoggingMiddleware": "()",
            "SystemPromptMiddleware": "(prompt)", "MessageWindowMiddleware": "(keep_last)"}
    for name, sig in sigs.items():
        cls = getattr(M, name)
        assert cls.__module__ == "quorvane.middleware" and cls.__text_signature__ == sig
    assert M.MiddlewareChat.__doc__.startswith("Wraps any quorvane chat model with a middleware chain.")
    assert M.MiddlewareChain.with_.__text_signature__ == "($self, middleware)"


def test_chain_building():
    chain = M.MiddlewareChain()
    assert repr(chain) == "MiddlewareChain()" and len(chain) == 0
    assert chain.with_(M.LoggingMiddleware()) is chain
    assert chain.with_(M.MessageWindowMiddleware(4)).append(M.LoggingMiddleware()) is None
    assert repr(chain) == "MiddlewareChain(logging, message_window, logging)"
    assert chain.names() == ["logging", "message_window", "logging"] and len(chain) == 3
    for bad in (M.MiddlewareChain(), "logging", object()):
        with pytest.raises(ValueError, match=r"^expected a quorvane middleware instance \(LoggingMiddleware, "
                                             r"MessageWindowMiddleware, SystemPromptMiddleware\)$"):
            chain.with_(bad)
    assert len(chain) == 3


def test_middleware_reprs_and_argument_errors():
    assert repr(M.LoggingMiddleware()) == "LoggingMiddleware()"
    assert repr(M.SystemPromptMiddleware('say "hi"')) == 'SystemPromptMiddleware("say \\"hi\\"")'
    assert repr(M.SystemPromptMiddleware("é" * 100)) == 'SystemPromptMiddleware("' + "é" * 40 + '")'
    assert repr(M.SystemPromptMiddleware("a\nb\x01")) == 'SystemPromptMiddleware("a\\nb\\u{1}")'
    assert repr(M.MessageWindowMiddleware(0)) == "MessageWindowMiddleware(keep_last=0)"
    cases = [
        (lambda: M.MessageWindowMiddleware(-1), OverflowError, ""),
        (lambda: M.MessageWindowMiddleware("3"), TypeError, "argument 'keep_last'"),
        (lambda: M.SystemPromptMiddleware(3), TypeError, "argument 'prompt'"),
        (lambda: M.MiddlewareChat("gpt", "chain"), TypeError, "argument 'chain'"),  # the chain comes first
        (lambda: M.MiddlewareChat("gpt", M.MiddlewareChain()), ValueError, "model must be "),
    ]
    for make, exc, text in cases:
        with pytest.raises(exc) as info:
            make()
        assert str(info.value).startswith(text)


def test_middleware_chat_runs_the_chain_it_was_built_with(srv):
    chain = M.MiddlewareChain().with_(M.SystemPromptMiddleware("be brief")).with_(M.MessageWindowMiddleware(1))
    chat = M.MiddlewareChat(openai(srv), chain)
    assert repr(chat) == "MiddlewareChat(model=gpt-4o-mini)" and chat.names() == ["gpt-4o-mini"]
    assert not hasattr(chat, "invoke")
    chain.append(M.SystemPromptMiddleware("never seen"))
    history = [{"role": "user", "content": "one"}, {"role": "assistant", "content": "two"},
               {"role": "user", "content": "three"}]
    P.RaceChat([chat]).invoke(history)
    assert sent(srv) == [("system", "be brief"), ("user", "three")]
    # A window of 0 keeps one; system messages go first.
    window = M.MiddlewareChat(openai(srv), M.MiddlewareChain().with_(M.MessageWindowMiddleware(0)))
    P.TimeoutChat(window, 10_000).invoke([{"role": "user", "content": "a"}, {"role": "system", "content": "s"},
                                          {"role": "user", "content": "b"}])
    assert sent(srv) == [("system", "s"), ("user", "b")]
    # Logging changes nothing.
    logged = M.MiddlewareChat(window, M.MiddlewareChain().with_(M.LoggingMiddleware()))
    assert repr(logged) == "MiddlewareChat(model=gpt-4o-mini)"
    P.FallbackChat([logged]).invoke([{"role": "user", "content": "x"}])
    assert sent(srv) == [("user", "x")]
