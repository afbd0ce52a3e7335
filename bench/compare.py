#!/usr/bin/env python3
"""pelko side by side with rtamt, stlrom and reelay.

    python3 bench/compare.py            # everything (a few minutes)
    python3 bench/compare.py --quick    # b = 10 only, 10^4 samples, no core build

Sets up bench/.venv (the peers of bench/requirements.txt and pelko_python,
rebuilt with `pip install .` when the sources are newer than the installed
module), builds and runs the Google Benchmark suite for the core, then times
every system on the same trace, measures peak memory in a fresh process per
system, checks that pelko's robustness agrees with the peers where the
semantics coincide, and writes bench/results/compare.md and
bench/results/cost_vs_window.png.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import random
import resource
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
RESULTS = BENCH / "results"
IN_VENV_FLAG = "PELKO_BENCH_IN_VENV"

SEED = 20240611


# ---------------------------------------------------------------------------
# Setup: venv, peers, pelko_python


def run(cmd, **kw):
    print("+", " ".join(str(c) for c in cmd), flush=True)
    return subprocess.run(cmd, check=True, **kw)


def ensure_apt(packages_by_command):
    missing = [pkg for cmd, pkg in packages_by_command if not shutil.which(cmd)]
    if not missing:
        return
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    run(["apt-get", "update", "-qq"], env=env)
    run(["apt-get", "install", "-y", "-qq", *missing], env=env)


def newest_source_mtime():
    newest = 0.0
    for folder in ("pelko/src", "pelko-python/src", "pelko-python/pelko_python"):
        for path in (ROOT / folder).rglob("*"):
            if path.is_file() and "__pycache__" not in path.parts:
                newest = max(newest, path.stat().st_mtime)
    for name in ("CMakeLists.txt", "pyproject.toml", "pelko-python/CMakeLists.txt"):
        newest = max(newest, (ROOT / name).stat().st_mtime)
    return newest


def bootstrap(args):
    """Creates or reuses the venv, installs what is missing, re-runs inside it."""
    venv = Path(args.venv).resolve()
    python = venv / "bin" / "python"
    # stlrom builds from source with bison and flex.
    ensure_apt([("bison", "bison"), ("flex", "flex")])
    if not python.exists():
        run([sys.executable, "-m", "venv", str(venv)])
    if args.arrays_only:
        probe = subprocess.run([str(python), "-c", "import numpy, pandas, pyarrow"],
                               capture_output=True)
        if probe.returncode != 0:
            run([str(python), "-m", "pip", "install", "-q", "numpy", "pandas", "pyarrow"])
    elif args.multi_only:
        # stlrom builds from source; the section runs without it if that fails.
        pins = {line.split("==")[0]: line.strip() for line in
                (BENCH / "requirements.txt").read_text().splitlines()
                if "==" in line and not line.startswith("#")}
        for module in ("rtamt", "reelay", "stlrom"):
            probe = subprocess.run([str(python), "-c", f"import {module}"], capture_output=True)
            if probe.returncode != 0:
                try:
                    run([str(python), "-m", "pip", "install", "-q", pins[module]])
                except subprocess.CalledProcessError:
                    if module != "stlrom":
                        raise
                    print("stlrom could not be installed; its column stays n/a", flush=True)
    else:
        probe = subprocess.run([str(python), "-c", "import rtamt, stlrom, reelay, matplotlib"],
                               capture_output=True)
        if probe.returncode != 0:
            run([str(python), "-m", "pip", "install", "-q", "-r",
                 str(BENCH / "requirements.txt")])
    where = subprocess.run(
        [str(python), "-c", "import pelko_python.pelko_python as m; print(m.__file__)"],
        capture_output=True, text=True)
    stale = where.returncode != 0 or args.reinstall or (
        not args.as_installed and Path(where.stdout.strip()).stat().st_mtime
        < newest_source_mtime())
    if stale:
        run([str(python), "-m", "pip", "install", "-q", str(ROOT)])
    env = dict(os.environ, **{IN_VENV_FLAG: "1"})
    os.execve(str(python), [str(python), str(Path(__file__).resolve()), *sys.argv[1:]], env)


# ---------------------------------------------------------------------------
# Formulas in each system's language


def formulas(bs):
    """(key, pelko text, rtamt, stlrom, reelay); None where a peer cannot say it."""
    rows = [("x > 0.5", 0, "x > 0.5", "x > 0.5", "x[t] > 0.5", "{x > 0.5}")]
    for b in bs:
        rows += [
            (f"G[0,{b}](x > 0.5)", b, f"G[0, {b}](x > 0.5)", f"always[0,{b}](x > 0.5)",
             f"alw_[0,{b}] (x[t] > 0.5)", f"historically[0:{b}]{{x > 0.5}}"),
            (f"F[0,{b}](x > 0.5)", b, f"F[0, {b}](x > 0.5)", f"eventually[0,{b}](x > 0.5)",
             f"ev_[0,{b}] (x[t] > 0.5)", f"once[0:{b}]{{x > 0.5}}"),
            (f"(x > 0.5) U[0,{b}] (x < 0.2)", b, f"(x > 0.5) U[0, {b}] (x < 0.2)",
             f"(x > 0.5) until[0,{b}] (x < 0.2)",
             f"(x[t] > 0.5) until_[0,{b}] (x[t] < 0.2)",
             f"{{x > 0.5}} since[0:{b}] {{x < 0.2}}"),
        ]
    return rows


def make_values(n, seed=SEED):
    rng = random.Random(seed)
    return [rng.random() for _ in range(n)]


# ---------------------------------------------------------------------------
# Timing. Every system runs the same loop shape: the trace in chunks growing to 1024
# samples, the budget checked between chunks. CPU time of the process, since
# the machine may be shared. Best of up to five runs while a run is short.


class Timing:
    def __init__(self, us, samples, complete):
        self.us = us
        self.samples = samples
        self.complete = complete

    def cell(self):
        if self.us is None:
            return "n/a"
        text = f"{self.us:.3g}" if self.us < 100 else f"{self.us:,.0f}"
        return text if self.complete else f"≥{text}*"


def chunked(seq, size=1024):
    """(payload, samples) pairs: the unit between two budget checks. Chunks
    grow 1, 2, 4, ... up to `size`, so that a peer costing seconds per sample
    still stops close to the budget."""
    chunks = []
    i, step = 0, 1
    while i < len(seq):
        chunks.append((seq[i:i + step], len(seq[i:i + step])))
        i += step
        step = min(step * 2, size)
    return chunks


class OverBudget(Exception):
    pass


def raise_over_budget(signum, frame):
    raise OverBudget


def timed(make_runner, budget, repeats=5):
    """make_runner() -> (run_chunk, chunks); it builds a fresh monitor each time.

    A pure-Python peer can spend minutes on one sample (rtamt's until grows
    with b squared), so an alarm also ends a run at twice the budget; if not
    even one chunk finished, the figure is a lower bound for one sample."""
    best = None
    for _ in range(repeats):
        run_chunk, chunks = make_runner()
        total = sum(count for _, count in chunks)
        start_wall = time.perf_counter()
        start = time.process_time()
        done = 0
        end = start  # CPU clock when the last whole chunk finished
        previous = signal.signal(signal.SIGALRM, raise_over_budget)
        signal.setitimer(signal.ITIMER_REAL, 2 * budget)
        try:
            for payload, count in chunks:
                run_chunk(payload)
                done += count
                end = time.process_time()
                if time.perf_counter() - start_wall > budget:
                    break
        except OverBudget:
            # An interrupted chunk's samples are not counted, nor is its time,
            # unless not one sample finished: then its time bounds one sample.
            if done == 0:
                end = time.process_time()
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        t = Timing((end - start) / max(done, 1) * 1e6, done, done == total)
        if best is None or t.us < best.us:
            best = t
        if not t.complete or time.perf_counter() - start_wall > 1.0:
            break
    return best


def pelko_update_runner(pelko, text, semantics, trace):
    def make():
        monitor = pelko.Monitor(pelko.parse_formula(text), semantics=semantics)
        update = monitor.update

        def run_chunk(chunk):
            for t, v in chunk:
                update("x", v, t)
        return run_chunk, chunked(trace)
    return make


def pelko_batch_runner(pelko, text, trace, size):
    pairs = [(v, t) for t, v in trace]
    batches = [({"x": pairs[i:i + size]}, len(pairs[i:i + size]))
               for i in range(0, len(pairs), size)]

    def make():
        monitor = pelko.Monitor(pelko.parse_formula(text))
        return monitor.update_batch, batches
    return make


def floor_runner(trace):
    def make():
        c = complex

        def run_chunk(chunk):
            for t, v in chunk:
                c(v, t)
        return run_chunk, chunked(trace)
    return make


def rtamt_runner(rtamt, text, int_trace):
    def make():
        spec = rtamt.StlDiscreteTimeSpecification()
        spec.declare_var("x", "float")
        spec.spec = text
        spec.parse()
        spec.pastify()
        update = spec.update

        def run_chunk(chunk):
            for i, v in chunk:
                update(i, [("x", v)])
        return run_chunk, chunked(int_trace)
    return make


def stlrom_runner(stlrom, text, trace):
    def make():
        driver = stlrom.STLDriver()
        if not driver.parse_string("signal x\nphi := " + text):
            raise RuntimeError(f"stlrom cannot parse {text}")
        add, rob = driver.add_sample, driver.get_online_rob
        # stlrom 0.3.0 crashes (SIGSEGV) when an until formula is queried
        # with a single sample, so the query starts at the second sample.
        add([trace[0][0], trace[0][1]])

        def run_chunk(chunk):
            for t, v in chunk:
                add([t, v])
                rob("phi", 0.0)
        return run_chunk, chunked(trace[1:])
    return make


def reelay_runner(reelay, text, values):
    def make():
        monitor = reelay.discrete_timed_monitor(pattern=text, semantics="robustness",
                                                condense=False)
        update = monitor.update

        def run_chunk(chunk):
            for v in chunk:
                update({"x": v})
        return run_chunk, chunked(values)
    return make


# ---------------------------------------------------------------------------
# Peak memory: a fresh interpreter per system, G[0,10](x > 0.5), values made
# on the fly so the trace itself takes no memory. tracemalloc cannot see the
# C++ heap, so the figure is the resident set size.

MEMORY_SYSTEMS = ["floor", "pelko update", "pelko update_batch (1000)", "rtamt", "stlrom",
                  "reelay"]


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rss_kib():
    return status_kib("VmRSS")


def memory_child(system, n):
    rng = random.Random(SEED)
    r = rng.random
    if system == "floor":
        c = complex
        base = rss_kib()
        for i in range(n):
            c(r(), float(i))
    elif system == "pelko update":
        import pelko_python
        m = pelko_python.Monitor(pelko_python.parse_formula("G[0, 10](x > 0.5)"))
        u = m.update
        base = rss_kib()
        for i in range(n):
            u("x", r(), float(i))
    elif system == "pelko update_batch (1000)":
        import pelko_python
        m = pelko_python.Monitor(pelko_python.parse_formula("G[0, 10](x > 0.5)"))
        base = rss_kib()
        for start in range(0, n, 1000):
            m.update_batch({"x": [(r(), float(i)) for i in range(start, min(n, start + 1000))]})
    elif system == "rtamt":
        import rtamt
        spec = rtamt.StlDiscreteTimeSpecification()
        spec.declare_var("x", "float")
        spec.spec = "always[0,10](x > 0.5)"
        spec.parse()
        spec.pastify()
        u = spec.update
        base = rss_kib()
        for i in range(n):
            u(i, [("x", r())])
    elif system == "stlrom":
        import stlrom
        d = stlrom.STLDriver()
        d.parse_string("signal x\nphi := alw_[0,10] (x[t] > 0.5)")
        add, rob = d.add_sample, d.get_online_rob
        base = rss_kib()
        for i in range(n):
            add([float(i), r()])
            rob("phi", 0.0)
    elif system == "reelay":
        import reelay
        m = reelay.discrete_timed_monitor(pattern="historically[0:10]{x > 0.5}",
                                          semantics="robustness", condense=False)
        u = m.update
        base = rss_kib()
        for i in range(n):
            u({"x": r()})
    else:
        raise SystemExit(f"unknown system {system}")
    # getrusage's ru_maxrss survives fork + exec (Linux carries the forked
    # copy of the parent's high-water mark into the new image), so it would
    # report the parent's size; VmHWM is this image's own peak.
    maxrss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB on Linux
    print(json.dumps({"baseline_kib": base, "peak_kib": status_kib("VmHWM"),
                      "ru_maxrss_kib": maxrss}))


def measure_memory(system, n):
    out = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--memory-child",
                          system, str(n)], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------
# Agreement: pelko against the peers where the semantics coincide.


def agreement(pelko, rtamt, stlrom, reelay, n=3000, b=10):
    values = make_values(n, SEED + 1)
    notes = []

    def pelko_verdicts(text, semantics="DelayedQuantitative"):
        m = pelko.Monitor(pelko.parse_formula(text), semantics=semantics)
        out = {}
        for i, v in enumerate(values):
            for t, value in m.update("x", v, float(i)).verdicts():
                out[int(t)] = value
        return out

    def rtamt_values(text):
        spec = rtamt.StlDiscreteTimeSpecification()
        spec.declare_var("x", "float")
        spec.spec = text
        spec.parse()
        spec.pastify()
        return [spec.update(i, [("x", v)]) for i, v in enumerate(values)]

    def compare(name, ours, theirs_at, points):
        worst = max(abs(ours[t] - theirs_at(t)) for t in points)
        status = "agree" if worst <= 1e-12 else "DIFFER"
        notes.append(f"{name}: {status} on {len(points)} time points (max |Δ| = {worst:.3g})")

    points = range(0, n - b)
    # rtamt's pastified always/eventually report at time i the value of the
    # future formula at i - b.
    for ours_text, theirs_text in ((f"G[0, {b}](x > 0.5)", f"always[0,{b}](x > 0.5)"),
                                   (f"F[0, {b}](x > 0.5)", f"eventually[0,{b}](x > 0.5)")):
        ours = pelko_verdicts(ours_text)
        theirs = rtamt_values(theirs_text)
        compare(f"pelko {ours_text} DelayedQuantitative vs rtamt {theirs_text}", ours,
                lambda t: theirs[t + b], points)

    # reelay's past window [i - b, i] is pelko's future window of i - b.
    ours = pelko_verdicts(f"G[0, {b}](x > 0.5)")
    m = reelay.discrete_timed_monitor(pattern=f"historically[0:{b}]{{x > 0.5}}",
                                      semantics="robustness", condense=False)
    theirs = [m.update({"x": v})["value"] for v in values]
    compare(f"pelko G[0, {b}](x > 0.5) vs reelay historically[0:{b}] shifted by {b}", ours,
            lambda t: theirs[t + b], points)

    # stlrom: final robustness at every settled time point (offline query at
    # the end) against the final lower bound of pelko's Rosi interval.
    rosi = pelko_verdicts(f"G[0, {b}](x > 0.5)", "Rosi")
    d = stlrom.STLDriver()
    d.parse_string(f"signal x\nphi := alw_[0,{b}] (x[t] > 0.5)")
    for i, v in enumerate(values):
        d.add_sample([float(i), v])
    few = range(0, n - b, 97)
    compare(f"pelko G[0, {b}](x > 0.5) Rosi (final) vs stlrom alw_[0,{b}]",
            {t: rosi[t][0] for t in few}, lambda t: d.get_online_rob("phi", float(t))[0], few)

    notes.append("Until is not compared: rtamt's discrete until asks φ on [t, t'), pelko's "
                 "on [t, t'] (the φ value at the ψ instant counts), so the values differ by "
                 "design.")
    return notes


# ---------------------------------------------------------------------------
# Core benchmark and the cost-vs-window plot


CORE_SAMPLES = 1_000_000
CORE_REPETITIONS = 5


def core_bench(args):
    build = ROOT / "build" / "bench"
    if not shutil.which("cmake") or not shutil.which("ninja") or \
            not Path("/usr/include/benchmark/benchmark.h").exists():
        ensure_apt([("cmake", "cmake"), ("ninja", "ninja-build")])
        if not Path("/usr/include/benchmark/benchmark.h").exists():
            run(["apt-get", "install", "-y", "-qq", "libbenchmark-dev"])
    run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG", "-DPELKO_BUILD_BENCHMARKS=ON",
         "-DPELKO_BUILD_TESTS=OFF"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", str(build), "--target", "pelko_bench"], stdout=subprocess.DEVNULL)
    out = RESULTS / "core_bench.json"
    # This kind of VM stalls for milliseconds at a time: 10^6 timed samples
    # per run, five runs each, interleaved at random so that a noisy spell
    # spreads over many benchmarks instead of all runs of one; the median wins.
    run([str(build / "bench" / "pelko_bench"), f"--samples={CORE_SAMPLES}",
         "--benchmark_filter=^(atom|globally|conjunction/k:[0-9]+|nesting/depth:[0-9]+)"
         "/DelayedQuantitative/",
         f"--benchmark_repetitions={CORE_REPETITIONS}", "--benchmark_enable_random_interleaving=true",
         "--benchmark_format=json", f"--benchmark_out={out}",
         "--benchmark_out_format=json"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    data = json.loads(out.read_text())
    # Median of the repetitions, by benchmark name.
    runs = {}
    for entry in data["benchmarks"]:
        if entry.get("run_type") != "iteration":
            continue
        name = entry["run_name"].removesuffix("/iterations:1")
        runs.setdefault(name, []).append(entry)
    result = {}
    for name, entries in runs.items():
        ns = sorted(e["ns/sample"] for e in entries)
        result[name] = {"ns": ns[len(ns) // 2], "truncated": any(e.get("truncated") for e in entries)}
    return result, data["context"]


def formula_rows_bench(args):
    """ns per time step of the core's formula rows (formula_rows() in
    core_bench.cpp), each with the flat subprograms on ("fast", and where
    there are several signals "rows"; "table") and off ("tree"), median of
    the repetitions; {row: {"fast": .., "tree": .., "formula": ..}}."""
    build = ROOT / "build" / "bench"
    out = RESULTS / "formula_rows.json"
    run([str(build / "bench" / "pelko_bench"), f"--samples={CORE_SAMPLES // 10}",
         "--benchmark_filter=^formula/", f"--benchmark_repetitions={CORE_REPETITIONS}",
         "--benchmark_enable_random_interleaving=true", "--benchmark_format=json",
         f"--benchmark_out={out}", "--benchmark_out_format=json"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    runs = {}
    for entry in json.loads(out.read_text())["benchmarks"]:
        if entry.get("run_type") != "iteration":
            continue
        name = entry["run_name"].removesuffix("/iterations:1").removeprefix("formula/")
        row, engine = name.rsplit("/", 1)
        runs.setdefault(row, {}).setdefault(engine, []).append(entry["ns/step"])
        runs[row]["formula"] = entry.get("label", "")
    return {row: {k: (sorted(v)[len(v) // 2] if isinstance(v, list) else v)
                  for k, v in engines.items()} for row, engines in runs.items()}


def formula_rows_table(rows):
    def times(a, b):
        return f"{a / b:.2f}×" if a and b else ""

    def ns(value):
        return f"{value:.1f}" if value else ""

    # A row "twin_X" is the one-signal twin of row "X": the same nodes, all
    # on the fast path; the ratio columns are the target's (<= 1.5), each
    # feed against the twin's sample-by-sample run, the table against the
    # twin's table.
    lines = ["### Core: formulas over several signals, ns per time step", "",
             "Flat subprograms on, fed sample by sample (fast), one `process_row` call per "
             "time step (rows), or as a wide table through `evaluate_rows` in blocks (table); "
             "and off, sample by sample (tree). A time step carries one sample of every "
             "signal due then.", "",
             "| row | formula | fast | rows | table | tree | tree ÷ fast | fast ÷ twin | "
             "rows ÷ twin | table ÷ twin's table |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for row, r in rows.items():
        if row.startswith("twin"):
            continue
        twin = rows.get("twin_" + row.split("/")[0]) or {}
        lines.append(
            f"| {row} | `{r.get('formula', '')}` | {ns(r.get('fast'))} | {ns(r.get('rows'))} | "
            f"{ns(r.get('table'))} | {ns(r.get('tree'))} | {times(r.get('tree'), r.get('fast'))} | "
            f"{times(r.get('fast'), twin.get('fast'))} | {times(r.get('rows'), twin.get('fast'))} | "
            f"{times(r.get('table'), twin.get('table'))} |")
    for row, r in rows.items():
        if row.startswith("twin"):
            lines.append(
                f"| {row} | `{r.get('formula', '')}` | {ns(r.get('fast'))} | | "
                f"{ns(r.get('table'))} | {ns(r.get('tree'))} | "
                f"{times(r.get('tree'), r.get('fast'))} | | | |")
    return lines


def plot(core, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    bs = [10, 100, 1000, 10_000, 100_000]
    fig, ax = plt.subplots(figsize=(7, 4.5), dpi=120)
    for shape, marker in (("random", "o"), ("sine", "s"), ("increasing", "^"),
                          ("decreasing", "v")):
        ys = [core.get(f"globally/DelayedQuantitative/b:{b}/{shape}", {}).get("ns") for b in bs]
        ax.plot(bs, ys, marker=marker, label=shape)
    ax.axhline(25, color="grey", linestyle="--", linewidth=1, label="target 25 ns")
    ax.set_xscale("log")
    ax.set_ylim(bottom=0)
    ax.set_xlabel("window b (samples, 1 s apart)")
    ax.set_ylabel("ns per sample (CPU time)")
    ax.set_title("Core StlMonitor, G[0,b](x > 0.5), DelayedQuantitative\n"
                 f"(Google Benchmark pelko_bench, median of {CORE_REPETITIONS}, "
                 f"{CORE_SAMPLES:,} timed samples)", fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def core_tables(core):
    lines = []
    bs = [10, 100, 1000, 10_000, 100_000]
    shapes = ["random", "sine", "increasing", "decreasing"]
    lines.append("### Core: `G[0,b](x > 0.5)`, DelayedQuantitative, ns per sample")
    lines.append("")
    lines.append("| input | " + " | ".join(f"b={b:,}" for b in bs) + " | max/min over b |")
    lines.append("|---|" + "---:|" * (len(bs) + 1))
    for shape in shapes:
        ns = [core.get(f"globally/DelayedQuantitative/b:{b}/{shape}", {}).get("ns") for b in bs]
        cells = [f"{v:.1f}" if v is not None else "n/a" for v in ns]
        known = [v for v in ns if v]
        spread = f"{max(known) / min(known):.2f}" if known else "n/a"
        lines.append(f"| {shape} | " + " | ".join(cells) + f" | {spread} |")
    atom = core.get("atom/DelayedQuantitative/random", {}).get("ns")
    if atom is not None:
        lines.append("")
        lines.append(f"`x > 0.5` alone (monitor + predicate, random input): {atom:.1f} ns per sample.")
    lines.append("")
    lines.append("### Core: cost per extra temporal node (random input, ns per sample)")
    lines.append("")
    lines.append("| family | b | " + " | ".join(["1", "2", "4", "8", "16"]) +
                 " | ns per extra G |")
    lines.append("|---|---:|" + "---:|" * 6)
    for family, sizes, key in (("conjunction of k G", [1, 4, 16], "k"),
                               ("nesting depth d", [1, 2, 4, 8], "depth")):
        stem = "conjunction" if family.startswith("conj") else "nesting"
        for b in (10, 1000, 100_000):
            row = {}
            for s in sizes:
                entry = core.get(f"{stem}/{key}:{s}/DelayedQuantitative/b:{b}/random")
                if entry:
                    row[s] = entry["ns"]
            cells = [f"{row[s]:.1f}" if s in row else "" for s in (1, 2, 4, 8, 16)]
            lo, hi = min(sizes), max(sizes)
            per = f"{(row[hi] - row[lo]) / (hi - lo):.1f}" if lo in row and hi in row else "n/a"
            lines.append(f"| {family} | {b:,} | " + " | ".join(cells) + f" | {per} |")
    lines.append("")
    lines.append("An extra conjunct adds one G, one predicate and one And; an extra nesting level "
                 "adds one G.")
    return lines


# ---------------------------------------------------------------------------
# Several signals per time step: the realistic requirement and the "mixed" row
# of core_bench.cpp's formula_rows(), both signals sampled every second.


def multi_formulas():
    """(key, names, scales, pelko, rtamt, stlrom, reelay past mirror, reelay
    exact past form, shift).

    `shift` is the formula's horizon: how many steps a past-time monitor's
    output lags pelko's verdict time. The mirror flips every window in time,
    which is the formula shifted only when one temporal operator spans it; the
    exact past form delays the operands instead (once[20:20] for the 20 steps
    F[0,20] looks ahead of its sibling) and equals pelko shifted by `shift`."""
    return [
        ("realistic", ("speed", "brake"), (60.0, 1.0),
         "G[0,100]((speed > 30) -> F[0,20](brake > 0.5))",
         "always[0,100]((speed > 30) -> eventually[0,20](brake > 0.5))",
         "alw_[0,100] ((speed[t] > 30) => ev_[0,20] (brake[t] > 0.5))",
         "historically[0:100]({speed > 30} -> once[0:20]{brake > 0.5})",
         "historically[0:100](once[20:20]{speed > 30} -> once[0:20]{brake > 0.5})", 120),
        ("mixed", ("x", "y"), (1.0, 1.0),
         "G[0,10](x > 0.5 || y < 0.2)",
         "always[0,10]((x > 0.5) or (y < 0.2))",
         "alw_[0,10] ((x[t] > 0.5) or (y[t] < 0.2))",
         "historically[0:10]({x > 0.5} or {y < 0.2})",
         "historically[0:10]({x > 0.5} or {y < 0.2})", 10),
    ]


def multi_trace(n, scales):
    """Two seeded columns, one sample of each per second: [(t, a, b)]."""
    first = make_values(n, SEED)
    second = make_values(n, SEED + 3)
    return [(float(i), scales[0] * a, scales[1] * b)
            for i, (a, b) in enumerate(zip(first, second))]


def multi_floor_runner(steps):
    def make():
        c = complex

        def run_chunk(chunk):
            for t, a, b in chunk:
                c(a, t)
                c(b, t)
        return run_chunk, chunked(steps)
    return make


def multi_pelko_update_runner(pelko, text, names, steps):
    first, second = names

    def make():
        update = pelko.Monitor(pelko.parse_formula(text)).update

        def run_chunk(chunk):
            for t, a, b in chunk:
                update(first, a, t)
                update(second, b, t)
        return run_chunk, chunked(steps)
    return make


def multi_pelko_batch_runner(pelko, text, names, steps, size):
    first, second = names
    batches = []
    for i in range(0, len(steps), size):
        part = steps[i:i + size]
        batches.append(({first: [(a, t) for t, a, _ in part],
                         second: [(b, t) for t, _, b in part]}, len(part)))

    def make():
        return pelko.Monitor(pelko.parse_formula(text)).update_batch, batches
    return make


def multi_rtamt_runner(rtamt, text, names, steps):
    first, second = names
    int_steps = [(int(t), a, b) for t, a, b in steps]

    def make():
        spec = rtamt.StlDiscreteTimeSpecification()
        spec.declare_var(first, "float")
        spec.declare_var(second, "float")
        spec.spec = text
        spec.parse()
        spec.pastify()
        update = spec.update

        def run_chunk(chunk):
            for i, a, b in chunk:
                update(i, [(first, a), (second, b)])
        return run_chunk, chunked(int_steps)
    return make


def multi_stlrom_runner(stlrom, text, names, steps):
    def make():
        driver = stlrom.STLDriver()
        if not driver.parse_string(f"signal {names[0]}, {names[1]}\nphi := " + text):
            raise RuntimeError(f"stlrom cannot parse {text}")
        add, rob = driver.add_sample, driver.get_online_rob
        # As in stlrom_runner: the query starts at the second sample.
        add(list(steps[0]))

        def run_chunk(chunk):
            for t, a, b in chunk:
                add([t, a, b])
                rob("phi", 0.0)
        return run_chunk, chunked(steps[1:])
    return make


def multi_reelay_runner(reelay, text, names, steps):
    first, second = names
    rows = [{first: a, second: b} for _, a, b in steps]

    def make():
        update = reelay.discrete_timed_monitor(pattern=text, semantics="robustness",
                                               condense=False).update

        def run_chunk(chunk):
            for row in chunk:
                update(row)
        return run_chunk, chunked(rows)
    return make


def stlrom_parses(stlrom, names, text):
    try:
        return bool(stlrom.STLDriver().parse_string(f"signal {names[0]}, {names[1]}\n"
                                                    "phi := " + text))
    except Exception:  # noqa: BLE001 - a peer's parser failing means "cannot say it"
        return False


def multi_agreement(pelko, rtamt, reelay, n=3000):
    """pelko's DelayedQuantitative verdict at t against rtamt's offline
    evaluation (the future formula itself), its pastified online value at
    t + horizon, and reelay's past mirror where it is the same formula."""
    notes = []

    def compare(name, ours, theirs_at, points):
        worst = max(abs(ours[t] - theirs_at(t)) for t in points)
        status = "agree" if worst <= 1e-12 else "DIFFER"
        notes.append(f"{name}: {status} on {len(points)} time points (max |Δ| = {worst:.3g})")

    def rtamt_spec(text, names):
        spec = rtamt.StlDiscreteTimeSpecification()
        for name in names:
            spec.declare_var(name, "float")
        spec.spec = text
        spec.parse()
        return spec

    for key, names, scales, ours, rt_text, _, _, re_text, shift in multi_formulas():
        steps = multi_trace(n, scales)
        monitor = pelko.Monitor(pelko.parse_formula(ours))
        verdicts = {}
        for t, a, b in steps:
            monitor.update(names[0], a, t)
            for when, value in monitor.update(names[1], b, t).verdicts():
                verdicts[int(when)] = value
        points = range(0, n - shift)
        missing = [t for t in points if t not in verdicts]
        if missing:
            notes.append(f"{key}: pelko gave no verdict for {len(missing)} of {len(points)} "
                         "settled time points")
            continue

        offline = rtamt_spec(rt_text, names).evaluate(
            {"time": [int(t) for t, _, _ in steps], names[0]: [a for _, a, _ in steps],
             names[1]: [b for _, _, b in steps]})
        compare(f"{key}: pelko `{ours}` vs rtamt `{rt_text}` evaluated offline", verdicts,
                lambda t: offline[t][1], points)

        spec = rtamt_spec(rt_text, names)
        spec.pastify()
        online = [spec.update(int(t), [(names[0], a), (names[1], b)]) for t, a, b in steps]
        compare(f"{key}: pelko vs the pastified rtamt monitor timed above, shifted by {shift}",
                verdicts, lambda t: online[t + shift], points)
        if key == "realistic":
            # rtamt 0.4.10 pastifies `speed > 30` under always[0,100] into
            # once[20,20](once[20,20](speed) > 30): the signal is delayed twice.
            notes.append(f"{key}: rtamt's pastified formula is `{spec.ast.specs[0].name}`; it delays "
                         "`speed` by 40 steps instead of 20, so its online values are not the "
                         "requirement's (offline evaluation is). Its cost is that of the same "
                         "operators, so the timing stands.")

        m = reelay.discrete_timed_monitor(pattern=re_text, semantics="robustness",
                                          condense=False)
        mirror = [m.update({names[0]: a, names[1]: b})["value"] for _, a, b in steps]
        compare(f"{key}: pelko vs reelay `{re_text}` shifted by {shift}", verdicts,
                lambda t: mirror[t + shift], points)
    return notes


def multi_section(pelko, rtamt, reelay, stlrom, args):
    n, budget = args.samples, args.budget
    cols = ["floor", "pelko update", "pelko batch (1000)", "rtamt", "stlrom", "reelay (mirror)",
            "reelay (exact)"]
    rows = []
    for key, names, scales, ours, rt_text, sr_text, re_mirror, re_exact, _ in multi_formulas():
        print(f"   {key}: {ours}", flush=True)
        steps = multi_trace(n, scales)
        cells = {"floor": timed(multi_floor_runner(steps), budget)}
        cells["pelko update"] = timed(multi_pelko_update_runner(pelko, ours, names, steps), budget)
        cells["pelko batch (1000)"] = timed(
            multi_pelko_batch_runner(pelko, ours, names, steps, 1000), budget)
        cells["rtamt"] = timed(multi_rtamt_runner(rtamt, rt_text, names, steps), budget)
        if stlrom is not None and stlrom_parses(stlrom, names, sr_text):
            cells["stlrom"] = timed(multi_stlrom_runner(stlrom, sr_text, names, steps), budget)
        else:
            cells["stlrom"] = Timing(None, 0, False)
        cells["reelay (mirror)"] = timed(multi_reelay_runner(reelay, re_mirror, names, steps),
                                         budget)
        # Where the mirror is the exact form already, one timing serves both.
        cells["reelay (exact)"] = cells["reelay (mirror)"] if re_exact == re_mirror else timed(
            multi_reelay_runner(reelay, re_exact, names, steps), budget)
        rows.append((key, ours, cells))

    out = [f"### Two signals per time step: µs per time step, {n:,} steps", "",
           "Both signals sampled every second (seeded uniform random; speed scaled by 60), "
           "as the `realistic` and `mixed` rows of `formula_rows()` in `bench/core_bench.cpp`.",
           ""]
    out.append("| row | formula | " + " | ".join(cols) + " |")
    out.append("|---|---|" + "---:|" * len(cols))
    for key, ours, cells in rows:
        out.append(f"| {key} | `{ours}` | " + " | ".join(cells[c].cell() for c in cols) + " |")
    out += ["", f"`*` the run hit the time budget of {budget:g} s and stopped early (a lower "
            "bound); n/a: the peer could not be set up or cannot say the formula.", ""]

    ratio_cols = ["pelko update ÷ floor", "rtamt ÷ pelko update", "stlrom ÷ pelko update",
                  "reelay mirror ÷ pelko update", "reelay exact ÷ pelko update", "fastest peer", "fastest peer ÷ pelko update",
                  "fastest peer ÷ pelko batch (1000)"]
    out.append("| row | " + " | ".join(ratio_cols) + " | target ≥ 5× (update) |")
    out.append("|---|" + "---:|" * (len(ratio_cols) + 1))
    for key, _, cells in rows:
        pu = cells["pelko update"]
        # The mirror counts as a peer although for the realistic row it is a
        # different (cheaper) formula: the target is checked against the
        # cheapest thing a peer offers.
        peers = [(c, cells[c]) for c in ("rtamt", "stlrom", "reelay (mirror)", "reelay (exact)")
                 if cells[c].us]
        name, fastest = min(peers, key=lambda p: p[1].us)
        met = "met" if fastest.us / pu.us >= 5 else "not met"
        vals = [ratio(pu, cells["floor"]), ratio(cells["rtamt"], pu),
                ratio(cells["stlrom"], pu), ratio(cells["reelay (mirror)"], pu),
                ratio(cells["reelay (exact)"], pu), name,
                ratio(fastest, pu), ratio(fastest, cells["pelko batch (1000)"])]
        out.append(f"| {key} | " + " | ".join(vals) + f" | {met} |")
    out += ["",
            "Columns: *floor* two `complex(v, t)` per step in the same loop; *pelko update* "
            "`Monitor.update(name, v, t)` for each signal under DelayedQuantitative, default "
            "synchronization; *pelko batch (1000)* `update_batch` with 1000 steps of both "
            "signals per call; *rtamt* `StlDiscreteTimeSpecification` with both variables "
            "declared, pastified, `update(i, [(a, v), (b, w)])`; *stlrom* `add_sample([t, v, w])` "
            "then `get_online_rob('phi', 0)` (robustness at time 0 only, as in compare.md); "
            "*reelay* `discrete_timed_monitor(..., semantics='robustness', condense=False)`, past "
            "time only: *mirror* flips each window in time (`historically[0:b]` for `G[0,b]`, "
            "`once[0:20]` for `F[0,20]`; for the realistic row the same window lengths but not "
            "the same formula), *exact* delays `speed > 30` by `once[20:20]` so that the value "
            "is the requirement's, shifted by 120 steps (for the mixed row the mirror is exact; "
            "one timing). The fastest peer is taken over all four peer columns. "
            "CPU time of the process.", ""]
    out += ["#### Do the values agree?", ""]
    out += [f"- {note}" for note in multi_agreement(pelko, rtamt, reelay)]
    out.append("")
    return out


# ---------------------------------------------------------------------------
# Main


def machine_lines():
    lines = []
    try:
        lscpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        for line in lscpu.splitlines():
            if line.split(":")[0].strip() in ("Model name", "CPU(s)", "Hypervisor vendor"):
                lines.append(" ".join(line.split()))
    except OSError:
        pass
    lines.append(f"Python {platform.python_version()}, {platform.platform()}")
    lines.append(time.strftime("%Y-%m-%d %H:%M %Z"))
    return lines


# ---------------------------------------------------------------------------
# Whole traces: update_arrays and evaluate against the core on the same feed

TWO_SIGNAL_FORMULA = "G[0,100]((x > 0.5) -> F[0,10](y > 0.2))"


def trace_bench_binary():
    """pelko_trace_bench, built like the wheel (Release, -O3)."""
    build = ROOT / "build" / "bench-trace"
    ensure_apt([("cmake", "cmake"), ("ninja", "ninja-build")])
    if not Path("/usr/include/benchmark/benchmark.h").exists():
        run(["apt-get", "install", "-y", "-qq", "libbenchmark-dev"])
    launcher = ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"] if shutil.which("ccache") else []
    run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DPELKO_BUILD_BENCHMARKS=ON", "-DPELKO_BUILD_TESTS=OFF", "-DPELKO_BUILD_EXAMPLES=OFF",
         *launcher], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", str(build), "--target", "pelko_trace_bench"],
        stdout=subprocess.DEVNULL)
    return build / "bench" / "pelko_trace_bench"


def core_trace_ns(binary, formula, columns, folder, repetitions=3):
    files = []
    for k, values in enumerate(columns):
        path = folder / f"signal{k}.f64"
        values.tofile(path)
        files.append(str(path))
    out = subprocess.run([str(binary), formula, str(repetitions), *files], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)["ns_per_sample"]


def best_cpu(call, repetitions=3):
    """Best process CPU time of call() over fresh runs; its result is dropped
    outside the timing (dropped_s reports that separately)."""
    best, dropped = None, None
    for _ in range(repetitions):
        start = time.process_time()
        result = call()
        took = time.process_time() - start
        start = time.process_time()
        del result
        drop = time.process_time() - start
        if best is None or took < best:
            best, dropped = took, drop
    return best, dropped


def best_wall(call, repetitions=2):
    best = None
    for _ in range(repetitions):
        start = time.perf_counter()
        result = call()
        took = time.perf_counter() - start
        del result
        best = took if best is None else min(best, took)
    return best


def arrays_memory_child(path, read_only=False):
    """In a fresh process: peak RSS of evaluate() on the file, or of
    pyarrow's read_csv alone."""
    import numpy as np  # noqa: F401
    import pyarrow.csv
    import pelko_python as pelko
    before = rss_kib()
    if read_only:
        table = pyarrow.csv.read_csv(path)
        print(json.dumps({"baseline_kib": before, "peak_kib": status_kib("VmHWM"),
                          "table_bytes": table.nbytes}))
        return
    result = pelko.evaluate(TWO_SIGNAL_FORMULA, path)
    print(json.dumps({"baseline_kib": before, "peak_kib": status_kib("VmHWM"),
                      "result_bytes": int(result.timestamps.nbytes + result.values.nbytes)}))


def arrays_section(pelko, args):
    import tempfile
    import threading

    import numpy as np
    import pyarrow as pa
    import pyarrow.csv as pacsv

    n = args.arrays_samples
    rng = np.random.default_rng(SEED)
    x = rng.random(n)
    t = np.arange(n, dtype=np.float64)
    binary = trace_bench_binary()
    folder = Path(tempfile.mkdtemp(prefix="pelko-arrays-"))
    out = ["## Whole traces: arrays and files", ""]
    out += ["CPU time of the process per input sample, best of 3 (the core: "
            "`StlMonitor::process_step` per sample over the same merged feed, built like the "
            "wheel; `pelko_trace_bench`). *update_arrays* times the call; freeing the "
            "returned output (its record of every synchronized step) is given apart. "
            "*+ verdict_arrays* times `update_arrays(...).verdict_arrays()`, the whole way "
            "from arrays to arrays. "
            "*_evaluate_arrays* is the engine of `evaluate`: the same merge keeping only the "
            "verdicts.", ""]
    out.append("| feed | formula | core ns/sample | update_arrays ns/sample | ÷ core | "
               "target | freeing the output ns/sample | + verdict_arrays ns/sample | ÷ core | "
               "_evaluate_arrays ns/sample | ÷ core |")
    out.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")

    def row(feed, formula, columns, traces, samples, target):
        print(f"   {feed}: {formula}", flush=True)
        core = core_trace_ns(binary, formula, columns, folder)
        phi = pelko.parse_formula(formula)
        took, dropped = best_cpu(lambda: pelko.Monitor(phi).update_arrays(traces))
        both, _ = best_cpu(lambda: pelko.Monitor(phi).update_arrays(traces).verdict_arrays())
        engine, _ = best_cpu(lambda: pelko.Monitor(phi)._evaluate_arrays(traces))
        ours = took * 1e9 / samples
        mark = "met" if ours <= target * core else "not met"
        out.append(f"| {feed} | `{formula}` | {core:.1f} | {ours:.1f} | {ours / core:.2f}× | "
                   f"≤ {target:g}× ({mark}) | {dropped * 1e9 / samples:.1f} | "
                   f"{both * 1e9 / samples:.1f} | {both * 1e9 / samples / core:.2f}× | "
                   f"{engine * 1e9 / samples:.1f} | {engine * 1e9 / samples / core:.2f}× |")

    for formula in ("x > 0.5", "G[0,1000](x > 0.5)"):
        row(f"x, {n:,} samples", formula, [x], {"x": (t, x)}, n, 1.5)
    m = n // 10
    y = rng.random(m)
    row(f"x and y, {m:,} samples each", TWO_SIGNAL_FORMULA, [x[:m], y],
        {"x": (t[:m], x[:m]), "y": (t[:m] + 0.5, y)}, 2 * m, 2.0)
    out.append("")

    print("   threads", flush=True)
    phi = pelko.parse_formula("G[0,1000](x > 0.5)")

    def feed_one():
        pelko.Monitor(phi).update_arrays("x", t, x)

    one = best_wall(feed_one)
    two = None
    for _ in range(2):
        workers = [threading.Thread(target=feed_one) for _ in range(2)]
        start = time.perf_counter()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        took = time.perf_counter() - start
        two = took if two is None else min(two, took)
    speedup = 2 * one / two
    out += [f"Two threads, two monitors, `update_arrays` of {n:,} samples each of "
            f"`G[0,1000](x > 0.5)` (wall time): one thread {one:.2f} s for one trace, two "
            f"threads {two:.2f} s for two: {speedup:.2f}× the throughput of one thread "
            f"(target ≥ 1.7×: {'met' if speedup >= 1.7 else 'not met'}; load average when "
            f"measured: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs).", ""]

    print("   evaluate of a CSV file", flush=True)
    csv = folder / "trace.csv"
    pacsv.write_csv(pa.table({"time": t, "x": x, "y": rng.random(n)}), csv)
    read = best_wall(lambda: pacsv.read_csv(csv))
    for formula in (TWO_SIGNAL_FORMULA, "G[0,1000](x > 0.5)"):
        whole = best_wall(lambda: pelko.evaluate(formula, csv))
        ratio_read = whole / read
        out += [f"`evaluate(\"{formula}\", \"trace.csv\")` of a {n:,}-row wide CSV "
                f"(time, x, y; {csv.stat().st_size / 2**20:.0f} MiB), wall time, best of 2: "
                f"{whole:.2f} s, {whole * 1e9 / n:.0f} ns per row, file reading included; "
                f"pyarrow's `read_csv` alone {read:.2f} s: {ratio_read:.2f}× (target ≤ 2×: "
                f"{'met' if ratio_read <= 2 else 'not met'}).", ""]
    out += ["reelay's published whole-run figure for its JSON Lines tool: 155–597 ns per "
            "event on a laptop CPU.", ""]
    def memory(flag):
        child = subprocess.run([sys.executable, str(Path(__file__).resolve()), flag, str(csv)],
                               capture_output=True, text=True, check=True,
                               env=dict(os.environ, **{IN_VENV_FLAG: "1"}))
        return json.loads(child.stdout.strip().splitlines()[-1])

    mem = memory("--arrays-memory-child")
    alone = memory("--arrays-read-child")
    arrays_mib = 3 * 8 * n / 2**20
    growth = (mem["peak_kib"] - mem["baseline_kib"]) / 1024
    reader = (alone["peak_kib"] - alone["baseline_kib"]) / 1024
    result_mib = mem["result_bytes"] / 2**20
    out += [f"Memory of that `evaluate` in a fresh process: RSS after imports "
            f"{mem['baseline_kib'] / 1024:.0f} MiB, peak {mem['peak_kib'] / 1024:.0f} MiB, growth "
            f"{growth:.0f} MiB; the reader's arrays (3 float64 columns) are {arrays_mib:.0f} MiB "
            f"and the result {result_mib:.0f} MiB. pyarrow's `read_csv` alone, in a fresh "
            f"process, grows by {reader:.0f} MiB at its peak (the text beside the table): "
            + (f"`evaluate` needs {growth - reader:.0f} MiB beyond the reader's own peak, "
               if growth > reader else
               f"`evaluate` peaks {reader - growth:.0f} MiB below the reader alone, ")
            + f"against {result_mib:.0f} MiB of result (target, the trace once plus the result: "
            f"{'met' if growth - reader <= result_mib * 1.05 else 'not met'}).", ""]
    shutil.rmtree(folder, ignore_errors=True)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--venv", default=str(BENCH / ".venv"),
                        help="virtual environment to create or reuse (default bench/.venv)")
    parser.add_argument("--reinstall", action="store_true", help="rebuild pelko_python")
    parser.add_argument("--as-installed", action="store_true",
                        help="measure the pelko_python the venv holds even if the sources are "
                             "newer (e.g. an older build, for a before/after comparison)")
    parser.add_argument("--samples", type=int, default=100_000, help="trace length")
    parser.add_argument("--windows", default="10,1000,100000", help="values of b")
    parser.add_argument("--budget", type=float, default=20.0,
                        help="seconds per measurement before it stops early (marked *)")
    parser.add_argument("--memory-samples", type=int, default=1_000_000)
    parser.add_argument("--skip-core", action="store_true", help="no C++ benchmark or plot")
    parser.add_argument("--quick", action="store_true",
                        help="b = 10, 10^4 samples, 10^5 for memory, no core benchmark")
    parser.add_argument("--memory-child", nargs=2, metavar=("SYSTEM", "N"),
                        help=argparse.SUPPRESS)
    parser.add_argument("--arrays-only", action="store_true",
                        help="only the whole-trace section (update_arrays, evaluate), written "
                             "to results/arrays.md; needs no peers")
    parser.add_argument("--arrays-samples", type=int, default=10_000_000,
                        help="trace length of the whole-trace section")
    parser.add_argument("--multi-only", action="store_true",
                        help="only the two-signal section (the realistic requirement and "
                             "G[0,10](x > 0.5 || y < 0.2) against the peers), written to "
                             "results/multi_signal.md; stlrom is skipped if it will not build")
    parser.add_argument("--arrays-memory-child", metavar="CSV", help=argparse.SUPPRESS)
    parser.add_argument("--arrays-read-child", metavar="CSV", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.memory_child:
        memory_child(args.memory_child[0], int(args.memory_child[1]))
        return
    if args.arrays_memory_child:
        arrays_memory_child(args.arrays_memory_child)
        return
    if args.arrays_read_child:
        arrays_memory_child(args.arrays_read_child, read_only=True)
        return
    if not os.environ.get(IN_VENV_FLAG):
        bootstrap(args)
        return
    if args.quick:
        args.samples, args.windows, args.memory_samples = 10_000, "10", 100_000
        args.arrays_samples = 100_000
        args.skip_core = True

    import pelko_python as pelko

    if args.arrays_only:
        RESULTS.mkdir(parents=True, exist_ok=True)
        print("== whole traces", flush=True)
        out = ["# pelko: whole traces from arrays and files", ""]
        out += ["Machine: " + "; ".join(machine_lines()), ""]
        out += arrays_section(pelko, args)
        text = "\n".join(out)
        (RESULTS / "arrays.md").write_text(text)
        print()
        print(text)
        return

    if args.multi_only:
        import reelay
        import rtamt
        try:
            import stlrom
        except ImportError:
            stlrom = None
        RESULTS.mkdir(parents=True, exist_ok=True)
        print("== two signals per time step", flush=True)
        out = ["# pelko vs rtamt, stlrom, reelay: formulas over two signals", ""]
        out += ["Machine: " + "; ".join(machine_lines()), ""]
        out += [f"pelko_python {pelko.__version__}, rtamt {pkg_version('rtamt')}, "
                f"stlrom {pkg_version('stlrom') if stlrom else 'not installed'}, "
                f"reelay {pkg_version('reelay')}", ""]
        load = os.getloadavg()
        out += multi_section(pelko, rtamt, reelay, stlrom, args)
        after = os.getloadavg()
        out += [f"Load average (1, 5, 15 min) on {os.cpu_count()} CPUs: "
                f"{load[0]:.2f}, {load[1]:.2f}, {load[2]:.2f} before; "
                f"{after[0]:.2f}, {after[1]:.2f}, {after[2]:.2f} after.", ""]
        text = "\n".join(out)
        (RESULTS / "multi_signal.md").write_text(text)
        print()
        print(text)
        return

    import reelay
    import rtamt
    import stlrom

    RESULTS.mkdir(parents=True, exist_ok=True)
    bs = [int(b) for b in args.windows.split(",")]
    n = args.samples
    values = make_values(n)
    trace = [(float(i), v) for i, v in enumerate(values)]
    int_trace = list(enumerate(values))
    budget = args.budget

    out = ["# pelko vs rtamt, stlrom, reelay", ""]
    out += ["Machine: " + "; ".join(machine_lines()), ""]
    versions = (f"pelko_python {pelko.__version__}, rtamt {pkg_version('rtamt')}, "
                f"stlrom {pkg_version('stlrom')}, reelay {pkg_version('reelay')}")
    out += [versions, ""]

    core = None
    if not args.skip_core:
        print("== core benchmark (C++)", flush=True)
        core, _ = core_bench(args)
        plot(core, RESULTS / "cost_vs_window.png")
        out += core_tables(core)
        out += [""] + formula_rows_table(formula_rows_bench(args))
        out += ["", "Plot: `bench/results/cost_vs_window.png` (from the Google Benchmark JSON "
                "output, `bench/results/core_bench.json`).", ""]

    print("== per-sample cost from Python", flush=True)
    cols = ["floor", "pelko update", "pelko batch (1 call)", "pelko batch (1000)",
            "pelko Rosi update", "rtamt", "stlrom", "reelay (past)"]
    rows = []
    for key, b, ours, rt_text, sr_text, re_text in formulas(bs):
        print(f"   {key}", flush=True)
        # The floor is timed next to pelko's loop in every row, so that a
        # noisy spell of a shared machine hits both.
        cells = {"floor": timed(floor_runner(trace), budget)}
        cells["pelko update"] = timed(
            pelko_update_runner(pelko, ours, "DelayedQuantitative", trace), budget)
        cells["pelko batch (1 call)"] = timed(pelko_batch_runner(pelko, ours, trace, n), budget)
        cells["pelko batch (1000)"] = timed(pelko_batch_runner(pelko, ours, trace, 1000), budget)
        cells["pelko Rosi update"] = timed(pelko_update_runner(pelko, ours, "Rosi", trace), budget)
        cells["rtamt"] = timed(rtamt_runner(rtamt, rt_text, int_trace), budget)
        cells["stlrom"] = timed(stlrom_runner(stlrom, sr_text, trace), budget)
        cells["reelay (past)"] = timed(reelay_runner(reelay, re_text, values), budget)
        rows.append((key, cells))

    out += [f"### µs per sample, {n:,} samples (time step 1 s, uniform random x in [0, 1))", ""]
    out.append("| formula | " + " | ".join(cols) + " |")
    out.append("|---|" + "---:|" * len(cols))
    for key, cells in rows:
        out.append(f"| `{key}` | " + " | ".join(cells[c].cell() for c in cols) + " |")
    out += ["", "`*` the run hit the time budget of "
            f"{budget:g} s and stopped early; the figure is the mean over the samples done, a "
            "lower bound when the cost grows with the trace.", ""]

    out += ["### Ratios", "",
            "The first column is how many times the floor pelko costs (lower is better); the "
            "others how many times pelko's cost a peer costs (higher is better for pelko). "
            "≥ / ≤ mark bounds where a run stopped early.", ""]
    ratio_cols = ["pelko update ÷ floor", "rtamt ÷ pelko", "reelay ÷ pelko",
                  "stlrom ÷ pelko Rosi", "fastest peer ÷ pelko update",
                  "fastest peer ÷ pelko batch (1000)"]
    out.append("| formula | " + " | ".join(ratio_cols) + " |")
    out.append("|---|" + "---:|" * len(ratio_cols))
    for key, cells in rows:
        pu = cells["pelko update"]
        peers = [cells[c] for c in ("rtamt", "stlrom", "reelay (past)") if cells[c].us]
        fastest = min(peers, key=lambda t: t.us)
        vals = [
            ratio(pu, cells["floor"]),
            ratio(cells["rtamt"], pu),
            ratio(cells["reelay (past)"], pu),
            ratio(cells["stlrom"], cells["pelko Rosi update"]),
            ratio(fastest, pu),
            ratio(fastest, cells["pelko batch (1000)"]),
        ]
        out.append(f"| `{key}` | " + " | ".join(vals) + " |")
    out += ["",
            "Columns: *floor* `complex(v, t)` in the same loop; *pelko update* "
            "`Monitor.update('x', v, t)` under DelayedQuantitative; *pelko batch* `update_batch` "
            "with the whole trace in one call or 1000 samples per call; *pelko Rosi update* the "
            "loop under Rosi, which reports an interval for every pending time point (b + 1 per "
            "sample); *rtamt* `StlDiscreteTimeSpecification`, pastified, `update(i, [('x', v)])`, "
            "robustness; *stlrom* `add_sample([t, v])` then `get_online_rob('phi', 0)`, the "
            "robustness interval of the formula at time 0 only (it tracks one time point, pelko "
            "every one; asking at every t - b instead costs stlrom time linear in the trace); "
            "*reelay* `discrete_timed_monitor(..., semantics='robustness', condense=False)`, "
            "past time only: `historically`, `once`, `since` over [t - b, t] stand for pelko's "
            "future `G`, `F`, `U` over [t, t + b] (same window length, mirrored in time). "
            "Times are CPU time of the process.", ""]

    print("== peak memory", flush=True)
    m = args.memory_samples
    out += [f"### Peak memory, `G[0,10](x > 0.5)`, {m:,} samples, fresh process per system", ""]
    out.append("| system | RSS before loop (MiB) | peak RSS (MiB) | growth (MiB) |")
    out.append("|---|---:|---:|---:|")
    for system in MEMORY_SYSTEMS:
        r = measure_memory(system, m)
        out.append(f"| {system} | {r['baseline_kib'] / 1024:.1f} | {r['peak_kib'] / 1024:.1f} | "
                   f"{(r['peak_kib'] - r['baseline_kib']) / 1024:.1f} |")
    out.append("")
    flat = []
    for k in (m // 10, m, m * 10):
        r = measure_memory("pelko update", k)
        flat.append(f"{k:,} samples: {r['peak_kib'] / 1024:.1f} MiB")
    out += ["pelko update, peak RSS by trace length: " + "; ".join(flat) + ".", ""]

    print("== whole traces", flush=True)
    out += arrays_section(pelko, args)

    print("== agreement", flush=True)
    out += ["### Sanity: do the values agree?", ""]
    out += [f"- {note}" for note in agreement(pelko, rtamt, stlrom, reelay)]
    out.append("")

    text = "\n".join(out)
    (RESULTS / "compare.md").write_text(text)
    print()
    print(text)


def ratio(num, den):
    """num ÷ den of two Timings; one cut short by the budget makes it a bound."""
    if num.us is None or den.us is None or den.us == 0:
        return "n/a"
    prefix = {(False, True): "≥", (True, False): "≤", (False, False): "~"}.get(
        (num.complete, den.complete), "")
    return f"{prefix}{num.us / den.us:.1f}×"


def pkg_version(name):
    from importlib.metadata import PackageNotFoundError, version
    try:
        return version(name)
    except PackageNotFoundError:
        return "?"


if __name__ == "__main__":
    main()
