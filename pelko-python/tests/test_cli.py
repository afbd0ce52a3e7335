"""The `pelko` command, end to end through the installed console script."""

import json
import math
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import termios
import time
import xml.etree.ElementTree as ElementTree

import numpy as np
from hypothesis import given, settings
from hypothesis import strategies as st
import pytest

import pelko_python as pk

pa = pytest.importorskip("pyarrow")
import pyarrow.csv  # noqa: E402,F401
import pyarrow.parquet as pq  # noqa: E402

PELKO = shutil.which("pelko", path=os.path.dirname(sys.executable)) or shutil.which("pelko")
SEMANTICS = ["DelayedQuantitative", "DelayedQualitative", "EagerQualitative", "Rosi"]
RESPONSE = "(x > 0.5) -> F[0,0.5](y > 0.2)"


@pytest.fixture(scope="module")
def pelko():
    if PELKO is None:
        pytest.fail("the `pelko` console script is not installed: pip install '.[cli,plot]'")
    return PELKO


def run(pelko, *args, stdin=None, cwd=None):
    return subprocess.run([pelko, *args], input=stdin, capture_output=True, text=True,
                          cwd=cwd, timeout=120)


# ---------------------------------------------------------------------------
# Traces made by the tests


def write_csv(path, columns):
    names = list(columns)
    with open(path, "w") as stream:
        stream.write(",".join(names) + "\n")
        for row in zip(*columns.values()):
            stream.write(",".join("" if isinstance(v, float) and math.isnan(v) else repr(v)
                                  for v in row) + "\n")
    return str(path)


def write_jsonl(path, columns):
    with open(path, "w") as stream:
        for row in zip(*columns.values()):
            entry = {k: v for k, v in zip(columns, row)
                     if not (isinstance(v, float) and math.isnan(v))}
            stream.write(json.dumps(entry) + "\n")
    return str(path)


def write_parquet(path, columns):
    pq.write_table(pa.table({k: np.asarray(v, dtype=np.float64) for k, v in columns.items()}),
                   str(path))
    return str(path)


WRITERS = {"csv": write_csv, "jsonl": write_jsonl, "parquet": write_parquet}


def random_trace(seed, rows=300, gaps=True):
    """Two signals at different rates in wide form: y is missing in some rows."""
    rng = np.random.default_rng(seed)
    time = np.round(np.cumsum(rng.uniform(0.05, 0.3, rows)), 3)
    x = np.round(rng.random(rows), 3)
    y = np.round(rng.random(rows), 3)
    if gaps:
        y[rng.random(rows) < 0.4] = np.nan
    return {"time": time.tolist(), "x": x.tolist(), "y": y.tolist()}


def expected_requirement(result, formula, name=None):
    """What the JSON report should say, from the Python API's own result."""
    worst = result.worst
    violated = int(result._violated().sum())
    holds = int(result._holds().sum())
    return {
        "name": name,
        "formula": str(pk.parse_formula(formula)),
        "satisfied": result.satisfied,
        "judged": holds + violated,
        "holds": holds,
        "violated": violated,
        "violations": [list(v) for v in result.violations],
        "first_violation": result.first_violation,
        "worst": None if worst is None else {"time": worst[0], "robustness": worst[1]},
        "undecided_after": result.undecided_after,
    }


# ---------------------------------------------------------------------------
# check: results against the Python API


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "parquet"])
@pytest.mark.parametrize("semantics", SEMANTICS)
def test_check_json_matches_evaluate(pelko, tmp_path, fmt, semantics):
    trace = WRITERS[fmt](tmp_path / f"trace.{fmt}", random_trace(1))
    done = run(pelko, "check", RESPONSE, trace, "--json", "--semantics", semantics)
    report = json.loads(done.stdout)
    result = pk.evaluate(RESPONSE, trace, semantics=semantics)
    assert report["requirements"] == [expected_requirement(result, RESPONSE)]
    assert report["satisfied"] == result.satisfied
    assert done.returncode == (0 if result.satisfied else 1)
    assert report["trace"] == {"path": trace, "rows": 300, "samples": {"x": 300, "y": 300 - sum(
        math.isnan(v) for v in random_trace(1)["y"])}, "start": random_trace(1)["time"][0],
        "end": random_trace(1)["time"][-1]}
    assert (report["semantics"], report["synchronization"], report["algorithm"]) == (
        semantics, "ZeroOrderHold", "Incremental")
    assert done.stderr == ""


@pytest.mark.parametrize("synchronization, algorithm, formula, threshold", [
    ("Linear", "Naive", "G[0,1](x > 0.3 || y > 0.9)", None),
    ("None", "Incremental", "G[0,1](x > $th || y > 0.9)", 0.3),
])
def test_check_options_reach_the_monitor(pelko, tmp_path, synchronization, algorithm, formula,
                                         threshold):
    trace = write_csv(tmp_path / "t.csv", random_trace(2))
    variables = pk.Variables()
    extra = []
    if threshold is not None:
        variables.set("th", threshold)
        extra = ["--var", f"th={threshold}"]
    done = run(pelko, "check", formula, trace, "--json", "--synchronization", synchronization,
               "--algorithm", algorithm, *extra)
    result = pk.evaluate(formula, trace, synchronization=synchronization, algorithm=algorithm,
                         variables=variables)
    assert result.violations
    assert json.loads(done.stdout)["requirements"] == [expected_requirement(result, formula)]


def test_check_chunk_by_chunk_equals_whole_trace(tmp_path, monkeypatch, capsys):
    """Small chunks put chunk boundaries everywhere: between the samples of
    one time point, inside Rosi's open windows. The report must not change."""
    from pelko_python import _trace_reader, cli

    columns = random_trace(3, rows=400)
    # pairs of rows that share a time point, y first in one and x in the
    # other: the merge order at that time point must be the file's column
    # order however the chunks fall
    for row in range(20, 400, 7):
        columns["time"][row + 1] = columns["time"][row]
        columns["x"][row] = float("nan")
        columns["y"][row] = 0.9
        columns["y"][row + 1] = float("nan")
    # and a time point whose rows fill whole chunks: x, rows without samples, y
    for row in range(351, 390):
        columns["time"][row] = columns["time"][350]
        columns["x"][row] = columns["y"][row - 1] = float("nan")
    trace = write_csv(tmp_path / "t.csv", columns)
    table = pa.csv.read_csv(trace)  # judged whole, in one block of verdicts
    # the second formula's violation runs are long: they cross chunk borders
    for formula in (RESPONSE, "G[0,1](x > 0.2)"):
        for semantics in SEMANTICS:
            command = ["check", formula, trace, "--semantics", semantics]
            whole_text = cli.main(command), capsys.readouterr().out
            monkeypatch.setattr(_trace_reader, "CHUNK_BYTES", 97)
            assert (cli.main(command), capsys.readouterr().out) == whole_text
            code = cli.main(command + ["--json"])
            report = json.loads(capsys.readouterr().out)
            monkeypatch.undo()
            result = pk.evaluate(formula, table, semantics=semantics)
            assert report["requirements"] == [expected_requirement(result, formula)], semantics
            assert code == (0 if result.satisfied else 1)


@pytest.mark.parametrize("layout", ["LF", "CRLF", "CR", "BOM", "no last newline",
                                    "blank lines", "one row", "header only"])
@pytest.mark.parametrize("chunk", [15, 40])  # 15: a block ends between the header's CR and LF
def test_csv_ranges_parsed_apart_give_the_whole_file(tmp_path, monkeypatch, layout, chunk):
    """The CSV is parsed in pieces on several threads: with pieces of a few
    lines, the batches joined are pyarrow's whole-file table."""
    from pelko_python import _trace_reader

    lines = ["time,x,label,y"] + [f"{i * 0.25},{i % 7 / 3},r{i},{'' if i % 5 else i}"
                                  for i in range(300)]
    if layout == "blank lines":
        lines[40:40] = ["", ""]
        lines.append("")
    if layout == "one row":
        lines = lines[:2]
    if layout == "header only":
        lines = lines[:1]
    end = {"CRLF": "\r\n", "CR": "\r"}.get(layout, "\n")
    text = end.join(lines) + ("" if layout == "no last newline" else end)
    data = (b"\xef\xbb\xbf" if layout == "BOM" else b"") + text.encode()
    path = tmp_path / "t.csv"
    path.write_bytes(data)
    parse = pa.csv.ParseOptions(ignore_empty_lines=False)
    convert = pa.csv.ConvertOptions(include_columns=["time", "y", "x"],
                                    column_types={c: pa.float64() for c in ("time", "x", "y")})
    expected = pa.csv.read_csv(path, parse_options=parse, convert_options=convert)
    monkeypatch.setattr(_trace_reader, "CHUNK_BYTES", chunk)
    for source in (str(path), data):
        ends = []
        batches = list(_trace_reader.csv_batches(
            source, ["time", "x", "label", "y"], parse_options=parse, convert_options=convert,
            progress=ends.append))
        got = pa.Table.from_batches(batches, schema=expected.schema) if batches else None
        if expected.num_rows == 0:
            assert got is None or got.num_rows == 0
            continue
        assert got.equals(expected), layout
        if layout not in ("CR", "one row"):
            assert len(batches) > 5  # parsed apart indeed
        assert ends == sorted(ends) and ends[-1] == len(data)


def test_csv_ranges_raise_in_file_order_and_stop_cleanly(tmp_path, monkeypatch):
    """A bad cell far into the file is raised only after every batch before
    it; a reader abandoned midway leaves no parsing thread or open file
    behind."""
    import threading

    from pelko_python import _trace_reader

    lines = ["time,x"] + [f"{i},{i / 10}" for i in range(2000)]
    lines[1500] = "1499,oops"
    path = tmp_path / "t.csv"
    path.write_text("\n".join(lines) + "\n")
    monkeypatch.setattr(_trace_reader, "CHUNK_BYTES", 200)
    convert = pa.csv.ConvertOptions(column_types={"time": pa.float64(), "x": pa.float64()})
    rows = 0
    with pytest.raises(pa.ArrowInvalid):
        for batch in _trace_reader.csv_batches(str(path), ["time", "x"], pa.csv.ParseOptions(),
                                               convert):
            assert batch.column(0)[0].as_py() == rows  # in order, none skipped
            rows += batch.num_rows
    assert 1400 < rows < 1499
    before = threading.active_count()
    reader = _trace_reader.csv_batches(str(path), ["time", "x"], pa.csv.ParseOptions(), convert)
    next(reader)
    reader.close()
    assert threading.active_count() == before
    assert not [f for f in os.listdir("/proc/self/fd")
                if os.path.realpath(f"/proc/self/fd/{f}") == str(path)]
    path.unlink()


def test_check_summary_text(pelko, tmp_path):
    # x dips below 0.5 twelve times: twelve violation intervals of x > 0.5
    time = [i * 0.5 for i in range(60)]
    x = [0.0 if i % 5 == 2 else 1.0 for i in range(60)]
    trace = write_csv(tmp_path / "dips.csv", {"time": time, "x": x})
    done = run(pelko, "check", "G[0,0.5](x > 0.5)", trace)
    assert done.returncode == 1
    lines = done.stdout.splitlines()
    assert lines[0] == f"{trace}: 60 rows, 0 s to 29.5 s; samples: 60 of x"
    assert lines[1] == "FAIL  G[0, 0.5](x > 0.5)"
    assert lines[2] == "  judged      59 time points from 0 s to 29 s: 35 hold, 24 violated"
    assert lines[3] == "  violations  12 intervals"
    assert lines[4] == "              0.5 – 1 s"
    assert lines[13] == "              23 – 23.5 s"
    assert lines[14] == "              … and 2 more"
    assert lines[15] == "  worst       robustness -0.5 at 0.5 s"
    assert lines[16] == "  undecided   from 29.5 s on (the trace ends before the formula's " \
                        "window does)"
    assert len(lines) == 17


def test_check_passes_with_exit_status_zero(pelko, tmp_path):
    trace = write_csv(tmp_path / "ok.csv", {"time": [0.0, 1.0, 2.0], "x": [1.0, 2.0, 3.0]})
    done = run(pelko, "check", "x > 0.5", trace)
    assert done.returncode == 0
    assert done.stdout.splitlines()[1:] == [
        "PASS  x > 0.5",
        "  judged      3 time points from 0 s to 2 s: 3 hold, 0 violated",
        "  worst       robustness 0.5 at 0 s",
    ]


def test_check_of_a_trace_shorter_than_the_window_judges_nothing(pelko, tmp_path):
    trace = write_csv(tmp_path / "short.csv", {"time": [0.0, 1.0, 2.0], "x": [1.0, 2.0, 3.0]})
    done = run(pelko, "check", "G[0,5](x > 0.5)", trace)
    assert done.returncode == 0
    assert done.stdout.splitlines()[1:] == [
        "NONE  G[0, 5](x > 0.5)",
        "  judged      no time point: the trace is shorter than the formula looks ahead",
        "  undecided   from 0 s on (the trace ends before the formula's window does)",
    ]


def test_check_formula_file(pelko, tmp_path):
    trace = write_csv(tmp_path / "t.csv", random_trace(4))
    requirements = tmp_path / "reqs.txt"
    requirements.write_text("# response requirements\n\n"
                            "bounded: G[0,1](x > -1)\n"
                            f"response: {RESPONSE}\n")
    done = run(pelko, "check", "--formula-file", str(requirements), trace, "--json")
    report = json.loads(done.stdout)
    assert report["requirements"] == [
        expected_requirement(pk.evaluate("G[0,1](x > -1)", trace), "G[0,1](x > -1)", "bounded"),
        expected_requirement(pk.evaluate(RESPONSE, trace), RESPONSE, "response"),
    ]
    assert [r["satisfied"] for r in report["requirements"]] == [True, False]
    assert report["satisfied"] is False and done.returncode == 1
    text = run(pelko, "check", "--formula-file", str(requirements), trace).stdout
    assert "PASS  bounded: G[0, 1](x > -1)" in text.splitlines()
    assert "FAIL  response: (x > 0.5) → (F[0, 0.5](y > 0.2))" in text.splitlines()


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "parquet"])
def test_check_reads_standard_input(pelko, tmp_path, fmt):
    path = WRITERS[fmt](tmp_path / f"t.{fmt}", random_trace(5))
    data = open(path, "rb").read()
    done = subprocess.run([pelko, "check", RESPONSE, "-", "--json"], input=data,
                          capture_output=True, timeout=60)
    report = json.loads(done.stdout)
    assert report["trace"]["path"] == "standard input"
    assert report["requirements"] == [expected_requirement(pk.evaluate(RESPONSE, path),
                                                           RESPONSE)]


def test_python_dash_m_runs_the_same_command(tmp_path):
    trace = write_csv(tmp_path / "ok.csv", {"time": [0.0, 1.0], "x": [1.0, 0.0]})
    done = subprocess.run([sys.executable, "-m", "pelko_python", "check", "x > 0.5", trace,
                           "--json"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert json.loads(done.stdout)["requirements"][0]["violations"] == [[1.0, 1.0]]


# ---------------------------------------------------------------------------
# Errors: exit status 2 and a message that says what to do


def _files(tmp_path):
    write_csv(tmp_path / "t.csv", {"time": [0.0, 1.0, 2.0], "x": [1.0, 1.0, 1.0],
                                   "y": [0.0, 0.0, 0.0]})
    (tmp_path / "cell.csv").write_text("time,x\n0,1\n1,2\n2,abc\n")
    (tmp_path / "back.csv").write_text("time,x\n0,1\n2,2\n\n1,3\n")
    (tmp_path / "twice.csv").write_text("time,x,y\n0,1,1\n1,1,\n1,2,\n")
    (tmp_path / "notime.csv").write_text("time,x\n0,1\n,2\n")
    (tmp_path / "cell.jsonl").write_text('{"time": 0, "x": 1}\n\n{"time": 1, "x": "high"}\n')
    (tmp_path / "back.jsonl").write_text('{"time": 0, "x": 1}\n\n{"time": 3, "x": 1}\n'
                                         '{"time": 2.5, "x": 1}\n')
    pq.write_table(pa.table({"time": [0.0, 1.0], "x": ["a", "b"]}), str(tmp_path / "s.parquet"))
    pq.write_table(pa.table({"time": [0.0, 2.0, 1.0], "x": [1.0, 1.0, 1.0]}),
                   str(tmp_path / "back.parquet"))
    (tmp_path / "reqs.txt").write_text("ok: x > 1\nno colon here\n")
    (tmp_path / "badreq.txt").write_text("ok: x > 1\nbroken: G[0,1](x > 1\n")


ERRORS = [
    (["check", "G[0,1](x >> 1)", "t.csv"],
     "the formula does not parse: Expected identifier\n"
     "  G[0,1](x >> 1)\n"
     "            ^"),
    (["check", "G[0,1](température > 1) && 2x", "t.csv"],
     "the formula does not parse: Unexpected token: \"2\"\n"
     "  G[0,1](température > 1) && 2x\n"
     "                             ^"),
    (["check", "x > 1 && z > 2", "t.csv"],
     "the formula reads the signal 'z', but t.csv has no such column "
     "(its columns: time, x, y)"),
    (["check", "x > 1", "t.csv", "--time", "t"],
     "t.csv has no time column 't' (its columns: time, x, y); name the time column with "
     "--time"),
    (["check", "x > 1", "cell.csv"], "cell.csv line 4, column 'x': 'abc' is not a number"),
    (["check", "x > 1", "cell.jsonl"],
     "cell.jsonl line 3, column 'x': \"high\" is not a number"),
    (["check", "x > 1", "s.parquet"], "s.parquet column 'x' holds string values, not numbers"),
    (["check", "x > 1", "back.csv"],
     "back.csv line 5, column 'time': the time 1 goes back from 2 at line 3; the rows must "
     "be in time order"),
    (["check", "x > 1", "back.jsonl"],
     "back.jsonl line 4, column 'time': the time 2.5 goes back from 3 at line 3; the rows "
     "must be in time order"),
    (["check", "x > 1", "back.parquet"],
     "back.parquet row 3, column 'time': the time 1 goes back from 2 at row 2; the rows "
     "must be in time order"),
    (["check", "x > 1", "twice.csv"],
     "twice.csv line 4, column 'x': a second sample of x at the time 1 (the first is at "
     "line 3)"),
    (["check", "x > 1", "notime.csv"], "notime.csv line 3, column 'time': no time given"),
    (["check", "x > 1", "t.csv", "--semantics", "rosi"],
     "argument --semantics: unknown semantics 'rosi' (did you mean 'Rosi'?); valid values: "
     "DelayedQuantitative, DelayedQualitative, EagerQualitative, Rosi"),
    (["check", "x > 1", "t.csv", "--synchronization", "zoh"],
     "argument --synchronization: unknown synchronization 'zoh'; valid values: "
     "ZeroOrderHold, Linear, None"),
    (["watch", "x > 1", "--algorithm", "fast"],
     "argument --algorithm: unknown algorithm 'fast'; valid values: Incremental, Naive"),
    (["check", "x > 1", "t.csv", "--semantics", "Rosi", "--algorithm", "Naive"],
     "Naive algorithm does not support RoSI/Eaver evaluation"),
    (["check", "x > $th", "t.csv"], "the formula reads the variable $th: give --var th=VALUE"),
    (["check", "x > $th", "t.csv", "--var", "th"],
     "argument --var: 'th' is not NAME=VALUE (for example --var th=0.5)"),
    (["check", "x > 1", "t.csv", "--plot", "out.pdf"],
     "--plot out.pdf: unknown file type '.pdf'; valid types: .png, .svg, .html"),
    (["check", "x > 1", "missing.csv"], "cannot read missing.csv: No such file or directory"),
    (["check", "x > 1"], "expected FORMULA TRACE (or --formula-file FILE), found 1 operand"),
    (["check", "--formula-file", "reqs.txt", "t.csv"],
     "reqs.txt line 2: expected 'name: formula', found 'no colon here'"),
    (["check", "--formula-file", "badreq.txt", "t.csv"],
     "badreq.txt line 2 (broken): the formula does not parse: Expected ')', found None\n"
     "  G[0,1](x > 1\n"
     "              ^"),
]


@pytest.mark.parametrize("args, message", ERRORS, ids=[" ".join(a[1:3]) for a, _ in ERRORS])
def test_errors(pelko, tmp_path, args, message):
    _files(tmp_path)
    done = run(pelko, *args, cwd=tmp_path, stdin="")
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.endswith(f"pelko: error: {message}\n"), done.stderr


def test_missing_variable_in_a_formula_file_and_empty_signal(pelko, tmp_path):
    trace = write_csv(tmp_path / "t.csv", {"time": [0.0, 1.0], "x": [1.0, 2.0],
                                           "y": [float("nan")] * 2})
    done = run(pelko, "check", "x > 0 && y > 0", trace)
    assert (done.returncode, done.stderr) == (
        2, f"pelko: error: {trace} holds no sample of y: there is nothing to judge\n")


# ---------------------------------------------------------------------------
# watch


def _read_line(fd, deadline=10.0, buffer=None):
    """One line from fd (the partial rest is kept in buffer), or fail after
    the deadline: a verdict that does not come before more input is a fault."""
    buffer = buffer if buffer is not None else bytearray()
    end = time.monotonic() + deadline
    while b"\n" not in buffer:
        left = end - time.monotonic()
        ready, _, _ = select.select([fd], [], [], max(left, 0))
        if not ready:
            raise AssertionError(f"no line within {deadline} s; got {bytes(buffer)!r}")
        chunk = os.read(fd, 4096)
        if not chunk:
            raise AssertionError(f"end of output; got {bytes(buffer)!r}")
        buffer += chunk
    line, _, rest = bytes(buffer).partition(b"\n")
    buffer[:] = rest
    return line.decode().rstrip("\r")


def test_watch_through_a_pipe_prints_each_verdict_before_the_next_row(pelko):
    """Under EagerQualitative a violation is printed as soon as it is
    decided, while the input is still open."""
    process = subprocess.Popen(
        [pelko, "watch", "G[0,1](x > 0.5)", "--semantics", "EagerQualitative", "--json"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out = process.stdout.fileno()
        buffer = bytearray()
        process.stdin.write(b'{"time": 0, "x": 1}\n{"time": 1, "x": 0.2}\n')
        process.stdin.flush()
        assert json.loads(_read_line(out, buffer=buffer)) == {"time": 0.0, "holds": False}
        assert json.loads(_read_line(out, buffer=buffer)) == {"time": 1.0, "holds": False}
        process.stdin.write(b'{"time": 2, "x": 0.9}\n{"time": 3, "x": 0.8}\n'
                            b'{"time": 4, "x": 0.7}\n')
        process.stdin.flush()
        assert json.loads(_read_line(out, buffer=buffer)) == {"time": 2.0, "holds": True}
        assert json.loads(_read_line(out, buffer=buffer)) == {"time": 3.0, "holds": True}
        process.stdin.close()
        summary = json.loads(_read_line(out, buffer=buffer))
        assert process.wait(timeout=10) == 1
    finally:
        process.kill()
    requirement = summary["requirements"][0]
    assert (requirement["violations"], requirement["judged"], requirement["undecided_after"]) \
        == ([[0.0, 1.0]], 4, 4.0)


def test_watch_under_a_terminal_and_ctrl_c(pelko):
    """stdin and stdout on a pseudo-terminal, as when a person types the rows;
    Ctrl-C ends the watch with the summary."""
    master, slave = pty.openpty()
    attributes = termios.tcgetattr(slave)
    attributes[3] &= ~termios.ECHO  # the test reads the verdicts, not its own typing
    termios.tcsetattr(slave, termios.TCSANOW, attributes)

    def controlling_terminal():
        os.setsid()
        import fcntl
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        # as a shell starts a foreground program, even from a test run that
        # was started as a background job (which inherits Ctrl-C ignored)
        import signal
        signal.signal(signal.SIGINT, signal.SIG_DFL)

    process = subprocess.Popen([pelko, "watch", "x > 0.5"], stdin=slave, stdout=slave,
                               stderr=slave, preexec_fn=controlling_terminal)
    os.close(slave)
    try:
        buffer = bytearray()
        os.write(master, b"time,x\n0,1\n")
        assert _read_line(master, buffer=buffer) == "         0 s  ok        robustness 0.5"
        os.write(master, b"0.5,0.25\n")
        assert _read_line(master, buffer=buffer) == \
            "       0.5 s  VIOLATED  robustness -0.25"
        os.write(master, b"\x03")  # Ctrl-C
        lines = [_read_line(master, buffer=buffer) for _ in range(6)]
        assert process.wait(timeout=10) == 1
    finally:
        process.kill()
        os.close(master)
    assert lines == [
        "",
        "standard input: 2 rows, 0 s to 0.5 s; samples: 2 of x",
        "FAIL  x > 0.5",
        "  judged      2 time points from 0 s to 0.5 s: 1 hold, 1 violated",
        "  violations  1 interval",
        "              0.5 s",
    ]


LATE_CTRL_C = """
import os, signal, sys, threading, time
from pelko_python import cli
# The main thread blocks SIGINT, so the kernel hands it to another thread and
# the main thread's read is never interrupted: the case of a Ctrl-C that lands
# just before the read starts.
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
def ctrl_c():
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    time.sleep(0.5)
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=ctrl_c, daemon=True).start()
sys.exit(cli.main(sys.argv[1:]))
"""


@pytest.mark.parametrize("args, status, out, err", [
    (["watch", "x > 0.5"], 0,
     ["         0 s  ok        robustness 0.5", "",
      "standard input: 1 row, 0 s to 0 s; samples: 1 of x"], ""),
    (["check", "x > 0.5", "-"], 130, [], "pelko: interrupted\n"),
])
def test_a_ctrl_c_the_read_does_not_see_still_ends_the_command(args, status, out, err):
    process = subprocess.Popen([sys.executable, "-c", LATE_CTRL_C, *args],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        process.stdin.write("time,x\n0,1\n")
        process.stdin.flush()  # and the input stays open
        process.wait(timeout=20)
        got = (process.returncode, process.stdout.read().splitlines()[:len(out)],
               process.stderr.read())
    finally:
        process.kill()
        process.stdin.close()
    assert got == (status, out, err)


@pytest.mark.parametrize("semantics", SEMANTICS)
def test_watch_summary_equals_check(pelko, tmp_path, semantics):
    trace = write_csv(tmp_path / "t.csv", random_trace(6, rows=200))
    checked = json.loads(run(pelko, "check", RESPONSE, trace, "--json",
                             "--semantics", semantics).stdout)
    with open(trace) as stream:
        watched = run(pelko, "watch", RESPONSE, "--json", "--semantics", semantics,
                      stdin=stream.read())
    lines = [json.loads(line) for line in watched.stdout.splitlines()]
    assert lines[-1]["requirements"] == checked["requirements"]
    # every verdict line is what a monitor fed the same rows reports
    monitor = pk.Monitor(pk.parse_formula(RESPONSE), semantics)
    columns = random_trace(6, rows=200)
    expected = []
    for t, x, y in zip(columns["time"], columns["x"], columns["y"]):
        for signal, value in (("x", x), ("y", y)):
            if not math.isnan(value):
                expected.extend(monitor.update(signal, value, t).verdicts())
    if semantics == "Rosi":
        got = [(v["time"], (v["lower"] if v["lower"] is not None else -math.inf,
                            v["upper"] if v["upper"] is not None else math.inf))
               for v in lines[:-1]]
        # a line is printed when an interval changes; the last one of each time
        # point is the monitor's last report of it
        assert dict(got) == dict(expected)
    else:
        key = "robustness" if semantics == "DelayedQuantitative" else "holds"
        assert [(v["time"], v[key]) for v in lines[:-1]] == expected


def test_watch_formula_file_names_each_line(pelko, tmp_path):
    requirements = tmp_path / "reqs.txt"
    requirements.write_text("fast: x > 0.5\nslow: G[0,1](x > 0.2)\n")
    rows = [(0.0, 1.0), (0.5, 0.3), (1.0, 0.1), (1.5, 0.9)]
    data = "time,x\n" + "".join(f"{t},{x}\n" for t, x in rows)
    done = run(pelko, "watch", "--formula-file", str(requirements), "--json", stdin=data)
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    for name, formula in (("fast", "x > 0.5"), ("slow", "G[0,1](x > 0.2)")):
        monitor = pk.Monitor(pk.parse_formula(formula))
        expected = [v for t, x in rows for v in monitor.update("x", x, t).verdicts()]
        assert [(v["time"], v["robustness"]) for v in lines[:-1] if v["name"] == name] \
            == expected
    assert [r["name"] for r in lines[-1]["requirements"]] == ["fast", "slow"]
    assert done.returncode == 1


WATCH_ERRORS = [
    (b"time,x\n0,1\n1,oops\n", "standard input line 3, column 'x': 'oops' is not a number"),
    (b'{"time": 0, "x": 1}\n{"time": 2, "x": 1}\n{"time": 1, "x": 1}\n',
     "standard input line 3, column 'time': the time 1 goes back from 2 at line 2; the rows "
     "must be in time order"),
    (b"time,z\n0,1\n", "the formula reads 'x', but standard input has no such column (its "
     "columns: time, z)"),
    (b'{"time": 0, "z": 1}\n', "the formula reads 'x', but no row of standard input has such "
     "a field (fields seen: time, z)"),
]


@pytest.mark.parametrize("data, message", WATCH_ERRORS)
def test_watch_errors(pelko, data, message):
    done = subprocess.run([pelko, "watch", "x > 0.5"], input=data, capture_output=True,
                          timeout=60)
    assert done.returncode == 2
    assert done.stderr.decode().endswith(f"pelko: error: {message}\n")


# ---------------------------------------------------------------------------
# Standard error: quiet unless on a terminal


def test_no_progress_output_off_a_terminal(pelko, tmp_path):
    trace = write_csv(tmp_path / "t.csv", random_trace(7, rows=2000))
    done = run(pelko, "check", RESPONSE, trace)
    assert done.stderr == ""


def test_progress_bar_on_a_terminal(tmp_path, monkeypatch):
    """The bar is drawn on standard error once the run takes a while, and
    --quiet keeps standard error empty."""
    pytest.importorskip("tqdm")
    from pelko_python import _trace_reader, cli

    trace = write_csv(tmp_path / "t.csv", random_trace(8, rows=3000))
    monkeypatch.setattr(_trace_reader, "CHUNK_BYTES", 2000)

    class Terminal:
        def __init__(self):
            self.text = ""

        def write(self, text):
            self.text += text

        def flush(self):
            pass

        def isatty(self):
            return True

    for quiet, drawn in ((False, True), (True, False)):
        terminal = Terminal()
        monkeypatch.setattr(sys, "stderr", terminal)
        # tqdm's own clock decides when the bar appears; a delay of 0 shows it
        real_tqdm = __import__("tqdm").tqdm
        monkeypatch.setattr("tqdm.tqdm", lambda *a, **k: real_tqdm(*a, **{**k, "delay": 0}))
        cli.main(["check", RESPONSE, trace] + (["--quiet"] if quiet else []))
        assert ("rows" in terminal.text and "/s" in terminal.text) == drawn, terminal.text
        if not drawn:
            assert terminal.text == ""


# ---------------------------------------------------------------------------
# --plot


@pytest.mark.parametrize("suffix, semantics", [
    (".png", "DelayedQuantitative"), (".svg", "Rosi"), (".html", "EagerQualitative")])
def test_plot_files(pelko, tmp_path, suffix, semantics):
    pytest.importorskip("matplotlib")
    trace = write_csv(tmp_path / "t.csv", random_trace(9))
    picture = tmp_path / f"out{suffix}"
    done = run(pelko, "check", RESPONSE, trace, "--plot", str(picture),
               "--semantics", semantics)
    assert done.returncode == 1
    assert done.stdout.splitlines()[-1] == f"plot: {picture}"
    data = picture.read_bytes()
    if suffix == ".png":
        assert data.startswith(b"\x89PNG\r\n\x1a\n")
    elif suffix == ".svg":
        assert ElementTree.fromstring(data).tag == "{http://www.w3.org/2000/svg}svg"
    else:
        text = data.decode()
        assert text.startswith("<!DOCTYPE html>") and text.rstrip().endswith("</html>")
        svg = text[text.index("<svg"):text.index("</svg>") + len("</svg>")]
        assert ElementTree.fromstring(svg).tag == "{http://www.w3.org/2000/svg}svg"


def _shaded(ax):
    """The (start, end) of every rectangle in the panel's violation shading."""
    from pelko_python.plot import VIOLATION_GID

    found = [c for c in ax.collections if c.get_gid() == VIOLATION_GID]
    assert len(found) == 1
    spans = []
    for path in found[0].get_paths():
        xs = path.vertices[:, 0]
        spans.append((float(xs.min()), float(xs.max())))
    return sorted(spans)


def test_plot_figure_shows_the_violations_and_worst_point(tmp_path):
    pytest.importorskip("matplotlib")
    from pelko_python import plot

    columns = random_trace(10)
    trace = write_csv(tmp_path / "t.csv", columns)
    first = pk.evaluate(RESPONSE, trace)
    second = pk.evaluate("G[0,1](y < 0.97)", trace)
    assert first.violations and second.violations
    traces = {}
    for signal in ("x", "y"):
        values = np.array(columns[signal])
        times = np.array(columns["time"])[~np.isnan(values)]
        traces[signal] = (times, values[~np.isnan(values)])
    figure = plot.build_figure(traces, [("response", RESPONSE, first),
                                        ("ceiling", "G[0,1](y < 0.97)", second)])
    signal_x, signal_y, response, ceiling = figure.axes
    both = sorted(set(first.violations) | set(second.violations))
    assert _shaded(signal_x) == both and _shaded(signal_y) == both
    assert _shaded(response) == first.violations
    assert _shaded(ceiling) == second.violations
    # the signals drawn are the samples read; the worst point is marked where it is
    assert np.array_equal(signal_x.lines[0].get_xdata(), traces["x"][0])
    assert np.array_equal(signal_x.lines[0].get_ydata(), traces["x"][1])
    worst = [line for line in response.lines if line.get_gid() == plot.WORST_GID]
    assert [(line.get_xdata()[0], line.get_ydata()[0]) for line in worst] == [first.worst]
    assert response.get_xlabel() == "" and ceiling.get_xlabel() == "time (s)"
    # the threshold of each comparison is drawn on its signal's panel
    assert plot.thresholds(str(pk.parse_formula(RESPONSE))) == {"x": [0.5], "y": [0.2]}


def test_plot_without_matplotlib_says_how_to_install(pelko, tmp_path):
    trace = write_csv(tmp_path / "t.csv", random_trace(11))
    # a sitecustomize that hides matplotlib, as in an environment without it
    hide = tmp_path / "hide"
    hide.mkdir()
    (hide / "sitecustomize.py").write_text(
        "import sys\nclass Hide:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name.split('.')[0] == 'matplotlib':\n"
        "            raise ImportError('hidden')\n"
        "sys.meta_path.insert(0, Hide())\n")
    env = dict(os.environ, PYTHONPATH=str(hide))
    done = subprocess.run([PELKO, "check", RESPONSE, trace, "--plot",
                           str(tmp_path / "p.png")], capture_output=True, text=True, env=env,
                          timeout=60)
    assert (done.returncode, done.stderr) == (
        2, "pelko: error: --plot needs matplotlib: pip install 'pelko-python[plot]'\n")
    assert not (tmp_path / "p.png").exists()


# ---------------------------------------------------------------------------
# The verdict log that check and watch keep: each time point's last report


@given(st.lists(st.tuples(st.integers(0, 6), st.lists(st.integers(0, 12), max_size=8)),
                max_size=40))
@settings(max_examples=300, deadline=None)
def test_verdict_log_keeps_each_time_points_last_report(reports):
    from pelko_python._verdict_log import VerdictLog

    log, expected, start, counter = VerdictLog(), {}, 0, 0
    log.JOIN = 3  # join blocks often, as a long watch does
    for advance, offsets in reports:
        # like a monitor: every report starts at or after the previous one's start
        start += advance
        times = np.array(sorted({start + o for o in offsets}), dtype=np.float64)
        values = np.arange(counter, counter + len(times), dtype=np.float64)
        counter += len(times)
        log.add(times, values)
        expected.update(zip(times.tolist(), values.tolist()))
    times, values = log.arrays()
    assert times.tolist() == sorted(expected)
    assert (values.tolist() if values is not None else []) == [expected[t] for t in sorted(expected)]
