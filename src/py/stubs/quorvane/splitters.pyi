from typing import Self, TypeAlias, final, type_check_only

from quorvane._types import Document, Documents
from quorvane.embeddings import (
    BedrockEmbeddings,
    CohereEmbeddings,
    FunctionEmbeddings,
    GeminiEmbeddings,
    OpenAIEmbeddings,
    VoyageEmbeddings,
)

__all__ = [
    "RecursiveCharacterSplitter",
    "MarkdownHeaderSplitter",
    "SemanticChunker",
    "JsonSplitter",
    "HtmlHeaderSplitter",
    "CodeSplitter",
    "TokenTextSplitter",
]

# The embeddings providers the chunker takes; the wrappers are refused.
_ChunkerEmbeddings: TypeAlias = (
    FunctionEmbeddings | OpenAIEmbeddings | CohereEmbeddings | VoyageEmbeddings | GeminiEmbeddings | BedrockEmbeddings
)

@type_check_only
class _TextSplitter:
    def split_text(self, text: str) -> list[str]: ...

@type_check_only
class _Splitter(_TextSplitter):
    # Chunk documents carry "chunk_index" (and "source_id" when the parent has
    # an id) in their metadata; their id is "{parent id}#{index}".
    def split_documents(self, docs: Documents) -> list[Document]: ...

@final
class RecursiveCharacterSplitter(_Splitter):
    """Splits text at the coarsest separator that keeps chunks under `chunk_size`."""

    def __new__(cls, chunk_size: int = 1000, chunk_overlap: int = 200) -> Self: ...
    # language: python, rust, javascript, typescript, go, java, cpp, ruby, php,
    # markdown or html, in any letter case.
    @staticmethod
    def for_language(language: str, chunk_size: int = 1000, chunk_overlap: int = 200) -> RecursiveCharacterSplitter: ...

@final
class MarkdownHeaderSplitter(_Splitter):
    """One chunk per Markdown heading section, with its heading trail in the metadata."""

    def __new__(cls, max_depth: int = 3, strip_headers: bool = False) -> Self: ...

@final
class SemanticChunker(_Splitter):
    """Splits text where the embeddings of consecutive sentences drift apart."""

    def __new__(
        cls,
        embeddings: _ChunkerEmbeddings,
        buffer_size: int = 1,
        breakpoint_percentile: float = 95.0,
        min_sentences_per_chunk: int = 1,
    ) -> Self: ...
    async def asplit_documents(self, docs: Documents) -> list[Document]: ...
    async def asplit_text(self, text: str) -> list[str]: ...

@final
class JsonSplitter(_TextSplitter):
    """Splits JSON into chunks that each remain valid JSON."""

    def __new__(cls, max_chunk_size: int = 2000) -> Self: ...

@final
class HtmlHeaderSplitter(_Splitter):
    """One chunk per HTML heading section, with its heading trail in the metadata."""

    def __new__(cls, max_depth: int = 3, strip_headers: bool = False) -> Self: ...

@final
class CodeSplitter(_Splitter):
    """Splits source code at definition boundaries of a language."""

    # language as for RecursiveCharacterSplitter.for_language.
    def __new__(cls, language: str, chunk_size: int = 1500, chunk_overlap: int = 0) -> Self: ...

@final
class TokenTextSplitter(_Splitter):
    """Splits text by token count, with overlap."""

    def __new__(cls, chunk_size: int = 512, chunk_overlap: int = 50, model: str = "gpt-4o") -> Self: ...
