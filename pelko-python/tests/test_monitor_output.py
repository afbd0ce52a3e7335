import inspect

import pytest

import pelko_python as pk
from conftest import in_thread, raises_exactly

F = pk.Formula


def single(semantics, formula=None):
    """The output of feeding x = 1 at 0.5 s to a fresh monitor."""
    m = pk.Monitor(formula or F.gt("x", 0), semantics=semantics)
    return m.update("x", 1.0, 0.5)


@pytest.mark.parametrize("semantics,value,line", [
    ("DelayedQualitative", True, "t=500ms: true"),
    ("EagerQualitative", True, "t=500ms: true"),
    ("DelayedQuantitative", 1.0, "t=500ms: 1.0"),
    ("Rosi", (1.0, 1.0), "t=500ms: RobustnessInterval(1.0, 1.0)"),
])
def test_one_verdict_per_domain(semantics, value, line):
    out = single(semantics)
    assert out.verdicts() == out.finalize() == [(0.5, value)]
    assert type(out.verdicts()[0][1]) is type(value)
    assert str(out) == line  # no line break after the last line
    assert out.input_signal == "x" and out.input_timestamp == 0.5 and out.input_value == 1.0
    assert out.has_verdicts() is out.has_outputs() is True
    assert out.total_raw_outputs() == out.total_outputs() == 1
    assert out.is_pending() is out.is_empty() is False
    assert out.to_dict() == {
        "input_signal": "x", "input_timestamp": 0.5, "input_value": 1.0,
        "evaluations": [{"sync_step_signal": "x", "sync_step_timestamp": 0.5,
                         "sync_step_value": 1.0,
                         "outputs": [{"timestamp": 0.5, "value": value}]}]}


def test_dict_keys_in_order():
    d = single("DelayedQuantitative").to_dict()
    assert list(d) == ["input_signal", "input_timestamp", "input_value", "evaluations"]
    evaluation = d["evaluations"][0]
    assert list(evaluation) == ["sync_step_signal", "sync_step_timestamp", "sync_step_value",
                                "outputs"]
    assert list(evaluation["outputs"][0]) == ["timestamp", "value"]


def test_to_dict_returns_new_objects():
    out = single("DelayedQuantitative")
    first = out.to_dict()
    first["evaluations"].clear()
    assert len(out.to_dict()["evaluations"]) == 1
    assert out.verdicts() is not out.verdicts()


def test_debug_form():
    assert repr(single("DelayedQualitative")) == (
        'MonitorOutput { input_signal: "x", input_timestamp: 500ms, input_value: 1.0, '
        'evaluations: [SyncStepResult { sync_step: Step { signal: "x", value: 1.0, '
        'timestamp: 500ms }, outputs: [Step { signal: "output", value: true, '
        'timestamp: 500ms }] }] }')


def test_rejected_sample(capfd):
    m = pk.Monitor(F.gt("x", 0), semantics="DelayedQualitative")
    m.update("x", 1.0, 1.0)
    out = m.update("x", 7.0, 0.5)
    assert out.is_pending() is out.is_empty() is True
    assert out.has_verdicts() is False and out.total_raw_outputs() == 0
    assert out.verdicts() == out.finalize() == []
    assert str(out) == "No verdicts available\n"
    assert out.to_dict() == {"input_signal": "x", "input_timestamp": 0.5, "input_value": 7.0,
                             "evaluations": []}
    assert repr(out) == ('MonitorOutput { input_signal: "x", input_timestamp: 500ms, '
                         'input_value: 7.0, evaluations: [] }')
    assert "Timestamp must be strictly increasing" in capfd.readouterr().err
    assert out.rejected == ("Ignoring step for signal 'x' at 500ms. Timestamp must be strictly "
                            "increasing (last: 1s).")
    assert m.update("x", 1.0, 2.0).rejected is None


def test_rejected_samples_of_a_batch(capfd):
    m = pk.Monitor(F.and_(F.gt("x", 0), F.gt("y", 0)), semantics="DelayedQualitative")
    assert m.update_batch({"x": [(1.0, 1.0)], "y": [(1.0, 1.0)]}).rejected is None
    out = m.update_batch({"x": [(1.0, 2.0), (1.0, 0.5)], "y": [(1.0, 2.0), (1.0, 2.0)]})
    assert out.rejected.split("\n") == [
        "Ignoring step for signal 'x' at 500ms. Timestamp must be strictly increasing "
        "(last: 1s).",
        "Ignoring step for signal 'y' at 2s. Timestamp must be strictly increasing "
        "(last: 2s)."]
    # The accepted samples went through all the same.
    assert out.verdicts() == [(2.0, True)]
    capfd.readouterr()


def test_evaluated_but_undecided():
    out = single("DelayedQuantitative", F.always(0, 2, F.gt("x", 0)))
    assert out.is_pending() is False
    assert out.has_verdicts() is False and out.verdicts() == []
    assert out.total_raw_outputs() == 0
    assert out.to_dict()["evaluations"][0]["outputs"] == []
    assert str(out) == "No verdicts available\n"


def test_repeated_time_point_keeps_last_report():
    m = pk.Monitor(F.always(0, 2, F.gt("x", 0)), semantics="Rosi")
    out = m.update_batch({"x": [(1.0, 0.0), (1.0, 1.0), (1.0, 2.0)]})
    inf = float("inf")
    # every step reports every pending time point; t=0 is final at 2 s
    assert out.total_raw_outputs() == 6
    assert out.verdicts() == [(0.0, (1.0, 1.0)), (1.0, (-inf, 1.0)), (2.0, (-inf, 1.0))]
    last = {}
    for evaluation in out.to_dict()["evaluations"]:
        for o in evaluation["outputs"]:
            last[o["timestamp"]] = o["value"]
    assert sorted(last.items()) == out.verdicts()
    assert str(out) == ("t=0ns: RobustnessInterval(1.0, 1.0)\n"
                        "t=1s: RobustnessInterval(-inf, 1.0)\n"
                        "t=2s: RobustnessInterval(-inf, 1.0)")


def test_outlives_its_monitor_and_any_thread():
    m = pk.Monitor(F.gt("x", 0), semantics="DelayedQuantitative")
    out = m.update("x", 3.0, 1.0)
    del m
    assert in_thread(out.verdicts) == [(1.0, 3.0)]
    assert in_thread(lambda: str(out)) == "t=1s: 3.0"


def test_properties_are_read_only():
    out = single("DelayedQuantitative")
    for name in ("input_signal", "input_timestamp", "input_value"):
        with pytest.raises(AttributeError):
            setattr(out, name, 1)


METHODS = ["verdicts", "to_dict", "has_verdicts", "total_raw_outputs", "is_pending",
           "has_outputs", "total_outputs", "is_empty", "finalize"]


@pytest.mark.parametrize("name", METHODS)
def test_methods_take_no_arguments(name):
    out = single("DelayedQuantitative")
    method = getattr(out, name)
    assert str(inspect.signature(method)) == "()"
    raises_exactly(TypeError,
                   f"MonitorOutput.{name}() takes 0 positional arguments but 1 was given",
                   method, 1)
    raises_exactly(TypeError, f"MonitorOutput.{name}() got an unexpected keyword argument 'x'",
                   method, x=1)


@pytest.mark.parametrize("old,new", [
    ("has_outputs", "has_verdicts"), ("total_outputs", "total_raw_outputs"),
    ("is_empty", "is_pending"), ("finalize", "verdicts"),
])
def test_deprecated_aliases_document_their_replacement(old, new):
    assert getattr(pk.MonitorOutput, old).__doc__ == f"Deprecated: use {new}() instead."
    replacement = getattr(pk.MonitorOutput, new)
    assert replacement.__text_signature__ == "($self)"
    assert replacement.__doc__ and not replacement.__doc__.startswith("Deprecated")
