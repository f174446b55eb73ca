"""Fake Jina AI endpoints: /v1/embeddings and /v1/rerank, in the shapes of
the public API reference (bearer key, rows under "data", hits under
"results").

Builders return `Reply` field dicts; as a program it serves the scenarios
below (see openai_fake.serve for the control endpoint).
"""

from __future__ import annotations

import sys

try:
    from . import openai_fake
except ImportError:  # run as a program from this folder
    import openai_fake


def error_reply(status: int = 401, detail: str = "Unauthorized: invalid API key") -> dict:
    return {"status": status, "json": {"detail": detail}}


def embeddings(vectors: list, model: str = "jina-embeddings-v3") -> dict:
    return {"json": {"model": model, "object": "list",
                     "usage": {"total_tokens": 4 * len(vectors), "prompt_tokens": 4 * len(vectors)},
                     "data": [{"object": "embedding", "index": i, "embedding": v} for i, v in enumerate(vectors)]}}


def rerank(hits: list, model: str = "jina-reranker-v2-base-multilingual") -> dict:
    """`hits`: [[index, relevance_score], ...]."""
    return {"json": {"model": model, "usage": {"total_tokens": 12},
                     "results": [{"index": i, "relevance_score": score} for i, score in hits]}}


SCENARIOS = {
    "error": error_reply,
    "embeddings": embeddings,
    "rerank": rerank,
}


if __name__ == "__main__":
    sys.exit(openai_fake.serve(SCENARIOS, sys.argv[1:]))
