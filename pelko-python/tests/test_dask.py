"""pelko_python.dask on a LocalCluster with two worker processes: every
result must equal evaluate() on the same trace."""

import gc
import math
import sys
import warnings

import numpy as np
import pytest

distributed = pytest.importorskip(
    "dask.distributed", reason="dask[distributed] is not installed: pip install 'pelko-python[dask]'")
pd = pytest.importorskip("pandas", reason="pandas is not installed")
pytest.importorskip("pyarrow", reason="pyarrow is not installed")

import dask  # noqa: E402
import dask.dataframe as dd  # noqa: E402

import pelko_python as pk  # noqa: E402
from conftest import in_thread  # noqa: E402
from pelko_python import dask as pkd  # noqa: E402

REQUIREMENTS = {
    "speed": "G[0, 0.5](x < 1.5)",
    "response": "(x > 1) -> F[0, 0.4](y < 0)",
    "until": "G[0, 0.3]((x > -1) U[0.1, 0.4] (y > 0.5))",
}


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            yield client


def make_trace(seed, n=None):
    """Wide form: x and y at their own rates (NaN where a signal has no sample)."""
    rng = np.random.default_rng(seed)
    n = n or int(rng.integers(40, 160))
    time = np.cumsum(rng.uniform(0.01, 0.2, n))
    x = rng.normal(0, 1, n)
    y = rng.normal(0, 1, n)
    x[rng.random(n) < 0.3] = np.nan
    y[rng.random(n) < 0.4] = np.nan
    x[0] = y[0] = 0.25  # both signals start together
    return pd.DataFrame({"time": time, "x": x, "y": y})


@pytest.fixture(scope="module")
def traces():
    return {f"drive{i}": make_trace(i) for i in range(6)}


@pytest.fixture(scope="module")
def files(tmp_path_factory, traces):
    folder = tmp_path_factory.mktemp("fleet")
    paths = []
    for i, (name, frame) in enumerate(traces.items()):
        kind = ("parquet", "csv", "jsonl")[i % 3]
        path = folder / f"{name}.{kind}"
        if kind == "parquet":
            frame.to_parquet(path)
        elif kind == "csv":
            frame.to_csv(path, index=False, float_format="%.17g")
        else:
            frame.to_json(path, orient="records", lines=True, double_precision=15)
        paths.append(str(path))
    return paths


def summary_of(evaluation, samples):
    worst = evaluation.worst
    first = evaluation.first_violation
    undecided = evaluation.undecided_after
    return {
        "satisfied": evaluation.satisfied,
        "violations": len(evaluation.violations),
        "first_violation": math.nan if first is None else first,
        "worst": math.nan if worst is None else worst[1],
        "worst_time": math.nan if worst is None else worst[0],
        "undecided_after": math.nan if undecided is None else undecided,
        "samples": samples,
    }


def samples_read(frame, formula):
    signals = pk.Monitor(pk.parse_formula(formula)).get_signal_identifiers()
    return int(sum(frame[s].notna().sum() for s in signals))


def check_summary(result, traces, requirements, read, **options):
    """`read(trace_id)` gives what evaluate() is fed for that trace."""
    assert len(result) == len(traces) * len(requirements)
    assert set(result["trace"]) == set(traces)
    for row in result.itertuples(index=False):
        formula = requirements[row.formula]
        evaluation = pk.evaluate(formula, read(row.trace), **options)
        expected = summary_of(evaluation, samples_read(traces[row.trace], formula))
        for key, value in expected.items():
            got = getattr(row, key)
            assert got == value or (math.isnan(got) and math.isnan(value)), \
                (row.trace, row.formula, key)


def test_files_one_task_each_all_requirements(client, files, traces):
    result = pkd.evaluate_many(REQUIREMENTS, files)
    assert isinstance(result, dd.DataFrame)  # lazy
    assert result.npartitions == len(files)
    summary = result.compute()
    by_name = {name: path for name, path in zip(traces, files)}
    check_summary(summary, traces, REQUIREMENTS, by_name.get)


@pytest.mark.parametrize("semantics", ["DelayedQuantitative", "DelayedQualitative"])
@pytest.mark.parametrize("piece", [1, 7, 50])
def test_summaries_piece_by_piece_equal_the_whole_evaluation(monkeypatch, semantics, piece):
    """Summary results judge a trace a few rows at a time: whatever the
    pieces, the same summary as the whole evaluation, with rows sharing a
    time point (or within a nanosecond) never split, in pandas and in
    multi-batch Arrow tables."""
    import pyarrow as pa

    monkeypatch.setattr(pkd, "_SUMMARY_PIECE_ROWS", piece)
    options = {"semantics": semantics, "algorithm": "Incremental",
               "synchronization": "ZeroOrderHold"}
    for seed in range(8):
        frame = make_trace(seed, n=300)
        time = frame["time"].to_numpy().copy()
        time[40:44] = time[40]            # one time point over several rows
        time[100] = time[99] + 4e-10      # within a nanosecond of the row before
        frame["time"] = time
        tables = [frame, pa.Table.from_batches(
            pa.Table.from_pandas(frame, preserve_index=False).to_batches(64))]
        pieces = pk._trace._row_pieces([(time, [frame["x"].to_numpy()])], piece)
        ends = np.cumsum([len(p[0][0]) for p in pieces])[:-1]
        assert (np.diff(time)[ends - 1] > 1e-9).all()  # a time point never split
        for name, formula in REQUIREMENTS.items():
            f = pk.parse_formula(formula)
            for table in tables:
                summarized = pkd._summarize_here(f, table, options, {}, "time")
                whole, samples = pkd._evaluate_here(f, table, options, {}, "time")
                assert summarized is not None
                summary, counted = summarized
                assert counted == samples
                assert summary.violations == whole.violations, (seed, name)
                got, expected = summary_of(summary, counted), summary_of(whole, samples)
                assert all(got[k] == v or (math.isnan(got[k]) and math.isnan(v))
                           for k, v in expected.items()), (seed, name, got, expected)
    # Batches that meet within a nanosecond: the whole evaluation instead.
    frame = make_trace(1, n=20)
    frame.loc[10, "time"] = frame["time"][9]
    split = pa.Table.from_batches(
        pa.Table.from_pandas(frame, preserve_index=False).to_batches(10))
    assert pkd._summarize_here(pk.parse_formula("G[0, 1](x < 1)"), split, options, {},
                               "time") is None


def test_glob_and_full_results(client, files, traces):
    folder = files[0].rsplit("/", 1)[0]
    full = pkd.evaluate_many(REQUIREMENTS["response"], f"{folder}/*.parquet",
                             results="full").compute()
    assert set(full.columns) == {"trace", "formula", "time", "value"}
    parquet = [p for p in files if p.endswith(".parquet")]
    assert set(full["trace"]) == {p.rsplit("/", 1)[1][:-8] for p in parquet}
    for trace_id, rows in full.groupby("trace"):
        expected = pk.evaluate(REQUIREMENTS["response"], traces[trace_id])
        assert (rows["formula"] == REQUIREMENTS["response"]).all()
        np.testing.assert_array_equal(rows["time"].to_numpy(), expected.timestamps)
        np.testing.assert_array_equal(rows["value"].to_numpy(), expected.values)


def test_graphs_on_the_same_files_do_not_mix(client, files):
    # Computed together, two requirement sets over the same files keep apart.
    above, below = dask.compute(pkd.evaluate_many("x > 0", files),
                                pkd.evaluate_many({"x < 0": "x < 0"}, files, results="full"))
    assert set(above["formula"]) == {"x > 0"} and "samples" in above.columns
    assert set(below["formula"]) == {"x < 0"} and "value" in below.columns


def long_form(traces):
    rows = []
    for name, frame in traces.items():
        for signal in ("x", "y"):
            present = frame[frame[signal].notna()]
            rows.append(pd.DataFrame({"trace": name, "time": present["time"], "signal": signal,
                                      "value": present[signal]}))
    return pd.concat(rows, ignore_index=True).sample(frac=1, random_state=3)  # any row order


def wide_form(traces):
    return pd.concat([frame.assign(trace=name) for name, frame in traces.items()],
                     ignore_index=True)


@pytest.mark.parametrize("form", ["wide", "wide indexed by trace", "long"])
def test_dask_frames_in_each_form(client, traces, form):
    if form == "long":
        frame = dd.from_pandas(long_form(traces), npartitions=4)
    elif form == "wide":
        frame = dd.from_pandas(wide_form(traces).sample(frac=1, random_state=5), npartitions=3)
    else:
        frame = dd.from_pandas(wide_form(traces), npartitions=3).set_index("trace")
        assert frame.known_divisions
    summary = pkd.evaluate_many(REQUIREMENTS, frame).compute()
    check_summary(summary, traces, REQUIREMENTS, traces.get)


@pytest.mark.parametrize("semantics, columns", [
    ("DelayedQualitative", ["value"]),
    ("EagerQualitative", ["value"]),
    ("Rosi", ["lower", "upper"]),
])
def test_full_results_under_each_semantics(client, traces, semantics, columns):
    formula = REQUIREMENTS["until"]
    frame = dd.from_pandas(wide_form(traces), npartitions=2)
    full = pkd.evaluate_many(formula, frame, semantics=semantics, synchronization="Linear",
                             results="full").compute()
    for trace_id, rows in full.groupby("trace"):
        expected = pk.evaluate(formula, traces[trace_id], semantics=semantics,
                               synchronization="Linear").to_pandas()
        np.testing.assert_array_equal(rows["time"].to_numpy(), expected["time"].to_numpy())
        for column in columns:
            np.testing.assert_array_equal(rows[column].to_numpy(), expected[column].to_numpy())


def test_runtime_variables_travel_as_values(client, traces):
    variables = pk.Variables()
    variables.set("limit", 0.8)
    frame = dd.from_pandas(wide_form(traces), npartitions=2)
    formula = "G[0, 0.2](x < $limit)"
    for given in (variables, {"limit": 0.8}):
        summary = pkd.evaluate_many(formula, frame, variables=given).compute()
        check_summary(summary, traces, {formula: formula}, traces.get, variables=variables)
    del variables, given  # released on this thread
    with pytest.raises(ValueError, match=r"trace 'drive\d': Variable 'limit' not found"):
        pkd.evaluate_many(formula, frame).compute()


def test_errors_before_anything_runs(traces, files):
    frame = dd.from_pandas(wide_form(traces), npartitions=2)
    cases = [
        (ValueError, "Parse error", lambda: pkd.evaluate_many("G[0, 1](x >", files)),
        (ValueError, "Invalid semantics", lambda: pkd.evaluate_many("x > 0", files,
                                                                    semantics="rosi")),
        (ValueError, "results", lambda: pkd.evaluate_many("x > 0", files, results="all")),
        (ValueError, "no file matches", lambda: pkd.evaluate_many("x > 0", "/nonexistent/*.csv")),
        (ValueError, "no trace-id column or index 'run'",
         lambda: pkd.evaluate_many("x > 0", frame, trace="run")),
        (ValueError, "no column for signal 'z'", lambda: pkd.evaluate_many("z > 0", frame)),
        (TypeError, "argument 'traces'", lambda: pkd.evaluate_many("x > 0", 42)),
        (ValueError, "empty", lambda: pkd.evaluate_many({}, files)),
        (ValueError, "'traces_per_task': expected at least 1, got 0",
         lambda: pkd.evaluate_many("x > 0", files, traces_per_task=0)),
        (TypeError, "'traces_per_task': expected an int or None, got 'float'",
         lambda: pkd.evaluate_many("x > 0", files, traces_per_task=2.0)),
        (ValueError, "'traces_per_task': a Dask DataFrame is judged one task per partition",
         lambda: pkd.evaluate_many("x > 0", frame, traces_per_task=2)),
    ]
    for error, message, call in cases:
        with pytest.raises(error, match=message):
            call()


@pytest.mark.parametrize("traces_per_task", [1, 3])
def test_a_bad_trace_fails_naming_it(client, tmp_path, traces, traces_per_task):
    # Alone in its task, or between good traces in one.
    good = tmp_path / "good.parquet"
    bad = tmp_path / "bad.parquet"
    after = tmp_path / "after.parquet"
    traces["drive0"].to_parquet(good)
    traces["drive1"].drop(columns="y").to_parquet(bad)
    traces["drive2"].to_parquet(after)
    with pytest.raises(ValueError, match="trace 'bad': trace: no column for signal 'y'"):
        pkd.evaluate_many(REQUIREMENTS["response"], [str(good), str(bad), str(after)],
                          traces_per_task=traces_per_task).compute()


@pytest.mark.parametrize("results", ["summary", "full"])
def test_groups_of_files_give_the_same_rows_in_file_order(client, files, results):
    # Group sizes that divide the 6 files, that do not, one group larger than
    # the fleet; and a fleet of one trace.
    alone = pkd.evaluate_many(REQUIREMENTS, files, results=results, traces_per_task=1)
    expected = alone.compute()
    names = [p.rsplit("/", 1)[1].rsplit(".", 1)[0] for p in files]
    assert list(dict.fromkeys(expected["trace"])) == names
    for size in (2, 4, 6, np.int64(10)):
        grouped = pkd.evaluate_many(REQUIREMENTS, files, results=results, traces_per_task=size)
        assert grouped.npartitions == math.ceil(len(files) / size)
        pd.testing.assert_frame_equal(grouped.compute(), expected)
    one = pkd.evaluate_many(REQUIREMENTS, files[:1], results=results).compute()
    pd.testing.assert_frame_equal(one, expected[expected["trace"] == names[0]])


def test_automatic_groups_spread_over_the_workers(client, tmp_path, traces, monkeypatch):
    paths = []
    for i in range(40):
        path = tmp_path / f"t{i:02d}.csv"
        traces["drive0"].to_csv(path, index=False)  # all of one size
        paths.append(str(path))
    # Two worker threads: about four tasks each, however small the files.
    assert pkd.evaluate_many("x > 0", paths).npartitions == 8
    # Large files: fewer per task, so more tasks than that.
    monkeypatch.setattr(pkd, "_TASK_BYTES", 3 * (tmp_path / "t00.csv").stat().st_size)
    grouped = pkd.evaluate_many("x > 0", paths)
    assert grouped.npartitions == 14
    assert len(grouped.compute()) == 40


@pytest.mark.parametrize("formula", ["(x > 1) -> F[0, 0.4](y < $th)", "x > $missing"])
def test_tasks_leave_no_monitor_in_their_frames(tmp_path, traces, formula):
    # Dask's profiler keeps snapshots of a task's frames and drops them on
    # another thread; a monitor or store left in one would be released there.
    path = tmp_path / "trace.parquet"
    traces["drive0"].to_parquet(path)
    requirements = pkd._requirements(formula)
    options = pkd._options("DelayedQuantitative", "ZeroOrderHold", "Incremental")
    frames = []

    def keep(frame, event, arg):
        if event == "call":
            frames.append(frame)

    def run():
        sys.setprofile(keep)
        try:
            pkd._judge_files(([str(path)], ["t"]), requirements,
                             pkd._signals(requirements, options), options, {"th": 0.0},
                             "summary", "trace", "time")
        except ValueError:
            pass
        finally:
            sys.setprofile(None)

    in_thread(run)
    assert frames
    caught = []
    hook, sys.unraisablehook = sys.unraisablehook, caught.append
    try:
        frames.clear()  # on the main thread
        gc.collect()
    finally:
        sys.unraisablehook = hook
    assert [str(c.exc_value) for c in caught] == []


# ---------------------------------------------------------------------------
# evaluate_long

LONG_FORMULAS = [
    "G[0, 1](x < 1.5)",
    "F[0.2, 0.6](x > 1)",
    "(x > 0) -> F[0, 0.5](y > 0)",
    "G[0, 0.3]((x > 0) U[0.1, 0.4] (y < 0))",
    "F[0, 2](G[0.5, 1](x > -1) && y < 1)",
    "x > 0",
]


def cut(frame, rng, most):
    """The frame as a Dask DataFrame cut at random rows (partitions of one row
    included), in time order."""
    n = len(frame)
    cuts = np.sort(rng.choice(np.arange(1, n), size=int(rng.integers(1, most)), replace=False))
    edges = [0, *cuts.tolist(), n]
    parts = [frame.iloc[a:b] for a, b in zip(edges, edges[1:])]
    return dd.from_delayed([dask.delayed(p) for p in parts], meta=frame.iloc[:0])


def assert_same(got, expected):
    np.testing.assert_array_equal(got["time"].to_numpy(), expected["time"].to_numpy())
    np.testing.assert_array_equal(got["value"].to_numpy(), expected["value"].to_numpy())


def test_long_trace_equals_one_sequential_run():
    # Many random cuts, most partitions shorter than the formula's depth;
    # computed in-process to keep this quick (the cluster runs the next test).
    cases = 0
    with dask.config.set(scheduler="sync"), warnings.catch_warnings():
        for seed in range(24):
            rng = np.random.default_rng(100 + seed)
            frame = make_trace(100 + seed, n=int(rng.integers(5, 120)))
            formula = LONG_FORMULAS[seed % len(LONG_FORMULAS)]
            for synchronization in ("ZeroOrderHold", "Linear"):
                for semantics in ("DelayedQuantitative", "DelayedQualitative"):
                    expected = pk.evaluate(formula, frame, semantics=semantics,
                                           synchronization=synchronization).to_pandas()
                    got = pkd.evaluate_long(formula, cut(frame, rng, min(len(frame) - 1, 12)),
                                            semantics=semantics,
                                            synchronization=synchronization).compute()
                    assert_same(got.reset_index(drop=True), expected)
                    cases += 1
    assert cases == 96


def test_long_trace_on_the_cluster_with_time_index(client):
    frame = make_trace(7, n=3000)
    formula = "G[0, 3]((x > 1) -> F[0, 1](y < 0))"  # depth 4 s, partitions ~0.5 s
    partitioned = dd.from_pandas(frame.set_index("time"), npartitions=60)
    got = pkd.evaluate_long(formula, partitioned).compute().reset_index(drop=True)
    assert_same(got, pk.evaluate(formula, frame).to_pandas())


def test_long_trace_refusals():
    frame = make_trace(3)
    parts = dd.from_pandas(frame, npartitions=3)
    cases = [
        (ValueError, "semantics 'EagerQualitative' cannot be split",
         lambda: pkd.evaluate_long("F[0, 1](x > 0)", parts, semantics="EagerQualitative")),
        (ValueError, "semantics 'Rosi' cannot be split",
         lambda: pkd.evaluate_long("F[0, 1](x > 0)", parts, semantics="Rosi")),
        (ValueError, "without synchronization a formula over several signals",
         lambda: pkd.evaluate_long("(x > 0) && (y > 0)", parts, synchronization="None")),
        (TypeError, "argument 'trace'", lambda: pkd.evaluate_long("x > 0", frame)),
        (ValueError, "no column for signal 'z'", lambda: pkd.evaluate_long("z > 0", parts)),
    ]
    for error, message, call in cases:
        with pytest.raises(error, match=message):
            call()
    with dask.config.set(scheduler="sync"):
        # single-signal formulas need no synchronization: accepted
        expected = pk.evaluate("F[0, 1](x > 0)", frame, synchronization="None").to_pandas()
        got = pkd.evaluate_long("F[0, 1](x > 0)", parts, synchronization="None").compute()
        assert_same(got.reset_index(drop=True), expected)
        # partitions out of time order
        shuffled = dd.from_delayed([dask.delayed(frame.iloc[20:]), dask.delayed(frame.iloc[:20])],
                                   meta=frame.iloc[:0])
        with pytest.raises(ValueError, match="partition 1 starts at .* not after the end"):
            pkd.evaluate_long("x > 0", shuffled)
        # a signal silent for many partitions: the lookahead reaches its next sample
        sparse = frame.copy()
        sparse.loc[10:, "y"] = np.nan
        sparse.loc[len(sparse) - 1, "y"] = 0.5
        pieces = dd.from_delayed([dask.delayed(sparse.iloc[a:a + 5])
                                  for a in range(0, len(sparse), 5)], meta=sparse.iloc[:0])
        formula = "(x > 0) && F[0, 0.1](y > 0)"
        for synchronization in ("ZeroOrderHold", "Linear"):
            expected = pk.evaluate(formula, sparse, synchronization=synchronization).to_pandas()
            got = pkd.evaluate_long(formula, pieces, synchronization=synchronization).compute()
            assert_same(got.reset_index(drop=True), expected)
