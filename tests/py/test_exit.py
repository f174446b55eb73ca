"""The interpreter exits cleanly while native work that calls Python is still
under way: no call into Python starts once exit has begun, and threads that
wait for native work never crash the process."""

import os
import subprocess
import sys
import textwrap

import pytest

from bounded import THREADED_FORK_UNSUPPORTED

GRAPH = """
import threading, time
from quorvane.graph import StateGraph, START, END
def slow(s):
    time.sleep(0.2)
    return {"n": 1}
g = StateGraph()
for name in ("a", "b", "c"):
    g.add_node(name, slow)
g.add_edge(START, "a"); g.add_edge("a", "b"); g.add_edge("b", "c"); g.add_edge("c", END)
c = g.compile()
"""

CASES = {
    "stream left running": GRAPH + "s = c.stream({})\nnext(s)\n",
    "daemon thread inside invoke": GRAPH + textwrap.dedent(
        """
        t = threading.Thread(target=lambda: c.invoke({}), daemon=True)
        t.start()
        time.sleep(0.1)
        """
    ),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_exit_while_work_runs(name):
    out = subprocess.run([sys.executable, "-c", CASES[name]], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ))
    assert out.returncode == 0, out.stderr
    assert "terminate called" not in out.stderr


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.skipif(THREADED_FORK_UNSUPPORTED is not None, reason=str(THREADED_FORK_UNSUPPORTED))
def test_forked_child_builds_its_own_runtime():
    code = textwrap.dedent(
        """
        import os, warnings
        warnings.simplefilter("ignore")
        from quorvane.graph import StateGraph, START, END
        g = StateGraph()
        g.add_node("a", lambda s: {"n": s.get("n", 0) + 1})
        g.add_edge(START, "a"); g.add_edge("a", END)
        c = g.compile()
        assert c.invoke({}) == {"n": 1}
        pid = os.fork()
        if pid == 0:
            os._exit(0 if c.invoke({"n": 5}) == {"n": 6} else 3)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert c.invoke({}) == {"n": 1}
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
