from typing import Final

from quorvane import (
    agents as agents,
    cache as cache,
    deep_agent as deep_agent,
    embeddings as embeddings,
    evaluators as evaluators,
    graph as graph,
    loaders as loaders,
    mcp as mcp,
    memory as memory,
    middleware as middleware,
    observability as observability,
    parsers as parsers,
    prompts as prompts,
    providers as providers,
    retrieval as retrieval,
    splitters as splitters,
    store as store,
    tokenizers as tokenizers,
    tools as tools,
    tracing as tracing,
)

__all__ = [
    "__version__",
    "sum_as_string",
    "providers",
    "retrieval",
    "splitters",
    "loaders",
    "graph",
    "tools",
    "agents",
    "embeddings",
    "observability",
    "cache",
    "tokenizers",
    "memory",
    "mcp",
    "prompts",
    "parsers",
    "evaluators",
    "tracing",
    "store",
    "middleware",
    "deep_agent",
]

__version__: Final[str]

def sum_as_string(a: int, b: int) -> str:
    """The decimal text of `a + b` for two unsigned 64-bit integers, without overflow."""
