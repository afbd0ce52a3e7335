#!/usr/bin/env python3
"""The `pelko check` command on a large CSV, whole process, start to exit.

    python3 bench/cli_bench.py                 # 10^7 rows
    python3 bench/cli_bench.py --rows 1000000  # a quicker look

Writes a wide CSV (time, x, y; one row per 10 ms, x and y uniform in [0, 1))
into a temporary directory, then times in the same run, alternating, each
`--repeat` times:

- `pelko check 'G[0,100]((x > 0.5) -> F[0,10](y > 0.2))' FILE --json --quiet`
- `python -c` calling `pelko_python.evaluate(FORMULA, FILE)`,
- `python -c` reading the same file with pyarrow's CSV reader (the floor
  for any tool that reads the file with it),
- with `--baseline DIR`, `python -m pelko_python check` with the package
  in DIR (an earlier build, for before and after in one run),

and reports the median ns per row (wall and CPU) and peak RSS beside reelay's published whole-run
figure for its JSON Lines tool (155-597 ns per event). Run it with the
Python that has pelko-python[cli] installed (the `pelko` script beside it).
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

FORMULA = "G[0,100]((x > 0.5) -> F[0,10](y > 0.2))"
TARGET_NS = 150
REELAY_NS = (155, 597)


def write_trace(path: Path, rows: int) -> None:
    import numpy as np
    import pyarrow as pa
    import pyarrow.csv as pa_csv

    rng = np.random.default_rng(20240611)
    step = 1 << 20
    with pa_csv.CSVWriter(str(path), pa.schema([("time", pa.float64()), ("x", pa.float64()),
                                                ("y", pa.float64())])) as writer:
        for start in range(0, rows, step):
            n = min(step, rows - start)
            # times in whole milliseconds print short and exact
            time_ms = np.arange(start, start + n, dtype=np.int64) * 10
            writer.write_table(pa.table({
                "time": time_ms / 1000.0,
                "x": np.round(rng.random(n), 4),
                "y": np.round(rng.random(n), 4),
            }))


class Done:
    def __init__(self, returncode, stdout, stderr):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr


def _rows_of(path: Path) -> int:
    with open(path, "rb") as stream:
        return sum(block.count(b"\n") for block in iter(lambda: stream.read(1 << 20), b"")) - 1


def timed(command, **kwargs) -> tuple:
    """Wall seconds, CPU seconds (user + system, all threads), peak RSS in
    MB and the result, of this one process."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        began = time.perf_counter()
        process = subprocess.Popen(command, stdout=out, stderr=err, **kwargs)
        _, status, usage = os.wait4(process.pid, 0)
        elapsed = time.perf_counter() - began
        process.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        done = Done(process.returncode, out.read().decode(), err.read().decode())
    cpu = usage.ru_utime + usage.ru_stime
    return elapsed, cpu, usage.ru_maxrss / 1024, done


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--keep", metavar="DIR", help="write the CSV here and keep it")
    parser.add_argument("--baseline", metavar="DIR",
                        help="also time `python -m pelko_python check` with the package "
                             "found in DIR (an earlier build), in the same run")
    options = parser.parse_args()

    pelko = shutil.which("pelko", path=os.path.dirname(sys.executable)) or shutil.which("pelko")
    if pelko is None:
        print("no `pelko` script found: pip install '.[cli]' into this Python first",
              file=sys.stderr)
        return 2
    folder = Path(options.keep) if options.keep else Path(tempfile.mkdtemp(prefix="pelko-cli-"))
    folder.mkdir(parents=True, exist_ok=True)
    trace = folder / "trace.csv"
    try:
        if not (options.keep and trace.exists() and _rows_of(trace) == options.rows):
            began = time.perf_counter()
            write_trace(trace, options.rows)
            print(f"wrote {options.rows} rows ({trace.stat().st_size / 1e6:.0f} MB) in "
                  f"{time.perf_counter() - began:.1f} s", file=sys.stderr)
        runs = {
            "`pelko check` (whole process)":
                ([pelko, "check", FORMULA, str(trace), "--json", "--quiet"], None),
            "`python -c` evaluate(FORMULA, FILE) (whole process)":
                ([sys.executable, "-c", "import sys, pelko_python as p; "
                  "r = p.evaluate(sys.argv[1], sys.argv[2]); print(len(r))", FORMULA,
                  str(trace)], None),
            "`python -c` pyarrow read_csv (whole process)":
                ([sys.executable, "-c", "import sys, pyarrow.csv as c; "
                  "t = c.read_csv(sys.argv[1]); print(t.num_rows)", str(trace)], None),
        }
        if options.baseline:
            env = dict(os.environ, PYTHONPATH=options.baseline)
            runs["baseline `pelko check` (whole process)"] = (
                [sys.executable, "-m", "pelko_python", "check", FORMULA, str(trace), "--json",
                 "--quiet"], env)
        wall = {name: [] for name in runs}
        cpu = {name: [] for name in runs}
        rss = {name: [] for name in runs}
        summary = None
        for _ in range(options.repeat):
            for name, (command, env) in runs.items():
                elapsed, seconds, peak, done = timed(command, env=env)
                if done.returncode not in (0, 1) or not done.stdout.strip():
                    print(name, done.stderr, file=sys.stderr)
                    return 2
                if "check" in name:
                    judged = json.loads(done.stdout)["requirements"][0]
                    if summary is not None and judged != summary:
                        print(f"{name}: a different result", file=sys.stderr)
                        return 2
                    summary = judged
                wall[name].append(elapsed)
                cpu[name].append(seconds)
                rss[name].append(peak)
    finally:
        if not options.keep:
            shutil.rmtree(folder, ignore_errors=True)

    load = os.getloadavg()[0]
    n = options.rows
    print(f"## pelko check, {n} rows, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
          f"{platform.processor() or platform.machine()}, {os.cpu_count()} cores")
    print()
    print(f"formula: `{FORMULA}`; judged {summary['judged']} time points, "
          f"{len(summary['violations'])} violation intervals")
    print()
    print("| run (median of %d) | wall s | ns per row (wall) | CPU s | ns per row (CPU) | "
          "peak RSS MB |" % options.repeat)
    print("|---|---:|---:|---:|---:|---:|")
    median = statistics.median
    for name in runs:
        print(f"| {name} | {median(wall[name]):.2f} | {median(wall[name]) / n * 1e9:.0f} | "
              f"{median(cpu[name]):.2f} | {median(cpu[name]) / n * 1e9:.0f} | "
              f"{median(rss[name]):.0f} |")
    print(f"| reelay, published (JSON Lines tool) | | {REELAY_NS[0]}-{REELAY_NS[1]} | | | |")
    print()
    check, evaluate, read = list(runs)[:3]
    per_row = median(wall[check]) / n * 1e9
    print(f"load average at the end: {load:.1f} on {os.cpu_count()} cores (wall times "
          "stretch when it is above the core count)")
    print(f"pelko check / pyarrow read: {median(wall[check]) / median(wall[read]):.2f}x wall, "
          f"{median(cpu[check]) / median(cpu[read]):.2f}x CPU; target at most {TARGET_NS} "
          f"ns per row: {'met' if per_row <= TARGET_NS else 'not met'}")
    print(f"evaluate / pyarrow read: {median(wall[evaluate]) / median(wall[read]):.2f}x wall, "
          f"{median(cpu[evaluate]) / median(cpu[read]):.2f}x CPU; target at most 2x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
