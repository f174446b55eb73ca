"""quorvane.loaders.PdfLoader: page text as the reference readers read it, on
small hand-built pages, one per way a page can show its word gaps and lines."""

import io
import warnings

import pytest

from quorvane.loaders import PdfLoader

from pdfs import build_pdf, simple_font, type0_font

pdfmetrics = pytest.importorskip("reportlab.pdfbase.pdfmetrics")

TIMES = simple_font("Times-Roman", [int(w) for w in pdfmetrics.getFont("Times-Roman").widths[32:256]])
ARABIC = "\u0633\u0644\u0627\u0645 \u0639\u0644\u064a\u0643\u0645"  # "salam alaykum", in reading order


def width(text, size, face="Times-Roman"):
    return pdfmetrics.stringWidth(text, face, size)


def page(content, fonts):
    """One page drawing `content` with fonts {resource name: objects}."""
    extra, names, number = [], [], 20
    for name, objects in fonts.items():
        objects = objects(number) if callable(objects) else [(number, objects)]
        extra += objects
        names.append(f"/{name} {number} 0 R")
        number += 10
    return build_pdf([(b"", content)], extra, "<< /Font << " + " ".join(names) + " >> >>")


def hexcodes(codes):
    return b"<" + "".join("%04X" % c for c in codes).encode() + b">"


def times_adjustments():
    # TeX in Times: each word gap a -250 adjustment, a kern inside a word.
    words = b"-250".join(b"(%s)" % w for w in b"Word spacing in Times, as TeX writes it".split())
    return page(b"BT /T 10 Tf 72 700 Td [(W)80(ord)-250" + words.split(b"-250", 1)[1] + b"] TJ ET",
                {"T": TIMES}), ["Word spacing in Times, as TeX writes it"]


def positioned_glyphs():
    # Every glyph placed on its own, no adjustment: only the gaps part words.
    parts, x = [], 72.0
    for word in "Each glyph placed alone".split():
        for ch in word:
            parts.append(b"1 0 0 1 %.3f 700 Tm (%s) Tj" % (x, ch.encode()))
            x += width(ch, 12)
        x += width(" ", 12)
    return page(b"BT /T 12 Tf " + b" ".join(parts) + b" ET", {"T": TIMES}), ["Each glyph placed alone"]


def type0_widths():
    # Identity-H codes with their advances in /W (a list and a range) and
    # the rest at /DW; words parted by a fifth of an em, no space glyph.
    text = "wide cids narrow"
    letters = sorted(set(text) - {" "})
    code = {ch: i + 1 for i, ch in enumerate(letters)}
    w = f"1 [450 520 610] 4 {len(letters)} 380"
    shown = b"-200".join(hexcodes(code[c] for c in word) for word in text.split())
    fonts = {"Q": lambda n: type0_font(n, {code[c]: c for c in letters}, w=w, dw=900)}
    return page(b"BT /Q 11 Tf 72 700 Td [" + shown + b"] TJ ET", fonts), [text]


def standard_fourteen():
    # Helvetica without /Widths: its advances are the standard metrics, so
    # the second half of "fonts", placed where the first ends, joins it.
    split = width("fo", 10, "Helvetica")
    line = (b"BT /H 10 Tf 72 700 Td [(Standard)-200] TJ ET "
            b"BT /H 10 Tf %.3f 700 Td (fo) Tj %.3f 0 Td (nts) Tj ET "
            b"BT /H 10 Tf %.3f 700 Td [(need)-200(no)-200(widths)] TJ ET"
            % (72 + width("Standard", 10, "Helvetica") + 2, split,
               72 + width("Standard fonts", 10, "Helvetica") + 4))
    return page(line, {"H": simple_font("Helvetica")}), ["Standard fonts need no widths"]


def raised_letters():
    # The LaTeX logo: a smaller A raised, an E lowered, each kerned into its
    # neighbours; a superscript by text rise; then a line a line's height below.
    x = 72.0
    logo = [(b"L", 10, 0.0, 0.0), (b"A", 7, 2.1, -0.36 * 10), (b"T", 10, 0.0, -0.15 * 10),
            (b"E", 10, -2.15, -0.1667 * 10), (b"X", 10, 0.0, -0.125 * 10)]
    parts = []
    for ch, size, dy, kern in logo:
        x += kern
        parts.append(b"BT /T %d Tf %.3f %.3f Td (%s) Tj ET" % (size, x, 700 + dy, ch))
        x += width(ch.decode(), size)
    x += width(" ", 10)
    parts.append(b"BT /T 10 Tf %.3f 700 Td (uses x) Tj 4 Ts /T 7 Tf (2) Tj 0 Ts /T 10 Tf ( too) Tj ET" % x)
    parts.append(b"BT /T 10 Tf 72 688 Td (next line) Tj ET")
    return page(b" ".join(parts), {"T": TIMES}), ["LATEX uses x2 too", "next line"]


def arabic_line(drawn_from_right=False):
    # The font has a space glyph, though the line draws none.
    letters = sorted(set(ARABIC))
    code = {ch: i + 1 for i, ch in enumerate(letters)}
    widths = {ch: 250 if ch == " " else 400 + 40 * i for i, ch in enumerate(letters)}
    w = " ".join(f"{code[c]} [{widths[c]}]" for c in letters)
    codes = {code[c]: c for c in letters}
    fonts = {"A": lambda n: type0_font(n, codes, w=w), "T": TIMES}
    if drawn_from_right:
        # Glyph by glyph from the right margin, in reading order.
        parts, x = [], 400.0
        for ch in ARABIC:
            advance = widths[ch] * 20 / 1000
            x -= advance
            if ch != " ":
                parts.append(b"1 0 0 1 %.3f 700 Tm %s Tj" % (x, hexcodes([code[ch]])))
        return page(b"BT /A 20 Tf " + b" ".join(parts) + b" ET", fonts), [ARABIC]
    # As most writers draw it: left to right in display order.
    shown = b"-400".join(hexcodes(code[c] for c in reversed(word)) for word in reversed(ARABIC.split()))
    return (page(b"BT /A 20 Tf 120 700 Td [" + shown + b"] TJ ET BT /T 12 Tf 72 670 Td (under the title) Tj ET",
                 fonts), [ARABIC, "under the title"])


def reference_words(name, data):
    if name == "pymupdf":
        try:
            import pymupdf
        except ImportError:
            pymupdf = pytest.importorskip("fitz")
        with pymupdf.open(stream=data, filetype="pdf") as doc:
            return doc[0].get_text().split()
    pypdf = pytest.importorskip("pypdf")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return pypdf.PdfReader(io.BytesIO(data)).pages[0].extract_text().split()


@pytest.mark.parametrize("build, references", [
    pytest.param(times_adjustments, ("pymupdf", "pypdf"), id="times-250-adjustments"),
    pytest.param(positioned_glyphs, ("pymupdf", "pypdf"), id="positioned-glyphs"),
    pytest.param(type0_widths, ("pymupdf",), id="type0-w-dw"),
    pytest.param(standard_fourteen, ("pymupdf", "pypdf"), id="standard-14-without-widths"),
    pytest.param(raised_letters, ("pymupdf", "pypdf"), id="raised-letters"),
    # pypdf runs these words together, in the same reading order.
    pytest.param(arabic_line, ("pymupdf", "pypdf letters"), id="arabic-display-order"),
    pytest.param(lambda: arabic_line(drawn_from_right=True), ("pymupdf",), id="arabic-drawn-from-right"),
])
def test_pdf_words_as_the_readers_read_them(tmp_path, build, references):
    data, lines = build()
    path = tmp_path / "p.pdf"
    path.write_bytes(data)
    [doc] = PdfLoader(str(path)).load()
    assert [line.split() for line in doc["content"].splitlines()] == [line.split() for line in lines]
    for name in references:
        words = reference_words(name.split()[0], data)
        if name.endswith("letters"):
            assert "".join(words) == "".join(" ".join(lines).split()), name
        else:
            assert words == " ".join(lines).split(), name


@pytest.mark.parametrize("opening, closing, depth, fails", [
    (b"[", b"]", 40, False),
    (b"[", b"]", 200_000, True),
    (b"<< /A ", b">>", 40, False),
    (b"<< /A ", b">>", 100_000, True),
])
def test_pdf_content_nesting_is_bounded(tmp_path, opening, closing, depth, fails):
    nested = opening * depth + closing * depth
    content = b"BT /T 10 Tf 72 700 Td (kept) Tj ET " + nested + b" pop"
    data = build_pdf([(b"", content), (b"", b"BT /T 10 Tf 72 700 Td (after) Tj ET")], [(20, TIMES)],
                     "<< /Font << /T 20 0 R >> >>")
    path = tmp_path / "n.pdf"
    path.write_bytes(data)
    first, second = PdfLoader(str(path)).load()
    assert (first["content"], first["metadata"].get("decode_error")) == (("", "true") if fails else ("kept", None))
    assert second["content"] == "after"


def test_pdf_fonts_mapping_the_whole_code_space_stay_small(tmp_path):
    # Forty fonts whose ToUnicode maps every two-byte code by ranges, one of
    # them counting up past a byte (<00FE> onwards: last byte wraps) and a
    # narrower range over a wider one: spelled out code by code they held
    # some 200 MB for a 60 KB file.
    from bounded import bound, run_bounded

    cmap = (b"begincmap 1 begincodespacerange <0000> <FFFF> endcodespacerange 3 beginbfrange "
            b"<0000> <7FFF> <0000> <8000> <FFFF> <8000> <0100> <0101> <0078> endbfrange endcmap")
    extra, names, pages = [], [], []
    for k in range(40):
        n = 100 + 4 * k
        font = type0_font(n, {}, dw=500)
        font[3] = (n + 3, b"<< /Length %d >>\nstream\n" % len(cmap) + cmap + b"\nendstream")
        extra += font
        names.append(f"/F{k} {n} 0 R")
        pages.append((b"", b"BT /F%d 10 Tf 72 700 Td <004100420100> Tj ET" % k))
    path = tmp_path / "maps.pdf"
    path.write_bytes(build_pdf(pages, extra, "<< /Font << " + " ".join(names) + " >> >>"))
    out, peak = run_bounded("""
        from quorvane.loaders import PdfLoader
        print(sorted({d["content"] for d in PdfLoader(sys.argv[1]).load()}))
    """, str(path), address_space_mb=3072, timeout=120)
    assert out == ["['ABx']"]
    assert peak < bound(100)


def test_pdf_simple_font_whose_map_reads_two_byte_codes(tmp_path):
    # A Type 1 font whose ToUnicode declares a two-byte code space: its codes
    # pass 255, past every one-byte table of the font.
    from bounded import run_bounded

    cmap = (b"begincmap 1 begincodespacerange <0000> <FFFF> endcodespacerange 2 beginbfchar "
            b"<0141> <005A> <FF20> <0059> endbfchar endcmap")
    font = TIMES[:-2] + b" /ToUnicode 21 0 R >>"
    extra = [(20, font), (21, b"<< /Length %d >>\nstream\n" % len(cmap) + cmap + b"\nendstream")]
    path = tmp_path / "two.pdf"
    path.write_bytes(build_pdf([(b"", b"BT /T 10 Tf 72 700 Td <0141FF20> Tj ET")], extra,
                               "<< /Font << /T 20 0 R >> >>"))
    out, _ = run_bounded("""
        from quorvane.loaders import PdfLoader
        print([d["content"] for d in PdfLoader(sys.argv[1]).load()])
    """, str(path), timeout=60)
    assert out == ["['ZY']"]


def test_pdf_pages_keep_one_decoded_content_at_a_time(tmp_path):
    # A hundred pages each decoding to 2 MB from 2 KB: kept past its page,
    # the decoded content of each would sum to 200 MB.
    import zlib

    from bounded import bound, run_bounded

    content = zlib.compress(b"BT /F1 10 Tf 72 700 Td (page) Tj ET\n(" + b"x" * (2 << 20) + b") pop", 9)
    data = build_pdf([(b"/Filter /FlateDecode", content)] * 100)
    path = tmp_path / "wide.pdf"
    path.write_bytes(data)
    assert len(data) < 400_000
    out, peak = run_bounded("""
        from quorvane.loaders import PdfLoader
        print(sorted({d["content"] for d in PdfLoader(sys.argv[1]).load()}))
    """, str(path), address_space_mb=3072, timeout=120)
    assert out == ["['page']"]
    assert peak < bound(120)


@pytest.mark.parametrize("content, text", [
    pytest.param(b"(a\\(b\\) c\\\\d \\101\\102 \\q e\\\nf) Tj", "a(b) c\\d AB q ef", id="escapes"),
    pytest.param(b"(x (y) z) Tj", "x (y) z", id="nested-parentheses"),
    pytest.param(b"<48 69\n2> Tj", "Hi ", id="hex-blanks-odd-digit"),
    pytest.param(b"BI /W 4 /H 1 /CS /G /BPC 8 ID \x00((( Tj EIx\xff EI\n(after) Tj", "after", id="inline-image"),
    pytest.param(b"/Span << /ActualText (hidden) /P << /MCID 3 >> >> BDC (shown) Tj EMC", "shown",
                 id="dictionary-operand"),
    pytest.param(b"% (hidden) Tj\r(shown) Tj", "shown", id="comment"),
    pytest.param(b"[(a) [(b)] << /X (c) >> foo (d)] TJ", "ad", id="tj-items-only-top-level"),
    pytest.param(b"(x) Tj -.5 -14. Td (y) Tj 1 0 0 1 +72 672.0 Tm (z) Tj", "x\ny\nz", id="number-forms"),
    # Placed where the first half ends by Helvetica's metrics: the font was found.
    pytest.param(b"/F#31 12 Tf (fo) Tj %.3f 0 Td (nts) Tj" % width("fo", 12, "Helvetica"), "fonts",
                 id="name-escape"),
])
def test_pdf_content_syntax(tmp_path, content, text):
    # Each case draws in Helvetica, without widths, from 72 700.
    data = build_pdf([(b"", b"BT /F1 12 Tf 72 700 Td " + content + b" ET")])
    path = tmp_path / "s.pdf"
    path.write_bytes(data)
    [doc] = PdfLoader(str(path)).load()
    assert (doc["content"], doc["metadata"].get("decode_error")) == (text, None)
