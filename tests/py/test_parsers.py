"""quorvane.parsers: the output parsers, format instructions and repair."""

import json
import random

import pytest
from hypothesis import given, settings, strategies as st

from quorvane import parsers as p


# ---------------------------------------------------------------------------
# Submodule surface

def test_functions_in_order_with_text_signatures():
    assert p.__all__[:7] == ["parse_xml_tags", "parse_nested_xml", "parse_comma_list",
                             "parse_numbered_list", "parse_markdown_list", "parse_boolean",
                             "parse_react_step"]
    assert p.parse_xml_tags.__text_signature__ == "(text, tags)"
    assert p.parse_react_step.__doc__.startswith("One ReAct reply")
    with pytest.raises(TypeError):
        p.comma_list_format_instructions(1)


@pytest.mark.parametrize("call, name", [
    (lambda: p.parse_boolean(b"yes"), "text"),
    (lambda: p.parse_xml_tags("x", "answer"), "tags"),
    (lambda: p.parse_xml_tags("x", ["a", 1]), "tags"),
    (lambda: p.xml_format_instructions(5), "tags"),
    (lambda: p.react_format_instructions("a: b"), "tools"),
])
def test_argument_errors_name_the_argument(call, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        call()


def test_sequences_of_str_are_accepted():
    assert p.react_format_instructions(("a: b",)) == p.react_format_instructions(["a: b"])
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        p.xml_format_instructions("ab")


@pytest.mark.parametrize("fn, length", [
    (p.boolean_format_instructions, 70),
    (p.comma_list_format_instructions, 171),
    (p.markdown_list_format_instructions, 141),
    (p.numbered_list_format_instructions, 150),
])
def test_fixed_instruction_lengths(fn, length):
    text = fn()
    assert len(text.encode()) == length and not text.endswith("\n")


# ---------------------------------------------------------------------------
# ReAct

REACT_OK = [
    ("Thought: I need the weather.\nAction: get_weather\nAction Input: {\"city\": \"Paris\"}",
     {"kind": "action", "thought": "I need the weather.", "tool": "get_weather", "input": {"city": "Paris"}}),
    ("Action: search\nAction Input: Paris",
     {"kind": "action", "thought": None, "tool": "search", "input": "Paris"}),
    ("Action: t\nAction Input: [1, 2.5, null]",
     {"kind": "action", "thought": None, "tool": "t", "input": [1, 2.5, None]}),
    ("Thought: x\nAction: t\nAction Input: 1\nFinal Answer: 4",
     {"kind": "final", "thought": "x", "answer": "4"}),
]


@pytest.mark.parametrize("text, expected", REACT_OK)
def test_react_step_dicts(text, expected):
    got = p.parse_react_step(text)
    assert got == expected and list(got) == list(expected)


@pytest.mark.parametrize("text, message", [
    ("Action Input: {}", "parse error: ReAct parse: found `Action Input:` but no `Action:`"),
    ("", "parse error: ReAct parse: no `Action:`+`Action Input:` pair and no `Final Answer:` in "),
    ("é" * 60, "parse error: ReAct parse: no `Action:`+`Action Input:` pair and no `Final Answer:` in "
     + "é" * 50 + "..."),
])
def test_react_failures_are_value_errors(text, message):
    with pytest.raises(ValueError) as e:
        p.parse_react_step(text)
    assert str(e.value) == message


def test_react_format_instructions():
    none = p.react_format_instructions([])
    assert none.startswith("You have access to the following tools:\n(no tools available — you must")
    two = p.react_format_instructions(["a: b", "c: d"])
    assert "\n- a: b\n- c: d\n\nUse the following format to reason:" in two
    assert len(two.encode()) == len("You have access to the following tools:\n- a: b\n- c: d") + 481


# ---------------------------------------------------------------------------
# Lists and booleans

@pytest.mark.parametrize("text, expected", [
    ("Here you go: apple, banana, cherry.", ["apple", "banana", "cherry"]),
    # A point inside the last item is no sentence end.
    ("flour, 3.5 kg", ["flour", "3.5 kg"]),
    ("a, b, 3.5 kg. Enjoy your meal!", ["a", "b", "3.5 kg"]),
    ("a, b, c? More text", ["a", "b", "c"]),
    ("a, b?", ["a", "b"]),
    ("just one thing!!.", ["just one thing"]),
    ("is it this?", ["is it this?"]),
    ("Note: one", ["Note: one"]),
    ("x, y\nfirst, second, third\nlast", ["first", "second", "third"]),
    ("item\n\n", []),
    ("a,, b, '', \"c\"", ["a", "b", "c"]),
    ("\"a', b", ["\"a'", "b"]),
    ("", []),
])
def test_comma_list(text, expected):
    assert p.parse_comma_list(text) == expected


@pytest.mark.parametrize("text, expected", [
    ("- a\n  * b\n\t+ c\n• d", ["a", "b", "c", "d"]),
    ("-\tno\n- \n-x\n- ''\n- keep.", ["", "keep."]),
    ("text\r\n- crlf\r\n", ["crlf"]),
])
def test_markdown_list(text, expected):
    assert p.parse_markdown_list(text) == expected


@pytest.mark.parametrize("text, expected", [
    ("1. a\n2) b\n3: c\n4 - d\n5 – e", ["a", "b", "c", "d", "e"]),
    ("1- no\n1 no\n7\n12.5\n 9. \"q\"", ["5", "q"]),
    ("3. x\n1. y", ["x", "y"]),
])
def test_numbered_list(text, expected):
    assert p.parse_numbered_list(text) == expected


@pytest.mark.parametrize("text, expected", [
    ("Yes, of course", True), ("no way", False), ("yes and no", True), ("NOT correct", True),
    ("0", False), ("TRUE", True), ("the answer is n", False),
    # Contractions never vote: "don't" is one token, not "don" + "t".
    ("I don't know, but yes", True), ("It isn’t so: false", False), ("won't, no", False),
])
def test_boolean(text, expected):
    assert p.parse_boolean(text) is expected


@pytest.mark.parametrize("text, shown", [
    ("", '""'), ("10", '"10"'), ("yes_sir", '"yes_sir"'), ("I don't know", '"I don\'t know"'),
    ('a "b"\\\n\t\r\x00\x07', '"a \\"b\\"\\\\\\n\\t\\r\\0\\u{7}"'),
])
def test_boolean_failure_quotes_the_text(text, shown):
    with pytest.raises(ValueError) as e:
        p.parse_boolean(text)
    assert str(e.value) == "parse error: parse_boolean: no yes/no token found in " + shown


# ---------------------------------------------------------------------------
# XML

def test_xml_tags():
    assert p.parse_xml_tags("<Answer> 42 </ANSWER>", ["answer"]) == {"answer": "42"}
    assert p.parse_xml_tags("<answer>open", ["answer"]) == {}
    assert p.parse_xml_tags('<a x="1">v</a>', ["a"]) == {}
    assert p.parse_xml_tags("<a>Tom &amp; Jerry</a><b>x</b>", ["a", "b", "c", "a"]) == {"a": "Tom & Jerry", "b": "x"}
    assert p.parse_xml_tags("<a>1<a>2</a>3</a>", ["a"]) == {"a": "1<a>2"}
    assert p.parse_xml_tags("<a>x</a>", []) == {}


@pytest.mark.parametrize("text, expected", [
    ("&#x41;&#66;&amp;", "AB&"),
    ("&#xD800;&#x110000;&AMP;", "&#xD800;&#x110000;&AMP;"),
    ("&lt;&gt;&quot;&apos;", "<>\"'"),
    ("a && b &lt; c", "a && b &lt; c"),
    ("&#+65;&#x+41;&#;&#x;&#+;&#4294967296;", "AA&#;&#x;&#+;&#4294967296;"),
    ("&#0;", "\x00"),
    ("& no end", "& no end"),
    ("&verylongname;", "&verylongname;"),
])
def test_entity_table(text, expected):
    assert p.parse_nested_xml(f"<v>{text}</v>") == {"v": expected}


@pytest.mark.parametrize("text, expected", [
    ("<root><item>a</item><item>b</item><name>foo</name></root>",
     {"root": {"item": ["a", "b"], "name": "foo"}}),
    ("<l><i>1</i><i>2</i><i>3</i></l>", {"l": {"i": ["1", "2", "3"]}}),
    ("<a>  \n </a>", {"a": ""}),
    ("<a>&#32;x </a>", {"a": " x"}),
    ("<a>x</a  >", {"a": "x"}),
    ("<a> rest of text", {"a": "rest of text"}),
    ("<a><b>1</b><c>2</c>", {"a": {"b": "1", "c": "2"}}),
    ("<a:b>x</a:b>", {"a": "x</a:b>"}),
    ("<br/><p>t</p>", {"br": {"p": "t"}}),
    ("no tags", None),
    ("<!-- c --></x><?pi?>", None),
    ("<!-- <t>in comment</t> -->", {"t": "in comment"}),
])
def test_nested_xml(text, expected):
    assert p.parse_nested_xml(text) == expected


def test_deep_nesting_stays_text_instead_of_overflowing():
    depth = 100_000
    text = "<a>" * depth + "x" + "</a>" * depth
    value = p.parse_nested_xml(text)
    levels = 0
    while isinstance(value, dict):
        value = value["a"]
        levels += 1
    assert levels == 128
    # The deepest element read keeps its inner tags as text, up to the first
    # closing tag.
    assert value == "<a>" * (depth - 128) + "x"


def test_xml_format_instructions():
    assert p.xml_format_instructions(["a", "b"]) == (
        "Format your response using XML tags. Wrap each section in its matching tag:\n"
        "<a>...</a>\n<b>...</b>\nUse the tags exactly as shown. Do not include attributes. "
        "Use `&lt;`, `&gt;`, `&amp;` to escape literal angle brackets and ampersands inside content.")
    assert "tag:\n\nUse the tags" in p.xml_format_instructions([])


xml_names = st.sampled_from(["a", "b", "item", "x-1", "n.2"])
xml_tree = st.recursive(
    st.text(alphabet="abc xyz&<>\"'é", max_size=8),
    lambda kids: st.lists(st.tuples(xml_names, kids), min_size=1, max_size=4),
    max_leaves=12)


def xml_render(node):
    if isinstance(node, str):
        return node.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    return "".join(f"<{n}>{xml_render(v)}</{n}>" for n, v in node)


def xml_expect(node):
    if isinstance(node, str):
        return node.strip()
    out = {}
    for n, v in node:
        value = xml_expect(v)
        if n not in out:
            out[n] = value
        elif isinstance(out[n], list):
            out[n].append(value)
        else:
            out[n] = [out[n], value]
    return out


@settings(max_examples=150, deadline=None)
@given(st.lists(st.tuples(xml_names, xml_tree), min_size=1, max_size=3))
def test_nested_xml_reads_generated_trees(tree):
    # Every element value is a str or dict, so a list under a name is always
    # the fold of repeated names.
    assert p.parse_nested_xml(xml_render(tree)) == xml_expect(tree)


@settings(max_examples=200, deadline=None)
@given(st.text(alphabet="<>/!?&;#xa b\n-_.\"'", max_size=60))
def test_xml_readers_never_crash_on_noise(text):
    p.parse_nested_xml(text)
    p.parse_xml_tags(text, ["a", "b"])


# Unclosed start tags: each "<a" once looked for a ">" through the rest of the
# text. Large enough that the old quadratic scan runs past the timeout.
@pytest.mark.parametrize("unit", ["<a", "<a ", "<a b", "<ab\n"])
def test_nested_xml_on_unclosed_tags_is_bounded(unit):
    from bounded import run_bounded

    out, _ = run_bounded("""
        from quorvane import parsers as p
        unit = sys.argv[1]
        flood = unit * (4_000_000 // len(unit))
        print(repr(p.parse_nested_xml(flood)))
        print(repr(p.parse_nested_xml("<b>x</b>" + flood)))
        print(p.parse_nested_xml("<c>" + flood)["c"] == flood.strip())
    """, unit, timeout=60)
    assert out == ["None", "{'b': 'x'}", "True"]


# ---------------------------------------------------------------------------
# Partial JSON

@pytest.mark.parametrize("text, repaired", [
    ('{"a": "hel', '{"a": "hel"}'),
    ('{"a": ', "{}"),
    ('{"', "{}"),
    ('{"a": 1, "b', '{"a": 1}'),
    ('[1, 2,', "[1, 2]"),
    ('{"a": [1, {"b": [', '{"a": [1, {"b": []}]}'),
    ('["ab\\', '["ab"]'),
    ('["ab\\\\', '["ab\\\\"]'),
    ('{"n": 12', '{"n": 12}'),
    ('{"t": tru', '{"t": tru}'),
    ("", ""),
    ('{"a": 1}}]', '{"a": 1}}]'),
    ('{"a": "x"\n  ', '{"a": "x"}'),
    ('{"k"', "{}"),
])
def test_repair_cut_points(text, repaired):
    root = text.find("{") if "{" in text else text.find("[")
    if root < 0:
        assert p.repair_partial_json(text) is None
    else:
        assert p.repair_partial_json(text) == repaired


@pytest.mark.parametrize("text, value", [
    ('Sure! {"a": "hel', {"a": "hel"}),
    ("[", []),
    ('{"t": tru', None),
    ('{"n": nul', None),
    ("no root", None),
    ('{"a": 1}}]', None),
    ('{"a": [1, 2', {"a": [1, 2]}),
    ("[" * 200, None),
])
def test_parse_partial_json(text, value):
    assert p.parse_partial_json(text) == value


def test_partial_json_keys_sorted_last_repeat_wins():
    got = p.parse_partial_json('{"b": 1, "a": {"z": 1, "y": [true, -0.5, 18446744073709551615]}, "b": "last"')
    assert got == {"a": {"y": [True, -0.5, 18446744073709551615], "z": 1}, "b": "last"}
    assert list(got) == ["a", "b"] and list(got["a"]) == ["y", "z"]
    keys = ["é", "a", "Z", "ab", "", "a", "\u00e9x"] * 6  # more than a small object, repeats included
    got = p.parse_partial_json("{" + ", ".join(f'"{k}": {i}' for i, k in enumerate(keys)))
    assert list(got) == sorted(set(json.loads(json.dumps(k)) for k in keys), key=lambda k: k.encode())
    assert got["a"] == len(keys) - 2
    assert list(p.parse_partial_json('{"é": 1, "a": 2, "Z": 3, "": 4')) == ["", "Z", "a", "é"]
    assert p.parse_partial_json('[1e400]') is None  # out of range, as a whole document would be


@pytest.mark.parametrize("doc", [
    {f"k{i}": {"v": i, f"inner{i % 7}": [i, str(i)]} for i in range(5000)},  # past the key cache's room
    [{"s": "plain run " * 40, "e": "esc \\ \" \n \u00e9 \U0001F600 " * 20, "n": [-1, 0, 2**64 - 1, -2**63, 1.5e300]}] * 50,
    [[[[{"a": []}], {}], []]] * 30,
])
def test_partial_json_of_whole_documents_matches_json_loads(doc):
    text = json.dumps(doc, ensure_ascii=False)
    assert p.parse_partial_json(text) == json.loads(text)
    assert p.parse_partial_json(json.dumps(doc)) == json.loads(text)


def test_repair_starts_at_the_root_and_keeps_nothing_before():
    assert p.repair_partial_json('Here is the data: {"a": [1, 2') == '{"a": [1, 2]}'
    assert p.repair_partial_json("plain prose") is None


json_docs = st.recursive(
    st.none() | st.booleans() | st.integers(-10**6, 10**6)
    | st.floats(allow_nan=False, allow_infinity=False, width=32) | st.text(max_size=6),
    lambda kids: st.lists(kids, max_size=4) | st.dictionaries(st.text(max_size=4), kids, max_size=4),
    max_leaves=15)


@settings(max_examples=200, deadline=None)
@given(st.one_of(st.lists(json_docs, max_size=4), st.dictionaries(st.text(max_size=4), json_docs, max_size=4)),
       st.sampled_from([None, 0, 2]))
def test_every_prefix_gives_none_or_valid_json(doc, indent):
    text = json.dumps(doc, indent=indent, ensure_ascii=False)
    assert p.parse_partial_json(text) == doc
    assert p.repair_partial_json(text) == text
    for cut in range(len(text) + 1):
        prefix = text[:cut]
        got = p.parse_partial_json(prefix)
        if got is not None:
            # Valid JSON: it round-trips through Python's reader.
            assert json.loads(json.dumps(got)) == got
        repaired = p.repair_partial_json(prefix)
        if got is not None:
            assert json.loads(repaired) == got


def test_random_bytes_never_crash():
    rng = random.Random(16)
    alphabet = '{}[]",:\\ abc01-.e\n'
    for _ in range(3000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(40)))
        p.parse_partial_json(text)
        p.repair_partial_json(text)


# ---------------------------------------------------------------------------
# Markdown tables

@pytest.mark.parametrize("text, expected", [
    ("| name | score |\n|---|:---:|\n| alice | 95 |\n| bob | 80 |",
     [{"headers": ["name", "score"], "rows": [{"name": "alice", "score": "95"}, {"name": "bob", "score": "80"}]}]),
    ("name | score\n:-- | --:\nalice | 95",
     [{"headers": ["name", "score"], "rows": [{"name": "alice", "score": "95"}]}]),
    ("a|b\n---\n1|2", [{"headers": ["a", "b"], "rows": [{"a": "1", "b": "2"}]}]),
    ("a|b\n|- -|---|\n1|2", []),
    ("a|b\n|---||\n1|2", []),
    ("| c | d |\n|---|---|\n| `x|y` | 2 |",
     [{"headers": ["c", "d"], "rows": [{"c": "`x|y`", "d": "2"}]}]),
    ("|a|b|c|\n|-|-|-|\n|1|\n|1|2|3|4|",
     [{"headers": ["a", "b", "c"], "rows": [{"a": "1", "b": "", "c": ""}, {"a": "1", "b": "2", "c": "3"}]}]),
    ("|a|\n|-|\n|1|\n\n|b|\n|-|\nprose\n|c|\n|-|\n|3|",
     [{"headers": ["a"], "rows": [{"a": "1"}]}, {"headers": ["b"], "rows": []},
      {"headers": ["c"], "rows": [{"c": "3"}]}]),
    ("|k|v|k|\n|-|-|-|\n|1|2|3|", [{"headers": ["k", "v", "k"], "rows": [{"k": "3", "v": "2"}]}]),
    ("text\n|a|b|", []),
    ("no pipes here\n---", []),
    ("`a|b`\n|---|\n", []),
])
def test_markdown_tables(text, expected):
    got = p.parse_markdown_tables(text)
    assert got == expected
    for table in got:
        assert list(table) == ["headers", "rows"]
        for row in table["rows"]:
            assert list(row) == list(dict.fromkeys(table["headers"]))


def test_markdown_tables_refuse_padding_past_the_bound():
    # 2,000 columns over 10,000 bare rows: a 35 KB text asking for 20 million
    # padded cells. Refused with the parser's error, in bounded memory.
    from bounded import bound, run_bounded

    out, peak = run_bounded("""
        from quorvane import parsers as p
        wide = "|" + "|".join(f"c{i}" for i in range(2000)) + "|\\n|" + "---|" * 2000 + "\\n" + "|\\n" * 10_000
        try:
            p.parse_markdown_tables(wide)
        except RuntimeError as e:
            print(e)
        long_name = "| " + "h" * 100_000 + " |\\n|---|\\n" + "|\\n" * 20_000
        try:
            p.parse_markdown_tables(long_name)
        except RuntimeError as e:
            print(e)
    """, address_space_mb=3072, timeout=120)
    assert len(out) == 2
    for line in out:
        assert line.startswith("parse error: parse_markdown_tables: the tables would hold more than"), line
    assert peak < bound(600)


def test_markdown_tables_padding_within_the_bound_is_kept():
    # Real-sized tables, short rows included, are padded as always.
    header = "|" + "|".join(f"h{i}" for i in range(40)) + "|\n|" + "---|" * 40 + "\n"
    rows = "".join(f"|{i}|x|\n" if i % 2 else "|\n" for i in range(3000))
    [table] = p.parse_markdown_tables(header + rows)
    assert len(table["rows"]) == 3000
    assert table["rows"][1] == {"h0": "1", "h1": "x", **{f"h{i}": "" for i in range(2, 40)}}
    assert table["rows"][0] == {f"h{i}": "" for i in range(40)}


cell = st.text(alphabet="abc 123-:", min_size=1, max_size=6).map(str.strip).filter(
    lambda s: s and not set(s) <= set("-:"))


@settings(max_examples=100, deadline=None)
@given(st.lists(cell, min_size=1, max_size=4, unique=True), st.data())
def test_generated_tables_read_back(headers, data):
    rows = data.draw(st.lists(st.lists(cell, min_size=len(headers), max_size=len(headers)), max_size=4))
    lines = ["| " + " | ".join(headers) + " |", "|" + "|".join("---" for _ in headers) + "|"]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    assert p.parse_markdown_tables("\n".join(lines)) == [
        {"headers": headers, "rows": [dict(zip(headers, r)) for r in rows]}]


# ---------------------------------------------------------------------------
# Model-assisted repair, through the real OpenAI client and the local fake

from fakes import openai_fake  # noqa: E402
from fakes.fake_http import FakeServer  # noqa: E402
from quorvane import providers  # noqa: E402

SYSTEM = ("You are a strict output formatter. Given a previous output and the parse error it produced, "
          "return ONLY a corrected version. Do not explain, do not apologize, do not wrap in markdown.")
CLOSING = "Return ONLY the corrected output. No explanation, no prose, no markdown code fences."


@pytest.fixture
def fixer():
    with FakeServer() as srv:
        def script(*replies):
            for r in replies:
                srv.route("POST", "/v1/chat/completions", **(r if isinstance(r, dict) and "status" in r
                                                             else openai_fake.chat_completion(r)))
        srv.script = script
        srv.model = providers.OpenAIChat("sk-test", "gpt-4o", base_url=srv.url("/v1"))
        yield srv


def sent_messages(srv):
    return [r.json()["messages"] for r in srv.requests]


def test_fix_with_llm_sends_two_messages(fixer):
    fixer.script("{\"a\": 1}")
    out = p.fix_with_llm('{"a": 1,}', "trailing comma", "valid JSON object", fixer.model)
    assert out == '{"a": 1}'
    [messages] = sent_messages(fixer)
    assert messages == [
        {"role": "system", "content": SYSTEM},
        {"role": "user", "content": "The previous output failed to parse:\n\n<error>\ntrailing comma\n</error>\n\n"
                                    "The previous output was:\n\n<previous_output>\n{\"a\": 1,}\n</previous_output>\n"
                                    "\nThe correct format is:\n\n<format>\nvalid JSON object\n</format>\n\n" + CLOSING},
    ]
    body = fixer.requests[0].json()
    assert "response_format" not in body and "temperature" not in body


def test_fix_with_llm_placeholders_and_raw_reply(fixer):
    fixer.script("```not json``` ")
    out = p.fix_with_llm("a{format_block}b", "saw {raw}", "", fixer.model)
    assert out == "```not json``` "
    user = sent_messages(fixer)[0][1]["content"]
    assert "<error>\nsaw a{format_block}b\n</error>" not in user
    assert "<error>\nsaw ab\n</error>" in user
    assert "<previous_output>\nab\n</previous_output>\n\n" + CLOSING in user


@pytest.mark.parametrize("call, raised", [
    (lambda m: p.fix_with_llm("r", "e", "", m), RuntimeError),
    (lambda m: p.parse_json_with_retry("x", m), ValueError),
])
def test_model_failures_keep_their_text(fixer, call, raised):
    fixer.script(openai_fake.error_reply(400, "bad request"))
    with pytest.raises(raised) as e:
        call(fixer.model)
    assert type(e.value) is raised
    assert str(e.value).startswith("provider error: ")
    assert len(fixer.requests) == 1


@pytest.mark.parametrize("raw, max_retries, replies, calls, result", [
    ('{"a": 1}', 1, [], 0, {"a": 1}),
    ("  [1, 2]\n", 1, [], 0, [1, 2]),
    ("42", 1, [], 0, 42),
    ("null", 1, [], 0, None),
    ('{"a": 1,}', 0, [], 0, ValueError),
    ('{"a": 1,}', 1, ['{"a": 1}'], 1, {"a": 1}),
    ('{"a": 1,}', 1, ['```json\n{"a": 1}\n```'], 1, ValueError),
    ("nope", 3, ["still", "not", "json"], 3, ValueError),
])
def test_parse_json_with_retry_counts(fixer, raw, max_retries, replies, calls, result):
    fixer.script(*replies)
    if result is ValueError:
        with pytest.raises(ValueError, match=r"^serialization error: .* at line \d+ column \d+$"):
            p.parse_json_with_retry(raw, fixer.model, max_retries=max_retries)
    else:
        assert p.parse_json_with_retry(raw, fixer.model, max_retries=max_retries) == result
    assert len(fixer.requests) == calls
    # Each correction round shows the previous correction, not the caller's text.
    for i, messages in enumerate(sent_messages(fixer)[1:]):
        assert f"<previous_output>\n{replies[i]}\n</previous_output>" in messages[1]["content"]


@pytest.mark.parametrize("hint, fragment", [
    (None, "<format>\nvalid JSON (object, array, or scalar)\n</format>"),
    ("", "<format>\nvalid JSON (object, array, or scalar)\n</format>"),
    (" ", "<format>\nvalid JSON matching this schema:  \n</format>"),
    ('{"type": "object"}', '<format>\nvalid JSON matching this schema: {"type": "object"}\n</format>'),
])
def test_parse_json_with_retry_schema_hint(fixer, hint, fragment):
    fixer.script("{}")
    kwargs = {} if hint is None else {"schema_hint": hint}
    assert p.parse_json_with_retry("bad", fixer.model, **kwargs) == {}
    assert fragment in sent_messages(fixer)[0][1]["content"]


def test_repair_argument_errors(fixer):
    with pytest.raises(ValueError):
        p.parse_json_with_retry("[1]", object())  # the model is checked before any parse
    with pytest.raises(ValueError):
        p.fix_with_llm("r", "e", "", "not a model")
    with pytest.raises(OverflowError):
        p.parse_json_with_retry("[1]", fixer.model, max_retries=-1)
    with pytest.raises(TypeError, match="^argument 'max_retries': "):
        p.parse_json_with_retry("[1]", fixer.model, max_retries="3")
    with pytest.raises(TypeError, match="^argument 'instructions': "):
        p.fix_with_llm("r", "e", None, fixer.model)
    assert p.parse_json_with_retry.__text_signature__ == '(raw, model, schema_hint="", max_retries=1)'
    assert not fixer.requests
