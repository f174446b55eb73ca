import random

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import oracle_tiktoken
from quorvane import tokenizers as tk

# One model name per encoding.
MODEL_OF = {
    "o200k_base": "gpt-4o",
    "cl100k_base": "gpt-4",
    "p50k_base": "text-davinci-003",
    "p50k_edit": "text-davinci-edit-001",
    "r50k_base": "davinci",
}

CORPUS = [
    "",
    "The quick brown fox jumps over the lazy dog.",
    "Größere Straßen führen über die Brücke; naïve café façade.",
    "Съешь же ещё этих мягких французских булок, да выпей чаю.",
    "日本語のテキストと漢字、カタカナ。中文句子也在这里。",
    "한국어 문장도 있습니다. العربية هنا أيضا. עברית גם כן. हिन्दी वाक्य।",
    "def f(x):\n    return {'a': [1, 2, 3]}  # comment\n\tif x != None: pass\n",
    "1234567890 3.14159 000001 12,345,678 2024-12-17T04:25:00Z",
    "spaces      then\t\t\ttabs   \n\n\n   trailing   ",
    "line one\r\nline two\r\n\r\nline four\r",
    "I'm you're he'LL THEY'VE we'D it'S DON'T Can'T shouldn't've",
    "emoji 👍🏽 👨‍👩‍👧‍👦 🇩🇪 ✨🔥 and ZWJ",
    "special <|endoftext|> inside <|fim_prefix|>a<|fim_middle|>b<|fim_suffix|> and <|endofprompt|>.",
    "a" * 3000,
    " " * 2000 + "x",
    "\n" * 500,
    "ab" * 1500,
    "URL https://example.com/path/to?q=1&r=two#frag and e-mail a.b@c.de",
    "Mixed CASE wordsWithCamelCase and ALLCAPSWORD followed by lower",
    "tab\tand\u00a0nbsp and\u2003em space and \u3000 ideographic",
    "\u0085next line \u2028 line sep \u2029 para sep \x0b vt \x0c ff",
    "combining e\u0301 a\u0308 o\u0302 and Hangul jamo \u1100\u1161",
]


@pytest.fixture(scope="module")
def oracle():
    oracle_tiktoken.prepare_cache()
    return oracle_tiktoken.encodings()


def reference(enc, text):
    return len(enc.encode(text, allowed_special="all"))


@pytest.mark.parametrize("encoding", list(MODEL_OF))
def test_counts_equal_tiktoken_on_corpus(oracle, encoding):
    model = MODEL_OF[encoding]
    for text in CORPUS + ["\n".join(CORPUS)]:
        assert tk.count_tokens(model, text) == reference(oracle[encoding], text), (encoding, text[:60])


@pytest.mark.parametrize("encoding", list(MODEL_OF))
def test_counts_equal_tiktoken_on_generated_text(oracle, encoding):
    enc = oracle[encoding]
    model = MODEL_OF[encoding]
    # Letters assigned after Unicode 14 (the tables of the regex library and
    # of this Python) classify differently in tiktoken's newer tables.
    assigned = st.characters(codec="utf-8", exclude_categories=["Cs", "Cn"])
    pieces = st.one_of(
        st.text(alphabet=assigned, max_size=40),
        st.sampled_from([" ", "  ", "\r\n", "\n\n", "'s", "'LL", "<|endoftext|>", "123456", "é", "👍", "\t", "—"]),
        st.text(alphabet=st.characters(codec="utf-8", categories=["L", "M", "N", "P", "S", "Z"]), max_size=30),
    )

    @settings(max_examples=150, deadline=None, suppress_health_check=list(HealthCheck), database=None)
    @given(st.lists(pieces, max_size=8).map("".join))
    def check(text):
        assert tk.count_tokens(model, text) == reference(enc, text)

    check()


# Pieces long enough to merge block by block, whose blocks and junctions
# repeat (blanks and slashes merge to long tokens) or change bytes at the
# same length.
LONG_RUNS = [
    " " * 39999 + "\t",
    "/" * 39999 + "\n",
    " " * 20000 + "\t" + " " * 20001 + "x",
    "a" * 20000 + "b" * 20000,
    "=/" * 20000,
    "\t" * 30000 + " " * 30000,
    "!" * 17000 + "?" * 17000 + "\r\n",
]


@pytest.mark.parametrize("encoding", list(MODEL_OF))
@pytest.mark.parametrize("text", LONG_RUNS, ids=range(len(LONG_RUNS)))
def test_counts_equal_tiktoken_on_long_runs(oracle, encoding, text):
    assert tk.count_tokens(MODEL_OF[encoding], text) == reference(oracle[encoding], text)


CJK_PROSE = (
    "東京は日本の首都であり、世界最大級の都市圏を形成している。人工知能の研究は急速に進んでおり、"
    "北京是中华人民共和国的首都，也是全国的政治、文化和国际交往中心。彩票中心的东京分店。"
    "서울은 대한민국의 수도이며 한강을 중심으로 발달한 대도시이다. 한국어 자연어 처리에서는 형태소 분석이 중요하다."
    "吾輩は猫である。名前はまだ無い。カタカナのテキスト、ひらがな。Жизнь прекрасна, ça va très bien."
)


def random_texts(seed: int, count: int) -> list:
    """Stretches of CJK and mixed prose cut at random characters, runs of
    random CJK, Hangul and kana, and valid characters left from random bytes
    (lead and continuation bytes drawn as often as ASCII)."""
    import unicodedata

    rng = random.Random(seed)
    ranges = [(0x4E00, 0x9FFF), (0xAC00, 0xD7A3), (0x3040, 0x30FF), (0x0400, 0x04FF), (0x00C0, 0x024F),
              (0x0300, 0x036F), (0x1F300, 0x1F6FF), (0x20, 0x7E)]
    pool = [bytes([b]) for b in list(range(0x20, 0x7F)) + list(range(0x80, 0xC0)) + list(range(0xC2, 0xF5))]
    texts = []
    for i in range(count):
        kind = i % 3
        if kind == 0:
            a = rng.randrange(len(CJK_PROSE))
            texts.append(CJK_PROSE[a:a + rng.randrange(1, 80)])
        elif kind == 1:
            chars = []
            for _ in range(rng.randrange(1, 60)):
                lo, hi = ranges[rng.randrange(3) if rng.random() < 0.7 else rng.randrange(len(ranges))]
                # A blank before a CJK or Hangul letter starts keys that cut it (b" \xec").
                chars.append((" " if rng.random() < 0.2 else "") + chr(rng.randint(lo, hi)))
            texts.append("".join(chars))
        else:
            raw = b"".join(rng.choice(pool) for _ in range(rng.randrange(1, 200)))
            texts.append(raw.decode("utf-8", "ignore"))
    # Characters unassigned in this Python's tables may classify differently in tiktoken's.
    return ["".join(c for c in t if unicodedata.category(c) not in ("Cn", "Cs", "Co")) for t in texts]


@pytest.mark.parametrize("encoding", ["o200k_base", "cl100k_base"])
def test_counts_equal_tiktoken_on_cjk_mixed_and_random_bytes(oracle, encoding):
    enc = oracle[encoding]
    model = MODEL_OF[encoding]
    texts = random_texts(11, 2400)
    for text in texts:
        assert tk.count_tokens(model, text) == reference(enc, text), text
    joined = "".join(texts)
    assert tk.count_tokens(model, joined) == reference(enc, joined)


def test_every_model_name_picks_its_encoding(oracle):
    probe = "<|fim_prefix|>    indented\n\t\tx = 12345 日本語 ok <|endofprompt|> 'LL"
    by_encoding = {name: reference(enc, probe) for name, enc in oracle.items()}
    estimate = -(-len(probe.encode()) // 4)
    assert len(set(by_encoding.values()) | {estimate}) == 6, "probe must tell all encodings apart"
    table = {
        "o200k_base": ["chatgpt-4o-latest", "gpt-4o", "o1-mini", "o1-preview-2024", "chatgpt-4o-x", "gpt-4o-mini"],
        "cl100k_base": [
            "gpt-4", "gpt-3.5-turbo", "gpt-3.5", "gpt-35-turbo", "davinci-002", "babbage-002",
            "text-embedding-ada-002", "text-embedding-3-small", "text-embedding-3-large",
            "gpt-4-turbo", "gpt-4-0613", "gpt-3.5-turbo-16k", "gpt-35-turbo-0301",
            "ft:gpt-4o-mini:org", "ft:gpt-4:org", "ft:gpt-3.5-turbo:x", "ft:davinci-002:y", "ft:babbage-002:z",
        ],
        "p50k_base": [
            "text-davinci-003", "text-davinci-002", "code-davinci-002", "code-davinci-001",
            "code-cushman-002", "code-cushman-001", "davinci-codex", "cushman-codex",
        ],
        "p50k_edit": ["text-davinci-edit-001", "code-davinci-edit-001"],
        "r50k_base": [
            "text-davinci-001", "text-curie-001", "text-babbage-001", "text-ada-001", "davinci", "curie",
            "babbage", "ada", "text-similarity-davinci-001", "text-similarity-curie-001",
            "text-similarity-babbage-001", "text-similarity-ada-001", "text-search-davinci-doc-001",
            "text-search-curie-doc-001", "text-search-babbage-doc-001", "text-search-ada-doc-001",
            "code-search-babbage-code-001", "code-search-ada-code-001", "gpt2", "gpt-2",
        ],
        None: ["o1", "gpt-4.1", "gpt-4.1-mini", "GPT-4O", "gpt-4o ", "claude-3", "", "gpt-5", "text-davinci-004"],
    }
    for encoding, names in table.items():
        want = by_encoding[encoding] if encoding else estimate
        for name in names:
            assert tk.count_tokens(name, probe) == want, (name, encoding)


@pytest.mark.parametrize(
    "text,count", [("", 0), ("a", 1), ("abcd", 1), ("abcde", 2), ("éüö", 2), ("日本", 2), ("abcdefgh", 2)]
)
def test_length_estimate_for_unknown_models(text, count):
    assert tk.count_tokens("my-local-model", text) == count


def test_message_counts(oracle):
    assert tk.count_message_tokens("anything", []) == 2
    assert tk.count_message_tokens("anything", [{"role": "user", "content": ""}]) == 6
    msgs = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "hello world", "name": "x"}]
    enc = oracle["o200k_base"]
    assert tk.count_message_tokens("gpt-4o", msgs) == 2 + sum(4 + reference(enc, m["content"]) for m in msgs)


def plain(*pairs):
    return [{"role": r, "content": c} for r, c in pairs]


# Unknown model: each message costs ceil(len / 4) + 4, the list 2 more.
@pytest.mark.parametrize(
    "messages,budget,want",
    [
        # fits: untouched, system where it stood
        (plain(("user", "aaaa"), ("system", "s"), ("user", "b")), 100, [0, 1, 2]),
        # budget 0: every system message first, then the newest anyway
        (plain(("system", "s"), ("user", "1"), ("user", "2"), ("user", "3")), 0, [0, 3]),
        (plain(("user", "u"), ("system", "s"), ("user", "x"), ("user", "y")), 0, [1, 3]),
        # 2 + 5 (system) + 5 + 5 = 17: two newest fit, the third does not
        (plain(("system", "s"), ("user", "1"), ("assistant", "2"), ("user", "3")), 17, [0, 2, 3]),
        # the second-newest does not fit; the older short one is not tried
        (plain(("user", "x"), ("assistant", "y" * 40), ("user", "z")), 20, [2]),
        # system messages only, over budget: all of them
        (plain(("system", "a" * 40), ("system", "b" * 40)), 3, [0, 1]),
    ],
)
def test_trim_table(messages, budget, want):
    out = tk.trim_messages("unknown", messages, budget)
    assert out == [{"role": messages[i]["role"], "content": messages[i]["content"]} for i in want]
    assert all(list(d) == ["role", "content"] for d in out)


def test_trim_output_is_new_dicts_without_extra_keys():
    messages = [{"role": "user", "content": "hi", "name": "n", "cache": True}]
    out = tk.trim_messages("gpt-4o", messages, 1000)
    assert out == [{"role": "user", "content": "hi"}] and out[0] is not messages[0]
    assert messages[0]["name"] == "n"


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (lambda: tk.count_tokens("gpt-4o", 5), TypeError, "text"),
        (lambda: tk.count_tokens(None, "x"), TypeError, "model"),
        (lambda: tk.count_message_tokens("m", ({"role": "user", "content": "x"},)), TypeError, "messages"),
        (lambda: tk.count_message_tokens("m", ["hi"]), ValueError, "message must be dict"),
        (lambda: tk.count_message_tokens("m", [{"content": "x"}]), ValueError, "missing 'role'"),
        (lambda: tk.count_message_tokens("m", [{"role": "user"}]), ValueError, "missing 'content'"),
        (lambda: tk.count_message_tokens("m", [{"role": "User", "content": "x"}]), ValueError, "bad role: User"),
        (lambda: tk.count_message_tokens("m", [{"role": "human", "content": "x"}]), ValueError, "bad role: human"),
        (lambda: tk.count_message_tokens("m", [{"role": "user", "content": ["x"]}]), TypeError, ""),
        (lambda: tk.count_message_tokens("m", [{"role": 1, "content": "x"}]), TypeError, ""),
        (lambda: tk.trim_messages("m", [], 2.5), TypeError, "max_tokens"),
        (lambda: tk.trim_messages("m", [], -1), OverflowError, ""),
        (lambda: tk.trim_messages("m", ["x"], -1), OverflowError, ""),
    ],
)
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value)
