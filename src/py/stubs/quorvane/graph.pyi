from collections.abc import Awaitable, Callable, Iterator
from typing import Final, Literal, final

from typing_extensions import Self, TypeAlias, TypedDict

from quorvane._types import JsonObject, JsonObjectInput, JsonValue

__all__ = ["START", "END", "StateGraph", "CompiledGraph", "GraphStream", "Send"]

START: Final = "__start__"
END: Final = "__end__"

# A node gets the state dict and returns None, a state delta dict, or a dict
# with "__update__", "__goto__" and "__sends__"; a coroutine function works too.
Node: TypeAlias = Callable[[JsonObject], object]
Route: TypeAlias = str | list[str]
Router: TypeAlias = Callable[[JsonObject], Route | Awaitable[Route]]

class GraphStartEvent(TypedDict):
    type: Literal["graph_start"]
    thread_id: str

class NodeStartEvent(TypedDict):
    type: Literal["node_start"]
    node: str
    step: int

class NodeEndEvent(TypedDict):
    type: Literal["node_end"]
    node: str
    step: int
    update: JsonValue

class NodeErrorEvent(TypedDict):
    type: Literal["node_error"]
    node: str
    step: int
    error: str

class InterruptEvent(TypedDict):
    type: Literal["interrupt"]
    node: str
    step: int
    payload: JsonValue

class GraphEndEvent(TypedDict):
    type: Literal["graph_end"]
    thread_id: str
    steps: int

GraphEvent: TypeAlias = (
    GraphStartEvent | NodeStartEvent | NodeEndEvent | NodeErrorEvent | InterruptEvent | GraphEndEvent
)

class PendingInterrupt(TypedDict):
    node: str
    payload: JsonValue

class Checkpoint(TypedDict):
    """One entry of `CompiledGraph.state_history`."""

    thread_id: str
    step: int
    state: JsonObject
    next_nodes: list[str]
    pending_interrupt: PendingInterrupt | None
    ts_ms: int

@final
class StateGraph:
    """Builder of a state graph whose state is always a JSON object (a dict)."""

    def __new__(cls, max_parallel: int = 16, recursion_limit: int = 25) -> Self: ...
    def add_node(self, name: str, func: Node) -> None: ...
    # `from` is a Python keyword: pass it by position.
    def add_edge(self, from_: str, /, to: str) -> None: ...
    def add_conditional_edges(self, from_: str, /, router: Router) -> None: ...
    def add_subgraph(self, name: str, sub: CompiledGraph) -> None: ...
    def set_entry(self, node: str) -> None: ...
    def interrupt_before(self, node: str) -> None: ...
    def interrupt_after(self, node: str) -> None: ...
    def compile(self) -> CompiledGraph: ...
    def to_mermaid(self) -> str: ...
    def to_ascii(self) -> str: ...

@final
class CompiledGraph:
    """A compiled state graph with its own in-memory checkpoints; made by `StateGraph.compile`."""

    def invoke(self, state: JsonObjectInput, thread_id: str | None = None) -> JsonObject: ...
    def resume(self, thread_id: str, update: JsonObjectInput | None = None) -> JsonObject: ...
    def stream(self, state: JsonObjectInput, thread_id: str | None = None) -> GraphStream: ...
    def state_history(self, thread_id: str) -> list[Checkpoint]: ...
    def rewind_to(self, thread_id: str, target_step: int) -> int: ...
    def fork_at(self, thread_id: str, source_step: int, new_thread_id: str) -> int: ...
    def clear_thread(self, thread_id: str) -> None: ...
    def to_mermaid(self) -> str: ...
    def to_ascii(self) -> str: ...

@final
class GraphStream(Iterator[GraphEvent]):
    """Iterator over the events of a graph run."""

    def __iter__(self) -> Self: ...
    def __next__(self) -> GraphEvent: ...

@final
class Send:
    """Fan-out command: run the node `goto` on the state merged with `update`."""

    def __new__(cls, goto: str, update: object) -> Self: ...
