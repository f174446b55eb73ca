"""LLM-assisted retrieval, offline: a chat model rephrases a question for a
multi-query search over a Bm25Index, and evaluate_retrieval scores a dense
retriever on three labelled queries.

    python examples/llm_retrieval_demo.py

The chat model is the test suite's local stand-in OpenAI server on 127.0.0.1
(canned rephrasings), so nothing goes over the network; pass --base-url and
--model to use an OpenAI-compatible endpoint of your own (the key comes from
QUORVANE_DEMO_API_KEY).
"""

import argparse
import os
import sys
from pathlib import Path
from typing import Any

from quorvane import embeddings, providers, retrieval

DOCS = [
    {"id": "pump-reset", "content": "To reset the pump, hold the power button for ten seconds."},
    {"id": "pump-noise", "content": "A grinding noise means the impeller needs cleaning."},
    {"id": "valve-size", "content": "Valves come in 15 mm, 22 mm and 28 mm sizes."},
    {"id": "warranty", "content": "The warranty covers parts and labour for two years."},
]


def stand_in() -> tuple[Any, str]:
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
    from fakes import openai_fake

    srv = openai_fake.FakeServer()
    srv.route("POST", "/v1/chat/completions", **openai_fake.chat_completion(
        content="1. restart the pump\n2. power cycle the pump\n3. reboot pump button"))
    return srv, srv.url("/v1")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--base-url")
    parser.add_argument("--model", default="gpt-4o-mini")
    args, _ = parser.parse_known_args()  # the tour's other options are not ours
    srv = None
    base_url = args.base_url
    if not base_url:
        srv, base_url = stand_in()
    try:
        llm = providers.OpenAIChat(os.environ.get("QUORVANE_DEMO_API_KEY", "sk-local"), args.model, base_url=base_url)

        index = retrieval.Bm25Index()
        index.add(DOCS)
        mq = retrieval.MultiQueryRetriever(index, llm, num_variations=3)
        question = "my pump is stuck, how do I restart it?"
        print(f"phrasings for {question!r}: {mq.generate_queries(question)}")
        for d in mq.retrieve(question, k=3):
            print(f"  {d.get('score', 0.0):.3f} {d.get('id')}: {d['content']}")

        vocabulary = ["pump", "reset", "noise", "valve", "warranty", "sizes"]
        emb = embeddings.FunctionEmbeddings(
            lambda texts: [[float(w in t.lower()) for w in vocabulary] for t in texts], len(vocabulary))
        store = retrieval.MemoryVectorStore()
        store.add(DOCS, embeddings.embed_documents_concurrent(emb, [d["content"] for d in DOCS]))
        dense = retrieval.VectorRetriever(emb, store)
        dataset = [
            {"query": "how to reset the pump", "relevant_ids": ["pump-reset"]},
            {"query": "pump noise", "relevant_ids": ["pump-noise"]},
            {"query": "valve sizes and warranty", "relevant_ids": ["valve-size", "warranty"]},
        ]
        report = retrieval.evaluate_retrieval(dense, dataset, k=2)
        print(f"evaluate_retrieval k={report['k']}: recall {report['recall_macro']:.3f}, "
              f"MRR {report['mrr_macro']:.3f}, nDCG {report['ndcg_macro']:.3f}")
        for q in report["per_query"]:
            print(f"  {q['query']!r}: recall {q['recall']:.2f} returned {q['returned_ids']}")
    finally:
        if srv is not None:
            srv.close()


if __name__ == "__main__":
    main()
