from collections.abc import AsyncIterator, Sequence
from typing import final

from typing_extensions import Self

from quorvane._types import (
    AgentEvent,
    AgentResult,
    BatchError,
    BroadcastEvent,
    ChatModel,
    ChatResponse,
    Checkpointer,
    JsonInput,
    JsonValue,
    Messages,
    MultiplexEvent,
    PlanResult,
    TextReactEvent,
    TextReActResult,
    Tool,
    ToolCallRequest,
    ToolItem,
)

__all__ = [
    "ReactAgent",
    "SupervisorAgent",
    "PlanAndExecuteAgent",
    "AgentEventStream",
    "TextReActAgent",
    "TextReactEventStream",
    "batch_chat",
    "abatch_chat",
    "MultiplexStream",
    "multiplex_chat_streams",
    "amultiplex_chat_streams",
    "tool_dispatch_concurrent",
    "atool_dispatch_concurrent",
    "BroadcastHandle",
    "BroadcastSubscriber",
    "broadcast_chat_stream",
    "abroadcast_chat_stream",
]

@final
class ReactAgent:
    """Tool-calling agent over a chat model and a list of tools."""

    def __new__(
        cls,
        model: ChatModel,
        tools: Sequence[ToolItem],
        system_prompt: str | None = None,
        max_iterations: int = 10,
        checkpointer: Checkpointer | None = None,
    ) -> Self: ...
    # A thread_id needs a checkpointer: the run continues that thread.
    def invoke(self, user: str, thread_id: str | None = None) -> AgentResult: ...
    async def ainvoke(self, user: str, thread_id: str | None = None) -> AgentResult: ...
    def stream(self, user: str, thread_id: str | None = None) -> AgentEventStream: ...
    def astream(self, user: str, thread_id: str | None = None) -> AsyncIterator[AgentEvent]: ...
    def stream_tokens(self, user: str, thread_id: str | None = None) -> AgentEventStream: ...
    def astream_tokens(self, user: str, thread_id: str | None = None) -> AsyncIterator[AgentEvent]: ...
    # Finishes the run a thread's latest checkpoint left unfinished.
    def resume(self, thread_id: str) -> AgentResult: ...
    async def aresume(self, thread_id: str) -> AgentResult: ...

@final
class SupervisorAgent:
    """A supervisor model that delegates to named worker agents."""

    def __new__(
        cls,
        model: ChatModel,
        workers: dict[str, ReactAgent],
        system_prompt: str | None = None,
        max_hops: int = 6,
        checkpointer: Checkpointer | None = None,
    ) -> Self: ...
    def invoke(self, user: str, thread_id: str | None = None) -> AgentResult: ...
    async def ainvoke(self, user: str, thread_id: str | None = None) -> AgentResult: ...
    def resume(self, thread_id: str) -> AgentResult: ...
    async def aresume(self, thread_id: str) -> AgentResult: ...
    def worker_names(self) -> list[str]: ...

@final
class PlanAndExecuteAgent:
    """A planner writes numbered steps; a tool-calling worker carries out each in turn."""

    def __new__(
        cls,
        planner: ChatModel,
        executor: ChatModel | None = None,
        tools: Sequence[Tool] | None = None,
        planner_system: str | None = None,
        executor_system: str | None = None,
        max_steps: int = 7,
        max_iterations_per_step: int = 5,
        checkpointer: Checkpointer | None = None,
    ) -> Self: ...
    def invoke(self, task: str, thread_id: str | None = None) -> PlanResult: ...
    async def ainvoke(self, task: str, thread_id: str | None = None) -> PlanResult: ...
    def resume(self, thread_id: str) -> PlanResult: ...
    async def aresume(self, thread_id: str) -> PlanResult: ...

@final
class AgentEventStream:
    """Iterator over the events of a `ReactAgent` run."""

    def __iter__(self) -> Self: ...
    def __next__(self) -> AgentEvent: ...

@final
class TextReActAgent:
    """ReAct agent for models without native tool calling: the steps are parsed from the reply text."""

    def __new__(
        cls,
        model: ChatModel,
        tools: Sequence[ToolItem],
        system_prompt: str | None = None,
        max_iterations: int = 10,
        auto_format_instructions: bool = True,
        checkpointer: Checkpointer | None = None,
    ) -> Self: ...
    def invoke(self, user: str, thread_id: str | None = None) -> TextReActResult: ...
    async def ainvoke(self, user: str, thread_id: str | None = None) -> TextReActResult: ...
    def stream(self, user: str, thread_id: str | None = None) -> TextReactEventStream: ...
    def astream(self, user: str, thread_id: str | None = None) -> AsyncIterator[TextReactEvent]: ...
    def resume(self, thread_id: str) -> TextReActResult: ...
    async def aresume(self, thread_id: str) -> TextReActResult: ...

@final
class TextReactEventStream:
    """Iterator over the events of a `TextReActAgent` run."""

    def __iter__(self) -> Self: ...
    def __next__(self) -> TextReactEvent: ...

def batch_chat(
    model: ChatModel,
    inputs: Sequence[Messages],
    max_concurrency: int = 8,
    fail_fast: bool = False,
) -> list[ChatResponse | BatchError]: ...
async def abatch_chat(
    model: ChatModel,
    inputs: Sequence[Messages],
    max_concurrency: int = 8,
    fail_fast: bool = False,
) -> list[ChatResponse | BatchError]: ...

@final
class MultiplexStream:
    """Iterator over the merged, labelled events of several chat-model streams."""

    def __iter__(self) -> Self: ...
    def __next__(self) -> MultiplexEvent: ...

def multiplex_chat_streams(
    models: Sequence[tuple[str, ChatModel]], messages: Messages, temperature: float | None = None, max_tokens: int | None = None
) -> MultiplexStream: ...
def amultiplex_chat_streams(
    models: Sequence[tuple[str, ChatModel]], messages: Messages, temperature: float | None = None, max_tokens: int | None = None
) -> AsyncIterator[MultiplexEvent]: ...
def tool_dispatch_concurrent(
    tools: Sequence[ToolItem],
    calls: Sequence[tuple[str, JsonInput] | ToolCallRequest],
    max_concurrency: int = 8,
    fail_fast: bool = False,
) -> list[JsonValue]: ...
async def atool_dispatch_concurrent(
    tools: Sequence[ToolItem],
    calls: Sequence[tuple[str, JsonInput] | ToolCallRequest],
    max_concurrency: int = 8,
    fail_fast: bool = False,
) -> list[JsonValue]: ...

@final
class BroadcastHandle:
    """One chat stream fanned out to subscribers."""

    def subscribe(self) -> BroadcastSubscriber: ...
    def asubscribe(self) -> AsyncIterator[BroadcastEvent]: ...
    def receiver_count(self) -> int: ...

@final
class BroadcastSubscriber:
    """Iterator over one subscriber's copy of a broadcast chat stream."""

    def __iter__(self) -> Self: ...
    def __next__(self) -> BroadcastEvent: ...

def broadcast_chat_stream(
    model: ChatModel, messages: Messages, capacity: int = 64, temperature: float | None = None, max_tokens: int | None = None
) -> BroadcastHandle: ...
async def abroadcast_chat_stream(
    model: ChatModel, messages: Messages, capacity: int = 64, temperature: float | None = None, max_tokens: int | None = None
) -> BroadcastHandle: ...
