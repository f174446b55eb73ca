"""quorvane.embeddings: the provider classes on their fakes, FunctionEmbeddings,
the presets, embed_documents_concurrent and the accepted-class conversion."""

import gc
import re
import struct
import threading
import time

import pytest

from quorvane import embeddings as E
from fakes import bedrock_fake, cohere_fake, gemini_fake, jina_fake, openai_fake, voyage_fake
from fakes.fake_http import FakeServer, Reply

KEY = "sk-embed-very-secret"
AWS_SECRET = "aws-embed-very-secret"
TITAN = "amazon.titan-embed-text-v2:0"
TITAN_PATH = "/model/amazon.titan-embed-text-v2%3A0/invoke"


@pytest.fixture
def srv():
    with FakeServer() as s:
        yield s


@pytest.fixture
def bedrock():
    with bedrock_fake.BedrockFake() as s:
        yield s


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def body(req):
    return req.body.decode()


# Each provider class: how to build it against a root, the path it posts to
# and a reply builder giving rows.
PROVIDERS = {
    "OpenAIEmbeddings": (lambda root, **kw: E.OpenAIEmbeddings(KEY, "m", 3, base_url=root + "/v1", **kw),
                         "/v1/embeddings", lambda rows: openai_fake.embeddings_reply(rows)),
    "JinaEmbeddings": (lambda root, **kw: E.JinaEmbeddings(KEY, "m", 3, base_url=root + "/v1", **kw),
                       "/v1/embeddings", lambda rows: jina_fake.embeddings(rows)),
    "VoyageEmbeddings": (lambda root, **kw: E.VoyageEmbeddings(KEY, "m", 3, base_url=root + "/v1", **kw),
                         "/v1/embeddings", lambda rows: voyage_fake.embeddings(rows)),
    "CohereEmbeddings": (lambda root, **kw: E.CohereEmbeddings(KEY, "m", 3, base_url=root, **kw),
                         "/v2/embed", lambda rows: cohere_fake.embed(rows)),
    "GeminiEmbeddings": (lambda root, **kw: E.GeminiEmbeddings(KEY, "m", 3, base_url=root, **kw),
                         "/v1beta/models/m:batchEmbedContents", lambda rows: gemini_fake.embed(rows)),
    "BedrockEmbeddings": (lambda root, **kw: E.BedrockEmbeddings("AKIDEXAMPLE", AWS_SECRET, "us-east-1",
                                                                 "cohere.embed-english-v3", 3,
                                                                 endpoint_override=root, **kw),
                          "/model/cohere.embed-english-v3/invoke",
                          lambda rows: {"json": {"embeddings": rows, "id": "x", "texts": []}}),
}


# -- class traits ------------------------------------------------------------------------

def test_submodule_contents_in_order():
    names = [n for n in E.__all__]
    assert names[:7] == ["FunctionEmbeddings", "OpenAIEmbeddings", "CohereEmbeddings", "VoyageEmbeddings",
                         "GeminiEmbeddings", "BedrockEmbeddings", "JinaEmbeddings"]
    assert names[-4:] == [
        "tei_embeddings", "together_embeddings", "embed_documents_concurrent", "aembed_documents_concurrent"]


SIGNATURES = {
    "OpenAIEmbeddings": "(api_key, model, dimensions, base_url=None, timeout_s=120, override_dimensions=None)",
    "JinaEmbeddings": "(api_key, model, dimensions, base_url=None, timeout_s=120, task_document=..., "
                      "task_query=..., output_dimensions=None)",
    "VoyageEmbeddings": "(api_key, model, dimensions, base_url=None, timeout_s=120, input_type_document=..., "
                        "input_type_query=...)",
    "CohereEmbeddings": "(api_key, model, dimensions, base_url=None, timeout_s=120, input_type_document=None, "
                        "input_type_query=None)",
    "GeminiEmbeddings": "(api_key, model, dimensions, base_url=None, timeout_s=120, task_type_document=..., "
                        "task_type_query=..., output_dimensionality=None)",
    "BedrockEmbeddings": "(access_key_id, secret_access_key, region, model_id, dimensions, session_token=None, "
                         "timeout_s=120, endpoint_override=None, format=None, max_concurrency=8, normalize=True, "
                         "cohere_input_type_document=None, cohere_input_type_query=None)",
    "FunctionEmbeddings": '(func, dimensions, name="custom")',
}

DOC_FIRST_LINES = {
    "OpenAIEmbeddings": "Native OpenAI Embeddings provider. Hits `/embeddings` directly — no Python",
    "JinaEmbeddings": "Native Jina AI Embeddings provider (`/v1/embeddings`). Task-aware",
    "VoyageEmbeddings": "Native Voyage AI Embeddings provider (`/v1/embeddings`). Voyage's RAG-tuned",
    "CohereEmbeddings": "Native Cohere Embeddings provider (`/v2/embed`). Cohere requires a per-request",
    "GeminiEmbeddings": "Native Gemini Embeddings provider (`/v1beta/models/{model}:batchEmbedContents`).",
    "BedrockEmbeddings": "Native Bedrock Embeddings provider — supports the Titan Embed family",
    "FunctionEmbeddings": "Wraps a Python callable as an `Embeddings` provider. The callable receives a",
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_class_traits(name):
    cls = getattr(E, name)
    assert cls.__module__ == "quorvane.embeddings"
    assert cls.__text_signature__ == SIGNATURES[name]
    assert cls.__doc__.split("\n")[0] == DOC_FIRST_LINES[name]
    assert cls.embed_query.__text_signature__ == "($self, text)"
    if name != "FunctionEmbeddings":
        assert cls.embed_documents.__text_signature__ == "($self, texts)"
    else:
        assert not hasattr(cls, "embed_documents")
    obj = make(name)
    for prop in ("name", "dimensions"):
        with pytest.raises(AttributeError):
            setattr(obj, prop, 1)


def test_function_docstrings_and_signatures():
    assert E.tei_embeddings.__text_signature__ == '(base_url, dimensions, model="tei", api_key="", timeout_s=120)'
    assert E.together_embeddings.__text_signature__ == "(api_key, model, dimensions, base_url=None, timeout_s=120)"
    assert E.embed_documents_concurrent.__text_signature__ == \
        "(embedder, texts, chunk_size=1024, max_concurrency=4)"
    assert E.together_embeddings.__doc__ == ("Together AI embeddings via the OpenAI-compatible endpoint.\n"
                                             "Default base_url: `https://api.together.xyz/v1`.")
    assert E.tei_embeddings.__doc__.startswith("HuggingFace TEI (Text Embeddings Inference)")


def make(name, model="m", dimensions=3, **kw):
    if name == "BedrockEmbeddings":
        return E.BedrockEmbeddings("AKIDEXAMPLE", AWS_SECRET, "us-east-1", model, dimensions, **kw)
    if name == "FunctionEmbeddings":
        return E.FunctionEmbeddings(lambda texts: [[0.0]] * len(texts), dimensions, **kw)
    return getattr(E, name)(KEY, model, dimensions, **kw)


def test_reprs_names_and_widths():
    cases = [
        (E.OpenAIEmbeddings(KEY, "it's", 1536, override_dimensions=256), "OpenAIEmbeddings(model='it's', dimensions=256)"),
        (E.JinaEmbeddings(KEY, "m", 1024, output_dimensions=256), "JinaEmbeddings(model='m', dimensions=256)"),
        (E.VoyageEmbeddings(KEY, "m", 1024), "VoyageEmbeddings(model='m', dimensions=1024)"),
        (E.CohereEmbeddings(KEY, "m", 1024), "CohereEmbeddings(model='m', dimensions=1024)"),
        (E.GeminiEmbeddings(KEY, "models/m", 768, output_dimensionality=256),
         "GeminiEmbeddings(model='models/m', dimensions=256)"),
        (E.BedrockEmbeddings("A", AWS_SECRET, "us-east-1", TITAN, 1024),
         f"BedrockEmbeddings(model='{TITAN}', dimensions=1024)"),
        (E.FunctionEmbeddings(len, 3), "FunctionEmbeddings(name='custom', dimensions=3)"),
        (E.FunctionEmbeddings(len, 0, name="o'k"), "FunctionEmbeddings(name='o'k', dimensions=0)"),
        (E.tei_embeddings("http://h", 8), "OpenAIEmbeddings(model='tei', dimensions=8)"),
        (E.together_embeddings(KEY, "t", 5), "OpenAIEmbeddings(model='t', dimensions=5)"),
    ]
    for obj, text in cases:
        assert repr(obj) == text
        assert KEY not in repr(obj) and AWS_SECRET not in repr(obj)
        width = int(text.rsplit("=", 1)[1][:-1])
        assert obj.dimensions == width
    assert E.BedrockEmbeddings("A", "S", "r", "Cohere.Embed", 1).name == "Cohere.Embed"


CONSTRUCTION_ERRORS = [
    # (class, kwargs beyond the required ones, exception, text fragment)
    ("OpenAIEmbeddings", {"timeout_s": None}, TypeError, "argument 'timeout_s'"),
    ("JinaEmbeddings", {"timeout_s": None}, TypeError, "argument 'timeout_s'"),
    ("VoyageEmbeddings", {"timeout_s": None}, TypeError, "argument 'timeout_s'"),
    ("CohereEmbeddings", {"timeout_s": None}, TypeError, "argument 'timeout_s'"),
    ("GeminiEmbeddings", {"output_dimensionality": 1.5}, TypeError, "argument 'output_dimensionality'"),
    ("JinaEmbeddings", {"task_document": 3}, TypeError, "argument 'task_document'"),
    ("BedrockEmbeddings", {"normalize": 1}, TypeError, "argument 'normalize'"),
    ("BedrockEmbeddings", {"max_concurrency": None}, TypeError, "argument 'max_concurrency'"),
    ("FunctionEmbeddings", {"name": None}, TypeError, "argument 'name'"),
    ("OpenAIEmbeddings", {"bogus": 1}, TypeError, "bogus"),
]


@pytest.mark.parametrize("name,kw,exc,text", CONSTRUCTION_ERRORS)
def test_constructor_argument_errors(name, kw, exc, text):
    with pytest.raises(exc, match=re.escape(text)):
        make(name, **kw)


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_dimensions_conversion(name):
    with pytest.raises(OverflowError):
        make(name, dimensions=-1)
    with pytest.raises(OverflowError):
        make(name, dimensions=2 ** 64)
    with pytest.raises(TypeError, match="argument 'dimensions'"):
        make(name, dimensions=1.5)
    assert make(name, dimensions=0).dimensions == 0
    assert make(name, dimensions=2 ** 64 - 1).dimensions == 2 ** 64 - 1


@pytest.mark.parametrize("fmt,error", [
    ("titan", None), ("TITAN", None), ("Cohere", None), ("titan ", "titan "), ("Bogus", "bogus"), ("", ""),
])
def test_bedrock_format(fmt, error):
    if error is None:
        E.BedrockEmbeddings("A", "S", "r", "m", 1, format=fmt)
        return
    with pytest.raises(ValueError) as info:
        E.BedrockEmbeddings("A", "S", "r", "m", 1, format=fmt)
    assert str(info.value) == f"format must be 'titan' or 'cohere', got '{error}'"


# -- the embed call frame ------------------------------------------------------------------------

@pytest.mark.parametrize("name", sorted(PROVIDERS))
def test_embed_frame_on_each_provider(srv, name):
    build, path, reply = PROVIDERS[name]
    if name == "BedrockEmbeddings":
        # This embedder refuses non-numbers and a row count other than the text count.
        srv.route("POST", path, **reply([[0.1, 2], [3]]))
        srv.route("POST", path, **reply([[3]]))
    else:
        srv.route("POST", path, **reply([[0.1, "x", 2], [3]]))
    e = build(srv.url(""))
    assert e.embed_documents(("a", "b")) == [[0.10000000149011612, 2.0], [3.0]]
    assert e.embed_query("q") == [3.0]  # the last row
    assert e.embed_documents([]) == []
    assert len(srv.requests) == 2
    for bad, arg in [("abc", "texts"), (["a", 1], "texts"), ((t for t in "ab"), "texts"), (None, "texts")]:
        with pytest.raises(TypeError, match=f"argument '{arg}'"):
            e.embed_documents(bad)
    with pytest.raises(TypeError, match="argument 'text'"):
        e.embed_query(b"q")
    assert len(srv.requests) == 2

    srv.reset()
    srv.route("POST", path, status=500, body="oops " + KEY)
    with pytest.raises(RuntimeError) as info:
        e.embed_query("q")
    assert str(info.value).startswith("provider error: ") and "500 Internal Server Error: oops" in str(info.value)
    srv.reset()
    srv.route("POST", path, status=429, headers={"retry-after": "3"}, body="slow")
    with pytest.raises(RuntimeError, match=r"^rate limited"):
        e.embed_documents(["a"])


def test_openai_requests(srv):
    srv.route("POST", "/v1//embeddings", **openai_fake.embeddings_reply([[1.0]]))
    srv.route("POST", "/v1/embeddings", **openai_fake.embeddings_reply([[1.0]]))
    E.OpenAIEmbeddings("", "m", 1536, base_url=srv.url("/v1/"), override_dimensions=256).embed_query("")
    E.OpenAIEmbeddings(KEY, "m", 1536, base_url=srv.url("/v1")).embed_documents(["a"])
    first, second = srv.requests
    assert first.path == "/v1//embeddings"  # the root is used as given
    assert first.headers["authorization"].rstrip() == "Bearer"  # an empty key still sends the header
    assert body(first) == '{"dimensions":256,"input":[""],"model":"m"}'
    assert body(second) == '{"input":["a"],"model":"m"}'


def test_task_and_input_type_defaults_and_none(srv):
    srv.route("POST", "/v1/embeddings", **jina_fake.embeddings([[1.0]]))
    srv.route("POST", "/v2/embed", **cohere_fake.embed([[1.0]]))
    srv.route("POST", re.compile(r"/v1beta/.*"), **gemini_fake.embed([[1.0]]))
    root = srv.url("")
    cases = [
        # (object, key in each sent body or entry, sent by embed_documents, sent by embed_query)
        (E.JinaEmbeddings(KEY, "m", 3, base_url=root + "/v1"), "task", "retrieval.passage", "retrieval.query"),
        (E.JinaEmbeddings(KEY, "m", 3, base_url=root + "/v1", task_document=None), "task", None, "retrieval.query"),
        (E.VoyageEmbeddings(KEY, "m", 3, base_url=root + "/v1"), "input_type", "document", "query"),
        (E.VoyageEmbeddings(KEY, "m", 3, base_url=root + "/v1", input_type_query=None), "input_type", "document", None),
        (E.CohereEmbeddings(KEY, "m", 3, base_url=root), "input_type", "search_document", "search_query"),
        (E.CohereEmbeddings(KEY, "m", 3, base_url=root, input_type_query=None, input_type_document="classification"),
         "input_type", "classification", "search_query"),
        (E.GeminiEmbeddings(KEY, "m", 3, base_url=root), "task_type", "RETRIEVAL_DOCUMENT", "RETRIEVAL_QUERY"),
        (E.GeminiEmbeddings(KEY, "m", 3, base_url=root, task_type_query=None), "task_type", "RETRIEVAL_DOCUMENT", None),
    ]
    for obj, key, doc_value, query_value in cases:
        srv.reset()
        srv.route("POST", "/v1/embeddings", **jina_fake.embeddings([[1.0]]))
        srv.route("POST", "/v2/embed", **cohere_fake.embed([[1.0]]))
        srv.route("POST", re.compile(r"/v1beta/.*"), **gemini_fake.embed([[1.0]]))
        obj.embed_documents(["d"])
        obj.embed_query("q")
        for req, want in zip(srv.requests, (doc_value, query_value)):
            sent = req.json()
            entry = sent["requests"][0] if "requests" in sent else sent
            assert entry.get(key) == want, (repr(obj), sent)


def test_widths_sent_only_when_asked(srv):
    srv.route("POST", "/v1/embeddings", **jina_fake.embeddings([[1.0]]))
    srv.route("POST", re.compile(r"/v1beta/.*"), **gemini_fake.embed([[1.0]]))
    root = srv.url("")
    E.JinaEmbeddings(KEY, "m", 1024, base_url=root + "/v1", output_dimensions=256).embed_query("q")
    E.JinaEmbeddings(KEY, "m", 1024, base_url=root + "/v1").embed_query("q")
    E.GeminiEmbeddings(KEY, "m", 768, base_url=root, output_dimensionality=256).embed_query("q")
    E.GeminiEmbeddings(KEY, "m", 768, base_url=root).embed_query("q")
    jina_on, jina_off, gem_on, gem_off = [r.json() for r in srv.requests]
    assert jina_on["dimensions"] == 256 and "dimensions" not in jina_off
    assert gem_on["requests"][0]["output_dimensionality"] == 256
    assert "output_dimensionality" not in gem_off["requests"][0]


def test_gemini_key_in_a_header_and_model_path_encoded(srv):
    srv.route("POST", re.compile(r"/v1beta/.*"), **gemini_fake.embed([[1.0]]))
    E.GeminiEmbeddings(KEY, "models/m", 3, base_url=srv.url("//")).embed_query("q")
    E.GeminiEmbeddings(KEY, "a/b?c", 3, base_url=srv.url("")).embed_query("q")
    plain, odd = srv.requests
    assert plain.path == "/v1beta/models/m:batchEmbedContents" and plain.query == []
    assert plain.headers["x-goog-api-key"] == KEY
    assert plain.json()["requests"][0]["model"] == "models/m"
    assert odd.path == "/v1beta/models/a%2Fb%3Fc:batchEmbedContents" and odd.query == []


def test_presets(srv):
    srv.route("POST", "/tei/embeddings", **openai_fake.embeddings_reply([[1.0]]))
    tei = E.tei_embeddings(srv.url("/tei"), 8)
    assert tei.embed_query("q") == [1.0]
    req = srv.requests[0]
    assert req.headers["authorization"].rstrip() == "Bearer"
    assert req.json() == {"input": ["q"], "model": "tei"}
    together = E.together_embeddings(KEY, "t", 5, base_url=None)
    assert (together.name, together.dimensions) == ("t", 5)
    with pytest.raises(TypeError, match="argument 'base_url'"):
        E.tei_embeddings(None, 3)
    with pytest.raises(TypeError, match="argument 'timeout_s'"):
        E.together_embeddings(KEY, "t", 5, timeout_s=None)


def test_keys_never_in_errors(srv):
    e = E.JinaEmbeddings("k\n" + KEY, "m", 3, base_url=srv.url("/v1"))
    with pytest.raises(RuntimeError) as info:
        e.embed_query("q")
    assert str(info.value).startswith("provider error: send: ") and KEY not in str(info.value)
    assert srv.requests == []


# -- Bedrock -----------------------------------------------------------------------------------

def botocore_signature(req, region="us-east-1", token=None):
    from botocore.auth import SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    signed = re.search(r"SignedHeaders=([^,]+)", req.headers["authorization"]).group(1).split(";")
    request = AWSRequest(method=req.method, url=f"http://{req.headers['host']}{req.path}", data=req.body,
                         headers={n: req.headers[n] for n in signed if n != "host"})
    request.context["timestamp"] = req.headers["x-amz-date"]
    auth = SigV4Auth(Credentials("AKIDEXAMPLE", AWS_SECRET, token), "bedrock", region)
    canonical = auth.canonical_request(request)
    return auth.signature(auth.string_to_sign(request, canonical), request)


def test_bedrock_titan_and_cohere_requests_signed(bedrock):
    bedrock.titan_route(TITAN_PATH)
    bedrock.route("POST", "/model/cohere.embed-english-v3/invoke",
                  json={"embeddings": {"float": [[3, 4]]}, "id": "x"})
    titan = E.BedrockEmbeddings("AKIDEXAMPLE", AWS_SECRET, "us-east-1", TITAN, 3, session_token="tok",
                                endpoint_override=bedrock.url("/"), normalize=False)
    assert titan.embed_query("abcd") == [4.0, f32(4.1), f32(4.2)]
    cohere = E.BedrockEmbeddings("AKIDEXAMPLE", AWS_SECRET, "us-east-1", "cohere.embed-english-v3", 3,
                                 endpoint_override=bedrock.url(), cohere_input_type_query="q-type")
    assert cohere.embed_query("q") == [3.0, 4.0]
    t_req, c_req = bedrock.requests
    assert body(t_req) == '{"dimensions":3,"inputText":"abcd","normalize":false}'
    assert body(c_req) == '{"embedding_types":["float"],"input_type":"q-type","texts":["q"]}'
    assert t_req.headers["x-amz-security-token"] == "tok"
    for req, token in ((t_req, "tok"), (c_req, None)):
        claimed = re.search(r"Signature=([0-9a-f]{64})", req.headers["authorization"]).group(1)
        assert claimed == botocore_signature(req, token=token)
        assert AWS_SECRET not in str(req.headers)


def test_bedrock_titan_window_and_first_failure(bedrock):
    texts = [f"t{i:02d}" for i in range(20)]
    bedrock.titan_route(TITAN_PATH, delays={t: 0.02 for t in texts}, fail={"t01": 500, "t05": 400})
    e = E.BedrockEmbeddings("AKIDEXAMPLE", AWS_SECRET, "us-east-1", TITAN, 3, endpoint_override=bedrock.url(),
                            max_concurrency=3)
    with pytest.raises(RuntimeError) as info:
        e.embed_documents(texts)
    assert str(info.value).startswith("provider error: bedrock embed 500 Internal Server Error: ")
    assert sorted(r.json()["inputText"] for r in bedrock.requests) == texts
    in_flight = peak = 0
    for ev in bedrock.events:
        in_flight += 1 if ev.startswith("start") else -1
        peak = max(peak, in_flight)
    assert 1 <= peak <= 3
    # Replies still going out when the error came log their end later: let
    # them, or one lands in the next part's log.
    deadline = time.monotonic() + 10
    while sum(1 if ev.startswith("start") else -1 for ev in bedrock.events) and time.monotonic() < deadline:
        time.sleep(0.01)

    bedrock.reset()
    bedrock.titan_route(TITAN_PATH, delays={"t00": 0.05})
    one = E.BedrockEmbeddings("AKIDEXAMPLE", AWS_SECRET, "us-east-1", TITAN, 3, endpoint_override=bedrock.url(),
                              max_concurrency=0)
    assert [v[0] for v in one.embed_documents(texts[:4])] == [3.0] * 4
    deadline = time.monotonic() + 10  # the fake logs a reply's end just after sending it
    while len(bedrock.events) < 8 and time.monotonic() < deadline:
        time.sleep(0.01)
    events = bedrock.events
    assert events == [e for i in range(1, 5) for e in (f"start {i} {texts[i - 1]}", f"end {i} {texts[i - 1]}")]


# -- FunctionEmbeddings -----------------------------------------------------------------------

def rows_of(value):
    return lambda texts: value


async def coroutine_function(texts):
    return [[1.0]]


FUNCTION_CASES = [
    # (function, embed_query result or exception type, native embed_documents of ["a"] or error text)
    (lambda t: [[1, 2.5]] * len(t), [1.0, 2.5], [[1.0, 2.5]]),
    (rows_of([[0.1, 0.2], [9]]), [0.10000000149011612, 0.20000000298023224], [[f32(0.1), f32(0.2)], [9.0]]),
    (rows_of([(1, 2)]), [1.0, 2.0], [[1.0, 2.0]]),
    (rows_of([[1e300]]), [float("inf")], [[float("inf")]]),
    (rows_of([]), IndexError, []),
    (rows_of(([1.0],)), TypeError, "other: embed_documents: expected list[list[float]]"),
    (rows_of(None), TypeError, "other: embed_documents: expected list[list[float]]"),
    (coroutine_function, TypeError, "other: embed_documents: expected list[list[float]]"),
    (rows_of([0.5, 0.7]), TypeError, "other: embed_documents: TypeError: 'float' object cannot be converted to 'Sequence'"),
    (rows_of(["ab"]), TypeError, "other: embed_documents: TypeError: Can't extract `str` to `Vec`"),
    (rows_of([[1, "x"]]), TypeError, "other: embed_documents: TypeError: must be real number, not str"),
    (lambda t: (_ for _ in ()).throw(ValueError("bad")), ValueError, "other: embed_documents: ValueError: bad"),
    (42, TypeError, "other: embed_documents: TypeError: 'int' object is not callable"),
]


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("func,query,native", FUNCTION_CASES)
def test_function_embeddings(func, query, native):
    e = E.FunctionEmbeddings(func, 3)
    if isinstance(query, type):
        with pytest.raises(query):
            e.embed_query("a")
    else:
        assert e.embed_query("a") == query
    if isinstance(native, str):
        with pytest.raises(RuntimeError) as info:
            E.embed_documents_concurrent(e, ["a"], 0, 1)
        assert str(info.value) == native
    elif len(native) == 1:
        assert E.embed_documents_concurrent(e, ["a"]) == native
    else:
        # A count other than the number of texts is the concurrent call's own failure.
        with pytest.raises(RuntimeError, match=rf"expected 1 embeddings, got {len(native)}$"):
            E.embed_documents_concurrent(e, ["a"])


class Half(float):
    pass


class Four:
    def __float__(self):
        return 4.0


class ReadsSeven(list):
    def __iter__(self):
        return iter([7.0])


# Rows of every item kind and sequence kind: exact floats, other numbers
# through the float protocol, and a list subclass read by its own iteration.
ROW_KINDS = [
    ([0.5, 2, True, Half(1.5), Four(), -0.0], [0.5, 2.0, 1.0, 1.5, 4.0, -0.0]),
    ((0.25, Four(), 3), [0.25, 4.0, 3.0]),
    (ReadsSeven([1.0, 2.0]), [7.0]),
    (range(3), [0.0, 1.0, 2.0]),
    ([0.1] * 1000, [f32(0.1)] * 1000),
    ([], []),
]


@pytest.mark.parametrize("row,expected", ROW_KINDS)
def test_rows_of_every_item_kind(row, expected):
    got = E.FunctionEmbeddings(rows_of([row]), 3).embed_query("a")
    assert got == expected
    assert [struct.pack("<f", x) for x in got] == [struct.pack("<f", x) for x in expected]


ARRAY_ROWS = [
    # (make the row from NumPy and array, expected values): whole-buffer reads
    # and every layout that must still go item by item.
    (lambda np, array: np.array([0.1, 2.5, -3], dtype=np.float32), [f32(0.1), 2.5, -3.0]),
    (lambda np, array: np.array([0.1, 1e300], dtype=np.float64), [f32(0.1), float("inf")]),
    (lambda np, array: np.arange(6, dtype=np.float32)[::2], [0.0, 2.0, 4.0]),
    (lambda np, array: np.array([1.5, 2], dtype=">f4"), [1.5, 2.0]),
    (lambda np, array: np.array([1, 2], dtype=np.int64), [1.0, 2.0]),
    (lambda np, array: np.zeros(0, dtype=np.float32), []),
    (lambda np, array: array.array("f", [0.1, 2.5]), [f32(0.1), 2.5]),
    (lambda np, array: array.array("d", [0.1]), [f32(0.1)]),
    (lambda np, array: memoryview(array.array("f", [7.0])), [7.0]),
    (lambda np, array: b"ab", [97.0, 98.0]),
]


@pytest.mark.parametrize("make,expected", ARRAY_ROWS)
def test_array_rows(make, expected):
    np = pytest.importorskip("numpy")
    import array

    row = make(np, array)
    assert E.FunctionEmbeddings(rows_of([row]), 3).embed_query("a") == expected


def test_a_row_changed_by_its_own_items_while_read():
    row = []

    class Clears:
        def __float__(self):
            row.clear()
            return 1.0

    row.extend([0.5, Clears(), 2.0, 3.0])
    assert E.FunctionEmbeddings(rows_of([row]), 4).embed_query("a") == [0.5, 1.0]

    class Grows:
        def __float__(self):
            # Far past the list's room: its items move while it is read.
            row.extend([0.25] * 5000)
            return 1.0

    row[:] = [0.5, Grows(), 2.0]
    assert E.FunctionEmbeddings(rows_of([row]), 5003).embed_query("a") == [0.5, 1.0, 2.0] + [0.25] * 5000
    row.extend([Four(), "x"])
    with pytest.raises(TypeError, match="must be real number, not str"):
        E.FunctionEmbeddings(rows_of([row]), 2).embed_query("a")


def test_function_sees_lists_of_str_and_is_kept_alive():
    seen = []

    def fn(texts):
        seen.append((type(texts), list(texts), threading.current_thread() is threading.main_thread()))
        return [[float(len(t))] for t in texts]

    e = E.FunctionEmbeddings(fn, 1, name="lens")
    assert (e.name, e.dimensions) == ("lens", 1)
    assert e.embed_query("abc") == [3.0]
    assert E.embed_documents_concurrent(e, ["a", "bb", "ccc"], 2, 2) == [[1.0], [2.0], [3.0]]
    assert seen[0] == (list, ["abc"], True)
    assert sorted(s[1] for s in seen[1:]) == [["a", "bb"], ["ccc"]]
    assert not any(s[2] for s in seen[1:])  # native calls run off the caller's thread
    del fn, e
    gc.collect()


# -- embed_documents_concurrent and the accepted classes -------------------------------------

def test_chunks_in_order_from_one_function():
    calls = []

    def encode(texts):
        calls.append(len(texts))
        return [[float(t)] for t in texts]

    texts = [str(i) for i in range(2500)]
    out = E.embed_documents_concurrent(E.FunctionEmbeddings(encode, 1), texts)
    assert out == [[float(i)] for i in range(2500)]
    assert sorted(calls) == [452, 1024, 1024]
    calls.clear()
    assert E.embed_documents_concurrent(E.FunctionEmbeddings(encode, 1), texts, 0, 0) == out
    assert calls == [2500]
    calls.clear()
    assert E.embed_documents_concurrent(E.FunctionEmbeddings(encode, 1), [], 5, 2 ** 64 - 1) == []
    assert calls == []


def counting(handler, pause):
    """`handler` behind a pause, counting the requests in flight at once."""
    lock = threading.Lock()
    state = {"now": 0, "peak": 0}

    def counted(req):
        with lock:
            state["now"] += 1
            state["peak"] = max(state["peak"], state["now"])
        time.sleep(pause)
        with lock:
            state["now"] -= 1
        return handler(req)

    return counted, state


def test_in_flight_bound_measured_at_the_fake(srv):
    handler, state = counting(openai_fake.embeddings_handler(2), 0.05)
    srv.route("POST", "/v1/embeddings", handler=handler)
    e = E.OpenAIEmbeddings(KEY, "m", 2, base_url=srv.url("/v1"))
    texts = [f"t{i}" * (i % 3 + 1) for i in range(200)]
    out = E.embed_documents_concurrent(e, texts, 10, 3)
    assert [v[0] for v in out] == [float(len(t)) for t in texts]
    assert len(srv.requests) == 20 and 1 <= state["peak"] <= 3
    state["peak"] = 0
    E.embed_documents_concurrent(e, texts, 10, 2 ** 61)  # clamped to the number of chunks
    assert state["peak"] >= 1


def test_concurrent_failures(srv):
    srv.route("POST", "/v1/embeddings", **openai_fake.embeddings_reply([[1.0]]))
    e = E.OpenAIEmbeddings(KEY, "m", 1, base_url=srv.url("/v1"))
    with pytest.raises(RuntimeError) as info:
        E.embed_documents_concurrent(e, ["a", "b", "c"], 2, 2)
    assert str(info.value) == "other: embed_documents_concurrent: expected 3 embeddings, got 2"
    srv.reset()
    srv.route("POST", "/v1/embeddings", status=401, body="bad key")
    with pytest.raises(RuntimeError, match=r"^provider error: embeddings 401 Unauthorized: bad key$"):
        E.embed_documents_concurrent(e, ["a", "b"], 1, 1)
    # Argument order: texts first, the embedder last and without an argument name.
    with pytest.raises(TypeError, match="argument 'texts'"):
        E.embed_documents_concurrent(lambda t: t, "abc")
    with pytest.raises(TypeError, match="argument 'chunk_size'"):
        E.embed_documents_concurrent(e, ["a"], None)
    with pytest.raises(OverflowError):
        E.embed_documents_concurrent(e, ["a"], 1, -1)
    for bad in (lambda t: t, object(), None):
        with pytest.raises(TypeError) as info:
            E.embed_documents_concurrent(bad, ["a"])
        assert str(info.value) == ("expected a quorvane embeddings class (OpenAIEmbeddings / CohereEmbeddings / "
                                   "VoyageEmbeddings / GeminiEmbeddings / BedrockEmbeddings / JinaEmbeddings / "
                                   "FunctionEmbeddings / FallbackEmbeddings / RaceEmbeddings / TimeoutEmbeddings / "
                                   "RetryingEmbeddings / RateLimitedEmbeddings / CachedEmbeddings)")


def test_every_class_is_accepted_and_shares_its_client(srv):
    for name, (build, path, reply) in PROVIDERS.items():
        srv.reset()
        srv.route("POST", path, **reply([[1.0]]))
        e = build(srv.url(""))
        assert E.embed_documents_concurrent(e, ["a"]) == [[1.0]], name
    assert E.embed_documents_concurrent(E.FunctionEmbeddings(lambda t: [[2.0]], 1), ["x"]) == [[2.0]]

    srv.reset()
    srv.route("POST", "/v1/embeddings", **openai_fake.embeddings_reply([[1.0]]))
    e = E.OpenAIEmbeddings(KEY, "m", 1, base_url=srv.url("/v1"))
    e.embed_query("a")
    E.embed_documents_concurrent(e, ["b"])
    first, second = srv.requests
    assert first.connection == second.connection  # one client, one pool


def test_threads_embed_through_one_object_at_once(srv):
    handler, state = counting(lambda req: Reply(**openai_fake.embeddings_reply([[1.0]])), 0.2)
    srv.route("POST", "/v1/embeddings", handler=handler)
    e = E.OpenAIEmbeddings(KEY, "m", 1, base_url=srv.url("/v1"))
    results = []
    threads = [threading.Thread(target=lambda: results.append(e.embed_query("q"))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert results == [[1.0]] * 4 and state["peak"] >= 2
