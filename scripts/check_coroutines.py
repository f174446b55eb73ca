#!/usr/bin/env python3
"""Finds the coroutine shapes g++ 12 compiles wrongly, so they never land.

  1. a braced temporary (`Fn{ptr}`, `{a, b}`) inside the operand of co_await:
     its destructor runs twice;
  2. co_await inside any operand of `?:`;
  3. a lambda written inside `co_await <...>blocking(...)`, and a lambda that
     captures by value anywhere in a co_await operand: its captures are
     destroyed twice.

The fix is always the same: build the value in its own statement first and
co_await the named value.

Usage: check_coroutines.py [paths...]   (default: src/ and tests/native/, *.{cpp,hpp,inc})
Exit status 1 when anything is found; each finding is `path:line: text`.
"""

from __future__ import annotations

import re
import sys
from dataclasses import dataclass
from pathlib import Path

EXTENSIONS = (".cpp", ".hpp", ".inc")


@dataclass
class Tok:
    kind: str  # "id", "num", "str", "punct"
    text: str
    line: int


_PUNCTS = sorted(
    [
        "...", "<=>", "<<=", "->*", "::", "->", "++", "--", "<<", "<=", ">=", "==", "!=",
        "&&", "||", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", ".*", "##",
    ],
    key=len,
    reverse=True,
)
_ID = re.compile(r"[A-Za-z_][A-Za-z_0-9]*")
_NUM = re.compile(r"\.?[0-9](?:'?[0-9A-Za-z_.]|[eEpP][+-])*")
_RAW = re.compile(r'(?:u8|u|U|L)?R"([^ ()\\\t\n]{0,16})\(')
_STR_PREFIX = re.compile(r"(?:u8|u|U|L)?(?=[\"'])")


def tokenize(src: str) -> list[Tok]:
    """C++ tokens with comments and literal contents dropped."""
    out: list[Tok] = []
    i, n, line = 0, len(src), 1
    while i < n:
        c = src[i]
        if c == "\n":
            line += 1
            i += 1
            continue
        if c in " \t\r\f\v\\":
            i += 1
            continue
        if src.startswith("//", i):
            j = src.find("\n", i)
            i = n if j < 0 else j
            continue
        if src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            line += src.count("\n", i, j)
            i = j
            continue
        m = _RAW.match(src, i)
        if m:
            end = src.find(")" + m.group(1) + '"', m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append(Tok("str", '""', line))
            line += src.count("\n", i, end)
            i = end
            continue
        m = _STR_PREFIX.match(src, i)
        if m and m.end() < n and (src[m.end()] in "\"'") and (m.end() > i or c in "\"'"):
            quote = src[m.end()]
            j = m.end() + 1
            while j < n and src[j] != quote and src[j] != "\n":
                j += 2 if src[j] == "\\" else 1
            out.append(Tok("str", quote * 2, line))
            i = j + 1
            continue
        m = _ID.match(src, i)
        if m:
            out.append(Tok("id", m.group(0), line))
            i = m.end()
            continue
        m = _NUM.match(src, i)
        if m:
            out.append(Tok("num", m.group(0), line))
            i = m.end()
            continue
        for p in _PUNCTS:
            if src.startswith(p, i):
                out.append(Tok("punct", p, line))
                i += len(p)
                break
        else:
            out.append(Tok("punct", c, line))
            i += 1
    return out


# Keywords after which `[` opens a lambda rather than a subscript.
_EXPR_KEYWORDS = {
    "return", "co_return", "co_await", "co_yield", "throw", "case", "else", "do", "and", "or", "not",
}
_OPEN = {"(": ")", "[": "]", "{": "}"}
_CLOSE = {v: k for k, v in _OPEN.items()}
_ASSIGN = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="}
_LAMBDA_SPECIFIERS = {"mutable", "constexpr", "consteval", "noexcept", "static"}


class Scanner:
    def __init__(self, toks: list[Tok]):
        self.t = toks
        self.match = [-1] * len(toks)
        stack: list[int] = []
        for i, tok in enumerate(toks):
            if tok.kind != "punct":
                continue
            if tok.text in _OPEN:
                stack.append(i)
            elif tok.text in _CLOSE:
                # Tolerate unbalanced text (macros): pop to the nearest opener of this kind.
                for k in range(len(stack) - 1, -1, -1):
                    if toks[stack[k]].text == _CLOSE[tok.text]:
                        self.match[stack[k]] = i
                        self.match[i] = stack[k]
                        del stack[k:]
                        break
        self.lambda_body: dict[int, int] = {}  # '{' of a lambda body -> index of its '['
        self.lambda_at: dict[int, int] = {}  # '[' -> '{' of its body
        for i, tok in enumerate(toks):
            if tok.text == "[" and tok.kind == "punct":
                body = self._lambda_body_after(i)
                if body is not None:
                    self.lambda_at[i] = body
                    self.lambda_body[body] = i

    def text(self, i: int) -> str:
        return self.t[i].text if 0 <= i < len(self.t) else ""

    def is_punct(self, i: int, text: str) -> bool:
        return 0 <= i < len(self.t) and self.t[i].kind == "punct" and self.t[i].text == text

    def _ends_operand(self, i: int) -> bool:
        """Whether token i ends an operand, so a '[' after it subscripts."""
        if i < 0:
            return False
        tok = self.t[i]
        if tok.kind in ("num", "str"):
            return True
        if tok.kind == "id":
            return tok.text not in _EXPR_KEYWORDS
        return tok.text in (")", "]", "}", ">", "++", "--")

    def _lambda_body_after(self, i: int) -> int | None:
        """If the '[' at i opens a lambda, the index of its body's '{'."""
        if self.is_punct(i + 1, "[") or self.is_punct(i - 1, "["):
            return None  # attribute
        if self._ends_operand(i - 1) or self.text(i - 1) in ("delete", "operator"):
            return None
        j = self.match[i]
        if j < 0:
            return None
        j += 1
        if self.is_punct(j, "<"):  # template lambda
            depth = 0
            while j < len(self.t):
                if self.is_punct(j, "<"):
                    depth += 1
                elif self.is_punct(j, ">"):
                    depth -= 1
                    if depth == 0:
                        break
                j += 1
            j += 1
        if self.is_punct(j, "("):
            if self.match[j] < 0:
                return None
            j = self.match[j] + 1
        elif not (self.is_punct(j, "{") or self.text(j) in _LAMBDA_SPECIFIERS or self.is_punct(j, "->")):
            return None
        # Specifiers and a trailing return type, up to the body.
        while j < len(self.t):
            tok = self.t[j]
            if tok.kind == "punct" and tok.text == "{":
                return j
            if tok.kind == "punct" and tok.text in ("(", "["):
                j = self.match[j] + 1 if self.match[j] > 0 else j + 1
                continue
            if tok.kind == "punct" and tok.text in (";", ",", ")", "]", "}", "=", "?", ":"):
                return None
            j += 1
        return None

    def skip_lambda(self, i: int) -> int:
        """Index just past the lambda whose '[' is at i."""
        return self.match[self.lambda_at[i]] + 1

    def _template_args_end(self, i: int) -> int | None:
        """If '<' at i opens template arguments, the index of the closing '>'."""
        depth, j = 0, i
        while j < len(self.t):
            tok = self.t[j]
            if tok.kind == "punct":
                if tok.text == "<":
                    depth += 1
                elif tok.text == ">":
                    depth -= 1
                    if depth == 0:
                        after = self.text(j + 1)
                        return j if after in ("(", "{", "::", ">", ")", ",", ";") else None
                elif tok.text in ("(", "["):
                    if self.match[j] < 0:
                        return None
                    j = self.match[j]
                elif tok.text in (";", "{", "}", ")", "]", "&&", "||", "?", "=", "<<"):
                    return None
            j += 1
        return None

    def operand_end(self, c: int) -> int:
        """End (exclusive) of the operand of the co_await at index c."""
        j = c + 1
        while j < len(self.t) and self.t[j].kind == "punct" and self.t[j].text in ("*", "&", "!", "~", "-", "+", "::"):
            j += 1
        while j < len(self.t):
            tok = self.t[j]
            if tok.kind == "id" and tok.text == "co_await":
                j += 1
                continue
            if tok.kind in ("id", "num", "str"):
                if self._ends_operand(j - 1) and self.t[j - 1].kind in ("id", "num", "str") and j - 1 > c:
                    break  # two names in a row: the operand ended before
                j += 1
                continue
            if tok.text in ("::", ".", "->"):
                j += 1
                continue
            if tok.text == "[" and j in self.lambda_at:
                j = self.skip_lambda(j)
                continue
            if tok.text in _OPEN:
                if self.match[j] < 0:
                    break
                j = self.match[j] + 1
                continue
            if tok.text == "<" and self.t[j - 1].kind == "id":
                end = self._template_args_end(j)
                if end is None:
                    break
                j = end + 1
                continue
            break
        return j

    def findings(self) -> list[tuple[int, str]]:
        found: dict[tuple[int, str], None] = {}
        for c, tok in enumerate(self.t):
            if tok.kind == "id" and tok.text == "co_await":
                end = self.operand_end(c)
                for line, what in self._operand_findings(c, end):
                    found[(line, what)] = None
        for q, tok in enumerate(self.t):
            if tok.kind == "punct" and tok.text == "?":
                line = self._conditional_finding(q)
                if line is not None:
                    found[(line, "co_await inside ?: (evaluate it in its own statement first)")] = None
        return sorted(found)

    def _callee_is_blocking(self, c: int, end: int) -> int | None:
        """If the operand is a call of a function named *blocking, the '(' index."""
        j = c + 1
        while j < end and (self.t[j].kind == "id" or self.t[j].text == "::"):
            j += 1
        if j > c + 1 and self.t[j - 1].kind == "id" and self.t[j - 1].text.endswith("blocking") and self.is_punct(j, "("):
            return j
        return None

    def _captures_by_value(self, i: int) -> bool:
        """Whether the lambda whose '[' is at i captures anything by value."""
        close = self.match[i]
        items: list[list[Tok]] = [[]]
        depth = 0
        for k in range(i + 1, close):
            tok = self.t[k]
            if tok.kind == "punct" and tok.text in _OPEN:
                depth += 1
            elif tok.kind == "punct" and tok.text in _CLOSE:
                depth -= 1
            if depth == 0 and tok.kind == "punct" and tok.text == ",":
                items.append([])
            else:
                items[-1].append(tok)
        for item in items:
            if not item:
                continue
            first = item[0].text
            if first == "&" or first == "this" or (first == "*" and len(item) > 1 and item[1].text == "this"):
                continue
            return True  # `=`, `x`, `x = expr`, `...xs`
        return False

    def _operand_findings(self, c: int, end: int):
        blocking_call = self._callee_is_blocking(c, end)
        j = c + 1
        while j < end:
            tok = self.t[j]
            if tok.kind == "punct" and tok.text == "[" and j in self.lambda_at:
                if blocking_call is not None and j > blocking_call:
                    yield tok.line, "lambda written inside co_await ...blocking(...) (name the closure first)"
                elif self._captures_by_value(j):
                    yield tok.line, "lambda capturing by value inside a co_await operand (name the closure first)"
                j = self.skip_lambda(j)
                continue
            if tok.kind == "punct" and tok.text == "{":
                yield tok.line, "braced temporary inside a co_await operand (build it in its own statement first)"
                j = self.match[j] + 1 if self.match[j] > 0 else j + 1
                continue
            j += 1

    def _skip_operand(self, j: int, enders: tuple) -> tuple[int, str]:
        """From j to the first of `enders` or an unmatched ':' at this depth:
        its index and text ("" at the end of the text or an unbalanced bracket)."""
        pending = 0
        while j < len(self.t):
            tok = self.t[j]
            if tok.kind == "punct":
                if tok.text in _OPEN:
                    if self.match[j] < 0:
                        return j, ""
                    j = self.match[j] + 1
                    continue
                if tok.text == "?":
                    pending += 1
                elif tok.text == ":":
                    if pending == 0:
                        return j, ":"
                    pending -= 1
                elif tok.text in enders:
                    return j, tok.text
            j += 1
        return j, ""

    def _conditional_finding(self, q: int) -> int | None:
        n = len(self.t)
        # The condition: back to the start of the conditional expression.
        i = q - 1
        while i >= 0:
            tok = self.t[i]
            if tok.kind == "punct":
                if tok.text in (")", "]"):
                    if self.match[i] < 0:
                        break
                    i = self.match[i] - 1
                    continue
                if tok.text == "}":
                    o = self.match[i]
                    # A braced temporary `T{...}` belongs to the condition; a block ends it.
                    if o > 0 and (self.t[o - 1].kind == "id" or self.t[o - 1].text == ">") and o not in self.lambda_body:
                        i = o - 1
                        continue
                    break
                if tok.text in ("(", "[", "{", ";", ",", "?", ":") or tok.text in _ASSIGN:
                    break
            elif tok.kind == "id" and tok.text in ("return", "co_return", "co_yield", "throw", "case"):
                break
            i -= 1
        start = i + 1
        # The middle operand ends at its ':' (nested conditionals counted);
        # the last one where an assignment-expression ends.
        j, what = self._skip_operand(q + 1, (";", ")", "]", "}"))
        if what != ":":
            return None
        k, _ = self._skip_operand(j + 1, (";", ",", ")", "]", "}"))
        # Any co_await in [start, k) outside a lambda body.
        m = start
        while m < k:
            tok = self.t[m]
            if tok.kind == "punct" and tok.text == "{" and m in self.lambda_body:
                m = self.match[m] + 1 if self.match[m] > 0 else m + 1
                continue
            if tok.kind == "id" and tok.text == "co_await":
                return tok.line
            m += 1
        return None


def check_text(text: str) -> list[tuple[int, str]]:
    return Scanner(tokenize(text)).findings()


def source_files(root: Path) -> list[Path]:
    return sorted(p for p in root.rglob("*") if p.is_file() and p.suffix in EXTENSIONS)


def main(argv: list[str]) -> int:
    repo = Path(__file__).resolve().parent.parent
    paths = [Path(a) for a in argv] or [repo / "src", repo / "tests" / "native"]
    files: list[Path] = []
    for p in paths:
        files.extend(source_files(p) if p.is_dir() else [p])
    count = 0
    for path in files:
        for line, what in check_text(path.read_text(encoding="utf-8", errors="replace")):
            shown = path.relative_to(repo) if path.is_relative_to(repo) else path
            print(f"{shown}:{line}: {what}")
            count += 1
    if count:
        print(f"{count} coroutine hazard(s) g++ 12 compiles wrongly", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
