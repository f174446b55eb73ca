"""The type stubs shipped beside the module: they match the built module
(stubtest), they type every public name (basedpyright's completeness score),
and the examples and the README's snippets type-check against them."""
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import quorvane
from bounded import service_env

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
ALLOWLIST = HERE / "stubtest_allowlist.txt"
# The built module's folder: the stubs are copied into quorvane/ beside it.
MODULE_DIR = Path(quorvane.__file__).parent
STUB_DIR = MODULE_DIR / "quorvane"
TIMEOUT = 600


def run(args, cwd=None, env_path=None, mypy_path=None):
    # basedpyright runs on node and never loads the module: without the
    # sanitizer runtime, whose reports would be node's own.
    env = service_env() if args[0] == "basedpyright" else dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(str(p) for p in ([env_path] if env_path else []) + [MODULE_DIR])
    if mypy_path:
        env["MYPYPATH"] = str(mypy_path)
    return subprocess.run(args, cwd=cwd or ROOT, env=env, capture_output=True, text=True, timeout=TIMEOUT)


def stubtest(package_dir=None):
    return run([sys.executable, "-m", "mypy.stubtest", "quorvane", "--concise", "--allowlist", str(ALLOWLIST)],
               env_path=package_dir)


def explain_stubtest(out):
    lines = [ln for ln in out.splitlines() if ln.strip()]
    missing = sorted(ln.split(" ")[0] for ln in lines if ln.endswith(" is not present in stub"))
    rest = [ln for ln in lines if not ln.endswith(" is not present in stub")]
    text = []
    if missing:
        text.append("runtime names without a stub (add them to src/py/stubs/quorvane/):\n  " + "\n  ".join(missing))
    if rest:
        text.append("stubs that differ from the module:\n  " + "\n  ".join(rest))
    return "\n".join(text)


def test_import_loads_the_extension_module_not_the_stub_folder():
    assert quorvane.__spec__.origin == quorvane.__file__
    assert quorvane.__file__.endswith(".so")
    assert hasattr(quorvane, "sum_as_string")
    assert (STUB_DIR / "py.typed").is_file()
    assert (STUB_DIR / "__init__.pyi").is_file()
    # Only stubs and the marker beside the module: nothing Python would import.
    assert sorted({p.suffix for p in STUB_DIR.iterdir()}) == [".pyi", ".typed"]


def test_stubs_match_the_module():
    proc = stubtest()
    assert proc.returncode == 0, explain_stubtest(proc.stdout) + proc.stderr


def test_a_changed_signature_fails_stubtest(tmp_path):
    # The check is only worth having if a drifted stub fails it: change one
    # default in a copy of the stubs beside the same module file.
    pkg = tmp_path / "pkg"
    shutil.copytree(STUB_DIR, pkg / "quorvane")
    os.symlink(quorvane.__file__, pkg / Path(quorvane.__file__).name)
    graph = pkg / "quorvane" / "graph.pyi"
    text = graph.read_text()
    assert "recursion_limit: int = 25" in text
    graph.write_text(text.replace("recursion_limit: int = 25", "recursion_limit: int = 26"))
    proc = stubtest(package_dir=pkg)
    assert proc.returncode != 0
    assert "quorvane.graph.StateGraph.__new__ is inconsistent" in proc.stdout


def test_every_public_name_is_typed():
    proc = run(["basedpyright", "--verifytypes", "quorvane", "--outputjson"])
    report = json.loads(proc.stdout)
    completeness = report["typeCompleteness"]
    assert completeness["pyTypedPath"] == str(STUB_DIR / "py.typed")
    untyped = [f"{s['name']}: " + "; ".join(d["message"] for d in s["diagnostics"])
               for s in completeness["symbols"] if not s["isTypeKnown"] or s["isTypeAmbiguous"]]
    errors = [d["message"] for d in report["generalDiagnostics"] if d["severity"] == "error"]
    assert completeness["completenessScore"] == 1, "\n".join(untyped + errors)


def readme_snippets():
    text = (ROOT / "README.md").read_text()
    return re.findall(r"```python\n(.*?)```", text, flags=re.S)


def checked_files(tmp_path):
    files = sorted(str(p) for p in (ROOT / "examples").glob("*.py"))
    snippets = readme_snippets()
    assert files and snippets
    for i, code in enumerate(snippets):
        path = tmp_path / f"readme_snippet_{i}.py"
        path.write_text(code)
        files.append(str(path))
    return files


def mypy_strict(tmp_path, *targets):
    # The examples import the test suite's fakes (tests/ on their path): those
    # are read for their types, but their own errors are not what is checked.
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\nstrict = True\n\n[mypy-fakes.*]\nfollow_imports = silent\n")
    return run([sys.executable, "-m", "mypy", "--config-file", str(config), "--cache-dir", str(tmp_path / "cache"),
                *targets], mypy_path=ROOT / "tests")


def basedpyright_errors(tmp_path, *files, mode=None):
    # basedpyright's own defaults unless a mode is named; the fakes the
    # examples import are found on tests/.
    config = tmp_path / "pyrightconfig.json"
    settings = {"extraPaths": [str(ROOT / "tests")]}
    if mode:
        settings["typeCheckingMode"] = mode
    config.write_text(json.dumps(settings))
    proc = run(["basedpyright", "--project", str(config), "--outputjson", *files])
    report = json.loads(proc.stdout)
    return [f"{d['file']}:{d['range']['start']['line'] + 1}: {d['message']}"
            for d in report["generalDiagnostics"] if d["severity"] == "error"]


def test_stubs_pass_mypy_strict_and_basedpyright(tmp_path):
    proc = mypy_strict(tmp_path, "-p", "quorvane")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    errors = basedpyright_errors(tmp_path, *sorted(str(p) for p in STUB_DIR.glob("*.pyi")))
    assert not errors, "\n".join(errors)


def test_examples_and_readme_pass_mypy_strict(tmp_path):
    proc = mypy_strict(tmp_path, *checked_files(tmp_path))
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_examples_and_readme_pass_basedpyright(tmp_path):
    errors = basedpyright_errors(tmp_path, *checked_files(tmp_path))
    assert not errors, "\n".join(errors)


# Each line misuses a result or an argument; both checkers must report every one.
MISUSES = [
    "n: int = StateGraph().compile().invoke({})",
    'OpenAIChat("k", "m").invoke([{"role": "user", "content": "hi"}])["txt"]',
    'OpenAIChat("k", "m").with_cache(None)',
    'ReactAgent(OpenAIChat("k", "m"), [CalculatorTool()]).invoke("q")["iterations"].upper()',
    'BufferMemory(max_messages="20")',
]


MISUSE_HEAD = ("from quorvane.agents import ReactAgent\nfrom quorvane.graph import StateGraph\n"
               "from quorvane.memory import BufferMemory\nfrom quorvane.providers import OpenAIChat\n"
               "from quorvane.tools import CalculatorTool\n")


def reported_misuses(tmp_path, head, misuses, mode=None):
    """The lines of `misuses` (after `head`) that should be reported, and the
    lines mypy --strict and basedpyright (in `mode`) report."""
    path = tmp_path / "misuse.py"
    path.write_text(head + "\n".join(misuses) + "\n")
    first = head.count("\n") + 1
    proc = mypy_strict(tmp_path, str(path))
    by_mypy = {int(m) for m in re.findall(rf"{re.escape(path.name)}:(\d+): error", proc.stdout)}
    errors = basedpyright_errors(tmp_path, str(path), mode=mode)
    by_basedpyright = {int(e.split(":")[1]) for e in errors}
    return set(range(first, first + len(misuses))), (by_mypy, proc.stdout), (by_basedpyright, "\n".join(errors))


def test_type_checkers_report_misused_results_and_arguments(tmp_path):
    lines, (by_mypy, out), (by_basedpyright, errors) = reported_misuses(tmp_path, MISUSE_HEAD, MISUSES)
    assert by_mypy == lines, out
    assert by_basedpyright == lines, errors


# Each line is sound use that both checkers must accept: plain dict lists where
# the module reads messages, documents or cases, lists of several classes, and
# narrowing of the results.
USES = """
import os
from quorvane._types import IdentifiedDocument
from quorvane.agents import ReactAgent
from quorvane.evaluators import run_eval
from quorvane.loaders import HtmlLoader, MarkdownLoader, TextLoader, load_concurrent
from quorvane.mcp import McpClient
from quorvane.providers import OpenAIChat
from quorvane.retrieval import Bm25Index, MemoryVectorStore, VectorRetriever, evaluate_retrieval
from quorvane.embeddings import FunctionEmbeddings
from quorvane.splitters import RecursiveCharacterSplitter

docs = [{"content": "a", "id": "1"}]
Bm25Index().add(docs)
store = MemoryVectorStore()
store.add(docs, [[1.0]])
chunks = RecursiveCharacterSplitter().split_documents(docs)
store.add(chunks, [[1.0]])
cases = [{"input": "q", "expected": "a"}]
run_eval(cases, str.upper, [{"name": "exact_match"}])
dataset = [{"query": "q", "relevant_ids": ["1"]}]
evaluate_retrieval(VectorRetriever(FunctionEmbeddings(lambda t: [[1.0] for _ in t], 1), store), dataset)
batch = [MarkdownLoader("a.md"), HtmlLoader("a.html"), TextLoader("a.txt")]
loaded: list[IdentifiedDocument] = [d for r in load_concurrent(batch) for d in r if "content" in d]
errors: list[str] = [d["error"] for r in load_concurrent(batch) for d in r if "content" not in d]
client = McpClient.connect_stdio("server", [])
ReactAgent(OpenAIChat(os.environ["KEY"], "m"), client.tools())
"""


def test_type_checkers_accept_sound_uses(tmp_path):
    path = tmp_path / "uses.py"
    path.write_text(USES)
    proc = mypy_strict(tmp_path, str(path))
    assert proc.returncode == 0, proc.stdout
    errors = basedpyright_errors(tmp_path, str(path))
    assert not errors, "\n".join(errors)
