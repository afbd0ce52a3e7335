"""Whole recorded traces in one call: ``evaluate`` and its result."""

from __future__ import annotations

import math
import os
from typing import Any, Dict, List, Mapping, Optional, Tuple

import numpy as np

from .pelko_python import Formula, Monitor, parse_formula

_HINTS = {
    "pandas": "pip install 'pelko-python[pandas]'",
    "pyarrow": "pip install 'pelko-python[pyarrow]'",
}


def _require(module: str, why: str):
    try:
        return __import__(module)
    except ImportError as error:
        raise ImportError(f"{why} needs {module}: {_HINTS[module]}") from error


# ---------------------------------------------------------------------------
# Reading traces


def _read_file(path: str, wanted=None):
    """A pyarrow Table (or, without pyarrow, a pandas DataFrame) of the file.
    With `wanted`, the columns of those names that the file has, and only
    those, are read (all when it has none of them)."""
    lower = path.lower()
    if lower.endswith(".csv"):
        kind = "csv"
    elif lower.endswith((".parquet", ".pq")):
        kind = "parquet"
    elif lower.endswith((".jsonl", ".ndjson")):
        kind = "jsonl"
    else:
        raise ValueError(
            f"trace: cannot tell the format of {path!r}: use a .csv, .parquet or .jsonl file")
    if not os.path.exists(path):
        raise FileNotFoundError(f"trace: no such file: {path!r}")
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        pyarrow = None
    if pyarrow is not None:
        if kind == "csv":
            import pyarrow.csv as reader
            columns = _present(_csv_header(path), wanted)
            return reader.read_csv(path, convert_options=reader.ConvertOptions(
                include_columns=columns) if columns else None)
        if kind == "parquet":
            import pyarrow.parquet as reader
            columns = _present(reader.read_schema(path).names, wanted)
            return reader.read_table(path, columns=columns or None)
        import pyarrow.json as reader
        return reader.read_json(path)
    pandas = _require("pandas", f"reading {kind} files")
    if kind == "csv":
        return pandas.read_csv(path)
    if kind == "parquet":
        return pandas.read_parquet(path)
    return pandas.read_json(path, lines=True)


def _csv_header(path: str) -> List[str]:
    import csv

    with open(path, newline="", encoding="utf-8-sig", errors="replace") as stream:
        return next(csv.reader(stream), [])


def _present(names: List[str], wanted) -> Optional[List[str]]:
    if not wanted:
        return None
    return [name for name in names if name in wanted]


def _as_seconds(column: np.ndarray, name: str) -> np.ndarray:
    kind = column.dtype.kind
    if kind == "M":  # datetime64: seconds since the epoch
        return column.astype("datetime64[ns]").astype(np.int64) / 1e9
    if kind == "m":  # timedelta64
        return column.astype("timedelta64[ns]").astype(np.int64) / 1e9
    return _as_numbers(column, name)


def _as_numbers(column, name: str) -> np.ndarray:
    try:
        array = np.asarray(column, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise TypeError(f"trace: column {name!r} does not hold numbers ({error})") from error
    if array.ndim != 1:
        raise ValueError(f"trace: column {name!r} is not one-dimensional")
    return array


def _wide_columns(names: List[str], get, time: str, signals) -> Dict[str, Tuple[Any, Any]]:
    """(timestamps, values) per signal of a wide table; NaN means no sample."""
    if time not in names:
        raise ValueError(f"trace: no time column {time!r} (columns: {', '.join(map(str, names))})")
    timestamps = _as_seconds(get(time), time)
    bad = np.flatnonzero(np.isnan(timestamps))
    if bad.size:
        raise ValueError(f"trace: time column {time!r} is empty or NaN in row {int(bad[0])}")
    for signal in signals:
        if signal not in names:
            raise ValueError(f"trace: no column for signal {signal!r}, which the formula reads")
    traces = {}
    # The table's column order decides among samples at equal timestamps.
    for signal in [name for name in names if name in signals]:
        values = _as_numbers(get(signal), signal)
        present = ~np.isnan(values)
        if present.all():
            traces[signal] = (timestamps, values)
        else:
            traces[signal] = (timestamps[present], values[present])
    return traces


def _ascending(times: np.ndarray) -> bool:
    return bool(np.all(times[1:] >= times[:-1])) if len(times) > 1 else True


def _wide_rows(trace, time: str, signals):
    """A wide table as rows for Monitor._evaluate_rows: (the signals in the
    table's column order, blocks of (times, [values per signal])), without
    copying float64 columns without gaps. None when the trace is no wide
    table or its times descend somewhere (then fed per signal, sorted)."""
    module = type(trace).__module__.split(".")[0]
    if module == "pandas" and hasattr(trace, "columns"):
        names = list(trace.columns)
        get = lambda name: trace[name].to_numpy()  # noqa: E731
        batches = [get]
    elif module == "pyarrow" and hasattr(trace, "column_names"):
        names = list(trace.column_names)
        batches = [_arrow_getter(batch) for batch in trace.to_batches()]
    else:
        return None
    _check_names(names, time, signals)
    order = [name for name in names if name in signals]
    blocks = []
    row = 0
    last = -math.inf
    for get in batches:
        times = _as_seconds(get(time), time)
        bad = np.flatnonzero(np.isnan(times))
        if bad.size:
            raise ValueError(
                f"trace: time column {time!r} is empty or NaN in row {row + int(bad[0])}")
        if len(times):
            if times[0] < last or not _ascending(times):
                return None
            last = times[-1]
        blocks.append((times, [_as_numbers(get(name), name) for name in order]))
        row += len(times)
    return order, blocks


def _row_pieces(blocks, size: int):
    """The rows of `blocks` (as _wide_rows gives them) in pieces of about
    `size` rows, each piece a list of blocks for one _evaluate_rows call, so
    that the verdicts come a piece at a time. A piece ends only where the
    next row is more than a nanosecond later: the rows of one time point go
    in one call. None when two blocks meet within a nanosecond."""
    pieces = []
    last = -math.inf
    for times, values in blocks:
        if not len(times):
            continue
        if times[0] - last <= 1e-9:
            return None
        last = times[-1]
        start, count = 0, len(times)
        while start < count:
            # a cut goes before a row over a nanosecond later (found by a
            # scan: a whole-trace difference array would cost more than ties,
            # which are rare)
            stop = start + max(1, size)
            while stop < count and times[stop] - times[stop - 1] <= 1e-9:
                stop += 1
            stop = min(stop, count)
            pieces.append([(times[start:stop], [v[start:stop] for v in values])])
            start = stop
    return pieces


def _check_names(names, time: str, signals) -> None:
    if time not in names:
        raise ValueError(f"trace: no time column {time!r} (columns: {', '.join(map(str, names))})")
    for signal in signals:
        if signal not in names:
            raise ValueError(f"trace: no column for signal {signal!r}, which the formula reads")


def _columns_of(trace, time: str, signals) -> Dict[str, Tuple[Any, Any]]:
    if isinstance(trace, (str, os.PathLike)):
        trace = _read_file(os.fspath(trace))
    if isinstance(trace, Mapping):
        missing = [s for s in signals if s not in trace]
        if missing:
            raise ValueError(f"trace: no samples for signal {missing[0]!r}, which the formula reads")
        return {s: trace[s] for s in trace if s in signals}
    module = type(trace).__module__.split(".")[0]
    if module == "pyarrow" and hasattr(trace, "column_names"):
        table = trace
        return _wide_columns(list(table.column_names), _arrow_getter(table), time, signals)
    if module == "pandas" and hasattr(trace, "columns"):
        frame = trace
        return _wide_columns(list(frame.columns), lambda name: frame[name].to_numpy(), time,
                             signals)
    raise TypeError(
        "trace: expected a pandas DataFrame, a pyarrow Table, a mapping of signal names to "
        f"(timestamps, values), or a path to a .csv, .parquet or .jsonl file; got "
        f"{type(trace).__name__!r}")


def _arrow_getter(table):
    """Columns of a pyarrow Table or RecordBatch as float64 numpy arrays;
    nulls (empty cells) mean "no sample", as NaN does. The column of a
    batch is read in place when it is float64 without nulls."""
    import pyarrow as pa
    import pyarrow.compute as pc

    from ._trace_reader import _float64_array

    def get(name):
        column = table.column(name)
        kind = column.type
        if pa.types.is_timestamp(kind) or pa.types.is_duration(kind) or pa.types.is_date(kind):
            return column.to_numpy()
        if not (pa.types.is_integer(kind) or pa.types.is_floating(kind)
                or pa.types.is_boolean(kind) or pa.types.is_null(kind)):
            raise TypeError(f"trace: column {name!r} does not hold numbers (type {kind})")
        if not pa.types.is_float64(kind):
            column = column.cast(pa.float64())
        if isinstance(column, pa.Array):
            return _float64_array(column)
        if column.null_count:
            column = pc.fill_null(column, float("nan"))
        return column.to_numpy()

    return get


class _NotStreamed(Exception):
    """The file needs the whole table: a column that is not float64, a time
    that is not valid, or rows out of time order."""


def _csv_blocks(path: str, time: str, order: List[str]):
    """Blocks (times, [values per signal]) of a CSV file, read in place."""
    import pyarrow as pa
    import pyarrow.csv as pa_csv

    from ._trace_reader import _float64_array, csv_batches

    wanted = [time] + order
    try:
        batches = csv_batches(
            path, _csv_header(path), parse_options=pa_csv.ParseOptions(),
            convert_options=pa_csv.ConvertOptions(
                include_columns=wanted, column_types={c: pa.float64() for c in wanted}))
        for batch in batches:
            yield (_float64_array(batch.column(0)),
                   [_float64_array(batch.column(i + 1)) for i in range(len(order))])
    except pa.ArrowInvalid:
        raise _NotStreamed from None


def _evaluate_csv_stream(monitor, semantics: str, path: str, time: str,
                         signals) -> Optional["Evaluation"]:
    """evaluate() of a CSV file whose columns are numbers and whose rows are
    in time order, read block by block on another thread while the monitor
    runs on this one, so that reading and judging overlap and the file is
    never held whole. None when the file needs the whole table (nothing of
    this run is kept then)."""
    if not path.lower().endswith(".csv") or time in signals:
        return None
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        return None
    from ._trace_reader import prefetched
    from ._verdict_log import VerdictLog

    if not os.path.exists(path):
        raise FileNotFoundError(f"trace: no such file: {path!r}")
    names = _csv_header(path)
    _check_names(names, time, signals)
    order = [name for name in names if name in signals]
    log = VerdictLog()
    kept: List[Tuple[np.ndarray, List[np.ndarray]]] = []  # blocks not judged to their end
    judged_up_to = None

    def feed(blocks):
        nonlocal kept, judged_up_to
        blocks = [b for b in blocks if len(b[0])]
        if not blocks:
            return
        log.add(*monitor._evaluate_rows(order, blocks, time))
        kept += blocks
        last_t, last_v = log.latest(4096)
        if len(last_t):
            judged_up_to = _last_judged(semantics, last_t, last_v)
        if judged_up_to is not None:
            kept = [b for b in kept if b[0][-1] > judged_up_to]

    held = None
    last = -math.inf
    try:
        for times, values in prefetched(_csv_blocks(path, time, order)):
            if not len(times):
                continue
            if not (times.min() >= 0 and times.max() < 2.0 ** 64):
                raise _NotStreamed  # NaN too: the whole table's check names the row
            if times[0] < last or not _ascending(times):
                raise _NotStreamed
            last = times[-1]
            # Rows that may share the block's last time point (the same
            # nanosecond) wait for the next block: rows at one time point
            # are fed in one call, in the order of the whole table.
            cut = int(np.searchsorted(times, times[-1] - 1e-9, side="right"))
            if cut == 0 and held is not None:
                held = (np.concatenate((held[0], times)),
                        [np.concatenate(pair) for pair in zip(held[1], values)])
                continue
            feed(([held] if held is not None else [])
                 + [(times[:cut], [v[:cut] for v in values])])
            held = (times[cut:], [v[cut:] for v in values])
    except _NotStreamed:
        return None
    if held is not None:
        feed([held])
    return Evaluation._of_blocks(semantics, log.blocks(), rows=kept)


def _last_judged(semantics: str, times: np.ndarray, values: np.ndarray) -> Optional[float]:
    """The last time point judged for good among recent verdicts."""
    if not len(times):
        return None
    if semantics == "Rosi":
        closed = np.flatnonzero(values[:, 0] == values[:, 1])
        return float(times[closed[-1]]) if len(closed) else None
    return float(times[-1])


# ---------------------------------------------------------------------------
# The result


def _first_sample_after(rows, last: Optional[float]) -> Optional[float]:
    """The earliest time of a row holding a sample and later than `last` on
    the nanosecond grid (see Evaluation), in blocks of ascending rows. Being
    later is monotone in the time, so only rows from `last` on are looked at."""
    for times, values in rows:
        if not len(times) or (last is not None and times[-1] < last):
            continue
        start = 0 if last is None else int(np.searchsorted(times, last, side="left"))
        later = times[start:]
        wanted = np.ones(len(later), dtype=bool) if last is None else (
            np.rint(later * 1e9) > np.rint(last * 1e9))
        present = np.zeros(len(later), dtype=bool)
        for column in values:
            present |= ~np.isnan(column[start:])
        hits = np.flatnonzero(wanted & present)
        if hits.size:
            return float(later[hits[0]])
    return None


def _empty_values(semantics: str) -> np.ndarray:
    if semantics == "Rosi":
        return np.empty((0, 2))
    return np.empty(0, dtype=bool if "Qualitative" in semantics else np.float64)


def _masks(semantics: str, values: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Whether each time point is violated, and whether it holds."""
    if semantics == "Rosi":
        # violated: even the best still possible is negative; holds: even
        # the worst still possible is not
        return values[:, 1] < 0, values[:, 0] >= 0
    if values.dtype == np.bool_:
        return ~values, values
    return values < 0, values >= 0


class _Summary:
    """The summaries of verdicts given block by block in time order (no two
    blocks share a time point), so that the verdicts need not be joined, or
    kept at all: a violation run that goes on from one block into the next
    stays one run, and the earliest of equal worst values wins."""

    def __init__(self, semantics: str):
        self.semantics = semantics
        self.qualitative: Optional[bool] = None  # from the values' type
        self.count = self.holds = self.violated = 0
        self.violations: List[Tuple[float, float]] = []
        self.first_violation: Optional[float] = None
        self.first_decided: Optional[float] = None
        self.last_decided: Optional[float] = None
        self.worst: Optional[Tuple[float, float]] = None
        self.undecided_after: Optional[float] = None  # set by finish
        self._open_run = False  # the last time point so far is violated

    def add(self, times: np.ndarray, values: np.ndarray) -> None:
        if self.qualitative is None:
            self.qualitative = values.dtype == np.bool_
        if not len(times):
            return
        self.count += len(times)
        bad, good = _masks(self.semantics, values)
        violated = int(np.count_nonzero(bad))
        held = int(np.count_nonzero(good))
        self.violated += violated
        self.holds += held
        if violated:
            # Positions where a run starts or ends: one pass, one small array.
            edges = np.flatnonzero(bad[1:] != bad[:-1]) + 1
            if bad[0]:
                edges = np.concatenate(([0], edges))
            if bad[-1]:
                edges = np.concatenate((edges, [bad.size]))
            runs = list(zip(times[edges[0::2]].tolist(), times[edges[1::2] - 1].tolist()))
            if self._open_run and bad[0]:
                self.violations[-1] = (self.violations[-1][0], runs.pop(0)[1])
            self.violations += runs
            if self.first_violation is None:
                self.first_violation = float(times[edges[0]])
        self._open_run = bool(bad[-1])
        if held + violated == len(times):  # no NaN: every time point is decided
            self._decided(times[0], times[-1])
        elif held + violated:
            at = np.flatnonzero(bad | good)
            self._decided(times[at[0]], times[at[-1]])
        if not self.qualitative:
            self._worst(times, values)

    def _decided(self, first, last) -> None:
        if self.first_decided is None:
            self.first_decided = float(first)
        self.last_decided = float(last)

    def _worst(self, times: np.ndarray, lows: np.ndarray) -> None:
        if self.semantics == "Rosi":
            closed = lows[:, 0] == lows[:, 1]
            times, lows = times[closed], lows[closed, 0]
        if lows.size == 0:
            return
        at = int(np.argmin(lows))  # the first NaN when there is one
        if np.isnan(lows[at]):
            if np.isnan(lows).all():
                return
            at = int(np.nanargmin(lows))
        # a later block wins only with a lower value: the earliest on ties
        if self.worst is None or lows[at] < self.worst[1]:
            self.worst = (float(times[at]), float(lows[at]))

    def finish(self, rows, judged_up_to: Optional[float]) -> None:
        """Closes the summaries once every block is in: `rows` are the
        blocks of rows (as _first_sample_after takes them) from the last
        judged time point `judged_up_to` on."""
        if self.qualitative is None:  # nothing was judged: the type from the semantics
            self.add(np.empty(0), _empty_values(self.semantics))
        self.undecided_after = _first_sample_after(rows, judged_up_to)

    # the summaries as Evaluation names them

    @property
    def satisfied(self) -> bool:
        return self.holds == self.count

    def _counts(self) -> Tuple[int, int]:
        """How many judged time points hold, and how many are violated."""
        return self.holds, self.violated

    def _decided_span(self) -> Optional[Tuple[float, float]]:
        """The first and last time points judged one way or the other."""
        if self.first_decided is None:
            return None
        return self.first_decided, self.last_decided


class Evaluation:
    """The verdicts of a whole trace, as arrays, with the usual summaries.

    ``timestamps`` (float64 seconds, ascending) and ``values`` hold one entry per
    judged time point, exactly what a Monitor fed the same samples reports for
    it last: ``bool`` under DelayedQualitative and EagerQualitative, ``float64``
    robustness under DelayedQuantitative, an (n, 2) float64 array of lower and
    upper bounds under Rosi.
    """

    def __init__(self, semantics: str, timestamps: np.ndarray, values: np.ndarray,
                 sample_times: Optional[List[np.ndarray]] = None, *, rows=None):
        # The samples are given as each signal's sample times, or as `rows`:
        # blocks of a wide table, (times, [values per signal]), ascending.
        self._start(semantics, [(timestamps, values)])
        self._undecided_after = self._find_undecided_after(sample_times, rows)

    @classmethod
    def _of_blocks(cls, semantics: str, blocks: List[Tuple[np.ndarray, np.ndarray]],
                   sample_times: Optional[List[np.ndarray]] = None, *,
                   rows=None) -> "Evaluation":
        """The verdicts as consecutive blocks (ascending, none sharing a time
        point). The summaries are made block by block; the arrays are joined
        only when asked for."""
        evaluation = cls.__new__(cls)
        evaluation._start(semantics, [b for b in blocks if len(b[0])])
        evaluation._undecided_after = evaluation._find_undecided_after(sample_times, rows)
        return evaluation

    def _start(self, semantics: str, blocks) -> None:
        self.semantics = semantics
        self._blocks: List[Tuple[np.ndarray, np.ndarray]] = blocks
        self._summary: Optional[_Summary] = None
        self._bad: Optional[np.ndarray] = None
        self._good: Optional[np.ndarray] = None

    @property
    def timestamps(self) -> np.ndarray:
        return self._joined()[0]

    @timestamps.setter
    def timestamps(self, value: np.ndarray) -> None:
        self._start(self.semantics, [(value, self._joined()[1])])

    @property
    def values(self) -> np.ndarray:
        return self._joined()[1]

    @values.setter
    def values(self, value: np.ndarray) -> None:
        self._start(self.semantics, [(self._joined()[0], value)])

    def _joined(self) -> Tuple[np.ndarray, np.ndarray]:
        if len(self._blocks) != 1:
            if self._blocks:
                times = np.concatenate([t for t, _ in self._blocks])
                values = np.concatenate([v for _, v in self._blocks])
            else:
                times, values = np.empty(0), _empty_values(self.semantics)
            self._blocks = [(times, values)]
        return self._blocks[0]

    def __len__(self) -> int:
        return sum(len(t) for t, _ in self._blocks)

    def __repr__(self) -> str:
        return (f"Evaluation(semantics={self.semantics!r}, judged={len(self)}, "
                f"violations={len(self.violations)}, undecided_after={self.undecided_after!r})")

    # -- per time point ------------------------------------------------------

    def _violated(self) -> np.ndarray:
        """Whether each judged time point is violated."""
        if self._bad is None:
            self._bad, self._good = _masks(self.semantics, self.values)
        return self._bad

    def _holds(self) -> np.ndarray:
        self._violated()
        return self._good

    def _summarized(self) -> _Summary:
        if self._summary is None:
            summary = _Summary(self.semantics)
            for times, values in self._blocks or [(np.empty(0), _empty_values(self.semantics))]:
                summary.add(times, values)
            self._summary = summary
        return self._summary

    def _counts(self) -> Tuple[int, int]:
        """How many judged time points hold, and how many are violated."""
        return self._summarized()._counts()

    def _decided_span(self) -> Optional[Tuple[float, float]]:
        """The first and last time points judged one way or the other."""
        return self._summarized()._decided_span()

    # -- summaries -----------------------------------------------------------

    @property
    def violations(self) -> List[Tuple[float, float]]:
        """Maximal runs of consecutive judged time points that are violated, as
        closed intervals (first, last violated time point): every judged time
        point t with start <= t <= end is violated, and the judged time points
        right before and after the run are not."""
        return self._summarized().violations

    @property
    def first_violation(self) -> Optional[float]:
        """The first violated time point, or None."""
        return self._summarized().first_violation

    @property
    def satisfied(self) -> bool:
        """Whether every judged time point holds (under Rosi: its lower bound is
        not negative). Says nothing about the time points from undecided_after on."""
        return self._summarized().satisfied

    @property
    def worst(self) -> Optional[Tuple[float, float]]:
        """(time point, robustness) of the lowest robustness, the earliest on
        ties; under Rosi among the intervals closed to one value. None under the
        qualitative semantics or without a number."""
        return self._summarized().worst

    @property
    def undecided_after(self) -> Optional[float]:
        """The earliest sample time later than the last judged time point: from
        there on the trace was too short to judge (the windows reach past its
        end). None when every sample time up to the end is judged. Under Rosi a
        time point counts as judged once its interval has closed to one value."""
        return self._undecided_after

    def _find_undecided_after(self, sample_times, rows) -> Optional[float]:
        last = None
        for times, values in reversed(self._blocks):
            last = _last_judged(self.semantics, times, values)
            if last is not None:
                break
        if rows is not None:
            return _first_sample_after(rows, last)
        # The monitor judges a sample at its time rounded to the nanosecond,
        # so a sample is past the last judged time point only if it is on
        # that grid; raw seconds would name a judged sample as undecided.
        earliest = math.inf
        for times in sample_times:
            later = times if last is None else times[np.rint(times * 1e9) > np.rint(last * 1e9)]
            if later.size:
                earliest = min(earliest, float(later.min()))
        return None if earliest == math.inf else earliest

    def to_pandas(self):
        """A DataFrame with a "time" column and "value" (or "lower" and "upper"
        under Rosi)."""
        pandas = _require("pandas", "Evaluation.to_pandas()")
        if self.semantics == "Rosi":
            return pandas.DataFrame({"time": self.timestamps, "lower": self.values[:, 0],
                                     "upper": self.values[:, 1]})
        return pandas.DataFrame({"time": self.timestamps, "value": self.values})


def evaluate(formula, trace, *, semantics: str = "DelayedQuantitative",
             synchronization: str = "ZeroOrderHold", algorithm: str = "Incremental",
             variables=None, time: str = "time") -> Evaluation:
    """evaluate(formula, trace, *, semantics="DelayedQuantitative", synchronization="ZeroOrderHold", algorithm="Incremental", variables=None, time="time")

    Monitors a whole recorded trace in one call and returns an Evaluation.

    formula: a Formula or formula text. trace: a pandas DataFrame or pyarrow
    Table in wide form (the column `time` in seconds, one column per signal;
    NaN or an empty cell means "no sample of this signal in this row"), a
    mapping of signal name to (timestamps, values) arrays, or a path to a
    .csv, .parquet or .jsonl file in wide form (JSON Lines: one object per
    line with a time field). Only the signals the formula reads are fed;
    other columns are ignored. The values are exactly those of a Monitor with
    the same options fed the same samples (merged by timestamp as
    Monitor.update_arrays merges them), each time point's last report.
    """
    if isinstance(formula, str):
        formula = parse_formula(formula)
    elif not isinstance(formula, Formula):
        raise TypeError(f"argument 'formula': expected a Formula or formula text, got "
                        f"{type(formula).__name__!r}")
    def new_monitor():
        return Monitor(formula, semantics, algorithm, synchronization, variables)

    monitor = new_monitor()
    signals = monitor.get_signal_identifiers()
    if isinstance(trace, (str, os.PathLike)):
        path = os.fspath(trace)
        streamed = _evaluate_csv_stream(monitor, semantics, path, time, signals)
        if streamed is not None:
            return streamed
        monitor = new_monitor()  # the stream stopped: the whole table instead
        trace = _read_file(path, {time, *signals})
    rows = _wide_rows(trace, time, signals)
    if rows is not None:
        # Rows in time order share their time column: fed as they are.
        order, blocks = rows
        timestamps, values = monitor._evaluate_rows(order, blocks, time)
        return Evaluation(semantics, timestamps, values, rows=blocks)
    columns = _columns_of(trace, time, signals)
    timestamps, values = monitor._evaluate_arrays(columns)
    times = [np.asarray(pair[0], dtype=np.float64) for pair in columns.values()]
    return Evaluation(semantics, timestamps, values, times)
