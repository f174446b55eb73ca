"""The class frame, through a test-only module built on it: type traits,
borrows, argument labelling and error mapping."""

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
