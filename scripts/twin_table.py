"""Writes tests/py/twin_table.py: the waiting methods whose twins the built
module declares. Review the difference before committing: the table is what
the test suite holds the module to."""

import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tests" / "py"), str(ROOT / "tests")]
sys.modules.setdefault("twin_table", type(sys)("twin_table"))
sys.modules["twin_table"].TWINS = []

import test_asyncio  # noqa: E402

rows = sorted(test_asyncio.runtime_twins())
body = "".join(f"    {r!r},\n" for r in rows)
(ROOT / "tests" / "py" / "twin_table.py").write_text(
    '"""Every method and function that waits, by submodule: each has an awaitable twin."""\n\n'
    f"TWINS = [\n{body}]\n")
print(len(rows), "waiting methods")
