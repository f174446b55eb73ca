"""Python callables as shared tools: argument passing, coroutines, and the
text a Python failure becomes."""

import asyncio
import json
import threading

import pytest

import quorvane_probe as probe  # the test-only module built beside quorvane


def add(a, b):
    return a + b


def echo(*args, **kwargs):
    return {"args": list(args), "kwargs": kwargs}


@pytest.mark.parametrize(
    "args, expected",
    [
        ({}, {"args": [], "kwargs": {}}),
        ({"x": 1}, {"args": [], "kwargs": {"x": 1}}),
        ([1, 2], {"args": [[1, 2]], "kwargs": {}}),
        ("hi", {"args": ["hi"], "kwargs": {}}),
        (None, {"args": [None], "kwargs": {}}),
    ],
)
def test_arguments_reach_the_function(args, expected):
    assert probe.call_tool(echo, args) == expected


def test_keyword_call_and_result():
    assert probe.call_tool(add, {"a": 2, "b": 3}) == 5
    assert probe.call_tool(lambda: None, {}) is None
    assert probe.call_tool(lambda: (1, 2), {}) == "(1, 2)"


def test_coroutine_function_runs_to_completion():
    async def slow_add(a, b):
        await asyncio.sleep(0)
        return a + b

    assert probe.call_tool(slow_add, {"a": 1, "b": 2}) == 3


def test_coroutine_on_a_thread_with_a_running_loop():
    async def inner():
        await asyncio.sleep(0)
        return "done"

    async def app():
        # Called while this thread's loop runs: must still complete.
        return probe.call_tool_here(lambda: inner(), {})

    assert asyncio.run(app()) == "done"


class Outer:
    class Inner(Exception):
        pass


class Boom(Exception):
    def __str__(self):
        raise RuntimeError("no")


def raiser(exc):
    def f():
        raise exc
    return f


@pytest.mark.parametrize(
    "func, args, name, text",
    [
        (add, {"c": 1}, "add", "other: tool `add` failed: TypeError: "),
        (raiser(ValueError("bad")), {}, "lookup", "other: tool `lookup` failed: ValueError: bad"),
        (raiser(Outer.Inner("x")), {}, "t", "other: tool `t` failed: Outer.Inner: x"),
        (lambda: json.loads("{"), {}, "t", "other: tool `t` failed: JSONDecodeError: "),
        (raiser(Boom()), {}, "t", "other: tool `t` failed: Boom: <exception str() failed>"),
        (raiser(ValueError("\ud800x")), {}, "t", "other: tool `t` failed: ValueError: \ufffdx"),
        (lambda: [1, {2: 3}], {}, "t", "other: tool `t` failed: TypeError: 'int' object cannot be converted"),
    ],
)
def test_failures_become_other_errors(func, args, name, text):
    with pytest.raises(RuntimeError) as info:
        probe.call_tool(func, args, name)
    assert str(info.value).startswith(text)


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(2), GeneratorExit()], ids=lambda e: type(e).__name__)
def test_exceptions_that_are_no_errors_pass_unchanged(exc):
    with pytest.raises(type(exc)) as info:
        probe.call_tool(raiser(exc), {}, "t")
    assert info.value is exc


def test_tool_runs_on_the_calling_thread_and_may_call_back_in():
    seen = {}

    def tool():
        seen["thread"] = threading.current_thread().name
        # A tool that calls back into the module while its own call waits.
        return probe.call_tool(add, {"a": 1, "b": 1})

    assert probe.call_tool(tool, {}) == 2
    assert seen["thread"] == threading.current_thread().name


def test_tools_called_from_many_threads_at_once():
    results = []

    def worker(i):
        results.append(probe.call_tool(add, {"a": i, "b": 1}))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == list(range(1, 17))


@pytest.mark.parametrize(
    "func, name, expected",
    [(add, "x", "x"), (add, "", ""), (add, None, "add"), (object(), None, None)],
)
def test_callable_name_or_default(func, name, expected):
    assert probe.name_or_default(func, name) == expected


def test_non_str_dunder_name_gives_nothing():
    class Odd:
        __name__ = 5

        def __call__(self):
            pass

    assert probe.name_or_default(Odd()) is None
