"""Scaling of pelko_python.dask.evaluate_many: traces per second for a plain
loop in one process, and for a LocalCluster of 1 and 2 worker processes, on
N traces of 10^5 rows each; the per-task overhead; and an estimate for 10,
100 and 1,000 workers. Writes bench/results/dask_scaling.md.

    python3 bench/dask_scaling.py [--traces 1000] [--rows 100000] [--repeat 2]

Needs pelko-python with the dask extra installed (pip install '.[dask]').
"""

import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone

import numpy as np
import pandas as pd

import pelko_python
from pelko_python import _trace
from pelko_python.dask import evaluate_many

FORMULA = "(x > 0.9) -> F[0, 0.5](y < 0.2)"
# The distributed scheduler's documented cost: "Each task suffers about 1ms of
# overhead" (https://distributed.dask.org/en/latest/, Motivation).
SCHEDULER_SECONDS_PER_TASK = 1e-3


def write_traces(folder, count, rows):
    """Wide Parquet files: time at 100 Hz, x and y uniform in [0, 1)."""
    rng = np.random.default_rng(7)
    time_column = np.arange(rows) / 100.0
    paths = []
    for number in range(count):
        path = os.path.join(folder, f"trace_{number:05d}.parquet")
        pd.DataFrame({"time": time_column, "x": rng.random(rows),
                      "y": rng.random(rows)}).to_parquet(path, index=False)
        paths.append(path)
    return paths


def best(runs):
    return min(runs)


def sequential(paths, repeat):
    """The plain loop: evaluate() on each file, one process, one thread."""
    runs = []
    for _ in range(repeat):
        start = time.perf_counter()
        for path in paths:
            result = pelko_python.evaluate(FORMULA, path)
            result.satisfied, result.violations, result.worst  # noqa: B018 (the summary)
        runs.append(time.perf_counter() - start)
    return best(runs)


def split_costs(paths):
    """Reading and monitoring separately, per trace (median over the traces)."""
    reads, monitors = [], []
    signals = {"x", "y"}
    for path in paths:
        start = time.perf_counter()
        columns = _trace._columns_of(path, "time", signals)
        reads.append(time.perf_counter() - start)
        start = time.perf_counter()
        pelko_python.evaluate(FORMULA, columns)
        monitors.append(time.perf_counter() - start)
    return statistics.median(reads), statistics.median(monitors)


def on_cluster(paths, workers, repeat):
    """Best wall time, graph building time, no-op task time, and the time the
    worker spent inside the tasks (of the best run)."""
    from dask.distributed import Client, LocalCluster, get_task_stream

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        evaluate_many(FORMULA, paths[:workers * 2]).compute()  # imports on every worker
        runs, build, inside = [], [], []
        for _ in range(repeat):
            with get_task_stream(client) as stream:
                start = time.perf_counter()
                frame = evaluate_many(FORMULA, paths)
                built = time.perf_counter()
                summary = frame.compute()
                runs.append(time.perf_counter() - start)
            build.append(built - start)
            inside.append(sum(part["stop"] - part["start"] for task in stream.data
                              for part in task["startstops"] if part["action"] == "compute"))
            assert len(summary) == len(paths)
        # Bare task cost on this cluster: as many no-op tasks as traces.
        noop = []
        for _ in range(repeat):
            start = time.perf_counter()
            client.gather(client.map(_noop, range(len(paths)), pure=False))
            noop.append(time.perf_counter() - start)
    return best(runs), best(build), best(noop), inside[runs.index(best(runs))]


def _noop(i):
    return i


def machine():
    try:
        model = next(line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                     if line.startswith("model name"))
    except (OSError, StopIteration):
        model = platform.processor()
    load = os.getloadavg()
    return model, os.cpu_count(), load


def estimate(per_trace, read, monitor, size_bytes):
    """Throughput (traces/s) and efficiency for W workers reading from shared
    object storage, from the measured per-trace costs."""
    # Assumptions, stated in the report.
    latency = 0.030  # first byte from object storage, per file
    bandwidth = 100e6  # bytes/s per worker from object storage
    storage_total = 25e9  # bytes/s the storage serves to all workers together
    task_remote = per_trace - read + latency + size_bytes / bandwidth
    rows = []
    for workers in (10, 100, 1000):
        limits = {
            "the monitor and reading on the workers": workers / task_remote,
            "the scheduler (1 ms per task)": 1 / SCHEDULER_SECONDS_PER_TASK,
            "storage bandwidth": storage_total / size_bytes,
        }
        bound = min(limits, key=limits.get)
        throughput = limits[bound]
        rows.append((workers, throughput, throughput * monitor / workers, bound))
    return task_remote, rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--traces", type=int, default=1000)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--note", default="", help="a line for the report (e.g. the load)")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="pelko-dask-scaling-")
    try:
        load_before = os.getloadavg()
        paths = write_traces(folder, args.traces, args.rows)
        size = statistics.mean(os.path.getsize(p) for p in paths)
        read, monitor = split_costs(paths[: min(50, len(paths))])
        seq = sequential(paths, args.repeat)
        one, build_one, noop_one, inside_one = on_cluster(paths, 1, args.repeat)
        two, build_two, noop_two, _ = on_cluster(paths, 2, args.repeat)
        load_after = os.getloadavg()
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    n = args.traces
    per_seq = seq / n
    per_one = one / n
    # On one worker the tasks run one after another: whatever of the wall time
    # is not spent inside a task is Dask's (scheduling, transfer, results).
    overhead = (one - inside_one) / n
    inside_per_task = inside_one / n
    speedup = one / two
    task_remote, rows = estimate(per_one, read, monitor, size)
    model, cores, _ = machine()
    try:
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True, cwd=os.path.dirname(__file__)).stdout.strip()
    except OSError:
        commit = "?"
    import dask
    import distributed

    lines = [
        "# Dask scaling: many traces with `pelko_python.dask.evaluate_many`",
        "",
        f"Measured {datetime.now(timezone.utc):%Y-%m-%d %H:%M} UTC on {model}, {cores} cores; "
        f"Python {platform.python_version()}, dask {dask.__version__}, "
        f"distributed {distributed.__version__}, commit {commit}. "
        f"Load average before/after: {load_before[0]:.1f} / {load_after[0]:.1f}."
        + (f" {args.note}" if args.note else ""),
        "",
        f"Workload: {n} Parquet files of {args.rows:,} rows (time at 100 Hz, x and y), "
        f"{size / 1e6:.1f} MB each, formula `{FORMULA}` under DelayedQuantitative, "
        "summary results (one row per trace). Each timing is the best of "
        f"{args.repeat} runs; the clusters are LocalCluster with 1 thread per worker "
        "process, started and warmed up before timing.",
        "",
        "| run | seconds | traces/s | per trace |",
        "|---|---:|---:|---:|",
        f"| plain loop, one process (`evaluate` per file) | {seq:.2f} | {n / seq:.1f} | "
        f"{per_seq * 1e3:.2f} ms |",
        f"| Dask, 1 worker | {one:.2f} | {n / one:.1f} | {per_one * 1e3:.2f} ms |",
        f"| Dask, 2 workers | {two:.2f} | {n / two:.1f} | {two / n * 1e3:.2f} ms |",
        "",
        f"Per trace, from 50 traces in one process: reading the file {read * 1e3:.2f} ms, "
        f"monitoring (evaluate on the read arrays) {monitor * 1e3:.2f} ms.",
        "",
        f"- Speed-up, 2 workers over 1: **{speedup:.2f}x** "
        f"(target >= 1.8x: {'met' if speedup >= 1.8 else 'not met'}).",
        f"- Dask overhead per trace (1 worker: wall time minus the time inside the tasks, "
        f"per task): **{overhead * 1e3:.2f} ms = {overhead / inside_per_task * 100:.1f}%** "
        f"of the {inside_per_task * 1e3:.1f} ms a task spends reading and monitoring "
        f"(target <= 10% of the monitoring time: "
        f"{'met' if overhead <= 0.1 * monitor else 'not met'}, against "
        f"{monitor * 1e3:.1f} ms of monitoring). The plain loop per trace minus the same "
        f"inside a task: {(per_seq - inside_per_task) * 1e3:+.2f} ms (noise of the machine "
        "shows here).",
        f"- Bare task round trip on this cluster ({n} no-op tasks): "
        f"{noop_one / n * 1e3:.2f} ms per task with 1 worker, {noop_two / n * 1e3:.2f} ms "
        f"with 2; building the graph on the client: {build_one / n * 1e3:.3f} ms per trace.",
        "",
        "## Estimate for larger clusters",
        "",
        "From the measured per-trace cost on one worker, with reading replaced by "
        "shared object storage. Assumptions: 30 ms to the first byte per file, "
        "100 MB/s per worker, 25 GB/s for the storage as a whole, the scheduler's "
        "documented cost of about 1 ms per task (\"Each task suffers about 1ms of "
        "overhead\", https://distributed.dask.org/en/latest/), one task per trace, "
        "one thread per worker, no other job on the cluster.",
        "",
        f"Per-trace task time on a remote worker: {task_remote * 1e3:.1f} ms "
        f"(monitoring and task overhead {(per_one - read) * 1e3:.1f} ms + "
        f"reading {(task_remote - per_one + read) * 1e3:.1f} ms).",
        "",
        "Efficiency: the share of the workers' time spent monitoring.",
        "",
        "| workers | traces/s | efficiency | bottleneck |",
        "|---:|---:|---:|---|",
    ]
    for workers, throughput, efficiency, bound in rows:
        lines.append(f"| {workers:,} | {throughput:,.0f} | {efficiency * 100:.0f}% | {bound} |")
    lines += [
        "",
        "Up to some hundred workers each worker is busy with its own traces (the monitor "
        "and the reading); the scheduler, at about 1,000 tasks per second, becomes the limit "
        "once W / task time exceeds that. Past that point, give each task several traces "
        "(fewer, larger tasks) or run several schedulers on disjoint parts of the fleet; "
        "with 10^5-row traces the storage bandwidth is not the limit before the scheduler is.",
        "",
    ]
    report = "\n".join(lines)
    print(report)
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results", "dask_scaling.md")
    with open(out, "w") as handle:
        handle.write(report)
    print(f"written to {out}", file=sys.stderr)


if __name__ == "__main__":
    main()
