"""Many recorded traces, or one very long trace, judged on a Dask cluster.

``evaluate_many`` judges a fleet of traces (files, or a Dask DataFrame with a
trace-id column) against one formula or a set of named requirements, each
trace whole by one task (a task judges a group of files, or a partition),
and returns a lazy Dask DataFrame with one row per trace and
requirement. ``evaluate_long`` splits one trace that is too long for one
worker along its time partitions and gives exactly the values of one
sequential run.

Both build their graphs on the caller and compute on the active
``dask.distributed`` Client (or Dask's default scheduler without one). The
workers need pelko-python installed; formulas travel to them pickled.
"""

from __future__ import annotations

import glob
import math
from fractions import Fraction
import operator
import os
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np

try:
    import dask
    import dask.dataframe as dd
    import pandas as pd
except ImportError as _error:  # pragma: no cover - depends on the environment
    raise ImportError(
        "pelko_python.dask needs dask, distributed and pandas: "
        "pip install 'pelko-python[dask]'") from _error

from . import _trace
from .pelko_python import Formula, Monitor, Variables, parse_formula

__all__ = ["evaluate_many", "evaluate_long"]

_DELAYED = ("DelayedQualitative", "DelayedQuantitative")

_SUMMARY_COLUMNS = {
    "formula": "object",
    "satisfied": "bool",
    "violations": "int64",
    "first_violation": "float64",
    "worst": "float64",
    "worst_time": "float64",
    "undecided_after": "float64",
    "samples": "int64",
}


# ---------------------------------------------------------------------------
# Arguments, checked on the caller so that mistakes show before any task runs


def _as_formula(formula, what: str) -> Formula:
    if isinstance(formula, str):
        return parse_formula(formula)
    if isinstance(formula, Formula):
        return formula
    raise TypeError(f"{what}: expected a Formula or formula text, got {type(formula).__name__!r}")


def _requirements(formula) -> Dict[str, Formula]:
    """Name -> Formula. A single formula is named by its text."""
    if isinstance(formula, Mapping):
        if not formula:
            raise ValueError("formula: the mapping of requirements is empty")
        named = {}
        for name, each in formula.items():
            if not isinstance(name, str):
                raise TypeError(f"formula: requirement names must be str, got {name!r}")
            named[name] = _as_formula(each, f"formula[{name!r}]")
        return named
    single = _as_formula(formula, "argument 'formula'")
    return {formula if isinstance(formula, str) else str(single): single}


def _variable_entries(variables) -> Dict[str, float]:
    """The runtime variables as a plain dict, which travels to the workers;
    each evaluation makes its own store from it."""
    if variables is None:
        return {}
    if isinstance(variables, Variables):
        return {name: variables.get(name) for name in variables.names()}
    if isinstance(variables, Mapping):
        return {str(name): float(value) for name, value in variables.items()}
    raise TypeError("argument 'variables': expected a Variables object, a mapping of names to "
                    f"numbers or None, got {type(variables).__name__!r}")


def _options(semantics: str, synchronization: str, algorithm: str) -> Dict[str, str]:
    return {"semantics": semantics, "synchronization": synchronization, "algorithm": algorithm}


def _signals(requirements: Dict[str, Formula], options: Dict[str, str]) -> Dict[str, set]:
    """The signals each requirement reads; building a monitor here also checks
    the options and the formulas (Naive with Rosi, ...) before anything runs."""
    return {name: Monitor(f, options["semantics"], options["algorithm"],
                          options["synchronization"]).get_signal_identifiers()
            for name, f in requirements.items()}


def _plain(error: Exception, trace_id=None) -> Exception:
    """`error` again as a new exception of its type, its message naming the
    trace, without the traceback: the traceback's frames hold monitors and
    variable stores that belong to this thread and must be released here, not
    on whatever thread the scheduler drops the exception."""
    message = str(error) if trace_id is None else f"trace {trace_id!r}: {error}"
    try:
        plain = type(error)(message)
    except Exception:  # an exception type that takes other arguments
        plain = RuntimeError(f"{type(error).__name__}: {message}")
    error.__traceback__ = None
    return plain


# ---------------------------------------------------------------------------
# Judging one trace (runs in a task)


def _value_columns(semantics: str) -> Dict[str, str]:
    if semantics == "Rosi":
        return {"lower": "float64", "upper": "float64"}
    if semantics in ("DelayedQualitative", "EagerQualitative"):
        return {"value": "bool"}
    return {"value": "float64"}


def _samples_in(blocks) -> int:
    """The samples in blocks of a wide table: its values that are not NaN."""
    return sum(int(np.count_nonzero(~np.isnan(v))) for _, vs in blocks for v in vs)


def _evaluate_here(formula: Formula, trace, options: Dict[str, str],
                   entries: Dict[str, float], time: str = "time") -> Tuple["_trace.Evaluation", int]:
    """evaluate() of a trace already read (a wide table, or a mapping of
    signal name to (timestamps, values)), and the number of samples fed. A
    wide table in time order is fed row by row, as evaluate() feeds it. The
    monitor and its variables store are released here before returning,
    also on an error: Dask's profiler keeps snapshots of running frames, and
    the last reference to these thread-bound objects must not leave with one
    to another thread."""
    store = monitor = None
    rows = columns = None
    try:
        if entries:  # made here, not in a helper whose frame would keep it
            store = Variables()
            for name, value in entries.items():
                store.set(name, value)
        monitor = Monitor(formula, options["semantics"], options["algorithm"],
                          options["synchronization"], store)
        signals = monitor.get_signal_identifiers()
        if not isinstance(trace, Mapping):
            rows = _trace._wide_rows(trace, time, signals)
        if rows is not None:
            timestamps, values = monitor._evaluate_rows(rows[0], rows[1], time)
        else:
            columns = _trace._columns_of(trace, "" if isinstance(trace, Mapping) else time,
                                         signals)
            timestamps, values = monitor._evaluate_arrays(columns)
    finally:
        del monitor, store
    if rows is not None:
        samples = _samples_in(rows[1])
        return _trace.Evaluation(options["semantics"], timestamps, values, rows=rows[1]), samples
    times = [np.asarray(pair[0], dtype=np.float64) for pair in columns.values()]
    samples = int(sum(len(t) for t in times))
    return _trace.Evaluation(options["semantics"], timestamps, values, times), samples


# Rows a call when only summaries are wanted: each call's verdict arrays stay
# small, so they come from the heap's reused memory. (Dask's nanny sets
# MALLOC_TRIM_THRESHOLD_, which fixes glibc's mmap threshold at 128 KiB: a
# trace's whole verdict arrays would be mapped afresh, page by page, for
# every trace.)
_SUMMARY_PIECE_ROWS = 4096


def _summarize_here(formula: Formula, trace, options: Dict[str, str],
                    entries: Dict[str, float], time: str):
    """The summaries of evaluate() of a wide table, judged a piece at a time
    and folded as they come (the delayed semantics report each time point
    once, in time order), and the number of samples fed; None where the
    whole arrays are needed (another semantics, no wide table in time
    order). The monitor goes as in _evaluate_here."""
    if options["semantics"] not in _DELAYED or isinstance(trace, Mapping):
        return None
    store = monitor = None
    try:
        if entries:
            store = Variables()
            for name, value in entries.items():
                store.set(name, value)
        monitor = Monitor(formula, options["semantics"], options["algorithm"],
                          options["synchronization"], store)
        rows = _trace._wide_rows(trace, time, monitor.get_signal_identifiers())
        pieces = None if rows is None else _trace._row_pieces(rows[1], _SUMMARY_PIECE_ROWS)
        if pieces is None:
            return None
        summary = _trace._Summary(options["semantics"])
        judged_up_to = None
        for piece in pieces:
            timestamps, values = monitor._evaluate_rows(rows[0], piece, time)
            summary.add(timestamps, values)
            if len(timestamps):
                judged_up_to = float(timestamps[-1])
    finally:
        del monitor, store
    summary.finish(rows[1], judged_up_to)
    return summary, _samples_in(rows[1])


def _judge_trace(trace_id, trace, requirements: Dict[str, Formula], options: Dict[str, str],
                 entries: Dict[str, float], results: str, time: str, found: list) -> int:
    """Every requirement on one trace, read once into `trace` (a wide table
    or a mapping of signal name to (timestamps, values)). Appends to `found`
    a plain row per requirement (results="summary") or (trace id,
    requirement, Evaluation) (results="full"); returns the number of rows
    that makes in the task's frame."""
    rows = 0
    for name, formula in requirements.items():
        summarized = None if results == "full" else _summarize_here(
            formula, trace, options, entries, time)
        evaluation, samples = summarized or _evaluate_here(formula, trace, options, entries, time)
        if results == "full":
            found.append((trace_id, name, evaluation))
            rows += len(evaluation)
            continue
        worst = evaluation.worst
        first = evaluation.first_violation
        undecided = evaluation.undecided_after
        found.append((trace_id, name, evaluation.satisfied, len(evaluation.violations),
                      math.nan if first is None else first,
                      math.nan if worst is None else worst[1],
                      math.nan if worst is None else worst[0],
                      math.nan if undecided is None else undecided,
                      samples))
        rows += 1
    return rows


def _frame_of(found: list, results: str, semantics: str, trace_column: str,
              time: str) -> pd.DataFrame:
    """One task's rows as one frame, built once: per-trace frames would
    cost more than judging a short trace."""
    if results != "full":
        return pd.DataFrame(found, columns=[trace_column, *_SUMMARY_COLUMNS])
    lengths = [len(evaluation) for _, _, evaluation in found]
    columns = {
        trace_column: np.repeat(np.array([t for t, _, _ in found], dtype=object), lengths),
        "formula": np.repeat(np.array([n for _, n, _ in found], dtype=object), lengths),
        time: np.concatenate([e.timestamps for _, _, e in found]),
    }
    values = np.concatenate([e.values for _, _, e in found])
    if semantics == "Rosi":
        columns["lower"], columns["upper"] = values[:, 0], values[:, 1]
    else:
        columns["value"] = values
    return pd.DataFrame(columns)


def _judge_files(group: Tuple[List[str], list], requirements, signals, options, entries,
                 results, trace, time) -> pd.DataFrame:
    """One task: a group of files judged one after another, each read once
    for every requirement; the rows in the order of the files."""
    wanted = {time, *set().union(*signals.values())}
    found: list = []
    counts = []
    for path, trace_id in zip(*group):
        try:
            table = _trace._read_file(path, wanted)
            counts.append(_judge_trace(trace_id, table, requirements, options, entries,
                                       results, time, found))
        except Exception as error:
            raise _plain(error, trace_id) from None
        del table  # one trace in memory at a time
    frame = _frame_of(found, results, options["semantics"], trace, time)
    # Each trace's rows numbered from 0, as when every file was its own task.
    frame.index = np.concatenate([np.arange(n) for n in counts])
    return frame


def _long_columns(group: pd.DataFrame, wanted: set, time: str, signal: str,
                  value: str) -> Dict[str, Tuple[np.ndarray, np.ndarray]]:
    # Signals in name order: a shuffled frame keeps no row order to follow.
    columns = {}
    names = group[signal].to_numpy()
    for name in sorted(set(names) & wanted):
        rows = group[names == name]
        times = _trace._as_seconds(rows[time].to_numpy(), time)
        order = np.argsort(times, kind="stable")
        columns[name] = (times[order], _trace._as_numbers(rows[value].to_numpy(), value)[order])
    return columns


def _judge_partition(part: pd.DataFrame, by_index: bool, long_form: bool, requirements,
                     signals, options, entries, results, trace, time, meta) -> pd.DataFrame:
    """Every trace in one partition (each trace lies wholly in one)."""
    wanted = set().union(*signals.values())
    found: list = []
    groups = part.groupby(level=0, sort=True) if by_index else part.groupby(trace, sort=True)
    for trace_id, group in groups:
        try:
            if long_form:
                columns = _long_columns(group, wanted, time, "signal", "value")
            else:
                # Rows in time order: a shuffle keeps no row order.
                columns = group.sort_values(time, kind="stable")
            _judge_trace(trace_id, columns, requirements, options, entries, results, time,
                         found)
        except Exception as error:
            raise _plain(error, trace_id) from None
    if not found:
        return meta
    frame = _frame_of(found, results, options["semantics"], trace, time)
    return frame.astype(meta.dtypes.to_dict())


def _meta(trace: str, trace_dtype, time: str, semantics: str, results: str) -> pd.DataFrame:
    if results == "full":
        dtypes = {trace: trace_dtype, "formula": "object", time: "float64",
                  **_value_columns(semantics)}
    else:
        dtypes = {trace: trace_dtype, **_SUMMARY_COLUMNS}
    return pd.DataFrame({name: pd.Series(dtype=kind) for name, kind in dtypes.items()})


def _paths(traces) -> List[str]:
    if isinstance(traces, (str, os.PathLike)):
        pattern = os.fspath(traces)
        found = sorted(glob.glob(pattern))
        if not found:
            raise ValueError(f"traces: no file matches {pattern!r}")
        return found
    paths = [os.fspath(p) for p in traces]
    if not paths:
        raise ValueError("traces: the list of files is empty")
    return paths


def _trace_ids(paths: List[str]) -> List[str]:
    """Each file's name without directory and extension, or the whole path
    when two files share that name."""
    stems = [os.path.splitext(os.path.basename(p))[0] for p in paths]
    return stems if len(set(stems)) == len(stems) else paths


# A task costs the scheduler and the worker a few milliseconds whatever it
# does; a group of files this large takes a few hundred of monitoring.
_TASK_BYTES = 32 << 20
_TASKS_PER_THREAD = 4


def _worker_threads() -> int:
    """Worker threads of the active distributed client; this machine's cores
    without one (Dask's local scheduler) or before its workers are up."""
    try:
        from distributed import default_client
        client = default_client()
    except (ImportError, ValueError):
        return os.cpu_count() or 1
    try:
        info = client.scheduler_info(n_workers=0)
    except TypeError:  # distributed before n_workers
        info = client.scheduler_info()
    threads = info.get("total_threads")
    if threads is None:
        threads = sum(w.get("nthreads", 0) for w in info.get("workers", {}).values())
    return threads or os.cpu_count() or 1


def _group_size(paths: List[str], traces_per_task) -> int:
    if traces_per_task is not None:
        try:
            if isinstance(traces_per_task, bool):
                raise TypeError
            size = operator.index(traces_per_task)  # int, numpy integers
        except TypeError:
            raise TypeError("argument 'traces_per_task': expected an int or None, got "
                            f"{type(traces_per_task).__name__!r}") from None
        if size < 1:
            raise ValueError(f"argument 'traces_per_task': expected at least 1, got {size}")
        return size
    spread = math.ceil(len(paths) / (_TASKS_PER_THREAD * _worker_threads()))
    # A few files spread over the list stand for all: a stat of every file
    # of a large fleet on shared storage would take longer than the graph.
    step = max(1, len(paths) // 16)
    sizes = []
    for path in paths[::step][:16]:
        try:
            sizes.append(os.path.getsize(path))
        except OSError:
            pass  # the task reports it
    if not sizes or max(sizes) == 0:
        return max(1, spread)
    return max(1, min(spread, _TASK_BYTES * len(sizes) // sum(sizes)))


# ---------------------------------------------------------------------------
# evaluate_many


def evaluate_many(formula, traces, *, trace: str = "trace", time: str = "time",
                  semantics: str = "DelayedQuantitative",
                  synchronization: str = "ZeroOrderHold", algorithm: str = "Incremental",
                  variables=None, results: str = "summary",
                  traces_per_task: Optional[int] = None):
    """evaluate_many(formula, traces, *, trace="trace", time="time", semantics="DelayedQuantitative", synchronization="ZeroOrderHold", algorithm="Incremental", variables=None, results="summary", traces_per_task=None)

    Judges many traces on the active Dask client; returns a lazy Dask
    DataFrame.

    formula: a Formula, formula text, or a mapping of requirement names to
    either (a requirement set: each trace is read once for all of them).

    traces: a glob pattern or a list of paths (one trace per .csv, .parquet
    or .jsonl file in wide form, as evaluate() reads them; the trace id is
    the file name without directory and extension, or the whole path when
    two files share that name), or a Dask DataFrame with a
    trace-id column (or index) named by `trace`, either in wide form (the
    column `time`, one column per signal, NaN for "no sample") or in long
    form (columns `time`, "signal" and "value", one sample per row). A frame
    whose index is the trace id with known divisions is judged partition by
    partition; any other frame is first shuffled so that each trace lies in
    one partition. A trace's rows are judged in time order.

    traces_per_task: how many files one task judges, one after another
    (each trace whole, by one task); the result has one partition per task.
    None chooses: about four tasks per worker thread of the active client
    (this machine's cores without one), but no more than about 32 MB of
    files per task (estimated from a few files' sizes), so that a task's
    fixed cost, a few milliseconds, is small beside its work and the tasks
    still spread over the workers. A Dask DataFrame is judged one task per
    partition: repartition it instead.

    results="summary": one row per trace and requirement with the columns
    <trace>, formula, satisfied, violations (the number of violated
    intervals), first_violation, worst and worst_time (the lowest robustness
    and its time point; NaN under the qualitative semantics), undecided_after
    and samples (samples fed). NaN stands for "none".
    results="full": every judged time point: <trace>, formula, <time> and
    value (lower and upper under Rosi).

    Each trace's values are exactly those of evaluate() on that trace with
    the same options. variables (a Variables object or a mapping of names to
    numbers) is copied when the graph is built; every task gets its own store.
    A failing trace fails the computation with an error naming the trace.
    The rows come in the order of the files (of the trace ids within a
    partition of a frame).
    """
    if results not in ("summary", "full"):
        raise ValueError(f"argument 'results': expected 'summary' or 'full', got {results!r}")
    requirements = _requirements(formula)
    options = _options(semantics, synchronization, algorithm)
    signals = _signals(requirements, options)
    entries = _variable_entries(variables)

    if isinstance(traces, dd.DataFrame):
        if traces_per_task is not None:
            raise ValueError("argument 'traces_per_task': a Dask DataFrame is judged one task per "
                             "partition; repartition it to change the tasks")
        return _many_from_frame(traces, requirements, signals, options, entries, results,
                                trace, time)
    if isinstance(traces, (str, os.PathLike, Sequence)) and not isinstance(traces, bytes):
        paths = _paths(traces)
        ids = _trace_ids(paths)
        size = _group_size(paths, traces_per_task)
        groups = [(paths[i:i + size], ids[i:i + size]) for i in range(0, len(paths), size)]
        meta = _meta(trace, "object", time, semantics, results)
        # from_map makes each group exactly one task: no task per trace to
        # wrap, check or convert its frame.
        return dd.from_map(_judge_files, groups, args=[requirements, signals, options, entries,
                                                       results, trace, time],
                           meta=meta, label="pelko", enforce_metadata=False)
    raise TypeError("argument 'traces': expected a Dask DataFrame, a glob pattern or a list of "
                    f"file paths, got {type(traces).__name__!r}")


def _many_from_frame(frame, requirements, signals, options, entries, results, trace, time):
    columns = list(frame.columns)
    by_index = trace not in columns and frame.index.name == trace
    if trace not in columns and not by_index:
        raise ValueError(f"traces: no trace-id column or index {trace!r} "
                         f"(columns: {', '.join(map(str, columns))})")
    if time not in columns:
        raise ValueError(f"traces: no time column {time!r} (columns: {', '.join(map(str, columns))})")
    wanted = set().union(*signals.values())
    long_form = (not wanted <= set(columns)) and {"signal", "value"} <= set(columns)
    if not long_form:
        missing = sorted(wanted - set(columns))
        if missing:
            raise ValueError(f"traces: no column for signal {missing[0]!r}, which a formula "
                             "reads (a long-form frame has the columns 'signal' and 'value')")
    trace_dtype = frame.index.dtype if by_index else frame[trace].dtype
    meta = _meta(trace, trace_dtype, time, options["semantics"], results)
    if by_index and not frame.known_divisions:
        frame, by_index = frame.reset_index(), False
    if not by_index:
        frame = frame.shuffle(on=trace)
    return frame.map_partitions(_judge_partition, by_index, long_form, requirements, signals,
                                options, entries, results, trace, time, meta, meta=meta,
                                enforce_metadata=False, align_dataframes=False)


# ---------------------------------------------------------------------------
# evaluate_long


def _partition_stats(part: pd.DataFrame, time: str, wanted: List[str]):
    """Rows, first and last time, and each signal's last sample (time, value)."""
    part = _time_column(part, time)
    if len(part) == 0:
        return 0, None, None, {}, set()
    times = _trace._as_seconds(part[time].to_numpy(), time)
    last = {}
    for signal in wanted:
        values = _trace._as_numbers(part[signal].to_numpy(), signal)
        present = np.flatnonzero(~np.isnan(values))
        if present.size:
            at = present[np.argmax(times[present])]  # latest; the last row on ties
            ties = present[times[present] == times[at]]
            at = ties[-1]
            last[signal] = (float(times[at]), float(values[at]))
    return (len(part), _monitor_time(float(np.nanmin(times))),
            _monitor_time(float(np.nanmax(times))), last, set(last))


def _monitor_time(seconds: float) -> float:
    """`seconds` as the monitor reports it: rounded to the nearest nanosecond
    (ties to even), then nanoseconds / 1e9 + whole seconds."""
    if not math.isfinite(seconds) or seconds < 0:
        return seconds  # evaluate() refuses it with its own message
    nanos = round(Fraction(seconds) * 1_000_000_000)
    return (nanos % 1_000_000_000) / 1e9 + float(nanos // 1_000_000_000)


def _time_column(part: pd.DataFrame, time: str) -> pd.DataFrame:
    if time not in part.columns and part.index.name == time:
        return part.reset_index()
    return part


def _judge_chunk(*args):
    try:
        return _judge_chunk_here(*args)
    except Exception as error:
        raise _plain(error) from None


def _judge_chunk_here(formula, number, warmup, start, stop, at_end, time, options, entries,
                      *parts):
    """One partition's time points: its rows, each signal's last sample
    before it (so the synchronizer and the windows start as they would in the
    sequential run), and the following partitions as lookahead."""
    frame = pd.concat([_time_column(p, time) for p in parts], ignore_index=True)
    wanted = set(warmup) | set(Monitor(formula).get_signal_identifiers())
    columns = _trace._columns_of(frame, time, wanted)
    for signal, (t, v) in warmup.items():
        times, values = columns[signal]
        columns[signal] = (np.concatenate(([t], np.asarray(times, dtype=np.float64))),
                           np.concatenate(([v], np.asarray(values, dtype=np.float64))))
    evaluation, _ = _evaluate_here(formula, columns, options, entries)
    timestamps = evaluation.timestamps
    keep = timestamps >= start if start is not None else np.ones(len(timestamps), dtype=bool)
    if stop is not None and not at_end:
        # Time points are reported in time order, once final, and every
        # sample time is one: the partition is complete once its latest
        # sample time is reported.
        judged = float(timestamps[-1]) if len(timestamps) else None
        own = _trace._columns_of(_time_column(parts[0], time), time, wanted)
        latest = max((float(np.max(t)) for t, _ in own.values() if len(t)), default=None)
        if latest is not None and (judged is None or judged < _monitor_time(latest)):
            raise ValueError(
                f"evaluate_long: partition {number} could not be judged to its end from the "
                f"partitions after it (a signal without samples for longer than a "
                f"partition?): repartition the trace into larger partitions")
    if stop is not None:
        keep &= timestamps < stop
    return pd.DataFrame({time: timestamps[keep], "value": evaluation.values[keep]})


def evaluate_long(formula, trace, *, time: str = "time", semantics: str = "DelayedQuantitative",
                  synchronization: str = "ZeroOrderHold", algorithm: str = "Incremental",
                  variables=None):
    """evaluate_long(formula, trace, *, time="time", semantics="DelayedQuantitative", synchronization="ZeroOrderHold", algorithm="Incremental", variables=None)

    Judges one long trace, a Dask DataFrame in wide form partitioned by time
    (each partition's rows later than the previous partition's, as
    set_index(time) leaves them; the time as a column or as the index), one
    task per partition. Returns a lazy Dask DataFrame with the columns <time>
    and value, identical to evaluate(formula, whole_trace).to_pandas().

    Each partition is judged from each signal's last sample before it and
    with lookahead from the following partitions up to the formula's temporal
    depth past its end (as many partitions as that takes, plus one). A first
    pass, computed at once, reads every partition's time range and last
    samples to plan this.

    Only the delayed semantics (DelayedQualitative, DelayedQuantitative) are
    accepted: they report a time point once its value is final, so a
    partition's values do not depend on where the trace was cut. Under
    EagerQualitative and Rosi what is reported depends on the arrival order
    of every sample: use evaluate() for one sequential run. For the same
    reason a formula over several signals needs synchronization
    "ZeroOrderHold" or "Linear" here.

    A partition whose lookahead (up to a sample of every signal past the
    depth) still leaves its last time points undecided, as when a signal
    has no sample for longer than a partition, fails with a ValueError
    asking for larger partitions: the result is never silently short.
    """
    formula = _as_formula(formula, "argument 'formula'")
    options = _options(semantics, synchronization, algorithm)
    monitor = Monitor(formula, semantics, algorithm, synchronization)  # checks the options
    if semantics not in _DELAYED:
        raise ValueError(
            f"evaluate_long: semantics {semantics!r} cannot be split along time (its reports "
            "depend on the arrival of every sample); use DelayedQualitative or "
            "DelayedQuantitative, or evaluate() for one sequential run")
    if synchronization == "None" and len(monitor.get_signal_identifiers()) > 1:
        raise ValueError(
            "evaluate_long: without synchronization a formula over several signals judges "
            "only some sample times, so a partition cannot tell when it is complete; use "
            "synchronization 'ZeroOrderHold' or 'Linear', or evaluate() for one sequential run")
    if not isinstance(trace, dd.DataFrame):
        raise TypeError(f"argument 'trace': expected a Dask DataFrame partitioned by time, got "
                        f"{type(trace).__name__!r}")
    if time not in trace.columns and trace.index.name != time:
        raise ValueError(f"trace: no time column or index {time!r}")
    wanted = sorted(monitor.get_signal_identifiers())
    missing = [s for s in wanted if s not in trace.columns]
    if missing:
        raise ValueError(f"trace: no column for signal {missing[0]!r}, which the formula reads")
    depth = monitor.get_temporal_depth()
    entries = _variable_entries(variables)

    partitions = trace.to_delayed()
    stats = dask.compute(*[dask.delayed(_partition_stats)(p, time, wanted) for p in partitions])
    filled = [k for k, s in enumerate(stats) if s[0] > 0]
    for before, after in zip(filled, filled[1:]):
        if not stats[before][2] < stats[after][1]:
            raise ValueError(
                f"evaluate_long: partition {after} starts at {stats[after][1]} s, not after the "
                f"end of partition {before} ({stats[before][2]} s): partition the trace by time "
                f"(set_index({time!r}))")

    meta = pd.DataFrame({time: pd.Series(dtype="float64"),
                         "value": pd.Series(dtype=_value_columns(semantics)["value"])})
    judge = dask.delayed(_judge_chunk, pure=True)
    chunks = []
    warmup: Dict[str, Tuple[float, float]] = {}
    for i, k in enumerate(filled):
        later = filled[i + 1:]
        stop = stats[later[0]][1] if later else None
        ahead = []
        if stop is not None:
            reach = stop + depth
            ahead = [j for j in later if stats[j][1] <= reach]
            # Then up to a sample of every signal past the depth: the samples
            # just past it close the last windows.
            waiting = set(wanted)
            for j in later[len(ahead):]:
                if not waiting:
                    break
                ahead.append(j)
                waiting -= stats[j][4]
        at_end = not later or ahead[-1] == filled[-1]
        start = stats[k][1] if i > 0 else None
        chunks.append(judge(formula, k, dict(warmup), start, stop, at_end, time, options,
                            entries, partitions[k], *[partitions[j] for j in ahead]))
        warmup.update(stats[k][3])
    if not chunks:
        return dd.from_pandas(meta, npartitions=1)
    return dd.from_delayed(chunks, meta=meta, verify_meta=False)
