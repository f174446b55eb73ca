import json
import random
import subprocess
import sys
import threading

import pytest
from hypothesis import given, settings, strategies as st

import oracle_tiktoken
from token_split_model import is_cont as _is_cont, model_token_split
from quorvane import splitters as sp

WS = " \t\n\r\x0b\x0c\x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"


def blank(s):
    return s.strip(WS) == ""


# ---- a plain model of recursive splitting on bytes (fixed-position cuts
# never start past the end just cut; a character wider than the size is a
# piece of its own) ----

def _floor(t, i):
    while i > 0 and i < len(t) and _is_cont(t[i]):
        i -= 1
    return i


def _ceil(t, i):
    while i < len(t) and _is_cont(t[i]):
        i += 1
    return i


def model_hard(t, size, overlap):
    if not t:
        return []
    stride = max(size - overlap, 1)
    out, start = [], 0
    while True:
        end = _floor(t, min(start + size, len(t)))
        if end <= start:
            end = _ceil(t, start + 1)
        out.append(t[start:end])
        if end >= len(t):
            break
        start = min(_ceil(t, min(start + stride, len(t))), end)
        if start >= len(t):
            break
    return out


def model_overlap(chunks, overlap):
    if overlap == 0 or len(chunks) <= 1:
        return chunks
    out = [chunks[0]]
    for j in range(1, len(chunks)):
        prev = chunks[j - 1]
        tail = prev[_ceil(prev, max(len(prev) - overlap, 0)):]
        out.append(tail + chunks[j])
    return out


def model_split(t, seps, size, overlap, level=0):
    if len(t) <= size:
        return [t]
    if level >= len(seps) or seps[level] == b"":
        return model_hard(t, size, overlap)
    sep = seps[level]
    if sep not in t:
        return model_split(t, seps, size, overlap, level + 1)
    parts = t.split(sep)
    pieces = [parts[0]] + [sep + p for p in parts[1:]]
    out, open_ = [], b""
    for p in pieces:
        if open_ and len(open_) + len(p) > size:
            out.append(open_)
            open_ = b""
        if len(p) <= size:
            open_ += p
        else:
            out.extend(model_split(p, seps, size, overlap, level + 1))
    if open_:
        out.append(open_)
    return model_overlap(out, overlap)


DEFAULT_SEPS = [b"\n\n", b"\n", b" ", b""]


def model_split_text(text, size, overlap):
    size = max(size, 1)
    overlap = min(overlap, size - 1)
    chunks = model_split(text.encode(), DEFAULT_SEPS, size, overlap)
    return [c.decode() for c in chunks if not blank(c.decode())]


WORDS = ["alpha", "é", "ß", "日本語", "👍🏽", "x", "longerwordwithoutbreaks", "\u3000", "\xa0", "Z"]
GLUE = [" ", "\n", "\n\n", "\n\n\n", "  ", "\t", ""]


def random_text(rng, n):
    return "".join(rng.choice(WORDS) + rng.choice(GLUE) for _ in range(n))


def test_recursive_matches_the_model_on_random_texts():
    rng = random.Random(7)
    for _ in range(300):
        text = random_text(rng, rng.randint(0, 120))
        size = rng.randint(4, 300)
        overlap = rng.choice([0, 0, 1, 3, size // 4, size // 2, size])
        got = sp.RecursiveCharacterSplitter(size, overlap).split_text(text)
        assert got == model_split_text(text, size, overlap), (text, size, overlap)


@pytest.mark.parametrize(
    "text,size,overlap,expected",
    [
        ("a" * 600 + "\n\n" + "b" * 600, 1000, 200, ["a" * 600, "a" * 200 + "\n\n" + "b" * 600]),
        ("x" * 2500, 1000, 200, ["x" * 1000, "x" * 1000, "x" * 900]),
        ("", 1000, 200, []),
        (" \n\n \u3000 ", 5, 0, []),
        ("short text\n\nwith breaks", 1000, 200, ["short text\n\nwith breaks"]),
    ],
)
def test_recursive_worked_examples(text, size, overlap, expected):
    assert sp.RecursiveCharacterSplitter(size, overlap).split_text(text) == expected


@pytest.mark.parametrize("text", ["x" * 5_000_000, "\u00e9" * 2_500_000], ids=["ascii", "two-byte"])
def test_an_overlap_next_to_the_size_is_refused_before_memory_runs_out(text):
    # Overlap 999 of 1000 steps the fixed-position cuts one byte at a time:
    # 5 MB of text would become 5 GB of chunks. The split is refused with a
    # clear error, early and in bounded memory, on both entry points.
    from bounded import bound, run_bounded

    out, peak = run_bounded("""
        from quorvane import splitters as sp
        text = sys.argv[1] * (5_000_000 // len(sys.argv[1].encode()))
        s = sp.RecursiveCharacterSplitter(1000, 999)
        for call in (lambda: s.split_text(text), lambda: s.split_documents([{"content": text, "id": "d"}])):
            try:
                call()
                print("split")
            except RuntimeError as e:
                print(e)
    """, text[:2006], address_space_mb=3072, timeout=120)
    assert len(out) == 2
    for line in out:
        assert line.startswith("invalid input: recursive split: chunk_overlap 999 of chunk_size 1000 would make"), line
    assert peak < bound(500)


def test_large_overlaps_within_the_bound_still_split():
    # Overlap 900 of 1000 multiplies the text tenfold: allowed.
    text = "y" * 200_000
    chunks = sp.RecursiveCharacterSplitter(1000, 900).split_text(text)
    assert len(chunks) == (len(text) - 1000) // 100 + 1
    assert all(c == "y" * 1000 for c in chunks)


def test_hard_cuts_lose_no_character_at_moved_seams():
    # 600 three-byte characters, size 10: every seam moves back one byte.
    text = "日" * 600
    chunks = sp.RecursiveCharacterSplitter(10, 0).split_text(text)
    assert "".join(chunks) == text
    assert all(len(c.encode()) <= 10 for c in chunks)
    # A character wider than the size is a piece of its own.
    assert sp.RecursiveCharacterSplitter(1, 0).split_text("a👍b") == ["a", "👍", "b"]


def test_sizes_are_clamped_and_shown():
    assert repr(sp.RecursiveCharacterSplitter(0, 10)) == "RecursiveCharacterSplitter(chunk_size=1, chunk_overlap=0)"
    assert repr(sp.RecursiveCharacterSplitter(100, 500)) == "RecursiveCharacterSplitter(chunk_size=100, chunk_overlap=99)"
    assert repr(sp.CodeSplitter("py", 0, 7)) == "CodeSplitter(chunk_size=1, chunk_overlap=0)"
    assert repr(sp.TokenTextSplitter(0, 10)) == 'TokenTextSplitter(chunk_size=1, chunk_overlap=0, model="gpt-4o")'
    assert repr(sp.TokenTextSplitter(512, 600, 'a"b\n')) == 'TokenTextSplitter(chunk_size=512, chunk_overlap=511, model="a\\"b\\n")'
    assert repr(sp.JsonSplitter(10)) == "JsonSplitter(max_chunk_size=64)"
    assert repr(sp.MarkdownHeaderSplitter()) == "MarkdownHeaderSplitter(max_depth=3, strip_headers=false)"
    assert repr(sp.HtmlHeaderSplitter(7, True)) == "HtmlHeaderSplitter(max_depth=7, strip_headers=true)"


def test_for_language_names_and_separators():
    code = "x = 1\nclass A:\n    pass\n" * 5
    a = sp.RecursiveCharacterSplitter.for_language("PY", 30, 0).split_text(code)
    b = sp.RecursiveCharacterSplitter.for_language("Python", 30, 0).split_text(code)
    assert a == b and any(c.startswith("\nclass A:") for c in a)
    html = sp.RecursiveCharacterSplitter.for_language("html", 13, 0).split_text("<div>ab</div><p>cd</p><div>ef</div>")
    assert html == ["<div>ab</div>", "<p>cd</p>", "<div>ef</div>"]
    with pytest.raises(ValueError) as e:
        sp.RecursiveCharacterSplitter.for_language(" python")
    assert str(e.value) == (
        "unknown language: ' python' (supported: python, rust, javascript, typescript, go, java, cpp, ruby, php, "
        "markdown, html)"
    )
    with pytest.raises(ValueError, match="unknown language: 'kotlin'"):
        sp.CodeSplitter("Kotlin")


# ---- frame: argument errors and the chunk-document rule ----

@pytest.mark.parametrize(
    "call,exc,text",
    [
        (lambda: sp.RecursiveCharacterSplitter().split_text(5), TypeError,
         "argument 'text': 'int' object cannot be converted to 'PyString'"),
        (lambda: sp.RecursiveCharacterSplitter().split_documents("x"), TypeError,
         "argument 'docs': 'str' object cannot be converted to 'PyString'".replace("PyString", "PyList")),
        (lambda: sp.RecursiveCharacterSplitter().split_documents(["x"]), ValueError, "doc must be dict"),
        (lambda: sp.RecursiveCharacterSplitter().split_documents([{"id": "a"}]), ValueError, "missing 'content'"),
        (lambda: sp.RecursiveCharacterSplitter().split_documents([{"content": "a", "metadata": 1}]), ValueError,
         "metadata must be dict"),
        (lambda: sp.MarkdownHeaderSplitter(256), OverflowError, "out of range integral type conversion attempted"),
        (lambda: sp.HtmlHeaderSplitter(-1), OverflowError, "out of range integral type conversion attempted"),
        (lambda: sp.MarkdownHeaderSplitter(3, 1), TypeError, "argument 'strip_headers': "),
        (lambda: sp.RecursiveCharacterSplitter(-1), OverflowError, None),
        (lambda: sp.TokenTextSplitter(1.5), TypeError, "argument 'chunk_size': "),
        (lambda: sp.TokenTextSplitter(model=3), TypeError, "argument 'model': "),
        (lambda: sp.JsonSplitter("a"), TypeError, "argument 'max_chunk_size': "),
        (lambda: sp.CodeSplitter(1), TypeError, "argument 'language': "),
        (lambda: sp.CodeSplitter("kotlin", "x"), TypeError, "argument 'chunk_size': "),
    ],
)
def test_frame_errors(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    if text:
        assert str(e.value).startswith(text)


def test_lone_surrogate_raises_the_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        sp.RecursiveCharacterSplitter().split_text("a\ud800")


SPLITTERS_WITH_DOCS = [
    sp.RecursiveCharacterSplitter(5, 0),
    sp.CodeSplitter("python", 5),
    sp.MarkdownHeaderSplitter(),
    sp.HtmlHeaderSplitter(),
    sp.TokenTextSplitter(2, 0, "unknown-model"),
]


@pytest.mark.parametrize("splitter", SPLITTERS_WITH_DOCS, ids=lambda s: repr(s).split("(")[0])
def test_chunk_document_rule(splitter):
    meta = {"chunk_index": 99, "source_id": "old", "keep": 3, "h2": "parent"}
    docs = [
        {"content": "hello world again", "id": "p", "metadata": meta, "score": 0.5},
        {"content": "second one here"},
        {"content": "third text", "id": ""},
    ]
    out = splitter.split_documents(docs)
    assert sp.RecursiveCharacterSplitter().split_documents([]) == []
    groups = {}
    for d in out:
        assert "score" not in d
        key = d["metadata"].get("source_id", None) if "id" in d else None
        groups.setdefault(key, []).append(d)
    assert list(groups) == ["p", None, ""], "grouped by parent in input order"
    for key, children in groups.items():
        for i, d in enumerate(children):
            assert d["metadata"]["chunk_index"] == str(i)
            if key is None:
                assert "id" not in d and "source_id" not in d["metadata"]
            else:
                assert d["id"] == f"{key}#{i}" and d["metadata"]["source_id"] == key
    first = groups["p"][0]["metadata"]
    assert first["keep"] == "3"
    assert first["h2"] == "parent"


@pytest.mark.parametrize("meta", [
    {},
    {"a": 1, "chunk_index": "x", "zz": "\u00e9t\u00e9", "": "empty key", "source_id": "s"},
    {"\u4e2d": "\U0001f600", "b" * 60: "long key", "m": 1.5, "n": None, "t": True},
], ids=["none", "around the own keys", "unicode and other values"])
@pytest.mark.parametrize("s", [
    sp.RecursiveCharacterSplitter(12, 3),
    sp.CodeSplitter("python", 12, 3),
    sp.TokenTextSplitter(4, 1, "unknown-model"),
], ids=lambda s: type(s).__name__)
def test_chunk_dicts_as_the_document_builder_makes_them(meta, s):
    # Chunks of a parent become dicts straight from their texts; the dicts
    # are those the native documents would give, keys in the same order.
    import quorvane_probe as probe

    docs = [{"content": "one two three four five six seven", "id": "p", "metadata": meta},
            {"content": "caf\u00e9 " * 80, "metadata": meta}, {"content": "", "id": "e"},
            {"content": "x", "id": ""}, {"content": "word " * 40, "id": "q", "metadata": meta}]
    want = []
    for d in docs:
        for i, c in enumerate(s.split_text(d["content"])):
            m = {k: str(v) for k, v in d.get("metadata", {}).items()} | {"chunk_index": str(i)}
            chunk = {"content": c, "metadata": m}
            if "id" in d:
                m["source_id"] = d["id"]
                chunk["id"] = f"{d['id']}#{i}"
            want.append(chunk)
    want = probe.documents_roundtrip(want)
    got = s.split_documents(docs)
    assert got == want
    assert [(list(d), list(d["metadata"])) for d in got] == [(list(d), list(d["metadata"])) for d in want]


@pytest.mark.parametrize("body", ["caf\u00e9 na\u00efve " * 30, "\u0080x\u00ff " * 100, "caf\u00e9 " * 60 + "\u0100",
                                  "\u00e9\U0001f600 " * 80, "plain " * 60],
                         ids=["accents", "U+0080 and U+00FF", "U+0100 last", "emoji", "ascii"])
@pytest.mark.parametrize("splitter", [sp.MarkdownHeaderSplitter(), sp.HtmlHeaderSplitter()],
                         ids=lambda s: type(s).__name__)
def test_header_chunks_narrowed_off_the_lock_read_as_split_text(splitter, body):
    # Long chunk texts of the header splitters are narrowed to the strs'
    # form where they are cut; they read as split_text gives them.
    text = f"# A\n{body}\n# B\n{body}x" if isinstance(splitter, sp.MarkdownHeaderSplitter) else \
        f"<h1>A</h1><p>{body}</p><h1>B</h1><p>{body}x</p>"
    got = [d["content"] for d in splitter.split_documents([{"content": text}])]
    assert got == splitter.split_text(text)
    assert any(len(c.encode()) > 256 for c in got)


@pytest.mark.parametrize("splitter", SPLITTERS_WITH_DOCS, ids=lambda s: type(s).__name__)
def test_a_text_dropped_by_a_later_metadata_value_is_still_cut_whole(splitter):
    # The texts are read in place from the caller's strs; a value's str()
    # that replaces an earlier text must not leave that text freed.
    def text(tag):
        return "".join(f"# h{tag}\n<h1>t</h1>\nword {tag} {i} é\n" for i in range(40))

    class Swap:
        def __str__(self):
            docs[0]["content"] = text("new")
            del docs[1:]
            return "swapped"

    docs = [{"content": text("old"), "id": "a"}, {"content": text("two"), "id": "b"},
            {"content": "x y z", "metadata": {"k": Swap()}}]
    want = [splitter.split_documents([{"content": text(t), "id": i}]) for t, i in (("old", "a"), ("two", "b"))]
    got = splitter.split_documents(docs)
    assert got[:len(want[0]) + len(want[1])] == want[0] + want[1]
    assert got[-1]["metadata"]["k"] == "swapped"


class _Text(str):
    pass


@pytest.mark.parametrize("content", ["word " * 300, "caf\u00e9 " * 200, "a\nb " * 150, "short", _Text("word " * 90)],
                         ids=["ascii", "accents", "line breaks", "one chunk", "str subclass"])
def test_chunks_are_own_strs_and_dicts(content):
    # Chunk texts of an ASCII parent are copied straight out of its str and
    # the metadata dict is copied per chunk: each chunk still gets an exact
    # str equal to split_text's and a dict of its own.
    s = sp.RecursiveCharacterSplitter(40, 10)
    chunks = s.split_text(content)
    assert all(type(c) is str for c in chunks)
    assert chunks == sp.RecursiveCharacterSplitter(40, 10).split_text(str(content))
    out = s.split_documents([{"content": content, "id": "p", "metadata": {"k": 1}}, {"content": content}])
    assert [d["content"] for d in out] == chunks * 2
    assert all(type(d["content"]) is str for d in out)
    metas = [d["metadata"] for d in out]
    assert len({id(m) for m in metas}) == len(metas)
    metas[0]["k"] = "changed"
    assert all(m.get("k", "1") == "1" for m in metas[1:])
    assert all(list(m) == list(metas[0]) for m in metas[:len(chunks)])
    assert sorted(metas[0]) == ["chunk_index", "k", "source_id"]
    assert [m["chunk_index"] for m in metas] == [str(i) for i in range(len(chunks))] * 2


def test_blank_parents_give_no_chunks():
    for s in SPLITTERS_WITH_DOCS[:4]:
        assert s.split_documents([{"content": " \n\t "}]) == []
    # The token splitter keeps a blank chunk that fits.
    assert sp.TokenTextSplitter(5, 0, "x").split_documents([{"content": "  "}])[0]["content"] == "  "


def test_many_documents_keep_their_order():
    docs = [{"content": ("w%d " % i) * (1 + i % 37), "id": str(i)} for i in range(2000)]
    out = sp.RecursiveCharacterSplitter(40, 5).split_documents(docs)
    ids = [d["metadata"]["source_id"] for d in out]
    assert ids == sorted(ids, key=int)
    assert len(set(ids)) == 2000


def test_threads_share_one_splitter():
    s = sp.RecursiveCharacterSplitter(50, 10)
    text = random_text(random.Random(3), 400)
    want = s.split_text(text)
    bad = []

    def work():
        for _ in range(20):
            if s.split_text(text) != want:
                bad.append(1)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not bad


# ---- code ----

PY_SOURCE = (
    "import os\nimport sys\n\n"
    "def one():\n    return 1\n\n"
    "@decorator\ndef two():\n    return 2\n\n"
    "class K:\n    x = 1\n    def a(self):\n        return 'a'\n    def b(self):\n        return 'b'\n"
)


def test_code_sections():
    assert sp.CodeSplitter("python").split_text(PY_SOURCE) == [PY_SOURCE]
    chunks = sp.CodeSplitter("python", 40).split_text(PY_SOURCE)
    assert chunks == [
        "import os\nimport sys\n\n",
        "def one():\n    return 1\n\n@decorator\n",
        "def two():\n    return 2\n\n",
        "class K:\n    x = 1\n",
        "    def a(self):\n        return 'a'\n",
        "    def b(self):\n        return 'b'\n",
    ]
    assert "".join(chunks) == PY_SOURCE
    assert sp.CodeSplitter("py").split_text("def f():\n    pass\n") == ["def f():\n    pass\n"]
    assert sp.CodeSplitter("py").split_text("\n\n  \n") == []


def test_code_oversize_section_and_fallbacks():
    body = "def big():\n" + "    x = 1\n" * 30
    chunks = sp.CodeSplitter("python", 60).split_text("a = 1\n" + body)
    assert chunks[0] == "a = 1\n"
    assert all(len(c) <= 60 for c in chunks)
    md = "# T\n\npara one\n\n## U\n\n" + "words " * 400
    assert sp.CodeSplitter("md").split_text(md) == sp.RecursiveCharacterSplitter.for_language("markdown", 1500, 0).split_text(md)
    prose = "Just some prose. " * 200
    assert sp.CodeSplitter("rs", 300).split_text(prose) == sp.RecursiveCharacterSplitter.for_language("rust", 300, 0).split_text(prose)
    rust = "use x;\npub fn a() {}\npub(crate) async fn b() {}\nimpl T for U {}\n"
    assert sp.CodeSplitter("Rust", 30).split_text(rust) == ["use x;\npub fn a() {}\n", "pub(crate) async fn b() {}\n", "impl T for U {}\n"]


# ---- Markdown headers ----

@pytest.mark.parametrize(
    "text,kwargs,chunks",
    [
        ("# A\nx\n## B\ny", {}, ["# A\nx\n", "## B\ny\n"]),
        ("", {}, []),
        ("\n\n\n", {}, []),
        ("no headers\r\nhere", {}, ["no headers\nhere\n"]),
        ("# A\n#### D\nx", {}, ["# A\n#### D\nx\n"]),
        ("#Title\n#\tT\n# \n####### x\nTitle\n=====\n   ## x\ny", {}, ["#Title\n#\tT\n# \n####### x\nTitle\n=====\n", "   ## x\ny\n"]),
        ("```\n# comment\n```", {}, ["```\n", "# comment\n```\n"]),
        ("# A\n# B\nx", {"strip_headers": True}, ["x\n"]),
        ("\n\n# A\nx", {}, ["\n\n# A\nx\n"]),
        ("# A\nx\n## B", {"max_depth": 0}, ["# A\nx\n## B\n"]),
    ],
)
def test_markdown_split_text(text, kwargs, chunks):
    assert sp.MarkdownHeaderSplitter(**kwargs).split_text(text) == chunks


def headers(d):
    return {k: v for k, v in d["metadata"].items() if k.startswith("h")}


def test_markdown_documents():
    s = sp.MarkdownHeaderSplitter()
    out = s.split_documents([{"content": "# A\n### C\nc\n## B\nb"}])
    assert [headers(d) for d in out] == [{"h1": "A"}, {"h1": "A", "h3": "C"}, {"h1": "A", "h2": "B"}]
    out = sp.MarkdownHeaderSplitter(strip_headers=True).split_documents([{"content": "# A\n# B\nx"}])
    assert [(d["content"], headers(d)) for d in out] == [("x\n", {"h1": "B"})]
    out = s.split_documents([{"content": "\n\n# A  \nx", "id": "doc1"}])
    assert [(d["content"], d["id"], headers(d)) for d in out] == [("# A  \nx\n", "doc1#0", {"h1": "A  "})]
    out = sp.MarkdownHeaderSplitter(0).split_documents([{"content": "# A\nx"}])
    assert [headers(d) for d in out] == [{}]


# ---- HTML headers ----

INTRO = "<p>Intro</p><h2>A</h2><p>x</p><h3>B</h3><p>y</p><h2>C</h2><p>z</p>"


@pytest.mark.parametrize(
    "html,kwargs,chunks",
    [
        ("<h1>Title</h1><p>Body</p>", {}, ["Title\nBody"]),
        ("<h1>Title</h1><p>Body</p>", {"strip_headers": True}, ["Body"]),
        (INTRO, {}, ["Intro", "A\nx", "B\ny", "C\nz"]),
        (INTRO, {"max_depth": 2}, ["Intro", "A\nx\nB\ny", "C\nz"]),
        ("<h1>T</h1>", {"strip_headers": True}, []),
        ("", {}, []),
        ("<div> <img src=x> </div>", {}, []),
        ("<H2>A</H2>b", {}, ["A b"]),
        ("<h1>A</h2>b", {}, ["A b"]),
        ("<p>a</p><script>x='<h1>X</h1>'</script><p>b</p>", {}, ["a\nx='", "X '\nb"]),
        ("&amp;lt; &lt;b&gt; &#39; &copy;", {}, ["&lt; <b> &#39; &copy;"]),
        ("one<br>two", {}, ["one\ntwo"]),
        ("one<br><br><br><br><br>two", {}, ["one\n\ntwo"]),
        ("a<b>c</b>d", {}, ["a c d"]),
        ("a < b > c", {}, ["a < b > c"]),
    ],
)
def test_html_split_text(html, kwargs, chunks):
    assert sp.HtmlHeaderSplitter(**kwargs).split_text(html) == chunks


def test_html_documents():
    s = sp.HtmlHeaderSplitter()
    out = s.split_documents([{"content": INTRO, "id": "p"}])
    assert [headers(d) for d in out] == [{}, {"h2": "A"}, {"h2": "A", "h3": "B"}, {"h2": "C"}]
    assert [d["id"] for d in out] == ["p#0", "p#1", "p#2", "p#3"]
    out = s.split_documents([{"content": "<h2><img src=a.png></h2><p>x</p>"}])
    assert [(d["content"], headers(d)) for d in out] == [("x", {"h2": ""})]
    out = s.split_documents([{"content": "just text", "id": "p"}])
    assert [(d["content"], d["id"]) for d in out] == [("just text", "p#0")]


def test_hostile_html_finishes(tmp_path):
    script = tmp_path / "hostile.py"
    script.write_text(
        "from quorvane import splitters as sp\n"
        "html = (('<script>' + 'a' * 50) * 6000 + '</scrip>t</h1>' + ('<h1>x<script>' + 'b' * 50) * 6000\n"
        "        + ('<style><h1>y</h1>' + 'a' * 40) * 6000 + '<!--' * 20000 + '</h1>')\n"
        "assert len(html) > 1_000_000\n"
        "sp.HtmlHeaderSplitter().split_text(html)\n"
        "sp.CodeSplitter('java').split_text('public ' + 'a' * 1_000_000)\n"
        "print('ok')\n"
    )
    r = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr


# ---- tokens ----

@pytest.mark.parametrize(
    "args,text,chunks",
    [
        ((2, 0, "unknown"), "abcdefghij", ["abcdef", "ghij"]),
        ((2, 5, "unknown"), "abcdefghij", ["abcdef", "fghij"]),
        ((3, 0, "unknown"), "abcde fghij klmno", ["abcde ", "fghij klmno"]),
        ((512, 0, "unknown"), "", []),
        ((512, 0, "unknown"), "fits in one", ["fits in one"]),
        ((1, 0, "unknown"), "!abcdefgh", ["!ab", "cde", "fgh"]),
    ],
)
def test_token_examples(args, text, chunks):
    assert sp.TokenTextSplitter(*args).split_text(text) == chunks


def test_token_long_words_cut_in_the_middle():
    text = "x" * 40 + " " + "y" * 100
    chunks = sp.TokenTextSplitter(5, 0, "unknown").split_text(text)
    assert chunks[0] == "x" * 19 and "".join(chunks) == text


@pytest.fixture(scope="module")
def o200k():
    oracle_tiktoken.prepare_cache()
    import tiktoken

    return tiktoken.get_encoding("o200k_base")


def test_token_chunks_hold_the_budget(o200k):
    rng = random.Random(11)
    texts = [
        random_text(rng, 800),
        "The quick brown fox jumps over the lazy dog. " * 300,
        "<|endoftext|> special tokens <|endofprompt|> inside " * 50,
        "日本語のテキスト、" * 300 + "👨‍👩‍👧‍👦" * 20,
    ]
    for text in texts:
        for size in (1, 7, 64, 512):
            chunks = sp.TokenTextSplitter(size, 0, "gpt-4o").split_text(text)
            assert "".join(chunks) == text
            # An over-budget chunk is only ever a single character.
            assert all(len(o200k.encode(c, allowed_special="all")) <= size or len(c) == 1 for c in chunks)
    # A multi-token emoji at size 1 stays whole: nothing is dropped.
    family = "👨‍👩‍👧‍👦"
    chunks = sp.TokenTextSplitter(1, 0).split_text("a" + family + "b")
    assert "".join(chunks) == "a" + family + "b"
    with_overlap = sp.TokenTextSplitter(64, 20).split_text(texts[1])
    assert all(len(o200k.encode(c)) <= 64 for c in with_overlap)
    assert with_overlap[0] + with_overlap[1][with_overlap[1].index(with_overlap[0][-20:]) + 20:] in texts[1]



def _run(rng, n, alphabet):
    return "".join(rng.choice(alphabet) for _ in range(n))


def _token_texts(rng):
    lower = "abcdefghijklmnopqrstuvwxyz"
    return {
        "one letter": "a" * 3000,
        "random letters": _run(rng, 4000, lower),
        "two letters": _run(rng, 3000, "ab"),
        "cased letters": _run(rng, 3000, "abcdeXYZ"),
        "accented": _run(rng, 2000, "qéжz"),
        "cjk": _run(rng, 1500, "日本語の"),
        "punctuation": _run(rng, 2500, "!?.,;-"),
        "letters then digits": _run(rng, 2000, lower) + _run(rng, 500, "0123456789"),
        "runs in prose": " ".join(_run(rng, rng.choice([3, 5, 900]), lower) for _ in range(12)),
        "run closed by a contraction": _run(rng, 1500, lower) + "'ll " + "b" * 600 + "'S",
        "capitals": "Q" * 1200 + " and " + _run(rng, 800, "QWERTYqwerty"),
        "blank runs": " " * 900 + "\t" + " " * 500 + "x" + "\t" * 400,
        "symbol runs": "=" * 1200 + "\r\n" + "-" * 600 + "/x" + "/" * 500 + "\n",
        "words": random_text(rng, 400),
        "capitals then lower case": "A" * 1500 + "a" * 1500,
        "cased periods": "ABC" * 500 + "xyz" * 400 + "!",
        "combining marks": "A\u0301" * 700 + " " + "e\u0301" * 700 + "E",
        "line breaks in white space": " \n" * 800 + "  x" + _run(rng, 1500, " \t\n") + "y",
        "no-break spaces": "\u00a0" * 900 + "y",
        "modifier letters closed by a capital": "a" * 600 + "\u02b0" * 400 + "Q",
        "symbols with marks": "!!\u0301" * 700 + "?" + _run(rng, 1500, "-=\u0301") + "x",
        "line breaks among slashes": "/\n" * 800 + "!" + _run(rng, 1500, "/\r\n") + "x" + "=/\n\n/" * 300,
        "a tab before spaces": "\t" + " " * 1500 + "`" + " " * 100 + "\t" + " " * 900 + _run(rng, 60, " \t") + " " * 700,
        "spaces ending the text with a tab": " " * 1500 + "\t" + " " * 700 + "\t\t",
        "slashes among symbols": "=/" * 700 + "a" + "/=" * 500 + "/ " + "=//" * 300 + "/",
    }


@pytest.mark.parametrize("encoding,model", [("o200k_base", "gpt-4o"), ("cl100k_base", "gpt-4"),
                                            ("r50k_base", "davinci")])
def test_token_split_matches_the_model_on_long_runs(encoding, model):
    # Text without separators is one long piece to the tokenizer: chunks must
    # be exactly those of recounting every rest from scratch.
    from quorvane import tokenizers

    rng = random.Random(encoding)
    for name, text in _token_texts(rng).items():
        for size, overlap in [(1, 0), (7, 3), (64, 50), (200, 0), (512, 50)]:
            got = sp.TokenTextSplitter(size, overlap, model).split_text(text)
            want = model_token_split(lambda t: tokenizers.count_tokens(model, t), text, size, overlap)
            assert got == want, (name, size, overlap)


@pytest.mark.parametrize("shape", ["letters", "capitals then lower case", "combining marks", "line breaks",
                                   "line breaks among slashes", "slashes among symbols"])
def test_token_split_of_a_long_run_counts_as_tiktoken_does(o200k, shape):
    rng = random.Random(3)
    text = {
        "letters": _run(rng, 1000, "abcdefghijklmnopqrstuvwxyz") + "a" * 500,
        "capitals then lower case": "Q" * 1200 + "q" * 800 + ".",
        "combining marks": "A\u0301" * 600 + "e\u0301" * 300,
        "line breaks": _run(rng, 1500, "  \t\n") + "x",
        "line breaks among slashes": "?" + _run(rng, 1500, "/\n\r") + "//" + "\n" * 200 + " \n",
        "slashes among symbols": "=/" * 700 + "a" + _run(rng, 1500, "=/") + "/",
    }[shape]
    count = lambda t: len(o200k.encode(t, allowed_special="all"))
    for size, overlap in [(16, 5), (128, 50)]:
        assert sp.TokenTextSplitter(size, overlap).split_text(text) == model_token_split(count, text, size, overlap)


def _blank_runs(rng):
    # Blank runs whose bytes repeat only after a tab or a random mix.
    texts = ["\t" + " " * 1500, " " * 100 + "\t" + " " * 1500, "\t" + " " * 1500 + "`"]
    texts += [_run(rng, rng.randrange(1, 80), "  \t") + " " * rng.randrange(300, 1500) + rng.choice(["", "`", "x", "\n"])
              for _ in range(3)]
    texts.append(_run(rng, 1500, "     \t"))
    # The spaces' period ends a few bytes before the text does.
    texts += [" " * 1500 + end for end in ["\t", "\t\t", "\n", "\t ", "\t \n", "\r\n"]]
    texts += ["\u00a0" * 800 + "\t", " \t" * 700 + "\t", " " * 700 + "\t" + " " * 700 + "\t"]
    texts += [" " * rng.randrange(300, 1500) + _run(rng, rng.randrange(1, 70), " \t\n\r") for _ in range(3)]
    return texts


def _symbol_runs(rng):
    # One symbol piece that ends in line breaks (or in slashes in o200k),
    # before whatever could or could not join it.
    texts = ["/" * 1500 + "\n", "=" * 1500 + "\r\n", "=/" * 700 + "\n\n \n", "!" * 1000 + "\n" * 300 + "x",
             "?" * 900 + "\n\n     \n", "'" * 700 + "\n" + "s", "=/" * 700 + " ", "/=" * 700 + "/a",
             "!" + "\n" * 1500 + " \n", "=" + "\r" * 1500 + "\x0c\r", "!\ufffd" + "\u0301" * 700 + "\ufffd"]
    texts += [_run(rng, rng.randrange(300, 1500), rng.choice(["=/", "!?'", "-=\u0301", "/'"])) +
              _run(rng, rng.randrange(1, 300), rng.choice(["\n", "\r\n", "\n\r/"])) +
              rng.choice(["", "x", " \n", "=", "  ", "\t\n", "'s", "5"]) for _ in range(4)]
    return texts


def _first_piece_runs(rng):
    # A cut's first piece runs past the text's piece: line breaks into white
    # space holding a line break (one or two runs of them), marks up to what
    # no letter piece takes.
    texts = ["\x19" + "\r" * 500 + "\n" + "\r" * 500 + "\x0c" + "\r" * 300,
             "=" + "\r" * 600 + "\n" + "\r" * 600 + "\x0c\r", "\ufffd\ufffd" + "\u05b0" * 500 + "1",
             " " + "\ufffd\u0301" * 400 + "x", "!" + _run(rng, 900, ["\ufffd\u0301", "!\u0301", "\u0301", "?"]) + "a"]
    for _ in range(3):
        brk = rng.choice(["\r", "\n", "\r\n", "\n\r"])
        texts.append(rng.choice(["=", "!", "\x19", "/", " !", ""]) + brk * rng.randrange(300, 700) +
                     rng.choice(["", "\n", "\r"]) + brk * rng.randrange(0, 500) +
                     rng.choice(["\x0c\r", " \n", "\t\n", "\x0c\rx", " \n\n", "\u00a0\n", "  \n "]))
        texts.append(rng.choice(["!\ufffd", "\ufffd", "=", "a"]) +
                     rng.choice(["\u0301", "\u0300\u0301", "\u05b0", "\u20dd"]) * rng.randrange(200, 500) +
                     rng.choice(["\ufffd", "!", "1", " ", "'x", "\n", "'s", "A", "a", ""]))
    return texts


def _digit_runs(rng):
    # Digits go in threes from a run's start; a cut inside a run regroups the rest.
    digits = "0123456789"
    return ["7" * 1500, _run(rng, 1500, digits), _run(rng, 1000, digits) + "x" + "7" * 500 + " 12",
            "\u0663" * 700 + "12345", "12" * 800 + " 3", _run(rng, 900, "1\uff11\u0663\u00bd")]


@pytest.mark.parametrize("runs", [_blank_runs, _symbol_runs, _first_piece_runs, _digit_runs])
@pytest.mark.parametrize("encoding,model", [("o200k_base", "gpt-4o"), ("cl100k_base", "gpt-4"),
                                            ("p50k_base", "text-davinci-003"), ("r50k_base", "davinci")])
def test_token_split_of_blank_symbol_and_digit_runs_counts_as_tiktoken_does(encoding, model, runs):
    oracle_tiktoken.prepare_cache()
    import tiktoken

    enc = tiktoken.get_encoding(encoding)
    count = lambda t: len(enc.encode(t, allowed_special="all"))
    for text in runs(random.Random(encoding)):
        for size, overlap in [(16, 4), (128, 50)]:
            got = sp.TokenTextSplitter(size, overlap, model).split_text(text)
            assert got == model_token_split(count, text, size, overlap), (repr(text[:90]), size, overlap)


@pytest.mark.parametrize("unit", ["a", "xkcdqwrtz", "\u00e9"])
def test_token_split_of_a_long_run_is_not_quadratic(unit):
    # 2 MB without a separator: recounting the rest for every chunk takes
    # minutes; the bound is far above what the split takes now.
    from bounded import run_bounded

    out, _ = run_bounded("""
        from quorvane import splitters as sp
        text = sys.argv[1] * (2_000_000 // len(sys.argv[1].encode()))
        chunks = sp.TokenTextSplitter(512, 50).split_text(text)
        print(len(chunks), len("".join(chunks)) >= len(text))
    """, unit, timeout=120)
    n, covered = out[0].split()
    assert int(n) > 10 and covered == "True"


@pytest.mark.parametrize("unit,chunks,model,split", [(u, 1000, "gpt-4o", "512/50") for u in [
    "a", "\u00e9", "xkcdqwrtz", "q\u65e5", "A\u0301", "e\u0301", " \n", "\u00a0", "!!\u0301", "A|a", "ABC|xyz", "/\n",
    "\n/", "=|/\n\n/", "=/", "=/|a^1", "/=|/^1", "=//| ^1"]] + [(u, 150, "gpt-4o", "512/50") for u in [
    "\t^1| ", " ^100|\t^1| ", "\t^1| |`^1", " |\t^1", " |\t\t^1", "\t", " |\n^1", " |\t ^1", " |\t \n^1"]] + [
    (u, 150, "gpt-4", "512/50") for u in ["/|\n^1", "=|\r\n^1", "=/|\n^300| \n^1", "!|\n^1|x^1"]] + [
    # A cut's first piece runs past the text's piece: line breaks before
    # white space holding one, one or two runs of them; marks before a symbol.
    (u, 1000, m, "16/4") for u in ["=^1|\r|\x0c\r^1", "\x19^1|\r|\n^1|\r|\x0c^1|\r", "\x19^1|\r|\n^1|\r|\x0c^1|\r^50"]
    for m in ["gpt-4o", "gpt-4"]] + [(u, 1000, "gpt-4o", "16/4") for u in [
        "!\ufffd^1|\u0301|\ufffd^1", "!\ufffd^1|\u0301|\n^1", "!\ufffd^1|\u0301|a^1", "!\ufffd^1|\u05b0|A^1"]] + [
    # Symbols up to an apostrophe that a contraction would take after the cut.
    (u, 1000, m, "16/4") for u in ["!\ufffd^1|\u0301|'s^1", "=|'x^1", "!'|'s^1"] for m in ["gpt-4", "davinci"]] + [
    # Symbols between marks: the pieces after a cut never meet the text's.
    (u, 1000, "gpt-4o", "16/4") for u in [" ^1|\ufffd\u0301", " ^1|\ufffd\u0301|\u0301^3|!\u0301", "'s"]] + [
    # Digit runs at 2 MB, cut small: every cut inside a group of three.
    (u, 1000, m, "16/4") for u, m in [("7^2000000", "gpt-4o"), ("0123456789^200000|x^1", "gpt-4o"),
                                      ("\u0663^1000000|1^1", "gpt-4o"), ("7^2000000| 1^1", "gpt-4")]])
def test_token_split_of_a_very_long_run_stays_linear(unit, chunks, model, split):
    # 12 MB: quadratic work on this (re-reading or re-merging the rest for
    # every chunk) runs for minutes; linear work takes seconds. "A|a" is
    # 6 MB of the one then 6 MB of the other; "\t^1" is one tab. Blanks
    # merge to 128-byte tokens, so fewer chunks.
    from bounded import run_bounded

    out, _ = run_bounded("""
        from quorvane import splitters as sp
        units = [u.rpartition("^")[::2] if "^" in u else (u, "") for u in sys.argv[1].split("|")]
        share = 12_000_000 // max(1, sum(not n for _, n in units))
        text = "".join(u * (int(n) if n else share // len(u.encode())) for u, n in units)
        size, overlap = map(int, sys.argv[3].split("/"))
        chunks = sp.TokenTextSplitter(size, overlap, sys.argv[2]).split_text(text)
        print(len(chunks), chunks[0] == text[:len(chunks[0])], chunks[-1] == text[-len(chunks[-1]):])
    """, unit, model, split, timeout=120)
    n, head, tail = out[0].split()
    assert int(n) > chunks and head == tail == "True"


# ---- JSON ----

def compact(v):
    return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def test_json_64_byte_example():
    user = {"id": 1, "name": "x" * 30}
    assert len(compact(user)) == 48
    chunks = sp.JsonSplitter(64).split_text(json.dumps({"users": [user] * 3, "meta": {"a": 1}}, indent=2))
    assert chunks == [compact({"_path": "", "meta": {"a": 1}})] + [compact({"_path": "users", "users": [user]})] * 3
    assert [len(c) for c in chunks] == [27, 76, 76, 76]


@pytest.mark.parametrize("text", ["", "{", "[1] x", "nul", "[" * 128 + "]" * 128, "\ud7ff"])
def test_json_invalid_comes_back_unchanged(text):
    assert sp.JsonSplitter().split_text(text) == [text]


def test_json_whole_and_nesting():
    assert sp.JsonSplitter().split_text(' {"b": 1, "a": [1.5, "é\\u0001"]} ') == [
        compact({"_path": "", "_root": {"a": [1.5, "é\u0001"], "b": 1}})
    ]
    deep = "[" * 127 + "]" * 127
    assert sp.JsonSplitter().split_text(deep) == [compact({"_path": "", "_root": json.loads(deep)})]
    assert sp.JsonSplitter(64).split_text(json.dumps({"s": "z" * 100})) == [compact({"_path": "s", "s": "z" * 100})]
    assert sp.JsonSplitter(64).split_text('{"a": 1, "a": 2}') == [compact({"_path": "", "_root": {"a": 2}})]
    # A member named _path in an object group takes the place of the path.
    assert sp.JsonSplitter(64).split_text(json.dumps({"_path": "x", "Z": 1, "a": "y" * 70})) == [
        '{"Z":1,"_path":"x"}', compact({"_path": "a", "a": "y" * 70})]
    # Too large with its key, small enough alone: a whole value under its path.
    ones = [1] * 30
    assert sp.JsonSplitter(64).split_text(json.dumps({"k": ones, "b": 2})) == [
        compact({"_path": "", "b": 2}), compact({"_path": "k", "k": ones})]


def resolve(root, path):
    # Generated keys hold no "." or "[", so the path reads back unambiguously.
    import re

    node = root
    for key, index in re.findall(r"([^.\[\]]+)|\[(\d+)\]", path):
        node = node[int(index)] if index else node[key]
    return node


def names_its_subtree(root, obj):
    path = obj.pop("_path")
    sub = resolve(root, path)
    if isinstance(sub, dict) and obj and all(k in sub and sub[k] == v for k, v in obj.items()):
        return True
    value = obj.get(path or "_root")
    if len(obj) != 1 or value is None and (path or "_root") not in obj:
        return False
    if value == sub:
        return True
    n = len(value) if isinstance(value, list) else -1
    return isinstance(sub, list) and any(sub[i:i + n] == value for i in range(len(sub) - n + 1))


def test_json_chunks_parse_and_name_their_subtree():
    rng = random.Random(5)

    def gen(d):
        r = rng.random()
        if d > 4 or r < 0.3:
            return rng.choice([1, -2, 2.5, True, None, "s" * rng.randint(0, 90), "ü"])
        if r < 0.65:
            return [gen(d + 1) for _ in range(rng.randint(0, 6))]
        return {rng.choice("abcdefXY_") + str(i): gen(d + 1) for i in range(rng.randint(0, 6))}

    for _ in range(200):
        value = gen(0)
        for limit in (64, 100, 300):
            for c in sp.JsonSplitter(limit).split_text(json.dumps(value)):
                obj = json.loads(c)
                assert c == compact(obj)
                assert names_its_subtree(value, obj), (c, value)


# ---- fuzz: no splitter raises, cuts a character, or loses text ----

def test_fuzz_all_splitters():
    rng = random.Random(99)
    alphabet = ["a", "Z", " ", "\n", "\r\n", "\t", "#", "## ", "<", ">", "</h2>", "<h1>", "<p>", "&amp;", "{", "}", "[",
                "]", '"', ",", ":", "é", "日", "👍", "\u200d", "\x00", "def ", "class ", "fn ", "\n\n", "<script>", "<!--"]
    for _ in range(300):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 200)))
        size = rng.randint(1, 40)
        r = sp.RecursiveCharacterSplitter(size, 0).split_text(text)
        assert "".join(r) == "".join(c for c in model_split(text.encode(), DEFAULT_SEPS, size, 0) for c in [c.decode()] if not blank(c))
        c = sp.CodeSplitter(rng.choice(["py", "rs", "js", "go", "java", "cpp", "rb", "php", "md", "html"]), size).split_text(text)
        assert all(not blank(x) for x in c)
        # With overlap 0 only blank stretches may go missing.
        squeeze = lambda s: "".join(ch for ch in s if ch not in WS)  # noqa: E731
        assert squeeze("".join(c)) == squeeze(text)
        t = sp.TokenTextSplitter(rng.randint(1, 8), 0, rng.choice(["gpt-4o", "gpt-4", "x"])).split_text(text)
        assert "".join(t) == text
        sp.MarkdownHeaderSplitter(rng.randint(0, 7), rng.random() < 0.5).split_text(text)
        sp.HtmlHeaderSplitter(rng.randint(0, 7), rng.random() < 0.5).split_text(text)
        for j in sp.JsonSplitter(rng.randint(0, 100)).split_text(text):
            assert isinstance(j, str)


def test_class_docs_and_signatures():
    assert sp.__all__[:2] == ["RecursiveCharacterSplitter", "MarkdownHeaderSplitter"]
    assert sp.HtmlHeaderSplitter.__doc__ == (
        "HTML header-aware splitter \u2014 emits one chunk per `<h1..h6>` section\n"
        "(depth bounded by `max_depth`). Each chunk carries its heading\n"
        "breadcrumb in metadata (`h1`, `h2`, \u2026). Mirrors `MarkdownHeaderSplitter`."
    )
    assert sp.RecursiveCharacterSplitter.__doc__.startswith("Splits text into chunks of at most `chunk_size` bytes")
    assert sp.MarkdownHeaderSplitter.__doc__.startswith("Splits Markdown into one chunk per header section")
    assert sp.RecursiveCharacterSplitter.__text_signature__ == "(chunk_size=1000, chunk_overlap=200)"
    assert sp.TokenTextSplitter.__text_signature__ == '(chunk_size=512, chunk_overlap=50, model="gpt-4o")'
    assert sp.RecursiveCharacterSplitter.for_language.__text_signature__ == "(language, chunk_size=1000, chunk_overlap=200)"
    assert not hasattr(sp.JsonSplitter, "split_documents")


# -- SemanticChunker ----------------------------------------------------------

def _topic_embeddings():
    from quorvane.embeddings import FunctionEmbeddings

    def embed(texts):
        return [[1.0, 0.0] if "cat" in t else [0.0, 1.0] for t in texts]

    return FunctionEmbeddings(embed, 2)


def test_semantic_chunker_splits_where_the_topic_changes():
    chunker = sp.SemanticChunker(_topic_embeddings(), buffer_size=0, breakpoint_percentile=50)
    text = "The cat sat. The cat ran. Dogs bark loudly. Dogs run fast."
    assert chunker.split_text(text) == ["The cat sat. The cat ran.", "Dogs bark loudly. Dogs run fast."]
    docs = chunker.split_documents([{"content": text, "id": "d", "metadata": {"k": "v"}}, {"content": "  "}])
    assert [(d["id"], d["metadata"]) for d in docs] == [
        ("d#0", {"k": "v", "chunk_index": "0", "source_id": "d"}),
        ("d#1", {"k": "v", "chunk_index": "1", "source_id": "d"})]
    assert chunker.split_documents([]) == []


@pytest.mark.parametrize("kwargs,text", [
    ({}, "SemanticChunker(buffer_size=1, breakpoint_percentile=95, min_sentences_per_chunk=1)"),
    ({"buffer_size": 2, "breakpoint_percentile": 92.5, "min_sentences_per_chunk": 3},
     "SemanticChunker(buffer_size=2, breakpoint_percentile=92.5, min_sentences_per_chunk=3)"),
    ({"breakpoint_percentile": float("nan")},
     "SemanticChunker(buffer_size=1, breakpoint_percentile=NaN, min_sentences_per_chunk=1)"),
])
def test_semantic_chunker_repr(kwargs, text):
    assert repr(sp.SemanticChunker(_topic_embeddings(), **kwargs)) == text


def test_semantic_chunker_arguments_and_failures():
    from quorvane.embeddings import FunctionEmbeddings, RetryingEmbeddings

    refused = ("embeddings must be one of FunctionEmbeddings, OpenAIEmbeddings, CohereEmbeddings, "
               "VoyageEmbeddings, GeminiEmbeddings, or BedrockEmbeddings")
    for bad in (object(), RetryingEmbeddings(_topic_embeddings())):
        with pytest.raises(TypeError) as e:
            sp.SemanticChunker(bad)
        assert str(e.value) == refused
    # Numbers are converted before the embeddings are looked at.
    with pytest.raises(OverflowError):
        sp.SemanticChunker(object(), buffer_size=-1)
    with pytest.raises(TypeError, match="argument 'breakpoint_percentile'"):
        sp.SemanticChunker(object(), breakpoint_percentile="x")

    def short(texts):
        return [[1.0, 0.0]]

    with pytest.raises(RuntimeError, match=r"embeddings count mismatch: got 1, expected 2"):
        sp.SemanticChunker(FunctionEmbeddings(short, 2)).split_text("One here. Two there.")

    def broken(texts):
        raise ValueError("no vectors today")

    with pytest.raises(RuntimeError, match="no vectors today"):
        sp.SemanticChunker(FunctionEmbeddings(broken, 2)).split_text("One here. Two there.")


def _cat_or_dog(record=None):
    from quorvane.embeddings import FunctionEmbeddings

    def embed(texts):
        if record is not None:
            record.extend(texts)
        return [[1.0, 0.0] if "cat" in t.lower() else [0.0, 1.0] for t in texts]

    return FunctionEmbeddings(embed, 2)


# Pieces without a letter or digit ride on the sentence before them (the
# first one after them when they lead), so they land in its chunk.
@pytest.mark.parametrize("text,chunks", [
    ("About cats\n==========\n\nThe cat sat. The cat ran.\n\nDogs\n----\n\nDogs bark. Dogs run.",
     ["About cats ========== The cat sat. The cat ran.", "Dogs ---- Dogs bark. Dogs run."]),
    ("The cat sat. The cat ran.\n{\n}\nDogs bark. Dogs run.\n{\n    }\n",
     ["The cat sat. The cat ran. { }", "Dogs bark. Dogs run. { }"]),
    ("The cat sat.\n...\nThe cat ran.\n\n...\n\nDogs bark. ... Dogs run.",
     ["The cat sat. ... The cat ran. ...", "Dogs bark. ... Dogs run."]),
    ('The cat sat. The cat ran.\n"\\\\"\nDogs bark. Dogs run.',
     ['The cat sat. The cat ran. "\\\\"', "Dogs bark. Dogs run."]),
    ("---\nThe cat sat. The cat ran. Dogs bark. Dogs run.\n***",
     ["--- The cat sat. The cat ran.", "Dogs bark. Dogs run. ***"]),
    ("\u2014 \u00a7\n\n!!\nThe cat sat. Dogs bark.\n\n?!\n\u2029%%", ["\u2014 \u00a7 !! The cat sat. Dogs bark. ?! %%"]),
    # No letter or digit anywhere, or one sentence once the symbols are on it:
    # the text as passed in, and the provider is not asked.
    ("=====\n{ }\n\n...\n", ["=====\n{ }\n\n...\n"]),
    ("  Title\n=====\n\n", ["  Title\n=====\n\n"]),
    (" \n\t\u3000", []),
], ids=["underlined headings", "braces on their own lines", "ellipses", "backslashes in quotes",
        "lone lines first and last", "symbol runs around two sentences", "no letters", "one sentence", "blank"])
def test_semantic_chunks_keep_pieces_without_letters(text, chunks):
    windows = []
    chunker = sp.SemanticChunker(_cat_or_dog(windows), buffer_size=0, breakpoint_percentile=50)
    assert chunker.split_text(text) == chunks
    assert all(any(c.isalnum() for c in w) for w in windows), windows
    if chunks in ([], [text]):
        assert windows == []


def test_semantic_chunks_keep_the_issue_example():
    from quorvane.embeddings import FunctionEmbeddings

    windows = []

    def embed(texts):
        windows.append(texts)
        return [[1.0, float(i % 2)] for i, _ in enumerate(texts)]

    text = "Title\n=====\n\nFirst sentence here. Second one.\n\n{\n}\n\nLast one."
    assert sp.SemanticChunker(FunctionEmbeddings(embed, 2)).split_text(text) == [
        "Title ===== First sentence here. Second one. { } Last one."]
    # Four sentences, so four windows: the symbols add no sentence of their own.
    assert windows == [["Title ===== First sentence here.", "Title ===== First sentence here. Second one. { }",
                        "First sentence here. Second one. { } Last one.", "Second one. { } Last one."]]


_WHITE_SPACE = set("\t\n\x0b\x0c\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000") | {chr(c) for c in range(0x2000, 0x200b)}


def _ink(s):
    return "".join(c for c in s if c not in _WHITE_SPACE)


def _wordish(s):
    # Wider than letters and digits (marks and circled letters may be
    # Alphabetic, and a code point this Python calls unassigned may be a letter
    # to the module), narrow enough to refuse a window of "=", "{", "." or "\\".
    import unicodedata

    return any(unicodedata.category(c)[0] in "LNM" or unicodedata.category(c) in ("So", "Cn", "Co") for c in s)


@settings(max_examples=300, deadline=None)
@given(text=st.text(st.one_of(st.sampled_from(list("aZ\u00e97\u0663 .!?=-{}\"\\\n\t\u00a0\u2029\u3002")),
                              st.characters(blacklist_categories=("Cs",))), max_size=120),
       buffer_size=st.integers(0, 3), percentile=st.floats(0, 100), min_sentences=st.integers(1, 3))
def test_semantic_chunks_hold_every_non_space_character_in_order(text, buffer_size, percentile, min_sentences):
    from quorvane.embeddings import FunctionEmbeddings

    windows = []

    def embed(texts):
        windows.extend(texts)
        return [[float(sum(map(ord, t)) % 7), float(len(t) % 5), 1.0] for t in texts]

    chunker = sp.SemanticChunker(FunctionEmbeddings(embed, 3), buffer_size, percentile, min_sentences)
    chunks = chunker.split_text(text)
    assert _ink("".join(chunks)) == _ink(text)
    assert all(_ink(c) for c in chunks)
    assert all(_wordish(w) for w in windows), windows
