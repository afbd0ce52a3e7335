"""pickle, copy and deepcopy of Formula, Variables and MonitorOutput."""

import copy
import math
import pickle
import struct

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import pelko_python as pk
from pelko_python import Formula

# Constants that printing and parsing mangle: NaN, signed zero and
# infinities, subnormals, long mantissas, and names no parser accepts.
awkward_values = st.one_of(
    st.sampled_from([math.nan, -math.nan, math.inf, -math.inf, 0.0, -0.0, 5e-324, 1e300,
                     0.1 + 0.2, -1.0000000000000002]),
    st.floats(allow_nan=True, allow_infinity=True),
)
names = st.one_of(st.sampled_from(["x", "", "a b", "True", "ω", "x)(", "$th"]),
                  st.text(st.characters(exclude_categories=["Cs"]), max_size=4))
# Bounds in seconds, including ones whose nanoseconds a double cannot carry
# and intervals whose start is past their end (the builders allow them).
bounds = st.one_of(st.floats(0, 1e3), st.sampled_from([0.0, 1e-9, 0.5, 4e9 + 0.123456789]))

leaves = st.one_of(
    st.builds(Formula.gt, names, awkward_values),
    st.builds(Formula.lt, names, awkward_values),
    st.builds(Formula.gt_var, names, names),
    st.builds(Formula.lt_var, names, names),
    st.just(Formula.true_()),
    st.just(Formula.false_()),
)


def grow(children):
    return st.one_of(
        st.builds(Formula.and_, children, children),
        st.builds(Formula.or_, children, children),
        st.builds(Formula.implies, children, children),
        st.builds(Formula.not_, children),
        st.builds(Formula.always, bounds, bounds, children),
        st.builds(Formula.eventually, bounds, bounds, children),
        st.builds(Formula.until, bounds, bounds, children, children),
    )


formulas = st.recursive(leaves, grow, max_leaves=12)


def same(a, b):
    """Structural equality with floats compared bit for bit (NaN payloads
    and the sign of zero included)."""
    if isinstance(a, float) and isinstance(b, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def assert_same_formula(a, b):
    assert a is not b
    assert str(a) == str(b)
    assert repr(a) == repr(b)
    assert same(a._structure(), b._structure())


@settings(max_examples=300, deadline=None)
@given(formulas, st.integers(2, pickle.HIGHEST_PROTOCOL))
def test_formula_round_trips_by_structure(formula, protocol):
    assert_same_formula(pickle.loads(pickle.dumps(formula, protocol)), formula)
    assert_same_formula(copy.copy(formula), formula)
    assert_same_formula(copy.deepcopy(formula), formula)


def test_display_text_does_not_parse_back():
    # Why pickling goes by structure: the display text is for reading only.
    formula = Formula.and_(Formula.gt("x", 1), Formula.true_())
    with pytest.raises(ValueError):
        pk.parse_formula(str(formula))


def test_interval_bounds_survive_exactly():
    # 4e9 s + 1 ns is not representable as a double number of seconds.
    formula = pk.parse_formula("F[4000000000.000000001, 4000000000.000000001](x > 0)")
    nodes = formula._structure()
    restored = pickle.loads(pickle.dumps(formula))
    assert restored._structure() == nodes


def test_deepest_formula_pickles_without_recursion():
    formula = Formula.gt("x", 0)
    for _ in range(999):
        formula = Formula.not_(formula)
    restored = pickle.loads(pickle.dumps(formula))
    assert_same_formula(restored, formula)


def test_restored_formula_monitors_the_same():
    formula = pk.parse_formula("G[0, 1]((x > 0.5) -> F[0, 0.5](y < $th))")
    restored = pickle.loads(pickle.dumps(formula))
    outputs = []
    for f in (formula, restored):
        variables = pk.Variables()
        variables.set("th", 0.7)
        monitor = pk.Monitor(f, variables=variables)
        steps = {"x": [(0.1 * i, 0.25 * i) for i in range(12)],
                 "y": [(0.9 - 0.1 * i, 0.25 * i + 0.1) for i in range(12)]}
        outputs.append(monitor.update_batch(steps).verdicts())
    assert outputs[0] == outputs[1] and outputs[0]


deep = ("not_",) * 1000


@pytest.mark.parametrize("structure, message", [
    ((), "0 formulas left instead of one"),
    ((("gt", "x", 1.0), ("gt", "y", 1.0)), "2 formulas left instead of one"),
    ((("and_",),), "node 0: a connective needs two operands before it"),
    ((("gt", "x"),), "node 0: a comparison needs a signal name and a float"),
    ((("gt", "x", "1"),), "node 0: a comparison needs a signal name and a float"),
    ((("gt", 3, 1.0),), "node 0: a name must be a str"),
    ((("true_", 1),), "node 0: a constant has no fields"),
    ((("xor",),), "node 0: unknown kind"),
    (("gt",), "node 0: expected a tuple starting with the node's kind"),
    (((1,),), "node 0: expected a tuple starting with the node's kind"),
    ((("true_",), ("always", 0, 10**9, 1, 0)), "node 1: an interval bound is out of range"),
    ((("true_",), ("always", -1, 0, 1, 0)), "node 1: an interval bound is out of range"),
    ((("true_",), ("always", 2**64, 0, 1, 0)), "node 1: an interval bound is out of range"),
    ((("true_",), ("always", 0.5, 0, 1, 0)),
     "node 1: an interval bound must be two ints (seconds, nanoseconds)"),
    ((("true_",), ("always", 0, 0, 1)),
     "node 1: a temporal operator needs four ints and its operands before it"),
])
def test_bad_structures_are_refused(structure, message):
    with pytest.raises(ValueError) as info:
        Formula._from_structure(structure)
    assert str(info.value) == f"invalid formula structure: {message}"


def test_structure_nesting_limit_and_type():
    with pytest.raises(ValueError, match="nest"):
        Formula._from_structure((("true_",),) + (("not_",),) * 1000)
    Formula._from_structure((("true_",),) + (("not_",),) * 999)
    with pytest.raises(TypeError, match="structure"):
        Formula._from_structure([("true_",)])


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_variables_round_trip_to_an_own_store(protocol):
    variables = pk.Variables()
    entries = {"th": 0.5, "": -0.0, "a b": math.inf, "ω": math.nan}
    for name, value in entries.items():
        variables.set(name, value)
    for twin in (pickle.loads(pickle.dumps(variables, protocol)), copy.copy(variables),
                 copy.deepcopy(variables)):
        assert sorted(twin.names()) == sorted(entries)
        for name, value in entries.items():
            assert same(twin.get(name), value)
        twin.set("th", 9.0)  # a store of its own
        assert variables.get("th") == 0.5
    assert copy.deepcopy(pk.Variables()).names() == []


def test_monitor_store_copies_stay_apart():
    monitor = pk.Monitor(pk.parse_formula("x > $th"))
    shared = monitor.get_variables()
    copied = copy.copy(shared)
    copied.set("th", 1.0)
    assert not shared.contains("th")


# --- MonitorOutput ---------------------------------------------------------------


SEMANTICS = ["DelayedQualitative", "EagerQualitative", "DelayedQuantitative", "Rosi"]
TWO = "G[0, 2]((x > 0.5) -> F[0, 1](y < 0.3))"


def outputs_to_pickle(semantics):
    """Outputs of every kind of call: one sample, a refused one, a batch, arrays
    of two signals, time points past 2^64 ns, and a failed batch's partial."""
    def monitor(text=TWO):
        return pk.Monitor(pk.parse_formula(text), semantics=semantics)
    rng = np.random.default_rng(7)
    t = np.arange(30.0)
    x, y = rng.random(30), rng.random(30)
    m = monitor()
    yield m.update("x", 0.7, 1.0)
    yield m.update("x", 0.7, 0.5)  # refused
    yield monitor().update_batch({"x": [(0.9, 0.0), (0.1, 0.5)], "y": [(0.2, 0.25)]})
    yield monitor().update_arrays({"x": (t, x), "y": (t + 0.5, y)})
    yield monitor("x > 0.5").update_arrays("x", 1.8446744070e10 + t, x)
    yield monitor("F[0, 3](x > 0.5)").update_arrays("x", t[::-1].copy(), x)  # unordered
    failing = monitor("G[0, 1](x > $th)")
    failing.get_variables().set("th", 0.5)
    failing.update_arrays("x", t[:10], x[:10])
    failing.get_variables().remove("th")
    with pytest.raises(ValueError) as info:
        failing.update_arrays("x", t[10:], x[10:])
    yield info.value.partial_output


def observed(output):
    times, values = output.verdict_arrays()
    return (output.verdicts(), output.to_dict(), str(output), repr(output), output.rejected,
            output.input_signal, output.input_timestamp, output.input_value,
            output.has_verdicts(), output.total_raw_outputs(), output.is_pending(),
            times.tolist(), values.tolist(), values.dtype)


@pytest.mark.parametrize("semantics", SEMANTICS)
def test_outputs_round_trip(semantics):
    for output in outputs_to_pickle(semantics):
        seen = observed(output)
        for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
            twin = pickle.loads(pickle.dumps(output, protocol))
            assert twin is not output and type(twin) is pk.MonitorOutput
            assert repr(observed(twin)) == repr(seen)  # NaN compares by its text
        # Immutable: a copy of either kind is the object itself.
        assert copy.copy(output) is output and copy.deepcopy(output) is output


def state_of_a_small_output():
    m = pk.Monitor(pk.parse_formula("G[0, 1](x > 0.5)"), semantics="Rosi")
    return m.update_arrays("x", np.arange(4.0), np.array([0.1, 0.9, 0.4, 0.6]))._state()


def test_damaged_states_raise_value_error():
    state = state_of_a_small_output()
    for end in range(len(state)):  # every truncation
        with pytest.raises(ValueError, match="not a valid MonitorOutput state"):
            pk.MonitorOutput._from_state(state[:end])
    with pytest.raises(ValueError, match="bytes follow its end"):
        pk.MonitorOutput._from_state(state + b"\0")
    newer = bytearray(state)
    newer[len(b"pelko.MonitorOutput")] += 1
    with pytest.raises(ValueError, match="its version is 2, this one reads 1"):
        pk.MonitorOutput._from_state(bytes(newer))
    with pytest.raises(ValueError, match="MonitorOutput tag"):
        pickle.loads(pickle.dumps(pk.Monitor(pk.parse_formula("x > 0")).update("x", 1, 0))
                     .replace(b"pelko.MonitorOutput", b"pelko.MonitorOutpuT"))
    with pytest.raises(TypeError, match="argument 'state'"):
        pk.MonitorOutput._from_state(bytearray(state))


@settings(max_examples=500, deadline=None)
@given(st.data())
def test_mutated_states_never_crash(data):
    state = bytearray(state_of_a_small_output())
    for _ in range(data.draw(st.integers(1, 4))):
        state[data.draw(st.integers(0, len(state) - 1))] = data.draw(st.integers(0, 255))
    try:
        output = pk.MonitorOutput._from_state(bytes(state))
    except ValueError:
        return
    observed(output)  # a state that loads is one every method can read

