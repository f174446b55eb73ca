from collections.abc import Callable, Sequence
from typing import Literal, final, type_check_only

from typing_extensions import Self

from quorvane._types import Embeddings

__all__ = [
    "FunctionEmbeddings",
    "OpenAIEmbeddings",
    "CohereEmbeddings",
    "VoyageEmbeddings",
    "GeminiEmbeddings",
    "BedrockEmbeddings",
    "JinaEmbeddings",
    "FallbackEmbeddings",
    "RaceEmbeddings",
    "TimeoutEmbeddings",
    "RetryingEmbeddings",
    "RateLimitedEmbeddings",
    "tei_embeddings",
    "together_embeddings",
    "embed_documents_concurrent",
    "aembed_documents_concurrent",
]

@type_check_only
class _Embeddings:
    # What every embeddings class has.
    def embed_query(self, text: str) -> list[float]: ...
    async def aembed_query(self, text: str) -> list[float]: ...
    @property
    def dimensions(self) -> int: ...

@type_check_only
class _BatchEmbeddings(_Embeddings):
    def embed_documents(self, texts: Sequence[str]) -> list[list[float]]: ...
    async def aembed_documents(self, texts: Sequence[str]) -> list[list[float]]: ...

@type_check_only
class _ProviderEmbeddings(_BatchEmbeddings):
    # A service client, named after its model, or a wrapper of one.
    @property
    def name(self) -> str: ...

@final
class FunctionEmbeddings(_Embeddings):
    """Embeddings provider backed by a Python callable: a list of texts in, one list of floats per text out."""

    def __new__(
        cls,
        func: Callable[[list[str]], list[list[float]]],
        dimensions: int,
        name: str = "custom",
    ) -> Self: ...
    @property
    def name(self) -> str: ...

@final
class OpenAIEmbeddings(_ProviderEmbeddings):
    """OpenAI embeddings client (and OpenAI-compatible endpoints)."""

    def __new__(
        cls,
        api_key: str,
        model: str,
        dimensions: int,
        base_url: str | None = None,
        timeout_s: int = 120,
        override_dimensions: int | None = None,
    ) -> Self: ...
    async def aembed_query(self, text: str) -> list[float]: ...

@final
class CohereEmbeddings(_ProviderEmbeddings):
    """Cohere embeddings client."""

    def __new__(
        cls,
        api_key: str,
        model: str,
        dimensions: int,
        base_url: str | None = None,
        timeout_s: int = 120,
        input_type_document: str | None = None,
        input_type_query: str | None = None,
    ) -> Self: ...
    async def aembed_query(self, text: str) -> list[float]: ...

@final
class VoyageEmbeddings(_ProviderEmbeddings):
    """Voyage AI embeddings client."""

    def __new__(
        cls,
        api_key: str,
        model: str,
        dimensions: int,
        base_url: str | None = None,
        timeout_s: int = 120,
        input_type_document: str | None = ...,
        input_type_query: str | None = ...,
    ) -> Self: ...
    async def aembed_query(self, text: str) -> list[float]: ...

@final
class GeminiEmbeddings(_ProviderEmbeddings):
    """Google Gemini batch embeddings client."""

    def __new__(
        cls,
        api_key: str,
        model: str,
        dimensions: int,
        base_url: str | None = None,
        timeout_s: int = 120,
        task_type_document: str | None = ...,
        task_type_query: str | None = ...,
        output_dimensionality: int | None = None,
    ) -> Self: ...
    async def aembed_query(self, text: str) -> list[float]: ...

@final
class BedrockEmbeddings(_ProviderEmbeddings):
    """AWS Bedrock embeddings for the Titan and Cohere model families."""

    def __new__(
        cls,
        access_key_id: str,
        secret_access_key: str,
        region: str,
        model_id: str,
        dimensions: int,
        session_token: str | None = None,
        timeout_s: int = 120,
        endpoint_override: str | None = None,
        format: Literal["titan", "cohere"] | None = None,
        max_concurrency: int = 8,
        normalize: bool = True,
        cohere_input_type_document: str | None = None,
        cohere_input_type_query: str | None = None,
    ) -> Self: ...
    async def aembed_query(self, text: str) -> list[float]: ...

@final
class JinaEmbeddings(_ProviderEmbeddings):
    """Jina AI embeddings client."""

    def __new__(
        cls,
        api_key: str,
        model: str,
        dimensions: int,
        base_url: str | None = None,
        timeout_s: int = 120,
        task_document: str | None = ...,
        task_query: str | None = ...,
        output_dimensions: int | None = None,
    ) -> Self: ...
    async def aembed_query(self, text: str) -> list[float]: ...

@final
class FallbackEmbeddings(_BatchEmbeddings):
    """Ordered failover over embeddings providers of one dimension."""

    def __new__(cls, providers: Sequence[Embeddings], fall_through_on_all: bool = False) -> Self: ...
    async def aembed_query(self, text: str) -> list[float]: ...

@final
class RaceEmbeddings(_BatchEmbeddings):
    """Sends each request to several embeddings providers at once; the first success wins."""

    def __new__(cls, providers: Sequence[Embeddings]) -> Self: ...
    async def aembed_query(self, text: str) -> list[float]: ...

@final
class TimeoutEmbeddings(_BatchEmbeddings):
    """Per-call deadline around an embeddings provider."""

    def __new__(cls, inner: Embeddings, timeout_ms: int) -> Self: ...
    async def aembed_query(self, text: str) -> list[float]: ...

@final
class RetryingEmbeddings(_BatchEmbeddings):
    """Retry with exponential backoff around an embeddings provider on transient errors."""

    def __new__(
        cls,
        inner: Embeddings,
        max_retries: int = 5,
        min_delay_ms: int = 200,
        max_delay_ms: int = 30000,
        factor: float = 2.0,
        jitter: bool = True,
    ) -> Self: ...
    async def aembed_query(self, text: str) -> list[float]: ...

@final
class RateLimitedEmbeddings(_BatchEmbeddings):
    """Token-bucket rate limit around an embeddings provider."""

    def __new__(cls, inner: Embeddings, requests_per_minute: int, burst: int | None = None) -> Self: ...
    async def aembed_query(self, text: str) -> list[float]: ...

def tei_embeddings(
    base_url: str, dimensions: int, model: str = "tei", api_key: str = "", timeout_s: int = 120
) -> OpenAIEmbeddings: ...
def together_embeddings(
    api_key: str, model: str, dimensions: int, base_url: str | None = None, timeout_s: int = 120
) -> OpenAIEmbeddings: ...
def embed_documents_concurrent(
    embedder: Embeddings, texts: Sequence[str], chunk_size: int = 1024, max_concurrency: int = 4
) -> list[list[float]]: ...
async def aembed_documents_concurrent(
    embedder: Embeddings, texts: Sequence[str], chunk_size: int = 1024, max_concurrency: int = 4
) -> list[list[float]]: ...
