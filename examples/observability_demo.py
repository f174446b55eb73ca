"""What model calls cost and what a graph run looks like as spans: a
CostTracker priced from the built-in table over calls to an OpenAI-compatible
endpoint, then the console exporter printing a graph run's node spans.

    python examples/observability_demo.py --base-url http://localhost:11434/v1 --model llama3

Without an endpoint (or QUORVANE_DEMO_BASE_URL / QUORVANE_DEMO_MODEL, with
the key in QUORVANE_DEMO_API_KEY) the calls go to a local stand-in server on
127.0.0.1 speaking the OpenAI wire format with canned replies.
"""

import argparse
import os
import sys
import time
from pathlib import Path
from typing import Any

from quorvane import providers, tracing
from quorvane.graph import StateGraph
from quorvane.observability import CostTracker, default_prices


def stand_in() -> tuple[Any, str]:
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
    from fakes import openai_fake

    reply = openai_fake.chat_completion(content="Paris.", usage={"prompt": 1200, "completion": 300})
    srv = openai_fake.FakeServer()
    srv.route("POST", "/v1/chat/completions", **reply)
    return srv, srv.url("/v1")


def cost_demo(base_url: str, model: str, api_key: str) -> None:
    tracker = CostTracker(default_prices())
    llm = providers.OpenAIChat(api_key, model, base_url=base_url, timeout_s=60)
    llm.instrument(tracker)
    for _ in range(3):
        llm.invoke([{"role": "user", "content": "What is the capital of France?"}])
    # The tracker hears about calls through a batching dispatcher (16 ms ticks).
    for _ in range(100):
        if tracker.snapshot()["calls"] == 3:
            break
        time.sleep(0.01)
    print(tracker)
    print(tracker.snapshot())


def spans_demo() -> None:
    tracing.init_stdout("observability-demo")
    g = StateGraph()
    g.add_node("draft", lambda s: {"log": ["drafted"]})
    g.add_node("review", lambda s: {"log": ["reviewed"]})
    g.set_entry("draft")
    g.add_edge("draft", "review")
    print(g.compile().invoke({"log": []}))
    tracing.shutdown()


def main() -> None:
    assert __doc__ is not None
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--base-url", default=os.environ.get("QUORVANE_DEMO_BASE_URL"))
    parser.add_argument("--model", default=os.environ.get("QUORVANE_DEMO_MODEL"))
    args, _ = parser.parse_known_args()  # the tour's other options are not ours
    if args.base_url and args.model:
        cost_demo(args.base_url, args.model, os.environ.get("QUORVANE_DEMO_API_KEY", ""))
    else:
        srv, base_url = stand_in()
        with srv:
            cost_demo(base_url, "gpt-4o-mini", "sk-demo")
    spans_demo()


if __name__ == "__main__":
    main()
