#!/usr/bin/env python3
"""The `pelko check` command on a large CSV, whole process, start to exit.

    python3 bench/cli_bench.py                 # 10^7 rows
    python3 bench/cli_bench.py --rows 1000000  # a quicker look

Writes a wide CSV (time, x, y; one row per 10 ms, x and y uniform in [0, 1))
into a temporary directory, then times in the same run, alternating, each
`--repeat` times:

- `pelko check 'G[0,100]((x > 0.5) -> F[0,10](y > 0.2))' FILE --json --quiet`
- `python -c` reading the same file with pyarrow's CSV reader (the floor
  for any tool that reads the file with it),

and reports the median ns per row beside reelay's published whole-run
figure for its JSON Lines tool (155-597 ns per event). Run it with the
Python that has pelko-python[cli] installed (the `pelko` script beside it).
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import resource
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


def timed(command, **kwargs) -> tuple:
    """Wall seconds, CPU seconds (user + system, all threads) and the result."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    began = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    elapsed = time.perf_counter() - began
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return elapsed, cpu, done


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--keep", metavar="DIR", help="write the CSV here and keep it")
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
        began = time.perf_counter()
        write_trace(trace, options.rows)
        print(f"wrote {options.rows} rows ({trace.stat().st_size / 1e6:.0f} MB) in "
              f"{time.perf_counter() - began:.1f} s", file=sys.stderr)
        check = [pelko, "check", FORMULA, str(trace), "--json", "--quiet"]
        read = [sys.executable, "-c",
                "import sys, pyarrow.csv as c; t = c.read_csv(sys.argv[1]); print(t.num_rows)",
                str(trace)]
        runs = {"check": [], "read": []}
        cpu = {"check": [], "read": []}
        summary = None
        for _ in range(options.repeat):
            elapsed, seconds, done = timed(check)
            if done.returncode not in (0, 1):
                print(done.stderr, file=sys.stderr)
                return 2
            summary = json.loads(done.stdout)
            runs["check"].append(elapsed)
            cpu["check"].append(seconds)
            elapsed, seconds, done = timed(read)
            if done.returncode != 0 or int(done.stdout) != options.rows:
                print(done.stderr, file=sys.stderr)
                return 2
            runs["read"].append(elapsed)
            cpu["read"].append(seconds)
    finally:
        if not options.keep:
            shutil.rmtree(folder, ignore_errors=True)

    check_s = statistics.median(runs["check"])
    read_s = statistics.median(runs["read"])
    check_cpu = statistics.median(cpu["check"])
    read_cpu = statistics.median(cpu["read"])
    load = os.getloadavg()[0]
    per_row = check_s / options.rows * 1e9
    requirement = summary["requirements"][0]
    print(f"## pelko check, {options.rows} rows, {time.strftime('%Y-%m-%d')}, "
          f"{platform.processor() or platform.machine()}, {os.cpu_count()} cores")
    print()
    print(f"formula: `{FORMULA}`; judged {requirement['judged']} time points, "
          f"{len(requirement['violations'])} violation intervals")
    print()
    print("| run (median of %d) | wall s | ns per row (wall) | CPU s | ns per row (CPU) |"
          % options.repeat)
    print("|---|---:|---:|---:|---:|")
    print(f"| `pelko check` (whole process) | {check_s:.2f} | {per_row:.0f} | "
          f"{check_cpu:.2f} | {check_cpu / options.rows * 1e9:.0f} |")
    print(f"| `python -c` pyarrow read_csv (whole process) | {read_s:.2f} | "
          f"{read_s / options.rows * 1e9:.0f} | {read_cpu:.2f} | "
          f"{read_cpu / options.rows * 1e9:.0f} |")
    print(f"| reelay, published (JSON Lines tool) | | {REELAY_NS[0]}-{REELAY_NS[1]} | | |")
    print()
    print(f"load average at the end: {load:.1f} on {os.cpu_count()} cores (wall times "
          "stretch when it is above the core count)")
    print(f"pelko check / pyarrow read: {check_s / read_s:.2f}x; target at most {TARGET_NS} "
          f"ns per row: {'met' if per_row <= TARGET_NS else 'not met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
