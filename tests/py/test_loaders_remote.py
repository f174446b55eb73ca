"""Web page, sitemap, S3 and Confluence loaders against local fakes and moto."""
import base64
import os
import threading
from urllib.parse import quote

import pytest

from fakes.confluence_fake import ConfluenceFake
from fakes.fake_http import FakeServer, Reply
from quorvane.loaders import ConfluenceLoader, S3Loader, SitemapLoader, WebLoader


@pytest.fixture
def srv():
    with FakeServer() as s:
        yield s


@pytest.fixture
def other():
    """A second origin (another port)."""
    with FakeServer() as s:
        yield s


@pytest.fixture
def clean_proxy_env(monkeypatch):
    for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                 "no_proxy", "NO_PROXY", "REQUEST_METHOD"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


# ---------------------------------------------------------------------------
# WebLoader

@pytest.mark.parametrize("status,headers,body,content,content_type", [
    (200, {"content-type": "text/html"}, b"<p>hi</p>", "<p>hi</p>", "text/html"),
    (404, {"content-type": "text/html"}, b"<h1>gone</h1>", "<h1>gone</h1>", "text/html"),
    # The declared charset is not consulted: UTF-8, malformed bytes replaced.
    (200, {"content-type": "text/html; charset=ISO-8859-1"}, b"caf\xe9", "caf\ufffd",
     "text/html; charset=ISO-8859-1"),
    (200, {"content-type": "text/plain"}, b"\xef\xbb\xbfbom", "\ufeffbom", "text/plain"),
    (200, {"content-type": "text/pl\xe4in"}, b"x", "x", ""),
    (500, {}, b"", "", ""),
])
def test_web_page_is_one_document_whatever_the_status(srv, status, headers, body, content, content_type):
    srv.route("GET", "/page", status=status, headers=headers, body=body)
    url = srv.url("/page")
    docs = WebLoader(url).load()
    assert docs == [{"content": content, "id": url,
                     "metadata": {"source": url, "status_code": str(status), "content_type": content_type}}]


@pytest.mark.parametrize("kwargs,sent", [({}, "quorvane-loaders/0.1.1"), ({"user_agent": None}, "quorvane-loaders/0.1.1"),
                                         ({"user_agent": ""}, ""), ({"user_agent": "bot/2"}, "bot/2")])
def test_web_request_headers(srv, kwargs, sent):
    srv.route("GET", "/", body="ok")
    WebLoader(srv.url("/"), **kwargs).load()
    req = srv.requests[0]
    assert req.headers["user-agent"] == sent
    assert req.headers["accept"] == "*/*"
    # Every coding this libcurl decodes is offered (test_http_transport.py reads them).
    assert {"gzip", "deflate"} <= {c.strip() for c in req.headers["accept-encoding"].split(",")}


def test_web_redirect_keeps_configured_url_as_source(srv, other):
    other.route("GET", "/final", status=201, body="there")
    srv.route("GET", "/start", status=302, headers={"location": other.url("/final")})
    url = srv.url("/start")
    [doc] = WebLoader(url).load()
    assert (doc["id"], doc["metadata"]["source"], doc["metadata"]["status_code"], doc["content"]) == \
        (url, url, "201", "there")


def test_web_more_than_ten_redirects_fail(srv):
    for i in range(12):
        srv.route("GET", f"/r{i}", status=302, headers={"location": f"/r{i + 1}"})
    srv.route("GET", "/r11", body="end")
    with pytest.raises(RuntimeError, match=r"^http: .*more than 10 redirects"):
        WebLoader(srv.url("/r0")).load()
    assert len(srv.requests) == 11
    # Exactly ten hops are fine.
    srv.reset()
    for i in range(10):
        srv.route("GET", f"/r{i}", status=302, headers={"location": f"/r{i + 1}"})
    srv.route("GET", "/r10", body="end")
    assert WebLoader(srv.url("/r0")).load()[0]["content"] == "end"


def test_web_redirect_to_other_scheme_fails(srv):
    srv.route("GET", "/x", status=301, headers={"location": "file:///etc/passwd"})
    with pytest.raises(RuntimeError, match=r"^http: .*redirect"):
        WebLoader(srv.url("/x")).load()


@pytest.mark.parametrize("url,user_agent,needle", [
    ("ftp://127.0.0.1/x", None, "unsupported scheme"),
    ("not a url", None, "invalid URL"),
    ("http://127.0.0.1:{port}/", "bad\nagent", "User-Agent"),
])
def test_web_invalid_inputs_fail_at_load(srv, url, user_agent, needle):
    loader = WebLoader(url.format(port=srv.port), user_agent=user_agent)  # construction checks nothing
    with pytest.raises(RuntimeError, match=r"^http: ") as err:
        loader.load()
    assert needle in str(err.value)
    assert srv.requests == []


def test_web_unreachable_then_retried_from_scratch(srv):
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    loader = WebLoader(f"http://user:pw@127.0.0.1:{port}/p?token=secret")
    for _ in range(2):
        with pytest.raises(RuntimeError, match=r"^http: ") as err:
            loader.load()
        text = str(err.value)
        assert f"127.0.0.1:{port}/p" in text
        assert "secret" not in text and "pw" not in text


def test_web_head_time_out(srv):
    srv.route("GET", "/slow", body="late", delay_head=3.0)
    with pytest.raises(RuntimeError, match=r"^http: .*timed out after 1 s"):
        WebLoader(srv.url("/slow"), timeout_s=1).load()


@pytest.mark.parametrize("kwargs,exc", [({"timeout_s": -1}, OverflowError), ({"timeout_s": 1.5}, TypeError),
                                        ({"timeout_s": None}, TypeError), ({"user_agent": 3}, TypeError)])
def test_web_argument_conversions(kwargs, exc):
    with pytest.raises(exc):
        WebLoader("http://127.0.0.1/", **kwargs)


def test_two_threads_load_one_web_loader_at_once(srv):
    barrier = threading.Barrier(2, timeout=20)

    def both_in_flight(req):
        barrier.wait()  # passes only when the two requests are served at the same time
        return Reply(body="ok")

    srv.route("GET", "/", handler=both_in_flight)
    loader = WebLoader(srv.url("/"))
    results, errors = [], []

    def run():
        try:
            results.append(loader.load())
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == [] and len(results) == 2


@pytest.mark.parametrize("env,through_proxy", [
    ({"HTTP_PROXY": "{proxy}"}, True),
    ({"http_proxy": "{proxy}"}, True),
    ({"ALL_PROXY": "{proxy}"}, True),
    ({"HTTP_PROXY": "{proxy}", "REQUEST_METHOD": "GET"}, False),
    ({"http_proxy": "{proxy}", "NO_PROXY": "127.0.0.1"}, False),
    ({"HTTPS_PROXY": "{proxy}"}, False),  # for https URLs only
    ({}, False),
])
def test_web_proxy_from_environment(srv, other, clean_proxy_env, env, through_proxy):
    other.route("GET", "/page", body="via proxy")
    srv.route("GET", "/page", body="direct")
    for k, v in env.items():
        clean_proxy_env.setenv(k, v.format(proxy=other.url()))
    [doc] = WebLoader(srv.url("/page")).load()
    if through_proxy:
        assert doc["content"] == "via proxy"
        assert other.requests[0].target == srv.url("/page")  # absolute form
    else:
        assert doc["content"] == "direct" and other.requests == []


# ---------------------------------------------------------------------------
# SitemapLoader

def urlset(*locs):
    body = "".join(f"<url><loc>{u}</loc></url>" for u in locs)
    return f'<?xml version="1.0"?><urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9">{body}</urlset>'


def index(*locs):
    body = "".join(f"<sitemap><LOC> {u} </LOC></sitemap>" for u in locs)
    return f'<?xml version="1.0"?><SitemapIndex>{body}</SitemapIndex>'


def test_sitemap_urlset_capped_and_tagged(srv):
    pages = [srv.url(f"/p{i}") for i in range(3)]
    srv.route("GET", "/sitemap.xml", body=urlset(*pages))
    for i in range(3):
        srv.route("GET", f"/p{i}", body=f"page {i}", headers={"content-type": "text/html"})
    sm = srv.url("/sitemap.xml")
    docs = SitemapLoader(sm, max_urls=2).load()
    assert [d["content"] for d in docs] == ["page 0", "page 1"]
    assert docs[0]["metadata"] == {"source": pages[0], "status_code": "200", "content_type": "text/html",
                                   "sitemap_source": sm}
    assert [r.path for r in srv.requests] == ["/sitemap.xml", "/p0", "/p1"]


def test_sitemap_index_one_level_across_origins(srv, other):
    # Children on another origin; a duplicate across children is fetched once;
    # a nested index is not followed; a failing child is skipped.
    other.route("GET", "/a.xml", body=urlset(other.url("/x"), other.url("/y")))
    other.route("GET", "/b.xml", body=urlset(other.url("/y"), other.url("/z")))
    other.route("GET", "/nested.xml", body=index(other.url("/deeper.xml")))
    other.route("GET", "/broken.xml", status=500, body="down")
    for p in ("x", "y", "z"):
        other.route("GET", f"/{p}", body=p)
    srv.route("GET", "/index.xml", body=index(other.url("/a.xml"), other.url("/broken.xml"),
                                              other.url("/nested.xml"), other.url("/b.xml")))
    sm = srv.url("/index.xml")
    docs = SitemapLoader(sm).load()
    assert [d["content"] for d in docs] == ["x", "y", "z"]
    assert {d["metadata"]["sitemap_source"] for d in docs} == {sm}
    assert "/deeper.xml" not in [r.path for r in other.requests]


def test_sitemap_loc_values_are_unescaped_and_web_only(srv):
    srv.route("GET", "/sm.xml", body=urlset(srv.url("/q?a=1&amp;b=2"), "file:///etc/passwd",
                                            "javascript:alert(1)", srv.url("/bad&bogus;")))
    srv.route("GET", "/q", body="query page")
    docs = SitemapLoader(srv.url("/sm.xml")).load()
    assert [d["id"] for d in docs] == [srv.url("/q?a=1&b=2")]
    assert srv.requests[1].target == "/q?a=1&b=2"


def test_sitemap_patterns_filter_before_the_cap(srv):
    urls = [srv.url(u) for u in ("/api/deprecated/1", "/blog/1", "/api/v1", "/api/v2")]
    srv.route("GET", "/sm.xml", body=urlset(*urls))
    for u in ("/api/deprecated/1", "/blog/1", "/api/v1", "/api/v2"):
        srv.route("GET", u, body=u)
    docs = SitemapLoader(srv.url("/sm.xml"), include_pattern="/api/", exclude_pattern="deprecated",
                         max_urls=1).load()
    assert [d["content"] for d in docs] == ["/api/v1"]


def test_sitemap_catastrophic_pattern_drops_the_url(srv):
    long_url = srv.url("/" + "a" * 40 + "!b")
    srv.route("GET", "/sm.xml", body=urlset(long_url, srv.url("/ok")))
    srv.route("GET", "/ok", body="ok")
    # (a+)+b backtracks exponentially on a run of a's cut off before the b.
    docs = SitemapLoader(srv.url("/sm.xml"), exclude_pattern="(a+)+b").load()
    assert [d["content"] for d in docs] == ["ok"]


def test_sitemap_max_urls_zero_fetches_only_the_sitemap(srv):
    srv.route("GET", "/sm.xml", body=urlset(srv.url("/p")))
    assert SitemapLoader(srv.url("/sm.xml"), max_urls=0).load() == []
    assert [r.path for r in srv.requests] == ["/sm.xml"]


def test_sitemap_refused_status_fails_with_its_text(srv):
    srv.route("GET", "/sm.xml", status=404, body="nope")
    with pytest.raises(RuntimeError) as err:
        SitemapLoader(srv.url("/sm.xml?key=secret")).load()
    assert str(err.value) == f"sitemap {srv.url('/sm.xml')} 404 Not Found: nope"


def test_sitemap_not_xml_yields_nothing(srv):
    srv.route("GET", "/sm.xml", body="<html><body>not a sitemap</body></html>")
    assert SitemapLoader(srv.url("/sm.xml")).load() == []


@pytest.mark.parametrize("kwargs,message", [
    ({"include_pattern": "(", "exclude_pattern": "["}, "invalid include regex: "),
    ({"exclude_pattern": "["}, "invalid exclude regex: "),
])
def test_sitemap_bad_patterns(kwargs, message):
    with pytest.raises(ValueError) as err:
        SitemapLoader("http://127.0.0.1/sm.xml", **kwargs)
    assert str(err.value).startswith(message)


def test_sitemap_page_transport_failure_skips_the_page(srv):
    srv.route("GET", "/sm.xml", body=urlset(srv.url("/cut"), srv.url("/fine")))
    srv.route("GET", "/cut", body="x" * 1000, abort_after=10)
    srv.route("GET", "/fine", body="fine")
    assert [d["content"] for d in SitemapLoader(srv.url("/sm.xml")).load()] == ["fine"]


# ---------------------------------------------------------------------------
# S3 against moto (signatures really verified)

@pytest.fixture(scope="module")
def s3_bucket(moto_s3):
    objects = {
        "a b.txt": b"with a space",
        "notes/readme.MD": b"# notes",
        "notes/todo.txt": b"todo",
        ".git/config": b"[core]",
        "node_modules/m.js": b"js",
        "big.txt": b"x" * 2048,
        "bin.dat": b"\xff\xfe\x00",
        "folder/": b"",
        # Listed as "k&amp;&lt;&gt;.txt"; taken verbatim it would 404.
        "esc/k&<>.txt": b"escaped key",
        "esc/a+b.txt": b"plus",
    }
    with moto_s3.unchecked() as seeder:
        seeder.create_bucket(Bucket="docs")
        for k, v in objects.items():
            seeder.put_object(Bucket="docs", Key=k, Body=v)
    return moto_s3


# moto's own checker rejects valid signatures of keys holding '+' or '&' and
# of a '/' in the prefix, so the "esc/" keys are loaded with checks off and
# those signatures are compared with botocore's further down.
SKIP_ESC = [".git/", "node_modules/", "esc/"]


def s3(moto, **kw):
    kw.setdefault("exclude_paths", SKIP_ESC)
    return S3Loader(moto.key_id, kw.pop("secret", moto.secret), moto.region, "docs", base_url=moto.endpoint, **kw)


def test_s3_loads_text_objects_with_metadata(s3_bucket):
    docs = s3(s3_bucket, max_file_size_bytes=1024).load()
    by_key = {d["metadata"]["key"]: d for d in docs}
    assert sorted(by_key) == ["a b.txt", "folder/", "notes/readme.MD", "notes/todo.txt"]  # no big, no binary
    d = by_key["a b.txt"]
    assert d["id"] == "s3://docs/a b.txt" and d["content"] == "with a space"
    assert d["metadata"]["size"] == "12" and d["metadata"]["bucket"] == "docs"
    assert d["metadata"]["source"] == d["id"]
    assert len(d["metadata"]["etag"]) == 32 and '"' not in d["metadata"]["etag"]
    assert d["metadata"]["last_modified"].endswith("Z")
    assert by_key["folder/"]["content"] == ""


def test_s3_escaped_keys_from_a_real_listing(s3_bucket):
    with s3_bucket.unchecked():
        docs = s3(s3_bucket, prefix="esc", exclude_paths=[]).load()
    assert {d["metadata"]["key"]: d["content"] for d in docs} == {"esc/a+b.txt": "plus", "esc/k&<>.txt": "escaped key"}


@pytest.mark.parametrize("kwargs,keys", [
    ({"extensions": ["MD", ".Txt"]}, ["a b.txt", "big.txt", "notes/readme.MD", "notes/todo.txt"]),
    ({"prefix": "notes"}, ["notes/readme.MD", "notes/todo.txt"]),
    ({"prefix": "notes", "exclude_paths": ["todo"]}, ["notes/readme.MD"]),
    ({"prefix": ".git", "exclude_paths": []}, [".git/config"]),
    ({"prefix": "node", "exclude_paths": None}, []),
    ({"prefix": "node", "exclude_paths": []}, ["node_modules/m.js"]),
])
def test_s3_filters(s3_bucket, kwargs, keys):
    assert sorted(d["metadata"]["key"] for d in s3(s3_bucket, **kwargs).load()) == keys


def test_s3_wrong_secret_is_refused(s3_bucket):
    with pytest.raises(RuntimeError, match=r"(?s)^s3 list 403: .*<Code>SignatureDoesNotMatch</Code>"):
        s3(s3_bucket, secret="wrong").load()


def test_s3_unreachable_endpoint():
    loader = S3Loader("AKID", "secret-value", "us-east-1", "docs", base_url="http://127.0.0.1:1")
    with pytest.raises(RuntimeError, match=r"^s3 list send: ") as err:
        loader.load()
    assert "secret-value" not in str(err.value)


# ---------------------------------------------------------------------------
# S3 against a scripted listing (to see the exact requests)

def listing(entries, truncated=None, token=None):
    parts = ["<?xml version=\"1.0\"?><ListBucketResult>"]
    for key, size, etag in entries:
        parts.append(f"<Contents><Key>{key}</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified>"
                     f"<ETag>{etag}</ETag><Size>{size}</Size></Contents>")
    if truncated is not None:
        parts.append(f"<IsTruncated>{truncated}</IsTruncated>")
    if token is not None:
        parts.append(f"<NextContinuationToken>{token}</NextContinuationToken>")
    parts.append("</ListBucketResult>")
    return "".join(parts)


def assert_signed_like_botocore(server, req, secret="S", region="r", token=None):
    """The request's signature equals the one botocore computes for it."""
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    headers = {k: req.headers[k] for k in ("x-amz-date", "x-amz-content-sha256")}
    if token:
        headers["x-amz-security-token"] = token
    aws = AWSRequest(method="GET", url=server.url(req.target), headers=headers)
    aws.context["timestamp"] = req.headers["x-amz-date"]
    auth = S3SigV4Auth(Credentials(req.headers["authorization"].split("Credential=")[1].split("/")[0], secret, token),
                       "s3", region)
    expected = auth.signature(auth.string_to_sign(aws, auth.canonical_request(aws)), aws)
    assert req.headers["authorization"].endswith("Signature=" + expected)


@pytest.mark.parametrize("max_files,max_keys", [(0, "1"), (1, "1"), (500, "500"), (2000, "1000")])
def test_s3_max_keys_clamp(srv, max_files, max_keys):
    srv.route("GET", "/b", body=listing([("k.txt", 1, "e")]))
    srv.route("GET", "/b/k.txt", body="k")
    docs = S3Loader("A", "S", "r", "b", base_url=srv.url(), max_files=max_files).load()
    assert len(docs) == min(max_files, 1)
    assert srv.requests[0].query_dict()["max-keys"] == max_keys


def test_s3_paging_query_order_and_encoding(srv):
    # The token holds characters that must be encoded and an escaped '&'.
    srv.route("GET", "/b", body=listing([("a.txt", 1, "&quot;e1&quot;")], truncated=" True ", token="t/1+&amp;=2"))
    srv.route("GET", "/b", body=listing([("b.txt", 1, '"e2"')], truncated="true"))
    srv.route("GET", "/b/a.txt", body="a")
    srv.route("GET", "/b/b.txt", body="b")
    docs = S3Loader("A", "S", "r", "b", base_url=srv.url(), prefix="reports/2024 x").load()
    assert [d["metadata"]["etag"] for d in docs] == ["e1", "e2"]
    lists = [r for r in srv.requests if r.path == "/b"]
    assert [r.target for r in lists] == [
        "/b?list-type=2&max-keys=500&prefix=reports%2F2024%20x",
        "/b?continuation-token=t%2F1%2B%26%3D2&list-type=2&max-keys=500&prefix=reports%2F2024%20x",
    ]
    for r in srv.requests:
        assert_signed_like_botocore(srv, r)


@pytest.mark.parametrize("truncated,token,pages", [("1", "t", 1), (None, "t", 1), ("true", None, 1), ("TRUE", "t", 2)])
def test_s3_is_truncated_rules(srv, truncated, token, pages):
    srv.route("GET", "/b", body=listing([("a.txt", 1, "e")], truncated=truncated, token=token))
    srv.route("GET", "/b", body=listing([]))
    srv.route("GET", "/b/a.txt", body="a")
    S3Loader("A", "S", "r", "b", base_url=srv.url()).load()
    assert len([r for r in srv.requests if r.path == "/b"]) == pages


def test_s3_object_paths_sizes_and_skips(srv):
    srv.route("GET", "/pre/b", body=listing([
        ("a b+c.txt", 4, "e"), ("dots/../x.txt", 1, "e"), ("gone.txt", 1, "e"),
        ("exact.txt", 8, "e"), ("over.txt", 9, "e"), ("stale.txt", 1, "e")]))
    srv.route("GET", "/pre/b/a%20b%2Bc.txt", body="abc!")
    srv.route("GET", "/pre/b/dots/../x.txt", body="d")
    srv.route("GET", "/pre/b/gone.txt", status=404, body="<Error/>")
    srv.route("GET", "/pre/b/exact.txt", body="12345678")
    srv.route("GET", "/pre/b/stale.txt", body="listed as 1 byte, really 20")
    docs = S3Loader("A", "S", "r", "b", base_url=srv.url("/pre/"), max_file_size_bytes=8).load()
    assert [d["metadata"]["key"] for d in docs] == ["a b+c.txt", "dots/../x.txt", "exact.txt"]
    paths = [r.target for r in srv.requests]
    assert "/pre/b/over.txt" not in paths
    # The signed path is the path sent, prefix and dot segments included.
    assert paths[0].startswith("/pre/b?")
    for r in srv.requests:
        assert_signed_like_botocore(srv, r)


def test_s3_refused_object_connection_fails_the_load(srv):
    srv.route("GET", "/b", body=listing([("a.txt", 1, "e"), ("b.txt", 1, "e")]))
    srv.route("GET", "/b/a.txt", body="a")
    srv.route("GET", "/b/b.txt", body="b" * 100, abort_after=1)
    with pytest.raises(RuntimeError, match=r"^s3 get read: "):
        S3Loader("A", "S", "r", "b", base_url=srv.url()).load()


def test_s3_session_token_is_sent(srv):
    srv.route("GET", "/b", body=listing([]))
    S3Loader("A", "S", "r", "b", session_token="tok", base_url=srv.url()).load()
    assert srv.requests[0].headers["x-amz-security-token"] == "tok"
    assert "x-amz-security-token" in srv.requests[0].headers["authorization"]
    assert_signed_like_botocore(srv, srv.requests[0], token="tok")


@pytest.mark.parametrize("same_origin", [True, False])
def test_s3_redirect_drops_signature_on_other_origin(srv, other, same_origin):
    target = srv if same_origin else other
    target.route("GET", "/moved", body=listing([]))
    srv.route("GET", "/b", status=307, headers={"location": target.url("/moved")})
    S3Loader("A", "S", "r", "b", base_url=srv.url()).load()
    final = target.requests[-1]
    assert final.path == "/moved"
    assert ("authorization" in final.headers) == same_origin
    assert ("x-amz-date" in final.headers) == same_origin


@pytest.mark.parametrize("kwargs,exc", [({"max_files": None}, TypeError), ({"max_files": -1}, OverflowError),
                                        ({"timeout_s": None}, TypeError), ({"extensions": "txt"}, TypeError),
                                        ({"max_file_size_bytes": None}, TypeError)])
def test_s3_argument_conversions(kwargs, exc):
    with pytest.raises(exc):
        S3Loader("A", "S", "r", "b", **kwargs)


def test_two_threads_load_one_s3_object(srv):
    barrier = threading.Barrier(2, timeout=20)

    def both_in_flight(req):
        barrier.wait()
        return Reply(body="both")

    srv.route("GET", "/b", body=listing([("a.txt", 4, "e")]))
    srv.route("GET", "/b/a.txt", handler=both_in_flight)
    loader = S3Loader("A", "S", "r", "b", base_url=srv.url())
    out = []
    threads = [threading.Thread(target=lambda: out.append(loader.load())) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert [d[0]["content"] for d in out] == ["both", "both"]


# ---------------------------------------------------------------------------
# Confluence

@pytest.fixture
def wiki():
    with ConfluenceFake(email="me@acme.com", api_token="tok3n") as f:
        yield f


def cloud_pages(wiki, ids, **kw):
    return ConfluenceLoader.from_pages_cloud(wiki.url("/") + "//", "me@acme.com", "tok3n", ids, **kw)


def test_confluence_pages_mode(wiki):
    wiki.pages["a"] = wiki.page("a", "")
    wiki.pages["b/1"] = wiki.page("b/1", "<p>&lt;b&gt;x&lt;/b&gt; &amp; y</p>", title="", version=None)
    wiki.pages["c"] = wiki.page("c", "<h1>C</h1><p>text</p>", title="Cee", space=None, version=7)
    docs = cloud_pages(wiki, ["a", "b/1", "c"], max_pages=2).load()
    assert docs == [
        {"content": "<b>x</b> & y", "id": "b/1",
         "metadata": {"page_id": "b/1", "space_key": "ENG", "source": "confluence:ENG:b/1"}},
        {"content": "C\n\ntext", "id": "c",
         "metadata": {"page_id": "c", "title": "Cee", "space_key": "", "version": "7", "source": "confluence::c"}},
    ]
    assert [r.target for r in wiki.requests] == [
        f"/wiki/rest/api/content/{quote(i, safe='')}?expand=body.storage,version,space" for i in ("a", "b/1", "c")]
    assert wiki.requests[0].headers["authorization"] == "Basic " + base64.b64encode(b"me@acme.com:tok3n").decode()


def test_confluence_page_refused_fails_the_load(wiki):
    wiki.pages["a"] = wiki.page("a", "<p>a</p>")
    with pytest.raises(RuntimeError) as err:
        cloud_pages(wiki, ["a", "x/y", "c"]).load()
    assert str(err.value) == 'confluence page x/y 404 Not Found: {"statusCode": 404, "message": "No content found with id: x/y"}'


@pytest.mark.parametrize("kwargs,pages,listings", [
    ({"max_pages": 150}, 150, 2),
    ({}, 230, 3),   # the default cap of 1000 is not reached
    ({"max_pages": None}, 230, 3),
    ({"max_pages": 0}, 0, 1),
    ({"max_pages": 100}, 100, 1),
])
def test_confluence_space_mode(kwargs, pages, listings):
    with ConfluenceFake(bearer="pat") as wiki:
        wiki.spaces["ENG"] = [wiki.page(str(i), f"<p>{i}</p>", space=None) for i in range(230)]
        docs = ConfluenceLoader.from_space_bearer(wiki.url(), "pat", "ENG", **kwargs).load()
        assert [d["id"] for d in docs] == [str(i) for i in range(pages)]
        reqs = wiki.requests
        assert len(reqs) == listings
        assert [r.query_dict()["start"] for r in reqs] == [str(100 * i) for i in range(listings)]
        assert reqs[0].target == "/wiki/rest/api/content?spaceKey=ENG&type=page&expand=body.storage,version&limit=100&start=0"
        assert reqs[0].headers["authorization"] == "Bearer pat"
        if docs:
            assert docs[0]["metadata"]["source"] == "confluence:ENG:0"


def test_confluence_listing_size_and_next_link(srv):
    # No "size": start grows by the number of results; no next link: stop.
    page = {"id": "1", "body": {"storage": {"value": "<p>x</p>"}}}
    srv.route("GET", "/wiki/rest/api/content", json={"results": [page, page], "_links": {"next": "/n"}})
    srv.route("GET", "/wiki/rest/api/content", json={"results": [page], "size": 1})
    docs = ConfluenceLoader.from_space_cloud(srv.url(), "e", "t", "S P", max_pages=None).load()
    assert len(docs) == 3
    assert [r.query_dict()["start"] for r in srv.requests] == ["0", "2"]
    assert srv.requests[0].target.startswith("/wiki/rest/api/content?spaceKey=S%20P&")


@pytest.mark.parametrize("reply,message", [
    (Reply(body="not json", headers={"content-type": "application/json"}), r"^http: .*JSON"),
    (Reply(status=401, body="who?"), r"^confluence content 401 Unauthorized: who\?$"),
    # Read with the strict reader: nesting past its depth limit is refused.
    (Reply(body='{"results": ' + "[" * 200 + "]" * 200 + "}", headers={"content-type": "application/json"}),
     r"^http: error decoding the JSON body of http://127\.0\.0\.1:\d+/wiki/rest/api/content: recursion limit exceeded"),
])
def test_confluence_errors(srv, reply, message):
    srv.route("GET", "/wiki/rest/api/content", reply)
    with pytest.raises(RuntimeError, match=message):
        ConfluenceLoader.from_space_bearer(srv.url(), "pat", "ENG").load()


@pytest.mark.parametrize("same_origin", [True, False])
def test_confluence_redirect_keeps_auth_only_on_same_origin(srv, other, same_origin):
    target = srv if same_origin else other
    target.route("GET", "/moved", json={"results": []})
    srv.route("GET", "/wiki/rest/api/content", status=302, headers={"location": target.url("/moved")})
    ConfluenceLoader.from_space_bearer(srv.url(), "pat", "ENG").load()
    assert ("authorization" in target.requests[-1].headers) == same_origin


def test_confluence_construction():
    with pytest.raises(TypeError, match="^No constructor defined for ConfluenceLoader$"):
        ConfluenceLoader("http://x", "t")
    with pytest.raises(TypeError, match="page_ids"):
        ConfluenceLoader.from_pages_cloud("http://x", "e", "t", "single")
    with pytest.raises(OverflowError):
        ConfluenceLoader.from_pages_bearer("http://x", "t", [], max_pages=-1)
    assert ConfluenceLoader.from_pages_bearer("http://127.0.0.1:1", "t", []).load() == []
    assert "Basic" in ConfluenceLoader.__doc__


def test_secrets_stay_out_of_reprs_and_errors():
    s3_loader = S3Loader("AKID", "very-secret", "us-east-1", "b", base_url="http://127.0.0.1:1")
    wiki = ConfluenceLoader.from_pages_bearer("http://127.0.0.1:1", "pat-secret", ["1"])
    for obj in (s3_loader, wiki):
        assert "secret" not in repr(obj)
        with pytest.raises(RuntimeError) as err:
            obj.load()
        assert "secret" not in str(err.value)
