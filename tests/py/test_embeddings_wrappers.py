"""The embeddings wrappers of quorvane.embeddings: race, fallback, deadline,
retry and rate limit over provider objects, FunctionEmbeddings and each
other."""

import re
import threading
import time

import pytest

from quorvane import embeddings as E
from fakes import openai_fake
from fakes.fake_http import FakeServer, Reply

KEY = "sk-wrap-secret"


@pytest.fixture
def srv():
    with FakeServer() as s:
        yield s


def fn(value=1.0, width=1, delay=0.0, error=None, calls=None):
    """A FunctionEmbeddings answering `value` rows after `delay`, or raising."""
    def f(texts):
        if calls is not None:
            calls.append(list(texts))
        if delay:
            time.sleep(delay)
        if error is not None:
            raise error
        return [[value] * width for _ in texts]
    return E.FunctionEmbeddings(f, width)


def openai(srv, path, width=1):
    return E.OpenAIEmbeddings(KEY, "m", width, base_url=srv.url(path))


WRAPPERS = {
    "FallbackEmbeddings": ("(providers, fall_through_on_all=False)",
                           "Cross-provider Embeddings fallback. Parallels `FallbackChat` for"),
    "RaceEmbeddings": ("(providers)", "Race N embedding providers concurrently — first success wins,"),
    "TimeoutEmbeddings": ("(inner, timeout_ms)", "Wrap any embeddings provider with a per-call deadline."),
    "RetryingEmbeddings": ("(inner, max_retries=5, min_delay_ms=200, max_delay_ms=30000, factor=2.0, jitter=True)",
                           "Retry wrapper for embeddings. Exponential backoff on transient errors"),
    "RateLimitedEmbeddings": ("(inner, requests_per_minute, burst=None)",
                              "Token-bucket rate-limiter for embeddings. `requests_per_minute` caps"),
}


def test_submodule_order_and_traits():
    assert E.__all__[7:12] == ["FallbackEmbeddings", "RaceEmbeddings", "TimeoutEmbeddings", "RetryingEmbeddings",
                               "RateLimitedEmbeddings"]
    for name, (sig, first_line) in WRAPPERS.items():
        cls = getattr(E, name)
        assert cls.__text_signature__ == sig
        assert cls.__doc__.split("\n")[0] == first_line
        assert cls.embed_query.__text_signature__ == "($self, text)"
        assert cls.embed_documents.__text_signature__ == "($self, texts)"
        assert not hasattr(cls, "name")


def test_reprs_and_widths_through_nesting():
    f = fn(width=3)
    race = E.RaceEmbeddings([f, f])
    nested = E.TimeoutEmbeddings(E.RetryingEmbeddings(race), 1000)
    cases = [
        (race, "RaceEmbeddings(dim=3)"),
        (E.FallbackEmbeddings([race, nested]), "FallbackEmbeddings(dim=3)"),
        (nested, "TimeoutEmbeddings()"),
        (E.RetryingEmbeddings(nested), "RetryingEmbeddings(dim=3)"),
        (E.RateLimitedEmbeddings(nested, 60), "RateLimitedEmbeddings(dim=3)"),
    ]
    for obj, text in cases:
        assert repr(obj) == text and obj.dimensions == 3
    # Every wrapper, nested any way, is an accepted embeddings object.
    assert E.embed_documents_concurrent(E.RateLimitedEmbeddings(nested, 0), ["a", "b"], 1) == [[1.0] * 3] * 2


LIST_ERRORS = [
    # (constructor call, exception, exact message or fragment)
    (lambda: E.RaceEmbeddings([]), ValueError, "RaceEmbeddings: providers list must be non-empty"),
    (lambda: E.FallbackEmbeddings([]), ValueError, "FallbackEmbeddings: providers list must be non-empty"),
    (lambda: E.RaceEmbeddings((fn(),)), TypeError, "argument 'providers': 'tuple' object cannot be converted to 'PyList'"),
    (lambda: E.FallbackEmbeddings([], fall_through_on_all=1), TypeError, "argument 'fall_through_on_all'"),
    (lambda: E.FallbackEmbeddings([fn()], None), TypeError, "argument 'fall_through_on_all'"),
    # Every element is converted before any width is compared.
    (lambda: E.RaceEmbeddings([fn(width=2), "x", fn(width=3)]), TypeError, "expected a quorvane embeddings class (OpenAIEmbeddings"),
    (lambda: E.RaceEmbeddings([fn(width=1536), fn(width=1536), fn(width=768), fn(width=1024)]), ValueError,
     "RaceEmbeddings: provider #2 has dim 768 but #0 has dim 1536. Mixed dimensions + race semantics would "
     "silently corrupt your vector index."),
    (lambda: E.FallbackEmbeddings([fn(width=1536), fn(width=1024)]), ValueError,
     "FallbackEmbeddings: provider #1 has dim 1024 but #0 has dim 1536. Mixed dimensions would corrupt your "
     "vector index — use same-family models."),
    # Numbers are converted before the inner object.
    (lambda: E.TimeoutEmbeddings("x", 1.5), TypeError, "argument 'timeout_ms'"),
    (lambda: E.TimeoutEmbeddings(fn(), -1), OverflowError, ""),
    (lambda: E.TimeoutEmbeddings(lambda t: t, 5), TypeError, "expected a quorvane embeddings class (OpenAIEmbeddings"),
    (lambda: E.RetryingEmbeddings("x", max_retries=None), TypeError, "argument 'max_retries'"),
    (lambda: E.RetryingEmbeddings("x", factor="fast"), TypeError, "argument 'factor'"),
    (lambda: E.RetryingEmbeddings("x", jitter=1), TypeError, "argument 'jitter'"),
    (lambda: E.RetryingEmbeddings(object()), TypeError, "expected a quorvane embeddings class ("),
    (lambda: E.RateLimitedEmbeddings("x", 2 ** 32), OverflowError, "out of range integral type conversion attempted"),
    (lambda: E.RateLimitedEmbeddings("x", 5, burst="b"), TypeError, "argument 'burst'"),
]


@pytest.mark.parametrize("call,exc,text", LIST_ERRORS)
def test_construction_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value)
    if exc is TypeError and text.startswith("expected a quorvane embeddings class ("):
        assert not str(info.value).startswith("argument")


def test_accepted_numbers_and_durations_saturate():
    f = fn()
    # True is taken as the integer 1 (a 1 ms deadline: too short to call through on a loaded machine).
    E.TimeoutEmbeddings(f, True)
    for obj in (E.TimeoutEmbeddings(f, 2 ** 64 - 1),
                E.RetryingEmbeddings(f, 2 ** 64 - 1, 2 ** 64 - 1, 2 ** 64 - 1, -3, False),
                E.RateLimitedEmbeddings(f, 0, 0), E.RateLimitedEmbeddings(f, 2 ** 32 - 1, None)):
        # A huge deadline or delay never wraps into an instant timeout.
        assert obj.embed_query("q") == [1.0]


def test_frame_argument_errors():
    w = E.RetryingEmbeddings(fn())
    with pytest.raises(TypeError, match="argument 'texts': Can't extract `str` to `Vec`"):
        w.embed_documents("abc")
    with pytest.raises(TypeError, match="argument 'texts'"):
        w.embed_documents(["a", 1])
    with pytest.raises(TypeError, match="argument 'text'"):
        w.embed_query(b"q")
    assert w.embed_documents(("a", "b")) == [[1.0], [1.0]]


# -- race -----------------------------------------------------------------------------------

def test_race_winner_and_failures_in_completion_order(srv):
    srv.route("POST", "/fast/embeddings", status=500, body="fast broke")
    srv.route("POST", "/slow/embeddings", status=400, body="slow broke", delay_head=0.3)
    srv.route("POST", "/ok/embeddings", **openai_fake.embeddings_reply([[7.0]]), delay_head=0.1)
    assert E.RaceEmbeddings([openai(srv, "/fast"), openai(srv, "/ok")]).embed_query("q") == [7.0]
    with pytest.raises(RuntimeError) as info:
        E.RaceEmbeddings([openai(srv, "/slow"), openai(srv, "/fast")]).embed_documents(["q"])
    assert str(info.value) == (
        "other: RaceEmbeddings.embed_documents: all 2 inners failed:\n"
        "  - provider error: embeddings 500 Internal Server Error: fast broke\n"
        "  - provider error: embeddings 400 Bad Request: slow broke")
    # One provider: its own error, not the all-failed text.
    with pytest.raises(RuntimeError, match=r"^provider error: embeddings 500"):
        E.RaceEmbeddings([openai(srv, "/fast")]).embed_query("q")


# -- fallback -------------------------------------------------------------------------------

@pytest.mark.parametrize("first,through,expect", [
    ({"status": 429}, False, "backup"),
    ({"status": 503, "body": "busy"}, False, "backup"),
    ({"status": 400, "body": "bad input"}, False, "provider error: embeddings 400 Bad Request: bad input"),
    ({"status": 400, "body": "bad input"}, True, "backup"),
    ({"body": "not json"}, False, "provider error: decode: "),
])
def test_fallback_transient_and_terminal(srv, first, through, expect):
    srv.route("POST", "/a/embeddings", **first)
    srv.route("POST", "/b/embeddings", **openai_fake.embeddings_reply([[2.0]]))
    chain = E.FallbackEmbeddings([openai(srv, "/a"), openai(srv, "/b")], fall_through_on_all=through)
    if expect == "backup":
        assert chain.embed_query("q") == [2.0]
        assert [r.path for r in srv.requests] == ["/a/embeddings", "/b/embeddings"]
    else:
        with pytest.raises(RuntimeError) as info:
            chain.embed_query("q")
        assert str(info.value).startswith(expect)
        assert [r.path for r in srv.requests] == ["/a/embeddings"]


def test_fallback_malformed_url_is_terminal_and_last_error_wins(srv):
    srv.route("POST", "/b/embeddings", status=503, body="b busy")
    broken = E.OpenAIEmbeddings(KEY, "m", 1, base_url="http://[::1")
    backup = openai(srv, "/b")
    with pytest.raises(RuntimeError, match=r"^provider error: send: "):
        E.FallbackEmbeddings([broken, backup]).embed_query("q")
    assert srv.requests == []
    srv.route("POST", "/a/embeddings", status=502, body="a down")
    with pytest.raises(RuntimeError, match=r"^provider error: embeddings 503 Service Unavailable: b busy$"):
        E.FallbackEmbeddings([openai(srv, "/a"), backup]).embed_query("q")


# -- deadline -------------------------------------------------------------------------------

def test_timeout_cuts_a_slow_head_and_waits_for_a_slow_function(srv):
    srv.route("POST", "/slow/embeddings", **openai_fake.embeddings_reply([[1.0]]), delay_head=2.0)
    t0 = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^request timed out$"):
        E.TimeoutEmbeddings(openai(srv, "/slow"), 100).embed_query("q")
    assert time.monotonic() - t0 < 1.8
    # The shorter of two nested deadlines decides.
    t0 = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^request timed out$"):
        E.TimeoutEmbeddings(E.TimeoutEmbeddings(openai(srv, "/slow"), 1000), 50).embed_query("q")
    assert time.monotonic() - t0 < 0.9


SLOW = [
    ("value", None, lambda emb: emb.embed_query("q") == [1.0]),
    ("rows", None, lambda emb: emb.embed_documents(["a", "b"]) == [[1.0], [1.0]]),
    ("error", ValueError("late"), "other: embed_query: ValueError: late"),
]


@pytest.mark.parametrize("name, error, outcome", SLOW, ids=[c[0] for c in SLOW])
@pytest.mark.parametrize("nested", [False, True], ids=["one", "nested"])
def test_timeout_returns_what_a_slow_function_answers(name, error, outcome, nested):
    # The function holds the waiting thread until it returns: past the
    # deadline by then, its answer (or its error) is what the call gives.
    emb = fn(delay=0.3, error=error)
    emb = E.TimeoutEmbeddings(emb, 50)
    if nested:
        emb = E.TimeoutEmbeddings(E.RetryingEmbeddings(emb, max_retries=0), 5000)
    if isinstance(outcome, str):
        with pytest.raises(RuntimeError) as info:
            emb.embed_query("q")
        assert str(info.value) == outcome
    else:
        assert outcome(emb)


DEADLINE_OVER_FUNCTION = [
    ("one", lambda f: E.TimeoutEmbeddings(f, 50)),
    ("nested", lambda f: E.TimeoutEmbeddings(E.TimeoutEmbeddings(f, 5000), 50)),
]


@pytest.mark.parametrize("method", ["embed_query", "embed_documents"])
@pytest.mark.parametrize("name, wrap", DEADLINE_OVER_FUNCTION, ids=[c[0] for c in DEADLINE_OVER_FUNCTION])
def test_timeout_over_a_function_in_a_race_still_fires(name, wrap, method):
    # In a race the function runs on a pool thread, not held by the waiting
    # one: there the deadline must cut the wait short. The function returns
    # only once the test lets it, so the deadline is the only way out.
    release = threading.Event()

    def f(texts):
        release.wait(30)
        return [[1.0] for _ in texts]

    timed = wrap(E.FunctionEmbeddings(f, 1))
    race = E.RaceEmbeddings([timed, timed])
    arg = "q" if method == "embed_query" else ["q"]
    try:
        with pytest.raises(RuntimeError) as info:
            getattr(race, method)(arg)
        assert str(info.value).endswith("all 2 inners failed:\n  - request timed out\n  - request timed out")
    finally:
        release.set()


def test_timeout_passes_inner_errors():
    with pytest.raises(RuntimeError) as info:
        E.TimeoutEmbeddings(fn(error=ValueError("boom")), 5000).embed_query("q")
    assert str(info.value) == "other: embed_query: ValueError: boom"


# -- retry ----------------------------------------------------------------------------------

@pytest.mark.parametrize("replies,retries,calls,outcome", [
    ([{"status": 503, "body": "x"}] * 2, 5, 3, [5.0]),
    ([{"status": 503, "body": "x"}] * 3, 2, 3, "provider error: embeddings 503 Service Unavailable: x"),
    ([{"status": 429}], 5, 2, [5.0]),
    ([{"status": 501, "body": "nope"}], 5, 1, "provider error: embeddings 501 Not Implemented: nope"),
    ([{"status": 400, "body": "bad"}], 5, 1, "provider error: embeddings 400 Bad Request: bad"),
])
def test_retry_counts_on_scripted_statuses(srv, replies, retries, calls, outcome):
    for r in replies:
        srv.route("POST", "/v1/embeddings", **r)
    srv.route("POST", "/v1/embeddings", **openai_fake.embeddings_reply([[5.0]]))
    emb = E.RetryingEmbeddings(openai(srv, "/v1"), max_retries=retries, min_delay_ms=1, max_delay_ms=5)
    if isinstance(outcome, list):
        assert emb.embed_documents(["q"]) == [outcome]
    else:
        with pytest.raises(RuntimeError) as info:
            emb.embed_query("q")
        assert str(info.value) == outcome
    assert len(srv.requests) == calls


def test_retry_gives_each_attempt_its_own_deadline(srv):
    srv.route("POST", "/v1/embeddings", **openai_fake.embeddings_reply([[1.0]]), delay_head=1.0)
    srv.route("POST", "/v1/embeddings", **openai_fake.embeddings_reply([[3.0]]))
    emb = E.RetryingEmbeddings(E.TimeoutEmbeddings(openai(srv, "/v1"), 100), max_retries=2, min_delay_ms=1)
    assert emb.embed_query("q") == [3.0]
    assert len(srv.requests) == 2


# -- rate limit -----------------------------------------------------------------------------

def test_rate_limit_spacing_and_one_bucket_per_object():
    calls = []
    limited = E.RateLimitedEmbeddings(fn(calls=calls), 600, burst=1)  # one call per 100 ms
    t0 = time.monotonic()
    for _ in range(4):
        limited.embed_query("q")
    assert time.monotonic() - t0 >= 0.25  # three waits of about 100 ms (generous bound)
    # A batch takes one token, however many texts; holders share the bucket.
    retry = E.RetryingEmbeddings(limited)
    t0 = time.monotonic()
    E.embed_documents_concurrent(retry, [str(i) for i in range(50)], 0)
    limited.embed_query("q")
    assert time.monotonic() - t0 >= 0.15
    assert len(calls) == 6


def test_threads_overlap_through_one_wrapper(srv):
    lock = threading.Lock()
    state = {"now": 0, "peak": 0}

    def handler(req):
        with lock:
            state["now"] += 1
            state["peak"] = max(state["peak"], state["now"])
        time.sleep(0.2)
        with lock:
            state["now"] -= 1
        return Reply(**openai_fake.embeddings_reply([[1.0]]))

    srv.route("POST", "/v1/embeddings", handler=handler)
    emb = E.RetryingEmbeddings(E.RateLimitedEmbeddings(E.TimeoutEmbeddings(openai(srv, "/v1"), 10000), 0))
    out = []
    threads = [threading.Thread(target=lambda: out.append(emb.embed_query("q"))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert out == [[1.0]] * 4 and state["peak"] >= 2


# Where the function runs: on the calling thread, also under a deadline (it
# runs to completion there); on a pool thread in a race, whose contenders
# run at once.
THREADS = [
    ("bare", lambda f: f, True),
    ("retry+rate", lambda f: E.RetryingEmbeddings(E.RateLimitedEmbeddings(f, 0)), True),
    ("fallback", lambda f: E.FallbackEmbeddings([f]), True),
    ("deadline", lambda f: E.TimeoutEmbeddings(f, 5000), True),
    ("nested deadlines", lambda f: E.TimeoutEmbeddings(E.TimeoutEmbeddings(f, 5000), 5000), True),
    ("stack", lambda f: E.RetryingEmbeddings(E.RateLimitedEmbeddings(E.TimeoutEmbeddings(f, 5000), 0)), True),
    ("race", lambda f: E.RaceEmbeddings([f, f]), False),
    ("deadline in a race", lambda f: E.RaceEmbeddings([E.TimeoutEmbeddings(f, 5000)] * 2), False),
    ("race under a deadline", lambda f: E.TimeoutEmbeddings(E.RaceEmbeddings([f, f]), 5000), False),
]


@pytest.mark.parametrize("name, wrap, here", THREADS, ids=[t[0] for t in THREADS])
def test_which_thread_runs_the_function(name, wrap, here):
    seen = []

    def f(texts):
        seen.append(threading.get_ident())
        return [[float(len(t))] for t in texts]

    emb = wrap(E.FunctionEmbeddings(f, 1))
    assert emb.embed_query("abc") == [3.0]
    if hasattr(emb, "embed_documents"):  # FunctionEmbeddings itself offers only embed_query
        assert emb.embed_documents(["a", "bb"]) == [[1.0], [2.0]]
    assert seen and all((t == threading.get_ident()) == here for t in seen)


def test_a_pool_thread_keeps_its_python_thread_state_between_calls():
    # In a race (of two: one provider is called directly) the function runs
    # on pool threads; each keeps the thread state its first call made, so
    # thread-local data lives on.
    local = threading.local()
    counts = {}

    def f(texts):
        local.n = getattr(local, "n", 0) + 1
        counts.setdefault(threading.get_ident(), []).append(local.n)
        return [[1.0] for _ in texts]

    emb = E.RaceEmbeddings([E.FunctionEmbeddings(f, 1)] * 2)
    for _ in range(20):
        assert emb.embed_query("q") == [1.0]
    assert threading.get_ident() not in counts
    assert all(seen == list(range(1, len(seen) + 1)) for seen in counts.values())
    assert any(len(seen) > 1 for seen in counts.values())


def test_an_interpreter_with_kept_pool_thread_states_exits_cleanly():
    code = (
        "from quorvane import embeddings as E\n"
        "emb = E.RaceEmbeddings([E.FunctionEmbeddings(lambda t: [[2.0] for _ in t], 1)] * 2)\n"
        "assert [emb.embed_query('q') for _ in range(5)] == [[2.0]] * 5\n"
        "print('done')\n"
    )
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "done\n"
