"""The ``pelko`` command: check a recorded trace, watch a live stream.

    pelko check FORMULA TRACE [options]
    pelko watch FORMULA [options]

Exit status: 0 when every judged time point holds, 1 when some are violated,
2 on an error (bad arguments, a formula that does not parse, bad data)."""

from __future__ import annotations

import argparse
import csv
import json
import math
import os
import re
import select
import signal as signals_module
import sys
import textwrap
import time as clock
import unicodedata
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np

from . import _trace_reader
from ._trace import Evaluation, _Summary, _last_judged
from ._trace_reader import TraceError, TraceReader, format_number, prefetched
from ._verdict_log import VerdictLog
from .plot import PlotError
from .pelko_python import Formula, Monitor, Variables, __version__, parse_formula

SEMANTICS = ("DelayedQuantitative", "DelayedQualitative", "EagerQualitative", "Rosi")
SYNCHRONIZATIONS = ("ZeroOrderHold", "Linear", "None")
ALGORITHMS = ("Incremental", "Naive")
DELAYED = ("DelayedQuantitative", "DelayedQualitative")
PLOT_SUFFIXES = (".png", ".svg", ".html")
MAX_LISTED_VIOLATIONS = 10
CLI_HINT = "pip install 'pelko-python[cli]'"


class CliError(Exception):
    """An error the user can fix: printed without a traceback, exit status 2."""


# ---------------------------------------------------------------------------
# Arguments


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        raise CliError(message)


def _choice(option: str, valid: Sequence[str]):
    def check(text: str) -> str:
        if text in valid:
            return text
        listing = ", ".join(valid)
        near = [v for v in valid if v.lower() == text.lower()]
        hint = f" (did you mean '{near[0]}'?)" if near else ""
        raise argparse.ArgumentTypeError(
            f"unknown {option} '{text}'{hint}; valid values: {listing}")

    return check


def _variable(text: str) -> Tuple[str, float]:
    name, equals, value = text.partition("=")
    name = name.strip().lstrip("$")
    if not equals or not name:
        raise argparse.ArgumentTypeError(f"'{text}' is not NAME=VALUE (for example --var th=0.5)")
    try:
        return name, float(value)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"the value of {name} in '{text}' is not a number") from None


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="pelko",
        description="Check Signal Temporal Logic requirements on recorded or live signals.",
        epilog="Exit status: 0 every judged time point holds, 1 some are violated, 2 error.")
    parser.add_argument("--version", action="version", version=f"pelko {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    def common(sub):
        sub.add_argument("--semantics", type=_choice("semantics", SEMANTICS),
                         default="DelayedQuantitative",
                         help="how time points are judged: " + ", ".join(SEMANTICS)
                         + " (default: %(default)s)")
        sub.add_argument("--synchronization", type=_choice("synchronization", SYNCHRONIZATIONS),
                         default="ZeroOrderHold",
                         help="how signals sampled at different times are aligned: "
                         + ", ".join(SYNCHRONIZATIONS) + " (default: %(default)s)")
        sub.add_argument("--algorithm", type=_choice("algorithm", ALGORITHMS),
                         default="Incremental", help="Incremental or Naive (default: %(default)s)")
        sub.add_argument("--time", default="time", metavar="COLUMN",
                         help="the column with the time in seconds (default: %(default)s)")
        sub.add_argument("--var", action="append", type=_variable, default=[],
                         metavar="NAME=VALUE",
                         help="set a runtime variable the formula reads as $NAME (repeatable)")
        sub.add_argument("--formula-file", metavar="FILE",
                         help="requirements, one per line as 'name: formula'; each is judged "
                         "and reported")
        sub.add_argument("--format", choices=_trace_reader.FORMATS,
                         help="the input format (default: from the file name, or from the "
                         "content)")
        sub.add_argument("--json", action="store_true", help="print JSON instead of text")
        sub.add_argument("--quiet", action="store_true",
                         help="no progress bar and no notes on standard error")

    check = commands.add_parser(
        "check", help="judge a recorded trace (CSV, Parquet, JSON Lines)",
        usage="pelko check [options] FORMULA TRACE\n       "
              "pelko check [options] --formula-file FILE TRACE",
        description=textwrap.fill(
            "Judge a recorded trace in wide form (a time column in seconds, one column per "
            "signal; an empty cell means no sample). TRACE '-' reads standard input.", 78),
        epilog="example: pelko check '(speed > 30) -> F[0,2](brake > 0.2)' drive.csv "
        "--plot drive.png\nexit status: 0 every judged time point holds, 1 some are "
        "violated, 2 error",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    check.add_argument("operands", nargs="+", metavar="FORMULA TRACE", help=argparse.SUPPRESS)
    common(check)
    check.add_argument("--plot", metavar="FILE",
                       help="draw signals, robustness and violations to a .png, .svg or .html "
                       "file (needs matplotlib)")

    watch = commands.add_parser(
        "watch", help="judge JSON Lines or CSV rows from standard input as they arrive",
        usage="pelko watch [options] FORMULA\n       pelko watch [options] --formula-file FILE",
        description=textwrap.fill(
            "Read rows from standard input as they arrive (JSON Lines, or CSV with a header "
            "line) and print each verdict as soon as it is known. Ends at the end of input or "
            "on Ctrl-C with the summary of 'check'.", 78),
        epilog="example: tail -f drive.jsonl | pelko watch '(speed > 30) -> "
        "F[0,2](brake > 0.2)'",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    watch.add_argument("operands", nargs="*", metavar="FORMULA", help=argparse.SUPPRESS)
    common(watch)
    return parser


# ---------------------------------------------------------------------------
# Requirements


@dataclass
class Requirement:
    name: Optional[str]
    formula: Formula
    monitor: Monitor

    @property
    def text(self) -> str:
        return str(self.formula)


def _caret_line(text: str, byte_position: int) -> Tuple[str, str]:
    """The formula on one line, and a caret under the character at the byte
    position (the parser counts bytes of UTF-8)."""
    before = text.encode("utf-8")[:byte_position].decode("utf-8", "ignore")
    shown = "".join(" " if c.isspace() else c for c in text)

    def width(part):
        total = 0
        for c in part:
            if unicodedata.combining(c):
                continue
            total += 2 if unicodedata.east_asian_width(c) in "WF" else 1
        return total

    return shown, " " * width(before) + "^"


def parse_requirement(text: str, where: str = "") -> Formula:
    try:
        return parse_formula(text)
    except ValueError as error:
        found = re.match(r"Parse error at position (\d+): (.*)\Z", str(error), re.S)
        if not found:
            raise CliError(f"{where}{error}") from None
        shown, caret = _caret_line(text, int(found.group(1)))
        raise CliError(f"{where}the formula does not parse: {found.group(2)}\n"
                       f"  {shown}\n  {caret}") from None


def _read_formula_file(path: str) -> List[Tuple[str, Formula]]:
    try:
        with open(path, encoding="utf-8") as stream:
            lines = stream.read().splitlines()
    except OSError as error:
        raise CliError(f"cannot read the formula file {path}: {error.strerror}") from None
    except UnicodeDecodeError:
        raise CliError(f"the formula file {path} is not UTF-8 text") from None
    found: List[Tuple[str, Formula]] = []
    names = set()
    for number, line in enumerate(lines, start=1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        name, colon, text = line.partition(":")
        name = name.strip()
        if not colon or not name:
            raise CliError(f"{path} line {number}: expected 'name: formula', found '{line}'")
        if name in names:
            raise CliError(f"{path} line {number}: the name '{name}' is used twice")
        names.add(name)
        found.append((name, parse_requirement(text.strip(), f"{path} line {number} ({name}): ")))
    if not found:
        raise CliError(f"the formula file {path} holds no requirement")
    return found


def _build_requirements(args, operands: List[str], needs_trace: bool):
    count = 1 if needs_trace else 0
    if args.formula_file:
        if len(operands) != count:
            what = "the TRACE" if needs_trace else "no FORMULA"
            raise CliError(f"with --formula-file give {what} only, found: {' '.join(operands)}")
        formulas = _read_formula_file(args.formula_file)
    else:
        if len(operands) != count + 1:
            usage = "FORMULA TRACE" if needs_trace else "FORMULA"
            raise CliError(f"expected {usage} (or --formula-file FILE), found "
                           f"{len(operands)} operand{'s' if len(operands) != 1 else ''}")
        formulas = [(None, parse_requirement(operands[0]))]
    variables = Variables()
    for name, value in args.var:
        variables.set(name, value)
    requirements = []
    for name, formula in formulas:
        try:
            monitor = Monitor(formula, args.semantics, args.algorithm, args.synchronization,
                              variables)
        except ValueError as error:
            raise CliError(f"{error}") from None
        missing = sorted(set(re.findall(r"\$([^\s()]+)", str(formula)))
                         - {n for n, _ in args.var})
        if missing:
            listing = " ".join(f"--var {m}=VALUE" for m in missing)
            raise CliError(f"the formula reads the variable{'s' if len(missing) > 1 else ''} "
                           f"{', '.join('$' + m for m in missing)}: give {listing}")
        requirements.append(Requirement(name, formula, monitor))
    return requirements


def _signals_of(requirements: List[Requirement]) -> List[str]:
    seen: Dict[str, None] = {}
    for requirement in requirements:
        seen.update(dict.fromkeys(sorted(requirement.monitor.get_signal_identifiers())))
    return list(seen)


# ---------------------------------------------------------------------------
# Results


class _Tail:
    """Rows not yet known to be judged: enough to tell, at the end, the
    earliest sample time after the last judged time point."""

    def __init__(self):
        self.rows: List[Tuple[np.ndarray, List[np.ndarray]]] = []

    def add(self, times: np.ndarray, values: List[np.ndarray]):
        if len(times):
            self.rows.append((times, values))

    def prune(self, judged_up_to: Optional[float]):
        if judged_up_to is None:
            return
        # whole blocks are kept: a block ends past the judged time point
        # only near the end of what was read
        self.rows = [block for block in self.rows if block[0][-1] > judged_up_to]


class _Judge:
    """Feeds one requirement's monitor and collects what it reports."""

    def __init__(self, requirement: Requirement, semantics: str, time_column: str,
                 keep: bool = False):
        self.requirement = requirement
        self.semantics = semantics
        self.time_column = time_column
        self.signals = requirement.monitor.get_signal_identifiers()
        self.log = VerdictLog()
        self.tail = _Tail()
        # The delayed semantics report each time point once, in time order:
        # its verdict goes into the summary at once and is not kept, unless
        # the verdicts themselves are wanted (`keep`, for the plot).
        self.summary = (_Summary(semantics) if semantics in DELAYED and not keep else None)
        self.judged_up_to: Optional[float] = None

    def feed(self, chunk) -> None:
        # The chunk's columns as they are: the rows share their time column,
        # and NaN (no sample) is skipped where the samples are fed.
        order = [signal for signal in chunk.values if signal in self.signals]
        if not order or not len(chunk):
            return
        columns = [chunk.values[signal] for signal in order]
        try:
            times, values = self.requirement.monitor._evaluate_rows(
                order, [(chunk.time, columns)], self.time_column)
        except ValueError as error:
            raise CliError(f"{error}") from None
        self.tail.add(chunk.time, columns)
        if self.summary is not None:
            self.summary.add(times, values)
            if len(times):
                self.judged_up_to = float(times[-1])
        else:
            self.log.add(times, values)
            last_t, last_v = self.log.latest(4096)
            if len(last_t):
                self.judged_up_to = _last_judged(self.semantics, last_t, last_v)
        self.tail.prune(self.judged_up_to)

    def result(self):
        """An Evaluation, or under the delayed semantics without `keep` its
        summaries alone."""
        if self.summary is None:
            return Evaluation._of_blocks(self.semantics, self.log.blocks(), rows=self.tail.rows)
        self.summary.finish(self.tail.rows, self.judged_up_to)
        return self.summary


def _finite(value: float) -> Optional[float]:
    return value if math.isfinite(value) else None


def requirement_json(requirement: Requirement, result: Evaluation) -> dict:
    violations = result.violations
    worst = result.worst
    holds, violated = result._counts()
    return {
        "name": requirement.name,
        "formula": requirement.text,
        "satisfied": result.satisfied,
        "judged": holds + violated,
        "holds": holds,
        "violated": violated,
        "violations": [[s, e] for s, e in violations],
        "first_violation": result.first_violation,
        "worst": None if worst is None else {"time": worst[0], "robustness": _finite(worst[1])},
        "undecided_after": result.undecided_after,
    }


def _seconds(value: float) -> str:
    return f"{format_number(value)} s"


def _robustness(value: float) -> str:
    return f"{float(value):.6g}"


def requirement_text(requirement: Requirement, result: Evaluation, reported: dict) -> str:
    status = ("FAIL" if not reported["satisfied"] else "PASS" if reported["judged"]
              else "NONE")
    title = f"{requirement.name}: " if requirement.name else ""
    lines = [f"{status}  {title}{requirement.text}"]
    judged = reported["judged"]
    if judged:
        first, last = result._decided_span()
        span = f"from {_seconds(first)} to {_seconds(last)}"
        lines.append(f"  judged      {judged} time point{'s' if judged != 1 else ''} {span}: "
                     f"{reported['holds']} hold, {reported['violated']} violated")
    else:
        lines.append("  judged      no time point: the trace is shorter than the formula "
                     "looks ahead")
    violations = result.violations
    if violations:
        count = len(violations)
        lines.append(f"  violations  {count} interval{'s' if count != 1 else ''}")
        for start, end in violations[:MAX_LISTED_VIOLATIONS]:
            text = _seconds(start) if start == end else f"{format_number(start)} – {_seconds(end)}"
            lines.append(f"              {text}")
        if count > MAX_LISTED_VIOLATIONS:
            lines.append(f"              … and {count - MAX_LISTED_VIOLATIONS} more")
    worst = result.worst
    if worst is not None:
        lines.append(f"  worst       robustness {_robustness(worst[1])} at {_seconds(worst[0])}")
    if result.undecided_after is not None:
        lines.append(f"  undecided   from {_seconds(result.undecided_after)} on (the trace ends "
                     "before the formula's window does)")
    return "\n".join(lines)


def trace_json(name: str, stats) -> dict:
    return {"path": name, "rows": stats.rows, "samples": dict(stats.samples),
            "start": stats.start, "end": stats.end}


def trace_text(name: str, stats) -> str:
    samples = ", ".join(f"{count} of {signal}" for signal, count in stats.samples.items())
    rows = f"{stats.rows} row{'s' if stats.rows != 1 else ''}"
    span = (f"{_seconds(stats.start)} to {_seconds(stats.end)}"
            if stats.start is not None else "no time")
    return f"{name}: {rows}, {span}; samples: {samples}"


def _report(args, trace_name, stats, judged) -> Tuple[dict, str]:
    entries = [requirement_json(j.requirement, result) for j, result in judged]
    summary = {
        "trace": trace_json(trace_name, stats),
        "semantics": args.semantics,
        "synchronization": args.synchronization,
        "algorithm": args.algorithm,
        "satisfied": all(e["satisfied"] for e in entries),
        "requirements": entries,
    }
    text = [trace_text(trace_name, stats)]
    for (j, result), entry in zip(judged, entries):
        text.append(requirement_text(j.requirement, result, entry))
    return summary, "\n".join(text)


def _json_dump(value) -> str:
    # JSON has no infinity: an unbounded robustness is written as null
    return json.dumps(_json_safe(value), ensure_ascii=False)


def _json_safe(value):
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: _json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_safe(v) for v in value]
    return value


# ---------------------------------------------------------------------------
# check


class _Progress:
    """A progress bar on standard error, shown only once a run takes more
    than about a second, and only on a terminal."""

    def __init__(self, reader: TraceReader, enabled: bool):
        self.reader = reader
        self.bar = None
        self.started = clock.monotonic()
        self.rows = 0
        self.enabled = enabled
        self.hinted = False
        if not enabled:
            return
        try:
            from tqdm import tqdm
        except ImportError:
            self.tqdm = None
            return
        self.tqdm = tqdm
        # made now, so that its delay counts from the start of the run
        self.bar = tqdm(total=None, unit=" rows", unit_scale=True, delay=1.0,
                        file=sys.stderr, dynamic_ncols=True, leave=False,
                        desc=reader.name, mininterval=0.25)

    def update(self, rows: int):
        self.rows += rows
        if not self.enabled:
            return
        if self.tqdm is None:
            if not self.hinted and clock.monotonic() - self.started > 1.0:
                self.hinted = True
                print(f"pelko: note: for a progress bar install tqdm: {CLI_HINT}",
                      file=sys.stderr, flush=True)
            return
        total = self._estimate()
        if total is not None:
            self.bar.total = max(total, self.rows)
        self.bar.update(rows)

    def _estimate(self) -> Optional[int]:
        if self.reader.total_rows is not None:
            return self.reader.total_rows
        if self.reader.bytes_read and self.reader.size:
            return int(self.rows * self.reader.size / self.reader.bytes_read)
        return None

    def close(self):
        if self.bar is not None:
            self.bar.close()


def _plot_suffix(path: str) -> str:
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in PLOT_SUFFIXES:
        raise CliError(f"--plot {path}: unknown file type '{suffix or path}'; valid types: "
                       + ", ".join(PLOT_SUFFIXES))
    return suffix


def run_check(args) -> int:
    requirements = _build_requirements(args, list(args.operands), needs_trace=True)
    if args.plot:
        _plot_suffix(args.plot)
        from . import plot  # fails early, before the trace is read, when matplotlib is missing

        plot.require_matplotlib()
    trace = args.operands[-1]
    if trace == "-":
        source, name = b"".join(_chunks_as_they_come(sys.stdin.buffer)), "standard input"
    else:
        source, name = trace, trace
    signals = _signals_of(requirements)
    reader = TraceReader(source, name, args.format, args.time, signals)
    judges = [_Judge(r, args.semantics, args.time, keep=bool(args.plot)) for r in requirements]
    progress = _Progress(reader, enabled=not args.quiet and sys.stderr.isatty())
    kept: List = []
    try:
        for chunk in prefetched(reader):
            for judge in judges:
                judge.feed(chunk)
            if args.plot:
                kept.append(chunk)
            progress.update(len(chunk))
    finally:
        progress.close()
    empty = [s for s, count in reader.stats.samples.items() if count == 0]
    if empty:
        raise CliError(f"{name} holds no sample of {', '.join(empty)}: there is nothing to "
                       "judge")
    judged = [(j, j.result()) for j in judges]
    summary, text = _report(args, name, reader.stats, judged)
    if args.json:
        print(_json_dump(summary))
    else:
        print(text)
    if args.plot:
        from . import plot

        time = np.concatenate([c.time for c in kept]) if kept else np.empty(0)
        columns = {s: np.concatenate([c.values[s] for c in kept]) if kept else np.empty(0)
                   for s in reader.signals}
        traces = {}
        for s, values in columns.items():
            present = ~np.isnan(values)
            traces[s] = (time[present], values[present])
        figure = plot.build_figure(traces, [(j.requirement.name, j.requirement.text, r)
                                            for j, r in judged], title=name)
        plot.save_figure(figure, args.plot)
        if not args.quiet and not args.json:
            print(f"plot: {args.plot}")
    return 0 if summary["satisfied"] else 1


# ---------------------------------------------------------------------------
# watch


def _chunks_as_they_come(stream):
    """The bytes of a binary stream, each chunk as soon as it has arrived.

    Python runs a signal's handler only once a blocked read returns, so a
    Ctrl-C that lands just before the read would wait for more input. The
    handler's wake-up byte on a pipe, watched beside the input, ends the
    wait at once."""
    try:
        fd = stream.fileno()
        os.fstat(fd)
        usable = os.name == "posix"
    except (AttributeError, OSError, ValueError):
        usable = False
    wake = os.pipe() if usable else None
    previous = None
    if wake is not None:
        for end in wake:
            os.set_blocking(end, False)
        try:
            previous = signals_module.set_wakeup_fd(wake[1], warn_on_full_buffer=False)
        except ValueError:  # not the main thread, where no handler runs anyway
            for end in wake:
                os.close(end)
            wake = None
    if wake is None:
        yield from iter(lambda: stream.read1(1 << 16), b"")
        return
    try:
        while True:
            ready, _, _ = select.select([fd, wake[0]], [], [])
            if wake[0] in ready:
                try:
                    while os.read(wake[0], 512):
                        pass
                except BlockingIOError:
                    pass
                # the handler runs before the loop's next turn
                continue
            try:
                chunk = os.read(fd, 1 << 16)
            except BlockingIOError:  # an input set non-blocking by its writer
                continue
            if not chunk:
                return
            yield chunk
    finally:
        signals_module.set_wakeup_fd(previous)
        for end in wake:
            os.close(end)


def _lines_as_they_come(stream):
    """The lines of a binary stream, each as soon as it has arrived (the
    last one without its newline when the input ends without one)."""
    parts: List[bytes] = []
    for chunk in _chunks_as_they_come(stream):
        parts.append(chunk)
        if b"\n" not in chunk:
            continue
        *lines, rest = b"".join(parts).split(b"\n")
        parts = [rest] if rest else []
        for line in lines:
            yield line + b"\n"
    if parts:
        yield b"".join(parts)


class _RowSource:
    """Rows from a text stream, line by line as they arrive: JSON Lines, or
    CSV with a header line. Yields (line number, time, {signal: value})."""

    def __init__(self, stream, fmt: Optional[str], time_column: str, signals: List[str]):
        self.stream = stream
        self.format = fmt
        self.time_column = time_column
        self.signals = signals
        self.seen_fields: Dict[str, None] = {}
        self.header: Optional[List[str]] = None

    def __iter__(self):
        number = 0
        for raw in _lines_as_they_come(self.stream):
            number += 1
            line = raw.decode("utf-8-sig" if number == 1 else "utf-8", "replace").rstrip("\r\n")
            if not line.strip():
                continue
            if self.format is None:
                self.format = "jsonl" if line.lstrip().startswith("{") else "csv"
            if self.format == "parquet":
                raise CliError("watch reads JSON Lines or CSV, not Parquet")
            if self.format == "csv" and self.header is None:
                self.header = next(csv.reader([line]))
                self._check_header()
                continue
            yield number, *self._row(number, line)

    def _check_header(self):
        self.signals.sort(key=lambda s: self.header.index(s) if s in self.header else -1)
        missing = [c for c in [self.time_column] + self.signals if c not in self.header]
        if missing:
            listing = ", ".join(self.header)
            if self.time_column in missing:
                raise CliError(f"standard input has no time column '{self.time_column}' "
                               f"(its columns: {listing}); name the time column with --time")
            raise CliError(f"the formula reads {', '.join(repr(m) for m in missing)}, but "
                           f"standard input has no such column (its columns: {listing})")

    def _row(self, number: int, line: str):
        where = f"standard input line {number}"
        if self.format == "csv":
            cells = next(csv.reader([line]))
            if len(cells) != len(self.header):
                raise CliError(f"{where}: {len(cells)} cells, but the header has "
                               f"{len(self.header)} columns")
            row = dict(zip(self.header, cells))

            def number_of(name):
                cell = row[name].strip()
                if cell in _trace_reader._CSV_NULLS:
                    return None
                try:
                    return float(cell)
                except ValueError:
                    raise CliError(f"{where}, column '{name}': '{row[name]}' is not a number"
                                   ) from None
        else:
            try:
                row = json.loads(line)
            except ValueError as error:
                raise CliError(f"{where}: not JSON ({error.msg})") from None
            if not isinstance(row, dict):
                raise CliError(f"{where}: not a JSON object")
            self.seen_fields.update(dict.fromkeys(row))

            def number_of(name):
                cell = row.get(name)
                if cell is None:
                    return None
                if isinstance(cell, bool) or not isinstance(cell, (int, float)):
                    raise CliError(f"{where}, column '{name}': {json.dumps(cell)} is not a "
                                   "number")
                return float(cell)

        time = number_of(self.time_column)
        # the row's own column order decides among samples at one time point
        order = self.header if self.format == "csv" else list(row)
        values = {s: v for s in order if s in self.signals
                  and (v := number_of(s)) is not None and not math.isnan(v)}
        if time is None or math.isnan(time):
            if values:
                raise CliError(f"{where}, column '{self.time_column}': no time given")
            return None, {}
        return time, values


class _Stream:
    """One requirement under watch: its monitor, what it printed, its tally."""

    def __init__(self, requirement: Requirement, semantics: str):
        self.requirement = requirement
        self.semantics = semantics
        self.signals = requirement.monitor.get_signal_identifiers()
        self.log = VerdictLog()
        self.pending: List[float] = []  # sample times not known to be judged
        self.printed: Dict[float, object] = {}

    def feed(self, time: float, values: Dict[str, float]) -> List[Tuple[float, object]]:
        new = []
        fed = False
        for signal in values:
            if signal not in self.signals:
                continue
            fed = True
            try:
                output = self.requirement.monitor.update(signal, values[signal], time)
            except ValueError as error:
                raise CliError(f"{error}") from None
            times, found = output.verdict_arrays()
            self.log.add(times, found)
            for t, v in zip(times.tolist(), found.tolist()):
                value = tuple(v) if isinstance(v, list) else v
                if self.printed.get(t) != value:
                    self.printed[t] = value
                    new.append((t, value))
        if fed:
            self.pending.append(time)
            if len(self.pending) >= 4096:
                last_t, last_v = self.log.latest(4096)
                judged = _last_judged(self.semantics, last_t, last_v)
                if judged is not None:
                    self.pending = [t for t in self.pending if t > judged]
            # Rosi revisits open time points only: forget the ones now closed
            if self.semantics == "Rosi" and len(self.printed) > 4096:
                closed = [t for t, v in self.printed.items() if v[0] == v[1]]
                for t in closed:
                    del self.printed[t]
            elif self.semantics != "Rosi":
                self.printed.clear()
        return new

    def result(self) -> Evaluation:
        pending = np.array(self.pending, dtype=np.float64)
        return Evaluation._of_blocks(self.semantics, self.log.blocks(), [pending])


def _verdict_line(stream: _Stream, t: float, value, as_json: bool, named: bool) -> str:
    semantics = stream.semantics
    if semantics == "Rosi":
        lower, upper = value
        holds = True if lower >= 0 else False if upper < 0 else None
    elif isinstance(value, bool):
        holds = value
    else:
        holds = value >= 0
    if as_json:
        entry = {"time": t}
        if named:
            entry["name"] = stream.requirement.name
        if semantics == "Rosi":
            entry["lower"], entry["upper"] = value
        elif not isinstance(value, bool):
            entry["robustness"] = value
        entry["holds"] = holds
        return _json_dump(entry)
    word = {True: "ok", False: "VIOLATED", None: "open"}[holds]
    text = f"{_seconds(t):>12}  {word:<8}"
    if semantics == "Rosi":
        text += f"  robustness in [{_robustness(value[0])}, {_robustness(value[1])}]"
    elif not isinstance(value, bool):
        text += f"  robustness {_robustness(value)}"
    if named:
        text = f"{stream.requirement.name}: {text}"
    return text.rstrip()


def run_watch(args) -> int:
    requirements = _build_requirements(args, list(args.operands), needs_trace=False)
    signals = _signals_of(requirements)
    streams = [_Stream(r, args.semantics) for r in requirements]
    named = args.formula_file is not None
    source = _RowSource(sys.stdin.buffer, args.format, args.time, signals)
    samples = {s: 0 for s in signals}
    rows = 0
    start = end = None
    last_time, last_line = -math.inf, 0
    last_sample: Dict[str, Tuple[float, int]] = {}
    out = sys.stdout
    try:
        for number, time, values in source:
            if time is None:
                continue
            where = f"standard input line {number}, column '{args.time}'"
            if not math.isfinite(time) or time < 0:
                raise CliError(f"{where}: the time {format_number(time)} is not a time in "
                               "seconds (finite, zero or more)")
            if time < last_time:
                raise CliError(f"{where}: the time {format_number(time)} goes back from "
                               f"{format_number(last_time)} at line {last_line}; the rows must "
                               "be in time order")
            for s in values:
                if last_sample.get(s, (None,))[0] == time:
                    raise CliError(f"standard input line {number}, column '{s}': a second "
                                   f"sample of {s} at the time {format_number(time)} (the "
                                   f"first is at line {last_sample[s][1]})")
                last_sample[s] = (time, number)
                samples[s] += 1
            last_time, last_line = time, number
            rows += 1
            start = time if start is None else start
            end = time
            for stream in streams:
                for t, value in stream.feed(time, values):
                    print(_verdict_line(stream, t, value, args.json, named), file=out,
                          flush=True)
    except KeyboardInterrupt:
        pass  # Ctrl-C ends the watch like the end of input does
    if source.format == "jsonl":
        unseen = [s for s in signals if samples[s] == 0 and s not in source.seen_fields]
        if unseen and rows:
            raise CliError(f"the formula reads {', '.join(repr(s) for s in unseen)}, but no "
                           "row of standard input has such a field (fields seen: "
                           f"{', '.join(source.seen_fields)})")
    # the summary must not be cut short by a second Ctrl-C
    previous = signals_module.signal(signals_module.SIGINT, signals_module.SIG_IGN)
    try:
        order = source.header if source.format == "csv" else list(source.seen_fields)
        shown = sorted(signals, key=lambda s: order.index(s) if s in order else len(order))
        stats = _trace_reader.TraceStats(rows, {s: samples[s] for s in shown}, start, end)
        judged = [(s, s.result()) for s in streams]
        summary, text = _report(args, "standard input", stats, judged)
        if args.json:
            print(_json_dump(summary), file=out, flush=True)
        else:
            print(("\n" if rows else "") + text, file=out, flush=True)
    finally:
        signals_module.signal(signals_module.SIGINT, previous)
    return 0 if summary["satisfied"] else 1


# ---------------------------------------------------------------------------


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
        if args.command == "check":
            return run_check(args)
        return run_watch(args)
    except CliError as error:
        print(f"pelko: error: {error}", file=sys.stderr)
        return 2
    except (TraceError, PlotError) as error:
        print(f"pelko: error: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("pelko: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # the reader of our output went away (pelko ... | head): not an error
        # of ours; keep Python from complaining at exit
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1


def entry_point() -> None:
    sys.exit(main())
