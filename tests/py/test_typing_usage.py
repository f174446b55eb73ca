"""A program of typical uses of every submodule runs against the built module
and type-checks under mypy --strict and basedpyright strict; misuses of the
same results and arguments are still reported by both."""
import re
import subprocess
import sys

import pytest

from bounded import sanitizer_env
from fakes import openai_fake
from fakes.fake_http import FakeServer, Reply
from test_stubs import HERE, MODULE_DIR, ROOT, TIMEOUT, basedpyright_errors, mypy_strict, reported_misuses

PROGRAM = HERE / "typecheck" / "typical_uses.py"
MCP_SERVER = ROOT / "tests" / "fakes" / "mcp_stdio_fake.py"
ADD_CALL = {"id": "call_1", "name": "add", "arguments": '{"a": 2, "b": 3}'}


def chat_reply(req):
    # A model that calls the add tool when asked to, then answers with the result.
    body = req.json()
    last = body["messages"][-1]
    wants_tool = bool(body.get("tools")) and last["role"] == "user" and "add tool" in str(last["content"])
    if last["role"] == "tool":
        text = f"The sum is {last['content']}."
    else:
        text = "Hello there."
    if body.get("stream"):
        if wants_tool:
            call = dict(ADD_CALL, arguments=[ADD_CALL["arguments"]])
            return Reply(**openai_fake.chat_stream(tool_calls=[call], finish_reason="tool_calls"))
        return Reply(**openai_fake.chat_stream(text=["Hello", " there."]))
    if wants_tool:
        return Reply(**openai_fake.chat_completion(tool_calls=[ADD_CALL], finish_reason="tool_calls"))
    return Reply(**openai_fake.chat_completion(content=text, usage={"prompt": 5, "completion": 3}))


@pytest.fixture
def model_url():
    with FakeServer() as srv:
        srv.route("POST", "/v1/chat/completions", handler=chat_reply)
        yield srv.url("/v1")


def test_the_program_runs(model_url, tmp_path):
    proc = subprocess.run([sys.executable, str(PROGRAM), model_url, str(MCP_SERVER)], cwd=tmp_path,
                          env={"PYTHONPATH": str(MODULE_DIR), "PATH": "/usr/bin:/bin", **sanitizer_env()},
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.strip().endswith("typical uses: ok")


def test_the_program_is_long_and_has_no_escape_hatches():
    text = PROGRAM.read_text()
    assert len(text.splitlines()) >= 200
    assert not re.search(r"type:\s*ignore|pyright:\s*ignore|\bcast\(|\bAny\b", text)


def test_the_program_passes_mypy_strict(tmp_path):
    proc = mypy_strict(tmp_path, str(PROGRAM))
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_the_program_passes_basedpyright_strict(tmp_path):
    errors = basedpyright_errors(tmp_path, str(PROGRAM), mode="strict")
    assert not errors, "\n".join(errors)


HEAD = """\
from quorvane.agents import ReactAgent
from quorvane.evaluators import run_eval
from quorvane.graph import StateGraph
from quorvane.loaders import TextLoader
from quorvane.providers import OpenAIChat
from quorvane.retrieval import Bm25Index, MemoryVectorStore, VectorRetriever
from quorvane.embeddings import FunctionEmbeddings
from quorvane.store import InMemoryStore
from quorvane.tools import CalculatorTool, FunctionTool
llm = OpenAIChat("k", "m")
graph = StateGraph().compile()
"""

# Each line misuses a result, an event or an argument; both checkers must
# report every one, and nothing else.
MISUSES = [
    # a key no hit has
    'MemoryVectorStore().similarity_search([1.0])[0]["idd"]',
    # a hit's score is a float
    'Bm25Index().search("q", 1)[0]["score"].upper()',
    # loaders set no score
    'TextLoader("a.txt").load()[0]["score"]',
    # a retriever over any store: its id may be missing
    'VectorRetriever(FunctionEmbeddings(lambda t: [[1.0] for _ in t], 1), MemoryVectorStore()).retrieve("q", 1)[0]["idd"]',
    # node_end carries an update, not a payload
    '[e["payload"] for e in graph.stream({}) if e["type"] == "node_end"]',
    # a node's update is an object, not a list
    '[e["update"].append(1) for e in graph.stream({}) if e["type"] == "node_end"]',
    # a tool-call delta has no text
    '[e["text"] for e in llm.stream([]) if e["type"] == "tool_call_delta"]',
    # the final event of an agent run has no result
    '[e["result"] for e in ReactAgent(llm, [CalculatorTool()]).stream("q") if e["type"] == "final"]',
    # a thread may have no checkpoint
    'graph.get_state("t")["step"]',
    # content must be a str
    'MemoryVectorStore().add([{"content": 1}], [[1.0]])',
    # JSON objects have str keys
    'InMemoryStore().put("ns", "k", {1: "x"})',
    # a tool schema holds JSON values only
    'FunctionTool("n", "d", {"type": object()}, print)',
    # an eval case's input is a str
    'run_eval([{"input": 1, "expected": "a"}], str.upper, [{"name": "exact_match"}])',
]


def test_type_checkers_report_misused_results_events_and_arguments(tmp_path):
    lines, (by_mypy, out), (by_basedpyright, errors) = reported_misuses(tmp_path, HEAD, MISUSES, mode="strict")
    assert by_mypy == lines, out
    assert by_basedpyright == lines, errors
