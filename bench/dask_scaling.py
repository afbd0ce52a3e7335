"""Scaling of pelko_python.dask.evaluate_many: traces per second for a plain
loop in one process, and for a LocalCluster of 1 and 2 worker processes, on
N traces of 10^5 rows each; Dask's overhead per trace (with the automatic
group of traces per task, and with one task per trace); the plain loop run
as one task on a worker, to tell the worker's surroundings from Dask's task
costs; the speed-up of 2 workers over 1 from runs that alternate between
the two clusters; and an estimate for 10, 100 and 1,000 workers. Writes
bench/results/dask_scaling.md.

    python3 bench/dask_scaling.py [--traces 1000] [--rows 100000] [--repeat 2] [--pairs 6]

Needs pelko-python with the dask extra installed (pip install '.[dask]').
"""

import argparse
import math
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


def plain_loop(paths):
    """The plain loop's CPU time (this process), wall time and minor page
    faults."""
    import resource

    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    cpu, wall = time.process_time(), time.perf_counter()
    for path in paths:
        result = pelko_python.evaluate(FORMULA, path)
        result.satisfied, result.violations, result.worst  # noqa: B018 (the summary)
    return (time.process_time() - cpu, time.perf_counter() - wall,
            resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults)


# The settings a nanny gives its worker, each undone in turn: does the
# worker's surroundings slow the same work down?
SETTINGS = {
    "as the nanny sets it up": {},
    "without MALLOC_TRIM_THRESHOLD_": {
        "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None},
    "without OMP_NUM_THREADS (pyarrow's pool on every core)": {
        "distributed.nanny.pre-spawn-environ.OMP_NUM_THREADS": None},
    "without the profiler": {"distributed.worker.profile.enabled": False},
}


def _undo(config):
    for key, value in config.items():
        if value is None:
            # A nanny also sets these in its own process, which every later
            # worker inherits.
            os.environ.pop(key.rsplit(".", 1)[1], None)
    return config


def loop_on_worker(paths, repeat, setting):
    """plain_loop as one task on a worker of a fresh one-worker cluster."""
    import dask
    from dask.distributed import Client, LocalCluster

    with dask.config.set(_undo(SETTINGS[setting])), LocalCluster(
            n_workers=1, threads_per_worker=1, processes=True,
            dashboard_address=None) as cluster, Client(cluster) as client:
        client.submit(plain_loop, paths[:5], pure=False).result()
        return min((client.submit(plain_loop, paths, pure=False).result()
                    for _ in range(repeat)), key=lambda r: r[1])


def split_costs(paths):
    """Reading and monitoring separately, per trace (median over the traces),
    the monitoring as evaluate() and the tasks do it: on the read table."""
    reads, monitors = [], []
    wanted = {"time", "x", "y"}
    for path in paths:
        start = time.perf_counter()
        table = _trace._read_file(path, wanted)
        reads.append(time.perf_counter() - start)
        start = time.perf_counter()
        result = pelko_python.evaluate(FORMULA, table)
        result.satisfied, result.violations, result.worst  # noqa: B018
        monitors.append(time.perf_counter() - start)
    return statistics.median(reads), statistics.median(monitors)


def on_cluster(paths, workers, repeat, grouped=True, setting="as the nanny sets it up"):
    """Best wall time; of that run the time inside the tasks, the worker
    processes' CPU time and this process's (client and scheduler); the
    number of tasks; with grouped, also graph building and the no-op task
    round trip."""
    from dask.distributed import Client, LocalCluster, get_task_stream

    import dask

    per_task = None if grouped else 1
    with dask.config.set(_undo(SETTINGS[setting])), LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True,
            dashboard_address=None) as cluster, Client(cluster) as client:
        evaluate_many(FORMULA, paths[:workers * 2]).compute()  # imports on every worker
        runs = []
        for _ in range(repeat):
            with get_task_stream(client) as stream:
                cpu_before = sum(client.run(time.process_time).values())
                own_before = time.process_time()
                start = time.perf_counter()
                frame = evaluate_many(FORMULA, paths, traces_per_task=per_task)
                built = time.perf_counter()
                summary = frame.compute()
                wall = time.perf_counter() - start
                own = time.process_time() - own_before
                cpu = sum(client.run(time.process_time).values()) - cpu_before
            assert len(summary) == len(paths)
            inside = sum(part["stop"] - part["start"] for task in stream.data
                         for part in task["startstops"] if part["action"] == "compute")
            runs.append({"wall": wall, "build": built - start, "inside": inside, "cpu": cpu,
                         "own": own, "tasks": frame.npartitions})
        run = min(runs, key=lambda r: r["wall"])
        if grouped:
            # Bare task cost on this cluster: as many no-op tasks as traces.
            noop = []
            for _ in range(repeat):
                start = time.perf_counter()
                client.gather(client.map(_noop, range(len(paths)), pure=False))
                noop.append(time.perf_counter() - start)
            run["noop"] = best(noop)
    return run


def _noop(i):
    return i


def paired(paths, pairs):
    """1 and 2 workers timed in alternation (1, 2, 2, 1, 1, 2, ...), both
    clusters started and warmed up first: this machine's speed drifts by a
    third within minutes, and runs minutes apart compare that drift as much
    as the workers. Returns the wall times [(one, two)] of each pair."""
    import contextlib

    from dask.distributed import Client, LocalCluster

    with contextlib.ExitStack() as stack:
        clients = {}
        for workers in (1, 2):
            cluster = stack.enter_context(LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True,
                dashboard_address=None))
            clients[workers] = stack.enter_context(Client(cluster, set_as_default=False))
            with clients[workers].as_current():
                evaluate_many(FORMULA, paths[:workers * 2]).compute()

        def timed(workers):
            with clients[workers].as_current():
                start = time.perf_counter()
                summary = evaluate_many(FORMULA, paths).compute()
                wall = time.perf_counter() - start
            assert len(summary) == len(paths)
            return wall

        times = []
        for i in range(pairs):
            order = (1, 2) if i % 2 == 0 else (2, 1)
            walls = {workers: timed(workers) for workers in order}
            times.append((walls[1], walls[2]))
    return times


def machine():
    try:
        model = next(line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                     if line.startswith("model name"))
    except (OSError, StopIteration):
        model = platform.processor()
    load = os.getloadavg()
    return model, os.cpu_count(), load


def estimate(per_trace, read, monitor, size_bytes, group):
    """Throughput (traces/s) and efficiency for W workers reading from shared
    object storage, from the measured per-trace costs, with `group` traces
    per task."""
    # Assumptions, stated in the report.
    latency = 0.030  # first byte from object storage, per file
    bandwidth = 100e6  # bytes/s per worker from object storage
    storage_total = 25e9  # bytes/s the storage serves to all workers together
    task_remote = per_trace - read + latency + size_bytes / bandwidth
    rows = []
    for workers in (10, 100, 1000):
        limits = {
            "the monitor and reading on the workers": workers / task_remote,
            f"the scheduler (1 ms per task of {group} traces)":
                group / SCHEDULER_SECONDS_PER_TASK,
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
    parser.add_argument("--setting-traces", type=int, default=300,
                        help="traces for the loop on a worker under each setting")
    parser.add_argument("--pairs", type=int, default=6,
                        help="alternating 1- and 2-worker runs for the speed-up")
    parser.add_argument("--note", default="", help="a line for the report (e.g. the load)")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="pelko-dask-scaling-")
    try:
        paths = write_traces(folder, args.traces, args.rows)
        load_before = os.getloadavg()
        size = statistics.mean(os.path.getsize(p) for p in paths)
        read, monitor = split_costs(paths[: min(50, len(paths))])
        # The plain loop: evaluate() on each file, one process, one thread.
        seq_cpu, seq, _ = min((plain_loop(paths) for _ in range(args.repeat)),
                              key=lambda r: r[1])
        some = paths[:args.setting_traces]
        in_process = min((plain_loop(some) for _ in range(args.repeat)), key=lambda r: r[1])
        on_worker = {setting: loop_on_worker(some, args.repeat, setting)
                     for setting in SETTINGS}
        one = on_cluster(paths, 1, args.repeat)
        single = on_cluster(paths, 1, args.repeat, grouped=False)
        two = on_cluster(paths, 2, args.repeat)
        untrimmed = "without MALLOC_TRIM_THRESHOLD_"
        one_untrimmed = on_cluster(paths, 1, args.repeat, setting=untrimmed)
        two_untrimmed = on_cluster(paths, 2, args.repeat, setting=untrimmed)
        pairs = paired(paths, args.pairs)
        load_after = os.getloadavg()
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    n = args.traces
    per_seq = seq / n
    per_one = one["wall"] / n
    speedup = one["wall"] / two["wall"]
    paired_speedup = statistics.median(a / b for a, b in pairs)
    group = math.ceil(n / one["tasks"])
    task_remote, rows = estimate(per_one, read, monitor, size, group)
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
        "| run | tasks | seconds | traces/s | per trace | CPU per trace |",
        "|---|---:|---:|---:|---:|---:|",
        f"| plain loop, one process (`evaluate` per file) | | {seq:.2f} | {n / seq:.1f} | "
        f"{per_seq * 1e3:.2f} ms | {seq_cpu / n * 1e3:.2f} ms |",
    ]
    for name, run in (("Dask, 1 worker, one task per trace", single),
                      ("Dask, 1 worker", one), ("Dask, 2 workers", two),
                      (f"Dask, 1 worker, {untrimmed}", one_untrimmed),
                      (f"Dask, 2 workers, {untrimmed}", two_untrimmed)):
        lines.append(f"| {name} | {run['tasks']} | {run['wall']:.2f} | {n / run['wall']:.1f} | "
                     f"{run['wall'] / n * 1e3:.2f} ms | {run['cpu'] / n * 1e3:.2f} ms "
                     f"+ {run['own'] / n * 1e3:.2f} ms |")
    lines += [
        "",
        "CPU per trace: of this process for the loop; of the worker processes (every "
        "thread: the task, the event loop, the profiler) + of this process (the client and "
        "the scheduler, which a LocalCluster runs here) for the Dask runs. "
        f"Per trace, from 50 traces in one process: reading the file {read * 1e3:.2f} ms, "
        f"monitoring (evaluate on the read table, as the tasks do) {monitor * 1e3:.2f} ms.",
        "",
        f"- Speed-up, 2 workers over 1, in alternating runs ({len(pairs)} pairs, both "
        f"clusters up): median **{paired_speedup:.2f}x** (target >= 1.8x: "
        f"{'met' if paired_speedup >= 1.8 else 'not met'}); the pairs: "
        + ", ".join(f"{a / b:.2f}x" for a, b in pairs)
        + f" (1 worker {statistics.median(a for a, _ in pairs) / n * 1e3:.2f} ms, "
        f"2 workers {statistics.median(b for _, b in pairs) / n * 1e3:.2f} ms per trace, "
        "medians).",
        f"- Speed-up of the best runs in the table, minutes apart: {speedup:.2f}x; "
        f"{untrimmed}: {one_untrimmed['wall'] / two_untrimmed['wall']:.2f}x.",
    ]
    for name, run in (("automatic groups", one), ("one task per trace", single),
                      (f"automatic groups, {untrimmed}", one_untrimmed)):
        outside = (run["wall"] - run["inside"]) / n
        beyond = run["wall"] / n - per_seq
        cpu = (run["cpu"] + run["own"] - seq_cpu) / n
        lines.append(
            f"- Dask overhead per trace, 1 worker, {name} ({run['tasks']} tasks): wall time "
            f"minus the time inside the tasks **{outside * 1e3:.2f} ms = "
            f"{outside / monitor * 100:.1f}%** of the monitoring time; against the plain "
            f"loop (all-in: tasks, results, and whatever runs slower on the worker) "
            f"{beyond * 1e3:+.2f} ms = {beyond / monitor * 100:+.1f}% in wall time, "
            f"{cpu * 1e3:+.2f} ms = {cpu / monitor * 100:+.1f}% in CPU time of every "
            "process. "
            # The target counts what the Dask path adds (task, serialization,
            # result); the all-in figure also holds the worker's environment,
            # shown apart in the table of the same work on a worker.
            f"Target (task, serialization, result) <= 10% of the monitoring time: "
            f"{'met' if outside <= 0.1 * monitor else 'not met'}.")
    lines += [
        f"- Bare task round trip on this cluster ({n} no-op tasks): "
        f"{one['noop'] / n * 1e3:.2f} ms per task with 1 worker, {two['noop'] / n * 1e3:.2f} "
        f"ms with 2; building the graph on the client: {one['build'] / n * 1e3:.3f} ms per "
        "trace.",
        "",
    ]
    m = len(some)
    lines += [
        "## The same work on a worker",
        "",
        f"The plain loop over {m} of the traces, in this process and as one task on a "
        "fresh one-worker cluster, with each setting the nanny gives the worker undone in "
        "turn (best of "
        f"{args.repeat}):",
        "",
        "| where | per trace | CPU per trace | minor page faults per trace |",
        "|---|---:|---:|---:|",
        f"| this process | {in_process[1] / m * 1e3:.2f} ms | {in_process[0] / m * 1e3:.2f} ms "
        f"| {in_process[2] / m:.0f} |",
    ]
    for setting, (cpu, wall, faults) in on_worker.items():
        lines.append(f"| worker, {setting} | {wall / m * 1e3:.2f} ms | {cpu / m * 1e3:.2f} ms "
                     f"| {faults / m:.0f} |")
    lines += [
        "",
        "## Estimate for larger clusters",
        "",
        "From the measured per-trace cost on one worker, with reading replaced by "
        "shared object storage. Assumptions: 30 ms to the first byte per file, "
        "100 MB/s per worker, 25 GB/s for the storage as a whole, the scheduler's "
        "documented cost of about 1 ms per task (\"Each task suffers about 1ms of "
        "overhead\", https://distributed.dask.org/en/latest/), tasks of "
        f"{group} traces (the automatic group of the 1-worker run; its cap of about 32 MB "
        f"of files per task allows at most {max(1, (32 << 20) // int(size))} of these "
        "however many traces each worker gets), one thread per worker, no other job on "
        "the cluster.",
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
        f"Grouping {group} traces per task multiplies the scheduler's limit of about 1,000 "
        f"tasks per second to about {group * 1000:,} traces per second. The bottleneck "
        f"moves from {rows[0][3]} (10 workers) to {rows[-1][3]} (1,000 workers); "
        "while the workers are the limit, reading (the assumed latency and transfer of "
        f"each file) takes {(task_remote - per_one + read) / task_remote * 100:.0f}% of a "
        "remote worker's time.",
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
