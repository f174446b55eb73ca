"""Message, response and document dicts across the boundary (through the
test-only probe module, which calls the same conversions every class uses)."""

import pytest

import quorvane_probe as probe  # the test-only module built beside quorvane


def user(content, **extra):
    return {"role": "user", "content": content, **extra}


def test_string_content_is_one_text_part():
    assert probe.messages_shape([user("hi")]) == [["user", [["text", "hi"]], False, None, 0]]
    assert probe.messages_shape([]) == []
    assert probe.messages_shape([user("")]) == [["user", [["text", ""]], False, None, 0]]
    assert probe.messages_shape([user([])]) == [["user", [], False, None, 0]]


def test_part_dicts():
    parts = [
        {"type": "text", "text": "look"},
        {"type": "image", "image": {"media_type": "image/png", "data": "AAAA"}, "extra": 1},
        {"type": "image_url", "image_url": {"url": "https://x/y.png"}},
    ]
    assert probe.messages_shape([user(parts)])[0][1] == [
        ["text", "look"], ["base64", "image/png", "AAAA"], ["url", "https://x/y.png"],
    ]


@pytest.mark.parametrize(
    "value, expected",
    [(True, True), (False, False), (1, False), ("yes", False), (None, False)],
)
def test_cache_flag_only_for_true(value, expected):
    assert probe.messages_shape([user("x", cache=value)])[0][2] is expected


def test_numpy_bool_cache_flag():
    np = pytest.importorskip("numpy")
    assert probe.messages_shape([user("x", cache=np.bool_(True))])[0][2] is True


@pytest.mark.parametrize(
    "messages, exc, text",
    [
        (["hi"], ValueError, "message must be dict"),
        ([{"content": "x"}], ValueError, "missing 'role'"),
        ([{"role": None, "content": "x"}], TypeError, "'NoneType' object cannot be converted to 'PyString'"),
        ([{"role": "User", "content": "x"}], ValueError, "bad role: User"),
        ([{"role": "user"}], ValueError, "missing 'content'"),
        ([user(None)], ValueError, "'content' must be a string or list of part dicts"),
        ([user(("a",))], ValueError, "'content' must be a string or list of part dicts"),
        ([user(["a"])], ValueError, "each content part must be a dict"),
        ([user([{"text": "a"}])], ValueError, "part missing 'type'"),
        ([user([{"type": "text"}])], ValueError, "text part missing 'text'"),
        ([user([{"type": "image"}])], ValueError, "image part missing 'image'"),
        ([user([{"type": "image", "image": None}])], ValueError, "'image' must be a dict"),
        ([user([{"type": "image", "image": {"url": "u"}}])], ValueError, "image missing 'media_type'"),
        ([user([{"type": "image", "image": {"media_type": "m"}}])], ValueError, "image missing 'data'"),
        ([user([{"type": "image_url", "image_url": "u"}])], ValueError, "'image_url' must be a dict"),
        ([user([{"type": "image_url", "image_url": {}}])], ValueError, "image_url missing 'url'"),
        ([user([{"type": "audio"}])], ValueError, "unknown part type: audio"),
        # The first faulty message is the one reported.
        ([{"role": "x", "content": "a"}, {"content": "b"}], ValueError, "bad role: x"),
    ],
)
def test_message_errors(messages, exc, text):
    with pytest.raises(exc) as info:
        probe.messages_shape(messages)
    assert str(info.value) == text


def test_dict_subclass_overrides_are_not_consulted():
    class Defaulting(dict):
        def __missing__(self, key):
            return "user"

    with pytest.raises(ValueError, match="missing 'role'"):
        probe.messages_shape([Defaulting(content="x")])


class Clearing:
    """Empties the given containers when Python asks for its text."""

    def __init__(self, *targets):
        self.targets = targets

    def __str__(self):
        for t in self.targets:
            t.clear()
        return "x"


def test_lists_changed_by_python_code_while_read():
    # The list and its items may be released mid-conversion: no crash, and
    # the items still in the list are the ones read.
    msgs = [user("a"), user("b")]
    first = dict(msgs[0], cache=Clearing(msgs))
    msgs[0] = first
    del first
    assert probe.messages_shape(msgs) == [["user", [["text", "a"]], False, None, 0]]

    content = [{"type": "text", "text": "a"}]
    msg = {"role": "user", "content": content}
    msg["cache"] = Clearing(msg)
    del content
    assert probe.messages_shape([msg]) == [["user", [["text", "a"]], False, None, 0]]

    calls = [{"id": "1", "name": "f", "arguments": None}, {"id": "2", "name": "g", "arguments": {}}]
    calls[0] = dict(calls[0], arguments=Clearing(calls))
    msgs = [{"role": "assistant", "content": "", "tool_calls": calls}]
    del calls
    out = probe.messages_roundtrip(msgs)
    assert [c["id"] for c in out[0]["tool_calls"]] == ["1"]

    docs = [{"content": "a"}, {"content": "b"}]
    docs[0] = {"content": "a", "metadata": {"k": Clearing(docs)}}
    assert [d["content"] for d in probe.documents_roundtrip(docs)] == ["a"]


class Key(str):
    pass


def spelled(keys):
    """A tool message whose keys are the given strs (in this order)."""
    values = {"role": "tool", "content": "r", "tool_call_id": "c1", "name": "n", "cache": True}
    return {k: values[str(k)] for k in keys}


KEYS = ["role", "content", "tool_call_id", "name", "cache"]
SPELLINGS = [
    ("literal", spelled(KEYS)),
    ("made at run time", spelled(["".join(list(k)) for k in KEYS])),
    ("reversed order", spelled(KEYS[::-1])),
    ("json", __import__("json").loads(__import__("json").dumps(spelled(KEYS)))),
    ("str subclass keys", spelled([Key(k) for k in KEYS])),
    ("a non-str key beside", {**spelled(KEYS), 1: "one", None: 2}),
    ("unknown keys beside", {**spelled(KEYS), "extra": 1, "rol": "x"}),
]


@pytest.mark.parametrize("msg", [s[1] for s in SPELLINGS], ids=[s[0] for s in SPELLINGS])
def test_message_keys_however_made(msg):
    assert probe.messages_shape([msg]) == [["tool", [["text", "r"]], True, "c1", 0]]
    assert probe.messages_roundtrip([msg])[0]["name"] == "n"


def test_keys_read_after_python_code_ran_are_read_again():
    # The cache flag's conversion empties the dict: the keys read after it
    # are gone (and nothing freed is read).
    msg = {"role": "tool", "content": "r", "tool_call_id": "c" * 40, "name": "n" * 40}
    msg["cache"] = Clearing(msg)
    assert probe.messages_shape([msg]) == [["tool", [["text", "r"]], False, None, 0]]
    msg = {"role": "tool", "content": "r", "tool_call_id": "c" * 40, "name": "n" * 40}
    msg["cache"] = Clearing(msg)
    assert "name" not in probe.messages_roundtrip([msg])[0]


class Colliding:
    """A dict key with the hash of `text`, so that looking `text` up in its
    dict compares with it: once armed, the comparison empties the targets."""

    def __init__(self, text, *targets):
        self.text, self.targets, self.armed = text, targets, False

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        if self.armed:
            for t in self.targets:
                t.clear()
        return False


def colliding_part(key, text, *targets):
    c = Colliding(key, *targets)
    part = {c: 0, "type": "text", "text": text}
    c.armed = True
    return part


@pytest.mark.parametrize("key", ["type", "text"])
def test_content_parts_whose_lookup_runs_python_code(key):
    # A part's lookup empties the message and its content list: the parts
    # still in the list are the ones read, and the message's keys are read
    # again (nothing freed is read).
    content = []
    msg = {"role": "tool", "content": content, "tool_call_id": "c" * 40, "name": "n" * 40}
    content += [colliding_part(key, "a", msg, content), {"type": "text", "text": "b"}]
    assert probe.messages_shape([msg]) == [["tool", [["text", "a"]], False, None, 0]]
    content = []
    msg = {"role": "tool", "content": content, "tool_call_id": "c" * 40, "name": "n" * 40}
    content += [colliding_part(key, "a", msg, content), {"type": "text", "text": "b"}]
    assert "name" not in probe.messages_roundtrip([msg])[0]


def test_conversation_with_tool_calls_survives_a_round_trip():
    conversation = [
        {"role": "system", "content": "be brief", "cache": True},
        {"role": "user", "content": [{"type": "text", "text": "a"}, {"type": "image_url", "image_url": {"url": "u"}},
                                     {"type": "text", "text": "b"}]},
        {"role": "assistant", "content": "",
         "tool_calls": [{"id": "c1", "name": "calc", "arguments": {"x": 1}}]},
        {"role": "tool", "content": "2", "tool_call_id": "c1", "name": "calc"},
    ]
    out = probe.messages_roundtrip(conversation)
    assert out == [
        {"role": "system", "content": "be brief", "cache": True},
        {"role": "user", "content": "ab"},
        {"role": "assistant", "content": "", "tool_calls": [{"id": "c1", "name": "calc", "arguments": {"x": 1}}]},
        {"role": "tool", "content": "2", "tool_call_id": "c1", "name": "calc"},
    ]
    assert list(out[3]) == ["role", "content", "tool_call_id", "name"]
    assert probe.messages_roundtrip(out) == out


def test_tool_call_arguments_given_as_json_text():
    msg = {"role": "assistant", "content": "", "tool_calls": [{"id": "1", "name": "f", "arguments": '{"a": [1]}'}]}
    assert probe.messages_roundtrip([msg])[0]["tool_calls"][0]["arguments"] == {"a": [1]}


@pytest.mark.parametrize(
    "finish, name", [(0, "stop"), (1, "length"), (2, "toolcalls"), (3, "contentfilter"), (4, "other")]
)
def test_chat_response_dict(finish, name):
    r = probe.sample_response(finish)
    assert list(r) == ["text", "finish_reason", "usage", "model"]
    assert r["text"] == "ab" and r["finish_reason"] == name and r["model"] == "m"
    assert r["usage"] == {"prompt": 1, "completion": 2, "total": 3, "cache_creation": 0, "cache_read": 5}
    assert list(r["usage"]) == ["prompt", "completion", "total", "cache_creation", "cache_read"]


@pytest.mark.parametrize(
    "messages, expected",
    [
        ([{"role": "Human", "content": "a"}, {"role": "AI", "content": "b"}, {"role": "SYSTEM", "content": "c"}],
         ["user", "assistant", "system"]),
        ([], []),
    ],
)
def test_prompt_messages_roles(messages, expected):
    assert [m["role"] for m in probe.prompt_messages(messages)] == expected


@pytest.mark.parametrize(
    "messages, exc, text",
    [
        ([{"role": "user", "content": "a"}, {"role": "user"}], ValueError, "message dict missing 'content'"),
        ([{}], ValueError, "message dict missing 'role'"),
        ([{"role": 1}], TypeError, "'int' object cannot be converted to 'PyString'"),
        ([{"role": "Bot", "content": "x"}], ValueError,
         "unknown role: 'bot' (expected system / user / assistant / tool)"),
        ([{"role": "user", "content": [{"type": "text", "text": "x"}]}], TypeError,
         "'list' object cannot be converted to 'PyString'"),
        (["x"], ValueError, "each message must be a dict"),
    ],
)
def test_prompt_message_errors(messages, exc, text):
    with pytest.raises(exc) as info:
        probe.prompt_messages(messages)
    assert str(info.value) == text


def test_documents_round_trip():
    out = probe.documents_roundtrip([
        {"content": "only"},
        {"content": "x", "id": "7", "score": 0.5, "metadata": {"page": 3, "final": True, "l": [1, 2], "s": "t"}},
    ])
    assert out[0] == {"content": "only", "metadata": {}}
    assert list(out[1]) == ["content", "id", "metadata"]
    assert out[1]["metadata"] == {"page": "3", "final": "True", "l": "[1, 2]", "s": "t"}


def _made(text):
    return "".join(list(text))  # an equal str that is not the interned one


@pytest.mark.parametrize(
    "doc",
    [
        {"content": "x", "id": "7", "metadata": {"k": "v"}},
        {"metadata": {"k": "v"}, "id": "7", "content": "x"},
        {_made("content"): "x", _made("id"): "7", _made("metadata"): {"k": "v"}},
        {Key("content"): "x", "id": "7", "metadata": {"k": "v"}},
        {"content": "x", 1: "one", "id": "7", (2,): "two", "metadata": {"k": "v"}},
        {"content": "x", "id": "7", "metadata": {"k": "v"}, "other": "ignored", "score": 3},
    ],
    ids=["literal", "reordered", "made-at-run-time", "str-subclass-key", "non-str-keys", "extra-keys"],
)
def test_documents_read_the_same_whatever_form_their_keys_take(doc):
    assert probe.documents_roundtrip([doc]) == [{"content": "x", "id": "7", "metadata": {"k": "v"}}]


@pytest.mark.parametrize("enabled", [True, False])
def test_building_results_leaves_the_collector_as_it_was(enabled):
    import gc

    from quorvane.store import InMemoryStore

    store = InMemoryStore()
    store.put(("a",), "k", {"v": [1, 2]})
    docs = [{"content": str(i), "metadata": {"source": "s", "i": i}} for i in range(3000)]
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        out = probe.documents_roundtrip(docs)
        hits = store.search(("a",))
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
    # Shared key and value strings, yet each document a dict of its own.
    assert out[5]["metadata"] == {"source": "s", "i": "5"}
    out[0]["metadata"]["source"] = "changed"
    assert out[1]["metadata"]["source"] == "s"
    assert hits[0]["value"] == {"v": [1, 2]}


def test_native_documents_to_python():
    (doc,) = probe.native_documents()
    assert list(doc) == ["content", "id", "score", "metadata"]
    assert doc["score"] == 0.10000000149011612
    assert doc["metadata"] == {"n": "7", "o": '{"a":1,"b":[true,null]}', "s": "text"}


@pytest.mark.parametrize(
    "docs, exc, text",
    [
        (["bare"], ValueError, "doc must be dict"),
        ([{}], ValueError, "missing 'content'"),
        ([{"content": 1}], TypeError, "'int' object cannot be converted to 'PyString'"),
        ([{"content": "x", "id": None}], TypeError, "'NoneType' object cannot be converted to 'PyString'"),
        ([{"content": "x", "metadata": None}], ValueError, "metadata must be dict"),
        ([{"content": "x", "metadata": {1: "a"}}], TypeError, "'int' object cannot be converted to 'PyString'"),
    ],
)
def test_document_errors(docs, exc, text):
    with pytest.raises(exc) as info:
        probe.documents_roundtrip(docs)
    assert str(info.value) == text


@pytest.mark.parametrize(
    "keys, expected",
    [
        (["4", "4", None, "5", "4"], 0),
        (["5", "4", "4"], 1),
        ([1, 2, 3], None),
        ([], None),
        ([RuntimeError, RuntimeError], None),
        # Ties: the first sample of either key; this build picks the key seen first.
        (["a", "b", "b", "a"], 0),
    ],
)
def test_voter_picks_first_sample_of_the_most_frequent_key(keys, expected):
    seen = []

    def voter(sample):
        seen.append(sample)
        k = keys[len(seen) - 1]
        if k is RuntimeError:
            raise RuntimeError("voter failed")
        return k

    assert probe.vote(voter, [f"s{i}" for i in range(len(keys))]) == expected
    if seen:
        assert list(seen[0]) == ["text", "model", "usage"]
        assert seen[0]["usage"] == {"prompt": 1, "completion": 2, "total": 3}


def test_signature_items():
    import inspect

    def f(a, b=1, *args, c, **kw):
        pass

    assert probe.signature_names(inspect.signature(f).parameters.items()) == ["a", "b", "args", "c", "kw"]
    assert probe.signature_names([]) == []
    with pytest.raises(TypeError, match="^bad signature item$"):
        probe.signature_names([["a", 1]])
    with pytest.raises(IndexError):
        probe.signature_names([("a",)])
    with pytest.raises(TypeError, match="'int' object cannot be converted"):
        probe.signature_names([(1, 2)])


def decoded_or_error(decode, data):
    # Faulty text never reaches the module's str making from its own code,
    # so only that it fails is compared.
    try:
        return ("ok", decode(data))
    except BaseException as e:  # the module's fault is no Exception
        assert type(e).__name__ in ("UnicodeDecodeError", "InternalFault"), e
        return ("error",)


TEXT_PIECES = [b"a", "\u00e9".encode(), "\u00ff".encode(), "\u0100".encode(), "\u20ac".encode(),
               "\U0001f600".encode(), b"\xc3", b"\xc3(", b"\xc0\x80", b"\xed\xa0\x80", b"\x80", b"\xff", b"\x00"]


@pytest.mark.parametrize("piece", TEXT_PIECES, ids=[p.hex() for p in TEXT_PIECES])
@pytest.mark.parametrize("size", [0, 255, 256, 300, 4096])
@pytest.mark.parametrize("where", ["start", "middle", "end"])
def test_texts_become_the_strs_the_decoder_makes(piece, size, where):
    # Long texts of ASCII and Latin-1 letters are narrowed natively; every
    # other text, and every faulty one, is the decoder's.
    at = {"start": 0, "middle": size // 2, "end": size}[where]
    data = b"x" * at + piece + "\u00e9".encode() * ((size - at) // 2) + b"y" * ((size - at) % 2)
    got = decoded_or_error(probe.text_of_bytes, data)
    assert got == decoded_or_error(lambda b: b.decode("utf-8"), data)
    if got[0] == "ok":
        assert type(got[1]) is str


def test_texts_fuzzed_against_the_decoder():
    import random
    rng = random.Random(7)
    alphabet = [b"a", b" ", "\u00e9".encode(), "\u00c3".encode(), b"\xc3", b"\xc2", b"\x80", b"\xbf", "\u0101".encode()]
    for _ in range(3000):
        data = b"".join(rng.choice(alphabet) for _ in range(rng.randint(200, 600)))
        assert decoded_or_error(probe.text_of_bytes, data) == decoded_or_error(lambda b: b.decode("utf-8"), data)
