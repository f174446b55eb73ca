"""Prompt rendering throughput.

ChatPromptTemplate.format + to_messages per second (the template compiles on
every call) beside Jinja2's Environment(undefined=StrictUndefined)
.from_string(...).render(...) for each message, also compiling every time.
Goal: >= 5x. The ratio to Jinja2 with cached compiled templates is printed
too.

Then two larger templates through ChatPromptTemplate.format (compiled
templates are reused by text) beside Jinja2's compiled template rendering the
same variables: a 1k-item loop (goal >= 2x) and a macro-heavy tool listing
(goal: ahead, >= 1x).

The build directory comes from QV_BUILD_DIR (default "build").
"""

import sys
import time

from benchlib import best_round, build_dir, verdict

sys.path.insert(0, str(build_dir() / "python"))

import jinja2  # noqa: E402
from quorvane.prompts import ChatPromptTemplate  # noqa: E402

SYSTEM = "You are {{ persona }}. Answer in {{ language | upper }}.{% if rules %} Rules:{% for r in rules %}\n- {{ r }}{% endfor %}{% endif %}"
USER = "{{ question }} (context: {{ docs | join(', ') }})"
VARS = {"persona": "a terse assistant", "language": "english", "rules": ["cite sources", "be brief", "no guesses"],
        "question": "What is BPE?", "docs": ["doc one", "doc two", "doc three"]}


LOOP = ("{% for m in messages %}<|{{ m.role }}|>{{ m.content | trim }}{% if m.name %} ({{ m.name }}){% endif %}"
        "{% if not loop.last %}\n{% endif %}{% endfor %}")
LOOP_VARS = {"messages": [{"content": f"  message number {i} with some text  ", "name": "bob" if i % 3 == 0 else "",
                           "role": "user" if i % 2 else "assistant"} for i in range(1000)]}
MACROS = ("{% macro param(name, spec) %}{{ name }}: {{ spec.type }}{% if spec.description %} - {{ spec.description }}"
          "{% endif %}{% endmacro %}{% macro tool(t) %}### {{ t.name }}\n{{ t.description }}\n"
          "{% for name, spec in t.parameters | dictsort %}- {{ param(name, spec) }}\n{% endfor %}{% endmacro %}"
          "{% for t in tools %}{{ tool(t) }}{% endfor %}")
MACRO_VARS = {"tools": [{"description": f"Tool {i} does things", "name": f"tool_{i}",
                         "parameters": {f"p{j}": {"description": "a parameter" if j % 2 else "", "type": "string"}
                                        for j in range(5)}} for i in range(50)]}


def per_second(fn, seconds=1.0):
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        fn()
        n += 1
    return n / (time.perf_counter() - start)


def main():
    template = ChatPromptTemplate.from_messages([("system", SYSTEM), ("user", USER)])

    def ours():
        return template.format(VARS).to_messages()

    def jinja_compiling():
        env = jinja2.Environment(undefined=jinja2.StrictUndefined)
        return [env.from_string(SYSTEM).render(**VARS), env.from_string(USER).render(**VARS)]

    env = jinja2.Environment(undefined=jinja2.StrictUndefined)
    cached = [env.from_string(SYSTEM), env.from_string(USER)]

    def jinja_cached():
        return [t.render(**VARS) for t in cached]

    assert [m["content"] for m in ours()] == jinja_compiling()
    a, b, c = per_second(ours), per_second(jinja_compiling), per_second(jinja_cached)
    ratio = a / b
    print(f"quorvane format+to_messages {a:10.0f}/s")
    print(f"jinja2 compile+render       {b:10.0f}/s  ratio {ratio:6.1f}x  goal >= 5x: {verdict(ratio >= 5)}")
    print(f"jinja2 cached render        {c:10.0f}/s  ratio {a / c:6.2f}x")

    for label, source, variables, goal in [("1k-item loop", LOOP, LOOP_VARS, 2.0), ("macro-heavy", MACROS, MACRO_VARS, 1.0)]:
        t = ChatPromptTemplate.from_messages([("user", source)])
        compiled = env.from_string(source)
        assert t.format(variables).to_messages()[0]["content"] == compiled.render(**variables)
        mine = best_round(lambda: t.format(variables).to_messages())
        ref = best_round(lambda: compiled.render(**variables))
        ratio = ref / mine
        print(f"{label:14s} quorvane {mine * 1e3:7.2f} ms  jinja2 compiled {ref * 1e3:7.2f} ms  "
              f"ratio {ratio:5.2f}x  goal >= {goal:g}x: {verdict(ratio >= goal)}")


if __name__ == "__main__":
    main()
