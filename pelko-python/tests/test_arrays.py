"""Whole traces as arrays: Monitor.update_arrays, MonitorOutput.verdict_arrays,
evaluate, failing batches that resume, and batches run without the GIL."""

import array
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading

import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import pelko_python as pk

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")

SEMANTICS = ["DelayedQualitative", "EagerQualitative", "DelayedQuantitative", "Rosi"]
STRATEGIES = ["None", "ZeroOrderHold", "Linear"]


# ---------------------------------------------------------------------------
# References


def merged(traces):
    """(signal, t, v) in the order update_batch merges: stable by timestamp,
    signals in mapping order. Test timestamps are exact binary fractions."""
    flat = [(s, float(t), float(v)) for s, (ts, vs) in traces.items() for t, v in zip(ts, vs)]
    return sorted(flat, key=lambda item: item[1])


def one_by_one(monitor, samples):
    """Evaluations and last-reported verdicts of update() called per sample."""
    evaluations, last = [], {}
    for s, t, v in samples:
        out = monitor.update(s, v, t)
        evaluations += out.to_dict()["evaluations"]
        for when, value in out.verdicts():
            last[when] = value
    return evaluations, sorted(last.items())


def same(a, b):
    """Equality that takes NaN as equal to NaN (values can be NaN)."""
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, (tuple, list)) and isinstance(b, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def as_pairs(timestamps, values):
    values = [tuple(v) for v in values.tolist()] if values.ndim == 2 else values.tolist()
    return list(zip(timestamps.tolist(), values))


# ---------------------------------------------------------------------------
# Random formulas and traces

ATOMS = ["x > 0.5", "x < 0.3", "y > 0.2", "y < 0.7", "z > 0.4"]


def formulas():
    def extend(children):
        interval = st.tuples(st.integers(0, 2), st.integers(0, 3)).map(
            lambda ab: f"[{ab[0]},{ab[0] + ab[1]}]")
        return st.one_of(
            children.map(lambda f: f"!({f})"),
            st.tuples(children, st.sampled_from(["&&", "||", "->"]), children).map(
                lambda p: f"({p[0]}) {p[1]} ({p[2]})"),
            st.tuples(st.sampled_from(["G", "F"]), interval, children).map(
                lambda p: f"{p[0]}{p[1]}({p[2]})"),
            st.tuples(children, interval, children).map(lambda p: f"({p[0]}) U{p[1]} ({p[2]})"),
        )

    return st.recursive(st.sampled_from(ATOMS), extend, max_leaves=4)


@st.composite
def traces(draw, signals=("x", "y", "z"), sorted_times=False):
    out = {}
    for s in draw(st.permutations(list(signals))):
        if not draw(st.booleans()) and out:
            continue
        step = draw(st.sampled_from([0.25, 0.5, 0.75, 1.0]))
        n = draw(st.integers(0, 14))
        times = [step * k for k in range(n)]
        if not sorted_times and draw(st.booleans()):
            times = draw(st.permutations(times))
        if times and draw(st.booleans()):
            times = times + [draw(st.sampled_from(times))]  # a repeat: refused with a warning
        values = draw(st.lists(st.floats(0, 1, allow_nan=False), min_size=len(times),
                               max_size=len(times)))
        out[s] = (np.array(times, dtype=np.float64), np.array(values, dtype=np.float64))
    return out


def options(draw):
    semantics = draw(st.sampled_from(SEMANTICS))
    algorithm = "Incremental"
    if semantics.startswith("Delayed") and draw(st.booleans()):
        algorithm = "Naive"
    return dict(semantics=semantics, algorithm=algorithm,
                synchronization=draw(st.sampled_from(STRATEGIES)))


# ---------------------------------------------------------------------------
# update_arrays and verdict_arrays against update()


class TestUpdateArrays:
    @settings(max_examples=150, deadline=None,
              suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
    @given(formula=formulas(), trace=traces(), data=st.data())
    def test_same_as_update_one_by_one(self, formula, trace, data):
        opts = options(data.draw)
        phi = pk.parse_formula(formula)
        samples = merged(trace)
        reference = pk.Monitor(phi, **opts)
        evaluations, verdicts = one_by_one(reference, samples)
        m = pk.Monitor(phi, **opts)
        if not samples:
            with pytest.raises(ValueError, match="at least one sample"):
                m.update_arrays(trace)
            return
        out = m.update_arrays(trace)
        assert same(out.to_dict()["evaluations"], evaluations)
        assert same(out.verdicts(), verdicts)
        assert same(as_pairs(*out.verdict_arrays()), verdicts)
        last = samples[-1]
        assert (out.input_signal, out.input_timestamp, out.input_value) == last
        # both monitors are in the same state afterwards
        probe = [(s, t + 100.0, 0.5) for s, t in {s: t for s, t, _ in samples}.items()]
        assert same(one_by_one(m, probe), one_by_one(reference, probe))

    @pytest.mark.parametrize("semantics", SEMANTICS)
    @pytest.mark.parametrize("start", [0.0, 2**64 / 1e9 - 3])  # crossing 2^64 ns
    def test_every_form_of_an_output_as_update_gives_it(self, semantics, start):
        # update_arrays keeps its output in columns, update() as records:
        # call by call, every form of the two must agree.
        phi = pk.parse_formula("G[0, 1](x > 0.5) U[0, 2] (y < 0.25)")
        a, b = (pk.Monitor(phi, semantics=semantics) for _ in range(2))
        feed = [("x", 0.0, 0.7), ("y", 0.5, 0.1), ("x", 1.0, 0.2), ("x", 1.0, 0.9),
                ("y", 2.5, 0.6), ("x", 3.0, 0.8), ("y", 4.0, 0.2), ("x", 6.5, 0.1)]
        for s, t, v in feed:
            ours = b.update_arrays(s, np.array([start + t]), np.array([v]))
            theirs = a.update(s, v, start + t)
            assert same(ours.to_dict(), theirs.to_dict())
            assert (str(ours), repr(ours), ours.rejected, ours.has_verdicts(),
                    ours.total_raw_outputs(), ours.is_pending()) == (
                str(theirs), repr(theirs), theirs.rejected, theirs.has_verdicts(),
                theirs.total_raw_outputs(), theirs.is_pending())

    @pytest.mark.parametrize("semantics", SEMANTICS)
    def test_one_call_across_2_64_ns(self, semantics):
        # One call records its first steps in the columns and the rest, past
        # 2^64 ns, beside them; the whole must be what update() gives.
        phi = pk.parse_formula("G[0, 1](x > 0.5) U[0, 2] (y < 0.25)")
        start = 2**64 / 1e9 - 6
        samples = [(s, start + 0.5 * i, (0.1 * i) % 1.0)
                   for i in range(24) for s in ("x", "y") if (i + (s == "y")) % 3]
        evaluations, verdicts = one_by_one(pk.Monitor(phi, semantics=semantics), samples)
        trace = {s: (np.array([t for n, t, _ in samples if n == s]),
                     np.array([v for n, _, v in samples if n == s])) for s in ("x", "y")}
        out = pk.Monitor(phi, semantics=semantics).update_arrays(trace)
        assert same(out.to_dict()["evaluations"], evaluations)
        assert same(out.verdicts(), verdicts)

    def test_single_signal_form_and_warnings(self, capfd):
        phi = pk.parse_formula("F[0,1](x > 0.5)")
        t = np.array([0.0, 1.0, 1.0, 0.5, 2.0])
        v = np.array([0.1, 0.9, 0.2, 0.7, 0.3])
        _, expected = one_by_one(pk.Monitor(phi), merged({"x": (t, v)}))
        expected_err = capfd.readouterr().err
        assert expected_err.count("Warning") == 1  # the repeated 1.0
        out = pk.Monitor(phi).update_arrays("x", t, v)
        assert out.verdicts() == expected
        assert capfd.readouterr().err == expected_err

    @pytest.mark.parametrize("make", [
        lambda xs: np.array(xs),
        lambda xs: array.array("d", xs),
        lambda xs: memoryview(array.array("d", xs)),
        lambda xs: list(xs),
        lambda xs: tuple(xs),
        lambda xs: np.array(xs, dtype=np.float32),
        lambda xs: np.array([int(x * 4) for x in xs]) / 4,
        lambda xs: np.repeat(np.array(xs), 2)[::2],  # strided view
        lambda xs: pd.Series(xs),
        lambda xs: np.array(xs, dtype=object),
    ], ids=["f64", "array.array", "memoryview", "list", "tuple", "f32", "ints", "strided",
            "series", "object"])
    def test_array_likes(self, make):
        t = [0.0, 0.25, 0.5, 1.0, 2.0]
        v = [0.0, 1.0, 0.5, 0.25, 1.0]
        phi = pk.parse_formula("G[0,0.5](x > 0.4)")
        expected = pk.Monitor(phi).update_batch({"x": list(zip(v, t))}).verdicts()
        out = pk.Monitor(phi).update_arrays("x", make(t), make(v))
        assert out.verdicts() == expected

    @pytest.mark.parametrize("args,error,message", [
        (("x", [0.0, 1.0], [1.0]), ValueError, "argument 'values': 2 timestamps but 1 values"),
        (("x", np.zeros((2, 2)), np.zeros((2, 2))), ValueError,
         "argument 'timestamps': expected a one-dimensional array, got 2 dimensions"),
        (("x", [0.0, float("nan")], [1.0, 2.0]), ValueError,
         "argument 'timestamps': element 1 (nan): cannot convert float seconds to Duration: "
         "value is either too big or NaN"),
        (("x", [0.0, -1.0], [1.0, 2.0]), ValueError,
         "argument 'timestamps': element 1 (-1.0): cannot convert float seconds to Duration: "
         "value is negative"),
        (("x", [0.0, math.inf], [1.0, 2.0]), ValueError, "element 1 (inf)"),
        (("x", ["0", "1"], [1.0, 2.0]), TypeError,
         "argument 'timestamps': expected numbers, got an array of dtype <U1"),
        (("x", [0.0, 1.0], [1.0, None]), TypeError, "argument 'values': element 1: "),
        (("x", "01", [1.0, 2.0]), TypeError, "argument 'timestamps': expected an array"),
        (("x", [0.0]), TypeError, "needs timestamps and values"),
        ((3, [0.0], [1.0]), TypeError, "argument 'signal': 'int' object is neither"),
        (({"x": [0.0, 1.0, 2.0]},), TypeError,
         "argument 'traces': signal 'x': expected a (timestamps, values) pair, got 'list'"),
        (({"x": ([0.0, 1.0], [1.0])},), ValueError,
         "argument 'traces': signal 'x' has 2 timestamps but 1 values"),
        (({1: ([0.0], [1.0])},), TypeError, "argument 'traces': signal name: 'int' object"),
        (({"x": ([0.0], ["a"])},), TypeError, "argument 'traces': signal 'x': values: "),
        (({"x": ([0.0], [1.0])}, [0.0]), TypeError, "takes either"),
        (({},), ValueError, "update_arrays requires at least one sample"),
        (({"x": ([], [])},), ValueError, "update_arrays requires at least one sample"),
    ])
    def test_bad_input_feeds_nothing(self, args, error, message):
        phi = pk.parse_formula("G[0,1](x > 0.5) || F[0,1](y > 0.5)")
        m = pk.Monitor(phi)
        # a good signal first in the mapping: nothing of it may be fed either
        if isinstance(args[0], dict) and args[0] and "at least one" not in message:
            args = ({"y": ([0.0, 5.0], [1.0, 1.0]), **args[0]},) + args[1:]
        with pytest.raises(error) as info:
            m.update_arrays(*args)
        assert message in str(info.value)
        fresh = pk.Monitor(phi)
        probe = [("x", 0.0, 1.0), ("y", 1.0, 0.0), ("x", 3.0, 1.0), ("y", 4.0, 1.0)]
        assert same(one_by_one(m, probe), one_by_one(fresh, probe))

    @pytest.mark.parametrize("semantics,dtype,shape", [
        ("DelayedQualitative", np.bool_, (3,)), ("EagerQualitative", np.bool_, (3,)),
        ("DelayedQuantitative", np.float64, (3,)), ("Rosi", np.float64, (3, 2))])
    def test_verdict_arrays_types(self, semantics, dtype, shape):
        out = pk.Monitor(pk.parse_formula("x > 0.5"), semantics=semantics).update_arrays(
            "x", [0.0, 1.0, 2.0], [1.0, 0.0, 0.75])
        times, values = out.verdict_arrays()
        assert times.dtype == np.float64 and values.dtype == dtype and values.shape == shape
        assert same(as_pairs(times, values), out.verdicts())
        refused = pk.Monitor(pk.parse_formula("x > 0"), semantics=semantics)
        refused.update("x", 1.0, 0.0)
        empty_t, empty_v = refused.update("x", 1.0, 0.0).verdict_arrays()  # out of order
        assert empty_t.shape == (0,) and empty_v.shape == (0,) + shape[1:]


# ---------------------------------------------------------------------------
# A failing batch names the sample and hands back what it did not process


def fail_and_resume(monitor, variables, feed, batch, to_unprocessed_form):
    """Feeds `batch`; on a failure sets the variable and resends `unprocessed`.
    Returns the evaluations of every call and the failing sample."""
    evaluations, failed_at = [], None
    while batch:
        try:
            out = feed(batch)
        except ValueError as error:
            assert "not found in context (at the sample of signal" in str(error)
            partial = error.partial_output
            failed_at = (partial.input_signal, partial.input_timestamp, partial.input_value)
            evaluations += partial.to_dict()["evaluations"]
            variables.set("th", 0.5)
            batch = to_unprocessed_form(error.unprocessed)
            continue
        evaluations += out.to_dict()["evaluations"]
        break
    return evaluations, failed_at


class TestFailingBatch:
    FORMULA = "G[0,1](x > 0.5) && F[0,1](y > $th)"

    @settings(max_examples=80, deadline=None,
              suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
    @given(trace=traces(signals=("x", "y")), data=st.data(),
           form=st.sampled_from(["update_batch", "update_arrays"]))
    def test_resend_the_rest(self, trace, data, form):
        samples = merged(trace)
        if not samples:
            return
        opts = dict(semantics=data.draw(st.sampled_from(
            ["DelayedQualitative", "EagerQualitative", "DelayedQuantitative", "Rosi"])),
            synchronization=data.draw(st.sampled_from(STRATEGIES)))
        phi = pk.parse_formula(self.FORMULA)
        # Reference: update() per sample; the variable is set after the first failure.
        v_ref = pk.Variables()
        reference = pk.Monitor(phi, variables=v_ref, **opts)
        evaluations, failed_at = [], None
        for s, t, v in samples:
            try:
                evaluations += reference.update(s, v, t).to_dict()["evaluations"]
            except ValueError as error:
                evaluations += error.partial_output.to_dict()["evaluations"]
                failed_at = failed_at or (s, t, v)
                v_ref.set("th", 0.5)

        variables = pk.Variables()
        m = pk.Monitor(phi, variables=variables, **opts)
        if form == "update_batch":
            batch = {s: list(zip(vs.tolist(), ts.tolist())) for s, (ts, vs) in trace.items()}
            got, got_failed = fail_and_resume(m, variables, m.update_batch, batch, lambda u: u)
        else:
            got, got_failed = fail_and_resume(m, variables, m.update_arrays, trace, lambda u: u)
        assert got_failed == failed_at
        assert same(got, evaluations)

    def test_unprocessed_forms(self):
        variables = pk.Variables()
        m = pk.Monitor(pk.parse_formula("x > $th"), variables=variables)
        with pytest.raises(ValueError) as info:
            m.update_arrays({"x": ([2.0, 0.0, 1.0], [1.0, 2.0, 3.0]), "y": ([0.5], [9.0])})
        error = info.value
        assert str(error) == ("Variable 'th' not found in context "
                              "(at the sample of signal 'x' at timestamp 0.0)")
        assert error.partial_output.input_timestamp == 0.0
        left = error.unprocessed
        assert list(left) == ["x", "y"]
        assert left["x"][0].tolist() == [1.0, 2.0] and left["x"][1].tolist() == [3.0, 1.0]
        assert left["y"][0].tolist() == [0.5] and left["y"][1].tolist() == [9.0]


# ---------------------------------------------------------------------------
# evaluate


def wide_frame(trace):
    """The trace as one wide frame: NaN where a signal has no sample."""
    times = sorted({float(t) for ts, _ in trace.values() for t in ts})
    frame = pd.DataFrame({"time": times})
    for s, (ts, vs) in trace.items():
        column = dict(zip(ts.tolist(), vs.tolist()))
        frame[s] = [column.get(t, np.nan) for t in times]
    return frame


class TestEvaluate:
    @settings(max_examples=120, deadline=None,
              suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
    @given(formula=formulas(), trace=traces(sorted_times=True), data=st.data())
    def test_same_as_a_monitor(self, formula, trace, data):
        opts = options(data.draw)
        # one sample per signal and time point, so the trace fits a wide frame
        trace = {s: (np.unique(ts), vs[:len(np.unique(ts))]) for s, (ts, vs) in trace.items()}
        phi = pk.parse_formula(formula)
        reads = pk.Monitor(phi).get_signal_identifiers()
        frame = wide_frame(trace)
        for s in reads - set(frame.columns):
            frame[s] = np.nan  # a signal without any sample
        fed = {s: trace[s] for s in frame.columns if s in reads and s in trace}
        _, verdicts = one_by_one(pk.Monitor(phi, **opts), merged(fed))
        for given_trace in (frame, {s: trace.get(s, ([], [])) for s in frame.columns
                                    if s != "time"}, pa.Table.from_pandas(frame)):
            result = pk.evaluate(formula, given_trace, **opts)
            assert same(as_pairs(result.timestamps, result.values), verdicts)

    @settings(max_examples=120, deadline=None,
              suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
    @given(formula=formulas(), data=st.data())
    def test_wide_rows_same_as_a_monitor(self, formula, data):
        """Wide tables are fed row by row: rows sharing a time point (a
        second sample of a signal there is refused), NaN gaps, a table in
        several batches, a CSV file streamed in blocks, and rows out of
        time order (fed per signal)."""
        opts = options(data.draw)
        n = data.draw(st.integers(0, 16))
        steps = data.draw(st.lists(st.sampled_from([0.0, 0.25, 0.5, 1.0]), min_size=n,
                                   max_size=n))
        times = np.cumsum(steps, dtype=np.float64)
        if data.draw(st.booleans()):
            times = np.array(data.draw(st.permutations(times.tolist())), dtype=np.float64)
        cell = st.one_of(st.just(np.nan), st.floats(0, 1, allow_nan=False))
        frame = pd.DataFrame({"time": times})
        for s in data.draw(st.permutations(["x", "y", "z"])):
            frame[s] = data.draw(st.lists(cell, min_size=n, max_size=n))
        reads = pk.Monitor(pk.parse_formula(formula)).get_signal_identifiers()
        fed = {}
        for s in frame.columns:
            if s in reads:
                present = frame[s].notna().to_numpy()
                fed[s] = (frame["time"].to_numpy()[present], frame[s].to_numpy()[present])
        _, verdicts = one_by_one(pk.Monitor(pk.parse_formula(formula), **opts), merged(fed))
        table = pa.Table.from_pandas(frame, preserve_index=False)
        cut = sorted(data.draw(st.lists(st.integers(0, n), min_size=2, max_size=2)))
        batches = pa.Table.from_batches(
            [b for part in (table.slice(0, cut[0]), table.slice(cut[0], cut[1] - cut[0]),
                            table.slice(cut[1])) for b in part.to_batches()], table.schema)
        reference = pk.evaluate(formula, fed, **opts)  # per signal
        # A CSV file is read in blocks of about 100 bytes (a few rows each).
        folder = tempfile.mkdtemp()
        path = os.path.join(folder, "t.csv")
        frame.to_csv(path, index=False)
        from pelko_python import _trace_reader
        chunk = _trace_reader.CHUNK_BYTES
        _trace_reader.CHUNK_BYTES = 100
        try:
            from_file = pk.evaluate(formula, path, **opts)
        finally:
            _trace_reader.CHUNK_BYTES = chunk
            shutil.rmtree(folder)
        for result in (pk.evaluate(formula, frame, **opts), pk.evaluate(formula, batches, **opts),
                       from_file):
            assert same(as_pairs(result.timestamps, result.values), verdicts)
            for summary in ("violations", "first_violation", "satisfied", "worst",
                            "undecided_after"):
                assert same(getattr(result, summary), getattr(reference, summary)), summary

    def test_wide_rows_name_what_is_wrong(self):
        m = pk.Monitor(pk.parse_formula("x > 0"))
        x = np.array([1.0, 2.0])
        for blocks, message in [
            ([(np.array([0.0, 1.0]), [x]), (np.array([2.0, -1.0]), [x])],
             "trace: time column 'time', row 3 (-1.0): cannot convert"),
            ([(np.array([0.0, 1.0]), [x]), (np.array([0.5, 3.0]), [x])],
             "trace: time column 'time', row 2 (0.5): earlier than row 1 (1.0)"),
            ([(np.array([0.0]), [x])], "block 0: values of 'x': 2 values but 1 timestamps"),
            ([(np.array([0.0, 1.0]), [x, x])], "block 0: expected one value column per signal"),
        ]:
            with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
                m._evaluate_rows(["x"], blocks, "time")
        # nothing was fed
        assert m._evaluate_rows(["x"], [(np.array([0.0]), [np.array([1.0])])],
                                "time")[0].tolist() == [0.0]
        with pytest.raises(ValueError, match=r"trace: time column 't', row 0 \(-2\.0\)"):
            pk.evaluate("x > 0", pd.DataFrame({"t": [-2.0, 0.0], "x": [1.0, 2.0]}), time="t")

    def test_files_and_summaries(self, tmp_path):
        frame = pd.DataFrame({
            "time": [0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
            "x": [1.0, 0.2, 0.1, 1.0, 1.0, 0.3, 1.0],
            "y": [0.0, np.nan, np.nan, 5.0, np.nan, np.nan, 2.0],
            "note": ["a", "b", "c", "d", "e", "f", "g"],  # ignored: the formula reads x only
        })
        frame.to_csv(tmp_path / "t.csv", index=False)
        frame.to_parquet(tmp_path / "t.parquet")
        frame.to_json(tmp_path / "t.jsonl", orient="records", lines=True)
        phi = "G[0,1](x > 0.5)"
        results = [pk.evaluate(phi, source) for source in
                   (frame, tmp_path / "t.csv", str(tmp_path / "t.parquet"),
                    tmp_path / "t.jsonl")]
        for r in results:
            assert same(as_pairs(r.timestamps, r.values), as_pairs(results[0].timestamps,
                                                                   results[0].values))
        r = results[0]
        # robustness min(x(t), x(t+1)) - 0.5 at t = 0..5; t = 6 waits for t = 7
        assert np.allclose(r.values, [-0.3, -0.4, -0.4, 0.5, -0.2, -0.2])
        assert r.violations == [(0.0, 2.0), (4.0, 5.0)]
        assert r.first_violation == 0.0 and not r.satisfied
        assert r.worst == (1.0, pytest.approx(-0.4))
        assert r.undecided_after == 6.0
        assert list(r.to_pandas().columns) == ["time", "value"]

        q = pk.evaluate(phi, frame, semantics="DelayedQualitative")
        assert q.values.tolist() == [False, False, False, True, False, False]
        assert q.violations == r.violations and q.worst is None
        rosi = pk.evaluate(phi, frame, semantics="Rosi")
        assert rosi.violations == r.violations and rosi.undecided_after == 6.0
        assert list(rosi.to_pandas().columns) == ["time", "lower", "upper"]
        ok = pk.evaluate("x > 0", frame)
        assert ok.satisfied and ok.violations == [] and ok.first_violation is None
        assert ok.undecided_after is None
        # A sample time off the nanosecond grid is judged at its rounded time,
        # which is not "later" than itself.
        fine = pk.evaluate("x > 0", {"x": ([0.0, 0.17120020441353995], [1.0, 2.0])})
        assert fine.timestamps.tolist() == [0.0, 0.171200204]
        assert fine.undecided_after is None
        # y: NaN means no sample in that row
        y = pk.evaluate("y > 1", frame, semantics="DelayedQualitative")
        assert y.timestamps.tolist() == [0.0, 3.0, 6.0]

    @settings(max_examples=300, deadline=None)
    @given(semantics=st.sampled_from(SEMANTICS), data=st.data())
    @example(semantics="DelayedQuantitative", data=None)
    def test_summaries_over_blocks_equal_the_whole_arrays(self, semantics, data):
        """The command line summarizes the verdicts block by block: runs,
        ties and NaN that cross block borders must come out as over the whole."""
        if data is None:  # one violation run over three blocks, ties for the worst
            values = np.array([1.0, -1.0, -2.0, -1.0, -2.0, 0.5, np.nan, -2.0])
            cuts = [2, 3, 7]
        else:
            alphabet = [-2.0, -1.0, -0.0, 0.0, 1.0, np.nan, -np.inf]
            if semantics == "Rosi":
                pairs = data.draw(st.lists(st.tuples(st.sampled_from(alphabet),
                                                     st.sampled_from([0.0, 1.0, np.nan])),
                                           max_size=40))
                values = np.array([(lo, max(lo, lo + d)) for lo, d in pairs]).reshape(-1, 2)
            elif "Qualitative" in semantics:
                values = np.array(data.draw(st.lists(st.booleans(), max_size=40)), dtype=bool)
            else:
                values = np.array(data.draw(st.lists(st.sampled_from(alphabet), max_size=40)))
            cuts = sorted(data.draw(st.lists(st.integers(0, len(values)), max_size=6)))
        times = np.arange(len(values)) * 0.5
        bounds = [0, *cuts, len(values)]
        blocks = [(times[a:b], values[a:b]) for a, b in zip(bounds, bounds[1:])]
        rows = [(times, [np.ones(len(times))])]
        result = pk.Evaluation._of_blocks(semantics, blocks, rows=rows)
        whole = pk.Evaluation(semantics, times, values, rows=rows)

        # the reference, one time point at a time
        if semantics == "Rosi":
            bad, good = values[:, 1] < 0, values[:, 0] >= 0
            closed = values[:, 0] == values[:, 1]
            lows = [(t, v[0]) for t, v, c in zip(times, values, closed) if c]
        elif values.dtype == np.bool_:
            bad, good, lows = ~values, values, []
        else:
            bad, good, lows = values < 0, values >= 0, list(zip(times, values))
        runs = []
        for i, t in enumerate(times.tolist()):
            if bad[i]:
                if i and bad[i - 1]:
                    runs[-1] = (runs[-1][0], t)
                else:
                    runs.append((t, t))
        numbers = [(t, v) for t, v in lows if not np.isnan(v)]
        least = min((v for _, v in numbers), default=None)
        worst = next(((t, v) for t, v in numbers if v == least), None)
        decided = times[bad | good].tolist()

        for r in (result, whole):
            assert r.violations == runs
            assert r.first_violation == (runs[0][0] if runs else None)
            assert r.satisfied == bool(good.all())
            assert r.worst == (None if semantics in ("DelayedQualitative", "EagerQualitative")
                               else worst)
            assert r._counts() == (int(good.sum()), int(bad.sum()))
            assert r._decided_span() == ((decided[0], decided[-1]) if decided else None)
            assert r.undecided_after == whole.undecided_after
            assert len(r) == len(values)
        assert result.timestamps.tolist() == times.tolist()
        assert np.array_equal(result.values, values, equal_nan=values.dtype != np.bool_)

    @pytest.mark.parametrize("trace,error,message", [
        (pd.DataFrame({"t": [0.0], "x": [1.0]}), ValueError, "no time column 'time'"),
        (pd.DataFrame({"time": [0.0], "y": [1.0]}), ValueError, "no column for signal 'x'"),
        (pd.DataFrame({"time": [0.0, np.nan], "x": [1.0, 2.0]}), ValueError, "row 1"),
        (pd.DataFrame({"time": [0.0], "x": ["a"]}), TypeError, "column 'x' does not hold"),
        ("trace.txt", ValueError, "use a .csv, .parquet or .jsonl file"),
        ([1, 2], TypeError, "expected a pandas DataFrame"),
    ])
    def test_bad_traces(self, trace, error, message):
        with pytest.raises(error, match=message.replace("(", r"\(").replace(".", r"\.")):
            pk.evaluate("x > 0", trace)

    def test_missing_readers_say_how_to_install(self, tmp_path, monkeypatch):
        pd.DataFrame({"time": [0.0], "x": [1.0]}).to_csv(tmp_path / "t.csv", index=False)
        monkeypatch.setitem(sys.modules, "pyarrow", None)
        monkeypatch.setitem(sys.modules, "pandas", None)
        with pytest.raises(ImportError, match=r"pip install 'pelko-python\[pandas\]'"):
            pk.evaluate("x > 0", tmp_path / "t.csv")

    def test_missing_variable_names_the_sample(self):
        with pytest.raises(ValueError, match=r"Variable 'th' not found in context \(at the "
                                             r"sample of signal 'x' at timestamp 0\.0\)"):
            pk.evaluate("x > $th", {"x": ([0.0, 1.0], [1.0, 2.0])})
        v = pk.Variables()
        v.set("th", 1.5)
        assert pk.evaluate("x > $th", {"x": ([0.0, 1.0], [1.0, 2.0])},
                           variables=v).values.tolist() == [-0.5, 0.5]


# ---------------------------------------------------------------------------
# Without the GIL: threads in parallel, Ctrl-C


class TestWithoutTheGil:
    def test_monitors_on_two_threads(self):
        n = 200_000
        t = np.arange(n, dtype=np.float64)
        v = np.sin(t / 50.0)
        phi = pk.parse_formula("G[0,20](x > -0.5)")
        expected = pk.Monitor(phi).update_arrays("x", t, v).verdicts()
        results, errors = [None, None], []

        def work(i):
            try:
                m = pk.Monitor(phi)
                results[i] = m.update_arrays("x", t, v).verdicts()
            except Exception as error:  # pragma: no cover - reported below
                errors.append(error)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        assert not errors and results == [expected, expected]

    def test_thread_binding_still_holds(self):
        m = pk.Monitor(pk.parse_formula("x > 0"))
        caught = []
        th = threading.Thread(target=lambda: caught.append(
            pytest.raises(RuntimeError, m.update_arrays, "x", [0.0], [1.0])))
        th.start()
        th.join()
        assert caught and "unsendable" in str(caught[0].value)

    @pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")
    @pytest.mark.parametrize("setup", [
        "Monitor(parse_formula('G[0,3]((F[0,1](x > 0)) U[0,2] (x < 1))'), algorithm='Naive')",
        "Monitor(parse_formula('G[0,40](x > 0.5)'), semantics='Rosi')",
    ], ids=["naive", "rosi"])
    def test_ctrl_c_stops_a_long_batch(self, setup):
        program = textwrap.dedent(f"""
            import sys, time
            import numpy as np
            from pelko_python import Monitor, parse_formula
            m = {setup}
            n = 10_000_000
            t = np.arange(n, dtype=np.float64) * 0.5
            v = np.random.default_rng(1).random(n)
            print("ready", flush=True)
            start = time.monotonic()
            try:
                m.update_arrays("x", t, v)
            except KeyboardInterrupt as stop:
                took = time.monotonic() - start
                left = stop.unprocessed["x"]
                done = n - len(left[0])
                # consistent: the rest can be sent and is taken in order
                out = m.update_arrays("x", left[0][:5], left[1][:5])
                last = stop.partial_output.input_timestamp
                print("interrupted", done, last == t[done - 1],
                      out.input_timestamp == left[0][4], flush=True)
                sys.exit(0)
            print("finished", flush=True)
        """)
        # A test run started as a background job inherits Ctrl-C ignored, and
        # Python then leaves it so; the child is a foreground program.
        child = subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True,
                                 env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                                 preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        assert child.stdout.readline().strip() == "ready"
        import time
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
        waited = time.monotonic() - sent
        words = out.split()
        assert words[0] == "interrupted", (out, err)
        assert 0 < int(words[1]) < 10_000_000 and words[2:] == ["True", "True"]
        # generous for a loaded machine; the check itself runs every ~40 ms
        assert waited < 5.0
