"""The class frame, through a test-only module built on it: type traits,
borrows, argument labelling and error mapping."""

import sys
import threading
import weakref

import pytest

import quorvane_probe as probe  # the test-only module built beside quorvane
Probe = probe.Probe


def test_type_traits():
    assert Probe.__module__ == "quorvane_probe"
    assert Probe.__name__ == Probe.__qualname__ == "Probe"
    assert Probe.__text_signature__ == "(value, label=None)"
    assert Probe.__doc__ == "A probe."
    assert probe.__all__ == ["Probe"]
    p = Probe(3)
    assert not hasattr(p, "__dict__")
    with pytest.raises(AttributeError):
        p.other = 1
    with pytest.raises(AttributeError):
        p.value = 1
    with pytest.raises(TypeError):
        weakref.ref(p)
    with pytest.raises(TypeError):
        type("Sub", (Probe,), {})
    assert p != Probe(3) and hash(p) == hash(p)


def test_class_without_constructor():
    silent = probe.make_silent()
    cls = type(silent)
    assert cls.__doc__ is None and cls.__text_signature__ is None
    with pytest.raises(TypeError, match="^No constructor defined for Silent$"):
        cls()
    assert not hasattr(probe, "Silent")


def test_slots_getters_and_static_methods():
    p = Probe(5, label="abc")
    assert repr(p) == "Probe(5)" and len(p) == 3 and p.value == 5
    assert Probe.make().value == 7
    assert type(Probe.make()) is Probe


def test_errors_map_to_python_exceptions():
    p = Probe(1)
    with pytest.raises(RuntimeError, match="^provider error: boom$"):
        p.raise_error()
    with pytest.raises(BaseException) as info:
        p.raise_fault()
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "broken invariant"
    assert type(info.value).__name__ == "InternalFault"


@pytest.mark.parametrize(
    "kind, exc, expected",
    [
        ("error", RuntimeError, "other: bad \ufffd byte"),
        ("fault", BaseException, "bad \ufffd byte"),
        ("value", ValueError, "bad \ufffd byte"),
    ],
)
def test_native_texts_that_are_not_utf8_keep_their_message(kind, exc, expected):
    with pytest.raises(exc) as info:
        probe.raise_native(kind, b"bad \xff byte")
    assert type(info.value).__name__ != "UnicodeDecodeError"
    assert str(info.value) == expected


class Outer:
    class Inner:
        pass


def test_argument_labels():
    with pytest.raises(TypeError, match="^argument 'probe': 'dict' object cannot be converted to 'Probe'$"):
        probe.take_probe({})
    with pytest.raises(TypeError, match="'Outer.Inner' object cannot be converted to 'Probe'"):
        probe.take_probe(Outer.Inner())
    with pytest.raises(TypeError, match="^argument 'flag': 'int' object cannot be converted to 'PyBool'$"):
        probe.take_probe(Probe(1), flag=1)
    with pytest.raises(TypeError, match=r"^Probe\.__new__\(\) missing 1 required positional argument: 'value'$"):
        Probe()
    with pytest.raises(TypeError, match=r"^Probe\.__new__\(\) takes from 1 to 2 positional arguments but 3 were given$"):
        Probe(1, "a", 3)
    assert probe.take_probe(Probe(2), flag=True) == 1002


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({1: 2}, r"^take_probe\(\) keywords must be strings$"),
        ({"\udc80": 2}, r"^take_probe\(\) got an unexpected keyword argument '\\udc80'$"),
    ],
)
def test_odd_keyword_names(kwargs, message):
    # Passed straight to the C call, as Python's own call syntax would not.
    import ctypes

    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object] * 3
    with pytest.raises(TypeError, match=message):
        call(probe.take_probe, (Probe(1),), kwargs)


def test_label_keeps_cause_of_failed_conversion():
    class Bad:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as e:
                raise TypeError("nope") from e

    with pytest.raises(TypeError) as info:
        Probe(Bad())
    assert str(info.value) == "argument 'value': nope"
    assert isinstance(info.value.__cause__, KeyError)


def test_borrow_conflicts_across_threads():
    p = Probe(1)
    started = threading.Event()

    def hold():
        started.set()
        p.wait_shared(400)

    t = threading.Thread(target=hold)
    t.start()
    started.wait()
    # Give the holder time to take its borrow and release the lock.
    for _ in range(100):
        try:
            p.wait_exclusive(0)
        except RuntimeError as e:
            assert str(e) == "Already borrowed"
            break
    else:
        pytest.fail("exclusive borrow was never refused")
    assert p.wait_shared(0) == 1  # shared borrows run side by side
    t.join()
    p.wait_exclusive(0)  # the flag is free again
    assert p.value == 2


def test_shared_borrow_refused_under_exclusive():
    p = Probe(1)
    seen = []

    def inside():
        for fn in (lambda: p.value, lambda: p.wait_exclusive(0)):
            try:
                fn()
            except RuntimeError as e:
                seen.append(str(e))

    p.with_exclusive(inside)
    assert seen == ["Already mutably borrowed", "Already borrowed"]
    assert p.value == 1  # released after the failing call


def test_failed_argument_releases_borrow():
    p = Probe(1)
    with pytest.raises(TypeError):
        p.wait_exclusive("x")
    p.wait_exclusive(0)
    assert p.value == 2


def test_type_object_that_cannot_be_built(capfd):
    for _ in range(2):  # nothing is stored on failure: the next request builds again
        with pytest.raises(RuntimeError, match="^An error occurred while initializing class Broken$") as info:
            probe.broken_type()
        assert type(info.value.__cause__) is ValueError
    with pytest.raises(BaseException) as info:
        probe.make_broken()
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "failed to create type object for Broken"
    assert "An error occurred while initializing class Broken" in capfd.readouterr().err


class ListSub(list):
    pass


@pytest.mark.parametrize(
    "initial, which, error, added",
    [
        (None, "Probe", None, True),  # __all__ created
        (ListSub(["x"]), "Probe", None, True),
        (("x",), "Probe", TypeError, False),
        (None, "Broken", RuntimeError, False),
    ],
)
def test_adding_a_class_to_a_module(initial, which, error, added):
    import types

    mod = types.ModuleType("m")
    before = [] if initial is None else list(initial)
    if initial is not None:
        mod.__all__ = initial
    if error:
        with pytest.raises(error):
            probe.add_class(mod, which)
    else:
        probe.add_class(mod, which)
    assert hasattr(mod, which) == added
    names = list(getattr(mod, "__all__", []))
    assert names == before + ([which] if added else [])
    if added:
        assert getattr(mod, which) is Probe


# -- a sequence's length is only a hint ---------------------------------------

class LyingSequence:
    """A sequence of real items whose __len__ claims `length` (or raises it)."""

    def __init__(self, items, length):
        self.items, self.length = list(items), length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        return iter(self.items)


LIES = {
    "maxsize": sys.maxsize,
    "2**62": 2**62,
    "2**64": 2**64,
    "negative": -1,
    "raising": LookupError("no length today"),
}


def _fn_embeddings():
    from quorvane import embeddings as E
    return E.FunctionEmbeddings(lambda texts: [[1.0, 0.0] for _ in texts], 2)


def _refused():
    # A port nothing listens on: the call gets past its arguments and fails
    # in the ordinary way, with a RuntimeError.
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"


def _provider_embeddings(name):
    from quorvane import embeddings as E
    url = _refused()
    if name == "BedrockEmbeddings":
        return E.BedrockEmbeddings("AKIA", "secret", "us-east-1", "amazon.titan-embed-text-v2:0", 2,
                                   endpoint_override=url, timeout_s=5)
    return getattr(E, name)("key", "m", 2, base_url=url, timeout_s=5)


def _wrapped_embeddings(name):
    from quorvane import cache as C, embeddings as E
    fe = _fn_embeddings()
    return {
        "CachedEmbeddings": lambda: C.CachedEmbeddings(fe, C.MemoryEmbeddingCache()),
        "FallbackEmbeddings": lambda: E.FallbackEmbeddings([fe]),
        "RaceEmbeddings": lambda: E.RaceEmbeddings([fe]),
        "TimeoutEmbeddings": lambda: E.TimeoutEmbeddings(fe, 5000),
        "RetryingEmbeddings": lambda: E.RetryingEmbeddings(fe, max_retries=0),
        "RateLimitedEmbeddings": lambda: E.RateLimitedEmbeddings(fe, 6000),
    }[name]()


def _store(name):
    from quorvane import retrieval as R
    if name in ("MemoryVectorStore", "HnswVectorStore"):
        store = getattr(R, name)()
        store.add([{"content": "a", "id": "a"}], [[1.0, 0.0]])
        return store
    url = _refused()
    return {
        "QdrantVectorStore": lambda: R.QdrantVectorStore(url, "c", timeout_s=5),
        "WeaviateVectorStore": lambda: R.WeaviateVectorStore(url, "C", timeout_s=5),
        "ChromaVectorStore": lambda: R.ChromaVectorStore(url, "c", timeout_s=5),
    }[name]()


def _mmr(L):
    from quorvane import retrieval as R
    return R.mmr_select(L([1.0, 0.0]), [{"content": "a"}], [[1.0, 0.0]], 1)


def _retrieve_concurrent(L):
    from quorvane import retrieval as R
    store = _store("MemoryVectorStore")
    return R.retrieve_concurrent(R.VectorRetriever(_fn_embeddings(), store), L(["q", "r"]), k=1)


def _ensemble(L):
    from quorvane import retrieval as R
    child = R.VectorRetriever(_fn_embeddings(), _store("MemoryVectorStore"))
    return R.EnsembleRetriever([child], weights=L([1.0]))


def _evaluator(name):
    from quorvane import evaluators as V
    return {
        "contains_all": lambda L: V.contains_all("abc", L(["a", "b"])),
        "contains_any": lambda L: V.contains_any("abc", L(["x", "b"])),
        "embedding_cosine": lambda L: V.embedding_cosine(L([1.0, 0.0]), L([1.0, 0.0])),
    }[name]


def _loader(name, tmp):
    from quorvane import loaders as Lo
    url = _refused()
    return {
        "GithubFilesLoader": lambda L: Lo.GithubFilesLoader("t", "o", "r", extensions=L([".md"]),
                                                            exclude_paths=L(["x/"]), base_url=url),
        "GithubIssuesLoader": lambda L: Lo.GithubIssuesLoader("t", "o", "r", labels=L(["bug"]), base_url=url),
        "GitLabFilesLoader": lambda L: Lo.GitLabFilesLoader("t", "p", base_url=url, extensions=L([".md"]),
                                                            exclude_paths=L(["x/"])),
        "GitLabIssuesLoader": lambda L: Lo.GitLabIssuesLoader("t", "p", base_url=url, labels=L(["bug"])),
        "S3Loader": lambda L: Lo.S3Loader("AKIA", "s", "us-east-1", "b", extensions=L([".md"]),
                                          exclude_paths=L(["x/"]), base_url=url),
        "GoogleDriveLoader": lambda L: Lo.GoogleDriveLoader("t", mime_types=L(["text/plain"]), base_url=url),
        "LinearIssuesLoader": lambda L: Lo.LinearIssuesLoader("k", state_names=L(["Todo"]),
                                                              label_names=L(["bug"]), base_url=url),
        "JupyterNotebookLoader": lambda L: Lo.JupyterNotebookLoader(str(tmp / "n.ipynb"), cell_types=L(["code"])),
    }[name]


def _tool(name, tmp):
    from quorvane import tools as T
    return {
        "ShellTool": lambda L: T.ShellTool(str(tmp), L(["echo"])),
        "PythonReplTool": lambda L: T.PythonReplTool(str(tmp), extra_env=L(["A", "B"])),
        "SqliteQueryTool": lambda L: T.SqliteQueryTool(str(tmp / "db.sqlite"), L(["t"])),
        "HttpRequestTool": lambda L: T.HttpRequestTool(allowed_methods=L(["GET"]), allowed_hosts=L(["x.org"])),
    }[name]


def _other(name):
    from quorvane import mcp as M, parsers as P, prompts as Pr
    return {
        "parse_xml_tags": lambda L: P.parse_xml_tags("<a>1</a>", L(["a"])),
        "xml_format_instructions": lambda L: P.xml_format_instructions(L(["a"])),
        "react_format_instructions": lambda L: P.react_format_instructions(L(["search"])),
        "LengthBasedExampleSelector": lambda L: Pr.LengthBasedExampleSelector(
            [{"input": "a", "output": "b"}], 100, fields=L(["input"])),
        "McpClient.connect_stdio": lambda L: M.McpClient.connect_stdio(
            sys.executable, L(["-c", "pass"]), timeout_s=5),
    }[name]


EMBEDDERS = ["OpenAIEmbeddings", "CohereEmbeddings", "VoyageEmbeddings", "GeminiEmbeddings", "JinaEmbeddings",
             "BedrockEmbeddings"]
WRAPPERS = ["CachedEmbeddings", "FallbackEmbeddings", "RaceEmbeddings", "TimeoutEmbeddings",
            "RetryingEmbeddings", "RateLimitedEmbeddings"]
STORES = ["MemoryVectorStore", "HnswVectorStore", "QdrantVectorStore", "WeaviateVectorStore", "ChromaVectorStore"]

CALLS = {
    **{f"{n}.embed_documents": (lambda n: lambda L, tmp: _provider_embeddings(n).embed_documents(L(["a"])))(n)
       for n in EMBEDDERS},
    **{f"{n}.embed_documents": (lambda n: lambda L, tmp: _wrapped_embeddings(n).embed_documents(L(["a"])))(n)
       for n in WRAPPERS},
    "embed_documents_concurrent": lambda L, tmp: __import__("quorvane").embeddings.embed_documents_concurrent(
        _fn_embeddings(), L(["a", "b"]), chunk_size=1),
    **{f"{n}.similarity_search": (lambda n: lambda L, tmp: _store(n).similarity_search(L([1.0, 0.0]), 1))(n)
       for n in STORES},
    **{f"{n}.delete": (lambda n: lambda L, tmp: _store(n).delete(L(["a"])))(n) for n in STORES},
    "mmr_select": lambda L, tmp: _mmr(L),
    "retrieve_concurrent": lambda L, tmp: _retrieve_concurrent(L),
    "EnsembleRetriever": lambda L, tmp: _ensemble(L),
    **{n: (lambda n: lambda L, tmp: _evaluator(n)(L))(n) for n in ["contains_all", "contains_any", "embedding_cosine"]},
    **{n: (lambda n: lambda L, tmp: _loader(n, tmp)(L))(n)
       for n in ["GithubFilesLoader", "GithubIssuesLoader", "GitLabFilesLoader", "GitLabIssuesLoader", "S3Loader",
                 "GoogleDriveLoader", "LinearIssuesLoader", "JupyterNotebookLoader"]},
    **{n: (lambda n: lambda L, tmp: _tool(n, tmp)(L))(n)
       for n in ["ShellTool", "PythonReplTool", "SqliteQueryTool", "HttpRequestTool"]},
    **{n: (lambda n: lambda L, tmp: _other(n)(L))(n)
       for n in ["parse_xml_tags", "xml_format_instructions", "react_format_instructions",
                 "LengthBasedExampleSelector", "McpClient.connect_stdio"]},
}


@pytest.mark.parametrize("lie", LIES.values(), ids=LIES.keys())
@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_a_lying_length_gives_the_ordinary_result(call, lie, tmp_path):
    def lying(items):
        return LyingSequence(items, lie)

    try:
        honest = call(list, tmp_path)
    except Exception as e:  # the call's own ordinary failure (a refused port)
        honest = type(e)
    try:
        got = call(lying, tmp_path)
    except Exception as e:
        got = type(e)
        assert "vector::" not in str(e) and "basic_string" not in str(e), e
    # Whatever `except Exception` cannot catch (the internal fault) escapes
    # the test as a failure of its own.
    if isinstance(honest, type):
        assert got is honest or got in (ValueError, MemoryError)
    elif not isinstance(got, type) and not isinstance(honest, (int, float, bool, str, list, dict, tuple)):
        pass  # an object made by a constructor: made both times
    else:
        assert got == honest or got in (ValueError, MemoryError)
