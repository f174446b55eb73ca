"""The stored keys of llm_cache, written independently here (messages text M,
parameters text P, the blake3 package as the digest) and compared with the
keys SqliteCache stored after with_cache calls."""
import json
import sqlite3
import struct

import blake3
import numpy as np
import pytest

from fakes import openai_fake as F
from fakes.fake_http import FakeServer
from quorvane import cache as C
from quorvane import providers as P

ESC = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}


def s(text):
    return '"' + "".join(ESC.get(c, f"\\u{ord(c):04x}" if ord(c) < 0x20 else c) for c in text) + '"'


def float_form(x, bits):
    if x == 0:
        return "-0.0" if str(x).startswith("-") else "0.0"
    if bits == 32:
        # The shortest digits that read back as the same f32.
        f = np.float32(x)
        digits = np.format_float_scientific(f, unique=True, trim="-")
    else:
        digits = np.format_float_scientific(np.float64(x), unique=True, trim="-")
    mant, exp = digits.split("e")
    e = int(exp)
    lo, hi = (-6, 12) if bits == 32 else (-5, 15)
    neg = mant.startswith("-")
    mant = mant.lstrip("-")
    ds = mant.replace(".", "")
    if lo <= e <= hi:
        if e >= 0:
            whole = ds[: e + 1].ljust(e + 1, "0")
            frac = ds[e + 1:] or "0"
        else:
            whole, frac = "0", "0" * (-e - 1) + ds
        out = whole + "." + frac
    else:
        out = ds[0] + ("." + ds[1:] if len(ds) > 1 else "") + "e" + ("+" if e >= 0 else "-") + str(abs(e))
    return ("-" if neg else "") + out


def value(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return float_form(v, 64)
    if isinstance(v, str):
        return s(v)
    if isinstance(v, list):
        return "[" + ",".join(value(x) for x in v) + "]"
    items = sorted(v.items(), key=lambda kv: kv[0].encode())
    return "{" + ",".join(s(k) + ":" + value(x) for k, x in items) + "}"


def part(p):
    if isinstance(p, str):
        return '{"type":"text","text":' + s(p) + "}"
    if p["type"] == "text":
        return '{"type":"text","text":' + s(p["text"]) + "}"
    if p["type"] == "image_url":
        return '{"type":"image","source":{"kind":"url","url":' + s(p["image_url"]["url"]) + "}}"
    img = p["image"]
    return ('{"type":"image","source":{"kind":"base64","media_type":' + s(img["media_type"]) + ',"data":'
            + s(img["data"]) + "}}")


def message(m):
    content = m["content"]
    parts = [part(content)] if isinstance(content, str) else [part(p) for p in content]
    out = '{"role":' + s(m["role"]) + ',"content":[' + ",".join(parts) + "]"
    if m.get("tool_calls"):
        out += ',"tool_calls":[' + ",".join(
            '{"id":' + s(c["id"]) + ',"name":' + s(c["name"]) + ',"arguments":' + value(c["arguments"]) + "}"
            for c in m["tool_calls"]) + "]"
    if m.get("tool_call_id") is not None:
        out += ',"tool_call_id":' + s(m["tool_call_id"])
    if m.get("name") is not None:
        out += ',"name":' + s(m["name"])
    if m.get("cache") is True:
        out += ',"cache":true'
    return out + "}"


def params(temperature=None, max_tokens=None, response_format=None):
    t = "null" if temperature is None else float_form(float(np.float32(temperature)), 32)
    return ('{"temperature":' + t + ',"top_p":null,"max_tokens":' + ("null" if max_tokens is None else str(max_tokens))
            + ',"stop":null,"seed":null,"tools":[],"response_format":'
            + ("null" if response_format is None else value(response_format)) + ',"tool_choice":null}')


def oracle(model, msgs, **opts):
    m = ("[" + ",".join(message(x) for x in msgs) + "]").encode()
    p = params(**opts).encode()
    data = b"quorvane-cache-v1\0" + model.encode() + b"\0" + struct.pack("<Q", len(m)) + m + struct.pack("<Q", len(p)) + p
    return blake3.blake3(data).hexdigest()


HI = [{"role": "user", "content": "hi"}]
CASES = [
    ("no options", "gpt-a", HI, {}),
    ("temperature 0.7", "gpt-a", HI, {"temperature": 0.7}),
    ("temperature 1", "gpt-a", HI, {"temperature": 1}),
    ("temperature 0", "gpt-a", HI, {"temperature": 0.0}),
    ("temperature 1e-7", "gpt-a", HI, {"temperature": 1e-7}),
    ("temperature 1.5e13", "gpt-a", HI, {"temperature": 1.5e13}),
    ("max_tokens", "gpt-a", HI, {"max_tokens": 4096}),
    ("response format, unsorted and small/large floats", "gpt-a", HI,
     {"response_format": {"type": "json_schema", "b": [1e16, 1e-5, 1e-6, 2.5, -0.0, 7], "a": {"z": None, "y": True}}}),
    ("cache flag", "gpt-a", [{"role": "user", "content": "hi", "cache": True}], {}),
    ("empty name", "gpt-a", [{"role": "user", "content": "hi", "name": ""}], {}),
    ("tool call and its result", "gpt-a", [
        {"role": "user", "content": "add"},
        {"role": "assistant", "content": "", "tool_calls": [{"id": "c1", "name": "add", "arguments": {"b": 1, "a": 2}}]},
        {"role": "tool", "content": "3", "tool_call_id": "c1"}], {}),
    ("images", "gpt-a", [{"role": "user", "content": [
        {"type": "text", "text": "see"}, {"type": "image_url", "image_url": {"url": "https://x/y.png"}},
        {"type": "image", "image": {"media_type": "image/png", "data": "iVBORw0K"}}]}], {}),
    ("control and non-ASCII text", "gpt-a",
     [{"role": "system", "content": "tab\tnl\ncr\rbs\\q\"\x01\x1f\x7f/ é ✓ 😀"}, {"role": "user", "content": "\b\f"}], {}),
    ("another model id", "gpt-b", HI, {}),
]


@pytest.mark.parametrize("label, model, msgs, opts", CASES, ids=[c[0] for c in CASES])
def test_stored_keys_match_an_independent_writer(tmp_path, label, model, msgs, opts):
    path = str(tmp_path / "k.db")
    with FakeServer() as srv:
        srv.route("POST", "/v1/chat/completions", **F.chat_completion(content="ok"))
        llm = P.OpenAIChat("sk", model, base_url=srv.url("/v1"))
        llm.with_cache(C.SqliteCache(path))
        llm.invoke(msgs, **opts)
    with sqlite3.connect(path) as db:
        [(key,)] = db.execute("SELECT key FROM llm_cache").fetchall()
    assert key == oracle(model, msgs, **opts)


def test_the_writer_itself_on_the_published_examples():
    assert message(HI[0]) == '{"role":"user","content":[{"type":"text","text":"hi"}]}'
    assert len(params()) == 128
    assert [float_form(float(np.float32(x)), 32) for x in (0.7, 1, 0, 1e-7, 1.5e13, 1e-6, 1e12, 1e13)] == [
        "0.7", "1.0", "0.0", "1e-7", "1.5e+13", "0.000001", "1000000000000.0", "1e+13"]
    assert [float_form(x, 64) for x in (1e16, 1e15, 1e-5, 1e-6, 12.5)] == [
        "1e+16", "1000000000000000.0", "0.00001", "1e-6", "12.5"]


# Content sizes across the digest's block (64) and chunk (1024) edges and up
# to 100,000 bytes, where the chunk tree is several levels deep.
SIZES = [0, 1, 63, 64, 65, 700, 1023, 1024, 1025, 2047, 2048, 2049, 3072, 4097, 8191, 16385, 31744, 65535,
         65536, 65537, 99999, 100000]


def stored_and_wanted_keys(path, contents):
    """The keys a cached model stores for one user message per content, and the oracle's."""
    with FakeServer() as srv:
        srv.route("POST", "/v1/chat/completions", **F.chat_completion(content="ok"))
        llm = P.OpenAIChat("sk", "gpt-a", base_url=srv.url("/v1"))
        llm.with_cache(C.SqliteCache(path))
        wanted = set()
        for content in contents:
            msgs = [{"role": "user", "content": content}]
            llm.invoke(msgs)
            wanted.add(oracle("gpt-a", msgs))
    with sqlite3.connect(path) as db:
        stored = {key for (key,) in db.execute("SELECT key FROM llm_cache")}
    return stored, wanted


def test_keys_of_long_messages_match_the_blake3_package(tmp_path):
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    contents = [(letters * (n // len(letters) + 1))[:n] for n in SIZES]
    stored, wanted = stored_and_wanted_keys(str(tmp_path / "long.db"), contents)
    assert stored == wanted and len(stored) == len(SIZES)


def test_keys_of_texts_with_escapes_at_every_offset_match(tmp_path):
    # A character that needs an escape at each offset of a clean run, and
    # random mixes: the writer skips clean runs in blocks of 16 and 8 bytes.
    import random
    rng = random.Random(38)
    special = ['"', "\\", "\x00", "\x01", "\n", "\x1f", "\x7f", "é", "✓", "😀", " "]
    texts = [("x" * at) + c + ("y" * rng.randint(0, 40)) for at in range(0, 40) for c in ('"', "\\", "\x1f")]
    texts += ["".join(rng.choice(special + ["a"] * 8) for _ in range(rng.randint(0, 70))) for _ in range(60)]
    stored, wanted = stored_and_wanted_keys(str(tmp_path / "esc.db"), texts)
    assert stored == wanted
