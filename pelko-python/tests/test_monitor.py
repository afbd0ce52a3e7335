import inspect
import math

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import pelko_python as pk
from conftest import raises_exactly

F = pk.Formula
SEMANTICS = ["DelayedQualitative", "EagerQualitative", "DelayedQuantitative", "Rosi"]


class TestConstruction:
    def test_defaults(self, x_gt_half):
        m = pk.Monitor(x_gt_half)
        assert m.get_semantics() == "DelayedQuantitative"
        assert m.get_algorithm() == "Incremental"
        assert m.get_synchronization_strategy() == "ZeroOrderHold"
        assert repr(m) == ("Monitor(semantics='DelayedQuantitative', algorithm='Incremental', "
                           "synchronization='ZeroOrderHold')")

    def test_all_parameters_by_keyword(self, x_gt_half):
        v = pk.Variables()
        m = pk.Monitor(variables=v, synchronization="Linear", algorithm="Naive",
                       semantics="DelayedQualitative", formula=x_gt_half)
        assert repr(m) == ("Monitor(semantics='DelayedQualitative', algorithm='Naive', "
                           "synchronization='Linear')")

    def test_configuration_text(self):
        v = pk.Variables()
        m = pk.Monitor(pk.parse_formula("G[0, 5](x > 1)"), semantics="Rosi", variables=v)
        text = ("STL Monitor Configuration:\n"
                "  Specification: G[0, 5](x > 1)\n"
                "  Algorithm: Incremental\n"
                "  Semantics: RobustnessInterval\n"
                "  Synchronization: None\n"
                "  Temporal Depth: 5s\n")
        assert str(m) == text
        v.set("th", 2.5)  # the monitor shares the store
        assert str(m) == text + "  Variables:\n    $th = 2.5\n"

    def test_getters(self):
        m = pk.Monitor(pk.parse_formula("G[0, 5](x > 1)"), synchronization="Linear")
        assert m.get_temporal_depth() == 5.0
        assert m.get_signal_identifiers() == {"x"}
        assert m.get_synchronization_strategy() == "Linear"  # as given...
        assert "  Synchronization: None\n" in str(m)  # ...not the effective one
        two = pk.Monitor(F.implies(F.gt("a", 1), F.eventually(0.5, 1.25, F.lt("b", 2))),
                         synchronization="Linear")
        assert "  Synchronization: Linear\n" in str(two)
        assert two.get_signal_identifiers() == {"a", "b"}
        assert two.get_temporal_depth() == 1.25
        # the evaluation tree's text: an implication is monitored as a disjunction
        assert two.get_specification() == "(\u00ac(a > 1)) v (F[0.5, 1.25](b < 2))"
        assert pk.Monitor(F.true_()).get_signal_identifiers() == set()

    def test_formula_is_copied(self):
        f = F.gt("x", 0)
        m = pk.Monitor(f)
        del f
        assert m.update("x", 2.0, 0).verdicts() == [(0.0, 2.0)]


CONSTRUCTOR_ERRORS = [
    (dict(semantics="rosi"), ValueError,
     "Invalid semantics. Use 'DelayedQualitative', 'EagerQualitative', "
     "'DelayedQuantitative', or 'Rosi'"),
    (dict(semantics=" Rosi"), ValueError,
     "Invalid semantics. Use 'DelayedQualitative', 'EagerQualitative', "
     "'DelayedQuantitative', or 'Rosi'"),
    (dict(algorithm="incremental"), ValueError,
     "Invalid algorithm. Use 'Incremental' or 'Naive'"),
    (dict(synchronization="Hold"), ValueError,
     "Invalid synchronization. Use 'ZeroOrderHold', 'Linear', or 'None'"),
    # several wrong: algorithm first, then synchronization, then semantics
    (dict(semantics="x", algorithm="x", synchronization="x"), ValueError,
     "Invalid algorithm. Use 'Incremental' or 'Naive'"),
    (dict(semantics="x", synchronization="x"), ValueError,
     "Invalid synchronization. Use 'ZeroOrderHold', 'Linear', or 'None'"),
    (dict(semantics="Rosi", algorithm="Naive"), ValueError,
     "Naive algorithm does not support RoSI/Eaver evaluation"),
    (dict(semantics="EagerQualitative", algorithm="Naive"), ValueError,
     "Naive algorithm does not support RoSI/Eaver evaluation"),
    # wrong types are refused before any option is checked
    (dict(semantics=None, algorithm="x"), TypeError,
     "argument 'semantics': 'None' is not an instance of 'str'"),
    (dict(synchronization=0), TypeError,
     "argument 'synchronization': 'int' object is not an instance of 'str'"),
    (dict(variables={"th": 1}), TypeError,
     "argument 'variables': 'dict' object is not an instance of 'Variables'"),
    (dict(bogus=1), TypeError, "Monitor.__new__() got an unexpected keyword argument 'bogus'"),
]


@pytest.mark.parametrize("kwargs,exc,message", CONSTRUCTOR_ERRORS)
def test_constructor_errors(x_gt_half, kwargs, exc, message):
    raises_exactly(exc, message, pk.Monitor, x_gt_half, **kwargs)


@pytest.mark.parametrize("args,kwargs,message", [
    ((), {}, "Monitor.__new__() missing 1 required positional argument: 'formula'"),
    (("x > 1",), {}, "argument 'formula': 'str' object is not an instance of 'Formula'"),
    ((None,), {}, "argument 'formula': 'None' is not an instance of 'Formula'"),
    ((F.true_(),) * 6, {},
     "Monitor.__new__() takes from 1 to 5 positional arguments but 6 were given"),
    ((F.true_(),), {"formula": F.true_()},
     "Monitor.__new__() got multiple values for argument 'formula'"),
])
def test_constructor_argument_errors(args, kwargs, message):
    raises_exactly(TypeError, message, pk.Monitor, *args, **kwargs)


def test_naive_refuses_variables():
    raises_exactly(ValueError,
                   "Variable predicates are not supported in the naive algorithm. "
                   "Use Algorithm::Incremental instead.",
                   pk.Monitor, F.always(0, 1, F.gt_var("x", "th")), algorithm="Naive")


class TestVariables:
    def test_shared_store(self):
        v = pk.Variables()
        m = pk.Monitor(pk.parse_formula("x > $th"), semantics="DelayedQuantitative",
                       variables=v)
        raises_exactly(ValueError, "Variable 'th' not found in context", m.update, "x", 1.0, 0)
        v.set("th", 0.5)
        assert m.update("x", 1.0, 1).verdicts() == [(1.0, 0.5)]
        mine = m.get_variables()
        assert mine is not v and type(mine) is pk.Variables
        assert mine.get("th") == 0.5
        mine.set("th", 2.0)  # changes through any handle reach the monitor
        assert v.get("th") == 2.0
        assert m.update("x", 1.0, 2).verdicts() == [(2.0, -1.0)]

    def test_own_store_when_none_given(self):
        m = pk.Monitor(F.gt_var("x", "th"), variables=None, semantics="DelayedQualitative")
        m.get_variables().set("th", 1)
        assert m.update("x", 3.0, 0).verdicts() == [(0.0, True)]
        assert m.get_variables().names() == ["th"]


class TestUpdate:
    def test_argument_forms(self, x_gt_half):
        m = pk.Monitor(x_gt_half)
        assert m.update("x", 1, 0).verdicts() == [(0.0, 0.5)]  # ints accepted
        assert m.update(timestamp=1.5, value=2.0, signal="x").verdicts() == [(1.5, 1.5)]

    def test_signal_cache_follows_the_object(self):
        m = pk.Monitor(F.and_(F.gt("x", 0), F.gt("y", 0)), semantics="DelayedQuantitative",
                       synchronization="None")
        name = "x"
        out = [m.update(name, 1.0, 0), m.update("".join(["y"]), 2.0, 0),
               m.update(name, 3.0, 1)]
        assert [o.input_signal for o in out] == ["x", "y", "x"]
        assert out[1].verdicts() == [(0.0, 1.0)]

    @pytest.mark.parametrize("args,exc,message", [
        (("x", 1.0, -1.0), ValueError,
         "cannot convert float seconds to Duration: value is negative"),
        (("x", 1.0, float("nan")), ValueError,
         "cannot convert float seconds to Duration: value is either too big or NaN"),
        (("x", 1.0, float("inf")), ValueError,
         "cannot convert float seconds to Duration: value is either too big or NaN"),
        (("x", 1.0, 2.0**64), ValueError,
         "cannot convert float seconds to Duration: value is either too big or NaN"),
        ((1, 1.0, 0.0), TypeError, "argument 'signal': 'int' object is not an instance of 'str'"),
        ((None, None, None), TypeError, "argument 'signal': 'None' is not an instance of 'str'"),
        (("x", "1", 0.0), TypeError, "argument 'value': must be real number, not str"),
        (("x", 1.0, None), TypeError, "argument 'timestamp': must be real number, not NoneType"),
        (("x", 1.0), TypeError,
         "Monitor.update() missing 1 required positional argument: 'timestamp'"),
        (("x", 1.0, 0.0, 0.0), TypeError,
         "Monitor.update() takes 3 positional arguments but 4 were given"),
    ])
    def test_errors(self, x_gt_half, args, exc, message):
        m = pk.Monitor(x_gt_half)
        raises_exactly(exc, message, m.update, *args)
        # nothing was recorded: a sample at time 0 is still accepted
        assert m.update("x", 1.0, 0.0).verdicts() == [(0.0, 0.5)]

    def test_nan_and_infinite_values_are_samples(self):
        m = pk.Monitor(F.gt("x", 0), semantics="DelayedQuantitative")
        (t, r), = m.update("x", float("nan"), 0).verdicts()
        assert t == 0.0 and math.isnan(r)
        assert m.update("x", float("-inf"), 1).verdicts() == [(1.0, float("-inf"))]

    def test_huge_timestamps(self):
        m = pk.Monitor(F.gt("x", 0), semantics="DelayedQualitative")
        assert m.update("x", 1.0, 1e19).verdicts() == [(1e19, True)]


class TestUpdateBatch:
    def test_sorted_by_timestamp(self):
        m = pk.Monitor(F.gt("x", 0), semantics="DelayedQuantitative")
        out = m.update_batch({"x": [(1.0, 2.0), (2.0, 1.0)]})
        assert [e["sync_step_timestamp"] for e in out.to_dict()["evaluations"]] == [1.0, 2.0]
        assert out.verdicts() == [(1.0, 2.0), (2.0, 1.0)]
        assert (out.input_signal, out.input_timestamp, out.input_value) == ("x", 2.0, 1.0)

    def test_equal_timestamps_keep_collection_order(self):
        m = pk.Monitor(F.and_(F.gt("x", 0), F.gt("y", 0)), synchronization="None")
        out = m.update_batch({"y": [(5.0, 1.0)], "x": [(1.0, 0.0), (7.0, 1.0)]})
        signals = [(e["sync_step_signal"], e["sync_step_timestamp"])
                   for e in out.to_dict()["evaluations"]]
        assert signals == [("x", 0.0), ("y", 1.0), ("x", 1.0)]
        # the last of the sorted steps: x at 1 s, collected after y at 1 s
        assert (out.input_signal, out.input_value) == ("x", 7.0)

    def test_subclasses_and_int_items(self):
        class D(dict):
            pass

        class L(list):
            pass

        m = pk.Monitor(F.gt("x", 0), semantics="DelayedQualitative")
        assert m.update_batch(D(x=L([(1, 0)]))).verdicts() == [(0.0, True)]

    @pytest.mark.parametrize("steps,exc,message", [
        ({}, ValueError, "update_batch requires at least one step"),
        ({"x": [], "y": []}, ValueError, "update_batch requires at least one step"),
        ({"x": [(1.0,)]}, ValueError, "Each step must be a tuple of (value, timestamp)"),
        ({"x": [(1.0, 0.0, 0.0)]}, ValueError, "Each step must be a tuple of (value, timestamp)"),
        ({"x": [[1.0, 0.0]]}, TypeError,
         "argument 'steps': step 0 of signal 'x': 'list' object is not an instance of 'tuple'"),
        ([("x", 1.0, 0.0)], TypeError,
         "argument 'steps': 'list' object is not an instance of 'dict'"),
        (None, TypeError, "argument 'steps': 'None' is not an instance of 'dict'"),
        ({1: [(1.0, 0.0)]}, TypeError,
         "argument 'steps': signal name: 'int' object is not an instance of 'str'"),
        ({"x": (1.0, 0.0)}, TypeError,
         "argument 'steps': steps of signal 'x': 'tuple' object is not an instance of 'list'"),
        ({"x": [(1.0, 0.0), ("a", 1.0)]}, TypeError,
         "argument 'steps': value of step 1 of signal 'x': must be real number, not str"),
        ({"x": [(1.0, None)]}, TypeError,
         "argument 'steps': timestamp of step 0 of signal 'x': must be real number, "
         "not NoneType"),
        ({"x": [(1.0, -0.5)]}, ValueError,
         "cannot convert float seconds to Duration: value is negative"),
        ({"x": [(1.0, float("nan"))]}, ValueError,
         "cannot convert float seconds to Duration: value is either too big or NaN"),
        # the walk goes in dict order and stops at the first error
        ({"x": [(1.0, 0.0), [0]], "y": [(1.0,)]}, TypeError,
         "argument 'steps': step 1 of signal 'x': 'list' object is not an instance of 'tuple'"),
        ({"y": [(1.0,)], "x": [[0]]}, ValueError,
         "Each step must be a tuple of (value, timestamp)"),
        ({"x": [(1.0, 0.0)], None: []}, TypeError,
         "argument 'steps': signal name: 'NoneType' object is not an instance of 'str'"),
    ])
    def test_errors_touch_nothing(self, steps, exc, message, capfd):
        m = pk.Monitor(F.gt("x", 0), semantics="DelayedQualitative")
        raises_exactly(exc, message, m.update_batch, steps)
        # no step of the refused batch reached the monitor
        assert m.update("x", 1.0, 0.0).verdicts() == [(0.0, True)]
        assert capfd.readouterr().err == ""

    def test_argument_errors(self):
        m = pk.Monitor(F.true_())
        raises_exactly(TypeError,
                       "Monitor.update_batch() missing 1 required positional argument: 'steps'",
                       m.update_batch)
        raises_exactly(TypeError, "Monitor.update_batch() got an unexpected keyword argument "
                                  "'step'", m.update_batch, step={})

    def test_list_changed_by_float_conversion(self):
        # __float__ may run arbitrary code; the walk must stay memory-safe.
        items = []

        class Shrinker:
            def __float__(self):
                items.clear()
                return 1.0

        items.extend([(Shrinker(), 0.0), (1.0, 1.0), (1.0, 2.0)])
        steps = {"x": items}
        m = pk.Monitor(F.gt("x", 0), semantics="DelayedQualitative")
        out = m.update_batch(steps)
        assert out.verdicts() == [(0.0, True)]


class TestPartialOutput:
    """A failure part-way keeps what was computed before it."""

    FORMULA = F.or_(F.gt("x", 0), F.gt_var("y", "th"))

    def test_batch_failing_in_the_middle(self):
        m = pk.Monitor(self.FORMULA, semantics="EagerQualitative", synchronization="None")
        error = raises_exactly(
            ValueError,
            "Variable 'th' not found in context (at the sample of signal 'y' at timestamp 2.0)",
            m.update_batch, {"x": [(1.0, 0.0), (1.0, 1.0), (1.0, 2.0), (1.0, 3.0)],
                             "y": [(1.0, 2.0)]})
        assert error.unprocessed == {"x": [(1.0, 3.0)]}
        partial = error.partial_output
        assert type(partial) is pk.MonitorOutput
        assert partial.verdicts() == [(0.0, True), (1.0, True), (2.0, True)]
        assert (partial.input_signal, partial.input_timestamp, partial.input_value) == (
            "y", 2.0, 1.0)
        assert [e["sync_step_timestamp"] for e in partial.to_dict()["evaluations"]] == [
            0.0, 1.0, 2.0]
        # the monitor stays usable; x at 3 s waits for y to get that far
        m.get_variables().set("th", 0.0)
        assert m.update_batch(error.unprocessed).verdicts() == []
        assert m.update("y", 1.0, 3.0).verdicts() == [(3.0, True)]

    def test_single_update(self):
        m = pk.Monitor(self.FORMULA, semantics="DelayedQuantitative")
        m.update("x", 1.0, 1.5)  # waits for y to reach 1.5
        error = raises_exactly(ValueError, "Variable 'th' not found in context", m.update, "y",
                               4.0, 1.5)
        partial = error.partial_output
        assert (partial.input_signal, partial.input_timestamp, partial.input_value) == (
            "y", 1.5, 4.0)
        # x at 1.5 s went through before y's step there failed
        assert [(e["sync_step_signal"], e["sync_step_timestamp"])
                for e in partial.to_dict()["evaluations"]] == [("x", 1.5)]
        assert partial.verdicts() == []

    def test_queued_steps_are_fed_next_time(self):
        v = pk.Variables()
        v.set("th", 0.0)
        m = pk.Monitor(self.FORMULA, semantics="DelayedQualitative", variables=v)
        m.update("y", 1.0, 0.0)
        m.update("x", 1.0, 1.0)
        m.update("x", 1.0, 2.0)
        v.remove("th")
        # y at 3 s releases time points 1 s and 2 s (x's samples, y's held
        # estimates); y's estimate at 1 s fails, and x and y at 2 s stay queued
        with pytest.raises(ValueError):
            m.update("y", 1.0, 3.0)
        v.set("th", 0.0)
        out = m.update("x", 1.0, 4.0)
        fed = [(e["sync_step_signal"], e["sync_step_timestamp"])
               for e in out.to_dict()["evaluations"]]
        assert fed == [("x", 2.0), ("y", 2.0), ("x", 3.0), ("y", 3.0)]


class TestSynchronization:
    """The worked example: x(1)=10, y(2)=20, x(3)=30, y(4)=40. Under
    ZeroOrderHold and Linear a time point goes out once both signals have
    reached it, so y(4) waits for x."""

    @pytest.mark.parametrize("strategy,expected", [
        ("None", [("x", 1, 10), ("y", 2, 20), ("x", 3, 30), ("y", 4, 40)]),
        ("ZeroOrderHold", [("x", 1, 10), ("x", 2, 10), ("y", 2, 20), ("x", 3, 30),
                           ("y", 3, 20)]),
        ("Linear", [("x", 1, 10), ("x", 2, 20), ("y", 2, 20), ("x", 3, 30),
                    ("y", 3, 30)]),
    ])
    def test_strategies(self, strategy, expected):
        m = pk.Monitor(F.and_(F.gt("x", 0), F.gt("y", 0)), synchronization=strategy)
        fed = []
        for signal, t, value in [("x", 1, 10), ("y", 2, 20), ("x", 3, 30), ("y", 4, 40)]:
            for e in m.update(signal, value, t).to_dict()["evaluations"]:
                fed.append((e["sync_step_signal"], e["sync_step_timestamp"],
                            e["sync_step_value"]))
        assert fed == expected

    def test_out_of_order_warning(self, capfd):
        m = pk.Monitor(F.gt("x", 0), semantics="DelayedQualitative")
        m.update("x", 1.0, 2.0)
        assert m.update("x", 1.0, 2.0).is_pending()
        assert m.update("x", 1.0, 1.5).is_pending()
        assert capfd.readouterr().err == (
            "Warning: Ignoring step for signal 'x' at 2s. Timestamp must be strictly "
            "increasing (last: 2s).\n"
            "Warning: Ignoring step for signal 'x' at 1.5s. Timestamp must be strictly "
            "increasing (last: 2s).\n")


    def test_out_of_order_warning_escapes_the_name(self, capfd):
        # A name from an untrusted trace cannot forge a log line.
        name = "x\nWarning: forged\x1b[2K'"
        m = pk.Monitor(F.gt(name, 0))
        m.update(name, 1.0, 2.0)
        out = m.update(name, 1.0, 1.0)
        reason = ("Ignoring step for signal 'x\\u{a}Warning: forged\\u{1b}[2K\\'' at 1s. "
                  "Timestamp must be strictly increasing (last: 2s).")
        assert capfd.readouterr().err == "Warning: " + reason + "\n"
        assert out.rejected == reason


# --- end to end against a reference evaluator -------------------------------

def reference(kind, a, b, c, samples, algorithm):
    """Final verdicts of kind[a, b](x > c) over samples [(t, v)] ascending.

    Incremental judges the sample times whose window [t + a, t + b] the trace
    has completed; Naive judges t = s - b for every sample time s >= b."""
    if algorithm == "Incremental":
        points = [t for t, _ in samples if t + b <= samples[-1][0]]
    else:
        points = [s - b for s, _ in samples if s >= b]
    robust, truth = [], []
    for t in points:
        window = [v for u, v in samples if t + a <= u <= t + b]
        pick = min if kind == "G" else max
        robust.append((t, pick([v - c for v in window],
                               default=math.inf if kind == "G" else -math.inf)))
        truth.append((t, (all if kind == "G" else any)(v > c for v in window)))
    return robust, truth


def run(m, samples, batch):
    if batch:
        return m.update_batch({"x": [(v, t) for t, v in samples]}).verdicts()
    verdicts = []
    for t, v in samples:
        verdicts += m.update("x", v, t).verdicts()
    return verdicts


traces = st.lists(st.tuples(st.integers(0, 3), st.floats(-10, 10, allow_nan=False)),
                  min_size=1, max_size=25).map(
    # strictly increasing multiples of 0.5 s: exact as durations
    lambda gaps: [(sum(g + 1 for g, _ in gaps[:i + 1]) * 0.5, v)
                  for i, (_, v) in enumerate(gaps)])


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(kind=st.sampled_from("GF"), a=st.integers(0, 4), width=st.integers(0, 4),
       c=st.floats(-5, 5, allow_nan=False), samples=traces,
       algorithm=st.sampled_from(["Incremental", "Naive"]), batch=st.booleans())
def test_delayed_semantics_match_reference(kind, a, width, c, samples, algorithm, batch):
    a, b = a * 0.5, (a + width) * 0.5
    build = F.always if kind == "G" else F.eventually
    formula = build(a, b, F.gt("x", c))
    robust, truth = reference(kind, a, b, c, samples, algorithm)
    quantitative = pk.Monitor(formula, semantics="DelayedQuantitative", algorithm=algorithm)
    assert run(quantitative, samples, batch) == robust
    qualitative = pk.Monitor(formula, semantics="DelayedQualitative", algorithm=algorithm)
    assert run(qualitative, samples, batch) == truth
    if algorithm == "Naive":
        return
    # Rosi ends with exact intervals for the completed time points, and eager
    # decides at least those, with the same verdicts
    rosi = dict(run(pk.Monitor(formula, semantics="Rosi"), samples, batch=False))
    assert [(t, rosi[t]) for t, _ in robust] == [(t, (r, r)) for t, r in robust]
    eager = dict(run(pk.Monitor(formula, semantics="EagerQualitative"), samples, batch))
    assert [(t, eager[t]) for t, _ in truth] == truth


FORMULAS = [
    pk.parse_formula("G[0, 1](x > 0) && F[0, 0.5](y < 1)"),
    pk.parse_formula("(x > 0) U[0, 1] (y > 0.5)"),
    F.implies(F.gt("x", 0), F.eventually(0, 1, F.lt("y", 0))),
    F.or_(F.gt("y", 1), F.not_(F.gt("x", 0))),
]

multi_signal_batches = st.dictionaries(
    st.sampled_from(["x", "y", "z"]),
    st.lists(st.tuples(st.floats(-3, 3, allow_nan=False), st.integers(0, 12).map(lambda k: k * 0.25)),
             max_size=8),
    min_size=1)


@settings(max_examples=80, deadline=None)
@given(steps=multi_signal_batches, formula=st.sampled_from(FORMULAS),
       semantics=st.sampled_from(SEMANTICS),
       synchronization=st.sampled_from(["None", "ZeroOrderHold", "Linear"]))
def test_batch_equals_samples_in_time_order(steps, formula, semantics, synchronization):
    collected = [(signal, value, t) for signal, items in steps.items() for value, t in items]
    if not collected:
        return
    ordered = sorted(collected, key=lambda step: step[2])  # stable, like the batch
    one, many = (pk.Monitor(formula, semantics=semantics, synchronization=synchronization)
                 for _ in range(2))
    batch = one.update_batch(steps)
    evaluations = []
    for signal, value, t in ordered:
        evaluations += many.update(signal, value, t).to_dict()["evaluations"]
    assert batch.to_dict()["evaluations"] == evaluations
    assert (batch.input_signal, batch.input_value, batch.input_timestamp) == ordered[-1]
    last = {}
    for e in evaluations:
        for o in e["outputs"]:
            last[o["timestamp"]] = o["value"]
    assert batch.verdicts() == sorted(last.items())


@pytest.mark.parametrize("synchronization", ["None", "ZeroOrderHold", "Linear"])
@pytest.mark.parametrize("y_lags", [False, True])
def test_window_over_two_signals_waits_for_both(synchronization, y_lags):
    # min over [t, t + 2] of min(x, y): x is -1 at 2 s and y is -2 at 5 s.
    xs, ys = [1, 2, -1, 3, 4, 5], [5, 4, 3, 2, 1, -2]
    samples = [(s, v, float(t)) for t in range(6) for s, v in (("x", xs[t]), ("y", ys[t]))]
    if y_lags:
        samples = [p for p in samples if p[0] == "x"] + [p for p in samples if p[0] == "y"]
    m = pk.Monitor(pk.parse_formula("G[0, 2]((x > 0) && (y > 0))"),
                   synchronization=synchronization)
    last = {}
    for signal, value, t in samples:
        last.update(m.update(signal, value, t).verdicts())
    assert last == {0.0: -1.0, 1.0: -1.0, 2.0: -1.0, 3.0: -2.0}


METHOD_SIGNATURES = [
    ("update", "(signal, value, timestamp)"),
    ("update_batch", "(steps)"),
    ("get_signal_identifiers", "()"), ("get_variables", "()"), ("get_specification", "()"),
    ("get_algorithm", "()"), ("get_semantics", "()"),
    ("get_synchronization_strategy", "()"), ("get_temporal_depth", "()"),
]


@pytest.mark.parametrize("name,text", METHOD_SIGNATURES)
def test_method_signatures(name, text):
    assert str(inspect.signature(getattr(pk.Monitor(F.true_()), name))) == text
    assert getattr(pk.Monitor, name).__text_signature__.startswith("($self")


def test_class_signature():
    assert str(inspect.signature(pk.Monitor)) == (
        "(formula, semantics='DelayedQuantitative', algorithm='Incremental', "
        "synchronization='ZeroOrderHold', variables=None)")


@pytest.mark.parametrize("name", [name for name, _ in METHOD_SIGNATURES if _ == "()"])
def test_getters_refuse_arguments(name):
    raises_exactly(TypeError, f"Monitor.{name}() takes 0 positional arguments but 1 was given",
                   getattr(pk.Monitor(F.true_()), name), 1)
