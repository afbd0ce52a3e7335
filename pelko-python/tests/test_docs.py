"""The documentation a user reads is checked against the library: the
formula-language tables of the README, and every example in the docstrings."""
import doctest
import inspect
import math
import pathlib
import re

import pytest

import pelko_python as pk

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def readme_tables(section):
    """The tables of a README section, as lists of rows of cell texts, the
    header row first."""
    text = README.read_text(encoding="utf-8")
    start = text.index(f"\n## {section}\n")
    end = text.find("\n## ", start + 1)
    tables, current = [], []
    for line in text[start:end if end >= 0 else None].splitlines():
        if line.startswith("|"):
            # "\|" is a literal bar inside a cell
            cells = re.split(r"(?<!\\)\|", line.strip())[1:-1]
            cells = [c.strip().replace("\\|", "|") for c in cells]
            if not set("".join(cells)) <= set("-: "):
                current.append(cells)
        elif current:
            tables.append(current)
            current = []
    if current:
        tables.append(current)
    return tables


def code(cell):
    """The text of the one code span a cell holds."""
    spans = re.findall(r"`([^`]+)`", cell)
    assert len(spans) == 1, cell
    return spans[0]


def table_with(section, *columns):
    for header, *rows in readme_tables(section):
        if all(c in header for c in columns):
            assert rows, header
            return [[row[header.index(c)] for c in columns] for row in rows]
    raise AssertionError(f"no table with columns {columns} in {section}")


@pytest.mark.parametrize("example,parsed", table_with("Formula language", "Example", "Parses to"))
def test_readme_grammar_examples(example, parsed):
    assert str(pk.parse_formula(code(example))) == code(parsed)


@pytest.mark.parametrize("written,error", table_with("Formula language", "Written", "Error"))
def test_readme_refused_forms(written, error):
    with pytest.raises(ValueError) as info:
        pk.parse_formula(code(written))
    assert str(info.value) == code(error)


def test_bare_name_on_the_right_is_a_runtime_variable():
    # the README's warning: a misspelt threshold name parses, and fails at
    # the first update as a missing variable
    phi = pk.parse_formula("speed > limt")
    assert str(phi) == str(pk.parse_formula("speed > $limt"))
    with pytest.raises(ValueError, match=r"^Variable 'limt' not found in context$"):
        pk.Monitor(phi).update("speed", 1.0, 0.0)


def public_callables():
    yield pk.parse_formula
    for cls in (pk.Formula, pk.Monitor, pk.MonitorOutput, pk.Variables):
        yield cls
        for name, member in vars(cls).items():
            if not name.startswith("_") and callable(member):
                yield getattr(cls, name)


def qualname(obj):
    return getattr(obj, "__qualname__", getattr(obj, "__name__", repr(obj)))


def docstring_examples():
    finder = doctest.DocTestFinder(recurse=False)
    for obj in public_callables():
        for test in finder.find(obj, qualname(obj), globs=dict(vars(pk))):
            if test.examples:
                yield test


@pytest.mark.parametrize("test", list(docstring_examples()), ids=lambda t: t.name)
def test_docstring_examples(test):
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    result = runner.run(test)
    assert result.attempted > 0 and result.failed == 0


DEPRECATED = {"has_outputs", "total_outputs", "is_empty", "finalize"}


@pytest.mark.parametrize("obj", [o for o in public_callables() if o.__name__ not in DEPRECATED],
                         ids=qualname)
def test_every_public_callable_is_documented(obj):
    doc = inspect.getdoc(obj)
    # the signature line is not part of __doc__: it was parsed off the front
    # (the signature tests check what it says)
    assert doc and not doc.startswith(obj.__name__ + "(")
    summary = doc.split("\n\n")[0]
    assert summary.endswith(".")


def docstring_grammar_rows():
    """(construct, example) of the grammar table in parse_formula's docstring."""
    lines = pk.parse_formula.__doc__.splitlines()
    header = next(i for i, line in enumerate(lines) if line.split()[:2] == ["construct", "written"])
    column = lines[header].index("example")
    rows = []
    for line in lines[header + 2:]:
        if not line.strip():
            break
        rows.append((line.split()[0], line[column:].strip()))
    return rows


@pytest.mark.parametrize("construct,example", docstring_grammar_rows())
def test_docstring_grammar_examples_parse(construct, example):
    text = str(pk.parse_formula(example))
    # each example shows its own construct in the printed form
    shown = {"implication": "→", "disjunction": " v ", "conjunction": "∧", "until": " U[",
             "negation": "¬", "eventually": "F[", "globally": "G[", "comparison": "¬(speed >",
             "constants": "True", "grouping": "((a > 1) v (b > 2)) ∧"}
    assert shown[construct] in text


class TestMonitorDocstringClaims:
    """What help(Monitor) tells a user about Until and NaN, checked."""

    def test_until_reads_left_differently_by_algorithm(self):
        # left fails exactly at the instant right first holds (t = 1):
        # Incremental counts left there, Naive reads left on [t + a, t') only
        steps = {"x": [(1.0, 0.0), (-1.0, 1.0), (1.0, 2.0), (1.0, 3.0)],
                 "y": [(-1.0, 0.0), (1.0, 1.0), (-1.0, 2.0), (-1.0, 3.0)]}
        phi = pk.parse_formula("x > 0 U[0, 2] y > 0")
        verdicts = {
            algorithm: dict(pk.Monitor(phi, "DelayedQualitative", algorithm)
                            .update_batch(steps).verdicts())
            for algorithm in ("Incremental", "Naive")}
        assert verdicts["Incremental"][1.0] is False
        assert verdicts["Naive"][1.0] is True

    def test_nan_sample(self):
        nan = float("nan")
        x_gt = pk.parse_formula("x > 0.5")
        qualitative = pk.Monitor(x_gt, "DelayedQualitative").update("x", nan, 0.0)
        assert qualitative.verdicts() == [(0.0, False)]
        [(_, robustness)] = pk.Monitor(x_gt).update("x", nan, 0.0).verdicts()
        assert math.isnan(robustness)
        # G's minimum skips the NaN robustness and keeps the other samples'
        window = pk.parse_formula("G[0, 1](x > 0.5)")
        steps = {"x": [(1.0, 0.0), (nan, 0.5), (1.0, 1.0)]}
        verdicts = pk.Monitor(window, "DelayedQualitative").update_batch(steps).verdicts()
        assert dict(verdicts)[0.0] is False
        assert dict(pk.Monitor(window).update_batch(steps).verdicts())[0.0] == 0.5
