import inspect
import math

import pytest

import pelko_python as pk
from conftest import raises_exactly

F = pk.Formula


class TestModule:
    def test_attributes(self):
        assert pk.__version__ == "0.1.0"
        assert pk.pelko_python.__version__ == "0.1.0"
        for cls, name in [(F, "Formula"), (pk.Variables, "Variables"),
                          (pk.MonitorOutput, "MonitorOutput"), (pk.Monitor, "Monitor")]:
            assert cls.__module__ == "pelko_python.pelko_python"
            assert cls.__name__ == name
            assert getattr(pk.pelko_python, name) is cls
        assert pk.parse_formula is pk.pelko_python.parse_formula

    def test_docstring(self):
        doc = pk.__doc__
        assert doc is pk.pelko_python.__doc__
        lines = doc.splitlines()
        assert lines[0] == "Online Signal Temporal Logic (STL) monitoring library."
        for item in ["- DelayedQualitative/EagerQualitative: true/false evaluation",
                     "- DelayedQuantitative: robustness as a single float value",
                     "- Rosi: robustness as an interval (min, max)"]:
            assert item in lines
        for heading in ["Example using parse_formula (recommended):",
                        "Example using Formula builder methods:"]:
            i = lines.index(heading)
            assert lines[i + 1] == "-" * len(heading)
        assert ">>> phi = pelko_python.parse_formula(\"G[0, 5](x > 0.5)\")" in lines
        assert ">>> # Create formula: Always[0,5](x > 0.5)" in lines

    def test_docstring_examples_run(self, capsys):
        # The examples are real code: run every ">>> " line in order.
        source = "\n".join(line[4:] for line in pk.__doc__.splitlines()
                           if line.startswith(">>> "))
        exec(compile(source, "<module docstring>", "exec"), {})
        printed = capsys.readouterr().out
        assert "MonitorOutput {" in printed and "'evaluations': [" in printed

    def test_classes_without_constructor(self):
        for cls in (F, pk.MonitorOutput):
            with pytest.raises(TypeError):
                cls()
            with pytest.raises(TypeError):
                object.__new__(cls)

    def test_classes_cannot_be_subclassed(self):
        for cls in (F, pk.Monitor, pk.MonitorOutput, pk.Variables):
            with pytest.raises(TypeError):
                type("Sub", (cls,), {})


TEXT_FORMS = [
    (lambda: F.gt("x", 0.5), "x > 0.5"),
    (lambda: F.lt("x", -1), "x < -1"),
    (lambda: F.gt_var("x", "th"), "x > $th"),
    (lambda: F.lt_var("speed", "limit"), "speed < $limit"),
    (lambda: F.true_(), "True"),
    (lambda: F.not_(F.false_()), "\u00ac(False)"),
    (lambda: F.and_(F.gt("a", 1), F.lt("b", 2)), "(a > 1) \u2227 (b < 2)"),
    (lambda: F.or_(F.gt("a", 1), F.lt("b", 2)), "(a > 1) v (b < 2)"),
    (lambda: F.implies(F.gt("a", 1), F.lt("b", 2)), "(a > 1) \u2192 (b < 2)"),
    (lambda: F.always(0, 5, F.gt("x", 0.5)), "G[0, 5](x > 0.5)"),
    (lambda: F.eventually(0.25, 1e19, F.gt("x", 0)),
     "F[0.25, 10000000000000000000](x > 0)"),
    (lambda: F.until(0.5, 2, F.gt("a", 1), F.lt("b", 2)), "(a > 1) U[0.5, 2] (b < 2)"),
    (lambda: F.gt("", 5), " > 5"),
    (lambda: F.gt("two words", 1), "two words > 1"),
    (lambda: F.gt("x", float("nan")), "x > NaN"),
    (lambda: F.lt("x", float("-inf")), "x < -inf"),
    (lambda: F.always(5, 1, F.true_()), "G[5, 1](True)"),  # no order check
    (lambda: F.always(1e-10, 4e-10, F.true_()), "G[0, 0](True)"),  # below half a ns
    (lambda: F.always(-0.0, 1, F.true_()), "G[0, 1](True)"),
    (lambda: F.gt("\u00e9t\u00e9", True), "\u00e9t\u00e9 > 1"),
]


class TestFormula:
    @pytest.mark.parametrize("make,text", TEXT_FORMS)
    def test_text_forms(self, make, text):
        f = make()
        assert str(f) == text
        assert repr(f) == f"Formula({text})"

    def test_parse_and_builder_agree(self):
        parsed = pk.parse_formula("G[0, 5](x > 0.5)")
        built = F.always(0, 5, F.gt("x", 0.5))
        assert str(parsed) == str(built) == "G[0, 5](x > 0.5)"
        assert repr(parsed) == "Formula(G[0, 5](x > 0.5))"

    def test_keywords_in_any_order(self):
        f = F.until(right=F.lt("b", 2), left=F.gt("a", 1), end=2, start=0.5)
        assert str(f) == "(a > 1) U[0.5, 2] (b < 2)"
        assert str(F.gt("x", value=3)) == "x > 3"

    def test_numeric_conversions(self):
        class Floaty:
            def __float__(self):
                return 2.5

        class Indexy:
            def __index__(self):
                return 7

        assert str(F.gt("x", Floaty())) == "x > 2.5"
        assert str(F.gt("x", Indexy())) == "x > 7"
        assert str(F.always(Indexy(), 2**53, F.true_())) == "G[7, 9007199254740992](True)"

    def test_operands_are_copied(self):
        f = F.gt("x", 1)
        g = F.not_(f)
        h = F.and_(g, g)
        del g
        assert str(f) == "x > 1"
        assert str(h) == "(\u00ac(x > 1)) \u2227 (\u00ac(x > 1))"

    def test_formula_is_immutable(self):
        f = F.true_()
        with pytest.raises(AttributeError):
            f.anything = 1

    def test_nesting_limit(self):
        f = F.true_()
        for _ in range(999):
            f = F.not_(f)
        assert str(f).count("\u00ac") == 999  # 1000 levels are fine
        deep_message = "Formula nesting exceeds the maximum depth of 1000"
        for build in (lambda: F.not_(f), lambda: F.and_(F.true_(), f),
                      lambda: F.always(0, 1, f), lambda: F.until(0, 1, f, F.true_())):
            raises_exactly(ValueError, deep_message, build)
        # The limit also keeps a monitor over the deepest formula safe
        # (999 negations of True).
        assert pk.Monitor(f, semantics="DelayedQualitative").update("x", 1, 0).verdicts() == [
            (0.0, False)]


FORMULA_ERRORS = [
    # wrong types name the first wrong argument, in signature order
    (F.gt, (1, 2), TypeError, "argument 'signal': 'int' object is not an instance of 'str'"),
    (F.gt, (None, 2), TypeError, "argument 'signal': 'None' is not an instance of 'str'"),
    (F.gt, (b"x", "a"), TypeError,
     "argument 'signal': 'bytes' object is not an instance of 'str'"),
    (F.gt, ("x", "a"), TypeError, "argument 'value': must be real number, not str"),
    (F.gt, ("x", None), TypeError, "argument 'value': must be real number, not NoneType"),
    (F.gt_var, ("x", 3), TypeError,
     "argument 'variable': 'int' object is not an instance of 'str'"),
    (F.and_, (F.true_(), 3), TypeError,
     "argument 'right': 'int' object is not an instance of 'Formula'"),
    (F.or_, (None, None), TypeError, "argument 'left': 'None' is not an instance of 'Formula'"),
    (F.not_, ("x > 1",), TypeError,
     "argument 'child': 'str' object is not an instance of 'Formula'"),
    (F.always, ("0", 1, F.true_()), TypeError, "argument 'start': must be real number, not str"),
    (F.until, (0, 1, F.true_(), F), TypeError,
     "argument 'right': 'type' object is not an instance of 'Formula'"),
    # counts and keywords
    (F.gt, ("x",), TypeError, "Formula.gt() missing 1 required positional argument: 'value'"),
    (F.until, (), TypeError, "Formula.until() missing 4 required positional arguments: "
                             "'start', 'end', 'left', and 'right'"),
    (F.and_, (), TypeError,
     "Formula.and_() missing 2 required positional arguments: 'left' and 'right'"),
    (F.true_, (1,), TypeError, "Formula.true_() takes 0 positional arguments but 1 was given"),
    (F.not_, (1, 2), TypeError, "Formula.not_() takes 1 positional arguments but 2 were given"),
    # interval bounds that are no duration; start is converted before end
    (F.always, (-1, 2, F.true_()), ValueError,
     "cannot convert float seconds to Duration: value is negative"),
    (F.eventually, (0, -1e-300, F.true_()), ValueError,
     "cannot convert float seconds to Duration: value is negative"),
    (F.always, (float("nan"), -1, F.true_()), ValueError,
     "cannot convert float seconds to Duration: value is either too big or NaN"),
    (F.until, (0, float("inf"), F.true_(), F.true_()), ValueError,
     "cannot convert float seconds to Duration: value is either too big or NaN"),
    (F.always, (0, 2.0**64, F.true_()), ValueError,
     "cannot convert float seconds to Duration: value is either too big or NaN"),
    # parse errors
    (pk.parse_formula, ("x",), ValueError, 'Parse error at position 0: Unexpected token: "x"'),
    (pk.parse_formula, ("G[5, 1](x > 0)",), ValueError,
     "Parse error at position 7: Invalid interval: start (5) > end (1)"),
    (pk.parse_formula, (5,), TypeError,
     "argument 'formula_str': 'int' object is not an instance of 'str'"),
    (pk.parse_formula, (), TypeError,
     "parse_formula() missing 1 required positional argument: 'formula_str'"),
]


@pytest.mark.parametrize("fn,args,exc,message", FORMULA_ERRORS)
def test_formula_errors(fn, args, exc, message):
    raises_exactly(exc, message, fn, *args)


def test_keyword_errors():
    raises_exactly(TypeError, "Formula.gt() got an unexpected keyword argument 'sig'",
                   F.gt, sig="x", value=1)
    raises_exactly(TypeError, "Formula.gt() got multiple values for argument 'signal'",
                   F.gt, "x", 1, signal="y")
    raises_exactly(TypeError, "parse_formula() got an unexpected keyword argument 'text'",
                   pk.parse_formula, text="x > 1")
    # names made at run time are not interned: matched by text
    name = "".join(["sig", "nal"])
    assert str(F.gt(**{name: "x", "value": 1})) == "x > 1"


@pytest.mark.parametrize("fn", [
    lambda: F.gt("\ud800", 1),
    lambda: F.gt_var("x", "th\udfff"),
    lambda: pk.parse_formula("x > 1 \udc80"),
])
def test_unencodable_strings_raise_cleanly(fn):
    with pytest.raises(UnicodeEncodeError):
        fn()


def test_overflowing_int_is_a_clean_error():
    with pytest.raises(OverflowError):
        F.gt("x", 10**400)
    with pytest.raises(OverflowError):
        F.always(0, 10**400, F.true_())


def test_errors_raised_by_float_conversion_pass_through():
    class Broken:
        def __float__(self):
            raise ZeroDivisionError("boom")

    class WrongResult:
        def __float__(self):
            return "not a float"

    with pytest.raises(ZeroDivisionError, match="boom"):
        F.gt("x", Broken())
    with pytest.raises(TypeError, match=r"^argument 'value': .*__float__ returned non-float"):
        F.gt("x", WrongResult())


SIGNATURES = [
    (pk.parse_formula, "(formula_str)"),
    (F.gt, "(signal, value)"),
    (F.lt, "(signal, value)"),
    (F.gt_var, "(signal, variable)"),
    (F.lt_var, "(signal, variable)"),
    (F.true_, "()"),
    (F.false_, "()"),
    (F.and_, "(left, right)"),
    (F.or_, "(left, right)"),
    (F.not_, "(child)"),
    (F.implies, "(left, right)"),
    (F.always, "(start, end, child)"),
    (F.eventually, "(start, end, child)"),
    (F.until, "(start, end, left, right)"),
]


@pytest.mark.parametrize("fn,text", SIGNATURES)
def test_signatures(fn, text):
    assert str(inspect.signature(fn)) == text
    assert fn.__text_signature__ == text
    # The signature line comes first: Python takes it off the front of the
    # docstring, so the documentation that follows starts with prose.
    assert fn.__doc__ and not fn.__doc__.startswith(fn.__name__)
