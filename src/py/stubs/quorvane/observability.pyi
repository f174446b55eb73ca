from typing import Self, final, type_check_only

from typing_extensions import TypedDict

from quorvane._types import JsonInput, JsonValue

__all__ = ["CostTracker", "default_prices", "Progress", "ProgressObserver", "ResumeRegistry", "ShutdownSignal"]

@type_check_only
class ModelUsage(TypedDict):
    calls: int
    prompt_tokens: int
    completion_tokens: int
    usd: float

@type_check_only
class CostSnapshot(TypedDict):
    calls: int
    prompt_tokens: int
    completion_tokens: int
    usd: float
    per_model: dict[str, ModelUsage]

@final
class CostTracker:
    """Adds up the calls, tokens and cost in USD of instrumented chat models."""

    # prices: model key -> (input, output) USD per million tokens.
    def __new__(cls, prices: dict[str, tuple[float, float]]) -> Self: ...
    def usd(self) -> float: ...
    def reset(self) -> None: ...
    def snapshot(self) -> CostSnapshot: ...

def default_prices() -> dict[str, tuple[float, float]]: ...

@final
class Progress:
    """Latest-value observable of one JSON value."""

    def __new__(cls, initial: JsonInput) -> Self: ...
    def set(self, value: JsonInput) -> None: ...
    def snapshot(self) -> JsonValue: ...
    def observer(self) -> ProgressObserver: ...
    def observer_count(self) -> int: ...

@final
class ProgressObserver:
    """Reader of a `Progress`; made by `Progress.observer`."""

    def snapshot(self) -> JsonValue: ...
    def wait_changed(self) -> bool: ...

# Returned by `ResumeRegistry.register`; not an attribute of the module.
@final
@type_check_only
class ResumeFuture:
    """Wait for one resume value; returned by `ResumeRegistry.register`."""

    def await_resume(self) -> JsonValue: ...

@final
class ResumeRegistry:
    """Pairs paused work, by thread id, with resume values sent from outside."""

    def __new__(cls) -> Self: ...
    def register(self, thread_id: str) -> ResumeFuture: ...
    def resume(self, thread_id: str, value: JsonInput) -> None: ...
    def cancel(self, thread_id: str) -> bool: ...
    def pending_count(self) -> int: ...
    def pending_ids(self) -> list[str]: ...

@final
class ShutdownSignal:
    """Signal fired once that wakes every waiter."""

    def __new__(cls) -> Self: ...
    def signal(self) -> None: ...
    def wait(self) -> None: ...
    def is_signaled(self) -> bool: ...
