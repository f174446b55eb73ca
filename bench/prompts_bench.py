"""Prompt rendering throughput.

ChatPromptTemplate.format + to_messages per second (the template compiles on
every call) beside Jinja2's Environment(undefined=StrictUndefined)
.from_string(...).render(...) for each message, also compiling every time.
Goal: >= 5x. The ratio to Jinja2 with cached compiled templates is printed
too.

The build directory comes from QV_BUILD_DIR (default "build").
"""

import sys
import time

from benchlib import build_dir, verdict

sys.path.insert(0, str(build_dir() / "python"))

import jinja2  # noqa: E402
from quorvane.prompts import ChatPromptTemplate  # noqa: E402

SYSTEM = "You are {{ persona }}. Answer in {{ language | upper }}.{% if rules %} Rules:{% for r in rules %}\n- {{ r }}{% endfor %}{% endif %}"
USER = "{{ question }} (context: {{ docs | join(', ') }})"
VARS = {"persona": "a terse assistant", "language": "english", "rules": ["cite sources", "be brief", "no guesses"],
        "question": "What is BPE?", "docs": ["doc one", "doc two", "doc three"]}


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


if __name__ == "__main__":
    main()
