from typing import Self, final, type_check_only

from typing_extensions import TypedDict

from quorvane._types import EmbeddingsProvider
from quorvane.embeddings import FunctionEmbeddings, _ProviderEmbeddings

__all__ = [
    "MemoryCache",
    "SqliteCache",
    "RedisCache",
    "SemanticCache",
    "MemoryEmbeddingCache",
    "SqliteEmbeddingCache",
    "CachedEmbeddings",
]

@type_check_only
class CachedResponse(TypedDict):
    text: str
    model: str

@final
class MemoryCache:
    """In-memory model-response cache."""

    def __new__(cls, max_capacity: int = 10000) -> Self: ...
    def clear(self) -> None: ...

@final
class SqliteCache:
    """Model-response cache in an SQLite database."""

    def __new__(cls, path: str) -> Self: ...
    @staticmethod
    def in_memory() -> SqliteCache: ...
    def clear(self) -> None: ...

@final
class RedisCache:
    """Model-response cache in Redis; made by `connect`."""

    @staticmethod
    def connect(url: str) -> RedisCache: ...
    def with_ttl_seconds(self, ttl_seconds: int) -> RedisCache: ...
    def get(self, key: str) -> CachedResponse | None: ...
    def invalidate(self, key: str) -> None: ...
    def clear(self) -> None: ...

@final
class SemanticCache:
    """Model-response cache looked up by embedding similarity."""

    def __new__(cls, embeddings: FunctionEmbeddings, threshold: float = 0.95, max_entries: int = 10000) -> Self: ...
    def __len__(self) -> int: ...
    def clear(self) -> None: ...

@final
class MemoryEmbeddingCache:
    """In-memory cache of embedding vectors, for `CachedEmbeddings`."""

    def __new__(cls, max_capacity: int = 100000, ttl_s: int | None = None) -> Self: ...
    def clear(self) -> None: ...

@final
class SqliteEmbeddingCache:
    """Cache of embedding vectors in an SQLite database, for `CachedEmbeddings`."""

    def __new__(cls, path: str) -> Self: ...
    @staticmethod
    def in_memory() -> SqliteEmbeddingCache: ...
    def clear(self) -> None: ...

@final
class CachedEmbeddings(_ProviderEmbeddings):
    """Read-through cache around an embeddings provider."""

    # Named after the provider it wraps.
    def __new__(cls, embeddings: EmbeddingsProvider, cache: MemoryEmbeddingCache | SqliteEmbeddingCache) -> Self: ...
