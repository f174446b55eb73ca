"""quorvane.tools: the class frame (names, reprs, argument errors), the
conversion of objects into shared tools, FunctionTool and tool()."""

import json
import os
import typing
from typing import Any, Dict, List, Literal, Optional, Sequence, Tuple, Union

import pytest
from hypothesis import given, settings, strategies as st

import quorvane.tools as T
import quorvane_probe as P

PT = P.tools  # the probe's own copy of the classes, whose tools it can call


@pytest.fixture
def box(tmp_path):
    (tmp_path / "f.txt").write_text("x")
    return tmp_path


def test_submodule_lists_the_classes_and_tool():
    assert T.__all__ == [
        "FunctionTool", "BraveSearchTool", "TavilySearchTool", "TavilyExtractTool", "CalculatorTool",
        "HttpRequestTool", "ReadFileTool", "WriteFileTool", "ListDirectoryTool", "ShellTool",
        "DuckDuckGoSearchTool", "SqliteQueryTool", "WhisperTranscribeTool", "DalleImageTool", "TtsAudioTool",
        "CachedTool", "PythonReplTool", "WebhookTool", "GmailSendTool", "WebFetchTool", "TimeoutTool",
        "RetryTool", "PlanningTool", "VirtualFilesystemTool", "SubagentTool", "tool"]
    for name in T.__all__[:-1]:
        cls = getattr(T, name)
        assert cls.__module__ == "quorvane.tools"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def make_all(box):
    db = box / "d.db"
    import sqlite3
    sqlite3.connect(db).close()
    calc = T.CalculatorTool()
    hook = T.WebhookTool("http://127.0.0.1:1/hook", preset="generic", name="notify_oncall")
    return [
        (T.FunctionTool("f", "d", {}, len), "f", "FunctionTool(name='f')"),
        (T.BraveSearchTool("secret-key"), "web_search", "BraveSearchTool()"),
        (T.TavilySearchTool("secret-key", search_depth="deep"), "web_search", "TavilySearchTool()"),
        (T.TavilyExtractTool("secret-key"), "web_extract", "TavilyExtractTool()"),
        (calc, "calculator", "CalculatorTool()"),
        (T.HttpRequestTool(), "http_request", "HttpRequestTool()"),
        (T.ReadFileTool(str(box)), "read_file", "ReadFileTool()"),
        (T.WriteFileTool(str(box)), "write_file", "WriteFileTool()"),
        (T.ListDirectoryTool(str(box)), "list_directory", "ListDirectoryTool()"),
        (T.ShellTool(str(box), ["ls", "ls", "cat"]), "shell", "ShellTool(allowlist=2)"),
        (T.DuckDuckGoSearchTool(), "web_search", "DuckDuckGoSearchTool()"),
        (T.SqliteQueryTool(str(db), ["a", "a"], read_only=False), "sqlite_query",
         "SqliteQueryTool(allowlist=1, read_only=false)"),
        (T.WhisperTranscribeTool("secret-key"), "whisper_transcribe", "WhisperTranscribeTool()"),
        (T.DalleImageTool("secret-key"), "image_generate", "DalleImageTool()"),
        (T.TtsAudioTool("secret-key"), "tts_speak", "TtsAudioTool()"),
        (T.PythonReplTool(str(box)), "python_repl", "PythonReplTool()"),
        (hook, "notify_oncall", "WebhookTool(name='notify_oncall')"),
        (T.GmailSendTool("secret-key", from_addr="me@example.com"), "gmail_send", "GmailSendTool()"),
        (T.WebFetchTool(), "web_fetch", "WebFetchTool()"),
        (T.TimeoutTool(hook, 2.5), "notify_oncall", "TimeoutTool(inner=notify_oncall)"),
        (T.RetryTool(T.TimeoutTool(calc, 1)), "calculator", "RetryTool(inner=calculator)"),
        (T.PlanningTool(), "planning", "PlanningTool(items=0)"),
        (T.VirtualFilesystemTool(), "vfs", "VirtualFilesystemTool(files=0, bytes=0)"),
    ]


def test_names_and_representations_without_secrets(box):
    for obj, name, rep in make_all(box):
        assert obj.name == name
        assert repr(obj) == rep
        assert "secret" not in repr(obj)
        with pytest.raises((AttributeError, TypeError)):
            obj.extra = 1
    cached = T.CachedTool(T.CalculatorTool())
    assert repr(cached) == "CachedTool(inner_size=0)" and len(cached) == 0 and cached.clear() is None
    assert not hasattr(cached, "name")


ERRORS = [
    (lambda b: T.RetryTool(len), ValueError, "expected a quorvane.tools tool (FunctionTool, BraveSearchTool, ...)"),
    (lambda b: T.RetryTool(len, max_attempts="x"), TypeError, "argument 'max_attempts': "),
    (lambda b: T.CachedTool(object()), ValueError, "expected a quorvane.tools tool"),
    (lambda b: T.TimeoutTool(T.CalculatorTool(), "1"), TypeError, "argument 'timeout_s': "),
    (lambda b: T.ShellTool("/no/such/dir", []), ValueError, "allowed_commands must be non-empty"),
    (lambda b: T.ShellTool(str(b), "ls"), TypeError, "argument 'allowed_commands': "),
    (lambda b: T.ShellTool(str(b / "f.txt"), ["ls"]), RuntimeError, "other: ShellTool: working_dir "),
    (lambda b: T.ShellTool("/no/such/dir", ["ls"]), RuntimeError, "other: ShellTool: cannot stat working_dir"),
    (lambda b: T.PythonReplTool(str(b / "f.txt")), RuntimeError, "is not a directory"),
    (lambda b: T.PythonReplTool("/no/such/dir"), RuntimeError, "other: PythonReplTool: cannot stat working_dir"),
    (lambda b: T.WebhookTool("u", preset="Slack"), ValueError,
     "WebhookTool preset must be 'slack' | 'discord' | 'generic', got 'Slack'"),
    (lambda b: T.ReadFileTool("/no/such/dir"), RuntimeError, "other: FsRoot: cannot canonicalize /no/such/dir: "),
    (lambda b: T.ListDirectoryTool(str(b / "f.txt")), RuntimeError, "is not a directory"),
    (lambda b: T.SqliteQueryTool("/no/such.db", []), RuntimeError,
     "other: SqliteQueryTool: db_path /no/such.db does not exist"),
    (lambda b: T.SqliteQueryTool(str(b), [], read_only=1), TypeError, "argument 'read_only': "),
    (lambda b: T.WebFetchTool(strip_boilerplate=1), TypeError, "argument 'strip_boilerplate': "),
    (lambda b: T.HttpRequestTool(allowed_methods="GET"), TypeError, "argument 'allowed_methods': "),
    (lambda b: T.HttpRequestTool(timeout_s=1.5), TypeError, "argument 'timeout_s': "),
    (lambda b: T.HttpRequestTool(timeout_s=-1), OverflowError, ""),
    (lambda b: T.TavilySearchTool("k", search_depth=None), TypeError, "argument 'search_depth': "),
    (lambda b: T.WhisperTranscribeTool("k", model=None), TypeError, "argument 'model': "),
    (lambda b: T.FunctionTool("f", "d", 5, len), ValueError, "parameters must be a dict or a JSON string"),
    (lambda b: T.FunctionTool("f", "d", "{nope", len), ValueError, "bad JSON schema: "),
    (lambda b: T.FunctionTool(1, "d", {}, len), TypeError, "argument 'name': "),
    (lambda b: T.FunctionTool("f", "d", {1: 2}, len), TypeError, ""),
    (lambda b: T.tool(len, name=3), TypeError, "argument 'name': "),
    (lambda b: T.SubagentTool("research_agent", "d", T.CalculatorTool()), TypeError,
     "argument 'agent': 'CalculatorTool' object cannot be converted to 'ReactAgent'"),
    (lambda b: T.tool(3), TypeError, ""),
]


def test_key_conversion_errors_do_not_show_the_key():
    for make in (T.BraveSearchTool, T.TavilySearchTool, T.TavilyExtractTool, T.WhisperTranscribeTool,
                 T.GmailSendTool, T.TtsAudioTool, T.DalleImageTool):
        with pytest.raises(Exception) as e:
            make("sk-secret-\udc80")
        assert "secret" not in str(e.value) and "secret" not in repr(e.value.__cause__)


@pytest.mark.parametrize("make,exc,text", ERRORS)
def test_constructor_errors(box, make, exc, text):
    with pytest.raises(exc) as e:
        make(box)
    assert str(e.value).startswith(text) or text in str(e.value)
    assert "secret" not in str(e.value)


def test_wrappers_and_conversions_share_one_native_tool():
    plan = PT.PlanningTool()
    P.run_tool(plan, {"action": "add", "content": "one"})
    P.run_tool(PT.RetryTool(PT.TimeoutTool(PT.CachedTool(plan), 5)), {"action": "add", "content": "two"})
    assert [i["content"] for i in plan.snapshot()] == ["one", "two"]
    assert plan.clear() == 2
    P.run_tool(plan, {"action": "add", "content": "three"})
    assert plan.snapshot()[0]["id"] == 3  # ids keep counting
    assert list(plan.snapshot()[0]) == ["content", "created_at_ms", "id", "status", "updated_at_ms"]

    vfs = PT.VirtualFilesystemTool()
    P.run_tool(vfs, {"action": "write", "path": "/a.txt", "content": "\u00e9"})
    assert vfs.snapshot() == {"/a.txt": "\u00e9"} and vfs.total_bytes() == 2
    assert repr(vfs) == "VirtualFilesystemTool(files=1, bytes=2)"


def test_wrapper_schema_is_the_inner_one():
    calc = PT.CalculatorTool()
    chain = PT.RetryTool(PT.TimeoutTool(PT.CachedTool(calc), 1.0), max_attempts=0, multiplier=0.5)
    assert P.tool_schema(chain) == P.tool_schema(calc)
    assert P.run_tool(chain, {"expression": "6*7"}) == {"result": 42}


def test_function_tool_parameters_and_calls():
    ft = PT.FunctionTool("add", "adds", {"b": {"z": 1, "a": 2}, "a": 1}, lambda a, b: a + b)
    assert json.dumps(P.tool_schema(ft)["parameters"]) == '{"a": 1, "b": {"a": 2, "z": 1}}'
    assert P.run_tool(ft, {"a": 2, "b": 3}) == 5
    assert P.tool_schema(PT.FunctionTool("e", "d", "[]", len))["parameters"] == []
    assert P.run_tool(PT.FunctionTool("n", "d", {}, len), [1, 2, 3]) == 3

    async def co(x):
        return x * 2

    assert P.run_tool(PT.FunctionTool("c", "d", {}, co), {"x": 21}) == 42
    with pytest.raises(RuntimeError) as e:
        P.run_tool(PT.FunctionTool("bad", "d", {}, 5), {})
    assert str(e.value).startswith("other: tool `bad` failed: TypeError: ")
    assert repr(T.FunctionTool("it's", "d", {}, len)) == "FunctionTool(name='it's')"


# ---- tool() ----


class App:
    pass


def search(query: str, limit: int = 10, tags: Optional[List[str]] = None, *rest, **extra):
    """Search things.

    More words."""


def kinds(a, b: "int", c: Union[int, str], d: Union[None, str], e: Optional[int], f: int = None,
          g: Dict[str, int] = None, h: dict = None, i: tuple = (), j: set = None, k: frozenset = None,
          l: Sequence[int] = (), m: Literal["x", "y"] = "x", n: Any = None, o: object = None, p: bytes = b"",
          q: App = None, r: bool = False, s: float = 0.0, t: list[int] = None, u: int | None = None):
    pass


def test_tool_schema_derivation():
    t = PT.tool(search)
    s = P.tool_schema(t)
    assert s["name"] == "search" and s["description"] == "Search things."
    assert s["parameters"] == {
        "type": "object",
        "properties": {"query": {"type": "string"}, "limit": {"type": "integer"},
                       "tags": {"type": "array", "items": {}}},
        "required": ["query"]}
    p = P.tool_schema(PT.tool(kinds))["parameters"]
    types = {k: v["type"] for k, v in p["properties"].items()}
    assert types == {"a": "string", "b": "string", "c": "integer", "d": "string", "e": "integer", "f": "integer",
                     "g": "object", "h": "object", "i": "array", "j": "array", "k": "array", "l": "string",
                     "m": "string", "n": "string", "o": "string", "p": "string", "q": "string", "r": "boolean",
                     "s": "number", "t": "array",
                     "u": "integer" if typing.get_origin(int | None) is Union else "string"}
    assert p["required"] == ["a", "b", "c", "d", "e"]


def test_tool_names_descriptions_and_calls():
    def no_doc(x):
        return x

    def crlf(x):
        "first\r\n\r\nsecond"

    def spaced(x):
        "first\n  \nsecond  "

    class NoName:
        def __call__(self):
            return "called"

    assert P.tool_schema(PT.tool(no_doc))["description"] == "no_doc"
    assert P.tool_schema(PT.tool(no_doc, name="n"))["name"] == "n"
    assert P.tool_schema(PT.tool(no_doc, name="n"))["description"] == "n"
    assert P.tool_schema(PT.tool(crlf))["description"] == "first\r\n\r\nsecond"
    assert P.tool_schema(PT.tool(spaced))["description"] == "first\n  \nsecond"
    assert P.tool_schema(PT.tool(NoName()))["name"] == "tool"
    assert P.tool_schema(PT.tool(lambda: 0))["parameters"]["required"] == []
    assert P.tool_schema(PT.tool(lambda *a, **k: 0))["parameters"] == {"type": "object", "properties": {},
                                                                         "required": []}

    def with_self(self, x: int):
        return x

    assert P.tool_schema(PT.tool(with_self))["parameters"]["required"] == ["self", "x"]

    class C:
        def m(self, x: int):
            return x + 1

    bound = PT.tool(C().m)
    assert P.tool_schema(bound)["parameters"]["required"] == ["x"]
    assert P.run_tool(bound, {"x": 1}) == 2

    @T.tool
    def decorated(a: int):
        return a

    assert isinstance(decorated, T.FunctionTool) and decorated.name == "decorated"


# Unicode White_Space (str.strip also strips the separators U+001C..U+001F).
WHITE_SPACE = "\t\n\v\f\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"

ANNOTATIONS = st.sampled_from([int, str, float, bool, list, dict, tuple, bytes, Optional[int], List[int],
                               Dict[str, int], Union[int, str], Any, "forward", None, App, Literal[1]])


@settings(max_examples=150, deadline=None)
@given(st.lists(st.tuples(ANNOTATIONS, st.booleans()), max_size=6), st.text(max_size=40))
def test_tool_never_fails_on_annotations_or_docstrings(params, doc):
    names = [f"p{i}" for i in range(len(params))]
    ordered = sorted(zip(names, params), key=lambda x: x[1][1])  # no default before default
    src = "def f(" + ", ".join(f"{n}: A{n}" + (" = None" if d else "") for n, (a, d) in ordered) + "): pass"
    ns = {f"A{n}": a for n, (a, d) in ordered}
    exec(src, ns)
    ns["f"].__doc__ = doc
    s = P.tool_schema(PT.tool(ns["f"]))
    assert s["parameters"]["required"] == [n for n, (a, d) in ordered if not d]
    assert s["description"] == (doc.split("\n\n")[0].strip(WHITE_SPACE) or "f")
