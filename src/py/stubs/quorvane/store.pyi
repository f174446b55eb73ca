from collections.abc import Sequence
from typing import final, type_check_only

from typing_extensions import Self

from quorvane._types import Embeddings, JsonInput, Namespace, SemanticHit, SemanticItem, StoreItem

__all__ = ["InMemoryStore", "SemanticStore", "SqliteStore", "PostgresStore"]

@type_check_only
class _ItemStore:
    """The methods the three key-value stores share, with the same results and orders."""

    def __len__(self) -> int: ...
    def get(self, namespace: Namespace, key: str) -> StoreItem | None: ...
    def pop(self, namespace: Namespace, key: str) -> StoreItem: ...
    def put(self, namespace: Namespace, key: str, value: JsonInput, ttl_ms: int | None = None) -> None: ...
    def delete(self, namespace: Namespace, key: str) -> bool: ...
    def search(
        self,
        namespace_prefix: Namespace,
        query_text: str | None = None,
        matches: Sequence[tuple[str, JsonInput]] | None = None,
        limit: int | None = None,
        offset: int | None = None,
    ) -> list[StoreItem]: ...
    def list_namespaces(self, prefix: Namespace | None = None, limit: int | None = None) -> list[list[str]]: ...

@final
class InMemoryStore(_ItemStore):
    """Namespaced JSON store with expiry, text search and JSON-pointer filters."""

    def __new__(cls) -> Self: ...

@final
class SqliteStore(_ItemStore):
    """The key-value store in one SQLite file, shared by every process that opens it."""

    @staticmethod
    def open(path: str) -> SqliteStore: ...

@final
class PostgresStore(_ItemStore):
    """The key-value store in one PostgreSQL database, shared by every worker that connects."""

    @staticmethod
    def connect(dsn: str) -> PostgresStore: ...

@final
class SemanticStore:
    """A store whose search ranks items by the cosine similarity of their embeddings."""

    def __new__(cls, store: InMemoryStore | SqliteStore | PostgresStore, embedder: Embeddings) -> Self: ...
    def put(
        self, namespace: Namespace, key: str, text: str, value: JsonInput = None, ttl_ms: int | None = None
    ) -> None: ...
    def get(self, namespace: Namespace, key: str) -> SemanticItem | None: ...
    def delete(self, namespace: Namespace, key: str) -> bool: ...
    def search(self, namespace: Namespace, query: str, k: int = 5) -> list[SemanticHit]: ...
