"""Built-in tool costs, each beside a reference doing the same job in the
same run (the native halves are the program bench_tools):

1. The SQLite query task over 10,000 rows beside Python's sqlite3 building
   the same row objects plus json.dumps. Goal: at least 2x faster.
2. One shell tool call of `true` beside subprocess.run. Goal: at least as
   fast (ratio <= 1).
3. html_to_text beside the same pattern pipeline written with Python's re,
   same output. Goal: at least 5x the MB/s.

The build directory comes from QV_BUILD_DIR (default "build").
"""

import base64
import json
import math
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
from pathlib import Path

from benchlib import best_round, build_dir, verdict

ROWS = 10_000


def native(exe, *args):
    out = subprocess.run([str(exe), *map(str, args)], capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        raise SystemExit(f"bench_tools failed: {out.stderr.strip()}")
    return json.loads(out.stdout)


# -- 1. SQLite ---------------------------------------------------------------------

def make_db(path):
    c = sqlite3.connect(path)
    c.execute("CREATE TABLE t(id INTEGER, name TEXT, score REAL, tag TEXT, data BLOB)")
    c.executemany("INSERT INTO t VALUES (?,?,?,?,?)",
                  [(i, f"name-{i}", i * 0.5, "abcdefgh"[i % 8] * 8, bytes([i % 256]) * 8) for i in range(ROWS)])
    c.commit()
    c.close()


def sqlite_reference(path):
    def cell(v):
        if isinstance(v, bytes):
            return base64.b64encode(v).decode()
        if isinstance(v, float) and math.isinf(v):
            return None
        return v

    c = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    cur = c.execute("SELECT * FROM t")
    names = [d[0] for d in cur.description]
    rows = [dict(zip(names, map(cell, r))) for r in cur.fetchmany(ROWS)]
    text = json.dumps(rows, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    c.close()
    return text


def bench_sqlite(exe, tmp, mode="sqlite", title="SQLite query task", label="run_sqlite_query"):
    db = tmp / "bench.db"
    make_db(db)
    ref_text = sqlite_reference(db)
    ref = best_round(lambda: sqlite_reference(db), 1.0, 5)
    ours = native(exe, mode, db, ROWS, tmp / "rows.json")
    same = (tmp / "rows.json").read_text(encoding="utf-8") == ref_text
    ratio = ref / ours["seconds"]
    print(f"{title}, {ROWS} rows x 5 columns (best round)")
    print(f"  {label + ' (ours)':<31}{ours['seconds'] * 1e3:8.2f} ms")
    print(f"  sqlite3 + json.dumps [ref]     {ref * 1e3:8.2f} ms")
    print(f"  same rows: {same}; {ratio:.1f}x faster; goal >= 2x: {verdict(ratio >= 2 and same)}")


# -- 2. shell ----------------------------------------------------------------------

def bench_shell(exe):
    calls = 200
    ref = best_round(lambda: [subprocess.run(["true"], capture_output=True) for _ in range(calls)], 1.0, 3) / calls
    ours = native(exe, "shell", calls)["seconds_per_call"]
    ratio = ours / ref
    print(f"\nshell tool call of `true` (best round of {calls} calls)")
    print(f"  ShellTool (ours)               {ours * 1e6:8.0f} us/call")
    print(f"  subprocess.run [ref]           {ref * 1e6:8.0f} us/call")
    print(f"  ratio {ratio:.2f}; goal <= 1x: {verdict(ratio <= 1.0)}")


# -- 3. html_to_text -----------------------------------------------------------------

BLOCK_TAGS = ["br", "p", "div", "li", "h1", "h2", "h3", "h4", "h5", "h6", "tr", "section", "article"]
DROP = [re.compile(rf"<{t}\b[^>]*>.*?</{t}\s*>", re.I | re.S) for t in ("script", "style")]
DROP.append(re.compile(r"<!--.*?-->", re.S))
BOILERPLATE = [re.compile(rf"<{t}\b[^>]*>.*?</{t}\s*>", re.I | re.S) for t in ("nav", "header", "footer", "aside")]
BLOCKS = [p for t in BLOCK_TAGS for p in (re.compile(rf"<{t}\b[^>]*>", re.I), re.compile(rf"</{t}\s*>", re.I))]
ANY_TAG = re.compile(r"<[^>]+>")
BLANKS = re.compile(r"[ \t]{2,}")
BREAKS = re.compile(r"\n{3,}")


def html_reference(html):
    for p in DROP + BOILERPLATE:
        html = p.sub(" ", html)
    for p in BLOCKS:
        html = p.sub("\n", html)
    html = ANY_TAG.sub(" ", html)
    html = BLANKS.sub(" ", html)
    lines = [line.strip() for line in html.replace("\r\n", "\n").split("\n")]
    return BREAKS.sub("\n\n", "\n".join(lines)).strip()


def make_page():
    para = ("<p class=\"x\">Lorem <b>ipsum</b> dolor sit amet, <a href=\"/l\">consectetur</a> adipiscing "
            "elit &amp; more.</p>\n<div><span>cell</span>\t\t<em>text</em></div>\n")
    parts = ["<html><head><style>p { color: red }</style><script>var a = '<p>';</script></head><body>",
             "<header><nav><ul><li>Home</li><li>About</li></ul></nav></header>"]
    for i in range(4000):
        parts.append(para)
        if i % 50 == 0:
            parts.append("<!-- a comment --><aside>side</aside><h2>Section</h2><br/>")
    parts.append("<footer>foot</footer></body></html>")
    return "".join(parts)


def bench_html(exe, tmp):
    html = make_page()
    path = tmp / "page.html"
    path.write_text(html, encoding="utf-8")
    ref_text = html_reference(html)
    ref = best_round(lambda: html_reference(html), 1.0, 3)
    ours = native(exe, "html", path, tmp / "page.txt")
    same = (tmp / "page.txt").read_text(encoding="utf-8") == ref_text
    mb = len(html.encode()) / 1e6
    ratio = ours["mb_per_s"] / (mb / ref)
    print(f"\nhtml_to_text over a {mb:.1f} MB page (best round)")
    print(f"  html_to_text (ours)            {ours['mb_per_s']:8.1f} MB/s")
    print(f"  Python re pipeline [ref]       {mb / ref:8.1f} MB/s")
    print(f"  same text: {same}; {ratio:.1f}x; goal >= 5x: {verdict(ratio >= 5 and same)}")


def main():
    exe = build_dir() / "bench" / "bench_tools"
    if not exe.exists():
        raise SystemExit(f"{exe} missing; build target bench_tools")
    with tempfile.TemporaryDirectory() as d:
        tmp = Path(d)
        bench_sqlite(exe, tmp)
        bench_shell(exe)
        bench_html(exe, tmp)


if __name__ == "__main__":
    main()
