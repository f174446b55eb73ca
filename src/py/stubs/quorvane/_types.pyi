# Shared shapes of the package's stubs. This module exists for type checkers
# only: import its names under `if TYPE_CHECKING:`.
from collections.abc import Mapping, Sequence
from typing import Literal, TypeAlias

from typing_extensions import NotRequired, TypedDict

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
from quorvane.mcp import McpTool
from quorvane.middleware import MiddlewareChat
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
    """A message dict as methods read it: other keys are ignored."""

    role: Role
    content: str | list[ContentPart]
    cache: NotRequired[bool]
    tool_call_id: NotRequired[str]
    name: NotRequired[str]

class ChatMessage(TypedDict):
    """A message dict as methods return it: the text of its parts joined."""

    role: Role
    content: str
    cache: NotRequired[Literal[True]]
    tool_call_id: NotRequired[str]

# A conversation argument: message dicts written by hand, or returned by a
# memory or a chat history.
Messages: TypeAlias = list[Message] | list[ChatMessage]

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

class DocumentParam(TypedDict):
    """A document dict as methods read it: metadata values are stored as their str()."""

    content: str
    id: NotRequired[str]
    metadata: NotRequired[Mapping[str, object]]

class Document(TypedDict):
    """A document dict as methods return it."""

    content: str
    id: NotRequired[str]
    score: NotRequired[float]
    metadata: dict[str, str]

# A list of documents as an argument: written by hand, or returned by a
# loader, splitter, store or retriever.
Documents: TypeAlias = list[DocumentParam] | list[Document]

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
# The providers the retrieval classes accept: the embeddings wrappers are refused.
ProviderEmbeddings: TypeAlias = (
    FunctionEmbeddings
    | OpenAIEmbeddings
    | CohereEmbeddings
    | VoyageEmbeddings
    | GeminiEmbeddings
    | BedrockEmbeddings
    | JinaEmbeddings
    | CachedEmbeddings
)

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
# The retrievers the LLM retrievers build on.
BaseRetriever: TypeAlias = (
    VectorRetriever
    | Bm25Index
    | RerankingRetriever
    | HybridRetriever
    | ParentDocumentRetriever
    | MultiQueryRetriever
    | HydeRetriever
)
Reranker: TypeAlias = CohereReranker | VoyageReranker | JinaReranker | EnsembleReranker
