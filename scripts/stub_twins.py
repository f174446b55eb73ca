"""Adds the awaitable twins the built module declares to the type stubs.

Every method that waits has a twin "a<name>" made by the call frame; its
stub is the sync method's with `async def` (or, for a stream, the same
parameters returning an AsyncIterator of the sync stream's events). Run
after adding twins, with the built module importable:

    PYTHONPATH=build/python python3 scripts/stub_twins.py

It edits src/py/stubs/quorvane/*.pyi in place and prints what it could not
place (a stub-only base whose runtime classes do not all have the twin).
"""

from __future__ import annotations

import ast
import importlib
import inspect
import pathlib
import re
import sys

STUBS = pathlib.Path(__file__).resolve().parent.parent / "src" / "py" / "stubs" / "quorvane"
AWAITABLE = "Awaitable twin of `"
STREAM = "Async-iterator twin of `"


def twin_kind(obj) -> str | None:
    doc = getattr(obj, "__doc__", None) or ""
    if AWAITABLE in doc:
        return "await"
    if STREAM in doc:
        return "stream"
    return None


def runtime_twins(module) -> tuple[dict[str, dict[str, str]], dict[str, str]]:
    """{class: {sync name: kind}} and {function: kind} of one submodule."""
    classes: dict[str, dict[str, str]] = {}
    functions: dict[str, str] = {}
    for name, obj in vars(module).items():
        if inspect.isclass(obj) and obj.__module__.rsplit(".", 1)[-1] == module.__name__.rsplit(".", 1)[-1]:
            found = {}
            for klass in obj.__mro__:
                for attr in vars(klass):
                    kind = twin_kind(getattr(klass, attr))
                    if kind and attr.startswith("a") and attr[1:] not in found:
                        found[attr[1:]] = kind
            if found:
                classes[name] = found
        elif callable(obj):
            kind = twin_kind(obj)
            if kind and name.startswith("a"):
                functions[name[1:]] = kind
    return classes, functions


def stream_item(tree: ast.Module, returns: str) -> str:
    m = re.fullmatch(r"Iterator\[(.*)\]", returns)
    if m:
        return m.group(1)
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name == returns:
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and item.name == "__next__" and item.returns is not None:
                    return ast.unparse(item.returns)
    raise SystemExit(f"stub_twins: cannot tell the events of stream type {returns}")


def twin_text(lines: list[str], fn: ast.FunctionDef, kind: str, tree: ast.Module) -> str:
    start = min([fn.lineno] + [d.lineno for d in fn.decorator_list]) - 1
    text = "".join(lines[start:fn.end_lineno])
    text = re.sub(rf"\bdef {fn.name}\(", f"def a{fn.name}(", text, count=1)
    if kind == "await":
        text = re.sub(rf"\bdef a{fn.name}\(", f"async def a{fn.name}(", text, count=1)
    else:
        returns = ast.unparse(fn.returns) if fn.returns is not None else "object"
        item = stream_item(tree, returns)
        head, sep, tail = text.rpartition("->")
        tail = re.sub(r"^\s*.*?:\s*\.\.\.", f" AsyncIterator[{item}]: ...", tail, count=1, flags=re.S)
        text = head + sep + tail
    return text if text.endswith("\n") else text + "\n"


def stub_bases(tree: ast.Module) -> dict[str, list[str]]:
    return {n.name: [ast.unparse(b).split("[")[0] for b in n.bases] for n in tree.body if isinstance(n, ast.ClassDef)}


def covered(name: str, bases: dict[str, list[str]], runtime: set[str]) -> list[str]:
    """The runtime classes a stub class stands for: itself, or its stub subclasses."""
    if name in runtime:
        return [name]
    out = []
    for other, parents in bases.items():
        if name in parents:
            out.extend(covered(other, bases, runtime))
    return out


def process(path: pathlib.Path, module) -> list[str]:
    source = path.read_text()
    tree = ast.parse(source)
    lines = source.splitlines(keepends=True)
    classes, functions = runtime_twins(module)
    runtime_classes = {n for n, o in vars(module).items() if inspect.isclass(o)}
    bases = stub_bases(tree)
    inserts: list[tuple[int, str]] = []
    problems: list[str] = []

    classes_by_name = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}

    def handle(body, owner_twins, has, where, where_targets=None):
        by_name: dict[str, list[ast.FunctionDef]] = {}
        for fn in body:
            if isinstance(fn, ast.FunctionDef) and f"a{fn.name}" not in has:
                by_name.setdefault(fn.name, []).append(fn)
        for name, fns in by_name.items():
            kinds = owner_twins(name)
            if kinds is None:
                continue
            if len(set(kinds)) != 1 or None in kinds:
                if where_targets is None:
                    problems.append(f"{path.name}: {where}.{name}: twin on some runtime classes only")
                    continue
                # Only some classes of a stub-only base have the twin: each of
                # them gets it in its own body.
                for target, kind in zip(where_targets, kinds):
                    node = classes_by_name.get(target)
                    if kind is None or node is None or f"a{name}" in {f.name for f in node.body if hasattr(f, "name")}:
                        continue
                    text = "".join(twin_text(lines, fn, kind, tree) for fn in fns)
                    text = re.sub(r"^\s*@override\n", "", text, flags=re.M)
                    inserts.append((node.end_lineno, text))
                continue
            # Overloads stay together: every twin goes after the last sync one.
            text = "".join(twin_text(lines, fn, kinds[0], tree) for fn in fns)
            inserts.append((fns[-1].end_lineno, text))

    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            targets = covered(node.name, bases, runtime_classes)
            if not targets:
                continue
            has = {f.name for f in node.body if isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef))}

            def owner_twins(name, targets=targets):
                kinds = [classes.get(t, {}).get(name) for t in targets]
                return None if all(k is None for k in kinds) else kinds

            handle(node.body, owner_twins, has, node.name, targets)
    has = {f.name for f in tree.body if isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef))}
    handle(tree.body, lambda name: [functions[name]] if name in functions else None, has, "<module>")

    # The module's __all__ names the function twins right after their sync ones.
    runtime_all = list(getattr(module, "__all__", []))
    for node in tree.body:
        if (isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name)
                and node.targets[0].id == "__all__" and isinstance(node.value, (ast.List, ast.Tuple))):
            names = [e.value for e in node.value.elts if isinstance(e, ast.Constant)]
            wanted = []
            for n in names:
                wanted.append(n)
                if f"a{n}" in runtime_all and f"a{n}" not in names:
                    wanted.append(f"a{n}")
            if wanted != names:
                start, end = node.lineno - 1, node.end_lineno
                body = "".join(f'    "{n}",\n' for n in wanted)
                lines[start:end] = [f"__all__ = [\n{body}]\n"]
                # Later line numbers moved: ask for another run.
                problems.append(f"{path.name}: __all__ rewritten; run again")
                path.write_text("".join(lines))
                return problems
    if not inserts:
        return problems
    # Overloads of one name end up together: insert after the last one.
    for end, text in sorted(inserts, key=lambda x: -x[0]):
        lines.insert(end, text)
    out = "".join(lines)
    if "AsyncIterator" in out and not re.search(r"^from collections\.abc import .*\bAsyncIterator\b", out, re.M):
        if re.search(r"^from collections\.abc import ", out, re.M):
            out = re.sub(r"^from collections\.abc import (.*)$",
                         lambda m: "from collections.abc import " + ", ".join(sorted({*m.group(1).split(", "), "AsyncIterator"})),
                         out, count=1, flags=re.M)
        else:
            out = "from collections.abc import AsyncIterator\n" + out
    path.write_text(out)
    return problems


def main() -> int:
    problems = []
    for path in sorted(STUBS.glob("*.pyi")):
        if path.stem.startswith("_"):
            continue
        module = importlib.import_module(f"quorvane.{path.stem}")
        problems += process(path, module)
    for p in problems:
        print(p)
    return 0


if __name__ == "__main__":
    sys.exit(main())
