"""The HTTP facility's transport as every client meets it: compressed replies
(asked for, decoded, and held to each body limit in decoded bytes) and the
roots HTTPS trusts (SSL_CERT_FILE / SSL_CERT_DIR)."""
import os
import shutil
import subprocess

import pytest

import quorvane_probe as Probe
from bounded import bound, run_bounded
from fakes import openai_fake
from fakes.fake_http import FakeServer, compressed_zeros
from quorvane import embeddings as E
from quorvane import providers as P
from quorvane.loaders import S3Loader, WebLoader

KEY = "sk-test"
MSGS = [{"role": "user", "content": "hi"}]
CODINGS = ["gzip", "deflate", "br", "zstd"]
GIB = 1 << 30


@pytest.fixture
def srv():
    with FakeServer() as s:
        yield s


def offered(srv):
    """The codings the first request offered."""
    value = srv.requests[0].headers.get("accept-encoding", "")
    return {c.strip() for c in value.split(",") if c.strip()}


def need_coding(coding):
    module = {"br": "brotli", "zstd": "zstandard"}.get(coding)
    if module:
        pytest.importorskip(module)


# ---------------------------------------------------------------------------
# Compressed replies, read by each kind of client

def chat_stream(srv, coding):
    srv.route("POST", "/v1/chat/completions", sse_delay=0.01, content_encoding=coding,
              **openai_fake.chat_stream(text=["He", "llo", " there"]))
    events = list(P.OpenAIChat(KEY, "gpt-4o", base_url=srv.url("/v1")).stream(MSGS))
    return [e.get("text") for e in events], events[-1]["type"]


def chat_invoke(srv, coding):
    srv.route("POST", "/v1/chat/completions", content_encoding=coding,
              **openai_fake.chat_completion(content="Hello there"))
    return P.OpenAIChat(KEY, "gpt-4o", base_url=srv.url("/v1")).invoke(MSGS)["text"]


def embed(srv, coding):
    srv.route("POST", "/v1/embeddings", content_encoding=coding,
              **openai_fake.embeddings_reply([[0.5, 1.0, 2.0], [3.0, 4.0, 5.0]]))
    return E.OpenAIEmbeddings(KEY, "m", 3, base_url=srv.url("/v1")).embed_documents(["a", "b"])


def web_page(srv, coding):
    # The loaders' blocking client; the chunks split the coded stream anywhere.
    srv.route("GET", "/page", headers={"content-type": "text/plain"}, content_encoding=coding,
              chunks=["caf", "\u00e9 " * 5000, "end"])
    [doc] = WebLoader(srv.url("/page")).load()
    return len(doc["content"]), doc["content"][-5:]


READERS = {
    "stream": (chat_stream, (["He", "llo", " there", "Hello there"], "done")),
    "invoke": (chat_invoke, "Hello there"),
    "embeddings": (embed, [[0.5, 1.0, 2.0], [3.0, 4.0, 5.0]]),
    "web-loader": (web_page, (3 + 2 * 5000 + 3, "\u00e9 end")),
}


@pytest.mark.parametrize("coding", CODINGS)
@pytest.mark.parametrize("read, expected", READERS.values(), ids=READERS.keys())
def test_a_compressed_reply_reads_as_the_plain_one(srv, read, expected, coding):
    need_coding(coding)
    if coding in ("br", "zstd"):
        # Offered only where this libcurl decodes it: ask a plain request first.
        srv.route("GET", "/probe", body="x")
        WebLoader(srv.url("/probe")).load()
        if coding not in offered(srv):
            pytest.skip(f"this libcurl does not decode {coding}")
        srv.reset()
    assert read(srv, coding) == expected
    assert {"gzip", "deflate"} <= offered(srv)


def test_a_callers_own_accept_encoding_goes_out_alone(srv):
    srv.route("GET", "/x", json={"a": 1})
    tool = Probe.tools.HttpRequestTool(allowed_methods=["GET"], allowed_hosts=["127.0.0.1"])
    got = Probe.run_tool(tool, {"method": "GET", "url": srv.url("/x"), "headers": {"Accept-Encoding": "identity"}})
    assert got["body"] == {"a": 1}
    assert [v for n, v in srv.requests[0].header_list if n.lower() == "accept-encoding"] == ["identity"]


def test_a_coding_never_offered_is_still_decoded(srv):
    # RFC 9110 lets a server compress anyway; the reply reads as if plain.
    srv.route("GET", "/x", headers={"content-type": "application/json"}, content_encoding="gzip",
              body='{"a": [1, 2, 3]}')
    tool = Probe.tools.HttpRequestTool(allowed_methods=["GET"], allowed_hosts=["127.0.0.1"])
    got = Probe.run_tool(tool, {"method": "GET", "url": srv.url("/x"), "headers": {"Accept-Encoding": "identity"}})
    assert got["body"] == {"a": [1, 2, 3]} and got["headers"]["content-encoding"] == "gzip"


def test_a_corrupt_coded_body_is_an_error_not_a_reply(srv):
    srv.route("POST", "/v1/embeddings", headers={"content-encoding": "gzip", "content-type": "application/json"},
              body=b"\x1f\x8b\x08\x00not gzip at all")
    with pytest.raises(RuntimeError, match="decode"):
        E.OpenAIEmbeddings(KEY, "m", 3, base_url=srv.url("/v1")).embed_documents(["a"])


# ---------------------------------------------------------------------------
# Compression bombs: 1 GiB of zeros in 1 MiB or less, against each body
# limit. Each is refused at its limit with that limit's own error, and the
# child's peak memory stays near the limit.

BOMB_CASES = {
    # The async client's max_body_bytes: the HTTP tool's 16 MiB.
    "tool-max-body": ("""
        import quorvane_probe as Probe
        tool = Probe.tools.HttpRequestTool(allowed_methods=["GET"], allowed_hosts=["127.0.0.1"])
        try:
            Probe.run_tool(tool, {"method": "GET", "url": sys.argv[1] + "/bomb"})
        except RuntimeError as e:
            print(e)
        """, "larger than 16777216 bytes", 16),
    # The event-stream reader's line cap (8 MiB): the zeros are one endless line.
    "sse-line-cap": ("""
        from quorvane import providers as P
        try:
            for item in P.OpenAIChat("sk", "m", base_url=sys.argv[1] + "/v1").stream([{"role": "user", "content": "hi"}]):
                pass
        except RuntimeError as e:
            print(e)
        """, "sse: Parse error: line longer than 8388608 bytes", 8),
    # A provider's reply, before any JSON decoding: the embeddings client's
    # limit for one batch (157 MiB).
    "embeddings-reply": ("""
        from quorvane import embeddings as E
        try:
            E.OpenAIEmbeddings("sk", "m", 3, base_url=sys.argv[1] + "/v1").embed_documents(["a"])
        except RuntimeError as e:
            print(e)
        """, "decode: response body larger than 164626432 bytes", 157),
    # The loaders' blocking client: its 50 MiB default.
    "web-loader": ("""
        from quorvane.loaders import WebLoader
        try:
            WebLoader(sys.argv[1] + "/bomb").load()
        except RuntimeError as e:
            print(e)
        """, "larger than 52428800 bytes", 50),
    # A loader's own size cap: the object is skipped, the others kept.
    "s3-file-cap": ("""
        from quorvane.loaders import S3Loader
        docs = S3Loader("A", "S", "r", "b", base_url=sys.argv[1], max_file_size_bytes=1 << 20).load()
        print([d["metadata"]["key"] for d in docs])
        """, "['ok.txt']", 1),
}


def s3_listing(keys):
    items = "".join(f"<Contents><Key>{k}</Key><Size>10</Size><ETag>e</ETag></Contents>" for k in keys)
    return f'<?xml version="1.0"?><ListBucketResult>{items}<IsTruncated>false</IsTruncated></ListBucketResult>'


# gzip inflates at most about 1,000 times; br and zstd far more, so one
# network read may decode past what curl holds for a paused reader (64 MiB).
@pytest.mark.parametrize("coding", ["gzip", "br", "zstd"])
@pytest.mark.parametrize("code, expected, limit_mb", BOMB_CASES.values(), ids=BOMB_CASES.keys())
def test_a_compression_bomb_is_refused_at_each_limit(srv, code, expected, limit_mb, coding):
    need_coding(coding)
    bomb = {"headers": {"content-encoding": coding, "content-type": "application/json"},
            "chunks": lambda: compressed_zeros(coding, GIB)}
    srv.route("GET", "/bomb", **bomb)
    srv.route("POST", "/v1/embeddings", **bomb)
    srv.route("POST", "/v1/chat/completions", **dict(bomb, headers={"content-encoding": coding,
                                                                   "content-type": "text/event-stream"}))
    srv.route("GET", "/b", body=s3_listing(["bomb.txt", "ok.txt"]))
    srv.route("GET", "/b/bomb.txt", **bomb)
    srv.route("GET", "/b/ok.txt", body="fine")
    accepted = [expected]
    if coding != "gzip" and (limit_mb > 64 or "sse" in expected):
        # One network read of br or zstd may decode past the 64 MiB curl
        # holds for a paused reader (whether it does depends on how full the
        # reads come): a whole-body limit within reach of that still gives
        # its own refusal, a farther one or the stream's line cap may not.
        accepted.append("response body decodes to more than 67108864 bytes ahead of its reader")
    lines, peak_mb = run_bounded(code, srv.url(""), address_space_mb=4096, timeout=120)
    assert any(text in line for line in lines for text in accepted), lines
    # The interpreter and the module take about 40 MiB; the reader holds the
    # limit (twice over while its buffer grows), curl at most 64 MiB more.
    assert peak_mb < bound(100 + 64 + 2 * limit_mb), peak_mb


# ---------------------------------------------------------------------------
# Certificate roots: a private CA trusted through SSL_CERT_FILE or SSL_CERT_DIR.

def make_ca(d):
    """A test CA and a server certificate for 127.0.0.1 signed by it."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)
    ca_key, ca, key, csr, cert, ext = (os.path.join(d, n) for n in
                                       ("ca.key", "ca.crt", "srv.key", "srv.csr", "srv.crt", "san.ext"))
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key,
        "-out", ca, "-days", "2", "-subj", "/CN=quorvane transport test CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
        "-extfile", ext)
    return ca, cert, key


@pytest.fixture
def https(tmp_path, monkeypatch):
    if not shutil.which("openssl"):
        pytest.skip("openssl is not installed")
    for name in ("SSL_CERT_FILE", "SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    ca, cert, key = make_ca(str(tmp_path))
    # A folder of roots under their subject-hash names, as `openssl rehash` makes them.
    roots = tmp_path / "roots"
    roots.mkdir()
    shutil.copy(ca, roots / "test-ca.pem")
    subprocess.run(["openssl", "rehash", str(roots)], check=True, capture_output=True, timeout=60)
    with FakeServer(tls=(cert, key)) as s:
        s.route("POST", "/v1/embeddings", **openai_fake.embeddings_reply([[1.0, 2.0, 3.0]]))
        s.route("GET", "/page", body="private page")
        s.ca, s.roots = ca, str(roots)
        yield s


def embeddings_call(url):
    return E.OpenAIEmbeddings(KEY, "m", 3, base_url=url + "/v1").embed_documents(["a"])


def web_call(url):
    return WebLoader(url + "/page").load()[0]["content"]


CALLERS = {"async-client": (embeddings_call, [[1.0, 2.0, 3.0]]), "blocking-client": (web_call, "private page")}


@pytest.mark.parametrize("call, expected", CALLERS.values(), ids=CALLERS.keys())
@pytest.mark.parametrize("variable", ["SSL_CERT_FILE", "SSL_CERT_DIR"])
def test_a_private_ca_is_trusted_through_the_environment(https, monkeypatch, call, expected, variable):
    url = https.url("")
    with pytest.raises(RuntimeError, match="(?i)certificate"):
        call(url)
    # Read for each new request: no restart needed, and a refused or trusted
    # connection of before is never reused under other roots.
    monkeypatch.setenv(variable, https.ca if variable == "SSL_CERT_FILE" else https.roots)
    assert call(url) == expected
    monkeypatch.delenv(variable)
    with pytest.raises(RuntimeError, match="(?i)certificate"):
        call(url)


def test_roots_that_cannot_be_read_trust_nothing(https, monkeypatch, tmp_path):
    monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "missing.pem"))
    with pytest.raises(RuntimeError):
        embeddings_call(https.url(""))
    assert https.requests == []
