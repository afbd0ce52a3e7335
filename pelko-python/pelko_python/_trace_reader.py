"""Reads a recorded trace in wide form (a time column, one column per signal)
chunk by chunk, and refuses bad data with a message that names the line and
column, so that nothing is judged on data the user did not mean to give.

Used by the command line; the heavy lifting is pyarrow's readers."""

from __future__ import annotations

import csv
import io
import json
import math
import os
from dataclasses import dataclass, field
from typing import Dict, Iterator, List, Optional, Sequence

import numpy as np

FORMATS = ("csv", "parquet", "jsonl")
_EXTENSIONS = {
    ".csv": "csv",
    ".parquet": "parquet",
    ".pq": "parquet",
    ".jsonl": "jsonl",
    ".ndjson": "jsonl",
}
# pyarrow's CSV reader reads these as "no value"; the error search below
# must accept the same cells.
_CSV_NULLS = {
    "", "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan",
    "1.#IND", "1.#QNAN", "N/A", "NA", "NULL", "NaN", "n/a", "nan", "null",
}
CHUNK_BYTES = 4 << 20  # a progress step: about 0.2 s of work
PARQUET_BATCH_ROWS = 1 << 20
# Seconds from here on have no duration a monitor can hold.
_TIME_LIMIT = 2.0 ** 64


class TraceError(Exception):
    """Bad input: the message says where and what to do."""


def arrow_modules():
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        raise TraceError(
            "reading a trace file needs pyarrow: pip install 'pelko-python[cli]'"
        ) from None
    import pyarrow as pa
    import pyarrow.csv as pa_csv
    import pyarrow.json as pa_json

    return pa, pa_csv, pa_json


def detect_format(name: str, head: bytes = b"") -> str:
    ext = os.path.splitext(name)[1].lower()
    if ext in _EXTENSIONS:
        return _EXTENSIONS[ext]
    if head.startswith(b"PAR1"):
        return "parquet"
    if head.lstrip().startswith(b"{"):
        return "jsonl"
    return "csv"


@dataclass
class Chunk:
    """Rows of the trace: times, and per signal its values (NaN: no sample)."""

    first_row: int  # 0-based index of the chunk's first data row
    time: np.ndarray
    values: Dict[str, np.ndarray]

    def __len__(self) -> int:
        return len(self.time)


@dataclass
class TraceStats:
    rows: int = 0
    samples: Dict[str, int] = field(default_factory=dict)
    start: Optional[float] = None
    end: Optional[float] = None


class TraceReader:
    """Iterates over validated chunks of one trace.

    `source` is a path, or the bytes read from standard input (shown as
    `display_name`). Only the time column and `signals` are read."""

    def __init__(self, source, display_name: str, fmt: Optional[str],
                 time_column: str, signals: Sequence[str]):
        self.source = source
        self.name = display_name
        self.time_column = time_column
        self.signals = list(signals)
        if isinstance(source, (bytes, bytearray, memoryview)):
            head = bytes(source[:64])
            self.size = len(source)
        else:
            try:
                with open(source, "rb") as stream:
                    head = stream.read(64)
                self.size = os.path.getsize(source)
            except OSError as exc:
                raise TraceError(f"cannot read {display_name}: {exc.strerror}") from None
        self.format = fmt or detect_format(
            display_name if not isinstance(source, (bytes, bytearray, memoryview)) else "",
            head)
        self.stats = TraceStats(samples={s: 0 for s in self.signals})
        self.bytes_read = 0  # for the progress estimate
        self.total_rows: Optional[int] = None  # known up front for Parquet only
        self._last_time = -math.inf
        self._last_time_row = -1
        # per signal: (time, row) of its latest sample, to refuse a second
        # sample of a signal at the same time point
        self._last_sample: Dict[str, tuple] = {}
        self._scratches: Dict[type, np.ndarray] = {}

    # -- where a row is, as an editor shows it ---------------------------------

    def _where(self, row: int, column: str) -> str:
        if self.format == "parquet":
            return f"{self.name} row {row + 1}, column '{column}'"
        return f"{self.name} line {self._line_of_row(row)}, column '{column}'"

    def _line_of_row(self, row: int) -> int:
        if self.format == "csv":
            # blank lines are kept as rows, so the header line comes first
            return row + 2
        # pyarrow's JSON reader skips blank lines: count them
        seen = -1
        for number, line in enumerate(self._lines(), start=1):
            if line.strip():
                seen += 1
                if seen == row:
                    return number
        return row + 1

    def _lines(self) -> Iterator[bytes]:
        if isinstance(self.source, (bytes, bytearray, memoryview)):
            yield from io.BytesIO(bytes(self.source))
        else:
            with open(self.source, "rb") as stream:
                yield from stream

    def _input(self, pa):
        if isinstance(self.source, (bytes, bytearray, memoryview)):
            return pa.BufferReader(self.source)
        return pa.input_stream(self.source)

    # -- reading ---------------------------------------------------------------

    def columns(self) -> List[str]:
        """The columns (or JSON fields) the trace has, in file order."""
        pa, pa_csv, pa_json = arrow_modules()
        if self.format == "csv":
            for line in self._lines():
                # utf-8-sig: spreadsheet programs start a CSV with a byte-order mark
                return next(csv.reader([line.decode("utf-8-sig", "replace")]), [])
            return []
        if self.format == "parquet":
            import pyarrow.parquet as pq

            return list(pq.ParquetFile(self._input(pa)).schema_arrow.names)
        names: Dict[str, None] = {}
        for count, line in enumerate(self._lines()):
            if count >= 1000:
                break
            try:
                row = json.loads(line) if line.strip() else {}
            except ValueError:
                break
            if isinstance(row, dict):
                names.update(dict.fromkeys(row))
        return list(names)

    def _check_columns(self):
        present = self.columns()
        wanted = [self.time_column] + self.signals
        missing = [c for c in wanted if c not in present]
        if not missing:
            # the file's column order decides among samples at one time point,
            # as when the whole table is fed at once
            self.signals.sort(key=present.index)
            self.stats.samples = {s: 0 for s in self.signals}
            return
        listing = ", ".join(present) if present else "none"
        kind = "fields" if self.format == "jsonl" else "columns"
        if self.time_column in missing:
            raise TraceError(
                f"{self.name} has no time column '{self.time_column}' "
                f"(its {kind}: {listing}); name the time column with --time")
        names = ", ".join(f"'{m}'" for m in missing)
        what = "signal" if len(missing) == 1 else "signals"
        raise TraceError(
            f"the formula reads the {what} {names}, but {self.name} has no "
            f"such {kind[:-1]} (its {kind}: {listing})")

    def __iter__(self) -> Iterator[Chunk]:
        self._check_columns()
        pa, pa_csv, pa_json = arrow_modules()
        wanted = [self.time_column] + self.signals
        if self.format == "parquet":
            batches = self._parquet_batches(pa, wanted)
        elif self.format == "csv":
            batches = self._csv_batches(pa, pa_csv, wanted)
        else:
            batches = self._json_batches(pa, pa_json, wanted)
        row = 0
        held: Optional[Chunk] = None
        for batch in batches:
            chunk = self._chunk_of(batch, row)
            row += len(chunk)
            self._validate(chunk)
            if not len(chunk):
                continue
            # Rows that share the chunk's last time point wait for the next
            # chunk, so that a time point's samples are merged in one call,
            # in the same order as when the whole trace is fed at once. They
            # go out with the next chunk's rows at that time point, as a
            # chunk of their own: joined to the whole next chunk they would
            # cost a copy of it.
            if held is not None:
                same = int(np.searchsorted(chunk.time, held.time[-1], side="right"))
                if same == len(chunk):
                    held = _concat(held, chunk)
                    continue
                yield _concat(held, _slice(chunk, 0, same)) if same else held
                chunk = _slice(chunk, same, len(chunk))
            cut = int(np.searchsorted(chunk.time, chunk.time[-1], side="left"))
            held = _slice(chunk, cut, len(chunk))
            if cut:
                yield _slice(chunk, 0, cut)
        if held is not None:
            yield held

    def _csv_batches(self, pa, pa_csv, wanted):
        types = {c: pa.float64() for c in wanted}

        def progress(end: int):
            self.bytes_read = end

        try:
            # Through the system allocator the parser's buffers and ours
            # come from one heap, which malloc keeps for reuse once blocks of
            # this size have been freed; with pyarrow's default pool most
            # blocks came in fresh pages (on 10^7 rows 3.5x the page faults
            # and 0.3 s more system time).
            yield from csv_batches(
                self.source, self.columns(), memory_pool=pa.system_memory_pool(),
                parse_options=pa_csv.ParseOptions(ignore_empty_lines=False),
                convert_options=pa_csv.ConvertOptions(
                    column_types=types, include_columns=wanted,
                    null_values=sorted(_CSV_NULLS), strings_can_be_null=True),
                progress=progress)
        except pa.ArrowInvalid as exc:
            raise self._locate_csv_error(exc) from None

    def _locate_csv_error(self, exc) -> TraceError:
        """pyarrow names no row for a bad cell; find the first one here."""
        lines = (line.decode("utf-8-sig", "replace") for line in self._lines())
        reader = csv.reader(lines)
        header = next(reader, [])
        index = {name: header.index(name) for name in [self.time_column] + self.signals
                 if name in header}
        for number, cells in enumerate(reader, start=2):
            if not cells:
                continue
            if len(cells) != len(header):
                return TraceError(
                    f"{self.name} line {number}: {len(cells)} cells, but the header "
                    f"has {len(header)} columns")
            for name, at in index.items():
                cell = cells[at]
                if cell in _CSV_NULLS:
                    continue
                try:
                    float(cell)
                except ValueError:
                    return TraceError(
                        f"{self.name} line {number}, column '{name}': "
                        f"'{cell}' is not a number")
        return TraceError(f"cannot read {self.name}: {exc}")

    def _json_batches(self, pa, pa_json, wanted):
        schema = pa.schema([(c, pa.float64()) for c in wanted])
        try:
            reader = pa_json.open_json(
                self._input(pa),
                read_options=pa_json.ReadOptions(block_size=CHUNK_BYTES),
                parse_options=pa_json.ParseOptions(
                    explicit_schema=schema, unexpected_field_behavior="ignore"))
            for batch in reader:
                self.bytes_read = min(self.size, self.bytes_read + CHUNK_BYTES)
                yield batch
        except pa.ArrowInvalid as exc:
            raise self._locate_json_error(exc) from None

    def _locate_json_error(self, exc) -> TraceError:
        for number, line in enumerate(self._lines(), start=1):
            if not line.strip():
                continue
            try:
                row = json.loads(line)
            except ValueError:
                return TraceError(f"{self.name} line {number}: not a JSON object")
            if not isinstance(row, dict):
                return TraceError(f"{self.name} line {number}: not a JSON object")
            for name in [self.time_column] + self.signals:
                cell = row.get(name)
                if cell is None:
                    continue
                if isinstance(cell, bool) or not isinstance(cell, (int, float)):
                    return TraceError(
                        f"{self.name} line {number}, column '{name}': "
                        f"{json.dumps(cell)} is not a number")
        return TraceError(f"cannot read {self.name}: {exc}")

    def _parquet_batches(self, pa, wanted):
        import pyarrow.parquet as pq

        try:
            parquet = pq.ParquetFile(self._input(pa))
        except pa.ArrowException as exc:
            raise TraceError(f"cannot read {self.name}: {exc}") from None
        schema = parquet.schema_arrow
        for name in wanted:
            kind = schema.field(name).type
            if not (pa.types.is_integer(kind) or pa.types.is_floating(kind)
                    or pa.types.is_null(kind) or pa.types.is_decimal(kind)):
                raise TraceError(
                    f"{self.name} column '{name}' holds {kind} values, not numbers")
        self.total_rows = parquet.metadata.num_rows
        done = 0
        for batch in parquet.iter_batches(batch_size=PARQUET_BATCH_ROWS, columns=wanted):
            done += batch.num_rows
            self.bytes_read = int(self.size * done / max(1, self.total_rows))
            yield batch

    def _chunk_of(self, batch, first_row: int) -> Chunk:
        import pyarrow as pa

        def column(name):
            array = batch.column(name)
            if not pa.types.is_float64(array.type):
                array = array.cast(pa.float64())
            return _float64_array(array)

        return Chunk(first_row, column(self.time_column),
                     {s: column(s) for s in self.signals})

    # -- checks ----------------------------------------------------------------

    def _validate(self, chunk: Chunk):
        time = chunk.time
        if not len(time):
            return
        # min is NaN when a time is: one pass finds both
        earliest = time.min()
        if np.isnan(earliest):
            no_time = np.isnan(time)
            # a row without any value (a blank line) is nothing; a value
            # without a time is an error
            has_value = np.zeros(len(time), dtype=bool)
            for values in chunk.values.values():
                has_value |= ~np.isnan(values)
            bad = np.flatnonzero(no_time & has_value)
            if len(bad):
                raise TraceError(
                    f"{self._where(chunk.first_row + int(bad[0]), self.time_column)}: "
                    "no time given")
            keep = ~no_time
            chunk.time = time = time[keep]
            chunk.values = {s: v[keep] for s, v in chunk.values.items()}
            rows = np.flatnonzero(keep) + chunk.first_row
            if not len(time):
                return
            earliest = time.min()
        else:
            rows = None

        def row_of(i):
            return int(rows[i]) if rows is not None else chunk.first_row + i

        # The common case costs a few passes without temporaries; where a
        # check fails, the slower search below names the row.
        if not (earliest >= 0 and time.max() < _TIME_LIMIT):
            bad = np.flatnonzero(~((time >= 0) & (time < _TIME_LIMIT)))
            i = int(bad[0])
            raise TraceError(
                f"{self._where(row_of(i), self.time_column)}: the time {_num(time[i])} "
                "is not a time in seconds (finite, zero or more)")
        if len(time) > 1:
            steps = self._scratch(len(time) - 1, np.float64)
            np.subtract(time[1:], time[:-1], out=steps)
            least_step = steps.min()
        else:
            least_step = math.inf
        if least_step < 0 or time[0] < self._last_time:
            previous = np.concatenate(([self._last_time], time[:-1]))
            bad = np.flatnonzero(time < previous)
            i = int(bad[0])
            before = row_of(i - 1) if i > 0 else self._last_time_row
            raise TraceError(
                f"{self._where(row_of(i), self.time_column)}: the time {_num(time[i])} "
                f"goes back from {_num(previous[i])} at {self._row_word()} "
                f"{self._row_number(before)}; the rows must be in time order")
        # Rows at distinct times hold no second sample of a signal.
        distinct = least_step > 0 and time[0] > self._last_time
        for signal, values in chunk.values.items():
            missing = np.isnan(values, out=self._scratch(len(values), np.bool_))
            count = len(values) - int(np.count_nonzero(missing))
            if not count:
                continue
            if not distinct:
                self._refuse_repeats(chunk, signal, np.flatnonzero(~missing), row_of)
            last = len(values) - 1  # the last present
            if missing[last]:
                last -= int(np.argmin(missing[::-1]))
            self._last_sample[signal] = (float(time[last]), row_of(last))
            self.stats.samples[signal] += count
        self._last_time = float(time[-1])
        self._last_time_row = row_of(len(time) - 1)
        self.stats.rows += len(time)
        if self.stats.start is None:
            self.stats.start = float(time[0])
        self.stats.end = float(time[-1])

    def _scratch(self, size: int, dtype) -> np.ndarray:
        """A buffer for the checks' temporaries, reused from chunk to chunk:
        fresh ones would cost their page faults every time."""
        kept = self._scratches.get(dtype)
        if kept is None or len(kept) < size:
            kept = self._scratches[dtype] = np.empty(size, dtype=dtype)
        return kept[:size]

    def _refuse_repeats(self, chunk: Chunk, signal: str, present: np.ndarray, row_of):
        times = chunk.time[present]
        last_time, last_row = self._last_sample.get(signal, (-math.inf, -1))
        repeat = np.flatnonzero(times == np.concatenate(([last_time], times[:-1])))
        if len(repeat):
            i = int(repeat[0])
            first = row_of(int(present[i - 1])) if i > 0 else last_row
            raise TraceError(
                f"{self._where(row_of(int(present[i])), signal)}: a second sample "
                f"of {signal} at the time {_num(times[i])} (the first is at "
                f"{self._row_word()} {self._row_number(first)})")

    def _row_word(self) -> str:
        return "row" if self.format == "parquet" else "line"

    def _row_number(self, row: int) -> int:
        return row + 1 if self.format == "parquet" else self._line_of_row(row)


def _after_first_line(data, size: int) -> int:
    """Where the second line starts: after a newline, a carriage return and
    newline, or a lone carriage return, whichever ends the first line; `size`
    when the first line has not ended (a carriage return at the very end may
    still be followed by its newline)."""
    newline, ret = data.find(b"\n"), data.find(b"\r")
    if ret >= 0 and (newline < 0 or ret < newline - 1) and ret + 1 < size:
        return ret + 1
    return size if newline < 0 else newline + 1


def _line_pieces(stream):
    """The data after the header line, in pieces of about CHUNK_BYTES that
    end at a line end (pyarrow's own rule without newlines_in_values), each
    with the file offset it ends at. Read, not mapped: a file cut short
    while it is read must not kill the process with SIGBUS. Lines ended by a
    lone carriage return make one piece."""
    head = b""
    while True:
        block = stream.read(CHUNK_BYTES)
        head += block
        start = _after_first_line(head, len(head))
        if start < len(head) or not block:
            break
    offset = start
    pending = [head[start:]] if start < len(head) else []
    while pending or block:
        block = stream.read(CHUNK_BYTES)
        if not block:
            if pending:
                piece = b"".join(pending)
                offset += len(piece)
                yield piece, offset
            return
        cut = block.rfind(b"\n") + 1
        if cut == 0:  # a line longer than a block goes on
            pending.append(block)
            continue
        piece = b"".join([*pending, memoryview(block)[:cut]])
        pending = [block[cut:]] if cut < len(block) else []
        offset += len(piece)
        yield piece, offset


def _parse_threads() -> int:
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return max(1, min(4, cores))


def csv_batches(source, names: Sequence[str], parse_options, convert_options,
                memory_pool=None, progress=None):
    """The record batches of a CSV file (a path, or the bytes of one) after
    its header line, in file order, with the columns `names`.

    pyarrow's streaming reader parses on one thread, and its whole-file
    reader holds the whole table; this reads the data in pieces that end at
    a line end and parses a few pieces at once on other threads, so that
    parsing keeps up with a monitor on another core while memory stays
    bounded. A parse error is raised where its piece comes, after every
    earlier batch. `progress(end)` is told the byte offset each batch ends at.
    Every column kept must have its type in `convert_options`: a piece
    infers none from the others."""
    import collections
    from concurrent.futures import ThreadPoolExecutor

    import pyarrow as pa
    import pyarrow.csv as pa_csv

    columns = list(names)

    def parse(piece: bytes):
        # the whole piece as one block: one batch, whatever its lines
        options = pa_csv.ReadOptions(column_names=columns, use_threads=False,
                                     block_size=len(piece) + 1)
        table = pa_csv.read_csv(pa.BufferReader(pa.py_buffer(piece)), read_options=options,
                                parse_options=parse_options, convert_options=convert_options,
                                memory_pool=memory_pool)
        return table.combine_chunks(memory_pool=memory_pool).to_batches()

    if isinstance(source, (bytes, bytearray, memoryview)):
        stream = io.BytesIO(source)
    else:
        stream = open(source, "rb")
    threads = _parse_threads()
    with stream, ThreadPoolExecutor(threads, thread_name_prefix="pelko-csv") as pool:
        pending: "collections.deque" = collections.deque()
        try:
            def oldest():
                future, done = pending.popleft()
                yield from future.result()
                if progress is not None:
                    progress(done)

            for piece, end in _line_pieces(stream):
                pending.append((pool.submit(parse, piece), end))
                if len(pending) > threads:
                    yield from oldest()
            while pending:
                yield from oldest()
        finally:
            for future, _ in pending:
                future.cancel()


def _float64_array(array) -> np.ndarray:
    """A float64 Arrow array as numpy, nulls as NaN. Reads the buffers
    directly: pyarrow's own to_numpy imports pandas, a second of start-up."""
    count, offset = len(array), array.offset
    validity, data = array.buffers()[:2]
    if data is None or array.null_count == count:
        return np.full(count, np.nan)
    values = np.frombuffer(data, dtype=np.float64, count=offset + count)[offset:]
    if array.null_count == 0:
        return values  # no copy: the batch's buffer stays alive through it
    values = values.copy()
    present = np.unpackbits(np.frombuffer(validity, dtype=np.uint8),
                            bitorder="little")[offset:offset + count]
    values[present == 0] = np.nan
    return values


def _num(value: float) -> str:
    return format_number(float(value))


def format_number(value: float) -> str:
    """A time or value for people: at most 9 significant digits, so that a
    sum such as 0.1 + 0.2 reads 0.3; 2.0 prints as 2."""
    value = float(value)
    if value.is_integer() and abs(value) < 1e16:
        return str(int(value))
    return f"{value:.9g}"


def _slice(chunk: Chunk, start: int, stop: int) -> Chunk:
    return Chunk(chunk.first_row + start, chunk.time[start:stop],
                 {s: v[start:stop] for s, v in chunk.values.items()})


def _concat(first: Chunk, second: Chunk) -> Chunk:
    return Chunk(first.first_row, np.concatenate((first.time, second.time)),
                 {s: np.concatenate((first.values[s], second.values[s]))
                  for s in first.values})


def prefetched(chunks, depth: int = 2):
    """Reads the next chunks on another thread while this one feeds the
    monitors: both release the interpreter lock, so on two cores reading
    and judging overlap. An error of the reader is raised here, in order."""
    import queue
    import threading

    ready: "queue.Queue" = queue.Queue(maxsize=depth)
    stop = threading.Event()
    done = object()

    def read():
        try:
            for chunk in chunks:
                while not stop.is_set():
                    try:
                        ready.put(chunk, timeout=0.1)
                        break
                    except queue.Full:
                        continue
                if stop.is_set():
                    return
            ready.put(done)
        except BaseException as error:  # handed to the feeding thread
            ready.put(error)

    reader = threading.Thread(target=read, name="pelko-reader", daemon=True)
    reader.start()
    try:
        while True:
            item = ready.get()
            if item is done:
                return
            if isinstance(item, BaseException):
                raise item
            yield item
    finally:
        stop.set()
