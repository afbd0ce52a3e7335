"""Monitor snapshots: pickle, copy and Monitor.snapshot()/from_snapshot().

A monitor restored from a snapshot taken between any two calls goes on as
the original: the same outputs, warnings and errors for every later call.
"""

import copy
import pickle
import threading

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import pelko_python as pk
from pelko_python import Formula

from conftest import error_in_thread, in_thread

SEMANTICS = ["DelayedQualitative", "EagerQualitative", "DelayedQuantitative", "Rosi"]
SYNCHRONIZATIONS = ["ZeroOrderHold", "Linear", "None"]

signals = st.sampled_from(["x", "y"])
thresholds = st.sampled_from([-0.5, 0.0, 0.25, 0.5, 1.0])
tenths = st.integers(0, 15).map(lambda n: n / 10)

leaves = st.one_of(
    st.builds(Formula.gt, signals, thresholds),
    st.builds(Formula.lt, signals, thresholds),
    st.builds(Formula.gt_var, signals, st.just("th")),
    st.builds(Formula.lt_var, signals, st.just("th")),
    st.sampled_from([Formula.true_(), Formula.false_()]),
)


def window(build):
    # Now and then the bounds come reversed: the builders take such a window
    # (it holds nothing), and its monitor must restore like any other.
    bounds = st.tuples(tenths, tenths, st.integers(0, 7)).map(
        lambda t: sorted(t[:2], reverse=t[2] == 0))
    return bounds.flatmap(
        lambda bounds: st.just(lambda *children: build(*bounds, *children)))


def grow(children):
    return st.one_of(
        st.builds(Formula.and_, children, children),
        st.builds(Formula.or_, children, children),
        st.builds(Formula.implies, children, children),
        st.builds(Formula.not_, children),
        st.builds(lambda make, c: make(c), window(Formula.always), children),
        st.builds(lambda make, c: make(c), window(Formula.eventually), children),
        st.builds(lambda make, a, b: make(a, b), window(Formula.until), children, children),
    )


formulas = st.recursive(leaves, grow, max_leaves=6)


@st.composite
def traces(draw):
    """Calls: ("update", signal, value, time), ("batch", {signal: [(value,
    time), ...]}) or ("set", value) for the variable th. Each signal mostly
    moves forward; now and then a sample repeats or goes back in time
    (refused with a warning), or comes from a signal the formula does not
    read."""
    clock = {"x": 0.0, "y": 0.0, "z": 0.0}
    values = st.floats(-1.5, 1.5)

    def sample():
        signal = draw(st.sampled_from(["x", "y", "x", "y", "z"]))
        step = draw(st.sampled_from([-0.2, 0.0, 0.1, 0.1, 0.2, 0.3]))
        time = max(0.0, round(clock[signal] + step, 1))
        if step > 0:
            clock[signal] = time
        return signal, draw(values), time

    calls = []
    for _ in range(draw(st.integers(1, 40))):
        kind = draw(st.sampled_from(["update"] * 6 + ["batch", "set"]))
        if kind == "update":
            calls.append(("update", *sample()))
        elif kind == "batch":
            batch = {}
            for _ in range(draw(st.integers(1, 3))):
                signal, value, time = sample()
                batch.setdefault(signal, []).append((value, time))
            calls.append(("batch", batch))
        else:
            calls.append(("set", draw(values)))
    return calls


def call(monitor, action):
    """What one call gives, in a form compared with ==: the whole output and
    its warnings, or the error and what it carried."""
    kind = action[0]
    if kind == "set":
        monitor.get_variables().set("th", action[1])
        return "set"
    try:
        if kind == "update":
            output = monitor.update(*action[1:])
        else:
            output = monitor.update_batch(action[1])
    except ValueError as error:
        partial = getattr(error, "partial_output", None)
        return ("error", str(error), repr(partial.to_dict()) if partial else None,
                repr(getattr(error, "unprocessed", None)))
    # repr, so that NaN compares equal to NaN
    return repr(output.to_dict()), output.rejected


def monitor_for(formula, semantics, algorithm, synchronization, th):
    variables = pk.Variables()
    if th is not None:
        variables.set("th", th)
    try:
        return pk.Monitor(formula, semantics, algorithm, synchronization, variables)
    except ValueError:
        # Naive takes neither the eager semantics nor variables.
        return pk.Monitor(formula, semantics, "Incremental", synchronization, variables)


@settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(formula=formulas, semantics=st.sampled_from(SEMANTICS),
       algorithm=st.sampled_from(["Incremental", "Naive"]),
       synchronization=st.sampled_from(SYNCHRONIZATIONS),
       th=st.one_of(st.none(), thresholds), trace=traces(), data=st.data())
def test_restored_monitor_continues_as_the_original(formula, semantics, algorithm,
                                                    synchronization, th, trace, data):
    original = monitor_for(formula, semantics, algorithm, synchronization, th)
    points = sorted(data.draw(st.sets(st.integers(0, len(trace)), min_size=1, max_size=3)))
    expected = []
    restored = {}
    for i, action in enumerate(trace + [None]):
        if i in points:
            how = data.draw(st.sampled_from(["pickle", "deepcopy", "from_snapshot"]))
            if how == "pickle":
                protocol = data.draw(st.integers(2, pickle.HIGHEST_PROTOCOL))
                restored[i] = pickle.loads(pickle.dumps(original, protocol))
            elif how == "deepcopy":
                restored[i] = copy.deepcopy(original)
            else:
                restored[i] = pk.Monitor.from_snapshot(original.snapshot())
        if action is not None:
            expected.append(call(original, action))
    for start, twin in restored.items():
        assert repr(twin) == repr(original)
        for i in range(start, len(trace)):
            assert call(twin, trace[i]) == expected[i], (str(formula), start, i)


def filled_monitor(semantics="DelayedQuantitative", **options):
    monitor = pk.Monitor(pk.parse_formula("G[0, 1](x > $th) && F[0, 0.5](y < 0.5)"), semantics,
                         **options)
    monitor.get_variables().set("th", 0.25)
    monitor.update_batch({"x": [(0.1 * i, 0.1 * i) for i in range(8)],
                          "y": [(1 - 0.1 * i, 0.1 * i) for i in range(5)]})
    return monitor


def test_copies_keep_the_options_and_own_their_state():
    monitor = filled_monitor("Rosi", synchronization="Linear")
    for twin in (copy.copy(monitor), copy.deepcopy(monitor), pickle.loads(pickle.dumps(monitor))):
        assert type(twin) is pk.Monitor
        assert repr(twin) == repr(monitor)
        assert twin.get_synchronization_strategy() == "Linear"
        assert str(twin) == str(monitor)
        twin.update("y", 0.0, 2.0)  # its state is its own
    assert monitor.update("y", 0.0, 2.0).has_verdicts()


def test_variables_store_of_copies():
    monitor = filled_monitor()
    shallow, deep, unpickled = (copy.copy(monitor), copy.deepcopy(monitor),
                                pickle.loads(pickle.dumps(monitor)))
    monitor.get_variables().set("th", 9.0)
    # A shallow copy shares the store, as a second monitor made with the
    # same Variables does; the others have their own, with the values the
    # original had.
    assert shallow.get_variables().get("th") == 9.0
    assert deep.get_variables().get("th") == 0.25
    assert unpickled.get_variables().get("th") == 0.25

    shared = pk.Variables()
    shared.set("th", 5.0)
    resumed = pk.Monitor.from_snapshot(monitor.snapshot(), variables=shared)
    assert resumed.get_variables().get("th") == 5.0  # the caller's store, left alone
    shared.set("th", 6.0)
    assert resumed.get_variables().get("th") == 6.0


def test_snapshot_size_follows_the_window():
    monitor = pk.Monitor(pk.parse_formula("G[0, 1](x > 0.5)"))
    sizes = []
    for n in range(3):
        monitor.update_arrays("x", [0.01 * i + 10 * n for i in range(1000)],
                              [-0.01 * i - 10 * n for i in range(1000)])
        sizes.append(len(monitor.snapshot()))
    assert sizes[0] == sizes[1] == sizes[2]


def test_resume_from_a_checkpoint_on_another_thread():
    monitor = filled_monitor()
    data = monitor.snapshot()
    expected = monitor.update("x", 1.0, 2.0).to_dict()
    # Not bound to the thread that made the original: made on another
    # thread, it is bound to that one.
    resumed = in_thread(lambda: pk.Monitor.from_snapshot(data))
    kind, message = error_in_thread(lambda: monitor.snapshot())
    assert kind is RuntimeError and "thread" in message
    pickled = pickle.dumps(monitor)
    assert in_thread(lambda: pickle.loads(pickled).update("x", 1.0, 2.0).to_dict()) == expected
    kind, _ = error_in_thread(lambda: copy.deepcopy(monitor))
    assert kind is RuntimeError
    with pytest.raises(RuntimeError, match="thread"):
        resumed.update("x", 1.0, 2.0)


def corrupt(data, at, byte):
    return data[:at] + bytes([byte]) + data[at + 1:]


@pytest.mark.parametrize("make, message", [
    (lambda d: b"", "Not a monitor snapshot"),
    (lambda d: b"PELKOSN", "Not a monitor snapshot"),
    (lambda d: pickle.dumps(1), "Not a monitor snapshot"),
    (lambda d: corrupt(d, 8, 2),
     "Monitor snapshot has format version 2; this version of pelko reads version 3 only"),
    (lambda d: d[:-1], "Monitor snapshot is damaged: it is cut short"),
    (lambda d: d + b"\0", "Monitor snapshot is damaged: bytes follow its end"),
    (lambda d: corrupt(d, len(d) - 1, d[-1] ^ 0x10),
     "Monitor snapshot is damaged: checksum mismatch"),
])
def test_bad_snapshots_are_refused(make, message):
    data = filled_monitor().snapshot()
    with pytest.raises(ValueError) as info:
        pk.Monitor.from_snapshot(make(data))
    assert str(info.value) == message


def test_every_truncation_and_flipped_byte_is_refused():
    data = filled_monitor("EagerQualitative").snapshot()
    for n in range(len(data)):
        with pytest.raises(ValueError):
            pk.Monitor.from_snapshot(data[:n])
    for at in range(len(data)):
        with pytest.raises(ValueError):
            pk.Monitor.from_snapshot(corrupt(data, at, data[at] ^ 0x41))


@pytest.mark.parametrize("args, kwargs, exc, message", [
    (("abc",), {}, TypeError, "bytes"),
    ((b"",), {"variables": 1}, TypeError, "variables"),
    ((), {}, TypeError, "data"),
])
def test_from_snapshot_argument_errors(args, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        pk.Monitor.from_snapshot(*args, **kwargs)


def test_buffers_are_accepted():
    data = filled_monitor().snapshot()
    for form in (bytearray(data), memoryview(data)):
        assert repr(pk.Monitor.from_snapshot(form)) == repr(filled_monitor())


def test_a_failed_update_is_carried_over():
    # Steps queued behind a failing one go first at the next call.
    monitor = pk.Monitor(pk.parse_formula("x > $th && y > 0"), synchronization="ZeroOrderHold")
    with pytest.raises(ValueError):
        monitor.update_batch({"x": [(1.0, 0.0), (1.0, 1.0)], "y": [(1.0, 0.0), (1.0, 1.0)]})
    twin = pickle.loads(pickle.dumps(monitor))
    for m in (monitor, twin):
        m.get_variables().set("th", 0.5)
    assert call(twin, ("update", "x", 2.0, 2.0)) == call(monitor, ("update", "x", 2.0, 2.0))


def test_monitors_on_many_threads_each_resume_their_own():
    data = [filled_monitor(s).snapshot() for s in SEMANTICS]
    results = {}

    def resume(i):
        results[i] = pk.Monitor.from_snapshot(data[i]).update("x", 1.0, 5.0).to_dict()

    threads = [threading.Thread(target=resume, args=(i,)) for i in range(len(data))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {i: filled_monitor(s).update("x", 1.0, 5.0).to_dict()
                       for i, s in enumerate(SEMANTICS)}


@pytest.mark.parametrize("algorithm", ["Incremental", "Naive"])
def test_deepest_formula_round_trips(algorithm):
    formula = Formula.gt("x", 0.5)
    for i in range(999):
        formula = Formula.not_(formula) if i % 2 else Formula.always(0, 0.1, formula)
    monitor = pk.Monitor(formula, "DelayedQualitative", algorithm)
    for i in range(5):
        monitor.update("x", i % 2, 0.3 * i)
    twin = pickle.loads(pickle.dumps(monitor))
    assert twin.get_specification() == monitor.get_specification()
    assert call(twin, ("update", "x", 1.0, 1000.0)) == call(monitor, ("update", "x", 1.0, 1000.0))
