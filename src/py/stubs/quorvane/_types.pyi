# Shared shapes of the package's stubs. This module exists for type checkers
# only: import its names under `if TYPE_CHECKING:`.
#
# Arguments of element types (messages, documents, tools, models) are typed
# Sequence so that a list built from a method's results passes; the module
# itself still takes a list there and refuses a tuple with TypeError.
from collections.abc import Awaitable, Callable, Mapping, Sequence
from typing import Literal, TypeAlias

from typing_extensions import NotRequired, ReadOnly, TypedDict

from quorvane.cache import CachedEmbeddings
from quorvane.embeddings import (
    BedrockEmbeddings,
    CohereEmbeddings,
    FallbackEmbeddings,
    FunctionEmbeddings,
    GeminiEmbeddings,
    JinaEmbeddings,
    OpenAIEmbeddings,
    RaceEmbeddings,
    RateLimitedEmbeddings,
    RetryingEmbeddings,
    TimeoutEmbeddings,
    VoyageEmbeddings,
)
from quorvane.graph import PostgresCheckpointer, SqliteCheckpointer
from quorvane.mcp import McpTool
from quorvane.middleware import LoggingMiddleware, MessageWindowMiddleware, MiddlewareChat, SystemPromptMiddleware
from quorvane.providers import (
    AnthropicChat,
    BedrockChat,
    BedrockConverseChat,
    CohereChat,
    CostCappedChat,
    FallbackChat,
    GeminiChat,
    OpenAIChat,
    OpenAIResponses,
    PiiScrubbingChat,
    PromptCachingChat,
    RaceChat,
    SelfConsistencyChat,
    StructuredChatModel,
    TimeoutChat,
    TokenBudgetChat,
)
from quorvane.retrieval import (
    Bm25Index,
    ChromaVectorStore,
    CohereReranker,
    EnsembleReranker,
    EnsembleRetriever,
    HnswVectorStore,
    HybridRetriever,
    HydeRetriever,
    JinaReranker,
    MemoryVectorStore,
    MultiQueryRetriever,
    MultiVectorRetriever,
    ParentDocumentRetriever,
    PgVectorStore,
    QdrantVectorStore,
    RaceRetriever,
    RerankingRetriever,
    VectorRetriever,
    VoyageReranker,
    WeaviateVectorStore,
)
from quorvane.tools import (
    BraveSearchTool,
    CachedTool,
    CalculatorTool,
    DalleImageTool,
    DuckDuckGoSearchTool,
    FunctionTool,
    GmailSendTool,
    HttpRequestTool,
    ListDirectoryTool,
    PlanningTool,
    PythonReplTool,
    ReadFileTool,
    RetryTool,
    ShellTool,
    SqliteQueryTool,
    SubagentTool,
    TavilyExtractTool,
    TavilySearchTool,
    TimeoutTool,
    TtsAudioTool,
    VirtualFilesystemTool,
    WebFetchTool,
    WebhookTool,
    WhisperTranscribeTool,
    WriteFileTool,
)

# Any JSON value as the module converts it (a Python int, float, str, bool,
# None, list or dict with str keys).
JsonValue: TypeAlias = str | int | float | bool | None | list[JsonValue] | dict[str, JsonValue]
JsonObject: TypeAlias = dict[str, JsonValue]
# What a parameter read as JSON takes: such a value, with read-only containers
# so that a dict[str, int] or a list[str] fits too.
JsonInput: TypeAlias = str | int | float | bool | None | Sequence[JsonInput] | Mapping[str, JsonInput]
JsonObjectInput: TypeAlias = Mapping[str, JsonInput]

Role: TypeAlias = Literal["system", "user", "assistant", "tool"]
FinishReason: TypeAlias = Literal["stop", "length", "toolcalls", "contentfilter", "other"]

class TextPart(TypedDict):
    type: Literal["text"]
    text: str

class ImageData(TypedDict):
    media_type: str
    data: str

class ImagePart(TypedDict):
    type: Literal["image"]
    image: ImageData

class ImageUrl(TypedDict):
    url: str

class ImageUrlPart(TypedDict):
    type: Literal["image_url"]
    image_url: ImageUrl

ContentPart: TypeAlias = TextPart | ImagePart | ImageUrlPart

class Message(TypedDict):
    """A message dict as methods read it: other keys ("tool_calls", "name", ...) are ignored.

    The fields are read-only, so a message dict that a method returned passes too.
    """

    role: ReadOnly[Role]
    content: ReadOnly[str | list[ContentPart]]
    cache: ReadOnly[NotRequired[bool]]

class TextMessageInput(TypedDict):
    """A message dict of one role and its text, as the prompt and token functions read it."""

    role: ReadOnly[Role]
    content: ReadOnly[str]

class ChatMessage(TypedDict):
    """A message dict as memories and chat histories return it: the text of its parts joined.

    "cache" is there (True) only on a prompt-cache breakpoint, "tool_call_id"
    only on a message that has one (a tool result).
    """

    role: Role
    content: str
    cache: NotRequired[Literal[True]]
    tool_call_id: NotRequired[str]

class TextMessage(TypedDict):
    """A message dict of one role and its text."""

    role: Role
    content: str

# One message dict as an argument: written by hand or returned by a method
# (the read-only fields take the returned shapes; those without a "cache" key
# match the text form); plain str -> str dicts pass too.
MessageItem: TypeAlias = Message | TextMessageInput | dict[str, str]
# A conversation argument (a list at run time, not a tuple). One sequence of a
# union of item types, so that a list literal is checked item by item.
Messages: TypeAlias = Sequence[MessageItem]
TextMessageItem: TypeAlias = TextMessageInput | dict[str, str]
TextMessages: TypeAlias = Sequence[TextMessageItem]

# Model name -> (prompt, completion) US dollars per million tokens.
PriceTable: TypeAlias = dict[str, tuple[float, float]]

class Usage(TypedDict):
    prompt: int
    completion: int
    total: int
    cache_creation: int
    cache_read: int

class StreamUsage(TypedDict):
    prompt: int
    completion: int
    total: int

class ChatResponse(TypedDict):
    text: str
    finish_reason: FinishReason
    usage: Usage
    model: str

class DeltaEvent(TypedDict):
    type: Literal["delta"]
    text: str

class ToolCallDeltaEvent(TypedDict):
    """The next piece of the tool call at `index`.

    "id" and "name" are there on the piece that carries them (usually the
    call's first), "arguments_delta" on a piece with more arguments text.
    """

    type: Literal["tool_call_delta"]
    index: int
    id: NotRequired[str]
    name: NotRequired[str]
    arguments_delta: NotRequired[str]

class DoneEvent(TypedDict):
    type: Literal["done"]
    text: str
    finish_reason: FinishReason
    usage: StreamUsage
    model: str

ChatStreamEvent: TypeAlias = DeltaEvent | ToolCallDeltaEvent | DoneEvent

class DocumentInput(TypedDict):
    """A document dict as methods read it: other keys are ignored, metadata values are stored as their str().

    The fields are read-only, so a document or search hit that a method returned passes too.
    """

    content: ReadOnly[str]
    id: ReadOnly[NotRequired[str]]
    metadata: ReadOnly[NotRequired[Mapping[str, object]]]

# Documents as methods return them, one shape per guarantee: a key is
# required where the method always gives it. Metadata values arrive as str.

class Document(TypedDict):
    """A document as the splitters, transformers and document functions return it.

    "id" is there when the document handed in had one (a chunk of a parent
    with id a has the id a#0, a#1, ...); none of them sets a score.
    """

    content: str
    id: NotRequired[str]
    metadata: dict[str, str]

class IdentifiedDocument(TypedDict):
    """A document with its id: as the loaders and the parent stores return it."""

    content: str
    id: str
    metadata: dict[str, str]

class SearchHit(TypedDict):
    """A hit of a search that always gives both: the in-process and PostgreSQL
    and Qdrant vector stores, and the BM25 index."""

    content: str
    id: str
    score: float
    metadata: dict[str, str]

class ScoredDocument(TypedDict):
    """A document with the score a reranker or a rank fusion gave it.

    "id" is there when the document handed in (or the store it came from) had one.
    """

    content: str
    id: NotRequired[str]
    score: float
    metadata: dict[str, str]

class RetrievedDocument(TypedDict):
    """A document as a retriever returns it: what its vector store or base retriever gave.

    "id" and "score" are always there over the in-process, PostgreSQL and
    Qdrant stores and the BM25 index; a Chroma hit has no score when the server
    sends no distance, and a Weaviate hit has neither without the id or the
    distance in its reply.
    """

    content: str
    id: NotRequired[str]
    score: NotRequired[float]
    metadata: dict[str, str]

# One document as an argument; plain str -> str dicts pass too.
DocumentItem: TypeAlias = DocumentInput | dict[str, str]
# A list of documents as an argument (a list at run time, not a tuple).
Documents: TypeAlias = Sequence[DocumentItem]

# The classes a parameter that takes a chat model accepts (no duck typing).
ChatModel: TypeAlias = (
    OpenAIChat
    | OpenAIResponses
    | AnthropicChat
    | GeminiChat
    | BedrockChat
    | BedrockConverseChat
    | CohereChat
    | StructuredChatModel
    | FallbackChat
    | RaceChat
    | TimeoutChat
    | TokenBudgetChat
    | PiiScrubbingChat
    | PromptCachingChat
    | CostCappedChat
    | SelfConsistencyChat
    | MiddlewareChat
)

# The classes a parameter that takes an embeddings provider accepts.
Embeddings: TypeAlias = (
    OpenAIEmbeddings
    | CohereEmbeddings
    | VoyageEmbeddings
    | GeminiEmbeddings
    | BedrockEmbeddings
    | JinaEmbeddings
    | FunctionEmbeddings
    | FallbackEmbeddings
    | RaceEmbeddings
    | TimeoutEmbeddings
    | RetryingEmbeddings
    | RateLimitedEmbeddings
    | CachedEmbeddings
)
# The embeddings providers themselves, without any wrapper.
EmbeddingsProvider: TypeAlias = (
    FunctionEmbeddings
    | OpenAIEmbeddings
    | CohereEmbeddings
    | VoyageEmbeddings
    | GeminiEmbeddings
    | BedrockEmbeddings
    | JinaEmbeddings
)
# The providers the retrieval classes accept: of the wrappers, only the cache's.
ProviderEmbeddings: TypeAlias = EmbeddingsProvider | CachedEmbeddings

# The module's own tool classes, as one tool argument takes them.
Tool: TypeAlias = (
    FunctionTool
    | BraveSearchTool
    | TavilySearchTool
    | TavilyExtractTool
    | DuckDuckGoSearchTool
    | CalculatorTool
    | HttpRequestTool
    | ReadFileTool
    | WriteFileTool
    | ListDirectoryTool
    | ShellTool
    | SqliteQueryTool
    | WhisperTranscribeTool
    | DalleImageTool
    | TtsAudioTool
    | CachedTool
    | PythonReplTool
    | GmailSendTool
    | WebFetchTool
    | TimeoutTool
    | RetryTool
    | WebhookTool
    | PlanningTool
    | VirtualFilesystemTool
    | SubagentTool
)
# An item of a list of tools: those, or a tool of an MCP server.
ToolItem: TypeAlias = Tool | McpTool

VectorStore: TypeAlias = (
    MemoryVectorStore | HnswVectorStore | QdrantVectorStore | PgVectorStore | ChromaVectorStore | WeaviateVectorStore
)
# The retrievers a parameter that takes a retriever accepts.
Retriever: TypeAlias = (
    VectorRetriever
    | Bm25Index
    | RerankingRetriever
    | HybridRetriever
    | EnsembleRetriever
    | ParentDocumentRetriever
    | MultiVectorRetriever
    | RaceRetriever
)
# The retrievers the multi-query retriever and contextual compression build on.
QueryRetriever: TypeAlias = (
    VectorRetriever | Bm25Index | RerankingRetriever | HybridRetriever | ParentDocumentRetriever | MultiQueryRetriever
)
# The retrievers the HyDE and MMR retrievers build on: those and HyDE itself.
BaseRetriever: TypeAlias = QueryRetriever | HydeRetriever
Reranker: TypeAlias = CohereReranker | VoyageReranker | JinaReranker | EnsembleReranker

# graph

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
    # What the node returned as a state delta; {} for a node that returned None.
    update: JsonObject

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

# A durable store of checkpoints, for a graph or an agent; None keeps them in
# memory.
Checkpointer: TypeAlias = SqliteCheckpointer | PostgresCheckpointer

class Checkpoint(TypedDict):
    """One entry of `CompiledGraph.state_history`."""

    thread_id: str
    step: int
    state: JsonObject
    next_nodes: list[str]
    pending_interrupt: PendingInterrupt | None
    ts_ms: int

# agents

class AgentToolCall(TypedDict):
    id: str
    name: str
    # The call's arguments as compact JSON text.
    arguments: str

class AgentMessage(TypedDict):
    """A message of an agent's conversation.

    "tool_calls" is there on an assistant message that calls tools,
    "tool_call_id" on a tool message (the call it answers).
    """

    role: Literal["system", "user", "assistant", "tool"]
    content: str
    tool_calls: NotRequired[list[AgentToolCall]]
    tool_call_id: NotRequired[str]

class AgentResult(TypedDict):
    iterations: int
    messages: list[AgentMessage]

class IterationStartEvent(TypedDict):
    type: Literal["iteration_start"]
    iteration: int

class TokenDeltaEvent(TypedDict):
    type: Literal["token_delta"]
    text: str

class LlmMessageEvent(TypedDict):
    type: Literal["llm_message"]
    message: AgentMessage

class ToolCallStartEvent(TypedDict):
    type: Literal["tool_call_start"]
    call_id: str
    name: str
    # Compact JSON text.
    arguments: str

class ToolCallResultEvent(TypedDict):
    type: Literal["tool_call_result"]
    call_id: str
    name: str
    result: str
    is_error: bool
    duration_ms: int

class FinalEvent(TypedDict):
    type: Literal["final"]
    iterations: int
    messages: list[AgentMessage]

class MaxIterationsReachedEvent(TypedDict):
    type: Literal["max_iterations_reached"]
    iterations: int
    messages: list[AgentMessage]

AgentEvent: TypeAlias = (
    IterationStartEvent
    | TokenDeltaEvent
    | LlmMessageEvent
    | ToolCallStartEvent
    | ToolCallResultEvent
    | FinalEvent
    | MaxIterationsReachedEvent
)

class PlanStep(TypedDict):
    step: str
    output: str

class PlanResult(TypedDict):
    plan: list[str]
    steps: list[PlanStep]
    final_answer: str

class TextReActActionEntry(TypedDict):
    kind: Literal["action"]
    raw_response: str
    thought: str | None
    tool: str
    input: JsonValue
    observation: str
    is_error: bool

class TextReActFinalEntry(TypedDict):
    kind: Literal["final"]
    raw_response: str
    thought: str | None
    answer: str

class TextReActParseErrorEntry(TypedDict):
    kind: Literal["parse_error"]
    raw_response: str
    error: str

TextReActTraceEntry: TypeAlias = TextReActActionEntry | TextReActFinalEntry | TextReActParseErrorEntry

class TextReActResult(TypedDict):
    final_answer: str | None
    iterations: int
    stopped_reason: Literal["final_answer", "max_iterations", "parse_error", "tool_not_found"]
    trace: list[TextReActTraceEntry]

class TextIterationStartEvent(TypedDict):
    type: Literal["iteration_start"]
    iteration: int

class TextLlmResponseEvent(TypedDict):
    type: Literal["llm_response"]
    iteration: int
    text: str

class TextParsedActionEvent(TypedDict):
    type: Literal["parsed_action"]
    iteration: int
    thought: str | None
    tool: str
    input: JsonValue

class TextParsedFinalEvent(TypedDict):
    type: Literal["parsed_final"]
    iteration: int
    thought: str | None
    answer: str

class TextParseErrorEvent(TypedDict):
    type: Literal["parse_error"]
    iteration: int
    error: str
    raw_response: str

class TextToolStartEvent(TypedDict):
    type: Literal["tool_start"]
    iteration: int
    tool: str
    input: JsonValue

class TextToolResultEvent(TypedDict):
    type: Literal["tool_result"]
    iteration: int
    tool: str
    observation: str
    is_error: bool
    duration_ms: int

class TextToolNotFoundEvent(TypedDict):
    type: Literal["tool_not_found"]
    iteration: int
    tool: str
    available: list[str]

class TextFinalEvent(TypedDict):
    type: Literal["final"]
    answer: str
    iterations: int

class TextMaxIterationsEvent(TypedDict):
    type: Literal["max_iterations"]
    iterations: int

TextReactEvent: TypeAlias = (
    TextIterationStartEvent
    | TextLlmResponseEvent
    | TextParsedActionEvent
    | TextParsedFinalEvent
    | TextParseErrorEvent
    | TextToolStartEvent
    | TextToolResultEvent
    | TextToolNotFoundEvent
    | TextFinalEvent
    | TextMaxIterationsEvent
)

class BatchError(TypedDict):
    """The place of a failed conversation or tool call when `fail_fast` is off."""

    error: str

class ToolCallRequest(TypedDict):
    name: str
    args: NotRequired[JsonInput]

class BroadcastDeltaEvent(TypedDict):
    type: Literal["delta"]
    text: str

class BroadcastToolCallDeltaEvent(TypedDict):
    type: Literal["tool_call_delta"]
    index: int
    id: str | None
    name: str | None
    arguments_delta: str | None

class BroadcastDoneEvent(TypedDict):
    type: Literal["done"]
    text: str
    finish_reason: FinishReason
    model: str

class BroadcastErrorEvent(TypedDict):
    type: Literal["error"]
    error: str

class BroadcastLaggedEvent(TypedDict):
    type: Literal["lagged"]
    skipped: int

BroadcastEvent: TypeAlias = (
    BroadcastDeltaEvent | BroadcastToolCallDeltaEvent | BroadcastDoneEvent | BroadcastErrorEvent | BroadcastLaggedEvent
)

class MultiplexDeltaEvent(TypedDict):
    model_label: str
    type: Literal["delta"]
    text: str

class MultiplexToolCallDeltaEvent(TypedDict):
    model_label: str
    type: Literal["tool_call_delta"]
    index: int
    id: str | None
    name: str | None
    arguments_delta: str | None

class MultiplexDoneEvent(TypedDict):
    model_label: str
    type: Literal["done"]
    text: str
    finish_reason: FinishReason
    model: str

class MultiplexErrorEvent(TypedDict):
    type: Literal["error"]
    model_label: str
    error: str

MultiplexEvent: TypeAlias = MultiplexDeltaEvent | MultiplexToolCallDeltaEvent | MultiplexDoneEvent | MultiplexErrorEvent

# memory

class RecalledMessage(TypedDict):
    message: ChatMessage
    score: float

# providers

# Called with the model name and the finished request body before each request;
# its result is ignored and an exception it raises is only traced.
RequestHook = Callable[[str, JsonObject], object]

class VoteSampleUsage(TypedDict):
    prompt: int
    completion: int
    total: int

class VoteSample(TypedDict):
    """What a `SelfConsistencyChat` voter is called with, once per sample."""

    text: str
    model: str
    usage: VoteSampleUsage

# store

# A namespace: its labels as a tuple or list of strings, or one string.
Namespace: TypeAlias = tuple[str, ...] | list[str] | str

class StoreItem(TypedDict):
    namespace: list[str]
    key: str
    value: JsonValue
    expires_at_ms: int | None
    created_at_ms: int
    updated_at_ms: int

class SemanticItem(TypedDict):
    text: str
    value: JsonValue

class SemanticHit(TypedDict):
    namespace: list[str]
    key: str
    text: str
    value: JsonValue
    score: float
    created_at_ms: int
    updated_at_ms: int

# tools

class PlanItem(TypedDict):
    content: str
    created_at_ms: int
    id: int
    status: Literal["pending", "in_progress", "done", "cancelled"]
    updated_at_ms: int

# middleware

Middleware: TypeAlias = LoggingMiddleware | MessageWindowMiddleware | SystemPromptMiddleware
