#!/usr/bin/env python3
"""Checks the installed pelko_python stubs with mypy and pyright.

The correct samples (pelko-python/tests/typing/ok.py and every example in
examples/) must pass both checkers with no error. The misuse sample must
fail with exactly the errors its "# expect: mypy=CODES pyright=RULES" marks
name (comma-separated), on the marked lines, and nowhere else. Run it in an environment where
pelko_python, mypy and pyright are installed; exits non-zero on a mismatch.
"""
import json
import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TYPING = ROOT / "pelko-python" / "tests" / "typing"
CORRECT = [TYPING / "ok.py", *sorted((ROOT / "examples").glob("*.py"))]
MISUSE = TYPING / "misuse.py"
MARK = re.compile(r"#\s*expect:\s*mypy=(\S+)\s+pyright=(\S+)")


def mypy(files):
    """{(path, line): {code, ...}} of mypy's errors."""
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--check-untyped-defs", "--no-incremental",
         "--no-error-summary", "--show-error-codes", "--hide-error-context",
         *map(str, files)],
        cwd=ROOT, capture_output=True, text=True)
    found = {}
    for line in run.stdout.splitlines():
        m = re.match(r"(.+?):(\d+): error: .*\[([\w-]+)\]$", line)
        if m:
            found.setdefault((Path(ROOT / m[1]).resolve(), int(m[2])), set()).add(m[3])
        elif ": error:" in line:
            raise SystemExit(f"mypy error without a code: {line}")
    if run.returncode not in (0, 1) or (run.returncode == 1 and not found):
        raise SystemExit(f"mypy failed to run:\n{run.stdout}{run.stderr}")
    return found


def pyright(files):
    """{(path, line): {rule, ...}} of pyright's errors."""
    env = dict(os.environ, PYRIGHT_PYTHON_IGNORE_WARNINGS="1")
    run = subprocess.run(
        [sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable,
         *map(str, files)],
        cwd=ROOT, capture_output=True, text=True, env=env)
    try:
        report = json.loads(run.stdout)
    except json.JSONDecodeError:
        raise SystemExit(f"pyright failed to run:\n{run.stdout}{run.stderr}")
    found = {}
    for d in report["generalDiagnostics"]:
        if d["severity"] == "error":
            key = (Path(d["file"]).resolve(), d["range"]["start"]["line"] + 1)
            found.setdefault(key, set()).add(d.get("rule", "(no rule)"))
    return found


def expected(column):
    marks = {}
    for number, text in enumerate(MISUSE.read_text().splitlines(), 1):
        m = MARK.search(text)
        if m:
            marks[(MISUSE.resolve(), number)] = set(m[column].split(","))
    return marks


def compare(checker, found, want):
    problems = []
    for key in sorted(set(found) | set(want)):
        if found.get(key) != want.get(key):
            path, line = key
            problems.append(f"{checker}: {path.relative_to(ROOT)}:{line}: "
                            f"expected {sorted(want.get(key, []))}, got {sorted(found.get(key, []))}")
    return problems


def main():
    problems = []
    for column, (name, check) in enumerate((("mypy", mypy), ("pyright", pyright)), 1):
        want = expected(column)
        assert want, "the misuse sample has no marks"
        problems += compare(name, check(CORRECT + [MISUSE]), want)
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"mypy and pyright: {len(CORRECT)} correct samples clean, "
          f"{len(expected(1))} misuses flagged as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
