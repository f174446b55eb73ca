from typing import final

from typing_extensions import Self

from quorvane._types import ChatModel, Middleware

__all__ = [
    "MiddlewareChain",
    "MiddlewareChat",
    "LoggingMiddleware",
    "MessageWindowMiddleware",
    "SystemPromptMiddleware",
]

@final
class MiddlewareChain:
    """An ordered list of chat middlewares, run around each model call."""

    def __new__(cls) -> Self: ...
    def __len__(self) -> int: ...
    def with_(self, middleware: Middleware) -> Self: ...
    def append(self, middleware: Middleware) -> None: ...
    def names(self) -> list[str]: ...

@final
class MiddlewareChat:
    """A chat model run through a middleware chain; accepted wherever a chat model is."""

    def __new__(cls, model: ChatModel, chain: MiddlewareChain) -> Self: ...
    def names(self) -> list[str]: ...

@final
class LoggingMiddleware:
    """Traces each model call's messages and reply."""

    def __new__(cls) -> Self: ...

@final
class MessageWindowMiddleware:
    """Sends only the last `keep_last` messages (a system message is kept)."""

    def __new__(cls, keep_last: int) -> Self: ...

@final
class SystemPromptMiddleware:
    """Puts a system prompt in front of every call."""

    def __new__(cls, prompt: str) -> Self: ...
