"""The tools that call one HTTP service each, against local fakes: the HTTP
request tool (two servers standing for two hosts), Gmail send, transcription,
web search and extract."""

import json
import os

import pytest

import quorvane_probe as P
from fakes import services_fake as F
from fakes.fake_http import FakeServer, Reply

T = P.tools


def run(tool, args):
    return P.run_tool(tool, args)


def error_of(tool, args):
    with pytest.raises(RuntimeError) as e:
        run(tool, args)
    return str(e.value)


@pytest.fixture
def srv():
    with FakeServer() as s:
        yield s


@pytest.fixture
def other():
    with FakeServer() as s:
        yield s


# ---- http_request ----


def test_http_request_methods_and_bodies(srv):
    srv.route("GET", "/j", json={"a": 1})
    srv.route("GET", "/t", body="ok")
    srv.route("GET", "/n", body="null")
    srv.route("GET", "/e", body="")
    srv.route("GET", "/bad", body=b"\xff")
    srv.route("GET", "/missing", status=404, body="nope")
    srv.route("POST", "/echo", handler=lambda r: Reply(json={"ct": r.headers.get("content-type"),
                                                             "body": r.body.decode()}))
    tool = T.HttpRequestTool()
    out = run(tool, {"method": "get", "url": srv.url("/j")})
    assert out["status"] == 200 and out["body"] == {"a": 1} and out["headers"]["content-type"] == "application/json"
    assert [run(tool, {"method": "GET", "url": srv.url(p)})["body"] for p in ("/t", "/n", "/e", "/bad")] == [
        "ok", None, "", "\ufffd"]
    assert run(tool, {"method": "GET", "url": srv.url("/missing")})["status"] == 404
    assert error_of(tool, {}) == "invalid input: http_request: missing `method`"
    assert error_of(tool, {"method": "POST"}) == "invalid input: http_request: method `POST` not in allowlist"
    assert error_of(tool, {"method": "GET"}) == "invalid input: http_request: missing `url`"
    assert "Allowed methods: GET." in P.tool_schema(tool)["description"]

    poster = T.HttpRequestTool(allowed_methods=["post", "Get", "BAD METHOD"])
    assert run(poster, {"method": "POST", "url": srv.url("/echo"), "body": "hi"})["body"] == {
        "ct": "application/json", "body": '"hi"'}
    assert run(poster, {"method": "POST", "url": srv.url("/echo"), "body": {"a": 1},
                        "headers": {"Content-Type": "text/x", "n": 5}})["body"] == {"ct": "text/x",
                                                                                   "body": '{"a":1}'}
    assert error_of(poster, {"method": "bad method", "url": srv.url("/")}) == (
        "invalid input: http_request: bad method: invalid HTTP method")
    assert error_of(poster, {"method": "POST", "url": srv.url("/echo"), "headers": {"bad name": "v"}}).startswith(
        "other: http_request send: ")
    assert error_of(T.HttpRequestTool(allowed_methods=[]), {"method": "GET", "url": srv.url("/")}) == (
        "invalid input: http_request: method `GET` not in allowlist")


def test_http_request_host_allowlist_and_redirects(srv, other):
    # srv is "127.0.0.1", other is "localhost": two hosts.
    other_url = f"http://localhost:{other.port}"
    other.route("GET", "/landing", json={"where": "other"})
    srv.route("GET", "/to-other", status=302, headers={"location": f"{other_url}/landing"})
    srv.route("GET", "/to-file", status=302, headers={"location": "file:///etc/passwd"})
    srv.route("GET", "/to-self", status=301, headers={"location": "/final"})
    srv.route("GET", "/final", json={"where": "self"})
    srv.route("GET", "/loop", status=302, headers={"location": "/loop"})

    limited = T.HttpRequestTool(allowed_hosts=["127.0.0.1"])
    assert run(limited, {"method": "GET", "url": srv.url("/to-self")})["body"] == {"where": "self"}
    assert error_of(limited, {"method": "GET", "url": srv.url("/to-other")}) == (
        f"invalid input: http_request: host not in allowlist (url={other_url}/landing)")
    assert other.requests == []
    for url in (f"{other_url}/landing", f"http://evil.example/?h=127.0.0.1", "http://sub.127.0.0.1.example/"):
        assert error_of(limited, {"method": "GET", "url": url}).startswith(
            "invalid input: http_request: host not in allowlist")
    assert run(T.HttpRequestTool(allowed_hosts=["LOCALHOST"]), {"method": "GET", "url": f"{other_url}/landing"})[
        "status"] == 200

    free = T.HttpRequestTool()
    assert run(free, {"method": "GET", "url": srv.url("/to-other")})["body"] == {"where": "other"}
    assert error_of(free, {"method": "GET", "url": srv.url("/to-file")}).startswith(
        "other: http_request send: redirect to unsupported URL scheme")
    assert error_of(free, {"method": "GET", "url": "file:///etc/passwd"}).startswith("other: http_request send: ")
    assert error_of(limited, {"method": "GET", "url": "file://127.0.0.1/etc/passwd"}).startswith(
        "invalid input: http_request: host not in allowlist")
    assert error_of(free, {"method": "GET", "url": srv.url("/loop")}) == "other: http_request send: too many redirects"


def test_http_request_caps_the_body_while_reading(srv):
    srv.route("GET", "/huge", pattern_bytes=(16 << 20) + 1)
    srv.route("GET", "/fits", pattern_bytes=1 << 20)
    tool = T.HttpRequestTool()
    assert error_of(tool, {"method": "GET", "url": srv.url("/huge")}).startswith("other: http_request body: ")
    assert len(run(tool, {"method": "GET", "url": srv.url("/fits")})["body"]) > 0


def test_http_request_keeps_credentials_with_their_host(srv, other):
    other.route("GET", "/landing", json={})
    srv.route("GET", "/hop", status=307, headers={"location": f"http://localhost:{other.port}/landing"})
    run(T.HttpRequestTool(), {"method": "GET", "url": srv.url("/hop"), "headers": {"Authorization": "Bearer x"}})
    assert srv.requests[0].headers["authorization"] == "Bearer x"
    assert "authorization" not in other.requests[0].headers


CALLER_HEADERS = {"Authorization": "Bearer x", "X-Api-Key": "k-123", "Cookie": "s=1", "Private-Token": "glpat",
                  "Proxy-Authorization": "Basic eA=="}


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
@pytest.mark.parametrize("target_host", ["localhost", "127.0.0.1"])  # another name, or only another port
def test_http_request_drops_every_caller_header_on_a_cross_origin_hop(srv, other, status, target_host):
    other.route("GET", "/landing", status=302, headers={"location": srv.url("/back")})
    other.route("POST", "/landing", status=302, headers={"location": srv.url("/back")})
    srv.route("POST", "/hop", status=status, headers={"location": f"http://{target_host}:{other.port}/landing"})
    srv.route("GET", "/back", json={})
    tool = T.HttpRequestTool(allowed_methods=["POST"])
    run(tool, {"method": "POST", "url": srv.url("/hop"), "headers": CALLER_HEADERS, "body": {"a": 1}})
    first, back = srv.requests
    hop = other.requests[0]
    assert all(first.headers[k.lower()] == v for k, v in CALLER_HEADERS.items())
    # Gone on the other origin, and gone for good: not restored on the way back.
    for seen in (hop, back):
        assert not any(k.lower() in seen.headers for k in CALLER_HEADERS), seen.headers
    if status in (307, 308):
        assert hop.method == "POST" and hop.json() == {"a": 1}
        assert hop.headers["content-type"] == "application/json"


def test_http_request_keeps_caller_headers_on_the_same_origin(srv):
    srv.route("GET", "/hop", status=302, headers={"location": "/final"})
    srv.route("GET", "/final", json={})
    run(T.HttpRequestTool(), {"method": "GET", "url": srv.url("/hop"), "headers": CALLER_HEADERS})
    for req in srv.requests:
        assert all(req.headers[k.lower()] == v for k, v in CALLER_HEADERS.items())


# ---- gmail_send ----


def gmail(srv, **kw):
    return T.GmailSendTool("ya29.token", base_url=srv.url("///"), **kw)


def test_gmail_message_as_parsed_by_email(srv):
    F.install(srv)
    out = run(gmail(srv), {"to": " a@example.com ", "subject": "H\u00e9llo", "body": "line1\nline2 \u00e9",
                           "cc": "", "reply_to": "r@example.com"})
    assert out == {"id": "18c2f0a1b2c3d4e5", "thread_id": "18c2f0a1b2c3d4e5"}
    req = srv.requests[0]
    assert req.path == F.GMAIL_PATH and req.headers["authorization"] == "Bearer ya29.token"
    raw = req.json()["raw"]
    assert "=" not in raw
    data, msg = F.decode_raw(raw)
    assert msg["From"] == "me" and msg["To"] == "a@example.com" and msg["Subject"] == "H\u00e9llo"
    assert msg["Cc"] == "" and msg["Reply-To"] == "r@example.com" and "Bcc" not in msg
    assert msg["Content-Transfer-Encoding"] == "8bit"
    assert data.endswith(b"\r\n\r\nline1\nline2 \xc3\xa9")
    run(gmail(srv), {"to": "b@example.com", "subject": "s", "body": "ascii"})
    assert F.decode_raw(srv.requests[1].json()["raw"])[1]["Content-Transfer-Encoding"] == "7bit"
    for n in range(3):  # every length remainder encodes without padding
        run(gmail(srv), {"to": "c@example.com", "subject": "s", "body": "x" * n})
        assert "=" not in srv.requests[-1].json()["raw"]


def test_gmail_sender_and_refusals(srv):
    F.install(srv)
    pinned = gmail(srv, from_addr="team@example.com")
    run(pinned, {"to": "a@x", "subject": "s", "body": "b"})
    run(pinned, {"to": "a@x", "subject": "s", "body": "b", "from": "team@example.com"})
    assert [F.decode_raw(r.json()["raw"])[1]["From"] for r in srv.requests] == ["team@example.com"] * 2
    assert error_of(pinned, {"to": "a@x", "subject": "s", "body": "b", "from": "ceo@example.com"}).startswith(
        "invalid input: gmail_send: ")
    unpinned = gmail(srv)
    run(unpinned, {"to": "a@x", "subject": "s", "body": "b", "from": "x@example.com"})
    assert F.decode_raw(srv.requests[-1].json()["raw"])[1]["From"] == "x@example.com"
    sent = len(srv.requests)
    assert error_of(unpinned, {"to": "   ", "subject": "s", "body": "b"}) == (
        "invalid input: gmail_send: `to` cannot be empty")
    assert error_of(unpinned, {"to": "a@x", "body": "b"}) == "invalid input: gmail_send args: missing field `subject`"
    for field in ("subject", "to", "cc", "bcc", "reply_to", "from"):
        args = {"to": "a@x", "subject": "s", "body": "b", field: "x\r\nBcc: spy@example.com"}
        assert error_of(unpinned, args).startswith("invalid input: gmail_send: ")
    assert len(srv.requests) == sent
    bad = T.GmailSendTool("", base_url=srv.url())
    err = error_of(bad, {"to": "a@x", "subject": "s", "body": "b"})
    assert err.startswith("other: gmail_send 401 Unauthorized: ") and "invalid authentication" in err
    srv.route("POST", "/empty/gmail/v1/users/me/messages/send", body="")
    assert error_of(T.GmailSendTool("t", base_url=srv.url("/empty")), ["a@x", "s", "b"]).startswith(
        "other: gmail_send decode: ")
    assert "ya29" not in repr(bad) and "ya29.token" not in err


# ---- whisper ----


@pytest.fixture
def audio(tmp_path):
    (tmp_path / "clip.MP3").write_bytes(b"ID3" + bytes(range(256)))
    (tmp_path / 'we"ird\nname.wav').write_bytes(b"RIFF")
    (tmp_path / "outside.ogg").write_bytes(b"OggS")
    root = tmp_path / "audio"
    root.mkdir()
    os.rename(tmp_path / "clip.MP3", root / "clip.MP3")
    os.rename(tmp_path / 'we"ird\nname.wav', root / 'we"ird\nname.wav')
    return root


def whisper(srv, root, **kw):
    return T.WhisperTranscribeTool("sk-test", base_url=srv.url("/v1/"), sandbox_root=str(root), **kw)


def test_whisper_upload_as_parsed_by_multipart(srv, audio):
    F.install(srv)
    tool = whisper(srv, audio)
    assert run(tool, {"audio_path": "clip.MP3"}) == "transcribed 259 bytes"
    fields, files = F.parse_multipart(srv.requests[0])
    assert fields == {"model": "whisper-1"}
    assert files["file"] == ("clip.MP3", "audio/mpeg", b"ID3" + bytes(range(256)))
    assert run(tool, {"audio_path": "clip.MP3", "response_format": "text", "language": "en", "prompt": "p"}) == (
        "transcribed 259 bytes\n")
    fields, _ = F.parse_multipart(srv.requests[1])
    assert fields == {"model": "whisper-1", "language": "en", "prompt": "p", "response_format": "text"}
    assert run(tool, ["clip.MP3", None, None, "verbose_json"])["task"] == "transcribe"
    b1 = srv.requests[0].headers["content-type"].split("boundary=")[1]
    b2 = srv.requests[1].headers["content-type"].split("boundary=")[1]
    assert b1 != b2 and b1.startswith("----quorvanewhisper")
    run(tool, {"audio_path": 'we"ird\nname.wav'})
    head = srv.requests[-1].body.split(b"\r\n\r\n")[0]
    assert b'filename="we\\"ird%0Aname.wav"' in head and b"Content-Type: audio/wav" in head


def test_whisper_reads_only_regular_files_beneath_its_root(srv, audio):
    F.install(srv)
    tool = whisper(srv, audio, max_file_size_bytes=258)
    assert error_of(tool, {"audio_path": "clip.MP3"}) == (
        "invalid input: whisper: file clip.MP3 is 259 bytes (cap 258); refusing to upload")
    assert error_of(whisper(srv, audio), {"audio_path": "../outside.ogg"}).startswith("other: path escapes sandbox")
    assert error_of(whisper(srv, audio), {"audio_path": "/etc/passwd"}).startswith("invalid input: whisper read /etc/passwd: ")
    os.mkfifo(audio / "pipe.wav")
    assert error_of(whisper(srv, audio), {"audio_path": "pipe.wav"}) == (
        "invalid input: whisper read pipe.wav: not a regular file")
    assert error_of(whisper(srv, audio), {"audio_path": 5}).startswith("invalid input: whisper args: ")
    assert srv.requests == []
    bad = T.WhisperTranscribeTool("", base_url=srv.url("/v1"), sandbox_root=str(audio))
    assert error_of(bad, {"audio_path": "clip.MP3"}) == "provider error: whisper 401: Incorrect API key provided."


@pytest.mark.parametrize("name,ctype", [("a.MP3", "audio/mpeg"), ("a.m4a", "audio/mp4"), ("a.b.ogg", "audio/ogg"),
                                        ("a.mp3.bak", "application/octet-stream"), ("wav", "audio/wav"),
                                        ("a.", "application/octet-stream")])
def test_whisper_content_types(srv, tmp_path, name, ctype):
    F.install(srv)
    (tmp_path / name).write_bytes(b"x")
    run(whisper(srv, tmp_path), {"audio_path": name})
    assert F.parse_multipart(srv.requests[0])[1]["file"][1] == ctype


# ---- search and extract ----


def test_brave_search_mapping(srv):
    F.install(srv)
    tool = T.BraveSearchTool("brave-key", base_url=srv.url("//"))
    out = run(tool, {"query": "a b&c\u00e9-._~", "max_results": 50})
    assert len(out["results"]) == 13 and out["results"][0] == {"title": "Result 0", "url": "https://example.com/0",
                                                                 "snippet": "About 0"}
    assert out["results"][12] == {"title": "No description", "url": "https://example.com/nd", "snippet": ""}
    req = srv.requests[0]
    assert req.path == F.BRAVE_PATH and req.headers["x-subscription-token"] == "brave-key"
    raw_query = [v for k, v in req.query]
    assert raw_query == ["a b&c\u00e9-._~", "20"]
    for n, expected in ((0, 1), (-1, 5), (3.7, 5), ("10", 5)):
        assert len(run(tool, {"query": "q", "max_results": n})["results"]) == expected
    assert error_of(tool, {"query": 42}) == "invalid input: brave_search: missing `query`"
    srv.reset()
    srv.route("GET", F.BRAVE_PATH, status=429, body="slow down")
    assert error_of(tool, {"query": "q"}) == "rate limited"
    srv.reset()
    srv.route("GET", F.BRAVE_PATH, status=401, body="who?")
    assert error_of(tool, {"query": "q"}) == "other: brave 401 Unauthorized: who?"
    srv.reset()
    srv.route("GET", F.BRAVE_PATH, json=[1])
    assert run(tool, {"query": "q"}) == {"results": []}


def test_tavily_search_and_extract(srv):
    F.install(srv)
    search = T.TavilySearchTool("tvly-key", base_url=srv.url(), search_depth="advanced")
    assert run(search, {"query": "messi", "max_results": 0}) == {"results": [
        {"title": "Lionel Messi", "url": "https://en.wikipedia.org/wiki/Lionel_Messi", "snippet": "Argentine footballer"}]}
    assert srv.requests[0].json() == {"api_key": "tvly-key", "query": "messi", "max_results": 1,
                                      "search_depth": "advanced"}
    extract = T.TavilyExtractTool("tvly-key", base_url=srv.url())
    out = run(extract, {"urls": [f"https://e/{i}" for i in range(25)] + [1, None], "extract_depth": 3})
    assert out == {
        "results": [{"url": "https://en.wikipedia.org/wiki/Artificial_intelligence", "content": "AI is ..."},
                    {"url": "https://example.com/nullraw", "content": ""},
                    {"url": "https://example.com/content", "content": "from content"}],
        "failed_results": [{"url": "https://bad.example", "error": "timeout"},
                           {"url": "https://other.example", "error": "unknown"}]}
    sent = srv.requests[-1].json()
    assert len(sent["urls"]) == 20 and sent["extract_depth"] == "basic"
    run(extract, {"urls": "https://one"})
    assert srv.requests[-1].json()["urls"] == ["https://one"]
    assert error_of(extract, {"urls": [1, None]}) == "invalid input: tavily_extract: `urls` is empty"
    assert error_of(extract, {"urls": 5}) == "invalid input: tavily_extract: missing `urls` (expected array of strings)"
    srv.reset()
    srv.route("POST", "/search", status=429, body="{}")
    srv.route("POST", "/extract", status=429, body="{}")
    assert error_of(search, {"query": "q"}) == "other: tavily 429 Too Many Requests: {}"
    assert error_of(extract, {"urls": ["u"]}) == "other: tavily extract 429 Too Many Requests: {}"


def test_duckduckgo_mapping(srv):
    F.install(srv)
    tool = T.DuckDuckGoSearchTool(base_url=srv.url())
    out = run(tool, {"query": "paris"})
    assert out["results"] == [
        {"title": "Paris", "url": "https://en.wikipedia.org/wiki/Paris", "snippet": "Paris is the capital of France."},
        {"title": "Paris, Texas", "url": "https://duckduckgo.com/Paris_Texas", "snippet": "A city in Texas - USA"},
        {"title": "Paris, Ontario", "url": "https://duckduckgo.com/Paris_Ontario", "snippet": "Paris, Ontario"},
        {"title": "Paris Hilton", "url": "https://duckduckgo.com/Paris_Hilton",
         "snippet": "American media personality"}]
    assert run(tool, {"query": "paris", "max_results": 1})["results"][0]["title"] == "Paris"
    assert srv.requests[0].headers["user-agent"] == "quorvane/0.1"
    srv.reset()
    srv.route("GET", "/", body="")
    assert error_of(tool, {"query": "q"}).startswith("other: ddg decode: ")


def test_search_replies_fuzz_never_crash(srv):
    import random
    rnd = random.Random(7)
    tools = [T.BraveSearchTool("k", base_url=srv.url()), T.TavilySearchTool("k", base_url=srv.url()),
             T.DuckDuckGoSearchTool(base_url=srv.url()), T.TavilyExtractTool("k", base_url=srv.url())]
    values = [None, 1, -1, 2.5, "s", [], {}, [1, "a"], {"x": None}]

    def shape():
        keys = ["web", "results", "title", "url", "description", "content", "raw_content", "failed_results",
                "error", "AbstractText", "AbstractURL", "Heading", "RelatedTopics", "Topics", "FirstURL", "Text"]
        def value(depth):
            if depth > 3 or rnd.random() < 0.4:
                return rnd.choice(values)
            if rnd.random() < 0.5:
                return [value(depth + 1) for _ in range(rnd.randint(0, 4))]
            return {rnd.choice(keys): value(depth + 1) for _ in range(rnd.randint(0, 5))}
        return value(0)

    for _ in range(150):
        body = json.dumps(shape()) if rnd.random() < 0.9 else "{not json"
        srv.reset()
        for method, path in (("GET", F.BRAVE_PATH), ("POST", "/search"), ("GET", "/"), ("POST", "/extract")):
            srv.route(method, path, body=body)
        for t in tools:
            try:
                out = run(t, {"query": "q", "urls": ["u"]})
                assert isinstance(out, dict)
            except RuntimeError as e:
                assert str(e).startswith("other: ")


# ---- tts_speak ----


def test_tts_writes_beneath_its_output_dir(srv, tmp_path, monkeypatch):
    from fakes import tools_fake

    tools_fake.install(srv)
    out = tmp_path / "out"
    out.mkdir()
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    tool = T.TtsAudioTool("sk-test", base_url=srv.url("/v1"), output_dir=str(out))
    assert run(tool, {"text": "hi", "voice": "alloy", "output_path": "a.mp3"})["size_bytes"] == 6
    assert (out / "a.mp3").read_bytes() == b"MP3:hi" and list(cwd.iterdir()) == []
    assert error_of(tool, {"text": "hi", "voice": "alloy", "output_path": "../b.mp3"}).startswith(
        "other: path escapes sandbox")
    # Left out, the folder is the current directory, as for the transcription tool's root.
    run(T.TtsAudioTool("sk-test", base_url=srv.url("/v1")), {"text": "yo", "voice": "alloy", "output_path": "c.mp3"})
    assert (cwd / "c.mp3").read_bytes() == b"MP3:yo"
    assert "`output_dir`" in T.TtsAudioTool.__doc__
    with pytest.raises(RuntimeError, match="tts build: output_dir"):
        T.TtsAudioTool("sk-test", output_dir=str(tmp_path / "missing"))
