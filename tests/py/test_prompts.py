import json

import jinja2
import pytest

from quorvane.prompts import ChatPromptTemplate, PromptValue


def ours(source, variables):
    t = ChatPromptTemplate().user(source)
    return t.format(variables).to_messages()[0]["content"]


def theirs(source, variables):
    env = jinja2.Environment(undefined=jinja2.StrictUndefined)
    return env.from_string(source).render(**variables)


# The context is a JSON object, whose maps keep keys sorted: dicts here are
# written in that order so Python's insertion order agrees.
VARS = {
    "name": "Ada", "n": 7, "x": 2.5, "big": 1e16, "small": 0.0001, "flag": True, "nothing": None,
    "items": [3, 1, 2], "words": ["b", "A", "c"], "user": {"age": 41, "name": "Bo", "tags": ["x", "y"]},
    "people": [{"age": 30, "name": "Cy"}, {"age": 25, "name": "Di"}], "empty": [], "s": "straße ǆ İstanbul",
    "quote": "it's \"here\"\n", "nested": {"a": {"b": [1, {"c": "deep"}]}},
}

TEMPLATES = [
    "Hello {{ name }}!",
    "{{ n }} {{ x }} {{ big }} {{ small }} {{ flag }} {{ nothing }} {{ n / 2 }} {{ n // 2 }} {{ -n % 3 }} {{ 2 ** 10 }}",
    "{{ items }} {{ words }} {{ user }} {{ quote }} {{ [quote] }} {{ (1, 2) | list }}",
    "{{ user.name }} {{ user['age'] }} {{ user.tags[1] }} {{ nested.a.b[1].c }} {{ items[-1] }} {{ name[1:] }} {{ items[::-1] }}",
    "{{ name | upper }} {{ name | lower }} {{ s | upper }} {{ s | title }} {{ s | capitalize }} {{ '  pad ' | trim }}",
    "{{ items | length }} {{ items | sort }} {{ words | sort }} {{ words | join(', ') }} {{ items | sum }} {{ items | first }} {{ items | last }}",
    "{{ people | map(attribute='name') | join('/') }} {{ people | sort(attribute='age') | map(attribute='name') | list }}",
    "{{ missing | default('dflt') }} {{ '' | default('e', true) }} {{ nothing | string }} {{ 3.7 | int }} {{ '42' | int + 1 }} {{ 2 | float }}",
    "{{ 'a-b c' | replace('-', '+') }} {{ items | reverse | list }} {{ 'x' ~ n ~ flag }} {{ 'ab' * 3 }} {{ 2.675 | round(2) }}",
    "{{ user | tojson }} {{ '<b>' | e }} {{ 'one two  three' | wordcount }} {{ [1, 2, 2, 'A', 'a'] | unique | list }}",
    "{% for i in items %}{{ loop.index }}/{{ loop.length }}:{{ i }}{% if not loop.last %}, {% endif %}{% endfor %}",
    "{% for i in items %}{{ loop.index0 }}{{ loop.revindex }}{{ loop.first }}{{ loop.cycle('a', 'b') }}{% endfor %}",
    "{% for i in empty %}x{% else %}none{% endfor %} {% for i in items if i > 1 %}{{ i }}{{ loop.length }}{% endfor %}",
    "{% for k, v in user.items() %}{{ k }}={{ v }};{% endfor %} {% for k in user %}{{ k }}{% endfor %}",
    "{% for p in people %}{% for t in user.tags %}{{ p.name }}{{ t }}{{ loop.index }} {% endfor %}{% endfor %}",
    "{% if n > 10 %}big{% elif n > 5 %}mid{% else %}small{% endif %} {{ 'yes' if flag else 'no' }}",
    "{% set total = items | sum %}{{ total }} {% set a, b = [1, 2] %}{{ a + b }} {% for i in items %}{% set total = 0 %}{% endfor %}{{ total }}",
    "{% set block %}inner {{ name }}{% endset %}[{{ block }}]",
    "{% raw %}{{ not rendered }} {% if %}{% endraw %} done",
    "a {# a comment #} b {#- trimmed -#}   c",
    "  {{- name -}}  \n  {%- if flag -%}  yes  {%- endif -%}  \n end",
    "line1\nline2\n",
    "trail\n\n",
    "crlf\r\nnext\r\n",
    "{{ missing is defined }} {{ name is defined }} {{ missing is undefined }} {{ n is even }} {{ n is odd }} {{ n is divisibleby 7 }}",
    "{{ nothing is none }} {{ name is string }} {{ n is number }} {{ user is mapping }} {{ items is sequence }} {{ 'A' is upper }}",
    "{{ 1 in items }} {{ 5 not in items }} {{ 'da' in name }} {{ 'name' in user }} {{ 1 == 1.0 }} {{ 1 < 2 < 3 }} {{ not flag or n }}",
    "{{ range(3) | list }} {{ range(1, 10, 3) | list }} {% for i in range(2) %}{{ i }}{% endfor %}",
    "{{ 'Ünïcödé' | lower }} {{ 'ß' | upper }} {{ 'ǆemal' | capitalize }} {{ 'hello world-wide (web)' | title }}",
    "{{ 'a,b,,c'.split(',') }} {{ ' x '.strip() }} {{ name.upper() }} {{ user.get('zzz', 'no') }} {{ 'abc'.startswith('a') }}",
    "{{ 'Résumé: {} items'.replace('{}', n | string) }} {{ items | min }} {{ items | max }} {{ -x | abs }}",
    "{{ [1, [2, 'x'], {'k': None}] }} {{ 'x' | indent(2, true) }} {{ 0.5 | round }} {{ 1.5 | round }}",
    # What one round of a loop body binds is gone in the next.
    "{% for i in items %}{% if i == 1 %}{% set y = i %}{% endif %}{{ y is defined }}{% set z = i %}{{ z }}{% endfor %}{{ y is defined }}",
    "{% for i in items %}{% if loop.first %}{% macro m() %}{{ i }}{% endmacro %}{% endif %}{{ m is defined }}{% endfor %}",
    "{% for a, b in [(1, 2), (3, 4)] %}{% if a == 1 %}{% set b = 9 %}{% endif %}{{ a }}{{ b }}{% endfor %}",
]


@pytest.mark.parametrize("source", TEMPLATES)
def test_renders_as_jinja2(source):
    assert ours(source, VARS) == theirs(source, VARS)


# Each context is converted over what the one before it left behind: none
# of the earlier keys, items or text may show through.
CONTEXT_PAIRS = [
    ({"v": "a long text that needs its own buffer", "w": 1}, {"v": "x", "w": 2}),
    ({"v": "x"}, {"v": "a long text that needs its own buffer"}),
    ({"v": 1, "w": 2}, {"v": 1, "x": 2}),
    ({"v": 1, "w": 2}, {"v": 1}),
    ({"v": 1}, {"v": 1, "w": 2}),
    ({"v": [1, 2, 3]}, {"v": [4]}),
    ({"v": [1]}, {"v": [1, 2, 3]}),
    ({"v": [{"j": 2, "k": 1}]}, {"v": [{"k": 1}]}),
    ({"v": {"a": 1, "b": 2}}, {"v": {"a": 1, "c": 3}}),
    ({"v": [1, 2]}, {"v": {"a": 1}}),
    ({"v": {"a": "s"}}, {"v": "text"}),
    ({"v": "t"}, {"v": None}),
    ({"v": [[1, 2], [3]]}, {"v": [[], [3, 4, 5]]}),
]


@pytest.mark.parametrize("first,second", CONTEXT_PAIRS)
def test_each_context_renders_as_if_alone(first, second):
    source = "{{ v }}|{{ w is defined }}|{{ x is defined }}"
    t = ChatPromptTemplate().user(source)
    for variables in (first, second, first):
        assert t.format(variables).to_messages()[0]["content"] == theirs(source, variables)


def test_a_conversion_inside_a_conversion_has_its_own_tree():
    t = ChatPromptTemplate().user("{{ v }}|{{ w is defined }}")
    t.format({"v": "warm", "w": 1})

    class Inner:
        def __str__(self):
            return t.format({"v": "inner"}).to_messages()[0]["content"]

    assert t.format({"v": Inner()}).to_messages()[0]["content"] == "inner|False|False"
    assert t.format({"v": "after", "w": 2}).to_messages()[0]["content"] == "after|True"


def test_a_value_changing_the_keys_never_leaves_a_stale_one():
    t = ChatPromptTemplate().user("{{ v }}|{{ w is defined }}")
    t.format({"v": 1, "w": 2})
    d = {}

    class Changer:
        def __str__(self):
            d.pop("w")
            d["x"] = 0
            return "s"

    d.update(v=Changer(), w=5)
    try:
        out = t.format(d).to_messages()[0]["content"]
    except RuntimeError as e:
        assert "changed during iteration" in str(e)
    else:
        assert out == "s|False"


ERRORS = [
    ("{{ missing }}", "'missing' is undefined", 1),
    ("a\n{% for i in missing %}{% endfor %}", "'missing' is undefined", 2),
    ("a\nb\n{{ missing.attr }}", "'missing' is undefined", 3),
    ("{% if missing %}x{% endif %}", "'missing' is undefined", 1),
    ("{{ user.nope }}", "'dict object' has no attribute 'nope'", 1),
    ("{{ items[10] }}", "list object has no element 10", 1),
    ("x\n{{ 1 / 0 }}", "division by zero", 2),
    ("x\n{% for i in items %}", "Unexpected end of template", 2),
    ("{% if %}", "unexpected", 1),
    ("a\n\n{{ }}", "unexpected", 3),
    ("{% frobnicate %}", "Encountered unknown tag 'frobnicate'.", 1),
    ("{{ name | nosuchfilter }}", "No filter named 'nosuchfilter'.", 1),
    ("{{ range(200000) | list }}", "Range too big", 1),
]


@pytest.mark.parametrize("source,text,line", ERRORS)
def test_error_texts_name_template_and_line(source, text, line):
    with pytest.raises(RuntimeError) as info:
        ours(source, VARS)
    message = str(info.value)
    assert message.startswith("template error: ")
    assert text in message
    assert message.endswith(f" (in <string>:{line})")


def test_undefined_texts_match_jinja2():
    for source in ["{{ missing }}", "{{ user.nope }}", "{{ items[10] }}"]:
        with pytest.raises(jinja2.UndefinedError) as ref:
            theirs(source, VARS)
        with pytest.raises(RuntimeError) as got:
            ours(source, VARS)
        assert str(got.value).startswith(f"template error: {ref.value} (in <string>:")


def test_runaway_templates_are_errors():
    deep = "{{ " + "(" * 5000 + "1" + ")" * 5000 + " }}"
    nested = "{% if true %}" * 3000 + "x" + "{% endif %}" * 3000
    huge = "{% for i in range(100000) %}{% for j in range(100000) %}{{ 'x' * 1000 }}{% endfor %}{% endfor %}"
    for source in [deep, nested, huge, "{{ 'x' * 10000000000 }}"]:
        with pytest.raises(RuntimeError, match="template error: "):
            ours(source, {})


def test_typical_use_and_placeholders():
    t = ChatPromptTemplate.from_messages(
        [("system", "You are {{ persona }}."), ("placeholder", "history"), ("user", "{{ input }}")]
    )
    value = t.format({"persona": "terse", "input": "hi"})
    history = [{"role": "user", "content": "q"}, {"role": "ai", "content": "a"}]
    assert value.with_placeholder("history", history) is value
    assert value.to_messages() == [
        {"role": "system", "content": "You are terse."},
        {"role": "user", "content": "q"},
        {"role": "assistant", "content": "a"},
        {"role": "user", "content": "hi"},
    ]
    assert value.to_messages() == value.to_messages()


def test_slots_required_optional_duplicates_and_case():
    t = ChatPromptTemplate().placeholder("h").optional_placeholder("opt").user("x").placeholder("h")
    assert t.placeholder_names() == ["h", "opt", "h"] and len(t) == 4
    assert repr(t) == 'ChatPromptTemplate(placeholders=["h", "opt", "h"])'
    v = t.format()
    with pytest.raises(RuntimeError, match="^other: ChatPromptTemplate required placeholder `h` was never filled$"):
        v.to_messages()
    with pytest.raises(RuntimeError, match=r"placeholder `H` not found \(or already filled\)"):
        v.with_placeholder("H", [])
    v.with_placeholder("h", [{"role": "user", "content": "m"}])
    assert [m["content"] for m in v.to_messages()] == ["m", "x", "m"]
    with pytest.raises(RuntimeError, match="placeholder `h` not found"):
        v.with_placeholder("h", [])
    # A failed fill keeps the rendered prompt usable.
    assert [m["content"] for m in v.to_messages()] == ["m", "x", "m"]
    with pytest.raises(TypeError, match="messages"):
        v.with_placeholder("opt", "not a list")
    v.with_placeholder("opt", [])
    assert len(v.to_messages()) == 3
    with pytest.raises(TypeError):
        PromptValue()


def test_variables_override_partials_and_render_errors():
    t = ChatPromptTemplate.from_dict({"messages": [{"role": "user", "template": "{{ name }}"}],
                                      "partials": {"name": "partial"}})
    assert t.format().to_messages()[0]["content"] == "partial"
    assert t.format({"name": "given"}).to_messages()[0]["content"] == "given"
    bad = ChatPromptTemplate().user("ok").user("{% if %}")
    with pytest.raises(RuntimeError, match="^template error: .*\\(in <string>:1\\)$"):
        bad.format()
    with pytest.raises(TypeError, match="vars"):
        t.format([1])


@pytest.mark.parametrize(
    "items,exc,text",
    [
        ([["user", "x"]], ValueError, "each message must be a (role, content) tuple"),
        ([{"role": "user"}], ValueError, "each message must be a (role, content) tuple"),
        ([("user", "x", "y")], ValueError, "each message must be a (role, content) 2-tuple"),
        ([(" user", "x")], ValueError, "unknown role: ' user' (expected system / user / assistant / tool)"),
        ([("user", 3)], TypeError, ""),
        ((("user", "x"),), TypeError, "messages"),
    ],
)
def test_from_messages_errors(items, exc, text):
    with pytest.raises(exc) as info:
        ChatPromptTemplate.from_messages(items)
    assert text in str(info.value)


def test_role_words_and_dict_round_trip_with_tool_entries():
    t = ChatPromptTemplate.from_messages(
        [("Human", "h"), ("AI", "a"), ("PLACEHOLDER", "hist"), ("optional_placeholder", "o"), ("tool", "t")]
    )
    d = t.to_dict()
    assert d == {"messages": [
        {"role": "user", "template": "h"}, {"role": "assistant", "template": "a"},
        {"name": "hist", "role": "placeholder"}, {"name": "o", "optional": True, "role": "placeholder"},
        {"role": "tool", "template": "t"},
    ]}
    # What the writer writes, the reader reads.
    again = ChatPromptTemplate.from_dict(d)
    assert again.to_dict() == d
    assert ChatPromptTemplate.from_json(t.to_json()).to_dict() == d
    assert json.loads(t.to_json()) == d and "\n  " in t.to_json()
    with_partials = ChatPromptTemplate.from_dict({"messages": [], "partials": {"k": [1, {"z": None}]}})
    assert with_partials.to_dict() == {"messages": [], "partials": {"k": [1, {"z": None}]}}
    combined = t + with_partials
    assert combined.to_dict() == t.extend(with_partials).to_dict()
    assert len(combined) == 5 and len(t) == 5
    with pytest.raises(TypeError):
        t + 1


@pytest.mark.parametrize(
    "spec,text",
    [
        ({}, "ChatPromptTemplate: missing `messages` array"),
        ({"messages": {}}, "ChatPromptTemplate: missing `messages` array"),
        ({"messages": [{}]}, "messages[0]: missing `role`"),
        ({"messages": [{"role": "user", "template": "x"}, {"role": "user"}]}, "messages[1]: missing `template`"),
        ({"messages": [{"role": "User", "template": "x"}]},
         "messages[0]: unknown role `User` (valid: system, user, assistant, placeholder)"),
        ({"messages": [{"role": "placeholder"}]}, "messages[0]: placeholder needs `name`"),
    ],
)
def test_dict_form_errors(spec, text):
    with pytest.raises(ValueError) as info:
        ChatPromptTemplate.from_dict(spec)
    assert str(info.value) == "other: " + text


def test_dict_form_details():
    t = ChatPromptTemplate.from_dict({"messages": [
        {"role": "placeholder", "name": "p", "optional": "yes"},
        {"role": "user", "template": "x", "name": "dropped"},
    ], "partials": None})
    assert t.to_dict() == {"messages": [{"name": "p", "role": "placeholder"}, {"role": "user", "template": "x"}]}
    with pytest.raises(ValueError, match="^other: ChatPromptTemplate::from_json: "):
        ChatPromptTemplate.from_json("{not json")


# ---------------------------------------------------------------------------
# Skills and the system prompt

from quorvane.prompts import Skill, SystemPromptBuilder, load_agents_md, load_skills_dir  # noqa: E402


def test_composition_golden_text():
    b = SystemPromptBuilder("B")
    assert b.with_agents_md("M") is b
    assert b.with_skill(Skill("N", "D", "C")) is b
    assert b.with_section("H", "Y") is b
    assert b.build() == (
        "B\n\n## Memory (AGENTS.md)\n\nM\n\n## Skills\n\n"
        "Available reusable skills \u2014 invoke when their description matches the task.\n\n"
        "### N\n\nD\n\nC\n\n\n## H\n\nY"
    )


def test_builder_blank_parts_and_repr():
    b = SystemPromptBuilder("  lead  \n")
    b.with_section("S", " \n ").with_agents_md("first").with_agents_md("   ").with_section("", "body")
    assert b.build() == "  lead\n\n## Memory (AGENTS.md)\n\nfirst\n\n## \n\nbody"
    assert repr(SystemPromptBuilder(" ")) == 'SystemPromptBuilder(preview="")'
    long = SystemPromptBuilder("x" * 10 + "\n" + "é" * 100)
    assert repr(long) == 'SystemPromptBuilder(preview="' + "x" * 10 + "\\n" + "é" * 49 + '")'
    only_skills = SystemPromptBuilder("").with_skills([Skill("a", "", ""), Skill("a", "", "")])
    assert only_skills.build().startswith("## Skills")
    # Empty description and content keep their separators; the same skill twice is listed twice.
    assert only_skills.build().endswith("### a\n\n\n\n\n\n### a")
    with pytest.raises(TypeError):
        only_skills.with_skills([Skill("b", "", ""), "not a skill"])
    assert only_skills.build().count("###") == 2
    with pytest.raises(TypeError, match="skills"):
        only_skills.with_skills((Skill("b", "", ""),))
    with pytest.raises(TypeError, match="skill"):
        only_skills.with_skill("x")


def test_skill_record():
    s = Skill("a", "b", "c")
    assert (s.name, s.description, s.content, s.source) == ("a", "b", "c", None)
    assert repr(s) == 'Skill(name="a", description="b")'
    assert Skill("q\"x", "t\tz", "", source="/p").source == "/p"
    assert repr(Skill('q"x', "t\tz", "")) == 'Skill(name="q\\"x", description="t\\tz")'
    assert repr(Skill("a\u200bb\x01", "é", "")) == 'Skill(name="a\\u{200b}b\\u{1}", description="é")'


def test_loading_skills_dir(tmp_path):
    d = tmp_path / "skills"
    d.mkdir()
    (d / "B.md").write_text("---\nname: 'Bee'\ndescription: \"does b\"\n---\n# Body B\ntext\n")
    (d / "a.md").write_text("# Alpha heading\n\nrest")
    (d / "c.MD").write_text("\ufeff\n\n---\r\n# comment: x\nName:\nNAME: sea\n---\nbody c")
    (d / ".hidden.md").write_text("hidden")
    (d / "notes.txt").write_text("no")
    (d / "open.md").write_text("---\nname: never closed\n")
    skills = load_skills_dir(str(d))
    assert [s.name for s in skills] == ["Bee", "a", "sea", "open"]
    assert [s.description for s in skills] == ["does b", "Alpha heading", "body c", "---"]
    assert skills[0].content == "# Body B\ntext\n"
    assert skills[1].content == "# Alpha heading\n\nrest"
    assert skills[3].content == "---\nname: never closed\n"
    assert skills[0].source == str(d / "B.md")
    assert load_skills_dir(str(tmp_path / "missing")) == []
    with pytest.raises(OSError):
        load_skills_dir(str(d / "a.md"))
    (d / "sub.md").mkdir()
    with pytest.raises(OSError):
        load_skills_dir(str(d))
    (d / "sub.md").rmdir()
    (d / "bad.md").write_bytes(b"\xff\xfe")
    with pytest.raises(OSError, match="stream did not contain valid UTF-8"):
        load_skills_dir(str(d))


def test_loading_agents_md(tmp_path):
    f = tmp_path / "AGENTS.md"
    f.write_bytes(b"\xef\xbb\xbf  keep\r\n as is \n")
    assert load_agents_md(str(f)) == "\ufeff  keep\r\n as is \n"
    assert load_agents_md(str(tmp_path / "nope.md")) is None
    assert load_agents_md(str(tmp_path / "nodir" / "x.md")) is None
    with pytest.raises(OSError):
        load_agents_md(str(tmp_path))
    with pytest.raises(TypeError, match="path"):
        load_agents_md(3)


# ---------------------------------------------------------------------------
# Few-shot templates and example selectors

from quorvane.prompts import (  # noqa: E402
    FewShotChatPromptTemplate,
    LengthBasedExampleSelector,
    SemanticSimilarityExampleSelector,
)

EXAMPLE = ChatPromptTemplate().user("{{ q }}").assistant("{{ a }}")
INPUT = ChatPromptTemplate().user("{{ question }}")


def test_few_shot_order_and_unrendered_prefix():
    fs = FewShotChatPromptTemplate(EXAMPLE, [{"q": "1+1", "a": "2"}, {"q": "2+2", "a": "4"}], INPUT,
                                   system_prefix="Answer {{ like this }}")
    out = fs.format({"question": "3+3"})
    assert [(m["role"], m["content"]) for m in out] == [
        ("system", "Answer {{ like this }}"), ("user", "1+1"), ("assistant", "2"),
        ("user", "2+2"), ("assistant", "4"), ("user", "3+3"),
    ]
    assert repr(fs) == "FewShotChatPromptTemplate(examples=2)"
    bare = FewShotChatPromptTemplate(EXAMPLE, [], INPUT)
    assert bare.format({"question": "x"}) == [{"role": "user", "content": "x"}]
    assert repr(bare) == "FewShotChatPromptTemplate(examples=0)"


def test_few_shot_error_texts():
    fs = FewShotChatPromptTemplate(EXAMPLE, [{"q": "x", "a": "y"}, {"a": "no q"}], INPUT)
    with pytest.raises(RuntimeError) as info:
        fs.format({"question": "z", "q": "not visible to examples"})
    assert str(info.value).startswith("other: few-shot: rendering example 1 failed: template error: 'q' is undefined")
    slot_example = FewShotChatPromptTemplate(EXAMPLE.placeholder("h"), [{"q": "x", "a": "y"}], INPUT)
    with pytest.raises(RuntimeError) as info:
        slot_example.format({"question": "z"})
    assert str(info.value) == (
        "other: few-shot: example 0 declared a placeholder slot \u2014 not supported in example_prompt "
        "(use plain templated parts only): other: ChatPromptTemplate required placeholder `h` was never filled")
    optional = FewShotChatPromptTemplate(EXAMPLE.optional_placeholder("h"), [{"q": "x", "a": "y"}],
                                         INPUT.optional_placeholder("o"))
    assert len(optional.format({"question": "z"})) == 3
    slot_input = FewShotChatPromptTemplate(EXAMPLE, [], INPUT.placeholder("p"))
    with pytest.raises(RuntimeError, match="^other: few-shot: input_prompt declared a placeholder slot \u2014 not supported"):
        slot_input.format({"question": "z"})
    with pytest.raises(RuntimeError, match="^template error: 'question' is undefined"):
        FewShotChatPromptTemplate(EXAMPLE, [], INPUT).format()


@pytest.mark.parametrize(
    "args,exc,text",
    [
        ((1, [], INPUT), TypeError, "example_prompt"),
        ((EXAMPLE, ({"q": 1},), INPUT), TypeError, "examples"),
        ((EXAMPLE, [], "x"), TypeError, "input_prompt"),
        ((EXAMPLE, [], INPUT, 5), TypeError, "system_prefix"),
        ((EXAMPLE, ["str"], INPUT), ValueError, "each example must be a dict"),
    ],
)
def test_few_shot_argument_errors(args, exc, text):
    with pytest.raises(exc) as info:
        FewShotChatPromptTemplate(*args)
    assert text in str(info.value)


def costs_pool(*costs):
    return [{"input": "x" * c} for c in costs]


def by_length(text):
    return len(text)


@pytest.mark.parametrize(
    "costs,budget,taken",
    [
        ((3, 4, 1), 7, 2), ((3, 4, 1), 6, 1), ((3, 4, 1), 2, 0),
        ((5, 1, 1), 5, 1), ((5, 1, 1), 4, 0), ((2, 2), 4, 2),
    ],
)
def test_length_selection_is_a_prefix(costs, budget, taken):
    pool = costs_pool(*costs)
    sel = LengthBasedExampleSelector(pool, budget, counter=by_length)
    assert sel.select() == pool[:taken]
    assert LengthBasedExampleSelector(pool, 0, counter=by_length).select_with_budget(budget) == pool[:taken]


def test_length_costs_counters_and_results():
    pool = [{"input": "ab", "output": "cd"}, {"output": "cd"}, {"input": 42}, {"input": "abc", "output": "d"}]
    seen = []

    def counter(text):
        seen.append(text)
        return len(text)

    LengthBasedExampleSelector(pool, 10**6, counter=counter).select()
    assert seen == ["ab cd", "cd", "", "abc d"]
    # Default counter: bytes // 4, so short texts cost 0 even with budget 0.
    assert LengthBasedExampleSelector([{"input": "abc"}, {"input": "abcd"}], 0).select() == [{"input": "abc"}]
    assert LengthBasedExampleSelector(pool, 0, fields=[]).select() == pool
    for bad, taken in [(lambda t: -3, 4), (lambda t: 2.5, 4), (lambda t: "9", 4), ("not callable", 3)]:
        # -3, 2.5 and "9" cost 0; a failing call costs len // 4.
        assert len(LengthBasedExampleSelector(pool, 1, counter=bad).select()) == taken

    def boom(text):
        raise RuntimeError("counter failed")

    assert len(LengthBasedExampleSelector(pool, 1, counter=boom).select()) == 3
    src = [{"b": 1, "a": {"z": 2, "y": 1}, "input": "x"}]
    sel = LengthBasedExampleSelector(src, 100)
    out = sel.select()
    assert out == src and list(out[0]) == ["a", "b", "input"] and out[0] is not src[0]
    out[0]["a"]["z"] = 99
    src[0]["b"] = 5
    assert sel.select() == [{"a": {"y": 1, "z": 2}, "b": 1, "input": "x"}]
    sel.select_with_budget(0)
    assert repr(sel) == "LengthBasedExampleSelector(pool_size=1, max_tokens=100)" and sel.pool_size() == 1


@pytest.mark.parametrize(
    "args,kwargs,exc,text",
    [
        (((),), {"max_tokens": 1}, TypeError, "pool"),
        (([], -1), {}, OverflowError, ""),
        (([], 1.5), {}, TypeError, "max_tokens"),
        (([], 1), {"fields": "input"}, TypeError, "fields"),
        (([], 1), {"fields": [1]}, TypeError, "fields"),
        (([[1]], 1), {}, ValueError, "each pool entry must be a dict"),
        (([{1: "x"}], 1), {}, TypeError, ""),
    ],
)
def test_length_selector_argument_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        LengthBasedExampleSelector(*args, **kwargs)
    assert text in str(info.value)


def test_semantic_selector_arguments():
    with pytest.raises(TypeError, match="pool"):
        SemanticSimilarityExampleSelector((), object())
    with pytest.raises(TypeError, match="key_field"):
        SemanticSimilarityExampleSelector([], object(), key_field=None)
    with pytest.raises(ValueError, match="each pool entry must be a dict"):
        SemanticSimilarityExampleSelector(["x"], object())
    with pytest.raises(TypeError, match=r"^expected a quorvane embeddings class \("):
        SemanticSimilarityExampleSelector([{"input": "x"}], object())


def test_fuzzed_templates_fail_cleanly():
    import random

    rng = random.Random(15)
    pieces = ["{{", "}}", "{%", "%}", "{#", "#}", "-", " if ", " for ", " in ", " endif ", " endfor ", " else ",
              " set ", "=", "x", "items", "'s'", "1", "(", ")", "[", "]", "|", "upper", " is ", "defined", ".",
              ",", ":", "~", "+", "*", "**", " raw ", " endraw ", "\n", " ", "loop", "é", '"', "\\"]
    variables = {"x": 3, "items": [1, "a", None], "s": "text"}
    for _ in range(3000):
        source = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 30)))
        try:
            ours(source, variables)
        except RuntimeError as e:
            assert str(e).startswith("template error: ") and " (in <string>:" in str(e), source


def test_fuzzed_skill_files_load(tmp_path):
    import random

    rng = random.Random(16)
    parts = ["---", "\n", "\r\n", "name:", "description:", " ", "'", '"', "#", "\ufeff", "x", "é", ":", "\n---"]
    d = tmp_path / "s"
    d.mkdir()
    for i in range(300):
        (d / f"f{i:03}.md").write_text("".join(rng.choice(parts) for _ in range(rng.randint(0, 25))))
    skills = load_skills_dir(str(d))
    assert len(skills) == 300
    for s in skills:
        assert s.name and s.name == s.name.strip()
        assert s.description == s.description.strip()


def test_semantic_selector_with_function_embeddings():
    from quorvane.embeddings import FunctionEmbeddings

    words = ["cat", "dog", "car"]

    def embed(texts):
        return [[float(w in t) for w in words] for t in texts]

    pool = [{"input": "a cat sat", "output": "1"}, {"input": "the car", "output": "2"},
            {"input": "dog and cat", "output": "3"}]
    selector = SemanticSimilarityExampleSelector(pool, FunctionEmbeddings(embed, 3))
    picked = selector.select("my car", 1)
    assert [p["output"] for p in picked] == ["2"]
