"""quorvane.loaders: file loaders, HTML to text and Markdown, directory and
concurrent loading, through the public Python API."""

import csv
import errno
import html.parser as html_parser
import io
import json
import os
import random
import subprocess
import sys
import threading
import time
import zipfile

import pytest

from bounded import bound, memory_cap, run_bounded

from quorvane.loaders import (
    CsvLoader,
    DirectoryLoader,
    DocxLoader,
    HtmlLoader,
    HtmlToMarkdownTransformer,
    JsonLinesLoader,
    JsonLoader,
    JupyterNotebookLoader,
    MarkdownLoader,
    PdfLoader,
    TextLoader,
    html_to_markdown,
    load_concurrent,
)

from pdfs import build_pdf, text_stream  # noqa: E402

ENOENT_TEXT = f"io: {os.strerror(errno.ENOENT)} (os error {errno.ENOENT})"


def write(path, data):
    mode = "wb" if isinstance(data, bytes) else "w"
    with open(path, mode, **({} if isinstance(data, bytes) else {"encoding": "utf-8", "newline": ""})) as f:
        f.write(data)
    return str(path)


def load_error(loader):
    with pytest.raises(RuntimeError) as e:
        loader.load()
    return str(e.value)


# ---------------------------------------------------------------------------
# Text and Markdown


@pytest.mark.parametrize(
    "data, content",
    [
        (b"", ""),
        (b"\xef\xbb\xbfa\r\nb\r\n", "\ufeffa\r\nb\r\n"),
        ("caf\u00e9 \u2603".encode(), "caf\u00e9 \u2603"),
    ],
)
def test_text_and_markdown_keep_the_file_text(tmp_path, data, content):
    p = write(tmp_path / "f.txt", data)
    assert TextLoader(p).load() == [{"content": content, "id": p, "metadata": {"source": p}}]
    assert MarkdownLoader(p).load() == [
        {"content": content, "id": p, "metadata": {"source": p, "format": "markdown"}}
    ]


def test_text_loader_errors(tmp_path):
    bad = write(tmp_path / "bad.txt", b"\xff\xfe")
    assert load_error(TextLoader(bad)) == "io: stream did not contain valid UTF-8"
    assert load_error(TextLoader(str(tmp_path / "missing.txt"))) == ENOENT_TEXT
    assert load_error(MarkdownLoader(str(tmp_path))).startswith("io: Is a directory (os error 21)")
    # The loader keeps nothing from a failure: the next call reads again.
    loader = TextLoader(str(tmp_path / "late.txt"))
    with pytest.raises(RuntimeError):
        loader.load()
    write(tmp_path / "late.txt", "now")
    assert loader.load()[0]["content"] == "now"


def test_constructor_argument_errors():
    with pytest.raises(TypeError, match="argument 'path'"):
        TextLoader(3)
    with pytest.raises(TypeError):
        JsonLinesLoader("x", content_field=None)
    with pytest.raises(OverflowError):
        CsvLoader("x", max_rows=-1)
    for delim in ["", "\\t", "\u00e9", ",,"]:
        with pytest.raises(ValueError, match=r"^delimiter must be a single byte \(e\.g\. ',', '\\t', '\|'\)$"):
            CsvLoader("x", delimiter=delim)
    CsvLoader("x", delimiter="\t")
    with pytest.raises(ValueError, match="^must pass either `path` or `html`$"):
        HtmlLoader()
    with pytest.raises(ValueError, match="^pass exactly one of `path` or `html`, not both$"):
        HtmlLoader(path="a", html="b")
    with pytest.raises(TypeError, match="strip_boilerplate"):
        HtmlLoader(strip_boilerplate="yes")
    with pytest.raises(TypeError):
        JupyterNotebookLoader("x", cell_types="code")


# ---------------------------------------------------------------------------
# HTML loader


@pytest.mark.parametrize(
    "html, strip, content, title",
    [
        ("<html><head><title> A &amp; B </title></head><body><p>x</p></body></html>", True, "A & B\nx", "A & B"),
        ("<title>\n  one  \n two \n</title>", True, "one\ntwo", "one\ntwo"),
        ("<title>  </title><p>x</p>", True, "x", None),
        ("<p>no title</p>", True, "no title", None),
        ("<!-- <title>early</title> --><head><title>late</title></head>", True, "late", "early"),
        ("<nav>Menu</nav><header>H</header><p>Body</p><footer>F</footer><aside>S</aside>", True, "Body", None),
        ("<nav>Menu</nav><p>Body</p>", False, "Menu\nBody", None),
        ("<p>a&nbsp;&nbsp;b</p>", True, "a  b", None),
        ("<title><b>X</b></title>", True, "X", "<b>X</b>"),
        ("<p>&amp;lt;b&amp;gt;</p>", True, "&lt;b&gt;", None),
    ],
)
def test_html_loader_inline(html, strip, content, title):
    [doc] = HtmlLoader(html=html, strip_boilerplate=strip).load()
    meta = {"source": "<inline>"} | ({"title": title} if title is not None else {})
    assert doc == {"content": content, "id": "<inline>", "metadata": meta}


def test_html_loader_file(tmp_path):
    p = write(tmp_path / "page.html", "<title>T</title><div>hello</div>")
    loader = HtmlLoader(path=p)
    assert loader.load() == [{"content": "T\nhello", "id": p, "metadata": {"source": p, "title": "T"}}]
    write(tmp_path / "page.html", "<p>changed</p>")
    assert loader.load()[0]["content"] == "changed"
    write(tmp_path / "latin1.html", b"<p>caf\xe9</p>")
    assert load_error(HtmlLoader(path=str(tmp_path / "latin1.html"))) == "io: stream did not contain valid UTF-8"


# ---------------------------------------------------------------------------
# HTML to Markdown

MARKDOWN_CASES = [
    ("<h1>Title</h1><p>body</p>", True, "# Title\n\nbody"),
    ("", True, ""),
    ("  <!-- c --><script>x</script><style>y</style><div><span><p></p></span></div>", True, ""),
    ("AT&amp;T  \t and\n\n\n\nmore   ", True, "AT&T and\n\nmore"),
    ("<nav>Menu</nav><p>Body</p>", True, "Body"),
    ("<nav>Menu</nav><p>Body</p>", False, "Menu\n\nBody"),
    ("<pre><code class='py'>x = 1 &lt; 2\n</code></pre>", True, "```\nx = 1 < 2\n```"),
    ("<pre>\n  x\n</pre>", True, "```\n\n  x\n```"),
    ("<pre>a  b\n\n\n\n<i>c</i></pre>", True, "```\na  b\n\n\n\n<i>c</i>\n```"),
    ("<h2 class='x'>  A <em>b</em> </h2>", True, "## A b"),
    ("<h3></h3>", True, "###"),
    ("<ol><li>x</li><li> </li><li>y</li></ol>", True, "1. x\n2. y"),
    ("<ul><li>a<ul><li>b</li></ul></li></ul>", True, "- a\n  - b"),
    # Items without closing tags end at the next item or the list's end.
    ("<ul><li>a<li>b</ul>", True, "- a\n- b"),
    ("<ol><li>a<li>b</li></ol>", True, "1. a\n2. b"),
    ("<ul><li><a href='u'>x</a></li></ul>", True, "- x"),
    ("<a href='u'>  </a>", True, "[u](u)"),
    ("<a href='u'><img src='i.png' alt='A'></a>", True, "[![A](i.png)](u)"),
    ("<a name='n'>plain</a>", True, "plain"),
    ("<img alt='A' src='a.png'>", True, "![A](a.png)"),
    ("<img>", True, "![]()"),
    ("<img data-src='lazy.png' src='a.png'>", True, "![](lazy.png)"),
    ("<b> x </b>", True, "**x**"),
    ("<b></b>", True, ""),
    ("<strong>a</b> <i>c</em>", True, "**a** *c*"),
    ("<code> x </code>", True, "`  x  `"),
    ("<blockquote>one\n\n two </blockquote>", True, "> one\n>\n> two"),
    ("<blockquote><p>Hi</p></blockquote>", True, "> Hi"),
    ("a<br>b", True, "a\\\nb"),
    ("a<hr>b", True, "a\n\n---\n\nb"),
    ("&lt;b&gt;", True, "\\<b>"),
    ("1 < 2 and 3 > 2", True, "1 < 2 and 3 > 2"),
    ("a \t  b", True, "a b"),
    ("a\tb", True, "a\tb"),
    ("<title>X</title>", True, ""),
    ("<script>alert(1)", True, "alert(1)"),
    # Escaped text is decoded once only.
    ("&amp;lt;", True, "\\&lt;"),
    ("&amp;#65;", True, "\\&#65;"),
    ("<pre>&amp;lt;</pre>", True, "```\n&lt;\n```"),
    # Cells part by a blank, rows and blocks by a line break.
    ("<table><tr><th>a</th><th>b</th></tr><tr><td>c</td><td>d</td></tr></table>x", True, "a b\nc d\nx"),
    ("<dl><dt>term</dt><dd>def</dd><dt>other<dd>more</dl>", True, "term\ndef\nother\nmore"),
    ("<select><option>one<option>two</select>", True, "one\ntwo"),
    ("<p>x</p><table><caption>C</caption><tbody><tr><td>1</td></tr></tbody></table>", True, "x\n\nC\n1"),
    ("<ul><li>a</li></ul><li>b</li><li>c</li>", True, "- a\n\nb\nc"),
    # The HTML5 named references, longest match first, legacy forms without a semicolon too.
    ("&copy; caf&eacute; &hellip; &AMP; &notin; &notit; &not &ampx &fjlig;", True, "\u00a9 caf\u00e9 \u2026 & \u2209 \u00acit; \u00ac &x fj"),
    ("&NotEqualTilde; &nbsp;&nbsp; &unknown; &#169; &;", True, "\u2242\u0338 \\&unknown; \u00a9 &;"),
    # In attribute values a legacy name before '=' or a letter or digit stays as written.
    ("<a href='/q?a=1&copy=2&copyx&copy.&copy;&amp;'>l</a>", True, "[l](/q?a=1&copy=2&copyx\u00a9.\u00a9&)"),
    ("<img alt='&amp;amp; &lt' src='i.png?a&ltb'>", True, "![\\&amp; \\<](i.png?a&ltb)"),
    ("<img alt='&lt;b&gt; &lt;i&gt;' src='x'>", True, "![\\<b> \\<i>](x)"),
    # A code block stands on its own lines, inside a list item or a heading too.
    ("<ul><li>Run<pre>make</pre>then</li><li>next</li></ul><h2>After</h2>", True,
     "- Run\n\n```\nmake\n```\n\nthen\n- next\n\n## After"),
    ("<ol><li><pre>a</pre></li></ol><p>b</p>", True, "1.\n\n```\na\n```\n\nb"),
    ("<h2>Intro <pre>x</pre></h2><blockquote><pre>y</pre></blockquote>z", True,
     "## Intro\n\n```\nx\n```\n\n>\n\n```\ny\n```\n\nz"),
]


@pytest.mark.parametrize("html, strip, expected", MARKDOWN_CASES)
def test_html_to_markdown(html, strip, expected):
    assert html_to_markdown(html, strip_boilerplate=strip) == expected


def test_html_to_markdown_arguments():
    assert html_to_markdown("<nav>x</nav>") == ""
    for bad in [b"<p>", 3]:
        with pytest.raises(TypeError, match="argument 'html'"):
            html_to_markdown(bad)
    with pytest.raises(TypeError, match="strip_boilerplate"):
        html_to_markdown("", strip_boilerplate=None)


def test_transformer():
    t = HtmlToMarkdownTransformer()
    assert repr(t) == "HtmlToMarkdownTransformer(strip_boilerplate=true, keep_metadata=true)"
    assert repr(HtmlToMarkdownTransformer(False, keep_metadata=False)) == (
        "HtmlToMarkdownTransformer(strip_boilerplate=false, keep_metadata=false)"
    )
    assert t.transform([]) == []
    page = "<html><head><title> My \n  Page &amp;\n Co </title></head><body><h1>T</h1></body></html>"
    docs = [
        {"content": page, "id": "d1", "metadata": {"source": "x", "n": 3, "title": "old"}},
        {"content": "<p>plain</p>", "metadata": {"title": "kept"}},
        {"content": "<title></title>text", "id": "d3", "score": 0.5},
    ]
    out = t.transform(docs)
    assert out == [
        {"content": "# T", "id": "d1", "metadata": {"source": "x", "n": "3", "title": "My Page & Co"}},
        {"content": "plain", "metadata": {"title": "kept"}},
        {"content": "text", "id": "d3", "metadata": {}},
    ]
    assert docs[0]["content"] == page  # inputs untouched
    dropped = HtmlToMarkdownTransformer(keep_metadata=False).transform(docs)
    assert [d["metadata"] for d in dropped] == [{"title": "My Page & Co"}, {}, {}]
    assert HtmlToMarkdownTransformer().transform([{"content": "<TITLE>Up</TITLE><title>2</title>"}]) == [
        {"content": "", "metadata": {"title": "Up"}}
    ]


@pytest.mark.parametrize(
    "docs, exc, text",
    [
        (({"content": "x"},), TypeError, "argument 'docs'"),
        (["<p>x</p>"], ValueError, "doc must be dict"),
        ([{"id": "a"}], ValueError, "missing 'content'"),
        ([{"content": "x", "metadata": []}], ValueError, "metadata must be dict"),
        ([{"content": "x", "id": None}], TypeError, None),
    ],
)
def test_transformer_refuses_bad_documents(docs, exc, text):
    with pytest.raises(exc, match=text):
        HtmlToMarkdownTransformer().transform(docs)


def markdown_words(md):
    """Words of a Markdown text without the marks of tables and definitions."""
    return [w for w in md.split() if w.strip("|-:")]


def headings_outside_code(md):
    heads, code = [], False
    for line in md.splitlines():
        if line.strip().startswith("```"):
            code = not code
        elif not code and line.startswith("#"):
            heads.append(line)
    return heads, code


TABLE_PAGE = ("<table><thead><tr><th>Name</th><th>Size</th></tr></thead><tbody><tr><td>alpha</td><td>3</td></tr>"
              "<tr><td>beta</td><td>4</td></tr></tbody></table>")
DL_PAGE = "<dl><dt>term</dt><dd>definition</dd><dt>other</dt><dd>more words</dd></dl>"
LIST_PRE_PAGE = ("<ul><li>Install<pre><code>pip install x\n\nrun --now\n</code></pre></li><li>Next</li></ul>"
                 "<h2>After</h2><p>text</p><ol><li>Step<pre>a = 1</pre></li></ol><h3>End</h3>")


@pytest.mark.parametrize("page", [TABLE_PAGE, DL_PAGE])
def test_cells_and_definitions_keep_words_apart_as_markdownify(page):
    markdownify = pytest.importorskip("markdownify")
    ours = html_to_markdown(page)
    assert markdown_words(ours) == markdown_words(markdownify.markdownify(page))
    [doc] = HtmlLoader(html=page).load()
    assert doc["content"].split() == ours.split()


def test_code_block_in_list_item_leaves_the_headings_as_markdownify():
    markdownify = pytest.importorskip("markdownify")
    ours = html_to_markdown(LIST_PRE_PAGE)
    theirs = markdownify.markdownify(LIST_PRE_PAGE, heading_style="ATX")
    assert headings_outside_code(ours) == headings_outside_code(theirs) == (["## After", "### End"], False)
    assert "```\npip install x\n\nrun --now\n```" in ours


def test_named_references_as_markdownify():
    markdownify = pytest.importorskip("markdownify")
    page = ("<p>&copy; 2024 &ndash; caf&eacute; &hellip; &mdash; &rsquo;s &laquo;q&raquo; &euro;5 &trade; 3&times;4 "
            "20&deg; &frac12; &copy 2025 caf&eacute &Aacute;gua &NotEqualTilde; &fjlig;</p>")
    assert html_to_markdown(page) == markdownify.markdownify(page)


def test_every_named_reference_decodes_as_html5():
    import html
    import html.entities

    wrong = []
    for name in html.entities.html5:
        text = f"x&{name}y"
        want = html.unescape(text).replace("\u00a0", " ") if name.startswith("nbsp") else html.unescape(text)
        [doc] = HtmlLoader(html=text).load()
        [[_, alt_shown]] = page_view(read_back(html_to_markdown(f"<img alt='{text}'>")))["images"]
        got = (shown_text(html_to_markdown(text)), doc["content"], alt_shown)
        # In an attribute a legacy name before a letter stays as written.
        alt = " ".join((want if name.endswith(';') else text).split())
        if got != (want, want, alt):
            wrong.append((name, got))
    assert wrong == []


def test_references_in_random_text_decode_as_html5():
    import html

    rng = random.Random(51)
    pieces = ["&", "&", ";", "amp", "not", "in", "it", "copy", "eacute", "E", "acute", "lt", "fjlig", "Counter",
              "ClockwiseContourIntegral", "x", "9", "=", "-", "\u00e9", "nbsp"]
    for _ in range(3000):
        text = "a" + "".join(rng.choice(pieces) for _ in range(rng.randint(1, 12))) + "b"
        [doc] = HtmlLoader(html=text).load()
        # A no-break space reference comes out as a plain space.
        assert doc["content"].replace("\u00a0", " ") == html.unescape(text).replace("\u00a0", " "), text


SEPARATING_TAGS = ["td", "th", "tr", "table", "caption", "dt", "dd", "li", "option", "section", "article", "figure",
                   "figcaption", "address", "main", "form", "fieldset", "legend", "details", "summary", "tbody",
                   "thead", "tfoot"]


@pytest.mark.parametrize("tag", SEPARATING_TAGS)
def test_both_conversions_separate_at_the_same_tags(tag):
    page = f"<{tag}>a</{tag}><{tag.upper()} class=x>b</{tag} >"
    [doc] = HtmlLoader(html=page).load()
    ours = html_to_markdown(page)
    lines = 1 if tag in ("td", "th") else 2
    assert len(ours.split()) == len(doc["content"].split()) == 2
    assert len(ours.splitlines()) == len([l for l in doc["content"].splitlines() if l]) == lines


def test_random_markup_never_raises():
    rng = random.Random(2024)
    pieces = ["<", ">", "</", "<p>", "<li>", "<ul>", "</ul>", "<pre>", "</pre>", "<code>", "<a href='", "'>",
              "</a>", "<img src=\"", "&amp;", "&#", "x", ";", " ", "\n", "\t", "<!--", "-->", "<b>", "</i>",
              "<blockquote>", "<h2>", "</h2 >", "\u00e9", "\x00", "<title>", "<script>", "</script>", "<td>",
              "</tr>", "<dd>", "&not", "&notin;", "=", "\x00PRE_BLOCK_0\x00"]
    for _ in range(600):
        html = "".join(rng.choice(pieces) for _ in range(rng.randint(0, 80)))
        assert isinstance(html_to_markdown(html, rng.random() < 0.5), str)
        [doc] = HtmlLoader(html=html, strip_boilerplate=rng.random() < 0.5).load()
        assert isinstance(doc["content"], str)


HOSTILE_SCRIPT = r"""
import resource, sys, time
from quorvane.loaders import html_to_markdown, HtmlLoader
N = 1 << 20
units = ["<", "<script>", "<script ", "<ul><li>", "<a href='", "&#", "<pre>", "<!--", "<img ", "<title>",
         "<b><i><code><a href='x'>", "<blockquote>", "<li ", "<code>`</code>", "<ul><li>a<ol><li>", "*_[",
         "<blockquote>a<br>", "<b>x</b><b>"]
tails = ["", "</a>", "</script>", "</li></ul>", ">", "</pre>", "</ol></ul>" * 20000]
for unit in units:
    for tail in tails:
        s = unit * (N // len(unit)) + tail
        html_to_markdown(s)
        HtmlLoader(html=s).load()
# The child's own peak: ru_maxrss would keep the forking test process's.
print(next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")))
"""


def test_hostile_megabyte_inputs_stay_bounded():
    # Each 1 MB input must finish; a quadratic pass would hang the child.
    env = dict(os.environ)
    r = subprocess.run([sys.executable, "-c", HOSTILE_SCRIPT], capture_output=True, text=True, timeout=bound(240),
                       env=env)
    assert r.returncode == 0, r.stderr
    peak_kib = int(r.stdout.strip().splitlines()[-1])
    assert peak_kib < bound(1024 * 1024), peak_kib


def test_list_items_before_a_long_unmarked_tail_stay_linear():
    # Each item's search used to look for the last '>' again, across the
    # whole tail: items times tail, minutes for this text.
    lines, _ = run_bounded("""
        from quorvane.loaders import html_to_markdown
        lines = html_to_markdown("<ul>" + "<li>a" * 400_000 + "b" * 3_000_000 + "</ul>").splitlines()
        print(len(lines), lines[0], len(lines[-1]))
    """, timeout=60)
    assert lines == ["400000 - a 3000003"]


# ---------------------------------------------------------------------------
# HTML to Markdown read back by a CommonMark reader


class PageView(html_parser.HTMLParser):
    """What a reader sees of an HTML text: its words in order (block elements
    keep words apart, inline ones do not), headings, list items' own words,
    links, images, code, emphasis and quoted words. Inside headings and list
    items only the text counts: the converter keeps no other markup there."""

    BLOCKS = {"p", "div", "li", "ul", "ol", "h1", "h2", "h3", "h4", "h5", "h6", "br", "hr", "blockquote", "pre",
              "table", "tr", "td", "th", "thead", "tbody", "dl", "dt", "dd", "section", "article"}
    HEADINGS = {"h1", "h2", "h3", "h4", "h5", "h6"}
    VOID = {"br", "hr", "img"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.text = []
        self.seen = {k: [] for k in ("headings", "items", "links", "images", "code", "emphasis", "quoted")}
        self.open = []  # (tag, attrs, own text without nested items, full text)
        self.code_end = -1

    def plain(self):
        return any(t == "li" or t in self.HEADINGS for t, _, _, _ in self.open)

    def add(self, own, full):
        if self.open:
            self.open[-1][2].append(own)
            self.open[-1][3].append(full)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag in self.BLOCKS:
            self.text.append(" ")
            self.add(" ", " ")
        if tag == "img" and not self.plain():
            self.seen["images"].append((norm_url(attrs.get("src") or ""), " ".join((attrs.get("alt") or "").split())))
        if tag not in self.VOID:
            attrs["\0at"] = len(self.text)
            self.open.append((tag, attrs, [], []))

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in self.VOID:
            self.handle_endtag(tag)

    def handle_endtag(self, tag):
        if tag in self.BLOCKS:
            self.text.append(" ")
        if not any(t == tag for t, _, _, _ in self.open):
            return
        while self.open:
            t, attrs, own, full = self.open.pop()
            own, full = "".join(own), "".join(full)
            self.add(" " if t == "li" else own, full)
            if t in self.BLOCKS:
                self.add(" ", " ")
            words, plain = " ".join(full.split()), self.plain()
            if t in self.HEADINGS:
                self.seen["headings"].append((int(t[1]), words))
            elif t == "li" and own.split():  # an item without text is not written
                self.seen["items"].append(" ".join(own.split()))
            elif t == "a" and "href" in attrs and not plain:
                self.seen["links"].append((norm_url(attrs["href"]), words))
            elif t == "code" and not plain:
                in_pre = any(o == "pre" for o, _, _, _ in self.open)
                if not in_pre and self.seen["code"] and attrs["\0at"] == self.code_end:
                    # Touching code spans read as one.
                    self.seen["code"][-1] = " ".join((self.seen["code"][-1] + full).split())
                else:
                    self.seen["code"].append(full.strip("\n") if in_pre else words)
                self.code_end = len(self.text)
            elif t in ("em", "i", "strong", "b") and not plain and words:
                self.seen["emphasis"].append(("strong" if t in ("strong", "b") else "em", words))
            elif t == "blockquote":
                self.seen["quoted"].append(words)
            if t == tag:
                break

    def handle_data(self, data):
        self.text.append(data)
        self.add(data, data)

    def view(self):
        self.close()
        while self.open:
            self.handle_endtag(self.open[-1][0])
        # Touching marks of one kind read as one: compare the marked text.
        marked = {kind: "".join("".join(w for k, w in self.seen["emphasis"] if k == kind).split())
                  for kind in ("em", "strong")}
        return {"words": "".join(self.text).split(), **self.seen, "items": sorted(self.seen["items"]),
                "emphasis": marked}


def norm_url(url):
    import urllib.parse
    return urllib.parse.unquote("".join(c for c in url.strip() if c not in "\t\n\r"))


def page_view(html):
    p = PageView()
    p.feed(html)
    return p.view()


def read_back(md):
    """Our Markdown as a CommonMark reader (with the table extension) renders it."""
    markdown_it = pytest.importorskip("markdown_it")
    return markdown_it.MarkdownIt("commonmark").enable("table").render(md)


def shown_text(md):
    """The text a reader shows of our Markdown."""
    p = PageView()
    p.feed(read_back(md))
    p.close()
    return "".join(p.text).strip()


def assert_reads_back(html):
    md = html_to_markdown(html)
    want, got = page_view(html), page_view(read_back(md))
    # Quotations are compared by their words; an inner code block's text is
    # the code itself on both sides.
    assert got == want, f"\nhtml: {html!r}\nmarkdown: {md!r}"


SPECIAL = ["*", "**", "_", "__", "`", "```", "#", "##", "-", "+", ">", "=", "~~~", "[", "]", "[x](y)", "![i](j)",
           "[ref]: /url", "<div>", "<a@b.c>", "<http://e.org>", "&copy;", "&#65;", "\\", "\\*", "|", "1.", "1)",
           "***", "---", "___", "!", "2*3*4", "snake_case_name", "_init_", "*not emphasis*", "a|b"]


def escaped(text):
    import html
    return html.escape(text, quote=False)


def places(text):
    t = escaped(text)
    return {
        "paragraph start": f"<p>{t} word</p>",
        "mid sentence": f"<p>word {t} word</p>",
        "after a line break": f"<p>word<br>{t} word</p>",
        "after a wrapped line": f"<p>word\n{t} word</p>",
        "alone": f"<p>{t}</p>",
        "list item": f"<ul><li>{t} word</li><li>word {t}</li></ul>",
        "heading": f"<h2>{t} word {t}</h2>",
        "table cell": f"<table><tr><td>{t}</td><td>word</td></tr><tr><td>a {t}</td><td>{t}</td></tr></table>",
        "link text": f"<p><a href='/u'>{t} word</a></p>",
        "emphasis": f"<p>a <em>{t} word</em> b</p>",
        "quotation": f"<blockquote><p>{t} word</p></blockquote>",
    }


SPECIAL_CASES = [pytest.param(html, id=f"{text}|{place}") for text in SPECIAL for place, html in places(text).items()]


@pytest.mark.parametrize("html", SPECIAL_CASES)
def test_special_characters_read_back_as_text(html):
    assert_reads_back(html)


# One fixture per fault the converter had.
FAULT_PAGES = [
    "<p>one<br>\ntwo<br>  \n three</p>",                                   # break then the source's line end
    "<p>api.a<br/>\n api.b<br/>\n</p><p>after</p>",
    "<p>if a < b and c > d then</p>",                                      # a '<' that opens no tag
    "<p>1 < 2 and 3 > 2, x<-y, <= and < /p></p>",
    "<ul><li>one<ul><li>two</li></ul></li><li>three</li></ul>",           # nested lists
    "<ol><li>a<ol><li>b<ul><li>c</li></ul></li><li>d</li></ol></li><li>e</li></ol>",
    "<ul><li><p>p1</p><p>p2</p></li><li>q</li></ul>",
    "<ol><li>a<li>b</li></ol>",
    "<blockquote><p>Hi</p></blockquote>",                                  # paragraphs in a quotation
    "<blockquote><p>one</p><p>two<br>three</p><blockquote><p>inner</p></blockquote></blockquote><p>out</p>",
    "<p><a href=big.png><img src=s.png alt=x></a></p>",                     # image inside a link
    "<pre><code>a\n```\nb\n````</code></pre><p>after</p>",               # backticks inside code
    "<p>x <code>a`b</code> y <code>`c</code> z <code>``</code></p>",
    "<p><img src='b c.png' alt='b c'> <a href='http://e.org/a)b'>l</a> <a href='/a(b)c d'>m [n] o</a></p>",
    "<p><a href='/x?a=1&amp;copy;'>q</a> <a href='/p\\q'>r</a></p>",
    "<p>a <b></b> b <em> </em> c <b>!</b> d <i>,</i> e</p>",              # empty and punctuation-only marks
    "<p><b>a</b><b>b</b> <i>c</i><i>d</i> <b>x <i>y</i></b></p>",
    "<p>*not emphasis*</p><p>1986. A great year</p><p>&lt;div&gt;</p><p>[ref]: /url</p><p>```</p>"
    "<p>&lt;a@b.c&gt;</p><p>a \\* b</p><p>line\n+ plus\n# hash\n&gt; quote\n***</p>",
]


@pytest.mark.parametrize("html", FAULT_PAGES)
def test_faults_read_back_as_the_page(html):
    assert_reads_back(html)


@pytest.mark.parametrize("html, expected", [
    ("a<br>\nb", "a\\\nb"),
    ("if a < b and c > d then", "if a < b and c > d then"),
    ("<ul><li>one<ul><li>two</li></ul></li><li>three</li></ul>", "- one\n  - two\n- three"),
    ("<ul><li><p>p1</p><p>p2</p></li></ul>", "- p1\n\n  p2"),
    ("<blockquote><p>Hi</p></blockquote>", "> Hi"),
    ("<a href=big.png><img src=s.png alt=x></a>", "[![x](s.png)](big.png)"),
    ("<pre>a\n```\nb</pre>", "````\na\n```\nb\n````"),
    ("<code>a`b</code>", "``a`b``"),
    ("<code>`a</code>", "`` `a ``"),
    ("<img src='b c.png'>", "![](b%20c.png)"),
    ("<a href='http://e.org/a)b'>l</a>", "[l](http://e.org/a\\)b)"),
    ("<b></b><em> </em>x", "x"),
    ("*not emphasis* snake_case_name 2*3", "\\*not emphasis\\* snake_case_name 2\\*3"),
    ("1986. A great year", "1986\\. A great year"),
    ("&lt;div&gt; &lt;a@b.c&gt; a \\* b", "\\<div> \\<a@b.c> a \\\\\\* b"),
    ("[ref]: /url", "[ref\\]: /url"),
    # Marks a reader could not take for emphasis there are written as their text.
    ("a<b>(x)</b>b <i>c</i><i>d</i> <code>e</code><code>f</code>", "a(x)b *cd* `ef`"),
    # The input's NUL is no code block's placeholder.
    ("<pre>x</pre>\x00PRE_BLOCK_0\x00", "```\nx\n```\n\n\ufffdPRE_BLOCK_0\ufffd"),
])
def test_markdown_written(html, expected):
    assert html_to_markdown(html) == expected


def test_html_to_text_keeps_a_lone_angle_bracket():
    assert HtmlLoader(html="<p>if a < b and c > d then</p><p>x</p>").load()[0]["content"] == "if a < b and c > d then\n\nx"


def test_random_pages_read_back_as_the_page():
    hypothesis = pytest.importorskip("hypothesis")
    from hypothesis import given, settings, strategies as st

    words = st.sampled_from(["alpha", "beta", "x", "snake_case", "C#", "a.b", "42"] + SPECIAL).map(escaped)
    phrase = st.lists(words, min_size=1, max_size=4).map(" ".join)
    inline = st.one_of(
        phrase,
        phrase.map(lambda t: f"<b>{t}</b>"),
        phrase.map(lambda t: f"<em>{t}</em>"),
        phrase.map(lambda t: f"<code>{t}</code>"),
        phrase.map(lambda t: f"<a href='/p?q=1&amp;r=(2)'>{t}</a>"),
        phrase.map(lambda t: f"<img src='i m.png' alt='{t}'>"),
    )
    line = st.lists(inline, min_size=1, max_size=4).map(" ".join)
    item = st.lists(line, min_size=1, max_size=2).map("<br>".join)
    block = st.one_of(
        line.map(lambda t: f"<p>{t}</p>"),
        st.lists(line, min_size=1, max_size=3).map(lambda ls: "<p>" + "<br>\n".join(ls) + "</p>"),
        st.tuples(st.integers(1, 6), phrase).map(lambda h: f"<h{h[0]}>{h[1]}</h{h[0]}>"),
        st.lists(phrase, min_size=1, max_size=3).map(lambda xs: "<ul>" + "".join(f"<li>{x}</li>" for x in xs) + "</ul>"),
        st.lists(phrase, min_size=1, max_size=3).map(
            lambda xs: "<ol><li>" + xs[0] + "<ul>" + "".join(f"<li>{x}</li>" for x in xs) + "</ul></li><li>z</li></ol>"),
        st.lists(line, min_size=1, max_size=2).map(
            lambda ls: "<blockquote>" + "".join(f"<p>{l}</p>" for l in ls) + "</blockquote>"),
        phrase.map(lambda t: f"<pre><code>{t}\n```\n</code></pre>"),
        st.lists(phrase, min_size=2, max_size=2).map(lambda c: f"<table><tr><td>{c[0]}</td><td>{c[1]}</td></tr></table>"),
        st.just("<hr>"),
    )

    @settings(max_examples=300, deadline=None, derandomize=True)
    @given(st.lists(block, min_size=1, max_size=5).map("\n".join))
    def check(html):
        assert_reads_back(html)

    check()


# ---------------------------------------------------------------------------
# CSV


def python_rows(path, delimiter):
    with open(path, newline="", encoding="utf-8-sig") as f:
        return [r for r in csv.reader(f, delimiter=delimiter) if r]


@pytest.mark.parametrize("delimiter", [",", "\t", "|"])
@pytest.mark.parametrize("seed", range(4))
def test_csv_matches_python_csv(tmp_path, delimiter, seed):
    rng = random.Random(seed)
    alphabet = ["a", "b", " ", '"', delimiter, "\n", "\r\n", "\u00e9", "1", "x y"]
    headers = [f"h{i}" for i in range(rng.randint(1, 5))]
    rows = [["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 6))) for _ in headers] for _ in range(40)]
    buf = io.StringIO()
    csv.writer(buf, delimiter=delimiter, lineterminator=rng.choice(["\n", "\r\n"])).writerows([headers] + rows)
    text = buf.getvalue()
    if seed % 2:
        text = "\ufeff" + text
    p = write(tmp_path / "t.csv", text)
    expected = python_rows(p, delimiter)
    docs = CsvLoader(p, delimiter=delimiter).load()
    assert len(docs) == len(expected) - 1
    for i, (doc, row) in enumerate(zip(docs, expected[1:])):
        assert doc["id"] == f"{p}#{i}"
        assert doc["metadata"] == dict(zip(expected[0], row)) | {"source": p, "row": str(i)}
        assert doc["content"] == "\n".join(f"{h}={v}" for h, v in zip(expected[0], row))
    with_column = CsvLoader(p, content_column="h0", delimiter=delimiter).load()
    assert [d["content"] for d in with_column] == [r[0] for r in expected[1:]]
    assert all("h0" not in d["metadata"] for d in with_column)


def test_csv_long_files_with_repeats_and_index_columns(tmp_path):
    # Enough rows for values that repeat far apart, columns of distinct
    # values and index columns (equal to the row number, or nearly) to be
    # met many times over.
    rng = random.Random(9)
    words = ["a", "b", "caf\u00e9", "\u65e5\u672c", "x" * 40, "", "7", "\u00ff" * 3]
    headers = ["idx", "off", "word", "uniq", "text"]
    rows = []
    for i in range(3000):
        off = str(i) if i % 5 else f"0{i}"
        text = " ".join(rng.choice(words) for _ in range(rng.randint(0, 12)))
        rows.append([str(i), off, rng.choice(words), f"{rng.random():.6f}{rng.choice(words)}", text])
    buf = io.StringIO()
    csv.writer(buf).writerows([headers] + rows)
    p = write(tmp_path / "long.csv", buf.getvalue())
    docs = CsvLoader(p, content_column="text").load()
    assert len(docs) == len(rows)
    for i, (doc, row) in enumerate(zip(docs, rows)):
        meta = dict(zip(headers, row))
        del meta["text"]
        assert doc == {"content": row[4], "id": f"{p}#{i}", "metadata": meta | {"source": p, "row": str(i)}}
        assert list(doc["metadata"]) == sorted(doc["metadata"])


def test_csv_semantics(tmp_path):
    p = write(tmp_path / "a.csv", "text,source,row\nhello,file,99\n\n\nbye,f,1\n")
    docs = CsvLoader(p, content_column="text").load()
    assert docs == [
        {"content": "hello", "id": f"{p}#0", "metadata": {"source": p, "row": "0"}},
        {"content": "bye", "id": f"{p}#1", "metadata": {"source": p, "row": "1"}},
    ]
    dup = write(tmp_path / "dup.csv", "t,t,x\na,b,c\n")
    assert CsvLoader(dup, content_column="t").load()[0]["content"] == "ab"
    tabs = write(tmp_path / "t.tsv", "a\tb\n1\t2\n")
    assert CsvLoader(tabs).load()[0]["metadata"]["a\tb"] == "1\t2"
    assert CsvLoader(write(tmp_path / "e.csv", "")).load() == []
    assert CsvLoader(write(tmp_path / "h.csv", "a,b\n")).load() == []


CSV_SHAPES = [
    ("own keys overridden", "text,source,row\nhello,file,99\n\nbye,f,1\n", {"content_column": "text"}),
    ("content columns joined", "t,x,t\na,b,c\nd,e,f\n", {"content_column": "t"}),
    ("a later column of a name wins", "x,b,x,a\n1,2,3,4\n5,6,7,8\n", {}),
    ("no content column", "z,a,m\n1,,\u00e9\n,,\n", {}),
    ("repeated values", "k,v\n" + "".join(f"{i % 3},same\n" for i in range(9)), {"content_column": "k"}),
    ("capped", "a,b\n1,2\n3,4\n5,6\n", {"max_rows": 2}),
    ("header only", "a,b\n", {}),
]


@pytest.mark.parametrize("text, kwargs", [s[1:] for s in CSV_SHAPES], ids=[s[0] for s in CSV_SHAPES])
def test_csv_load_agrees_with_the_native_documents(tmp_path, text, kwargs):
    # load() builds its dicts from the rows directly; load_concurrent goes
    # through the native documents. Both give the same dicts, keys in order.
    p = write(tmp_path / "s.csv", text)
    direct = CsvLoader(p, **kwargs).load()
    native = load_concurrent([CsvLoader(p, **kwargs)])[0]
    assert direct == native
    assert [(list(d), list(d["metadata"])) for d in direct] == [(list(d), list(d["metadata"])) for d in native]


def test_csv_errors(tmp_path):
    p = write(tmp_path / "c.csv", 'a,b\n1,2\n"x\ny",3\n4,5,6\n')
    assert [d["content"] for d in CsvLoader(p, max_rows=2).load()] == ["a=1\nb=2", "a=x\ny\nb=3"]
    count_error = (
        "csv: CSV error: record 3 (line: 5, byte: 16): found record with 3 fields, but the previous record has 2 fields"
    )
    assert load_error(CsvLoader(p, max_rows=3)) == count_error
    assert load_error(CsvLoader(p)) == count_error
    assert CsvLoader(p, max_rows=0).load() == []
    assert load_error(CsvLoader(p, content_column="zz", max_rows=0)) == (
        f"{p}: content_column 'zz' not found in headers [\"a\", \"b\"]"
    )
    empty = write(tmp_path / "e.csv", "")
    assert load_error(CsvLoader(empty, content_column="c")) == f"{empty}: content_column 'c' not found in headers []"
    quoted = write(tmp_path / "q.csv", 'say "hi",b\\\n1,2\n')
    assert load_error(CsvLoader(quoted, content_column="x")).endswith('headers ["say \\"hi\\"", "b\\\\"]')
    bad = write(tmp_path / "u.csv", b"a,b\n1,x\xffy\n")
    assert load_error(CsvLoader(bad)) == (
        "csv: CSV parse error: record 1 (line 2, field: 1, byte: 4): invalid utf-8: invalid UTF-8 in field 1 near "
        "byte index 1"
    )
    assert load_error(CsvLoader(str(tmp_path / "missing.csv"))) == "csv: " + ENOENT_TEXT[len("io: "):]


# ---------------------------------------------------------------------------
# JSON and JSON Lines


def test_json_loader_records(tmp_path):
    p = write(tmp_path / "d.json", json.dumps([{"text": "a", "lang": "en", "source": "s", "index": 9}, {"text": "b"}]))
    assert JsonLoader(p, content_field="text").load() == [
        {"content": "a", "id": f"{p}#0", "metadata": {"lang": "en", "source": p, "index": "0"}},
        {"content": "b", "id": f"{p}#1", "metadata": {"source": p, "index": "1"}},
    ]
    whole = JsonLoader(p).load()
    assert whole[0]["content"] == '{"index":9,"lang":"en","source":"s","text":"a"}'
    assert whole[0]["metadata"]["text"] == "a"
    mixed = write(tmp_path / "m.json", '[1, "two", {"text": "t", "n": 1.5}, [true, null]]')
    assert [d["content"] for d in JsonLoader(mixed, content_field="text").load()] == ["1", '"two"', "t", "[true,null]"]


@pytest.mark.parametrize(
    "pointer, contents, ids",
    [
        ("data.items", ["x", "y"], ["#0", "#1"]),
        ("data.items.1.body", ['"y"'], [""]),
        ("data.items.+1.body", ['"y"'], [""]),
        ("data.items.001.body", ['"y"'], [""]),
        ("data.nothing", [], []),
        ("a..b", ['"empty key"'], [""]),
    ],
)
def test_json_pointer(tmp_path, pointer, contents, ids):
    data = {"data": {"items": [{"body": "x"}, {"body": "y"}], "nothing": None, "0": "zero"}, "a": {"": {"b": "empty key"}}}
    p = write(tmp_path / "p.json", json.dumps(data))
    docs = JsonLoader(p, pointer=pointer, content_field="body").load()
    assert [d["content"] for d in docs] == contents
    assert [d["id"] for d in docs] == [p + i for i in ids]


@pytest.mark.parametrize("pointer", ["data.items.-1", "data.items.2", "data.0", "data.items.first", "", "x"])
def test_json_pointer_failures(tmp_path, pointer):
    p = write(tmp_path / "p.json", json.dumps({"data": {"items": [1], "0": "zero"}}))
    assert load_error(JsonLoader(p, pointer=pointer)) == f"{p}: pointer '{pointer}' did not resolve"


def test_json_loader_errors_and_scalars(tmp_path):
    def load(text, **kw):
        return JsonLoader(write(tmp_path / "f.json", text), **kw)

    p = str(tmp_path / "f.json")
    assert [d["content"] for d in load('"hello"').load()] == ['"hello"']
    assert [d["content"] for d in load("3.0").load()] == ["3.0"]
    assert [d["content"] for d in load(" 12 ").load()] == ["12"]
    assert load("null").load() == [] and load("[]").load() == []
    assert load_error(load('[{"body": "x"}]', content_field="text")) == f"{p}: element 0 missing string field `text`"
    assert load_error(load('{"text": 5}', content_field="text")) == f"{p}: missing string field `text`"
    assert load_error(load("1 2")).startswith("json: trailing characters at line 1 column 3")
    assert load_error(load("")).startswith("json: ")
    assert load_error(load("\ufeff{}")).startswith("json: ")
    assert len(load("[" * 127 + "]" * 127).load()) == 1
    assert load_error(load("[" * 128 + "]" * 128)).startswith("json: recursion limit exceeded")


def test_json_lines(tmp_path):
    p = write(tmp_path / "n.jsonl", '{"content": "a", "tag": "x", "source": "s"}\r\n\r\n \t\u00a0\n{"content": "b"}')
    assert JsonLinesLoader(p).load() == [
        {"content": "a", "id": f"{p}#0", "metadata": {"tag": "x", "source": p}},
        {"content": "b", "id": f"{p}#3", "metadata": {"source": p}},
    ]
    assert JsonLinesLoader(write(tmp_path / "e.jsonl", "\n\n")).load() == []
    assert JsonLinesLoader(write(tmp_path / "t.jsonl", '{"text": "q"}\n'), content_field="text").load()[0]["content"] == "q"
    cases = [
        ('{"content": "a"}\n\n[1, 2]\n', "{}: line 2 is not a JSON object"),
        ('{"text": "a"}\n', "{}: line 0 missing string field `content`"),
        ('{"content": 5}\n', "{}: line 0 missing string field `content`"),
    ]
    for text, message in cases:
        q = write(tmp_path / "bad.jsonl", text)
        assert load_error(JsonLinesLoader(q)) == message.format(q)
    # A broken line is named by the file's path and its own line number (from 1, as the reader counts).
    good = '{"content": "a"}\n'
    for text, message in [
        ('\ufeff{"content": "a"}\n', "expected value at line 1 column 1"),
        ('{"content": "a"} {"content": "b"}\n', "trailing characters at line 1 column 18"),
        ('\u00a0{"content": "a"}\n', "expected value at line 1 column 1"),
        (good * 3 + '{"content": }\n' + good, "expected value at line 4 column 13"),
        (good + "\n\r\n" + '{"content": "a"\r\n', "EOF while parsing an object at line 4 column 15"),
        (good + "[" * 128 + "]" * 128 + "\n", "recursion limit exceeded at line 2 column 128"),
    ]:
        q = write(tmp_path / "bad.jsonl", text)
        assert load_error(JsonLinesLoader(q)) == f"json: {q}: {message}"


# ---------------------------------------------------------------------------
# Notebooks


def notebook(tmp_path, cells, metadata=None):
    nbformat = pytest.importorskip("nbformat")
    nb = nbformat.v4.new_notebook()
    nb.cells = cells
    if metadata is not None:
        nb.metadata = metadata
    p = str(tmp_path / "n.ipynb")
    nbformat.write(nb, p)
    return p


def test_notebook_cells(tmp_path):
    nbformat = pytest.importorskip("nbformat")
    v4 = nbformat.v4
    code = v4.new_code_cell("x = 1\nprint(x)")
    code.outputs = [
        v4.new_output("stream", name="stdout", text="1\n2\n"),
        v4.new_output("execute_result", data={"text/plain": "42"}, execution_count=1),
        v4.new_output("display_data", data={"image/png": "AAAA"}),
        v4.new_output("error", ename="ValueError", evalue="bad", traceback=[]),
    ]
    p = notebook(tmp_path, [v4.new_markdown_cell("# Title"), code, v4.new_raw_cell("raw")],
                 {"kernelspec": {"name": "python3", "language": "python", "display_name": "P"}})
    docs = JupyterNotebookLoader(p).load()
    assert docs == [
        {"content": "# Title", "id": f"{p}#cell-0",
         "metadata": {"source": p, "cell_index": "0", "cell_type": "markdown", "language": "python"}},
        {"content": "x = 1\nprint(x)", "id": f"{p}#cell-1",
         "metadata": {"source": p, "cell_index": "1", "cell_type": "code", "language": "python"}},
    ]
    [with_outputs] = JupyterNotebookLoader(p, include_outputs=True, cell_types=["code"]).load()
    assert with_outputs["content"] == "x = 1\nprint(x)\n\n--- output ---\n1\n2\n42\n<error: ValueError: bad>\n"
    assert with_outputs["metadata"]["cell_index"] == "1"
    [whole] = JupyterNotebookLoader(p, concat_into_one_doc=True).load()
    assert whole == {
        "content": "# [cell 0 \u2014 markdown]\n# Title\n\n# [cell 1 \u2014 code]\nx = 1\nprint(x)",
        "id": p,
        "metadata": {"source": p, "n_cells": "2", "language": "python"},
    }
    assert JupyterNotebookLoader(p, cell_types=[]).load() == []
    assert JupyterNotebookLoader(p, cell_types=[], concat_into_one_doc=True).load()[0]["metadata"]["n_cells"] == "0"


@pytest.mark.parametrize(
    "doc, language, error",
    [
        ({"cells": [{"cell_type": "code", "source": ["a\n", "b"]}], "metadata": {"language_info": {"name": "julia"}}},
         "julia", None),
        ({"cells": [{"cell_type": "code"}, {"cell_type": "code", "source": None}]}, None, None),
        ({}, None, None),
        ({"cells": [{"source": "x"}]}, None, "json: missing field `cell_type`"),
        ({"cells": [{"cell_type": "code", "source": 5}]}, None,
         "json: data did not match any variant of untagged enum SourceField"),
        ({"cells": [{"cell_type": "code", "source": ["a", 1]}]}, None,
         "json: data did not match any variant of untagged enum SourceField"),
    ],
)
def test_notebook_shapes(tmp_path, doc, language, error):
    p = write(tmp_path / "n.ipynb", json.dumps(doc))
    if error:
        assert load_error(JupyterNotebookLoader(p)).startswith(error + " at line 1 column")
        return
    docs = JupyterNotebookLoader(p).load()
    assert all(d["metadata"].get("language") == language for d in docs)
    if doc.get("cells"):
        assert docs[0]["content"] == ("a\nb" if language else "")


def test_notebook_error_output_defaults(tmp_path):
    cell = {"cell_type": "code", "source": "s", "outputs": [{"output_type": "error"}, 7, {"output_type": "pyout"},
                                                            {"output_type": "execute_result", "data": {"text/plain": 42}}]}
    p = write(tmp_path / "n.ipynb", json.dumps({"cells": [cell]}))
    [doc] = JupyterNotebookLoader(p, include_outputs=True).load()
    assert doc["content"] == "s\n\n--- output ---\n<error: Error: >\n\n"
    dup = write(tmp_path / "d.ipynb", '{"cells": [], "cells": []}')
    assert load_error(JupyterNotebookLoader(dup)).startswith("json: duplicate field `cells`")


# ---------------------------------------------------------------------------
# DOCX

W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'


def docx_bytes(body, part="word/document.xml", compression=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        z.writestr("[Content_Types].xml", "<Types/>")
        if part:
            z.writestr(part, body if isinstance(body, bytes) else body.encode())
    return buf.getvalue()


def document_xml(inner, prefix="w"):
    ns = W.replace("xmlns:w", f"xmlns:{prefix}")
    return f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<{prefix}:document {ns}><{prefix}:body>{inner}</{prefix}:body></{prefix}:document>'


def test_docx_from_python_docx(tmp_path):
    docx = pytest.importorskip("docx")
    d = docx.Document()
    d.add_paragraph("Hello")
    d.add_paragraph("")
    p = d.add_paragraph("Wor")
    p.add_run("ld & <more>")
    table = d.add_table(rows=1, cols=2)
    table.cell(0, 0).text = "c1"
    table.cell(0, 1).text = "c2"
    path = str(tmp_path / "d.docx")
    d.save(path)
    [doc] = DocxLoader(path).load()
    # python-docx writes the empty paragraph as <w:p/>, which adds nothing.
    assert doc == {"content": "Hello\nWorld & <more>\nc1\nc2", "id": path, "metadata": {"source": path}}


@pytest.mark.parametrize(
    "inner, content",
    [
        ("<w:p><w:r><w:t>a</w:t></w:r></w:p><w:p/><w:p><w:r><w:t xml:space='preserve'> b </w:t></w:r></w:p>", "a\n b "),
        ("<w:p></w:p><w:p><w:r><w:t>x</w:t><w:br/><w:t>y</w:t><w:tab/><w:t>z</w:t></w:r></w:p><w:p></w:p>", "\nx\ny\tz"),
        ("<w:p><w:r><w:br></w:br><w:tab></w:tab><w:t>k</w:t></w:r></w:p>", "k"),
        ("<w:p><w:r><w:instrText>PAGE</w:instrText><w:t>&amp;&#65;&#x42;</w:t></w:r></w:p>", "&AB"),
        ("<w:p><w:r><w:t><![CDATA[gone]]>kept</w:t></w:r></w:p>", "kept"),
        ("<!-- c --><w:p><w:r><w:t>a</w:t></w:r></w:p>\n\n", "a"),
    ],
)
def test_docx_text_rules(tmp_path, inner, content):
    path = write(tmp_path / "t.docx", docx_bytes(document_xml(inner)))
    assert DocxLoader(path).load()[0]["content"] == content


def test_docx_foreign_prefix_gives_empty_content(tmp_path):
    path = write(tmp_path / "t.docx", docx_bytes(document_xml("<x:p><x:r><x:t>a</x:t></x:r></x:p>", prefix="x")))
    assert DocxLoader(path).load() == [{"content": "", "id": path, "metadata": {"source": path}}]


def test_docx_failures(tmp_path):
    missing = str(tmp_path / "none.docx")
    assert load_error(DocxLoader(missing)) == f"docx open `{missing}`: " + ENOENT_TEXT[len("io: "):]
    assert load_error(DocxLoader(write(tmp_path / "a.docx", b"not a zip"))).startswith("docx zip: invalid Zip archive: ")
    assert load_error(DocxLoader(write(tmp_path / "b.docx", docx_bytes("", part=None)))) == (
        "docx missing word/document.xml: specified file not found in archive"
    )
    utf16 = document_xml("<w:p><w:r><w:t>a</w:t></w:r></w:p>").encode("utf-16")
    assert load_error(DocxLoader(write(tmp_path / "c.docx", docx_bytes(utf16)))) == (
        "io: stream did not contain valid UTF-8"
    )
    bad_xml = document_xml("<w:p><w:r><w:t>a</w:r></w:p>")
    assert load_error(DocxLoader(write(tmp_path / "d.docx", docx_bytes(bad_xml)))).startswith("docx xml parse: ")
    bad_ref = document_xml("<w:p><w:r><w:t>&nbsp;</w:t></w:r></w:p>")
    assert load_error(DocxLoader(write(tmp_path / "e.docx", docx_bytes(bad_ref)))).startswith("docx xml unescape: ")


def test_docx_bomb_is_refused(tmp_path):
    # 300 MiB of zeros inflate from a few hundred KiB.
    path = tmp_path / "bomb.docx"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        with z.open("word/document.xml", "w") as f:
            chunk = b"\0" * (1 << 20)
            for _ in range(300):
                f.write(chunk)
    assert path.stat().st_size < 2 << 20
    # The declared size alone refuses it.
    assert load_error(DocxLoader(str(path))) == "io: word/document.xml exceeds 268435456 bytes uncompressed"
    # A directory that understates the size is caught by the counting read,
    # in a child whose peak memory stays near the cap.
    data = bytearray(path.read_bytes())
    cd = data.rfind(b"PK\x01\x02")
    data[cd + 24:cd + 28] = (1000).to_bytes(4, "little")
    lied = tmp_path / "lied.docx"
    lied.write_bytes(bytes(data))
    r = subprocess.run(
        [sys.executable, "-c",
         "import resource,sys\nfrom quorvane.loaders import DocxLoader\n"
         "try:\n    DocxLoader(sys.argv[1]).load()\nexcept RuntimeError as e:\n    print(e)\n"
         "print(next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmHWM:')))", str(lied)],
        capture_output=True, text=True, timeout=bound(120))
    out = r.stdout.splitlines()
    assert out[0] == "io: word/document.xml exceeds 268435456 bytes uncompressed", r.stderr
    assert int(out[1]) < bound(700 * 1024)


# ---------------------------------------------------------------------------
# PDF

PDF_WORDS = ["alpha", "beta", "gamma", "caf\u00e9", "na\u00efve", "\u2014dash", "it's", "(paren)", "back\\slash",
             "\u00a92024", "50%"]


def reportlab_pdf(path, pages, ttf=False, seed=0):
    pytest.importorskip("reportlab")
    from reportlab.pdfgen import canvas

    font = "Helvetica"
    if ttf:
        import reportlab
        from reportlab.pdfbase import pdfmetrics
        from reportlab.pdfbase.ttfonts import TTFont

        pdfmetrics.registerFont(TTFont("Vera", os.path.join(os.path.dirname(reportlab.__file__), "fonts", "Vera.ttf")))
        font = "Vera"
    rng = random.Random(seed)
    c = canvas.Canvas(str(path))
    for _ in range(pages):
        c.setFont(font, 11)
        y = 780
        for _ in range(rng.randint(0, 25)):
            c.drawString(72, y, " ".join(rng.choice(PDF_WORDS) for _ in range(rng.randint(1, 9))))
            y -= 14
        t = c.beginText(72, 300)
        t.setFont(font, 10)
        for _ in range(rng.randint(0, 4)):
            t.textLine(" ".join(rng.choice(PDF_WORDS) for _ in range(5)))
        c.drawText(t)
        c.showPage()
    c.save()
    return str(path)


@pytest.mark.parametrize("ttf", [False, True])
def test_pdf_pages_match_pypdf(tmp_path, ttf):
    pypdf = pytest.importorskip("pypdf")
    path = reportlab_pdf(tmp_path / "r.pdf", 6, ttf=ttf, seed=int(ttf))
    docs = PdfLoader(path).load()
    reference = [p.extract_text() for p in pypdf.PdfReader(path).pages]
    assert len(docs) == len(reference) == 6
    for i, (doc, ref) in enumerate(zip(docs, reference)):
        assert doc["content"].split() == ref.split(), i
        assert doc["id"] == f"{path}#p{i + 1}"
        assert doc["metadata"] == {"source": path, "page": str(i + 1), "page_count": "6"}
    [whole] = PdfLoader(path, per_page=False).load()
    assert whole["content"].split("\f") == [d["content"] for d in docs]
    assert whole["id"] == path and whole["metadata"] == {"source": path, "page_count": "6"}


def test_pdf_page_failures_are_recorded(tmp_path):
    import zlib

    whole = zlib.compress(b"BT /F1 12 Tf 72 700 Td (lost) Tj ET " * 50)
    damaged = whole[:20] + b"\xff" * 8 + whole[28:]
    pages = [
        text_stream(b"first page"),
        (b"/Filter /FlateDecode", damaged),
        (b"/Filter /NoSuchDecode", b"BT (raw) Tj ET"),
        (b"", b""),
        text_stream(b"last"),
    ]
    path = write(tmp_path / "f.pdf", build_pdf(pages))
    docs = PdfLoader(path).load()
    assert [d["content"] for d in docs] == ["first page", "", "", "", "last"]
    assert [d["metadata"].get("decode_error") for d in docs] == [None, "true", "true", None, None]
    [whole] = PdfLoader(path, per_page=False).load()
    assert whole["content"] == "first page\f\f\f\flast"
    assert whole["metadata"]["decode_errors"] == "[2,3]"


def test_pdf_fonts_and_forms(tmp_path):
    # A Differences encoding, a Type0 font with a ToUnicode CMap, a form with
    # its own resources, and a second page whose form draws itself.
    cmap = (b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap 1 begincodespacerange <0000> <FFFF> "
            b"endcodespacerange 2 beginbfchar <0001> <0048> <0002> <00E9> endbfchar 1 beginbfrange <0010> <0012> "
            b"<0061> endbfrange endcmap end end")
    form = b"BT /F2 12 Tf 72 600 Td (form) Tj ET"
    loop = b"BT /F2 12 Tf 72 600 Td (again) Tj ET /X2 Do"
    extra = [
        (6, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /BaseEncoding /WinAnsiEncoding "
            b"/Differences [65 /eacute /uni2603] >> >>"),
        (7, b"<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode 8 0 R >>"),
        (8, b"<< /Length %d >>\nstream\n" % len(cmap) + cmap + b"\nendstream"),
        (9, b"<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F2 5 0 R >> >> "
            b"/Length %d >>\nstream\n" % len(form) + form + b"\nendstream"),
        (30, b"<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F2 5 0 R >> "
             b"/XObject << /X2 30 0 R >> >> /Length %d >>\nstream\n" % len(loop) + loop + b"\nendstream"),
    ]
    content = (b"BT /F1 12 Tf 72 700 Td (AB) Tj /F3 12 Tf 0 -20 Td <000100020010001100120003> Tj ET /X1 Do "
               b"BT /F1 12 Tf 72 500 Td [(x) -300 (y)] TJ ET")
    resources = "<< /Font << /F1 6 0 R /F3 7 0 R >> /XObject << /X1 9 0 R /X2 30 0 R >> >>"
    path = write(tmp_path / "fonts.pdf", build_pdf([(b"", content), (b"", b"/X2 Do")], extra, resources))
    first, looping = PdfLoader(path).load()
    assert first["content"] == "\u00e9\u2603\nH\u00e9abc\nform\nx y"
    assert "decode_error" not in first["metadata"]
    assert looping["content"] == "" and looping["metadata"]["decode_error"] == "true"


def test_pdf_load_failures(tmp_path):
    missing = str(tmp_path / "missing.pdf")
    assert load_error(PdfLoader(missing)) == "pdf load: IO error: " + ENOENT_TEXT[len("io: "):]
    assert load_error(PdfLoader(write(tmp_path / "junk.pdf", b"not a pdf at all"))).startswith("pdf load: ")
    empty = build_pdf([]).replace(b"/Kids []", b"/Kids [ ]")
    assert PdfLoader(write(tmp_path / "e.pdf", empty), per_page=False).load() == []


def test_pdf_stream_bomb_fails_its_page(tmp_path):
    import zlib

    bomb = zlib.compressobj(9)
    data = b"".join(bomb.compress(b"\0" * (1 << 20)) for _ in range(300)) + bomb.flush()
    path = write(tmp_path / "bomb.pdf", build_pdf([(b"/Filter /FlateDecode", data), text_stream(b"ok")]))
    script = ("import resource,sys\nfrom quorvane.loaders import PdfLoader\n"
              "d = PdfLoader(sys.argv[1]).load()\nprint([x['metadata'].get('decode_error') for x in d], d[1]['content'])\n"
              "print(next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmHWM:')))")
    # The cap's environment also keeps a sanitizer's quarantine out of the peak.
    limit, env = memory_cap(4096)
    r = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True, timeout=bound(180),
                       preexec_fn=limit, env=env)
    lines = r.stdout.splitlines()
    assert lines[0] == "['true', None] ok", r.stderr
    assert int(lines[1]) < bound(450 * 1024)


def test_pdf_character_map_bomb_fails_its_page(tmp_path):
    # One code mapped to 32,768 characters and shown 1.1 million times asks for
    # 36 GB of text from a few kilobytes. Map targets are cut to what a
    # character map may hold and the page fails once its text passes the
    # stream limit; short and cut targets still read on other pages.
    import zlib

    cmap = (b"begincmap 1 begincodespacerange <0000> <FFFF> endcodespacerange 2 beginbfchar <0001> <"
            + b"0061" * 32768 + b"> <0002> <00660066> endbfchar endcmap")
    extra = [(7, b"<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode 8 0 R >>"),
             (8, b"<< /Length %d >>\nstream\n" % len(cmap) + cmap + b"\nendstream")]
    shown = zlib.compress(b"BT /F3 12 Tf 72 700 Td " + b"<0001> Tj " * 1_100_000 + b"ET", 9)
    pages = [(b"/Filter /FlateDecode", shown), (b"", b"BT /F3 12 Tf 72 700 Td <0002> Tj ET"),
             (b"", b"BT /F3 12 Tf 72 700 Td <0001> Tj ET")]
    path = write(tmp_path / "cmap.pdf", build_pdf(pages, extra, "<< /Font << /F3 7 0 R >> >>"))
    assert os.path.getsize(path) < 200_000
    out, peak = run_bounded("""
        from quorvane.loaders import PdfLoader
        docs = PdfLoader(sys.argv[1]).load()
        print([d["metadata"].get("decode_error") for d in docs])
        print(docs[1]["content"], len(docs[2]["content"]), set(docs[2]["content"]))
    """, path, address_space_mb=3072, timeout=300)
    assert out == ["['true', None, None]", "ff 256 {'a'}"]
    assert peak < bound(700)


@pytest.mark.parametrize("damage", [
    b"trailer << /Size 5 /Root 1 0 R\n" * 1000,
    b"trailer\n<< /Size 5 /Root 1 0 R /X [1 2 3]\n" * 1000,
    b"trailer << /A << /B << /C [\n" * 2000,
], ids=["trailer-lines", "trailer-arrays", "nested-open"])
def test_pdf_damaged_trailers_fail_within_bounds(tmp_path, damage):
    # The repair of a damaged file once re-read the rest of the file for every
    # unterminated trailer: minutes and hundreds of megabytes for 40 KB.
    intact = build_pdf([text_stream(b"hello")])
    path = write(tmp_path / "d.pdf", intact[:intact.index(b"trailer")] + damage)
    check_damaged_load(path)


@pytest.mark.parametrize("line", [b"%\n", b"% a comment on its own line\n"], ids=["bare", "worded"])
def test_pdf_comment_floods_fail_within_bounds(tmp_path, line):
    check_damaged_load(write(tmp_path / "c.pdf", b"%PDF-1.7\n" + line * 50_000))


def check_damaged_load(path):
    from bounded import run_bounded

    out, peak = run_bounded("""
        from quorvane.loaders import PdfLoader
        try:
            PdfLoader(sys.argv[1]).load()
            print("loaded")
        except RuntimeError as e:
            print(str(e)[:60])
    """, path, address_space_mb=3072, timeout=60)
    assert out[0].startswith("pdf load: "), out
    assert peak < bound(150)


def test_pdf_repairable_damage_still_loads(tmp_path):
    # A wrong startxref and xref entries that point beside their objects are
    # repaired as before; an intact file with bytes after its end loads as it is.
    import re

    good = build_pdf([text_stream(b"one"), text_stream(b"two")])
    start = good.index(b"startxref")
    wrong_offset = good[:start] + b"startxref\n12\n%%EOF\n"
    table = good.index(b"xref\n")
    shifted = good[:table] + re.sub(rb"(\d{10}) 00000 n", lambda m: b"%010d 00000 n" % (int(m[1]) + 3),
                                    good[table:])
    appended = good + b"trailer <<" * 1000
    for name, data in [("offset", wrong_offset), ("shifted", shifted), ("appended", appended)]:
        docs = PdfLoader(write(tmp_path / f"{name}.pdf", data)).load()
        assert [d["content"] for d in docs] == ["one", "two"], name


# ---------------------------------------------------------------------------
# Directory loader


def test_directory_loader_every_extension(tmp_path):
    files = {
        "a.txt": "text", "b.MD": "# md", "c.py": "ignored", "n.TEXT": "t2", ".md": "hidden no ext", "trail.": "x",
        "sub/d.jsonl": '{"content": "line"}\n', "sub/e.csv": "h\nv\n", "sub/f.tsv": "h\tk\n1\t2\n",
        "sub/g.Htm": "<p>page</p>", "sub/h.json": '{"k": 1}', "sub/i.ndjson": '{"content": "nd"}',
        "sub/deep/j.markdown": "deep", "sub/x.pdf": "%PDF", "sub/y.docx": "zip", "sub/z.ipynb": "{}",
    }
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        write(tmp_path / name, text)
    docs = DirectoryLoader(str(tmp_path)).load()
    got = sorted((os.path.relpath(d["metadata"]["source"], tmp_path), d["content"]) for d in docs)
    assert got == sorted([
        ("a.txt", "text"), ("b.MD", "# md"), ("n.TEXT", "t2"), ("sub/d.jsonl", "line"), ("sub/e.csv", "h=v"),
        ("sub/f.tsv", "h=1\nk=2"), ("sub/g.Htm", "page"), ("sub/h.json", '{"k":1}'), ("sub/i.ndjson", "nd"),
        ("sub/deep/j.markdown", "deep"),
    ])
    md = [d for d in docs if d["metadata"]["source"].endswith("b.MD")][0]
    assert md["metadata"]["format"] == "markdown"
    only_txt = DirectoryLoader(str(tmp_path), glob="*.txt").load()
    assert [d["content"] for d in only_txt] == ["text"]
    deep = DirectoryLoader(str(tmp_path), glob="sub/**/*.markdown").load()
    assert [d["content"] for d in deep] == ["deep"]
    assert [d["content"] for d in DirectoryLoader(str(tmp_path), glob="*.[mM][dD]").load()] == ["# md"]


def test_directory_loader_failures(tmp_path):
    missing = str(tmp_path / "missing")
    assert load_error(DirectoryLoader(missing)) == ENOENT_TEXT
    for pattern, position, reason in [
        ("[", 0, "invalid range pattern"),
        ("a/***", 4, "wildcards are either regular `*` or recursive `**`"),
        ("a**/b", 0, "recursive wildcards must form a single path component"),
        ("a/**b", 4, "recursive wildcards must form a single path component"),
    ]:
        assert load_error(DirectoryLoader(str(tmp_path), glob=pattern)) == (
            f"glob: Pattern syntax error near position {position}: {reason}"
        )
    write(tmp_path / "good.txt", "fine")
    write(tmp_path / "bad.txt", b"\xff")
    assert load_error(DirectoryLoader(str(tmp_path))) == "io: stream did not contain valid UTF-8"


def test_directory_loader_links(tmp_path):
    root = tmp_path / "root"
    (root / "inner").mkdir(parents=True)
    outside = tmp_path / "outside"
    outside.mkdir()
    write(outside / "o.txt", "outside")
    write(root / "inner" / "i.txt", "inside")
    os.symlink(outside / "o.txt", root / "link.txt")
    os.symlink(outside, root / "dirlink")
    os.symlink(root, root / "inner" / "loop")  # a cycle when links are followed
    os.symlink(tmp_path / "nowhere", root / "dangling.txt")
    plain = sorted(d["content"] for d in DirectoryLoader(str(root)).load())
    assert plain == ["inside"]
    followed = sorted(d["content"] for d in DirectoryLoader(str(root), follow_symlinks=True).load())
    assert followed == ["inside", "outside", "outside"]
    # A root that is itself a link is always followed.
    os.symlink(root, tmp_path / "rootlink")
    assert sorted(d["content"] for d in DirectoryLoader(str(tmp_path / "rootlink")).load()) == ["inside"]


def test_directory_loader_enters_each_directory_once(tmp_path):
    # Each level links twice to the next: 2**30 paths through 31 directories.
    levels = [tmp_path / f"l{i}" for i in range(31)]
    for d in levels:
        d.mkdir()
    for here, below in zip(levels, levels[1:]):
        os.symlink(below, here / "a")
        os.symlink(below, here / "b")
    write(levels[-1] / "f.txt", "bottom")
    write(levels[0] / "top.txt", "top")
    code = ("import sys; from quorvane.loaders import DirectoryLoader; "
            "print(sorted(d['content'] for d in DirectoryLoader(sys.argv[1], follow_symlinks=True).load()))")
    # A hang is the fault: the child is bounded, never timed.
    out = subprocess.run([sys.executable, "-c", code, str(levels[0])], capture_output=True, text=True,
                         timeout=bound(120))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['bottom', 'top']"


# ---------------------------------------------------------------------------
# Concurrent loading

REFUSED = ("load_concurrent only accepts file loaders: TextLoader, JsonLinesLoader, MarkdownLoader, CsvLoader, "
           "HtmlLoader, JsonLoader")


def test_load_concurrent_entries_in_order(tmp_path):
    a = write(tmp_path / "a.txt", "A")
    m = write(tmp_path / "m.md", "M")
    c = write(tmp_path / "c.csv", "h\n1\n2\n")
    j = write(tmp_path / "j.json", "[]")
    missing = str(tmp_path / "missing.txt")
    loaders = [TextLoader(a), TextLoader(missing), MarkdownLoader(m), CsvLoader(c), HtmlLoader(html="<p>h</p>"),
               JsonLoader(j), JsonLinesLoader(missing), TextLoader(a)]
    out = load_concurrent(loaders, max_concurrency=3)
    assert out == [
        TextLoader(a).load(), [{"error": ENOENT_TEXT}], MarkdownLoader(m).load(), CsvLoader(c).load(),
        HtmlLoader(html="<p>h</p>").load(), [], [{"error": ENOENT_TEXT}], TextLoader(a).load(),
    ]
    for limit in [0, 1, 2**61, 2**64 - 1]:
        assert load_concurrent(loaders, max_concurrency=limit) == out
    assert load_concurrent([], max_concurrency=2**64 - 1) == []


# Texts around the narrowing to Latin-1 that the pool does before the strs
# are made: long and short, ASCII, accents, the first wider characters.
NARROWING_TEXTS = [
    ("ascii", "plain words " * 40),
    ("accents", "caf\u00e9 na\u00efve " * 30),
    ("U+0080 and U+00FF", "\u0080x\u00ff " * 100),
    ("accent last", "a" * 300 + "\u00e9"),
    ("U+0100 last", "caf\u00e9 " * 60 + "\u0100"),
    ("euro among accents", "caf\u00e9 \u20ac " * 50),
    ("emoji", "\u00e9\U0001f600 " * 80),
    ("short accents", "caf\u00e9 " * 10),
]


@pytest.mark.parametrize("text", [t for _, t in NARROWING_TEXTS], ids=[n for n, _ in NARROWING_TEXTS])
def test_load_concurrent_gives_the_texts_load_gives(tmp_path, text):
    p = str(tmp_path / "t.txt")
    with open(p, "w", encoding="utf-8") as f:
        f.write(text)
    md = str(tmp_path / "t.md")
    with open(md, "w", encoding="utf-8") as f:
        f.write("# T\n" + text)
    loaders = [TextLoader(p), MarkdownLoader(md)]
    got = load_concurrent(loaders)
    assert got == [ld.load() for ld in loaders]
    assert got[0][0]["content"] == text


def test_load_concurrent_fail_fast_reports_lowest_position(tmp_path):
    a = write(tmp_path / "a.txt", "A")
    first, second = str(tmp_path / "first.txt"), str(tmp_path / "second.txt")
    with pytest.raises(RuntimeError) as e:
        load_concurrent([TextLoader(a), TextLoader(first), TextLoader(a), JsonLoader(second)], fail_fast=True)
    assert str(e.value) == ENOENT_TEXT
    write(tmp_path / "second.txt", "{")
    with pytest.raises(RuntimeError, match="^json: "):
        load_concurrent([TextLoader(a), JsonLoader(second), TextLoader(first)], fail_fast=True)


def test_load_concurrent_refusals(tmp_path):
    a = write(tmp_path / "a.txt", "A")
    for other in [DocxLoader(a), JupyterNotebookLoader(a), DirectoryLoader(str(tmp_path)), "a.txt", None]:
        with pytest.raises(RuntimeError, match=f"^{REFUSED}$"):
            load_concurrent([TextLoader(a), other])
    with pytest.raises(TypeError, match="argument 'loaders'"):
        load_concurrent((TextLoader(a),))
    with pytest.raises(OverflowError):
        load_concurrent([TextLoader(a)], max_concurrency=-1)
    with pytest.raises(TypeError, match="fail_fast"):
        load_concurrent([TextLoader(a)], fail_fast=1)


def open_writer(path):
    """Opens the FIFO for writing when a reader is waiting on it, else None."""
    try:
        return os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as e:
        if e.errno == errno.ENXIO:
            return None
        raise


@pytest.mark.parametrize("limit, count", [(2, 7), (4, 10)])
def test_load_concurrent_bounds_loads_in_flight(tmp_path, limit, count):
    # Each load blocks in open() until the test opens the FIFO's writer, so the
    # FIFOs with a waiting reader are exactly the loads in flight.
    fifos = []
    for i in range(count):
        p = str(tmp_path / f"f{i}.txt")
        os.mkfifo(p)
        fifos.append(p)
    result = {}
    worker = threading.Thread(
        target=lambda: result.setdefault("out", load_concurrent([TextLoader(p) for p in fifos], max_concurrency=limit)))
    worker.start()
    pending = set(range(count))
    deadline = time.monotonic() + 60
    try:
        while pending:
            want = min(limit, len(pending))
            held = {}
            while len(held) < want:
                assert time.monotonic() < deadline, f"only {len(held)} of {want} loads started"
                for i in sorted(pending - held.keys()):
                    fd = open_writer(fifos[i])
                    if fd is not None:
                        held[i] = fd
                time.sleep(0.01)
            # Holding the writers keeps those loads (and their permits) busy:
            # no further load may start meanwhile.
            time.sleep(0.2)
            assert all(open_writer_probe(fifos[i]) is None for i in pending - held.keys())
            for i, fd in held.items():
                os.write(fd, f"content {i}".encode())
                os.close(fd)
                pending.discard(i)
    finally:
        for i in pending:  # unblock anything left so the thread can end
            fd = open_writer(fifos[i])
            if fd is not None:
                os.close(fd)
        worker.join(timeout=60)
    assert [entry[0]["content"] for entry in result["out"]] == [f"content {i}" for i in range(count)]


def open_writer_probe(path):
    fd = open_writer(path)
    if fd is not None:
        os.close(fd)  # the reader sees an empty file; the assertion fails anyway
    return fd


# ---------------------------------------------------------------------------
# Damaged files

FUZZ_SCRIPT = r"""
import random, sys
from quorvane.loaders import CsvLoader, DocxLoader, JsonLinesLoader, JsonLoader, JupyterNotebookLoader, PdfLoader
kind, source, target, seed = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
make = {"pdf": PdfLoader, "docx": DocxLoader, "csv": CsvLoader, "json": JsonLoader, "jsonl": JsonLinesLoader,
        "ipynb": JupyterNotebookLoader}[kind]
data = open(source, "rb").read()
rng = random.Random(seed)
for round in range(200):
    b = bytearray(data)
    for _ in range(rng.randint(1, 12)):
        op = rng.random()
        i = rng.randrange(len(b)) if b else 0
        if op < 0.5 and b:
            b[i] = rng.randrange(256)
        elif op < 0.75:
            del b[i:i + rng.randint(1, 64)]
        else:
            b[i:i] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
    if rng.random() < 0.2:
        b = b[:rng.randrange(len(b) + 1)]
    open(target, "wb").write(bytes(b))
    try:
        docs = make(target).load()
        assert isinstance(docs, list)
    except RuntimeError:
        pass
print("ok")
"""


def test_damaged_files_fail_cleanly(tmp_path):
    # Randomly damaged inputs either load or raise RuntimeError, in a child
    # so that a crash or a hang shows as such.
    pytest.importorskip("docx")
    sources = {
        "pdf": build_pdf([text_stream(b"one"), text_stream(b"two")]),
        "csv": b'a,b\n1,"x\ny"\n3,4\n',
        "json": json.dumps({"a": [1, {"b": "c"}], "d": "e"}).encode(),
        "jsonl": b'{"content": "a"}\n{"content": "b", "x": [1]}\n',
        "ipynb": json.dumps({"cells": [{"cell_type": "code", "source": ["a\n"], "outputs": []}],
                             "metadata": {"kernelspec": {"language": "python"}}}).encode(),
        "docx": docx_bytes(document_xml("<w:p><w:r><w:t>a &amp; b</w:t></w:r></w:p>" * 20)),
    }
    for seed, (kind, data) in enumerate(sources.items()):
        src = write(tmp_path / f"src.{kind}", data)
        r = subprocess.run([sys.executable, "-c", FUZZ_SCRIPT, kind, src, str(tmp_path / f"t.{kind}"), str(seed)],
                           capture_output=True, text=True, timeout=240)
        assert r.returncode == 0 and r.stdout.strip() == "ok", (kind, r.returncode, r.stderr[-2000:])


def test_pdf_repaired_file_whose_pages_outrun_the_budget_is_refused(tmp_path):
    # Forty pages share one large content stream and the start of the xref is
    # wrong, so the file is repaired and its pages read under the repair
    # budget. Pages cut short by it must not come back as a partial load.
    from quorvane.loaders import PdfLoader
    text = b"BT /F1 12 Tf 72 700 Td (" + b"a" * 262144 + b") Tj ET"
    objects = {1: b"<< /Type /Catalog /Pages 2 0 R >>",
               2: b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % (10 + i) for i in range(40)) + b"] /Count 40 >>",
               5: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
               100: b"<< /Length %d >>\nstream\n" % len(text) + text + b"\nendstream"}
    for i in range(40):
        objects[10 + i] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                           b"/Resources << /Font << /F1 5 0 R >> >> /Contents 100 0 R >>")
    out = bytearray(b"%PDF-1.4\n")
    for number in sorted(objects):
        out += b"%d 0 obj\n" % number + objects[number] + b"\nendobj\n"
    out += b"trailer\n<< /Size 101 /Root 1 0 R >>\nstartxref\n7\n%%EOF\n"
    path = tmp_path / "shared.pdf"
    path.write_bytes(bytes(out))
    with pytest.raises(RuntimeError, match="damaged file cannot be repaired within bounds"):
        PdfLoader(str(path)).load()
