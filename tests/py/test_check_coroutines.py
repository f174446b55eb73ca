"""The scanner for the coroutine shapes g++ 12 compiles wrongly: what it
must catch, and ordinary code it must leave alone."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check_coroutines.py"
_spec = importlib.util.spec_from_file_location("check_coroutines", SCRIPT)
check = importlib.util.module_from_spec(_spec)
sys.modules[_spec.name] = check
_spec.loader.exec_module(check)


def kinds(text):
    return [what.split(" inside")[0] for _, what in check.check_text(text)]


BAD = [
    ("aggregate_argument", "co_await f(Options{1, 2});", "braced temporary"),
    ("empty_braces_argument", "co_return co_await send(c, {}, nullptr);", "braced temporary"),
    ("nested_call_argument", "auto r = co_await a.b(g(Fn{p}));", "braced temporary"),
    ("template_callee", "co_await walk<std::vector<int>>(n, {\"x\"}, cb);", "braced temporary"),
    ("multiline", "co_await open(s,\n   body,\n   {\"trace\", false});", "braced temporary"),
    ("conditional_branch", "auto x = ok ? co_await f() : 0;", "co_await"),
    ("conditional_else", "return flag ? a : co_await g(y);", "co_await"),
    ("conditional_condition", "int v = co_await ready() ? 1 : 2;", "co_await"),
    ("nested_conditional", "v = a ? b : c ? co_await d() : e;", "co_await"),
    ("conditional_in_argument", "use(p, q ? r : co_await s());", "co_await"),
    ("blocking_lambda", "co_await rt::blocking([db] { return db->count(); });", "lambda written"),
    ("blocking_lambda_ref", "auto n = co_await rt::blocking([&] { return n; });", "lambda written"),
    ("blocking_lambda_params", "co_await qv::rt::blocking([]() mutable -> int { return 1; });", "lambda written"),
    ("value_capture_elsewhere", "co_await wait_done([this, want] { return done >= want; });", "lambda capturing by value"),
    ("init_capture_elsewhere", "co_await run([s = std::move(s)]() { use(s); });", "lambda capturing by value"),
]


@pytest.mark.parametrize("snippet,expected", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_finds_each_hazard(snippet, expected):
    assert kinds(snippet) and all(k.startswith(expected) for k in kinds(snippet)), kinds(snippet)


GOOD = [
    ("named_aggregate", "const Options o{1, 2};\nco_await f(o);"),
    ("named_closure", "auto job = [db] { return db->count(); };\nco_await rt::blocking(std::move(job));"),
    ("blocking_with_args", "co_await rt::blocking(&load, db, path);"),
    ("braces_after_the_operand", "auto r = co_await f(x); Json j{{\"a\", r}};"),
    ("block_after_co_await", "if (co_await ready()) { co_return T{1}; }"),
    ("lambda_body_braces", "co_await rt::with_deadline([&]() -> asio::awaitable<void> { S s{1}; co_return; }(), d);"),
    ("ref_capture_lambda", "co_await retry(events, [&] { return inner.invoke(m); });"),
    ("conditional_without_co_await", "auto p = f ? &*f : nullptr;\nco_return co_await s(q, p);"),
    ("conditional_in_earlier_statement", "x = a ? b : c;\nco_await g();"),
    ("conditional_after_block", "if (x) { co_await f(); }\nint y = a ? b : c;"),
    ("co_await_in_lambda_in_conditional", "auto h = ok ? [&]() -> aw { co_await f(); }() : g();"),
    ("subscript_not_lambda", "co_await send(parts[i], names[0]);"),
    ("structured_binding", "auto& [a, b] = co_await pair_of();"),
    ("braces_in_strings_and_comments", "co_await f(\"{x}\", '{'); // co_await g(T{}) ? a : b\n/* {} */"),
    ("raw_string", "co_await f(R\"x({\"a\": ?})x\");"),
    ("digit_separator", "co_await sleep(1'000'000);"),
    ("ctor_init_list", "S::S(int a) : a_(a), b_{a ? 1 : 2} {}"),
    ("template_args_in_callee", "co_await task<std::pair<int, int>>(a < b, c);"),
]


@pytest.mark.parametrize("snippet", [g[1] for g in GOOD], ids=[g[0] for g in GOOD])
def test_leaves_ordinary_code_alone(snippet):
    assert check.check_text(snippet) == []


def test_reports_the_line():
    assert [line for line, _ in check.check_text("a();\n\nco_await f(\n  1,\n  T{});\n")] == [5]


def test_command_fails_on_a_hazard_and_passes_clean_files(tmp_path):
    bad = tmp_path / "bad.cpp"
    bad.write_text("void f() {\n  co_await g(Options{});\n}\n")
    good = tmp_path / "good.hpp"
    good.write_text("void f() {\n  const Options o{};\n  co_await g(o);\n}\n")
    run = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True, text=True)
    assert run.returncode == 1
    assert run.stdout.strip() == f"{bad}:2: braced temporary inside a co_await operand (build it in its own statement first)"
    run = subprocess.run([sys.executable, str(SCRIPT), str(good)], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout


def test_the_tree_is_clean():
    run = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout
