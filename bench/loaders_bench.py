"""File loader hot paths, each beside its reference in the same run.

(a) PDF, 200 reportlab pages: PdfLoader beside pypdf extract_text (goal >= 5x)
    and pymupdf get_text (goal >= 1.5x). Real manuals from Debian's
    documentation packages (source3.pdf and source2e.pdf of
    texlive-latex-base-doc, refman.pdf of r-doc-pdf), fetched with
    apt-get download into ~/.cache/quorvane/manuals (QV_MANUALS_DIR) when
    they can be: time beside pymupdf (goal >= 1.5x), and peak memory beside
    pymupdf's and beside qpdf's own walk (open, page list, decode every
    content stream: bench_qpdf_walk), goal <= 2x pymupdf's, or within 10% of
    the walk where the walk alone is past that. On a large generated file
    (Times without widths, a TrueType face with them, -250 word adjustments,
    glyphs placed one by one, raised digits, ruled grids): the peak memory of
    loading it above the interpreter beside pymupdf's on the same file (goal
    <= 2x; ours holds the whole file while it reads), the same on forty fonts
    whose character maps cover the whole two-byte code space, and on every
    page the share of pymupdf's words that ours keep (goal >= 0.98).
(b) html_to_markdown on a 1.5 MB page beside markdownify and html2text
    (goal >= 10x each), and on the loader tests' read-back fixtures the share
    of the page's words, in order, that a CommonMark reader shows of the
    Markdown beside markdownify's (goal: at least as much).
(c) CSV, 100k rows to document dicts: CsvLoader beside csv.DictReader
    building the same dicts (goal >= 2x).
(d) DOCX, 20k paragraphs: DocxLoader beside python-docx paragraph texts
    (goal >= 10x).
(e) load_concurrent over 500 mixed files beside the same loaders' load() in a
    Python loop (goal >= 3x; needs 4+ cores).

The build directory comes from QV_BUILD_DIR (default "build"); pick parts with
arguments: pdf, html, csv, docx, concurrent (all by default).
"""

import csv
import json
import os
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

from benchlib import build_dir, verdict

BUILD = build_dir()
sys.path.insert(0, str(BUILD / "python"))

from quorvane.loaders import (  # noqa: E402
    CsvLoader, DocxLoader, HtmlLoader, JsonLinesLoader, JsonLoader, MarkdownLoader, PdfLoader, TextLoader,
    html_to_markdown, load_concurrent,
)

WORDS = ["alpha", "beta", "gamma", "delta", "report", "summary", "caf\u00e9", "data", "model", "vector"]


def best(fn, rounds=3):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def line(name, ours, ref, ref_name, goal):
    ratio = ref / ours
    print(f"{name:28s} ours {ours * 1000:9.1f} ms   {ref_name:22s} {ref * 1000:9.1f} ms   "
          f"ratio {ratio:6.2f}x  goal {goal:>6s}  {verdict(eval(f'{ratio}{goal}'))}")
    return ratio


def bench_pdf(tmp):
    from reportlab.pdfgen import canvas
    import pypdf
    path = str(tmp / "bench.pdf")
    rng = random.Random(1)
    c = canvas.Canvas(path)
    for _ in range(200):
        y = 780
        for _ in range(50):
            c.drawString(60, y, " ".join(rng.choice(WORDS) for _ in range(12)))
            y -= 14
        c.showPage()
    c.save()
    ours = best(lambda: PdfLoader(path).load())
    ref = best(lambda: [p.extract_text() for p in pypdf.PdfReader(path).pages], rounds=1)
    line("pdf 200 pages", ours, ref, "pypdf extract_text", ">=5")
    try:
        import pymupdf
    except ImportError:
        import fitz as pymupdf

    def mupdf():
        with pymupdf.open(path) as doc:
            return [p.get_text() for p in doc]

    mu = best(mupdf)
    line("pdf 200 pages", ours, mu, "pymupdf get_text", ">=1.5")
    bench_pdf_manuals()
    bench_pdf_big(tmp)


# (package, the manual's path inside it); a manual may be packed as .pdf.gz.
MANUALS = [
    ("texlive-latex-base-doc", "usr/share/doc/texlive-doc/latex/l3kernel/source3.pdf"),
    ("texlive-latex-base-doc", "usr/share/doc/texlive-doc/latex/base/source2e.pdf"),
    ("r-doc-pdf", "usr/share/R/doc/manual/refman.pdf"),
]


def manual_paths():
    """The manuals that are or can be had, and a line for each that cannot."""
    import gzip
    import shutil
    import subprocess
    cache = Path(os.environ.get("QV_MANUALS_DIR", Path.home() / ".cache" / "quorvane" / "manuals"))
    found = []
    for package, inner in MANUALS:
        target = cache / Path(inner).name
        if not target.exists():
            try:
                debs = cache / "deb"
                debs.mkdir(parents=True, exist_ok=True)
                if not list(debs.glob(f"{package}_*.deb")):
                    subprocess.run(["apt-get", "download", package], cwd=debs, check=True, capture_output=True,
                                   timeout=600)
                [deb] = sorted(debs.glob(f"{package}_*.deb"))[-1:]
                tree = cache / "tree"
                subprocess.run(["dpkg-deb", "-x", str(deb), str(tree)], check=True, capture_output=True,
                               timeout=600)
                plain, packed = tree / inner, tree / (inner + ".gz")
                if plain.exists():
                    shutil.copyfile(plain.resolve(), target)
                elif packed.exists():
                    with gzip.open(packed) as f, open(target, "wb") as out:
                        shutil.copyfileobj(f, out)
                else:
                    raise FileNotFoundError(inner)
            except (OSError, ValueError, subprocess.SubprocessError) as e:
                print(f"skipped: manual {Path(inner).name} of {package} cannot be had here ({e})")
                continue
        found.append(target)
    return found


def qpdf_walk(path):
    """qpdf's own walk of the file in its own process: (seconds, peak)."""
    import subprocess
    walk = BUILD / "bench" / "bench_qpdf_walk"
    if not walk.exists():
        return None
    out = json.loads(subprocess.run([str(walk), str(path)], capture_output=True, text=True, timeout=600,
                                    check=True).stdout)
    return out


def bench_pdf_manuals():
    try:
        import pymupdf
    except ImportError:
        import fitz as pymupdf

    def mupdf(path):
        with pymupdf.open(path) as doc:
            return [p.get_text() for p in doc]

    for path in manual_paths():
        name = f"{path.name}, {len(mupdf(path))} pages"
        ours = best(lambda: PdfLoader(str(path)).load(), rounds=2)
        mu = best(lambda: mupdf(str(path)), rounds=2)
        line(name, ours, mu, "pymupdf get_text", ">=1.5")
        peak_line("  peak", str(path))


def big_pdf(path, pages, links=0):
    """Pages of mixed text: plain lines, TJ arrays whose word gaps are -250
    adjustments, words whose glyphs are placed one by one, raised digits; and
    under it a ruled grid, drawing that decodes to far more than it packs to,
    as a manual's figures do; `links` link annotations a page."""
    import reportlab
    from reportlab.pdfbase import pdfmetrics
    from reportlab.pdfbase.ttfonts import TTFont
    from reportlab.pdfgen import canvas

    pdfmetrics.registerFont(TTFont("Vera", os.path.join(os.path.dirname(reportlab.__file__), "fonts", "Vera.ttf")))
    rng = random.Random(7)
    c = canvas.Canvas(path, pageCompression=1)
    for _ in range(pages):
        c.setLineWidth(0.1)
        for k in range(1500):
            x0, y0 = 40 + (k % 50) * 10, 40 + (k // 50) * 24
            c.line(x0, y0, x0 + 8, y0)
        y = 780
        for row in range(52):
            words = [rng.choice(WORDS).replace("\u00e9", "e") for _ in range(10)]
            kind = row % 4
            t = c.beginText(60, y)
            if kind == 0:
                t.setFont("Vera", 10)
                t.textOut(" ".join(words))
            elif kind == 1:
                t.setFont("Times-Roman", 10)
                t._code.append("[" + "-250".join(f"({w})" for w in words) + "] TJ")
            elif kind == 2:
                t.setFont("Times-Roman", 10)
                x = 60.0
                for w in words:
                    for ch in w:
                        t.setTextOrigin(x, y)
                        t.textOut(ch)
                        x += pdfmetrics.stringWidth(ch, "Times-Roman", 10)
                    x += pdfmetrics.stringWidth(" ", "Times-Roman", 10)
            else:
                t.setFont("Helvetica", 10)
                for w in words:
                    t.textOut(w + " ")
                    t.setRise(3)
                    t.textOut(str(rng.randint(1, 9)))
                    t.setRise(0)
                    t.textOut(" ")
            c.drawText(t)
            y -= 14
        for k in range(links):
            c.linkURL(f"https://example.org/{rng.randint(0, 10**6)}", (60, 60 + 19 * k, 200, 72 + 19 * k))
        c.showPage()
    c.save()


PEAK = """
import os, sys
sys.path.insert(0, sys.argv[3])
def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(key)) * 1024
if sys.argv[1] == "ours":
    from quorvane.loaders import PdfLoader
    load = lambda: PdfLoader(sys.argv[2]).load()
else:
    try:
        import pymupdf
    except ImportError:
        import fitz as pymupdf
    def load():
        with pymupdf.open(sys.argv[2]) as doc:
            return [p.get_text() for p in doc]
base = status("VmRSS:")
texts = load()
# ru_maxrss would carry the parent's peak over the fork.
print(status("VmHWM:") - base)
"""


def peak_above_interpreter(who, path):
    import subprocess
    out = subprocess.run([sys.executable, "-c", PEAK, who, path, str(BUILD / "python")],
                         capture_output=True, text=True, timeout=600, check=True)
    return int(out.stdout.split()[-1])


def mapped_fonts_pdf(path, fonts=40):
    """Type 0 fonts whose ToUnicode maps the whole two-byte code space by
    ranges, one page each."""
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "py"))
    from pdfs import build_pdf, type0_font
    cmap = (b"begincmap 1 begincodespacerange <0000> <FFFF> endcodespacerange 2 beginbfrange "
            b"<0000> <7FFF> <0000> <8000> <FFFF> <8000> endbfrange endcmap")
    extra, names, pages = [], [], []
    for k in range(fonts):
        n = 100 + 4 * k
        font = type0_font(n, {}, dw=500)
        font[3] = (n + 3, b"<< /Length %d >>\nstream\n" % len(cmap) + cmap + b"\nendstream")
        extra += font
        names.append(f"/F{k} {n} 0 R")
        pages.append((b"", b"BT /F%d 10 Tf 72 700 Td <00410042> Tj ET" % k))
    Path(path).write_bytes(build_pdf(pages, extra, "<< /Font << " + " ".join(names) + " >> >>"))


def peak_line(name, path):
    """Peak memory beside pymupdf's (goal <= 2x), or within 10% of qpdf's own
    walk where that walk alone is past 2x pymupdf's."""
    ours = peak_above_interpreter("ours", path)
    ref = peak_above_interpreter("pymupdf", path)
    walk = qpdf_walk(path)
    bound, against = 2 * ref, "2x pymupdf"
    if walk and walk["peak"] > bound:
        bound, against = 1.1 * walk["peak"], "1.1x qpdf walk"
    print(f"{name:28s} ours {ours / 2**20:9.1f} MB   {'pymupdf':22s} {ref / 2**20:9.1f} MB   "
          f"ratio {ours / ref:6.2f}x  goal <= {against}  {verdict(ours <= bound)}")
    if walk:
        print(f"{'  qpdf walk':28s} {walk['seconds'] * 1000:9.1f} ms, peak {walk['peak'] / 2**20:.1f} MB "
              f"({walk['peak_after_page_list'] / 2**20:.1f} MB of it once the pages are listed)")


def bench_pdf_big(tmp):
    from collections import Counter
    try:
        import pymupdf
    except ImportError:
        import fitz as pymupdf
    path = str(tmp / "big.pdf")
    big_pdf(path, 1200)
    peak_line(f"pdf peak, {os.path.getsize(path) >> 20} MB file", path)
    linked = str(tmp / "links.pdf")
    big_pdf(linked, 800, links=36)
    peak_line("pdf peak, 800 pp, 36 links/p", linked)
    ours = best(lambda: PdfLoader(linked).load(), rounds=2)
    def mupdf():
        with pymupdf.open(linked) as doc:
            return [p.get_text() for p in doc]

    mu = best(mupdf, rounds=2)
    line("pdf 800 pp, 36 links/p", ours, mu, "pymupdf get_text", ">=1.5")
    fonts = str(tmp / "fonts.pdf")
    mapped_fonts_pdf(fonts)
    peak_line(f"pdf peak, 40 mapped fonts", fonts)
    docs = PdfLoader(path).load()
    with pymupdf.open(path) as doc:
        theirs = [p.get_text().split() for p in doc]
    kept = []
    for d, words in zip(docs, theirs):
        common = sum((Counter(d["content"].split()) & Counter(words)).values())
        kept.append(common / max(len(words), 1))
    worst = min(kept)
    print(f"{'pdf words kept, ' + str(len(kept)) + ' pages':28s} ours {worst:9.3f} worst page, "
          f"{statistics.mean(kept):.3f} mean, of pymupdf's words   goal {'>=0.98':>6s}  {verdict(worst >= 0.98)}")


def bench_markdown():
    import html2text
    import markdownify
    rng = random.Random(2)
    parts = []
    size = 0
    while size < 1_500_000:
        words = " ".join(rng.choice(WORDS) for _ in range(20))
        block = (f"<h2>Section {size}</h2><p>{words} <b>bold</b> <a href='/x/{size}'>link</a> &amp; more</p>"
                 f"<ul><li>{words}</li><li><em>{words}</em></li></ul><pre><code>x = {size}\n</code></pre>"
                 f"<div><span>{words}</span><img src='i{size}.png' alt='pic'></div>"
                 f"<table><tr><th>Key</th><th>Value</th></tr><tr><td>caf&eacute; &ndash; {size}</td>"
                 f"<td>&copy; 2024 &hellip; &laquo;q&raquo; &frac12</td></tr></table>")
        parts.append(block)
        size += len(block)
    html = "<html><head><title>Bench</title></head><body>" + "".join(parts) + "</body></html>"
    ours = best(lambda: html_to_markdown(html))
    ref1 = best(lambda: markdownify.markdownify(html), rounds=1)
    line("html_to_markdown 1.5 MB", ours, ref1, "markdownify", ">=10")
    ref2 = best(lambda: html2text.html2text(html), rounds=1)
    line("html_to_markdown 1.5 MB", ours, ref2, "html2text", ">=10")
    bench_markdown_text_kept(markdownify)


def bench_markdown_text_kept(markdownify):
    """The share of the page's words, in order, that a CommonMark reader shows
    of the Markdown, over the read-back fixtures of the loader tests."""
    import difflib
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "py"))
    import test_loaders as fixtures

    pages = list(fixtures.FAULT_PAGES) + [p.values[0] for p in fixtures.SPECIAL_CASES]

    def kept(convert):
        got = want = 0
        for page in pages:
            words = fixtures.page_view(page)["words"]
            shown = fixtures.page_view(fixtures.read_back(convert(page)))["words"]
            matcher = difflib.SequenceMatcher(None, words, shown, autojunk=False)
            got += sum(b.size for b in matcher.get_matching_blocks())
            want += len(words)
        return got / max(want, 1)

    ours, theirs = kept(html_to_markdown), kept(markdownify.markdownify)
    print(f"{'md text kept, ' + str(len(pages)) + ' pages':28s} ours {ours:9.3f}      markdownify {theirs:9.3f}"
          f"                 goal {'>=ref':>6s}  {verdict(ours >= theirs)}")


def bench_csv(tmp):
    path = str(tmp / "bench.csv")
    rng = random.Random(3)
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(["id", "name", "text", "score", "tag"])
        for i in range(100_000):
            w.writerow([i, rng.choice(WORDS), " ".join(rng.choice(WORDS) for _ in range(8)), rng.random(),
                        rng.choice(["a", "b,c", 'q"uote'])])

    def reference():
        out = []
        with open(path, newline="", encoding="utf-8") as f:
            for i, row in enumerate(csv.DictReader(f)):
                meta = {k: v for k, v in row.items() if k != "text"}
                meta["source"] = path
                meta["row"] = str(i)
                out.append({"content": row["text"], "id": f"{path}#{i}", "metadata": meta})
        return out

    assert CsvLoader(path, content_column="text").load()[:100] == reference()[:100]
    ours = best(lambda: CsvLoader(path, content_column="text").load())
    ref = best(reference)
    line("csv 100k rows", ours, ref, "csv.DictReader", ">=2")


def bench_docx(tmp):
    import docx
    path = str(tmp / "bench.docx")
    rng = random.Random(4)
    d = docx.Document()
    for _ in range(20_000):
        d.add_paragraph(" ".join(rng.choice(WORDS) for _ in range(10)))
    d.save(path)
    ours = best(lambda: DocxLoader(path).load())
    ref = best(lambda: [p.text for p in docx.Document(path).paragraphs], rounds=1)
    line("docx 20k paragraphs", ours, ref, "python-docx", ">=10")


def bench_concurrent(tmp):
    # Files of about 100 KB, so that reading and parsing (what runs in
    # parallel) outweighs building the Python result (what cannot).
    rng = random.Random(5)
    loaders = []
    root = tmp / "mixed"
    root.mkdir()
    for i in range(500):
        body = " ".join(rng.choice(WORDS) for _ in range(15000))
        kind = i % 5
        p = root / f"f{i}"
        if kind == 0:
            p.write_text(body)
            loaders.append(TextLoader(str(p)))
        elif kind == 1:
            p.write_text("# T\n" + body)
            loaders.append(MarkdownLoader(str(p)))
        elif kind in (2, 3):
            p.write_text("<html><title>t</title><body>" + "".join(
                f"<div><p>{body[k:k + 300]}</p><!-- c --><script>x()</script></div>"
                for k in range(0, len(body), 300)) + "</body></html>")
            loaders.append(HtmlLoader(path=str(p)))
        else:
            p.write_text(json.dumps({"text": body, "meta": list(range(2000))}))
            loaders.append(JsonLoader(str(p), content_field="text"))
    cores = []

    def ours_call():
        # The cores this process got while the call ran: a machine shared by
        # several sessions gives a session a share, not its threads' count.
        t0, r0 = time.perf_counter(), os.times()
        load_concurrent(loaders, max_concurrency=8)
        r1, wall = os.times(), time.perf_counter() - t0
        cores.append((r1.user + r1.system - r0.user - r0.system) / wall)

    ours = best(ours_call)
    ref = best(lambda: [ld.load() for ld in loaders])
    line(f"load_concurrent 500 ({os.cpu_count()} cpu)", ours, ref, "load() loop", ">=3")
    print(f"  cores this process got during ours: {', '.join(f'{c:.1f}' for c in cores)}")
    scaling = {w: best(lambda: load_concurrent(loaders, max_concurrency=w)) for w in (1, 2, 4, 8)}
    print("  by max_concurrency: " + ", ".join(f"{w}: {t * 1000:.1f} ms ({ref / t:.2f}x)" for w, t in scaling.items())
          + f"; load average {os.getloadavg()[0]:.1f}")


def main():
    with tempfile.TemporaryDirectory() as d:
        tmp = Path(d)
        parts = {"pdf": lambda: bench_pdf(tmp), "html": bench_markdown, "csv": lambda: bench_csv(tmp),
                 "docx": lambda: bench_docx(tmp), "concurrent": lambda: bench_concurrent(tmp)}
        for name in sys.argv[1:] or list(parts):
            try:
                parts[name]()
            except ImportError as e:
                print(f"skipped: {e}")


if __name__ == "__main__":
    main()
