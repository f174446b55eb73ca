"""What the fuzzer feeds: each target has a few valid seed inputs, tokens its
format cares about, and a function that hands one input to the module.
Errors the module raises on bad input (ValueError, RuntimeError, ...) are the
expected outcome; only crashes, hangs, internal faults and memory blow-ups
count as findings."""
import json
import os
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "py"))
from pdfs import build_pdf, simple_font, type0_font  # noqa: E402

TMP = tempfile.mkdtemp(prefix="qv-fuzz-")


def _text(data):
    return data.decode("utf-8", "replace")


def _file(data, ext):
    path = os.path.join(TMP, f"input-{os.getpid()}.{ext}")
    with open(path, "wb") as f:
        f.write(data)
    return path


# ---- seeds ---------------------------------------------------------------

_CMAP = (b"begincmap 1 begincodespacerange <0000> <FFFF> endcodespacerange 2 beginbfchar <0001> <0048> <0002> "
         b"<00E9> endbfchar 1 beginbfrange <0010> <0012> <0061> endbfrange endcmap")
_FONTS = [(7, b"<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode 8 0 R >>"),
          (8, b"<< /Length %d >>\nstream\n" % len(_CMAP) + _CMAP + b"\nendstream")]


def _pdf(streams):
    return build_pdf(streams, _FONTS, "<< /Font << /F1 5 0 R /F3 7 0 R >> >>")


def _docx(body):
    import io
    import zipfile
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", "<Types/>")
        z.writestr("word/document.xml",
                   '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>'
                   + body + "</w:body></w:document>")
    return buf.getvalue()


PDF_SEEDS = [
    _pdf([(b"", b"BT /F1 12 Tf 72 700 Td (Hello world) Tj ET"),
          (b"", b"BT /F3 12 Tf 0 -20 Td <000100020010> Tj [(x) -300 (y)] TJ T* (z) ' ET")]),
    _pdf([(b"/Filter /FlateDecode", zlib.compress(b"BT /F1 9 Tf 1 0 0 1 50 50 Tm (compressed) Tj ET"))]),
    # Fonts with widths, and the state that places glyphs by them.
    build_pdf([(b"", b"q 1 0 0 1 10 10 cm BT /W 10 Tf 110 Tz 0.5 Tc 1 Tw 3 Ts 72 700 Td [<00010002> -250 <0003>] "
                     b"TJ 0 Ts /T 9 Tf 0 -12 Td (x y) Tj 2 0 0 2 9 9 Tm 0.1 0.2 (z) \" ET Q")],
              type0_font(20, {1: "a", 2: "\u0645", 3: " "}, w="1 [500 600] 3 3 250", dw=800)
              + [(30, simple_font("Times-Roman", [250] * 95))], "<< /Font << /W 20 0 R /T 30 0 R >> >>"),
    # What the content lexer reads past or decodes: escapes, hex strings,
    # inline image data, dictionaries, comments, nested arrays, name escapes.
    _pdf([(b"", b"BT /F#31 12 Tf 72 700 Td (a\\(b\\) \\101\\\n(c)) Tj <48 69 2> Tj % note\r"
                b"/Span << /ActualText (x) /P << /MCID 3 >> >> BDC [(d) [(e) [1]] << /X [2] >> -300 (f) g] TJ "
                b"EMC -.5 +14. Td BI /W 2 /H 1 /CS /G /BPC 8 ID \x00(EIx EI (g) Tj ET")]),
]
DOCX_SEEDS = [_docx('<w:p><w:r><w:t>Hello</w:t></w:r><w:r><w:tab/><w:t xml:space="preserve"> x </w:t></w:r></w:p>'
                    "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>")]
HTML_SEEDS = [b"<html><head><title>T</title><style>x{}</style></head><body><h1>Head</h1><p>para <b>bold</b> "
              b"<a href='/x'>link</a></p><ul><li>one<li>two</ul><table><tr><th>a<td>b</table><pre>code\n</pre>"
              b"<img src=i.png alt=pic><br><script>evil()</script>&amp;&lt;&#x41;</body></html>"]
NOTEBOOK_SEEDS = [json.dumps({"cells": [
    {"cell_type": "markdown", "source": ["# Title\n", "text"]},
    {"cell_type": "code", "source": "print(1)", "outputs": [{"output_type": "stream", "text": ["1\n"]},
                                                             {"output_type": "execute_result",
                                                              "data": {"text/plain": "2"}}]}],
    "metadata": {"kernelspec": {"language": "python"}}, "nbformat": 4}).encode()]
JSON_SEEDS = [b'{"a": [1, 2.5e3, "x\\u00e9", {"b": null, "c": true}], "d": "text"}', b'[{"content": "x"}, 2]']
JSONL_SEEDS = [b'{"content": "one", "k": 1}\n{"content": "two"}\n\n{"content": "three", "v": [1]}\n']
CSV_SEEDS = [b'name,score,note\nalice,95,"quoted, comma"\nbob,80,"multi\nline"\n', b"a\tb\n1\t2\n"]
MD_SEEDS = [b"# Title\n\nSome *text* here.\n\n## Sub\n\n- item\n- item2\n\n```py\ncode\n```\n\n| a | b |\n|---|:-:|\n| 1 | 2 |\n"]
TEXT_SEEDS = [b"Plain text.\nSecond line\twith tab.\n\nParagraph two \xc3\xa9\xe2\x82\xac.",
              b"def f(x):\n    return x\n\nclass A:\n    pass\n"]
XML_SEEDS = [b"<answer><name>Ann</name><tags><t>a</t><t>b</t></tags>&lt;ok&gt; &#65;</answer>",
             b"<a><b>1</b><b>2</b><c/></a> trailing <d>x"]
JSON_PARTIAL_SEEDS = [b'{"a": "hel', b'```json\n{"x": [1, 2, {"y": "z"', b'{"k": tru']
REACT_SEEDS = [b"Thought: think\nAction: search\nAction Input: {\"q\": \"x\"}",
               b"Thought: done\nFinal Answer: 42"]
LIST_SEEDS = [b"1. one\n2. two\n3) three", b"- a\n* b\n+ c", b"a, b, c", b"YES"]
TEMPLATE_SEEDS = [b"Hello {{ name }}! {% for x in items %}{{ loop.index }}:{{ x|upper }} {% endfor %}"
                  b"{% if n > 1 and not flag %}many{% else %}few{% endif %}{# c #}{{ d['k'] ~ '!' }}",
                  b"{% set y = [1, 2, 3] %}{{ y|join(',') }}{{ y[1:] }}{{ x.a[0] + 1 }}"
                  b"{% raw %}{{x}}{% endraw %}{{ 'a' if n else 'b' }}{{ range(3)|list }}",
                  b"{% block b scoped %}{{ 0x1f + 1_0.5 }}{{ self.b is defined }}{% endblock %}{{ self.b() }}"
                  b"{% macro m(a, caller=none) %}{{ caller(*varargs) if caller }}{{ kwargs }}{% endmacro %}"
                  b"{% call(q) m(*items, **d) %}{{ q }}{% endcall %}{% set t | upper | e %}{{ x|attr('a')() }}{% endset %}"
                  b"{%+ if ('<'|safe + t) is escaped +%}{{ '%#x' % -n }}{{ 2.5.is_integer() }}{%+ endif %}"]
# Blanks, symbols, slashes and line breaks: the runs whose long pieces the
# token counter resumes inside.
RUN_SEEDS = [b"=/=/ x\t\t  \n\n//== !!'s  \r\n  \t", b"    \t\n///\n\n/ABCabc\xcc\x81 \xc2\xa0\xc2\xa0 7777 \xe6\x97\xa5"]
PII_SEEDS = [b"mail jane@x.io call +1 415-555-2671 card 4111 1111 1111 1111 ssn 123-45-6789 ip 10.0.0.1 "
             b"v6 2001:db8::1 key AKIAIOSFODNN7EXAMPLE jwt eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2Q"]

TOKENS = {
    "pdf": [b"obj", b"endobj", b"stream\n", b"\nendstream", b"xref", b"trailer", b"<<", b">>", b"[", b"]",
            b"/Filter /FlateDecode", b" R ", b"startxref", b"%%EOF", b"BT", b"ET", b"Tj", b"TJ", b"Td", b"Tf",
            b"Do", b"q", b"Q", b"(", b")", b"<", b">", b"%", b"beginbfrange", b"beginbfchar", b"/Length 9999999",
            b"-1", b"99999999999", b"0 0 obj", b"trailer <<", b"/Type /Pages", b"/Kids [10 0 R 10 0 R]",
            b"Tm", b"cm", b"Tc", b"Tw", b"Tz", b"Ts", b"/W [", b"/DW", b"/Widths [", b"/FirstChar"],
    "xml": [b"<", b">", b"</", b"/>", b"<a", b"<a ", b"&", b";", b"&#x", b"&#", b"<!--", b"-->", b"<?", b"<![CDATA["],
    "json": [b"{", b"}", b"[", b"]", b'"', b"\\", b"\\u", b":", b",", b"1e999", b"-0", b"null", b"true", b"[[[[",
             b'{"a":', b"\\ud800"],
    "csv": [b",", b'"', b'""', b"\n", b"\r\n", b"\t", b"\x00"],
    "md": [b"#", b"\n# ", b"\n## ", b"```", b"|", b"|---|", b"*", b"_", b"[", b"](", b"\n", b"    ", b"<div>"],
    "html": [b"<", b">", b"</", b"<p>", b"<div>", b"<table>", b"<tr>", b"<td>", b"<li>", b"<pre>", b"<a href=",
             b"&", b"&#", b"<!--", b"<script>", b"<h1>", b"<br>", b"<img src=", b"\"", b"'", b"<dd>", b"</th>",
             b"&not", b"&notin;", b"&copy=", b"&CounterClockwiseContourIntegral;", b"<ul><li><pre>"],
    "template": [b"{{", b"}}", b"{%", b"%}", b"{#", b"#}", b"|", b".", b"[", b"]", b"(", b")", b" if ",
                 b" for ", b" in ", b"endfor", b"endif", b" or ", b" and ", b"~", b"+", b"*", b"**", b"loop",
                 b"{% for x in range(99999) %}", b"{% set ", b"{% raw %}", b"'", b'"', b"{% block b %}",
                 b"{% endblock %}", b"self.b()", b"(*", b"(**", b"0x", b"0b1", b"_", b"|safe", b"caller", b"{%+", b"+%}",
                 b"super()", b" is ", b".real", b"|upper %}", b"{% endset %}"],
    "text": [b" ", b"\n", b"\n\n", b"\t", b".", b"\xe2\x80\x8b", b"\xf0\x9f\x91\x8d", b"\xc3\xa9", b"\r\n",
             b"\nclass ", b"\ndef ", b"<div", b"\n# "],
    "runs": [b" ", b"\t", b"\n", b"\r", b"/", b"=", b"!", b"'", b"'s", b"A", b"a", b"\xcc\x81", b"7",
             b"\xe6\x97\xa5", b"\xc2\xa0", b"<|endoftext|>"],
    "pii": [b"1", b"12", b"-", b".", b" ", b"@", b"+", b"(", b")", b":", b"a.", b"\xd9\xa3", b"4111111111111111",
            b"eyJ", b"AKIA"],
    "list": [b"\n", b"1.", b"2)", b"- ", b"* ", b",", b"yes", b"no", b"Thought:", b"Action:", b"Action Input:",
             b"Final Answer:", b"{", b"}"],
    "msgpack": [b"\xc0", b"\xc3", b"\xcb", b"\xcf", b"\xd3", b"\xa1", b"\xd9\xff", b"\xdc\xff\xff",
                b"\xdd\xff\xff\xff\xff", b"\x81", b"\x91", b"\xc1", b"\xc4\x01", b"\xca", b"\x00\x01",
                b"\x00\xff", b"\x00", b"\xff", b"\xed\xa0\x80"],
}
# A checkpoint row's state: "F" and a whole MessagePack state, or "D" and a
# change made of varints and MessagePack pieces.
TOKENS["checkpoint"] = TOKENS["msgpack"] + [b"F", b"D", b"\x01", b"\x02", b"\x7f", b"\x80\x80\x80\x80\x01"]

# Store rows as the first byte's low bits cut them: namespace bytes, then a
# MessagePack value.
STORE_ROW_SEEDS = [b"\x00\x81\xa1a\x01",
                   b"\x00\x83\xa4_emb\x92\xcb?\xf0\x00\x00\x00\x00\x00\x00\x00\xa5_text\xa1t\xa5value\xc0",
                   b"\x06ab\x00\x01c\x00\x93\xcf\xff\xff\xff\xff\xff\xff\xff\xff\xd3\x80\x00\x00\x00\x00\x00\x00\x00"
                   b"\xa3a\x00b"]

# Checkpoint rows: the first byte's low bits pick a change on the thread's
# first row or a whole state, and a meta field cut from the input (the
# second byte its length) or a valid one; the rest is the state column.
CHECKPOINT_ROW_SEEDS = [b"\x01\x00D\x01\x01\x02\x00\x01\x02\xa1b",
                        b"\x00\x00F\x81\xa4seen\x92\xa1a\xa1b",
                        b"\x03\x06\x93\x91\xa1c\x90\xc0D\x01\x01\x02\x00\x01\x02\xa1b",
                        b"\x02\x10\x93\x91\xa1c\x91\x92\xa1c\x81\xa1k\x01\x92\xa1c\xc0F\x81\xa4seen\x90"]
# An outline row and the values it names: the first byte cuts the outline
# from the values, each value then a length byte and its bytes, all of list
# 1 by position.
OUTLINE_ROW_SEEDS = [b"\x0cS\x01\x01\x05\xa4seen\x01\x01\x02\x02\xa1a\x02\xa1b",
                     b"\x0cS\x01\x01\x05\xa4seen\x00\x01\x01\x04\x92\xa1a\xc0",
                     b"\x06S\x00\x01\x00\x01\x01\x04\x81\xa1k\x01",
                     b"\x09S\x02\x02\x01\x01\x01\x00\x01\x01\x01\xc3"]

TOKENS["outline"] = TOKENS["checkpoint"] + [b"S", b"\x00\x01", b"\x01\x01\x02"]


# ---- runners --------------------------------------------------------------

def _loaders():
    from quorvane import loaders as L
    return L


def _load(cls_name, ext, **kw):
    def run(data):
        cls = getattr(_loaders(), cls_name)
        docs = cls(_file(data, ext), **kw).load()
        return sum(len(d["content"]) for d in docs)
    return run


def _parser(name, *extra):
    def run(data):
        from quorvane import parsers
        return getattr(parsers, name)(_text(data), *extra)
    return run


def _splitter(build, cap=None):
    def run(data):
        from quorvane import splitters
        return build(splitters).split_text(_text(data[:cap]))
    return run


MODELS = {"o200k_base": "gpt-4o", "cl100k_base": "gpt-4", "p50k_base": "text-davinci-003", "r50k_base": "davinci"}


def _token_exact(data):
    # Chunks as recounting every rest from scratch gives them, per encoding.
    from quorvane import splitters, tokenizers
    from token_split_model import model_token_split
    text = _text(data[:2048])
    for model in MODELS.values():
        got = splitters.TokenTextSplitter(16, 4, model).split_text(text)
        assert got == model_token_split(lambda t: tokenizers.count_tokens(model, t), text, 16, 4), model
    return len(text)


_TIKTOKEN = {}


def _count_tokens(data):
    # count_tokens against tiktoken, run as the reference encoder.
    from quorvane import tokenizers
    if not _TIKTOKEN:
        import shutil
        import oracle_tiktoken
        cache = oracle_tiktoken.prepare_cache()
        _TIKTOKEN.update(oracle_tiktoken.encodings())  # the ranks are read now
        shutil.rmtree(cache, ignore_errors=True)
    text = _text(data[:65536])
    for name, model in MODELS.items():
        assert tokenizers.count_tokens(model, text) == len(_TIKTOKEN[name].encode(text, allowed_special="all")), name
    return len(text)


def _html_to_markdown(data):
    from quorvane.loaders import html_to_markdown
    return html_to_markdown(_text(data))


def _template(data):
    from quorvane.prompts import ChatPromptTemplate
    t = ChatPromptTemplate().user(_text(data))
    return t.format({"name": "n", "items": ["a", "b"], "n": 2, "flag": False, "d": {"k": "v"}, "x": {"a": [1]}})


def _pii(data):
    from quorvane.evaluators import PiiScrubber
    return PiiScrubber().scrub(_text(data))


def _semantic(data):
    # Every non-white-space character of the text lands in some chunk, in order.
    from quorvane import embeddings, splitters
    text = _text(data[:8192])
    fe = embeddings.FunctionEmbeddings(
        lambda ts: [[float(len(t) % 7), float(sum(map(ord, t)) % 5), 1.0] for t in ts], 3)
    chunks = splitters.SemanticChunker(fe, 1, 50.0).split_text(text)
    assert "".join("".join(c.split()) for c in chunks) == "".join(text.split())
    return len(chunks)


_STORES = {}


def _store_row(data):
    # A row written behind the store's back with a valid check: its bytes
    # come back as an item, or as the store's error naming the row.
    import sqlite3
    import struct
    from quorvane.store import SqliteStore
    path = os.path.join(TMP, f"store-{os.getpid()}.db")
    if path not in _STORES:
        _STORES[path] = SqliteStore.open(path)
    store = _STORES[path]
    cut = data[0] % 8 if data else 0
    ns = data[1:1 + cut] if cut else b"fuzz\x00\x01"
    value = data[1 + cut:]
    key = b"k"
    digest = zlib.crc32(struct.pack("<QQ", len(ns), len(key)) + ns + key + value)
    with sqlite3.connect(path) as c:
        c.execute("DELETE FROM quorvane_store")
        c.execute("INSERT INTO quorvane_store VALUES (?, ?, 1, 1, NULL, ?, ?)", (ns, key, digest, value))
    c.close()
    out = []
    for call in (lambda: store.get("fuzz", "k"), lambda: store.search(()), lambda: store.list_namespaces()):
        try:
            out.append(call())
        except RuntimeError as e:
            out.append(str(e))
    return out


_GRAPHS = {}


def _checkpoint_row(data):
    # A thread's second row written behind the store's back with a valid
    # digest: its reads give checkpoints or the store's error naming the row.
    import sqlite3
    import struct

    import blake3
    from quorvane.graph import SqliteCheckpointer, StateGraph
    path = os.path.join(TMP, f"checkpoints-{os.getpid()}.db")
    if path not in _GRAPHS:
        g = StateGraph()
        for n in "abcd":
            g.add_node(n, lambda s, n=n: {"seen": [n]})
        g.set_entry("a")
        for a, b in zip("abc", "bcd"):
            g.add_edge(a, b)
        _GRAPHS[path] = g.compile(checkpointer=SqliteCheckpointer.open(path))
    graph = _GRAPHS[path]
    mode = data[0] if data else 0
    cut = data[1] % 48 if len(data) > 1 and mode & 2 else 0
    meta = data[2:2 + cut] if mode & 2 else b"\x93\x91\xa1c\x90\xc0"
    state = data[2 + cut:]
    change = mode & 1
    first = (1, 1, 1798642584865, 0, 0, 1, b"\x93\x91\xa1b\x90\xc0", b"F\x81\xa4seen\x91\xa1a")
    second = (2, 2, 1798642584866, change, len(state) if change else 0, 1 if change else 2, meta, state)

    def digest(row):
        h = blake3.blake3()
        for field in (b"t", ("%d:%d:%d:%d:%d:%d" % row[:6]).encode(), row[6], row[7]):
            h.update(struct.pack("<Q", len(field)))
            h.update(field)
        return h.digest()

    with sqlite3.connect(path) as c:
        c.execute("DELETE FROM quorvane_checkpoint_entries")
        for row in (first, second):
            c.execute("INSERT INTO quorvane_checkpoint_entries (thread_id, list, pos, step, ts_ms, depth, chain_bytes, "
                      "base, meta, body, digest) VALUES (?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      (b"t",) + row + (digest(row),))
    c.close()
    out = []
    for call in (lambda: graph.get_state("t"), lambda: graph.state_history("t"), lambda: graph.resume("t")):
        try:
            out.append(call())
        except (RuntimeError, ValueError) as e:
            out.append(str(e))
    return out


def _checkpoint_outline(data):
    # A thread's row holding an outline, and its values, written behind the
    # store's back with valid digests: reads give checkpoints or the store's
    # error naming the row.
    import sqlite3
    import struct

    import blake3
    path = os.path.join(TMP, f"outline-{os.getpid()}.db")
    if path not in _GRAPHS:
        from quorvane.graph import SqliteCheckpointer, StateGraph
        g = StateGraph()
        for n in "ab":
            g.add_node(n, lambda s, n=n: {"seen": [n]})
        g.set_entry("a")
        g.add_edge("a", "b")
        _GRAPHS[path] = g.compile(checkpointer=SqliteCheckpointer.open(path))
    graph = _GRAPHS[path]
    cut = min(data[0] if data else 0, max(len(data) - 1, 0))
    outline, rest = data[1:1 + cut], data[1 + cut:]
    values = []
    while rest:
        n = rest[0]
        values.append(rest[1:1 + n])
        rest = rest[1 + n:]

    def digest(*fields):
        h = blake3.blake3()
        for field in fields:
            h.update(struct.pack("<Q", len(field)))
            h.update(field)
        return h.digest()

    row = (1, 1, 1798642584865, 0, 0, 1, b"\x93\x91\xa1b\x90\xc0", outline)
    with sqlite3.connect(path) as c:
        c.execute("DELETE FROM quorvane_checkpoint_entries")
        c.execute("INSERT INTO quorvane_checkpoint_entries (thread_id, list, pos, step, ts_ms, depth, chain_bytes, "
                      "base, meta, body, digest) VALUES (?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  (b"t",) + row + (digest(b"t", ("%d:%d:%d:%d:%d:%d" % row[:6]).encode(), row[6], row[7]),))
        for pos, v in enumerate(values):
            c.execute("INSERT INTO quorvane_checkpoint_entries (thread_id, list, pos, body, digest) "
                      "VALUES (?, 1, ?, ?, ?)",
                      (b"t", pos, v, digest(b"t", b"1:%d" % pos, v)))
    c.close()
    out = []
    for call in (lambda: graph.get_state("t"), lambda: graph.state_history("t"), lambda: graph.resume("t")):
        try:
            out.append(call())
        except (RuntimeError, ValueError) as e:
            out.append(str(e))
    return out


def _json_splitter(data):
    from quorvane import splitters
    return splitters.JsonSplitter(64).split_text(_text(data))


TARGETS = {
    "loader.text": (TEXT_SEEDS, "text", _load("TextLoader", "txt")),
    "loader.markdown": (MD_SEEDS, "md", _load("MarkdownLoader", "md")),
    "loader.json": (JSON_SEEDS, "json", _load("JsonLoader", "json")),
    "loader.jsonl": (JSONL_SEEDS, "json", _load("JsonLinesLoader", "jsonl")),
    "loader.csv": (CSV_SEEDS, "csv", _load("CsvLoader", "csv")),
    "loader.pdf": (PDF_SEEDS, "pdf", _load("PdfLoader", "pdf")),
    "loader.pdf_whole": (PDF_SEEDS, "pdf", _load("PdfLoader", "pdf", per_page=False)),
    "loader.docx": (DOCX_SEEDS, "xml", _load("DocxLoader", "docx")),
    "loader.html": (HTML_SEEDS, "html", _load("HtmlLoader", "html")),
    "loader.notebook": (NOTEBOOK_SEEDS, "json", _load("JupyterNotebookLoader", "ipynb")),
    "html_to_markdown": (HTML_SEEDS, "html", _html_to_markdown),
    "parser.xml_tags": (XML_SEEDS, "xml", _parser("parse_xml_tags", ["a", "b", "name", "answer"])),
    "parser.nested_xml": (XML_SEEDS, "xml", _parser("parse_nested_xml")),
    "parser.markdown_tables": (MD_SEEDS, "md", _parser("parse_markdown_tables")),
    "parser.partial_json": (JSON_PARTIAL_SEEDS + JSON_SEEDS, "json", _parser("parse_partial_json")),
    "parser.repair_json": (JSON_PARTIAL_SEEDS, "json", _parser("repair_partial_json")),
    "parser.react": (REACT_SEEDS, "list", _parser("parse_react_step")),
    "parser.comma_list": (LIST_SEEDS, "list", _parser("parse_comma_list")),
    "parser.numbered_list": (LIST_SEEDS, "list", _parser("parse_numbered_list")),
    "parser.markdown_list": (LIST_SEEDS, "list", _parser("parse_markdown_list")),
    "parser.boolean": (LIST_SEEDS, "list", _parser("parse_boolean")),
    "splitter.recursive": (TEXT_SEEDS + MD_SEEDS, "text",
                           _splitter(lambda s: s.RecursiveCharacterSplitter(64, 16))),
    "splitter.recursive_tight": (TEXT_SEEDS, "text", _splitter(lambda s: s.RecursiveCharacterSplitter(3, 2))),
    "splitter.code": (TEXT_SEEDS, "text", _splitter(lambda s: s.CodeSplitter("python", 40, 5))),
    "splitter.markdown": (MD_SEEDS, "md", _splitter(lambda s: s.MarkdownHeaderSplitter())),
    "splitter.html": (HTML_SEEDS, "html", _splitter(lambda s: s.HtmlHeaderSplitter())),
    # The long targets take whole inputs: a split that goes quadratic on
    # some run shows as a slow input there.
    "splitter.token": (TEXT_SEEDS, "text", _splitter(lambda s: s.TokenTextSplitter(16, 4), cap=16384)),
    "splitter.token_long": (TEXT_SEEDS, "text", _splitter(lambda s: s.TokenTextSplitter(16, 4))),
    "splitter.token_long_runs": (RUN_SEEDS, "runs", _splitter(lambda s: s.TokenTextSplitter(16, 4))),
    "splitter.token_long_cl100k": (RUN_SEEDS, "runs", _splitter(lambda s: s.TokenTextSplitter(16, 4, "gpt-4"))),
    "splitter.token_long_p50k": (RUN_SEEDS, "runs",
                                 _splitter(lambda s: s.TokenTextSplitter(16, 4, "text-davinci-003"))),
    "splitter.token_exact": (RUN_SEEDS + TEXT_SEEDS, "runs", _token_exact),
    "tokenizer.count": (RUN_SEEDS + TEXT_SEEDS, "runs", _count_tokens),
    "splitter.token_unknown_model": (TEXT_SEEDS, "text", _splitter(lambda s: s.TokenTextSplitter(5, 1, "x"), cap=16384)),
    "splitter.json": (JSON_SEEDS, "json", _json_splitter),
    "splitter.semantic": (TEXT_SEEDS + MD_SEEDS, "text", _semantic),
    "template": (TEMPLATE_SEEDS, "template", _template),
    "pii": (PII_SEEDS, "pii", _pii),
    "store.sqlite_row": (STORE_ROW_SEEDS, "msgpack", _store_row),
    "graph.sqlite_checkpoint_row": (CHECKPOINT_ROW_SEEDS, "checkpoint", _checkpoint_row),
    "graph.sqlite_checkpoint_outline": (OUTLINE_ROW_SEEDS, "outline", _checkpoint_outline),
}


def target(name):
    seeds, tokens, run = TARGETS[name]
    return seeds, TOKENS[tokens], run


class _Fault(BaseException):
    """Stands for the module's internal-fault exception in the self-test."""


def _abort(data):
    os.abort()


def _hang(data):
    import time
    time.sleep(3600)


def _fault(data):
    raise _Fault("broken invariant")


# Targets that misbehave on purpose, so the harness's own catching and saving
# can be tested.
if os.environ.get("QV_FUZZ_SELFTEST"):
    TARGETS.update({"selftest.abort": (TEXT_SEEDS, "text", _abort), "selftest.hang": (TEXT_SEEDS, "text", _hang),
                    "selftest.fault": (TEXT_SEEDS, "text", _fault)})
