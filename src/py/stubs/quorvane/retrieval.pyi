from collections.abc import Mapping, Sequence
from typing import Generic, Self, TypeAlias, TypeVar, final, type_check_only

from typing_extensions import Buffer, NotRequired, TypedDict

from quorvane._types import (
    BaseRetriever,
    ChatModel,
    Document,
    DocumentInput,
    Documents,
    Embeddings,
    IdentifiedDocument,
    JsonValue,
    ProviderEmbeddings,
    QueryRetriever,
    Reranker,
    RetrievedDocument,
    Retriever,
    ScoredDocument,
    SearchHit,
    VectorStore,
)
from quorvane.splitters import HtmlHeaderSplitter, MarkdownHeaderSplitter, RecursiveCharacterSplitter

__all__ = [
    "Bm25Index",
    "MemoryVectorStore",
    "HnswVectorStore",
    "QdrantVectorStore",
    "WeaviateVectorStore",
    "PgVectorStore",
    "ChromaVectorStore",
    "VectorRetriever",
    "CohereReranker",
    "VoyageReranker",
    "JinaReranker",
    "EnsembleReranker",
    "RerankingRetriever",
    "HybridRetriever",
    "EnsembleRetriever",
    "RaceRetriever",
    "ParentDocumentRetriever",
    "MultiVectorRetriever",
    "MemoryDocStore",
    "MultiQueryRetriever",
    "HydeRetriever",
    "MaxMarginalRelevanceRetriever",
    "LlmExtractCompressor",
    "EmbeddingsFilterCompressor",
    "PipelineCompressor",
    "ContextualCompressionRetriever",
    "SelfQueryRetriever",
    "TimeWeightedRetriever",
    "evaluate_retrieval",
    "aevaluate_retrieval",
    "evaluate_generation",
    "aevaluate_generation",
    "retrieve_concurrent",
    "aretrieve_concurrent",
    "rerank_concurrent",
    "arerank_concurrent",
    "mmr_select",
    "embedding_redundant_filter",
    "long_context_reorder",
]

# One embedding per document, in document order (lists at run time).
_Rows: TypeAlias = Sequence[Sequence[float]]
# Rows as above, or a 2-D float buffer such as a NumPy matrix.
_RowsOrMatrix: TypeAlias = Sequence[Sequence[float]] | Buffer
# Search filters match metadata by the str() of each value.
_Filter: TypeAlias = Mapping[str, object]
_Compressor: TypeAlias = LlmExtractCompressor | EmbeddingsFilterCompressor | PipelineCompressor
_ChildSplitter: TypeAlias = RecursiveCharacterSplitter | MarkdownHeaderSplitter | HtmlHeaderSplitter

@type_check_only
class ChromaHit(TypedDict):
    """A hit of a Chroma search: the server always sends the ids.

    "score" (the distance) is missing when the reply has no distances.
    """

    content: str
    id: str
    score: NotRequired[float]
    metadata: dict[str, str]

@type_check_only
class RetrievalError(TypedDict):
    error: str

@type_check_only
class AccessLogEntry(TypedDict):
    id: str
    last_accessed_ms: int

@type_check_only
class MultiVectorItem(TypedDict):
    # A bare str is the parent's content.
    parent: str | DocumentInput
    perspectives: list[str]

@type_check_only
class SelfQueryAttribute(TypedDict):
    name: str
    description: str
    type: str

@type_check_only
class QueryAndFilter(TypedDict):
    query: str
    filter: dict[str, JsonValue]

@type_check_only
class RetrievalCase(TypedDict):
    query: str
    relevant_ids: Sequence[str]

@type_check_only
class QueryScores(TypedDict):
    query: str
    recall: float
    mrr: float
    ndcg: float
    returned_ids: list[str]

@type_check_only
class RetrievalReport(TypedDict):
    k: int
    n_queries: int
    recall_macro: float
    mrr_macro: float
    ndcg_macro: float
    per_query: list[QueryScores]

@type_check_only
class GenerationCase(TypedDict):
    query: str
    answer: str
    contexts: Sequence[str]
    reference_answer: NotRequired[str]

@type_check_only
class GenerationScores(TypedDict):
    query: str
    faithfulness: float
    answer_relevance: float
    # None without a reference answer or with `skip_correctness`.
    correctness: float | None

@type_check_only
class GenerationReport(TypedDict):
    n_cases: int
    faithfulness_macro: float
    answer_relevance_macro: float
    correctness_macro: float | None
    per_case: list[GenerationScores]

@type_check_only
class RerankPair(TypedDict):
    query: str
    candidates: Documents

# A case written as a plain dict of texts and lists of texts passes too.
_PlainCase: TypeAlias = Mapping[str, str | Sequence[str]]

# ---- vector stores

_Hit = TypeVar("_Hit", SearchHit, ChromaHit, RetrievedDocument)

# What every store class offers; `_Hit` is the shape of its search hits.
@type_check_only
class _VectorStore(Generic[_Hit]):
    def add(self, docs: Documents, embeddings: _Rows) -> list[str]: ...
    async def aadd(self, docs: Documents, embeddings: _Rows) -> list[str]: ...
    def similarity_search(
        self, query_embedding: Sequence[float], k: int = 4, filter: _Filter | None = None
    ) -> list[_Hit]: ...
    async def asimilarity_search(
        self, query_embedding: Sequence[float], k: int = 4, filter: _Filter | None = None
    ) -> list[_Hit]: ...
    def delete(self, ids: Sequence[str]) -> None: ...
    async def adelete(self, ids: Sequence[str]) -> None: ...

@final
class MemoryVectorStore(_VectorStore[SearchHit]):
    """Vector store held in memory, searched exactly."""

    def __new__(cls) -> Self: ...
    def __len__(self) -> int: ...

@final
class HnswVectorStore(_VectorStore[SearchHit]):
    """In-process approximate vector store on an HNSW index."""

    def __new__(cls, ef_search: int = 64, ef_construction: int = 200) -> Self: ...
    def __len__(self) -> int: ...

@final
class QdrantVectorStore(_VectorStore[SearchHit]):
    """Vector store in a Qdrant collection, over its REST API."""

    def __new__(
        cls, url: str, collection: str, api_key: str | None = None, vector_name: str | None = None, timeout_s: int = 30
    ) -> Self: ...
    def ensure_collection(self, dim: int, distance: str = "Cosine") -> None: ...
    async def aensure_collection(self, dim: int, distance: str = "Cosine") -> None: ...

@final
class WeaviateVectorStore(_VectorStore[RetrievedDocument]):
    """Vector store in a Weaviate class, over its REST and GraphQL API."""

    # Search filter values that are bools or integers match as such, others
    # by their str().
    # The class name's parameter is called `class`, which Python code can
    # only pass by position.
    def __new__(cls, url: str, class_: str, /, api_key: str | None = None, timeout_s: int = 30) -> Self: ...
    def ensure_class(self) -> None: ...
    async def aensure_class(self) -> None: ...

@final
class PgVectorStore(_VectorStore[SearchHit]):
    """Vector store in a PostgreSQL table with the pgvector extension; made by `connect`."""

    @staticmethod
    def connect(dsn: str, table: str, dim: int) -> PgVectorStore: ...
    @staticmethod
    async def aconnect(dsn: str, table: str, dim: int) -> PgVectorStore: ...

@final
class ChromaVectorStore(_VectorStore[ChromaHit]):
    """Vector store in a Chroma collection, over its HTTP API."""

    # A hit's "score" is Chroma's distance: lower is closer.
    def __new__(
        cls,
        url: str,
        collection: str,
        tenant: str = "default_tenant",
        database: str = "default_database",
        timeout_s: int = 30,
    ) -> Self: ...

@final
class MemoryDocStore:
    """In-memory store of the parent documents of a retriever, by id."""

    def __new__(cls) -> Self: ...
    def __len__(self) -> int: ...

# ---- retrievers

@final
class Bm25Index:
    """In-process BM25 keyword index."""

    def __new__(cls) -> Self: ...
    def __len__(self) -> int: ...
    def add(self, docs: Documents) -> None: ...
    async def aadd(self, docs: Documents) -> None: ...
    def search(self, query: str, k: int) -> list[SearchHit]: ...
    async def asearch(self, query: str, k: int) -> list[SearchHit]: ...

@final
class VectorRetriever:
    """Dense retriever: embeds the query and searches a vector store."""

    def __new__(cls, embeddings: ProviderEmbeddings, store: VectorStore) -> Self: ...
    def retrieve(self, query: str, k: int) -> list[RetrievedDocument]: ...
    async def aretrieve(self, query: str, k: int) -> list[RetrievedDocument]: ...

@final
class RerankingRetriever:
    """Over-fetches from a vector retriever, then reranks down to k."""

    def __new__(cls, base: VectorRetriever, reranker: Reranker, over_fetch_k: int | None = None) -> Self: ...
    def retrieve(self, query: str, k: int) -> list[ScoredDocument]: ...
    async def aretrieve(self, query: str, k: int) -> list[ScoredDocument]: ...

@final
class HybridRetriever:
    """Queries its children concurrently and fuses their rankings by reciprocal rank fusion."""

    # At least two children.
    def __new__(
        cls,
        children: Sequence[VectorRetriever | RerankingRetriever | Bm25Index],
        rrf_k: float = 60.0,
        per_child_k: int | None = None,
    ) -> Self: ...
    def retrieve(self, query: str, k: int) -> list[ScoredDocument]: ...
    async def aretrieve(self, query: str, k: int) -> list[ScoredDocument]: ...

@final
class EnsembleRetriever:
    """Like `HybridRetriever`, with a weight per child."""

    # At least two children; weights, when given, one per child.
    def __new__(
        cls,
        children: Sequence[VectorRetriever | RerankingRetriever | Bm25Index | HybridRetriever],
        weights: Sequence[float] | None = None,
        rrf_k: float = 60.0,
        per_child_k: int | None = None,
    ) -> Self: ...
    def retrieve(self, query: str, k: int) -> list[ScoredDocument]: ...
    async def aretrieve(self, query: str, k: int) -> list[ScoredDocument]: ...

@final
class RaceRetriever:
    """Queries its children at once; the first success wins."""

    def __new__(cls, children: Sequence[Retriever]) -> Self: ...
    def retrieve(self, query: str, k: int) -> list[RetrievedDocument]: ...
    async def aretrieve(self, query: str, k: int) -> list[RetrievedDocument]: ...

@final
class ParentDocumentRetriever:
    """Searches small child chunks and returns their whole parent documents."""

    def __new__(
        cls,
        child_splitter: _ChildSplitter,
        vector_store: VectorStore,
        embeddings: ProviderEmbeddings,
        parent_store: MemoryDocStore,
        child_k_factor: int = 4,
    ) -> Self: ...
    # Returns the ids of the stored parents.
    def index_documents(self, docs: Documents) -> list[str]: ...
    async def aindex_documents(self, docs: Documents) -> list[str]: ...
    def retrieve(self, query: str, k: int = 4) -> list[IdentifiedDocument]: ...
    async def aretrieve(self, query: str, k: int = 4) -> list[IdentifiedDocument]: ...

@final
class MultiVectorRetriever:
    """Indexes caller-written perspectives of each parent and returns the parents they match."""

    def __new__(
        cls,
        vector_store: VectorStore,
        embeddings: Embeddings,
        parent_store: MemoryDocStore,
        child_k_factor: int = 4,
        embed_chunk_size: int = 1024,
        embed_concurrency: int = 4,
    ) -> Self: ...
    # Returns the ids of the stored parents.
    def index(self, items: Sequence[MultiVectorItem]) -> list[str]: ...
    async def aindex(self, items: Sequence[MultiVectorItem]) -> list[str]: ...
    def retrieve(self, query: str, k: int = 4) -> list[IdentifiedDocument]: ...
    async def aretrieve(self, query: str, k: int = 4) -> list[IdentifiedDocument]: ...

@final
class MultiQueryRetriever:
    """A chat model rewrites the query into variations; their results are merged."""

    def __new__(
        cls,
        base: QueryRetriever,
        llm: ChatModel,
        num_variations: int = 4,
        include_original: bool = True,
        system_prompt: str | None = None,
    ) -> Self: ...
    def retrieve(self, query: str, k: int = 4) -> list[RetrievedDocument]: ...
    async def aretrieve(self, query: str, k: int = 4) -> list[RetrievedDocument]: ...
    def generate_queries(self, query: str) -> list[str]: ...
    async def agenerate_queries(self, query: str) -> list[str]: ...

@final
class HydeRetriever:
    """Retrieves with a hypothetical answer that a chat model writes for the query."""

    def __new__(
        cls, base: BaseRetriever, llm: ChatModel, include_original: bool = True, system_prompt: str | None = None
    ) -> Self: ...
    def retrieve(self, query: str, k: int = 4) -> list[RetrievedDocument]: ...
    async def aretrieve(self, query: str, k: int = 4) -> list[RetrievedDocument]: ...
    def generate_hypothetical(self, query: str) -> str: ...
    async def agenerate_hypothetical(self, query: str) -> str: ...

@final
class MaxMarginalRelevanceRetriever:
    """Over-fetches from a base retriever and picks k by maximal marginal relevance."""

    def __new__(cls, base: BaseRetriever, embeddings: Embeddings, fetch_k: int = 20, lambda_mult: float = 0.5) -> Self: ...
    def retrieve(self, query: str, k: int = 4) -> list[RetrievedDocument]: ...
    async def aretrieve(self, query: str, k: int = 4) -> list[RetrievedDocument]: ...

@final
class SelfQueryRetriever:
    """A chat model turns the query into a search text and a metadata filter."""

    def __new__(
        cls,
        embeddings: ProviderEmbeddings,
        store: VectorStore,
        llm: ChatModel,
        document_contents: str,
        attributes: Sequence[SelfQueryAttribute],
        system_prompt: str | None = None,
    ) -> Self: ...
    def retrieve(self, query: str, k: int = 4) -> list[RetrievedDocument]: ...
    async def aretrieve(self, query: str, k: int = 4) -> list[RetrievedDocument]: ...
    def extract_query_and_filter(self, query: str) -> QueryAndFilter: ...
    async def aextract_query_and_filter(self, query: str) -> QueryAndFilter: ...

@final
class TimeWeightedRetriever:
    """Vector retrieval with a bonus for recently accessed documents."""

    def __new__(
        cls, embeddings: ProviderEmbeddings, store: VectorStore, decay_rate: float = 0.01, over_fetch_factor: int = 4
    ) -> Self: ...
    def retrieve(self, query: str, k: int = 4) -> list[ScoredDocument]: ...
    async def aretrieve(self, query: str, k: int = 4) -> list[ScoredDocument]: ...
    def add_documents(self, docs: Documents, embeddings: _Rows) -> list[str]: ...
    async def aadd_documents(self, docs: Documents, embeddings: _Rows) -> list[str]: ...
    def access_log(self) -> list[AccessLogEntry]: ...

# ---- compressors

@final
class LlmExtractCompressor:
    """Compressor: a chat model keeps only the sentences of each document relevant to the query."""

    def __new__(cls, llm: ChatModel, prompt: str | None = None, max_concurrency: int = 8) -> Self: ...

@final
class EmbeddingsFilterCompressor:
    """Compressor: drops documents whose similarity to the query is below a threshold."""

    def __new__(cls, embeddings: ProviderEmbeddings, similarity_threshold: float) -> Self: ...

@final
class PipelineCompressor:
    """Runs compressors in order."""

    def __new__(cls, steps: Sequence[_Compressor]) -> Self: ...

@final
class ContextualCompressionRetriever:
    """Over-fetches from a base retriever and passes the results through a compressor."""

    def __new__(cls, base: QueryRetriever, compressor: _Compressor, over_fetch_factor: int = 2) -> Self: ...
    def retrieve(self, query: str, k: int = 4) -> list[RetrievedDocument]: ...
    async def aretrieve(self, query: str, k: int = 4) -> list[RetrievedDocument]: ...

# ---- rerankers

@type_check_only
class _Reranker:
    def rerank(self, query: str, docs: Documents, top_k: int) -> list[ScoredDocument]: ...
    async def arerank(self, query: str, docs: Documents, top_k: int) -> list[ScoredDocument]: ...

@final
class CohereReranker(_Reranker):
    """Cohere rerank client."""

    def __new__(
        cls, api_key: str, model: str = "rerank-english-v3.0", base_url: str | None = None, timeout_s: int = 60
    ) -> Self: ...

@final
class VoyageReranker(_Reranker):
    """Voyage AI rerank client."""

    def __new__(
        cls,
        api_key: str,
        model: str = "rerank-2",
        base_url: str | None = None,
        timeout_s: int = 60,
        truncation: bool = True,
    ) -> Self: ...

@final
class JinaReranker(_Reranker):
    """Jina AI rerank client."""

    def __new__(
        cls,
        api_key: str,
        model: str = "jina-reranker-v2-base-multilingual",
        base_url: str | None = None,
        timeout_s: int = 60,
    ) -> Self: ...

@final
class EnsembleReranker(_Reranker):
    """Runs several rerankers on the same candidates and fuses their orders."""

    # Weights, when given, one per reranker; 0.0 mutes one.
    def __new__(
        cls,
        children: Sequence[CohereReranker | VoyageReranker | JinaReranker],
        weights: Sequence[float] | None = None,
        rrf_k: float = 60.0,
    ) -> Self: ...

# ---- functions

def evaluate_retrieval(
    retriever: VectorRetriever | RerankingRetriever, dataset: Sequence[RetrievalCase | _PlainCase], k: int = 10, max_concurrency: int = 8
) -> RetrievalReport: ...
async def aevaluate_retrieval(
    retriever: VectorRetriever | RerankingRetriever, dataset: Sequence[RetrievalCase | _PlainCase], k: int = 10, max_concurrency: int = 8
) -> RetrievalReport: ...
def evaluate_generation(
    judge: ChatModel, cases: Sequence[GenerationCase | _PlainCase], max_concurrency: int = 8, skip_correctness: bool = False
) -> GenerationReport: ...
async def aevaluate_generation(
    judge: ChatModel, cases: Sequence[GenerationCase | _PlainCase], max_concurrency: int = 8, skip_correctness: bool = False
) -> GenerationReport: ...

# Entry i holds the documents of queries[i], or its error unless `fail_fast`.
def retrieve_concurrent(
    retriever: Retriever,
    queries: Sequence[str],
    k: int = 10,
    max_concurrency: int = 8,
    fail_fast: bool = False,
) -> list[list[RetrievedDocument] | RetrievalError]: ...
async def aretrieve_concurrent(
    retriever: Retriever,
    queries: Sequence[str],
    k: int = 10,
    max_concurrency: int = 8,
    fail_fast: bool = False,
) -> list[list[RetrievedDocument] | RetrievalError]: ...
def rerank_concurrent(
    reranker: Reranker,
    pairs: Sequence[RerankPair | tuple[str, Documents]],
    top_k: int = 10,
    max_concurrency: int = 8,
    fail_fast: bool = False,
) -> list[list[ScoredDocument] | RetrievalError]: ...
async def arerank_concurrent(
    reranker: Reranker,
    pairs: Sequence[RerankPair | tuple[str, Documents]],
    top_k: int = 10,
    max_concurrency: int = 8,
    fail_fast: bool = False,
) -> list[list[ScoredDocument] | RetrievalError]: ...
def mmr_select(
    query_embedding: Sequence[float],
    candidates: Documents,
    candidate_embeddings: _RowsOrMatrix,
    k: int,
    lambda_mult: float = 0.5,
) -> list[Document]: ...
def embedding_redundant_filter(
    candidates: Documents, embeddings: _RowsOrMatrix, threshold: float = 0.95
) -> list[Document]: ...
def long_context_reorder(docs: Documents) -> list[Document]: ...
