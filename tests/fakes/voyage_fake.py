"""Fake Voyage AI endpoints: /v1/embeddings and /v1/rerank, in the shapes of
the public API reference (bearer key, rows and hits both under "data").

Builders return `Reply` field dicts; as a program it serves the scenarios
below (see openai_fake.serve for the control endpoint).
"""

from __future__ import annotations

import sys

try:
    from . import openai_fake
except ImportError:  # run as a program from this folder
    import openai_fake


def error_reply(status: int = 400, detail: str = "Request to model 'voyage-3' failed.") -> dict:
    return {"status": status, "json": {"detail": detail}}


def embeddings(vectors: list, model: str = "voyage-3") -> dict:
    return {"json": {"object": "list",
                     "data": [{"object": "embedding", "embedding": v, "index": i} for i, v in enumerate(vectors)],
                     "model": model, "usage": {"total_tokens": 4 * len(vectors)}}}


def rerank(hits: list, model: str = "rerank-2") -> dict:
    """`hits`: [[index, relevance_score], ...]."""
    return {"json": {"object": "list",
                     "data": [{"relevance_score": score, "index": i} for i, score in hits],
                     "model": model, "usage": {"total_tokens": 12}}}


SCENARIOS = {
    "error": error_reply,
    "embeddings": embeddings,
    "rerank": rerank,
}


if __name__ == "__main__":
    sys.exit(openai_fake.serve(SCENARIOS, sys.argv[1:]))
