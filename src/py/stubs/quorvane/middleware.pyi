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
    """A chat model wrapped with a middleware chain; accepted wherever a chat model is (it has no `invoke` of its own)."""

    def __new__(cls, model: ChatModel, chain: MiddlewareChain) -> Self: ...
    def names(self) -> list[str]: ...

@final
class LoggingMiddleware:
    """Emits trace events before and after each model call."""

    def __new__(cls) -> Self: ...

@final
class MessageWindowMiddleware:
    """Keeps the system messages and the newest `keep_last` others (at least one)."""

    def __new__(cls, keep_last: int) -> Self: ...

@final
class SystemPromptMiddleware:
    """Adds the system prompt when the conversation has no system message."""

    def __new__(cls, prompt: str) -> Self: ...
