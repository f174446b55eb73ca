"""The template engine beside Jinja2 (StrictUndefined): the same output, or an
error from both. Dicts in contexts are written with sorted keys, since the
engine iterates a context's JSON object in key order."""

import copy
import json
import random
import subprocess
import sys
import textwrap

import jinja2
import pytest

from quorvane.prompts import ChatPromptTemplate

ENV = jinja2.Environment(undefined=jinja2.StrictUndefined)


def ours(source, variables):
    return ChatPromptTemplate().user(source).format(variables).to_messages()[0]["content"]


def theirs(source, variables):
    # A copy: some filters (indent of a list) change Python values in place.
    return ENV.from_string(source).render(**copy.deepcopy(variables))


def outcome(fn, source, variables):
    try:
        return "ok", fn(source, variables)
    except Exception as e:  # noqa: BLE001 - any failure counts as "an error"
        return "error", f"{type(e).__name__}: {e}"


def agree(source, variables):
    a = outcome(ours, source, variables)
    b = outcome(theirs, source, variables)
    if a[0] == b[0] == "error":
        return True, a, b
    return a == b, a, b


VARS = {
    "empty": [], "flag": True, "items": [3, 1, 2], "matrix": [[1, 2, 3], [4, 5, 6]], "n": 7, "nothing": None,
    "people": [{"age": 30, "city": "Oslo", "name": "Cy"}, {"age": 25, "city": "Rome", "name": "Di"},
               {"age": 30, "city": "oslo", "name": "Ed"}],
    "s": "Hello <b>World</b> & friends", "text": "The quick brown fox jumps over the lazy dog. " * 3,
    "user": {"age": 41, "name": "Bo", "tags": ["x", "y"]}, "words": ["b", "A", "c", "a"], "x": 2.5,
    "pairs": [["k", 1], ["j", 2]], "tree": [{"children": [{"children": [], "name": "b"}], "name": "a"},
                                           {"children": [], "name": "c"}],
}

# Every construct the engine knows, one case a line.
CONSTRUCTS = [
    # statements
    "{% macro greet(name, punct='!') %}Hi {{ name }}{{ punct }}{% endmacro %}{{ greet('Ann') }} {{ greet('Bo', punct='?') }}",
    "{% macro m(a, b=2) %}{{ a }}-{{ b }}-{{ varargs }}-{{ kwargs }}{% endmacro %}{{ m(1, 2, 3, 4, z=5) }}",
    "{% macro inner(x) %}<{{ x }}>{% endmacro %}{% macro outer(x) %}[{{ inner(x) }}]{% endmacro %}{{ outer(1) }}",
    "{% macro m() %}x{% endmacro %}{% set f = m %}{{ f() }} {{ m.name }} {{ m is callable }}",
    "{% macro box(title) %}[{{ title }}: {{ caller() }}]{% endmacro %}{% call box('t') %}body {{ n }}{% endcall %}",
    "{% macro each(xs) %}{% for x in xs %}{{ caller(x, loop.index) }}{% endfor %}{% endmacro %}"
    "{% call(item, i) each(items) %}{{ i }}={{ item }};{% endcall %}",
    "{% filter upper %}shout {{ n }}{% endfilter %}",
    "{% filter replace('a', 'o') | upper %}banana{% endfilter %}",
    "{% for node in tree recursive %}{{ node.name }}{{ loop.depth }}{{ loop.depth0 }}"
    "{% if node.children %}({{ loop(node.children) }}){% endif %}{% endfor %}",
    "{% set ns = namespace(found=false, count=0) %}{% for i in items %}{% if i > 2 %}{% set ns.found = true %}{% endif %}"
    "{% set ns.count = ns.count + i %}{% endfor %}{{ ns.found }} {{ ns.count }}",
    "{% set ns = namespace({'a': 1}, b=2) %}{{ ns.a }}{{ ns.b }} {{ ns }}",
    "{% with a = 1, b = n %}{{ a + b }}{% endwith %}{{ a is defined }}",
    "{% for i in items %}{{ loop.cycle('x', 'y') }}{{ loop.changed(i > 1) }}{% endfor %}",
    # functions and operators
    "{{ '%s and %s' % ('a', 'b') }} {{ '%d%%' % 50 }} {{ '%5.2f|%-4d|%r' % (x, 3, 'q') }} {{ '%(a)s' % {'a': 1} }}",
    "{{ dict(a=1, b=[2]) }} {{ dict({'z': 1}) }} {% set c = cycler('a', 'b') %}{{ c.next() }}{{ c.next() }}{{ c.next() }}{{ c.current }}",
    "{% set j = joiner(' | ') %}{% for i in items %}{{ j() }}{{ i }}{% endfor %} {{ j is callable }}",
    "{{ 'a' ~ 1 ~ none ~ true }} {{ range(2, 9, 3) | list }} {{ x ** 2 }} {{ 2 ** -1 }} {{ -7 // 2 }} {{ -7 % 3 }}",
    # slice bounds and unary operands the template computed itself
    "{{ 'abcdef'[1 + 0:] }} {{ items[(n - 6):(2 * 2):(0 + 1)] }} {{ s[:n - 10] }} {{ -(n + 1) }} {{ +(x * 2) }} {{ -(-n) }}",
    # lexer and value model
    "{{ {'a': {'b': 1}} }} {{ {'a': {'b': {'c': 2}}}['a'] }}",
    "{{ matrix.1.2 }} {{ matrix.0 }} {{ 'caf\\u00e9' }} {{ '\\x41\\N' }} {{ 'tab\\tend' }}",
    "{{ (1, 2) }} {{ (1,) }} {{ () }} {{ user | items | list }} {{ user | dictsort }} {{ [(1, 'a')] }}",
    "{{ -0.0 }} {{ 0.0 * -1 }} {{ 1e100 }} {{ 1 / 3 }} {{ 1e-7 }} {{ 100.0 }} {{ 2.5e15 }} {{ 12345678901234567.0 }}",
    "[{{ n if flag }}][{{ n if not flag }}] {{ (n if not flag) is defined }} {{ [n if false] }}",
    "{{ 0 ** -1 }}", "{{ 'ab' % missing }} {{ 'a%%b' % missing }}", "{{ 'a%sb' % missing }}", "{{ 'a%' % missing }}",
    "{{ {'b': 1, 'a': 2} }}{% for k in {'b': 1, 'a': 2} %}{{ k }}{% endfor %}",
    # filters
    "{{ people | unique(attribute='city') | map(attribute='name') | list }} {{ words | unique(case_sensitive=true) | list }}",
    "{{ {'b': 1, 'a': 2} | dictsort(by='value', reverse=true) }} {{ {'B': 1, 'a': 2} | dictsort(true) }}",
    "{{ people | max(attribute='age') }} {{ people | min(attribute='name') }} {{ people | sum(attribute='age') }}",
    "{{ matrix | sort(attribute='1', reverse=true) }} {{ pairs | sort(attribute='0') }} {{ words | sort(case_sensitive=true) }}",
    "{{ user | tojson(indent=2) }} {{ [1, {'a': []}] | tojson(2) }} {{ {} | tojson(indent=1) }}",
    "{{ pairs | map('join', '=') | list }} {{ items | map('string') | join }} {{ words | map('upper') | list }}",
    "{{ '0x1f' | int }} {{ '0x1f' | int(base=16) }} {{ '1_000' | int }} {{ '3.9' | int }} {{ 'z' | int(7) }} {{ ' 2e3 ' | float }}",
    "{{ 3 | round }} {{ 2.5 | round }} {{ 3.14159 | round(2) }} {{ 2.1 | round(method='ceil') }} {{ 7 | round(method='floor') }}",
    "{{ 'one, two; three' | wordcount }} {{ 'a\n\nb' | indent(first=true) }}|{{ 'a\n\nb\n' | indent(2, blank=true) }}",
    "{{ 4.0 is divisibleby 2 }} {{ 7.5 is divisibleby 2.5 }} {{ 'x' | safe | length }} {{ s | e | length }}",
    "{{ 'upper' is filter }} {{ 'nope' is filter }} {{ 'odd' is test }} {{ s | e is escaped }} {{ s is escaped }}",
    "{{ '%s-%s' | format(1, 2) }} {{ '%(a)s' | format(a=3) }} {{ text | truncate(20) }} {{ text | truncate(20, true, '>>', 0) }}",
    "{{ items | batch(2) | list }} {{ items | batch(2, 0) | list }} {{ items | slice(2) | list }} {{ range(7) | slice(3, 'x') | list }}",
    "{% for g in people | groupby('city') %}{{ g.grouper }}:{{ g.list | map(attribute='name') | join(',') }};{% endfor %}",
    "{% for city, ps in people | groupby('city', case_sensitive=true) %}{{ city }}={{ ps | length }};{% endfor %}",
    "{{ people | groupby('age') | map(attribute='grouper') | list }}",
    "{{ s | striptags }} {{ '<!-- c -->a  <i>b</i>\n c &amp; d' | striptags }} {{ 'ab' | center(6) }}|{{ 'abc' | center(8) }}|",
    "{{ 'a b&c/d' | urlencode }} {{ {'k': 'v w', 'z': 1} | urlencode }} {{ pairs | urlencode }} {{ 'é' | urlencode }}",
    "{{ 'see https://example.com/x. and www.foo.org or mail bob@ex.com' | urlize }}",
    "{{ text | wordwrap(20) }}|{{ 'short words here' | wordwrap(5, wrapstring='/') }}",
    "{{ 0 | filesizeformat }} {{ 1 | filesizeformat }} {{ 999 | filesizeformat }} {{ 1500 | filesizeformat }} "
    "{{ 3000000 | filesizeformat(true) }} {{ 1e30 | filesizeformat }}",
    "{{ user | pprint }} {{ [1, 'a', none, true] | pprint }}",
    "<p{{ {'class': 'x y', 'id': 3, 'skip': none} | xmlattr }}> {{ {'a': '<&>'} | xmlattr(false) }}",
    "{{ {'a': '&'} | xmlattr | e }} {{ 'a&b x.com' | urlize | e }} {{ ['x' | urlize, {'a': 1} | xmlattr] }}",
    "{{ s | forceescape }} {{ s | e | e }} {{ user | items | list }} {{ user | attr('name') is defined }}",
    "{{ '  x  ' | trim }}|{{ 'xxaxx' | trim('x') }}|{{ 'aaa' | replace('a', 'b', 2) }}|{{ words | first }}{{ words | last }}",
    "{{ 'Hello World' | title }} {{ 'hELLO' | capitalize }} {{ items | reverse | list }} {{ 'abc' | reverse }}",
    "{{ people | selectattr('age', 'gt', 26) | map(attribute='name') | list }} {{ people | rejectattr('age', '==', 30) | list }}",
    "{{ items | select('odd') | list }} {{ items | reject('lt', 2) | list }} {{ [0, 1, '', 'a'] | select | list }}",
    "{{ items | sum }} {{ items | sum(start=10) }} {{ words | join('-') }} {{ people | join(', ', attribute='name') }}",
    "{{ user | length }} {{ 'héllo' | length }} {{ user | list }} {{ 'ab' | list }} {{ items | count }}",
    "{{ none | default('d') }} {{ missing | default('m') }} {{ '' | d('e', true) }} {{ false | default('f', boolean=true) }}",
    "{{ items | map('abs') | list }} {{ [-1.5, 2] | map('abs') | list }} {{ 1.9 | int }} {{ true | int }} {{ 'x' | float(1.5) }}",
    # tests
    "{{ 1 is integer }} {{ true is integer }} {{ 1.0 is float }} {{ true is number }} {{ none is none }} {{ 'a' is string }}",
    "{{ user is mapping }} {{ items is sequence }} {{ 'x' is iterable }} {{ 3 is iterable }} {{ 'ab' is lower }} {{ 'AB' is upper }}",
    "{{ 3 is gt 2 }} {{ 3 is ge 3 }} {{ 2 is lt 1 }} {{ 2 is le 2 }} {{ 2 is ne 2 }} {{ 2 is eq 2.0 }} {{ 2 is in items }}",
    "{{ none is sameas none }} {{ true is sameas true }} {{ n is odd }} {{ n is even }} {{ n is divisibleby 7 }}",
    # computed slice bounds and unary operands: values the engine builds, not context data
    "{{ 'abcdef'[1:-1:2] }} {{ items[n - n:n * 0 + 2] }} {{ -(n + 1) }} {{ +(2 * n) }}",
    # errors on both sides
    "{{ missing }}", "{{ user.nope }}", "{{ 1 / 0 }}", "{% for %}", "{{ 'a' + 1 }}", "{{ items | nosuch }}",
    "{% set ns = 1 %}{% set ns.a = 2 %}", "{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}",
    "{% macro m() %}{% endmacro %}{{ m(z=1) }}", "{{ text | truncate(1) }}", "{{ items | dictsort }}",
    "{% for i in items %}{{ loop(i) }}{% endfor %}",
]


@pytest.mark.parametrize("source", CONSTRUCTS)
def test_construct_renders_as_jinja2(source):
    same, got, want = agree(source, VARS)
    assert same, f"\nours:   {got}\njinja2: {want}"


@pytest.mark.parametrize("source", [
    "{% include 'other.html' %}", "{% extends 'base.html' %}", "{% import 'm.html' as m %}",
    "{% from 'm.html' import x %}",
])
def test_loader_statements_are_refused(source):
    with pytest.raises(RuntimeError, match=r"^template error: Encountered unknown tag '\w+'\. \(in <string>:1\)$"):
        ours(source, {})


# ---------------------------------------------------------------------------
# Corners Jinja2's own suite checks, a table per family, beside Jinja2.

# A parameter named caller, varargs or kwargs is an ordinary parameter; a
# call block's body still reaches a declared `caller`.
SPECIAL_PARAMS = [
    "{% macro m(caller=none) %}[{{ caller() if caller else 'no' }}]{% endmacro %}{% call m() %}body{% endcall %}{{ m() }}",
    "{% macro m(a, caller=none) %}{{ a }}:{{ caller() }}{% endmacro %}{% call m(1) %}b{{ n }}{% endcall %}",
    "{% macro m(caller=none) %}{{ caller is none }}{% endmacro %}{{ m() }}{% call m() %}b{% endcall %}{{ m(caller=3) }}",
    "{% macro m(a, caller=none) %}{{ a }}{{ caller }}{% endmacro %}{{ m(1) }}|{{ m(1, 2) }}|{{ m(1, caller=3) }}",
    "{% macro m(caller=none) %}{{ m.caller }}{{ m.arguments }}{% endmacro %}{{ m() }}",
    "{% macro m(caller=none) %}{{ caller() }}{{ m.caller }}{% endmacro %}{% call m() %}x{% endcall %}",
    "{% macro m(varargs=1) %}{{ varargs }}{{ m.catch_varargs }}{% endmacro %}{{ m() }}|{{ m(5) }}",
    "{% macro m(varargs=1) %}{{ varargs }}{% endmacro %}{{ m(5, 6) }}",
    "{% macro m(kwargs=1) %}{{ kwargs }}{{ m.catch_kwargs }}{% endmacro %}{{ m() }}|{{ m(kwargs=3) }}|{{ m(4) }}",
    "{% macro m(kwargs=1) %}{{ kwargs }}{% endmacro %}{{ m(z=3) }}",
    "{% macro m(varargs) %}{{ varargs }}{% endmacro %}{{ m(5) }}", "{% macro m(varargs) %}{{ varargs }}{% endmacro %}{{ m() }}",
    "{% macro m(a=1) %}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1, 2, z=3) }}",
    "{% macro m() %}{{ caller }}{% endmacro %}{{ m() }}", "{% macro m() %}x{% endmacro %}{% call m() %}y{% endcall %}",
    "{% macro m() %}{{ caller(1) }}{% endmacro %}{% call(a, caller=none) m() %}x{{ a }}{{ caller }}{% endcall %}",
    "{% macro each(xs, caller=none) %}{% for x in xs %}{{ caller(x) }}{% endfor %}{% endmacro %}"
    "{% call(v) each(items) %}<{{ v }}>{% endcall %}",
    "{% macro m(caller) %}{% endmacro %}x", "{% macro m(caller) %}{{ caller() }}{% endmacro %}",
    "{% macro m(a,\ncaller) %}{{ caller }}{% endmacro %}", "{% macro m(caller, b=1) %}{{ caller }}{% endmacro %}",
    "{% macro m() %}{{ caller(1) }}{% endmacro %}{% call(caller) m() %}{{ caller }}{% endcall %}",
]


@pytest.mark.parametrize("source", SPECIAL_PARAMS)
def test_special_parameters_behave_as_jinja2(source):
    same, got, want = agree(source, VARS)
    assert same, f"\nours:   {got}\njinja2: {want}"


# Valid syntax: number literals, argument unpacking, calls after filters and
# tests, the `+` modifier, blocks in one template and block sets with filters.
SYNTAX = [
    "{{ 0x1f }} {{ 0o17 }} {{ 0b101 }} {{ 1_000 }} {{ 1_000.5 }} {{ 1e1_0 }} {{ 0X1F }} {{ 0B1 }} {{ 0O7 }} {{ 00 }} {{ 0_0 }}",
    "{{ 1_0e2 }} {{ 0x_1 }} {{ 1.5_0 }} {{ 00.5 }} {{ 0e0 }} {{ 1E+05 }} {{ 1_000e1_0 }} {{ matrix.0x1 }} {{ matrix.0b1.0o2 }}",
    "{{ 0x1f.real }} {{ 0b1.5 }}", "{{ 1.e5 }}", "{{ 1._5 }}", "{{ 0x }}", "{{ 1__0 }}", "{{ 1_ }}", "{{ 012 }}",
    "{{ 0b2 }}", "{{ 0x1g }}", "{{ 1_.5 }}", "{{ 0_1 }}", "{{ 1e }}", "{{ 1. }}", "{% set n = 0x10 %}{{ n + 0o10 }}",
    "{% for i in range(0b11) %}{{ i }}{% endfor %}{% if 1_0 == 10 %}y{% endif %}{% with w = 2_5 %}{{ w }}{% endwith %}",
    # unpacking
    "{{ range(*items) | list }} {{ dict(**user) }} {{ dict(b=2, **user) }} {{ range(1, *[4]) | list }}",
    "{{ '%s-%s' | format(*words) }} {{ words | join(*['-']) }} {{ 3 is divisibleby(*[3]) }} {{ dict(**{}, ) }}",
    "{% macro m(a, b) %}{{ a }}{{ b }}{% endmacro %}{{ m(*pairs[0]) }}{{ m(**{'a': 1, 'b': 2}) }}{{ m(1, **{'b': 5}) }}",
    "{% macro m(a) %}{{ a }}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(*items, **user) }}",
    "{% for i in items %}{{ loop.cycle(*['a', 'b']) }}{% endfor %}", "{{ dict(**user, b=2) }}", "{{ range(*items, 3) }}",
    "{{ dict(*items) }}", "{{ f(*items, *items) }}", "{{ dict(**user, **user) }}", "{{ dict(**user, *items) }}",
    "{{ dict(a=1, *items) }}", "{{ dict(**items) }}", "{{ range(*n) }}", "{{ dict(**{1: 2}) }}", "{{ dict(a=1, **{'a': 2}) }}",
    "{{ range(*'ab') }}", "{{ (*items) }}", "{{ [*items] }}", "{{ range(*) }}", "{{ dict(**) }}", "{{ range(*items,) | list }}",
    "{% macro box() %}[{{ caller(*varargs) }}]{% endmacro %}{% call(a, b) box(*pairs[0]) %}{{ a }}={{ b }}{% endcall %}",
    "{% filter replace(*['a', 'o']) %}banana{% endfilter %}{% set t | replace(**{'old': 'n', 'new': 'm'}) %}nun{% endset %}{{ t }}",
    # calls after a filter or test, and on any postfix expression
    "{{ s | attr('count')('l') }} {{ user | attr('items')() | list }} {{ s | attr('upper')() }} {{ 1 is odd() }}",
    "{{ 'a' ~ user | attr('get')('name') }} {{ [s][0].upper() }} {{ (items | list)[0] }} {{ words | first() }}",
    "{{ (s is string)() }}", "{{ items | list[0] }}", "{{ items | list.0 }}", "{{ 1 is odd()() }}", "{{ user | attr('get')('x', 3) }}",
    "{% set f = user | attr('get') %}{{ f('age') }}{% if user | attr('get')('name') %}y{% endif %}",
    # the + modifier
    "a {%+ if 1 %} b {% endif +%} c", "a {{+ 1 }} b", "a {{ 1 +}} b", "a {#+ c +#} b", " {#+ c +#} {#- d +#} ",
    "a {%+ raw %} x {%+ endraw +%} b", "a {%- raw +%} x {%- endraw -%} b", "a {% raw -%} x {%+ endraw %} b",
    "{{ n +}}", "{%+- if 1 %}x{% endif %}", "{%-+ if 1 %}x{% endif %}", "{{+ n +}}", "{{+ -n }}", "{% raw %}a{% endraw +%} b",
    " {%+ for i in items +%}{{ i }}{%+ else +%}e{%+ endfor +%} ", "{%+ set x +%} y {%+ endset +%}[{{ x }}]",
    "{%+ macro m() +%}M{%+ endmacro +%}{{ m() }}{%+ filter upper +%}f{%+ endfilter +%}",
    # blocks in one template
    "{% block a %}A{{ n }}{% endblock %}|{{ self.a() }}", "{% set v = 1 %}{% block a %}{{ v }}{% endblock %}",
    "{% for i in items %}{% block a %}[{{ i }}]{% endblock %}{% endfor %}",
    "{% for i in items %}{% block a scoped %}[{{ i }}]{% endblock %}{% endfor %}", "{% block a %}x{% endblock a %}",
    "{% block a %}x{% endblock b %}", "{% block a %}{% endblock %}{% block a %}{% endblock %}",
    "{% block a required %}x{% endblock %}", "{% block a required %}{% endblock %}",
    "{% block a scoped required %}{# c #} {% endblock %}", "{% block a required scoped %}{% endblock %}",
    "{{ self.b() }}{% block b %}B{% endblock %}", "{% block a %}{% block b %}in{% endblock %}out{% endblock %}|{{ self.b() }}",
    "{% block a %}{{ super() }}{% endblock %}", "{{ self }}", "{% if 1 %}{% block a %}x{% endblock %}{% endif %}",
    "{% block a %}{% set q = 1 %}{{ q }}{% endblock %}{{ q is defined }}", "{% block 1 %}{% endblock %}", "{% block a %}",
    "{% block a.b %}{% endblock %}", "{% block a-b %}{% endblock %}", "{{ self.a() is escaped }}{% block a %}<{% endblock %}",
    "{% block a %}{{ self.a() }}{% endblock %}", "{% set x %}{% block a %}x{% endblock %}{% endset %}",
    "{% block a %}{% for i in items %}{{ loop.index }}{% endfor %}{% endblock %}",
    "{% filter upper %}{% block a %}x{% endblock %}{% endfilter %}",
    "{% with a = 1 %}{% block b %}{{ a is defined }}{% endblock %}{% endwith %}", "{% block a %}{{ loop }}{% endblock %}",
    "{% block a %}{{ self.a is defined }}{{ self.a is callable }}{% endblock %}", "{{ self.a() }}", "{% set self = 1 %}{{ self }}",
    "{% macro m() %}{{ self.a() }}{% endmacro %}{% block a %}A{% endblock %}{{ m() }}",
    "{% block a %}{% macro q() %}Q{% endmacro %}{% endblock %}{{ q() }}", "{% block a %}{% endblock %}{{ self.a.x }}",
    "{% block a %}{% endblock %}{{ self.a(1) }}", "{% block a %}{{ v }}{% endblock %}{% set v = 1 %}{{ self.a() }}",
    "{% macro m(x) %}{% block a %}{{ x is defined }}{% endblock %}{% endmacro %}{{ m(1) }}",
    # block sets through filters
    "{% set x | upper %}ab{{ s }}{% endset %}{{ x }}{{ x is escaped }}", "{% set x | replace('a', 'b') | upper %}ab{% endset %}{{ x }}",
    "{% set x | e %}<{% endset %}{{ x is escaped }}{{ x }}", "{% set a, b %}ab{% endset %}{{ a }}{{ b }}",
    "{% set a, b | upper %}ab{% endset %}{{ b }}", "{% set ns = namespace() %}{% set ns.x | upper %}ab{% endset %}{{ ns.x }}",
    "{% set x | %}ab{% endset %}", "{% set x | nosuch %}ab{% endset %}{{ x }}", "{% set x | length %}abc{% endset %}{{ x + 1 }}",
    "{% set x | safe %}<{% endset %}{{ x is escaped }}",
    "{% set x | default('q') %}{% endset %}[{{ x }}]", "{% set x %}<{% endset %}{{ x is escaped }}{{ x | e }}",
    "{% for i in items %}{% set x | string | center(5) %}{{ i }}{% endset %}[{{ x }}]{% endfor %}",
    "{% set x | trim | title %}  {% for w in words %}{{ w }} {% endfor %}{% endset %}{{ x }}",
    "{% set x | indent(2, true) %}a\nb{% endset %}{{ x }}", "{% set (a, b) = 1, 2 %}{{ a }}{{ b }}",
    "{% for (a, b) in pairs %}{{ a }}{{ b }}{% endfor %}",
    # nested and one-item tuple targets
    "{% for (x,) in [[1]] %}{{ x }}{% endfor %}", "{% for ((x, y), z) in [[[1, 2], 3]] %}{{ x }}{{ z }}{% endfor %}",
    "{% for x, (y, z) in [[1, [2, 3]]] %}{{ z }}{% endfor %}", "{% set (x,) = [1] %}{{ x }}", "{% set () = [] %}",
    "{% set ((x, y), z) = [[1, 2], 3] %}{{ x }}", "{% set x, (y, z) = [1, [2, 3]] %}{{ z }}", "{% set (a) = 1 %}{{ a }}",
    "{% for a, (b, c) in [[1, [2, 3]], [4, [5]]] %}{{ c }}{% endfor %}", "{% set (a, b) = [1] %}",
    "{% set (a, (b,)) = [1, ['<']] %}{% set (c, d) | upper %}{{ b }}{% endset %}{{ c }}{{ d }}",
    "{% for (k, v) in user | dictsort %}{% set (a, b) = (v, k) %}{{ b }}={{ a }};{% endfor %}",
]


@pytest.mark.parametrize("source", SYNTAX)
def test_syntax_renders_as_jinja2(source):
    same, got, want = agree(source, VARS)
    assert same, f"\nours:   {got}\njinja2: {want}"


# Values: printf-style formats of negative integers, int of non-finite texts,
# markup kept through the operations Markup keeps it through, and the number
# attributes templates reach.
VALUES = [
    "{{ '%x|%X|%o|%#x|%#X|%#o|%08x|%-8x|%.5x|%+x|% x|%#010x|%#.5o' % (-255,) * 13 }}",
    "{% set v = -255 %}{{ '%x|%X|%o|%#x|%#X|%#o|%08x|%-8x|%.5x|%+x|% x|%#010x|%#.5o' % (v, v, v, v, v, v, v, v, v, v, v, v, v) }}",
    "{{ '%d|%i|%u|%5d|%05d|%.3d|%+d|%05.3d|% 05x' % (-5, -5, -5, -5, -5, -5, -5, -5, 255) }}",
    "{{ '%x' | format(-1) }} {{ '%#o' % 0 }}{{ '%#x' % 0 }}{{ '%#o' % 8 }}{{ '%.0d' % 0 }} {{ '%x' % true }} {{ '%#.0o' % 0 }}",
    "{{ '%#5.3x' % 1 }}|{{ '%-#8o' % -8 }}|{{ '%0#8o' % -8 }}|{{ '%#05x' % 5 }}|{{ '%-05d' % 5 }}|{{ '%+05d' % 5 }}",
    "{{ '%x' % 1.5 }}", "{{ '%d' % -2.7 }} {{ '%X' % -9223372036854775807 }} {{ '%o' % (-9223372036854775807 - 1) }}",
    "{{ '%(a)x|%(a)#o' | format(a=-10) }} {{ '%*x' % (6, -10) }} {{ '%-*.*X' % (7, 4, -10) }}|",
    "{{ '%5%' % () }}", "{{ '%5%' % (1,) }}", "{{ '%(a)%' % {'a': 1} }}", "{{ '%.2%' | format() }}", "{{ '%%|%d%%' % -3 }}",
    "{{ 'inf' | int }} {{ '1e999' | int }} {{ 'nan' | int }} {{ '-inf' | int(3) }} {{ '1e5' | int }} {{ '1e400' | int(7) }}",
    "{{ ' -Infinity ' | int(4) }} {{ 'NaN' | int(default=5) }} {{ 'nan' | float | int }}",
    "{{ 'inf' | float | int }}", "{{ (1e308 * 10) | int }}",
    # markup through operations
    "{{ ('<'|safe ~ '<'|safe) is escaped }} {{ ('<'|safe ~ '<') }}{{ ('<'|safe ~ '<') is escaped }}",
    "{{ ('<'|safe + '<') is escaped }}{{ ('<'|safe + '<') }} {{ ('<' + '<'|safe) is escaped }}{{ ('<' + '<'|safe) }}",
    "{{ ('<'|safe + '<'|safe) }} {{ ('<' + '<') is escaped }}",
    "{{ ' <x> '|safe|trim is escaped }} {{ ' <x> '|safe|upper is escaped }} {{ ' <x> '|safe|replace('x', '&') }}",
    "{{ ' <x> '|safe|replace('x', '&'|safe) }} {{ ' <x> '|safe|replace('x', '&') is escaped }}",
    "{{ ('%s<'|safe) % '&' }} {{ ('%s<'|safe) | format('&') }} {{ ('%s<'|safe) | format('&') is escaped }}",
    "{{ ['<'|safe, '&'] | join }} {{ ['<'|safe, '&'] | join is escaped }} {{ ['<', '&'] | join('|'|safe) }}",
    "{{ ('a<'|safe).split('<') }} {{ ('a'|safe)[0] is escaped }} {{ ('ab'|safe)[0:1] is escaped }} {{ (('a'|safe) * 2) is escaped }}",
    "{{ ('a<b'|safe)|striptags is escaped }} {{ 'a'|safe|title is escaped }} {{ 'a'|safe|capitalize is escaped }}",
    "{{ 'a'|safe|lower is escaped }} {{ 'a'|safe|center(5) is escaped }} {{ 'a'|safe|indent is escaped }}",
    "{{ 'a'|safe|truncate is escaped }} {{ 'a'|safe|wordwrap is escaped }} {{ 'a'|safe|string is escaped }}",
    "{{ 'a'|safe|reverse is escaped }} {{ 'a'|safe|first is escaped }} {{ 'a'|safe|urlize is escaped }} {{ 'a'|safe|e is escaped }}",
    "{{ ('<a>'|safe).replace('a', '&') }}|{{ ('<a>'|safe).replace('a', '&') is escaped }}",
    "{{ ('|'|safe).join(['<', '&'|safe]) }}|{{ ('|'|safe).join(['<']) is escaped }}",
    "{{ (' <a> '|safe).strip() is escaped }}{{ (' <a> '|safe).upper() is escaped }}{{ ('a'|safe).title() is escaped }}"
    "{{ ('a'|safe).capitalize() is escaped }}{{ ('ab'|safe).split('b')[0] is escaped }}{{ ('ab'|safe).lstrip() is escaped }}",
    "{{ ('abc <d>'|safe)|truncate(5, end='<') }}|{{ ('abcdefghijkl'|safe)|truncate(5, true, '<', 0) }}",
    "{{ ('%s|%r|%d'|safe) % ('<', '<', 3) }} {{ ('%(a)s'|safe) % {'a': '<'} }} {{ ('%s'|safe) % ('<'|safe) }}",
    "{{ '%s'|format('<'|safe) is escaped }} {{ 'x'|safe|trim('<') is escaped }} {{ '&lt;x'|safe|trim('<') }}",
    "{{ ('x'|safe) + 1 }}", "{{ ('<'|safe)|indent(2, true) is escaped }} {{ ['<'|safe] }} {{ ('ab'|safe)|list }}",
    "{% macro m() %}<{% endmacro %}{{ m() | e }}{{ m() is escaped }}", "{% filter upper %}<{% endfilter %}",
    "{% macro m() %}{{ caller() is escaped }}{{ caller() | e }}{% endmacro %}{% call m() %}<{% endcall %}",
    "{% for i in [[1]] recursive %}{% if i is sequence %}{{ loop(i) is escaped }}{{ loop(i) | e }}{% else %}<{% endif %}{% endfor %}",
    "{% set m = '<b>'|safe %}{{ (m ~ s) | e }} {{ (m + s) | e }} {{ (m + s) is escaped }} {{ m | replace('b', s) | e }}",
    "{{ ('<a>'|safe).replace('a', false) }} {{ ('|'|safe).join([1, none, '<']) }} {{ ('a'|safe).upper(1) }}",
    "{{ 'a'.replace('a', false) }}", "{{ '|'.join([1]) }}", "{{ {'a': '<'|safe, 'b': '<'} | xmlattr }} {{ ('<x.com> &'|safe) | urlize }}",
    "{% set ns = namespace(v=s | safe) %}{{ ns.v | urlize(target='t') }} {{ ns.v | wordwrap(3) | e }}",
    # numbers' attributes
    "{{ 5.real }} {{ 5.imag }} {{ 5.numerator }} {{ 5.denominator }} {{ 2.5.real }} {{ 2.5.imag }} {{ 2.5.is_integer() }}",
    "{{ 2.0.is_integer() }} {{ true.real }} {{ 5|attr('real') }} {{ 2.5|attr('is_integer')() }} {{ n.real }} {{ x.imag }}",
    "{{ true.numerator }}{{ true.imag }} {{ n['real'] }} {{ (n + 1).denominator }} {{ x | attr('real') }} {{ -x.real }}",
    "{{ 5.is_integer() }}", "{{ 2.5.numerator }}", "{{ n.nope }}", "{{ 2.5.is_integer(1) }}", "{{ user.age.real + 1 }}",
    # tests given more arguments than they take
    "{{ 1 is odd(1) is number }}", "{{ 1 is number not in items }}", "{{ 1 is eq (1, 2) }}", "{{ 1 is defined(1) }}",
]


@pytest.mark.parametrize("source", VALUES)
def test_values_match_jinja2(source):
    same, got, want = agree(source, VARS)
    assert same, f"\nours:   {got}\njinja2: {want}"


def refusal(source):
    """Jinja2's compile-time message and line for `source`, or None when it compiles."""
    try:
        ENV.from_string(source)
    except jinja2.TemplateSyntaxError as e:  # TemplateAssertionError is one too
        return f"template error: {e.message} (in <string>:{e.lineno})"
    return None


# Templates Jinja2 refuses when it compiles them: the same refusal, with its message.
REFUSED = [
    "{{ 1 is odd is number }}", "{{ 1 is not odd is number }}", "{{ 1 is number is }}", "{% if x is defined is defined %}{% endif %}",
    "{% set true = 1 %}", "{% set True = 1 %}", "{% set none = 1 %}", "{% set None = 1 %}", "{% set False = 1 %}",
    "{% set false %}x{% endset %}", "{% for true in items %}{% endfor %}", "{% for a, none in items %}{% endfor %}",
    "{% with true = 1 %}{% endwith %}", "{% macro m(true) %}{% endmacro %}", "{% macro true() %}{% endmacro %}",
    "{% set a, true = 1, 2 %}", "{% set (true,) = [1] %}", "{% for (a, (b, none)) in items %}{% endfor %}",
    "{% for (x, loop) in items %}{% endfor %}", "{% macro m() %}{% endmacro %}{% call(none) m() %}{% endcall %}",
    "{% macro m(caller) %}{{ caller() }}{% endmacro %}", "{% macro m(a,\ncaller) %}{{ caller }}{% endmacro %}",
    "x\n{% macro m(caller, b=1) %}{{ caller }}{% endmacro %}",
    "{% macro m() %}{{ caller(1) }}{% endmacro %}{% call(caller) m() %}{{ caller }}{% endcall %}",
    "{% for loop in items %}{% endfor %}", "{% for a, loop in items %}{% endfor %}",
    "{% macro m(a=1, b) %}{% endmacro %}", "{% block a %}{% endblock %}\n{% block a %}{% endblock %}",
    "{% block a %}\n{% block a %}{% endblock %}\n{% endblock %}",
    "{% block a required %}x{% endblock %}", "{% block a-b %}{% endblock %}",
    "{{ dict(**user, b=2) }}", "{{ range(*items, 3) }}", "{{ f(a=1, 2) }}", "{{ 1 2 }}", "{{ 1 2.5 }}", "{{ 012 }}",
    "{% macro m(a,) %}{% endmacro %}", "{% macro m() %}{% endmacro %}{% call(a,) m() %}{% endcall %}",
    "{% for x in items %}{% set loop = 1 %}{% endfor %}", "{{ 1 is number if true else 2 }}", "{{ 1 is number in items }}",
]


# Jinja2 lets these through its parser and Python's compiler refuses the code
# made of them, in words naming Jinja2's internals: refused here too.
@pytest.mark.parametrize("source,message", [
    ("{{ dict(a=1, b=2, a=3) }}", "keyword argument repeated: a"), ("{{ words | join(d='-', d='+') }}", "keyword argument repeated: d"),
    ("{% macro m(a, a) %}{% endmacro %}", "duplicate argument 'a' in function definition"),
    ("{% macro m() %}{% endmacro %}{% call(b, b) m() %}{% endcall %}", "duplicate argument 'b' in function definition"),
])
def test_refused_where_python_refuses_jinja2s_code(source, message):
    with pytest.raises(SyntaxError):
        ENV.from_string(source)
    with pytest.raises(RuntimeError) as info:
        ours(source, VARS)
    assert str(info.value) == f"template error: {message} (in <string>:1)"


@pytest.mark.parametrize("source", REFUSED)
def test_refused_as_jinja2_refuses(source):
    want = refusal(source)
    assert want is not None, "Jinja2 compiles it"
    with pytest.raises(RuntimeError) as info:
        ours(source, VARS)
    assert str(info.value) == want


# ---------------------------------------------------------------------------
# Links, layout and literals: each case beside Jinja2.

URLIZE_TEXT = ("see https://example.com/x. and www.foo.org, (http://a.bc/d_(e)) <www.x.com> "
               "mail bob@ex.com or mailto:ann@b.co.uk; ftp://files.org/a tel:+123 tel: xmpp:me@host "
               "foo.com ab.net x.io héllo.com http://例え.jp/パス WWW.UPPER.ORG https://a.b.c.dev:8080/p?q=1#f "
               "((((www.deep.org)))) www.t.org&gt;, a@b @c x@y.z user@例え.jp http://x.org/'quoted' "
               "&lt;https://lt.org&gt; xn--bcher-kva.de www.xn--bcher-kva.com")


@pytest.mark.parametrize("args", [
    "", "(12)", "(0)", "(-3)", "(true)", "(nofollow=true)", "(target='_blank')", "(target='')", "(rel='me zzz')",
    "(rel='noopener', nofollow=true)", "(rel='')", "(extra_schemes=['ftp://', 'tel:', 'xmpp:'])",
    "(extra_schemes=['ftp:/'], target='t')", "(none, false, none, none, ['tel:'])", "(extra_schemes=('tel:',))",
    "(extra_schemes=[])", "(extra_schemes=['ftp'])", "(extra_schemes=['a:'])", "(extra_schemes=['é:'])",
    "(extra_schemes=['ab:c'])", "(extra_schemes=[1])", "(extra_schemes=1)", "(rel=1)", "(2.5)",
    "(extra_schemes=['tel:', 'ab:c'])", "(extra_schemes=['1x:', '_y:', 'éé:', 'Ab1+.-:'])",
])
def test_urlize_matches_jinja2(args):
    source = "{{ t | urlize" + args + " }}|{{ 'x' | urlize" + args + " }}"
    for text in [URLIZE_TEXT, "1x:q _y:r éé:s Ab1+.-:t ((x)) ()", "", "www.x.org\0 (www.y.org\0)"]:
        same, got, want = agree(source, {"t": text})
        assert same, f"{text!r}\nours:   {got}\njinja2: {want}"


@pytest.mark.parametrize("word", [
    "'(' * 1_000_000", "')' * 1_000_000", "'(' * 500_000 + 'x' + ')' * 500_000", "'&lt;' * 250_000",
    "'www.' + 'a.' * 300_000 + '-'", "'a@' * 400_000", "'&gt;' * 250_000", "'x' * 1_000_000 + '@' + 'y.' * 100_000",
    "'(www.a.org' * 50_000 + ')' * 500_000",
])
def test_urlize_of_one_huge_word_is_linear_and_shallow(word):
    # On a 1 MiB stack: a matcher recursing per character would overflow it,
    # and trimming one character at a time would not end within the timeout.
    rc, out = run_isolated(f"""
        import threading
        out = []
        threading.stack_size(SMALL_STACK)
        word = {word}
        t = threading.Thread(target=lambda: out.append(render("{{{{ w | urlize }}}}", {{"w": word}})))
        t.start()
        t.join()
        print(out[0])
    """, timeout=120)
    assert rc == 0, out
    assert out.startswith("ok:"), out


ESCAPES = [r"\x41", r"\x4", r"\xg1", r"\u00e9", r"\u00E9x", r"\u00e", r"\U0001F600", r"\U00110000", r"\U0010FFFF",
           r"\N{BULLET}", r"\N{bullet}", r"\N{LATIN SMALL LETTER E WITH ACUTE}", r"\N{NOPE}", r"\N{}", r"\N{BULLET",
           r"\N", r"\N{U+2022}", r"\N{HANGUL SYLLABLE GA}", r"\N{CJK UNIFIED IDEOGRAPH-4E00}", r"\N{NO-BREAK SPACE}",
           r"\N{ BULLET}", r"\N{BULLET }", r"\N{EM DASH}x\N{EN DASH}", r"\777", r"\400", r"\8", r"\q", r"\0", r"\12",
           r"\x0A", r"\x7f\x80", r"a\
b"]


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # Jinja2's own, for \8 and the like
@pytest.mark.parametrize("escape", ESCAPES)
def test_string_escapes_decode_as_jinja2(escape):
    for quote in "'\"":
        same, got, want = agree("{{ " + quote + escape + quote + " }}", {})
        assert same, f"\nours:   {got}\njinja2: {want}"


# Integers are 64-bit: within that they agree with Jinja2; past it Jinja2
# goes on exactly and ours is a clear error, never a rounded float.
@pytest.mark.parametrize("source,fits", [
    ("{{ 9223372036854775807 }} {{ -9223372036854775807 - 1 }}", True),
    ("{{ 2 ** 62 + (2 ** 62 - 1) }} {{ 3037000499 * 3037000499 }} {{ -2 ** 63 }}", True),
    ("{{ range(100000) | sum }} {{ (2 ** 62) // -1 }} {{ (-9223372036854775807 - 1) % -1 }}", True),
    ("{{ 12345 | round(-2) }} {{ 12350 | round(-2) }} {{ 12450 | round(-2) }} {{ -12350 | round(-2) }} {{ 5 | round(-40) }}", True),
    ("{{ '9223372036854775807' | int }} {{ '-0x8000000000000000' | int }} {{ 9.2e18 | int }}", True),
    ("{{ 9223372036854775808 }}", False), ("{{ 99999999999999999999 }}", False), ("{{ 2 ** 64 }}", False),
    ("{{ 2 ** 63 }}", False), ("{{ 9223372036854775807 + 1 }}", False), ("{{ 3037000500 * 3037000500 }}", False),
    ("{{ -(-9223372036854775807 - 1) }}", False), ("{{ (-9223372036854775807 - 1) // -1 }}", False),
    ("{{ (-9223372036854775807 - 1) | abs }}", False), ("{{ '99999999999999999999' | int }}", False),
    ("{{ '0x10000000000000000' | int(base=16) }}", False), ("{{ 1e19 | int }}", False),
    ("{% set ns = namespace(f=1) %}{% for i in range(1, 30) %}{% set ns.f = ns.f * i %}{% endfor %}{{ ns.f }}", False),
    ("{{ [2 ** 40, 2 ** 40] | sum * 2 ** 30 }}", False), ("{{ 9223372036854775807 | round(-1) }}", False),
])
def test_integers_past_64_bits_are_an_error(source, fits):
    same, got, want = agree(source, {})
    if fits:
        assert same and got[0] == "ok", f"\nours:   {got}\njinja2: {want}"
    else:
        assert want[0] == "ok", want
        assert got == ("error", "RuntimeError: template error: integer too large: templates compute integers in "
                                "64 bits (in <string>:1)"), got


PPRINT_VALUES = {
    "longlist": list(range(40)), "short": [1, "a", None, True, 2.5, [], {}],
    "nested": {"b": [{"name": "x" * 30, "vals": list(range(12))}, ["t" * 50]], "a": "short", "c": None,
               "d": [True, False, 1.5], "e": {"k": "v" * 70}},
    "longstr": "the quick brown fox jumps over the lazy dog " * 4, "multiline": "line one\nline two is here\n" * 5,
    "strlist": ["word " * 20, "x", "y" * 90, "it's \"quoted\" " * 8, "tabs\there " * 10, "é" * 100],
    "deep": [[[[["leaf " * 20]]]]], "pairs": [[i, "v" * i] for i in range(0, 60, 7)],
    "spaces": "   lead and trail   " * 6, "oneword": "z" * 200, "blank": "", "crlf": "a\r\nb " * 30 + "\r\n",
    "widths": [["a" * n] for n in range(70, 80)] + [{"k" * n: 1} for n in range(70, 80)],
}


@pytest.mark.parametrize("name", sorted(PPRINT_VALUES))
def test_pprint_wraps_as_python(name):
    same, got, want = agree("{{ v | pprint }}|{{ [v] | pprint }}|{{ {'key': v, 'z': (v,)} | pprint }}",
                            {"v": PPRINT_VALUES[name]})
    assert same, f"\nours:   {got}\njinja2: {want}"


def test_pprint_of_built_values_wraps_as_python():
    source = ("{{ (range(30) | list, 'x' * 90, {'b': (1, 2) * 20, 'a': [none] * 30}) | pprint }}"
              "{{ [(1,), (), ('y' * 80,), (2, 'z' * 75)] | pprint }}{{ {'k': ('w ' * 45,)} | pprint }}"
              "{{ dict(z='q ' * 50, y=[1] * 40) | pprint }}{{ [s | safe] * 9 | pprint }}")
    same, got, want = agree(source, {"s": "markup text"})
    assert same, f"\nours:   {got}\njinja2: {want}"


WRAP_TEXT = ("A well-known state-of-the-art tool--really--works; e-mail x-ray re-re-entry -- a -b- c--d ---e- "
             "multi-hyphenated-words-everywhere-in-this-sentence and 123-456 a_b-c_d 9a-b8 x-\nsecond line here, "
             "extraordinarily-long-hyphenated-compound-words-that-do-not-fit-anywhere and "
             "superlongwordwithouthyphens" * 2 + "\n\n  indented\tline  \n----dash-start end-----")


@pytest.mark.parametrize("args", [
    "(10)", "(5)", "(1)", "(3)", "(7, false)", "(12, true, '|')", "(8, break_on_hyphens=false)",
    "(6, false, '/', false)", "(15, wrapstring='<br>')", "(20)", "(4, true, none, true)", "(2)", "(0)",
])
def test_wordwrap_breaks_as_textwrap(args):
    for text in [WRAP_TEXT, "a-b-c-d-e-f-g-h", "--a--b", "x" * 23, "ab-" * 9, "é-è-ê-ë " * 4, "", "  "]:
        same, got, want = agree("{{ t | wordwrap" + args + " }}", {"t": text})
        assert same, f"{text!r}\nours:   {got}\njinja2: {want}"


# What map, select, unique, items, batch and slice give is a generator in
# Jinja2: drawn from once, no length or index, always true. Only its printed
# text differs (Python's holds an address), so none of these print one.
GENERATORS = ["items | map('string')", "items | select('odd')", "items | reject('odd')", "items | unique",
              "user | items", "people | selectattr('age', 'gt', 26)", "people | rejectattr('age')",
              "people | map(attribute='age')", "items | batch(2)", "items | slice(2)", "empty | select"]


@pytest.mark.parametrize("use", [
    "{{ G | list }}", "{{ G | length }}", "{{ G | count }}", "{{ G | first }}", "{{ G | last }}", "{{ (G)[0] }}",
    "{{ G | join(',') }}", "{% for x in G %}{{ loop.length }}{{ loop.revindex }}{{ loop.last }}{% endfor %}",
    "{{ G is sequence }} {{ G is iterable }} {{ G is string }} {{ G is mapping }} {{ G is defined }}",
    "{{ 3 in G }}", "{{ G == [1] }}", "{{ (G) + [1] }}", "{{ (G) * 2 }}", "{{ G | tojson }}", "{{ G | reverse | list }}",
    "{{ G | sort }}", "{{ G | batch(2) | list }}", "{{ 'y' if G else 'n' }}", "{% set g = G %}{{ g | list }}{{ g | list }}",
    "{% set g = G %}{{ g | first }}{{ g | list }}{{ g | first }}", "{% set g = G %}{{ 3 in g }}{{ g | list }}",
    "{% set g = G %}{% for x in g %}{{ x }}{% endfor %}|{% for x in g %}{{ x }}{% else %}drained{% endfor %}",
    "{{ G | random }}", "{{ G | min }}", "{{ G | max }}", "{{ G | unique | list }}", "{{ G | attr('x') is defined }}",
    "{{ (G).x is defined }}", "{{ [G] | length }}", "{{ G | map('string') | list }}", "{{ G | d(2) | list }}",
    "{{ G is callable }} {{ G is none }}", "{{ dict(a=G) | length }}", "{{ G | dictsort }}", "{{ G | items | list }}",
    "{% set g = G %}{{ g is sameas g }}", "{{ G | sum if false else 1 }}", "{{ G | urlencode }}",
    "{{ G | sum }}", "{% set g = G %}{{ g | max }}{{ g | max }}", "{{ [G] | tojson }}", "{{ G | string | length > 0 }}",
])
def test_generator_results_behave_as_jinja2(use):
    for g in GENERATORS:
        same, got, want = agree(use.replace("G", g), VARS)
        assert same, f"{g}\nours:   {got}\njinja2: {want}"


# ---------------------------------------------------------------------------
# Chat templates in the shapes open models ship.

CHAT_TEMPLATES = {
    "plain": "{% for m in messages %}<|{{ m.role }}|>\n{{ m.content }}<|end|>\n{% endfor %}"
             "{% if add_generation_prompt %}<|assistant|>\n{% endif %}",
    "system_first": "{% if messages[0].role == 'system' %}{% set sys = messages[0].content %}{% set rest = messages[1:] %}"
                    "{% else %}{% set sys = 'You are helpful.' %}{% set rest = messages %}{% endif %}"
                    "<<SYS>>{{ sys }}<</SYS>>\n{% for m in rest %}{{ m.role | upper }}: {{ m.content | trim }}\n{% endfor %}",
    "llama_inst": "{{ bos }}{% for m in messages %}{% if m.role == 'user' %}[INST] {{ m.content }} [/INST]"
                  "{% elif m.role == 'assistant' %} {{ m.content }}{{ eos }}{% endif %}{% endfor %}",
    "chatml": "{% for m in messages %}{{ '<|im_start|>' + m.role + '\n' + m.content + '<|im_end|>' + '\n' }}{% endfor %}"
              "{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}",
    "tools_macro": "{% macro render_tool(t) %}- {{ t.name }}({% for p, spec in t.parameters | dictsort %}{{ p }}: {{ spec.type }}"
                   "{{ ', ' if not loop.last }}{% endfor %}): {{ t.description }}{% endmacro %}"
                   "{% if tools %}Tools:\n{% for t in tools %}{{ render_tool(t) }}\n{% endfor %}{% endif %}"
                   "{% for m in messages %}{{ m.role }}> {{ m.content }}\n{% endfor %}",
    "tools_json": "{% if tools %}<tools>{% for t in tools %}{{ t | tojson }}{% endfor %}</tools>\n{% endif %}"
                  "{% for m in messages %}[{{ m.role }}]{{ m.content }}{% endfor %}",
    "ns_flag": "{% set ns = namespace(seen_user=false, n=0) %}{% for m in messages %}{% if m.role == 'user' %}"
               "{% set ns.seen_user = true %}{% set ns.n = ns.n + 1 %}{% endif %}{{ m.role[0] }}{% endfor %}"
               " users={{ ns.n }} any={{ ns.seen_user }}",
    "last_marker": "{% for m in messages %}{{ m.content }}{% if loop.last %} <-last{% else %} | {% endif %}{% endfor %}",
    "alternation": "{% for m in messages %}{% if (m.role == 'user') != (loop.index0 is even) and m.role != 'system' %}"
                   "[order?]{% endif %}{{ loop.index }}:{{ m.role }} {% endfor %}",
    "tool_calls": "{% for m in messages %}{% if m.tool_calls %}{% for c in m.tool_calls %}<call>{{ c.name }}"
                  "{{ c.arguments | tojson }}</call>{% endfor %}{% elif m.role == 'tool' %}<result>{{ m.content }}</result>"
                  "{% else %}{{ m.role }}: {{ m.content }}{% endif %}\n{% endfor %}",
    "call_block": "{% macro turn(role) %}<{{ role }}>{{ caller() | trim }}</{{ role }}>{% endmacro %}"
                  "{% for m in messages %}{% call turn(m.role) %}  {{ m.content }}  {% endcall %}{% endfor %}",
    "filter_block": "{% for m in messages %}{% if m.role == 'system' %}{% filter upper %}{{ m.content }}{% endfilter %}"
                    "{% else %}{% filter lower | trim | replace(' ', '_') %} {{ m.content }} {% endfilter %}{% endif %};{% endfor %}",
    "truncate_content": "{% for m in messages %}{{ m.role }}: {{ m.content | truncate(24, true) }}\n{% endfor %}",
    "joined_roles": "{{ messages | map(attribute='role') | unique | join(', ') }} ({{ messages | length }} turns)",
    "selectattr": "{% for m in messages | selectattr('role', 'equalto', 'user') %}Q{{ loop.index }}: {{ m.content }}\n{% endfor %}",
    "with_block": "{% for m in messages %}{% with r = m.role, c = m.content | default('') %}{{ r }}={{ c | length }} {% endwith %}{% endfor %}",
    "percent_format": "{% for m in messages %}{{ '%-9s|%s' % (m.role, m.content) }}\n{% endfor %}",
    "gemma_like": "{{ bos }}{% if messages[0]['role'] == 'system' %}{% set first = messages[0]['content'] + '\n\n' %}"
                  "{% set loop_messages = messages[1:] %}{% else %}{% set first = '' %}{% set loop_messages = messages %}{% endif %}"
                  "{% for m in loop_messages %}{% set role = 'model' if m['role'] == 'assistant' else m['role'] %}"
                  "<start_of_turn>{{ role }}\n{{ (first if loop.first else '') + m['content'] | trim }}<end_of_turn>\n{% endfor %}"
                  "{% if add_generation_prompt %}<start_of_turn>model\n{% endif %}",
    "mistral_like": "{%- for m in messages %}{%- if m.role == 'user' %}{%- if loop.last and system %}[INST] {{ system }}\n\n"
                    "{{ m.content }}[/INST]{%- else %}[INST] {{ m.content }}[/INST]{%- endif %}{%- else %} {{ m.content }}{{ eos }}"
                    "{%- endif %}{%- endfor %}",
    "recursive_parts": "{% for m in messages %}{{ m.role }}:{% for p in [m.content] recursive %}"
                       "{% if p is string %}{{ p }}{% else %}{{ loop(p) }}{% endif %}{% endfor %}\n{% endfor %}",
    "cycler_roles": "{% set side = cycler('L', 'R') %}{% for m in messages %}{{ side.next() }}:{{ m.content | wordcount }} {% endfor %}",
    "generation_only": "{%- if add_generation_prompt -%}{{- 'Assistant:' -}}{%- else -%}{{- messages | last | attr('content') if false else "
                       "(messages | last).content -}}{%- endif -%}",
}

TOOLS = [{"description": "Look up the weather", "name": "weather",
          "parameters": {"city": {"type": "string"}, "days": {"type": "integer"}}},
         {"description": "Add numbers", "name": "add", "parameters": {"a": {"type": "number"}}}]

CONVERSATIONS = [
    {"add_generation_prompt": True, "bos": "<s>", "eos": "</s>", "system": "", "tools": [],
     "messages": [{"content": "Hi there", "role": "user"}]},
    {"add_generation_prompt": False, "bos": "<s>", "eos": "</s>", "system": "Be brief.", "tools": TOOLS,
     "messages": [{"content": "You are a bot.", "role": "system"}, {"content": "What's 2+2?", "role": "user"},
                  {"content": "4", "role": "assistant"}, {"content": "And <3 & 4>?", "role": "user"}]},
    {"add_generation_prompt": True, "bos": "", "eos": "", "system": "S", "tools": TOOLS[:1],
     "messages": [{"content": "weather?", "role": "user"},
                  {"content": "", "role": "assistant", "tool_calls": [{"arguments": {"city": "Oslo"}, "name": "weather"}]},
                  {"content": "rain, 7°C", "role": "tool"}, {"content": "Bring an umbrella — it's wet.", "role": "assistant"}]},
    {"add_generation_prompt": False, "bos": "B", "eos": "E", "system": "", "tools": [],
     "messages": [{"content": "  padded question with several words in it  ", "role": "user"},
                  {"content": "ünïcödé answer", "role": "assistant"}]},
]


@pytest.mark.parametrize("name", sorted(CHAT_TEMPLATES))
def test_chat_template_corpus_matches_jinja2(name):
    source = CHAT_TEMPLATES[name]
    for conversation in CONVERSATIONS:
        for m in conversation["messages"]:
            m.setdefault("tool_calls", None)
        same, got, want = agree(source, conversation)
        assert same and got[0] == "ok", f"{name}\nours:   {got}\njinja2: {want}"


# ---------------------------------------------------------------------------
# Random templates beside Jinja2.

DIFF_VARS = {
    "flag": False, "items": [3, 1, 2, 3], "n": 4, "nothing": None, "people": VARS["people"], "s": "ab <c> d",
    "user": {"age": 41, "name": "Bo"}, "words": ["b", "A", "c"], "x": -1.5, "empty": [], "pairs": [["a", 1], ["b", 2]],
}
ATOMS = ["0", "1", "-2", "7", "2.5", "0.5", "-0.0", "'a'", "'Ab c'", "''", "'x-y z'", "'<i>'", "true", "false", "none",
         "n", "x", "s", "items", "words", "user", "people", "flag", "nothing", "empty", "pairs", "user.name",
         "people[0].age", "items[1]", "items[-1]", "words[0]", "s[1:3]", "items[::2]", "[1, 'a']", "(1, 2)", "(3,)",
         "{'k': 1}", "{'b': 2, 'a': [1]}", "range(3)", "user.items() | list", "user.get('name')", "missing",
         "'www.a-b.org, x-y:z (http://e.com/(a))'", "'well-known half--way self-evidently'", "'a@b.co ' * 12",
         "people * 2", "'\\u00e9\\x41\\N{BULLET}'", "'spaced   words ' * 9",
         "0x1f", "0o17", "0b101", "1_000", "2_5.0_1", "1_0e-1", "pairs.0x1", "-0x10", "'<b>' | safe", "s | safe", "2.5.real",
         "n.denominator", "x.is_integer()", "user | attr('get')('name')", "s | attr('upper')()", "range(*[1, 4]) | list",
         "dict(**user)", "dict(k=1, **{'j': 2})", "words | join(*['-'])", "(user | attr('keys'))() | list"]
FILTERS = ["upper", "lower", "title", "capitalize", "trim", "length", "first", "last", "list", "sort", "reverse|list",
           "join(',')", "unique|list", "sum", "min", "max", "default('z')", "string", "int", "float", "abs", "round",
           "round(1)", "tojson", "e", "striptags", "center(7)", "truncate(9)", "wordcount",
           "batch(2)|list", "slice(2)|list", "dictsort", "items|list", "map('string')|list", "select('odd')|list",
           "reject('even')|list", "selectattr('age', 'gt', 26)|list", "format(1)", "indent(2)",
           "replace('a', 'o')", "urlencode", "count", "forceescape", "sort(reverse=true)",
           "map(attribute='name')|list", "groupby('age')|list", "filesizeformat", "xmlattr", "d(1, true)",
           "pprint", "wordwrap(4)", "wordwrap(3, false, '|')", "wordwrap(5, break_on_hyphens=false)", "urlize",
           "urlize(4, true)", "urlize(extra_schemes=['x-y:'])", "urlize(target='t', rel='r')"]
TESTS = ["defined", "undefined", "none", "string", "number", "integer", "float", "mapping", "sequence", "iterable",
         "even", "odd", "divisibleby 2", "eq 1", "gt 1", "lt 'b'", "in [1, 2]", "lower", "upper", "boolean", "true",
         "callable", "sameas none", "escaped", "filter", "test"]
BINOPS = ["+", "-", "*", "/", "//", "%", "~", "and", "or", "==", "!=", "<", ">=", "in", "not in"]
INT_FORMATS = ["%x", "%X", "%o", "%#x", "%#X", "%#o", "%08x", "%-6X|", "%.4o", "%+x", "% o", "%#010x", "%d", "%05d", "%+.3d"]
MARKUP_OPS = ["(({a}) | safe) + {b}", "{a} + (({b}) | safe)", "(({a}) | safe) ~ {b}", "(('%s<' | safe) % {a})",
              "(({a}) | safe | string).upper()", "(({a}) | safe | string).replace('a', {b})", "(({a}) | safe | trim)",
              "((({a}) | safe | string) * 2)", "(('|' | safe).join([{a} | string, {b} | string]))", "((({a}) | safe | string)[:2])",
              "(({a}) | safe | center(9))", "(({a}) | safe | format({b}))"]


def random_expr(rng, depth=0):
    roll = rng.random()
    if depth > 2 or roll < 0.3:
        return rng.choice(ATOMS)
    if roll < 0.5:
        return f"({random_expr(rng, depth + 1)} {rng.choice(BINOPS)} {random_expr(rng, depth + 1)})"
    if roll < 0.7:
        return f"({random_expr(rng, depth + 1)} | {rng.choice(FILTERS)})"
    if roll < 0.8:
        return f"({random_expr(rng, depth + 1)} is {'not ' if rng.random() < 0.3 else ''}{rng.choice(TESTS)})"
    if roll < 0.9:
        return (f"({random_expr(rng, depth + 1)} if {random_expr(rng, depth + 1)}"
                f"{' else ' + random_expr(rng, depth + 1) if rng.random() < 0.7 else ''})")
    if roll < 0.93:
        return f"[{random_expr(rng, depth + 1)}, {random_expr(rng, depth + 1)}]"
    if roll < 0.96:
        op = rng.choice(MARKUP_OPS).format(a=random_expr(rng, depth + 1), b=random_expr(rng, depth + 1))
        return f"({op}{rng.choice(['', ' is escaped', ' | e', ' | length'])})"
    if roll < 0.98:
        return f"('{rng.choice(INT_FORMATS)}' % ({random_expr(rng, depth + 1)},))"
    return f"(not {random_expr(rng, depth + 1)})"


def random_statement(rng, depth=0):
    e = lambda: random_expr(rng, 1)  # noqa: E731
    body = lambda: random_statement(rng, depth + 1) if depth < 2 else "{{ " + e() + " }}"  # noqa: E731
    kind = rng.randrange(15)
    if kind == 0:
        return "{% if " + e() + " %}" + body() + "{% else %}" + body() + "{% endif %}"
    if kind == 1:
        return "{% for v in " + e() + " %}{{ loop.index }}{{ v }}" + body() + "{% else %}E{% endfor %}"
    if kind == 2:
        return "{% set t = " + e() + " %}{{ t }}" + body()
    if kind == 3:
        return "{% macro mm(a, b=" + e() + ") %}{{ a }}/{{ b }}{% endmacro %}{{ mm(" + e() + ") }}"
    if kind == 4:
        return "{% filter " + rng.choice(["upper", "trim", "e", "title", "replace('a', '_')"]) + " %}" + body() + "{% endfilter %}"
    if kind == 5:
        return "{% set ns = namespace(v=" + e() + ") %}{% set ns.v = " + e() + " %}{{ ns.v }}"
    if kind == 6:
        return "{% with w = " + e() + " %}{{ w }}" + body() + "{% endwith %}"
    if kind == 7:
        return "{% set blk %}" + body() + "{% endset %}[{{ blk }}]"
    if kind == 8:
        return ("{% macro wrap(v) %}<{{ caller(v) }}>{% endmacro %}{% call(q) wrap(" + e() + ") %}{{ q }}" + body()
                + "{% endcall %}")
    if kind == 9:
        return ("{% for v in [" + e() + ", [" + e() + ", [" + e() + "]]] recursive %}{% if v is sequence and v is not string "
                "and v is not mapping %}({{ loop(v) }}){% else %}{{ loop.depth }}{{ v }}{% endif %}{% endfor %}")
    if kind == 10:
        return ("{% set c = cycler(" + e() + ", " + e() + ") %}{% set j = joiner() %}{% for v in items %}{{ j() }}{{ c.next() }}"
                "{% endfor %}")
    if kind == 11:
        return "{% set blk | " + rng.choice(["upper", "trim | title", "e", "length", "replace('a', '<') | e", "wordcount"]) + " %}" \
            + body() + "{% endset %}[{{ blk }}]"
    if kind == 12:
        name = rng.choice(["b1", "b2", "b3"])
        return "{% block " + name + rng.choice(["", " scoped"]) + " %}" + body() + "{% endblock %}{{ self." + name + "() }}"
    if kind == 13:
        return ("{% macro cm(v, caller=none) %}{{ caller(v) if caller else v }}{% endmacro %}{{ cm(" + e() + ") }}"
                "{% call(q) cm(" + e() + ") %}<{{ q }}>" + body() + "{% endcall %}")
    return "{{ " + e() + " }}"


BREAKAGES = ["{% if x %}", "{{ 1 +", "{% for %}", "{{ ) }}", "{% endfor %}", "{{ a b }}", "{% set %}",
             "{% macro %}", "{{ 'open }}", "{% filter %}x{% endfilter %}", "{{ x | }}", "{% with a %}{% endwith %}"]


def random_template(rng):
    parts = [random_statement(rng) if rng.random() < 0.5 else "{{ " + random_expr(rng) + " }}" for _ in range(rng.randint(1, 3))]
    source = " ".join(parts)
    if rng.random() < 0.1:
        cut = rng.randrange(len(source) + 1)
        source = source[:cut] + rng.choice(BREAKAGES) + source[cut:]
    return source


def test_random_templates_agree_with_jinja2():
    seed = 20261217
    rng = random.Random(seed)
    for i in range(3000):
        source = random_template(rng)
        same, got, want = agree(source, DIFF_VARS)
        assert same, f"seed {seed}, case {i}: {source!r}\nours:   {got}\njinja2: {want}"


# ---------------------------------------------------------------------------
# Bounds on hostile templates.

# Tests chain only after an argument: `x is defined is defined` is refused as Jinja2 refuses it.
CHAIN_LINKS = [".a", "+1", "[0]", "|e", " or x", "~x", "*1", " is divisibleby 1", "(1)", " and x", "-1", "|e(1)"]


def run_isolated(code, timeout=60):
    """Runs `code` in a child with 1 GiB of address space; returns (exit code, output)."""
    from bounded import bound, memory_cap, sanitizer
    limit, env = memory_cap(1024)
    # A sanitizer's frames are several times larger: the same depth needs more stack.
    small_stack = (1 << 20) * (4 if sanitizer() else 1)
    prelude = textwrap.dedent(f"""
        import sys, threading
        SMALL_STACK = {small_stack}
        from quorvane.prompts import ChatPromptTemplate
        def render(source, variables):
            try:
                return "ok:" + ChatPromptTemplate().user(source).format(variables).to_messages()[0]["content"][:40]
            except RuntimeError as e:
                return "error:" + str(e)[:200]
    """)
    proc = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=bound(timeout), preexec_fn=limit, env=env)
    return proc.returncode, proc.stdout + proc.stderr


def test_long_operator_chains_are_nesting_errors_on_a_small_stack():
    # A 1 MiB thread stack: recursion over 200,000 links would overflow it.
    rc, out = run_isolated(f"""
        links = {CHAIN_LINKS!r}
        results = []
        def work():
            for link in links:
                body = "x" + link * 200000
                for source in ["{{{{ " + body + " }}}}", "{{% set y = " + body + " %}}", "{{% if " + body + " %}}{{% endif %}}"]:
                    results.append(render(source, {{"x": {{"a": 1}}}}))
        threading.stack_size(SMALL_STACK)
        t = threading.Thread(target=work)
        t.start()
        t.join()
        print("\\n".join(results))
    """)
    assert rc == 0, out
    lines = out.strip().splitlines()
    assert len(lines) == 3 * len(CHAIN_LINKS)
    assert all(line.startswith("error:template error: template nested too deeply") for line in lines), out


def test_repeating_nothing_many_times_is_immediate():
    # Counting to 10**18 to repeat an empty text would never end.
    rc, out = run_isolated("""
        print(render("[{{ '' * 10**18 }}{{ [] * 9223372036854775807 }}{{ () * 10**18 }}{{ 10**18 * '' }}]", {}))
    """, timeout=60)
    assert rc == 0 and out.strip() == "ok:[[]()]", out


def test_chains_within_the_limit_still_render():
    assert ours("{{ x" + ".a" * 0 + " }}{{ 1" + " + 1" * 150 + " }}{{ s" + "|e" * 150 + " }}", {"x": 1, "s": "<"}) == "1151&lt;"


@pytest.mark.parametrize("source,variables", [
    # nested literals over one big string share it instead of copying it
    ("{% set a = [s, s, s, s] %}{% set b = [a, a, a, a] %}{% set c = [b, b, b, b] %}{% set d = [c, c, c, c] %}"
     "{{ d | length }}{{ d[3][3][3][3] | length }}", {"s": "x" * 30_000_000}),
    ("{% set n = namespace(k=0) %}{% for i in range(2000) %}{% if s %}{% set n.k = n.k + 1 %}{% endif %}{% endfor %}{{ n.k }}",
     {"s": "x" * 30_000_000}),
])
def test_big_shared_values_stay_within_memory(source, variables):
    rc, out = run_isolated(f"""
        print(render({source!r}, {{"s": "x" * {len(variables["s"])}}}))
    """)
    assert rc == 0 and out.startswith("ok:"), out


@pytest.mark.parametrize("source", [
    "{{ 'x\ny\nz' | indent(30000000) }}", "{{ 'x' | indent(10**12) }}", "{{ 'a\nb' * 1000 | indent(100000) }}",
    "{{ 'x' | center(10**12) }}", "{{ [1] | batch(1, 0) | list }}{{ [1] | batch(10**12, 0) | list }}",
    "{{ range(10) | slice(10**12) | list }}", "{{ '%*d' % (10**9, 1) }}", "{{ ('x' * 20000000) | wordwrap(1) }}",
    "{% set a = [s, s] %}{% set b = [a, a] %}{% set c = [b, b] %}{% set d = [c, c] %}{{ d }}",
    "{% set a = [s, s] %}{% set b = [a, a] %}{% set c = [b, b] %}{% set d = [c, c] %}{{ d | tojson }}",
    "{% set ns = namespace(a=[s]) %}{% for i in range(500) %}{% set ns.a = [ns.a, ns.a] %}{% endfor %}{{ ns.a | length }}",
    "{{ s | replace('x', s) }}", "{{ (s ~ s ~ s ~ s) | length }}",
    "{% set t = ('' | safe) + (s | replace('x', '<')) %}{{ t | length }}", "{{ (('%s' | safe) % (s | replace('x', '<'))) | length }}",
    "{{ ('|' | safe).join([s | replace('x', '&')]) | length }}",
])
def test_text_building_filters_hit_the_size_limit(source):
    rc, out = run_isolated(f"""
        print(render({source!r}, {{"s": "x" * 10_000_000}}))
    """)
    assert rc == 0, out
    assert out.startswith("error:template error: ") and "Memory" not in out, out


@pytest.mark.parametrize("source,variables", [
    ("{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", {}),
    ("{% macro f() %}{% call f() %}x{% endcall %}{% endmacro %}{{ f() }}", {}),
    ("{% for x in [v] recursive %}{{ loop(x) }}{% endfor %}", {"v": [[[[[[[[[[[[1]]]]]]]]]]]] * 2}),
    ("{% for k in t recursive %}{{ loop(t) }}{% endfor %}", {"t": [1, 2]}),
    ("{% block a %}{{ self.a() }}{% endblock %}", {}), ("{% block a %}{% block b %}{{ self.a() }}{% endblock %}{% endblock %}", {}),
    ("{% macro f(caller=none) %}{% call f() %}x{% endcall %}{% endmacro %}{{ f() }}", {}),
    ("{% macro f(n) %}{% for i in range(100) %}{{ f(n) if n < 3 else '' }}{% endfor %}{% endmacro %}{{ f(0) }}", {}),
])
def test_unbounded_recursion_is_a_template_error(source, variables):
    rc, out = run_isolated(f"""
        import threading
        out = []
        threading.stack_size(SMALL_STACK)
        t = threading.Thread(target=lambda: out.append(render({source!r}, {variables!r})))
        t.start()
        t.join()
        print(out[0])
    """)
    assert rc == 0, out
    assert out.startswith("error:template error: "), out


def test_fuzzed_templates_never_crash():
    rc, out = run_isolated("""
        import random
        rng = random.Random(7)
        pieces = ["{{", "}}", "{%", "%}", "{#", "#}", "macro", "call", "endcall", "endmacro", "filter", "endfilter",
                  "for", "in", "recursive", "endfor", "set", "ns", ".", "(", ")", "[", "]", "{", "}", "|", "~", "%",
                  "'s'", "1", "x", "loop", "caller", "namespace", "with", "endwith", "if", "else", "endif", ",", "=",
                  " ", "\\\\u00e9", "'%s'", "*", "**", "-"]
        bad = 0
        for _ in range(3000):
            source = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 40)))
            r = render(source, {"x": [1, {"a": "b"}], "ns": 1})
            if not (r.startswith("ok:") or r.startswith("error:template error: ")):
                bad += 1
                print("bad", repr(source), r)
        print("done", bad)
    """, timeout=120)
    assert rc == 0 and out.strip().endswith("done 0"), out


def test_many_blocks_each_render_by_name():
    rc, out = run_isolated("""
        source = "{{ self.b49999() }}|" + "".join("{% block b" + str(i) + " %}" + str(i % 10) + "{% endblock %}" for i in range(50_000))
        print(render(source, {}))
    """, timeout=60)
    assert rc == 0 and out.startswith("ok:9|0123456789"), out


def test_compiled_templates_are_reused_invisibly():
    t = ChatPromptTemplate().user("{% for i in items %}{{ i }}{% endfor %}{{ n }}")
    assert t.format({"items": [1, 2], "n": 3}).to_messages()[0]["content"] == "123"
    assert t.format({"items": [], "n": "z"}).to_messages()[0]["content"] == "z"
    for _ in range(2):
        with pytest.raises(RuntimeError) as info:
            ours("x\n{% for i in items %}", {})
        assert str(info.value) == ("template error: Unexpected end of template. Jinja was looking for the following "
                                   "tags: 'endfor' or 'else'. The innermost block that needs to be closed is 'for'. "
                                   "(in <string>:2)")
