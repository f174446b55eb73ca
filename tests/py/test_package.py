"""The import surface: package contents, submodules, sys.modules, start-up."""

import ctypes
import subprocess
import sys
import textwrap

import pytest

import quorvane

SUBMODULES = [
    "providers", "retrieval", "splitters", "loaders", "graph", "tools", "agents", "embeddings",
    "observability", "cache", "tokenizers", "memory", "mcp", "prompts", "parsers", "evaluators",
    "tracing", "store", "middleware", "deep_agent",
]


def test_package_attributes():
    assert quorvane.__version__ == "0.1.1"
    assert quorvane.__doc__ == ""
    assert quorvane.__all__ == ["__version__", "sum_as_string", *SUBMODULES]


@pytest.mark.parametrize("name", SUBMODULES)
def test_submodule_is_registered(name):
    sub = getattr(quorvane, name)
    assert sub.__name__ == name
    assert sys.modules[f"quorvane.{name}"] is sub
    assert sub.__doc__ is None
    for entry in getattr(sub, "__all__", []):
        assert hasattr(sub, entry)


def test_dotted_imports_resolve_through_sys_modules():
    import quorvane.graph
    from quorvane.graph import END, START

    assert (START, END) == ("__start__", "__end__")
    assert quorvane.graph.__all__[:2] == ["START", "END"]


def test_entry_point_refuses_a_second_initialisation():
    before = dict(sys.modules)
    init = ctypes.PyDLL(quorvane.__file__).PyInit_quorvane
    init.restype = ctypes.py_object
    with pytest.raises(ImportError, match="only once"):
        init()
    assert sys.modules == before


def test_import_creates_no_thread():
    code = textwrap.dedent(
        """
        import threading, os
        before = len(os.listdir('/proc/self/task'))
        import quorvane
        after = len(os.listdir('/proc/self/task'))
        print(before, after, threading.active_count())
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    before, after, active = map(int, out.stdout.split())
    assert before == after
    assert active == 1


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1, 2), {}, "3"),
        ((), {"a": 5, "b": 7}, "12"),
        ((0, 0), {}, "0"),
        ((2**64 - 1, 0), {}, "18446744073709551615"),
        ((True, 1), {}, "2"),
        # The sum is exact; two u64 values never wrap.
        ((2**64 - 1, 1), {}, "18446744073709551616"),
        ((2**64 - 1, 2**64 - 1), {}, str(2 * (2**64 - 1))),
    ],
)
def test_sum_as_string(args, kwargs, expected):
    assert quorvane.sum_as_string(*args, **kwargs) == expected


class Four:
    def __index__(self):
        return 4


def test_sum_as_string_accepts_index_protocol():
    assert quorvane.sum_as_string(Four(), Four()) == "8"


@pytest.mark.parametrize(
    "args, kwargs, exc, pattern",
    [
        ((-1, 2), {}, OverflowError, "negative"),
        ((2**64, 0), {}, OverflowError, "too big"),
        ((1.5, 2), {}, TypeError, "^argument 'a': "),
        ((1, "2"), {}, TypeError, "^argument 'b': "),
        ((1,), {}, TypeError, r"^sum_as_string\(\) missing 1 required positional argument: 'b'$"),
        ((), {}, TypeError, r"missing 2 required positional arguments: 'a' and 'b'$"),
        ((1, 2, 3), {}, TypeError, r"takes 2 positional arguments but 3 were given"),
        ((1,), {"c": 2}, TypeError, r"got an unexpected keyword argument 'c'"),
        ((1,), {"a": 2}, TypeError, r"got multiple values for argument 'a'"),
    ],
)
def test_sum_as_string_errors(args, kwargs, exc, pattern):
    with pytest.raises(exc, match=pattern):
        quorvane.sum_as_string(*args, **kwargs)


def test_sum_as_string_function_traits():
    f = quorvane.sum_as_string
    assert f.__text_signature__ == "(a, b)"
    assert f.__doc__.startswith("Add two non-negative integers and return the sum as decimal text.\n")
    assert f.__module__ == "quorvane"
    assert f.__self__ is quorvane


def public_callables():
    """Every public class, method and function, as (dotted name, object)."""
    found = [("quorvane.sum_as_string", quorvane.sum_as_string)]
    for sub_name in SUBMODULES:
        sub = getattr(quorvane, sub_name)
        for name in sub.__all__:
            obj = getattr(sub, name)
            if isinstance(obj, type):
                found.append((f"{sub_name}.{name}", obj))
                for attr, raw in vars(obj).items():
                    # Properties carry no doc slot in the frame; the slot wrappers
                    # (__repr__, __next__, ...) keep the interpreter's texts.
                    if not attr.startswith("_") and type(raw).__name__ != "getset_descriptor":
                        found.append((f"{sub_name}.{name}.{attr}", getattr(obj, attr)))
            elif callable(obj):
                found.append((f"{sub_name}.{name}", obj))
    return found


def test_every_public_callable_has_a_docstring_beyond_its_signature():
    found = public_callables()
    # A drop in the count means the walk no longer reaches what it checks.
    assert len(found) >= 573
    bare = [name for name, obj in found if not (obj.__doc__ or "").strip()]
    assert bare == []


def test_no_docstring_shows_a_signature_head_as_text():
    # A head the interpreter did not take ("name(args)\n--\n\n" misspelt or
    # written twice) would show up in help() as text.
    shown = [name for name, obj in public_callables() if "\n--\n" in obj.__doc__]
    assert shown == []
