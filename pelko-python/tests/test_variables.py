import inspect
import math

import pytest

import pelko_python as pk
from conftest import raises_exactly


def test_empty_store():
    v = pk.Variables()
    assert str(v) == repr(v) == "Variables({})"
    assert v.names() == []
    assert v.get("missing") is None
    assert v.remove("missing") is None
    assert v.contains("missing") is False


def test_set_get_contains_remove():
    v = pk.Variables()
    assert v.set("th", 5) is None
    assert str(v) == "Variables({th: 5})"
    assert v.get("th") == 5.0 and type(v.get("th")) is float
    assert v.contains("th") is True
    assert v.names() == ["th"]
    v.set("th", 2.5)  # replaces, keeps one entry
    assert v.names() == ["th"] and v.get("th") == 2.5
    assert v.remove("th") == 2.5
    assert v.contains("th") is False and v.get("th") is None
    assert v.remove("th") is None


def test_text_form_follows_names_order():
    v = pk.Variables()
    v.set("a", 0.5)
    v.set("b", -2)
    entries = {"a": "a: 0.5", "b": "b: -2"}
    assert sorted(v.names()) == ["a", "b"]
    assert str(v) == "Variables({" + ", ".join(entries[n] for n in v.names()) + "})"


@pytest.mark.parametrize("value,text", [
    (float("nan"), "x: NaN"),
    (float("inf"), "x: inf"),
    (float("-inf"), "x: -inf"),
    (-0.0, "x: -0"),
    (1e-7, "x: 0.0000001"),
    (1e20, "x: 100000000000000000000"),
    (True, "x: 1"),
])
def test_value_text_forms(value, text):
    v = pk.Variables()
    v.set("x", value)
    assert str(v) == f"Variables({{{text}}})"


def test_unusual_names_are_kept_verbatim():
    v = pk.Variables()
    for name in ["", "with space", "\u00e9t\u00e9", "nul\0inside"]:
        v.set(name, 1)
        assert v.contains(name) and v.get(name) == 1.0
    assert sorted(v.names()) == sorted(["", "with space", "\u00e9t\u00e9", "nul\0inside"])
    assert not v.contains("nul")


def test_clear():
    v = pk.Variables()
    v.set("a", 1)
    v.set("b", 2)
    assert v.clear() is None
    assert v.names() == [] and str(v) == "Variables({})"


def test_keywords():
    v = pk.Variables()
    v.set(value=3, name="k")
    assert v.get(name="k") == 3.0
    assert v.contains(name="k") and v.remove(name="k") == 3.0


def test_nan_round_trips():
    v = pk.Variables()
    v.set("x", float("nan"))
    assert math.isnan(v.get("x"))


def test_separate_objects_have_separate_stores():
    a, b = pk.Variables(), pk.Variables()
    a.set("x", 1)
    assert not b.contains("x")


VARIABLE_ERRORS = [
    (lambda v: v.set(1, 2), TypeError, "argument 'name': 'int' object is not an instance of 'str'"),
    (lambda v: v.set(None, 2), TypeError, "argument 'name': 'None' is not an instance of 'str'"),
    (lambda v: v.set("x", "a"), TypeError, "argument 'value': must be real number, not str"),
    (lambda v: v.set("x", None), TypeError,
     "argument 'value': must be real number, not NoneType"),
    (lambda v: v.get(3), TypeError, "argument 'name': 'int' object is not an instance of 'str'"),
    (lambda v: v.set("x"), TypeError,
     "Variables.set() missing 1 required positional argument: 'value'"),
    (lambda v: v.names(1), TypeError,
     "Variables.names() takes 0 positional arguments but 1 was given"),
    (lambda v: v.clear(all=True), TypeError,
     "Variables.clear() got an unexpected keyword argument 'all'"),
    (lambda v: v.remove("x", name="y"), TypeError,
     "Variables.remove() got multiple values for argument 'name'"),
    (lambda v: pk.Variables(1), TypeError,
     "Variables.__new__() takes 0 positional arguments but 1 was given"),
    (lambda v: pk.Variables(size=1), TypeError,
     "Variables.__new__() got an unexpected keyword argument 'size'"),
]


@pytest.mark.parametrize("call,exc,message", VARIABLE_ERRORS)
def test_errors_leave_the_store_untouched(call, exc, message):
    v = pk.Variables()
    v.set("x", 1)
    raises_exactly(exc, message, call, v)
    assert v.names() == ["x"] and v.get("x") == 1.0


def test_unencodable_name():
    v = pk.Variables()
    with pytest.raises(UnicodeEncodeError):
        v.set("\ud800", 1)
    assert v.names() == []


def test_value_overflow_leaves_store_untouched():
    v = pk.Variables()
    with pytest.raises(OverflowError):
        v.set("x", 10**400)
    assert not v.contains("x")


@pytest.mark.parametrize("name,text", [
    ("set", "(name, value)"), ("get", "(name)"), ("contains", "(name)"), ("names", "()"),
    ("remove", "(name)"), ("clear", "()"),
])
def test_signatures(name, text):
    bound = getattr(pk.Variables(), name)
    assert str(inspect.signature(bound)) == text
    assert getattr(pk.Variables, name).__text_signature__ == "($self" + (
        ", " + text[1:] if text != "()" else ")")


def test_class_signature():
    assert str(inspect.signature(pk.Variables)) == "()"
