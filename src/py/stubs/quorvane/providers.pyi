from collections.abc import AsyncIterator, Callable, Sequence
from typing import Protocol, final, type_check_only

from typing_extensions import Self, override

from quorvane._types import (
    ChatModel,
    ChatResponse,
    ChatStreamEvent,
    JsonObjectInput,
    JsonValue,
    Messages,
    PriceTable,
    RequestHook,
    VoteSample,
)
from quorvane.cache import MemoryCache, SemanticCache, SqliteCache
from quorvane.evaluators import PiiScrubber
from quorvane.observability import CostTracker

__all__ = [
    "OpenAIChat",
    "OpenAIResponses",
    "AnthropicChat",
    "GeminiChat",
    "BedrockChat",
    "BedrockConverseChat",
    "CohereChat",
    "ChatStream",
    "StructuredChatModel",
    "FallbackChat",
    "RaceChat",
    "TimeoutChat",
    "TokenBudgetChat",
    "PiiScrubbingChat",
    "PromptCachingChat",
    "CostCappedChat",
    "SelfConsistencyChat",
    "with_structured_output",
    "ollama_chat",
    "groq_chat",
    "together_chat",
    "mistral_chat",
    "deepseek_chat",
    "xai_chat",
    "fireworks_chat",
]

@type_check_only
class _JsonSchemaModel(Protocol):
    # A Pydantic model class, or any object with such a method.
    def model_json_schema(self) -> JsonObjectInput: ...

@type_check_only
class _SchemaMethod(Protocol):
    def schema(self) -> JsonObjectInput: ...

@type_check_only
class _ChatModel:
    # What every chat-model class has.
    def invoke(self, messages: Messages, temperature: float | None = None, max_tokens: int | None = None) -> ChatResponse: ...
    async def ainvoke(self, messages: Messages, temperature: float | None = None, max_tokens: int | None = None) -> ChatResponse: ...

@type_check_only
class _Provider(_ChatModel):
    # A provider class streams, and wraps its own model in place.
    def stream(self, messages: Messages, temperature: float | None = None, max_tokens: int | None = None) -> ChatStream: ...
    def astream(self, messages: Messages, temperature: float | None = None, max_tokens: int | None = None) -> AsyncIterator[ChatStreamEvent]: ...
    def with_cache(self, cache: MemoryCache | SqliteCache) -> None: ...
    def with_semantic_cache(self, cache: SemanticCache) -> None: ...
    def with_retry(
        self, max_times: int = 5, min_delay_ms: int = 200, max_delay_ms: int = 30000, factor: float = 2.0, jitter: bool = True
    ) -> None: ...
    def with_rate_limit(self, requests_per_minute: int, burst: int | None = None) -> None: ...
    def instrument(self, tracker: CostTracker) -> None: ...

@type_check_only
class _StructuredProvider(_Provider):
    # A provider whose invoke also takes the service's response format.
    @override
    def invoke(
        self,
        messages: Messages,
        temperature: float | None = None,
        max_tokens: int | None = None,
        response_format: JsonObjectInput | None = None,
    ) -> ChatResponse: ...
    @override
    async def ainvoke(
        self,
        messages: Messages,
        temperature: float | None = None,
        max_tokens: int | None = None,
        response_format: JsonObjectInput | None = None,
    ) -> ChatResponse: ...

@final
class OpenAIChat(_StructuredProvider):
    """OpenAI Chat Completions client (and OpenAI-compatible endpoints)."""

    def __new__(
        cls,
        api_key: str,
        model: str,
        base_url: str | None = None,
        timeout_s: int = 120,
        on_request: RequestHook | None = None,
    ) -> Self: ...

@final
class OpenAIResponses(_ChatModel):
    """OpenAI Responses API client; `invoke` only."""

    def __new__(
        cls,
        api_key: str,
        model: str,
        base_url: str | None = None,
        timeout_s: int = 120,
        instructions: str | None = None,
        previous_response_id: str | None = None,
        on_request: RequestHook | None = None,
    ) -> Self: ...

@final
class AnthropicChat(_StructuredProvider):
    """Anthropic Messages client."""

    def __new__(
        cls,
        api_key: str,
        model: str,
        base_url: str | None = None,
        timeout_s: int = 120,
        max_tokens: int = 4096,
        on_request: RequestHook | None = None,
        thinking_budget: int | None = None,
    ) -> Self: ...

@final
class GeminiChat(_StructuredProvider):
    """Google Gemini client, with an API key or (through `vertex`) on Vertex AI."""

    @staticmethod
    def vertex(
        project: str,
        location: str,
        access_token: str,
        model: str,
        base_url: str | None = None,
        timeout_s: int = 120,
        on_request: RequestHook | None = None,
    ) -> GeminiChat: ...
    def __new__(
        cls,
        api_key: str,
        model: str,
        base_url: str | None = None,
        timeout_s: int = 120,
        on_request: RequestHook | None = None,
    ) -> Self: ...

@final
class BedrockChat(_Provider):
    """AWS Bedrock InvokeModel client for Anthropic models."""

    def __new__(
        cls,
        access_key_id: str,
        secret_access_key: str,
        region: str,
        model_id: str,
        session_token: str | None = None,
        timeout_s: int = 120,
        max_tokens: int = 4096,
        endpoint_override: str | None = None,
        on_request: RequestHook | None = None,
    ) -> Self: ...

@final
class BedrockConverseChat(_ChatModel):
    """AWS Bedrock Converse client; `invoke` only."""

    def __new__(
        cls,
        access_key_id: str,
        secret_access_key: str,
        region: str,
        model_id: str,
        session_token: str | None = None,
        endpoint_override: str | None = None,
        timeout_s: int = 120,
        max_tokens: int = 4096,
        on_request: RequestHook | None = None,
    ) -> Self: ...

@final
class CohereChat(_Provider):
    """Cohere v2 chat client."""

    def __new__(
        cls,
        api_key: str,
        model: str,
        base_url: str | None = None,
        timeout_s: int = 120,
        on_request: RequestHook | None = None,
    ) -> Self: ...

@final
class ChatStream:
    """Iterator over the events of a streamed chat call."""

    def __iter__(self) -> Self: ...
    def __next__(self) -> ChatStreamEvent: ...

@final
class StructuredChatModel(_ChatModel):
    """A chat model bound to a JSON Schema; made by `with_structured_output`."""

    def invoke_structured(
        self, messages: Messages, temperature: float | None = None, max_tokens: int | None = None
    ) -> JsonValue: ...
    async def ainvoke_structured(
        self, messages: Messages, temperature: float | None = None, max_tokens: int | None = None
    ) -> JsonValue: ...

@final
class FallbackChat(_ChatModel):
    """Ordered failover over chat models on transient failures."""

    def __new__(cls, models: Sequence[ChatModel], fall_through_on_all: bool = False) -> Self: ...

@final
class RaceChat(_ChatModel):
    """Sends each call to several chat models at once; the first success wins."""

    def __new__(cls, models: Sequence[ChatModel]) -> Self: ...

@final
class TimeoutChat(_ChatModel):
    """Per-call deadline around a chat model."""

    def __new__(cls, model: ChatModel, timeout_ms: int) -> Self: ...

@final
class TokenBudgetChat(_ChatModel):
    """Per-call token cap on the messages: over budget the call fails, or with `auto_trim` the oldest non-system messages are dropped."""

    def __new__(cls, model: ChatModel, max_tokens: int, auto_trim: bool = False) -> Self: ...

@final
class PiiScrubbingChat(_ChatModel):
    """Scrubs personal data from the user messages (optionally system messages and outputs) before the model sees them."""

    def __new__(
        cls, model: ChatModel, scrubber: PiiScrubber | None = None, scrub_system: bool = False, scrub_outputs: bool = False
    ) -> Self: ...

@final
class PromptCachingChat(_ChatModel):
    """Marks messages as provider prompt-cache breakpoints."""

    def __new__(
        cls,
        model: ChatModel,
        cache_system: bool = True,
        cache_last_user_if_over: int | None = None,
        cache_indices: Sequence[int] | None = None,
    ) -> Self: ...

@final
class CostCappedChat(_ChatModel):
    """Hard cap in US dollars on the cumulative spend of a chat model."""

    def __new__(cls, model: ChatModel, max_usd: float, prices: PriceTable | None = None) -> Self: ...
    def total_usd(self) -> float: ...
    def remaining_usd(self) -> float: ...
    def reset(self) -> None: ...

@final
class SelfConsistencyChat(_ChatModel):
    """Samples a model several times and returns the answer most samples agree on."""

    def __new__(
        cls,
        model: ChatModel,
        samples: int = 5,
        temperature: float = 0.7,
        voter: Callable[[VoteSample], str | None] | None = None,
    ) -> Self: ...

def with_structured_output(
    model: ChatModel, schema: JsonObjectInput | type | _JsonSchemaModel | _SchemaMethod, name: str | None = None, strict: bool = True
) -> StructuredChatModel: ...
def ollama_chat(model: str, base_url: str | None = None, timeout_s: int = 120) -> OpenAIChat: ...
def groq_chat(api_key: str, model: str, base_url: str | None = None, timeout_s: int = 120) -> OpenAIChat: ...
def together_chat(api_key: str, model: str, base_url: str | None = None, timeout_s: int = 120) -> OpenAIChat: ...
def mistral_chat(api_key: str, model: str, base_url: str | None = None, timeout_s: int = 120) -> OpenAIChat: ...
def deepseek_chat(api_key: str, model: str, base_url: str | None = None, timeout_s: int = 120) -> OpenAIChat: ...
def xai_chat(api_key: str, model: str, base_url: str | None = None, timeout_s: int = 120) -> OpenAIChat: ...
def fireworks_chat(api_key: str, model: str, base_url: str | None = None, timeout_s: int = 120) -> OpenAIChat: ...
