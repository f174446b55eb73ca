"""A plain model of the token split: every count is the count of the text
itself, the rest recounted from scratch for every chunk. Shared by the
splitter tests and the fuzzer's differential target."""
import bisect
import math
import unicodedata

import regex


def is_cont(b):
    return (b & 0xC0) == 0x80


# The Alphabetic property, not str.isalpha: it holds marks such as Hebrew
# points too. The regex package comes with tiktoken.
_ALPHABETIC = regex.compile(r"\p{Alphabetic}")


def _alnum(ch):
    return bool(_ALPHABETIC.match(ch)) or unicodedata.category(ch) in ("Nd", "Nl", "No")


def _word_cut(rest, cut):
    offs, o = [], 0
    for ch in rest:
        offs.append(o)
        o += len(ch.encode())
    k = bisect.bisect_left(offs, cut) - 1
    if not _alnum(rest[k]):
        return cut
    for _ in range(33):
        if not _alnum(rest[k]):
            return cut if offs[k] == 0 else offs[k] + len(rest[k].encode())
        if k == 0:
            return cut
        k -= 1
    return cut


def model_token_split(count, text, size, overlap):
    size = max(size, 1)
    overlap = min(overlap, size - 1)
    data, out, pos = text.encode(), [], 0
    while pos < len(data):
        rest = data[pos:]
        rest_s = rest.decode()
        total = count(rest_s)
        cut = len(rest)
        if total > size:
            chars = len(rest_s)
            h = min(max(math.floor(chars / total * size), 1), chars)
            while True:
                cut = len(rest_s[:h].encode())
                m = count(rest_s[:h])
                if m <= size:
                    break
                h = min(h - 1, int(h * (size / m)))
                if h == 0:
                    cut = len(rest_s[0].encode())
                    break
            if 0 < cut < len(rest):
                cut = _word_cut(rest_s, cut)
        out.append(rest[:cut].decode())
        if cut >= len(rest):
            break
        nxt = cut
        if 0 < overlap < cut:
            nxt = cut - overlap
            while nxt < len(rest) and is_cont(rest[nxt]):
                nxt += 1
            if nxt >= len(rest):
                break
        pos += nxt
    return out
