"""Pickled size of a monitor for G[0, 1000](x > 0.5) after 10^3 and 10^6 samples.

A snapshot holds what the windows hold, not the samples seen: once the
window is full the size stays put however long the trace. Samples come at
1 Hz (a full window holds about 1000 of them) and at 10 Hz (about 10,000);
the values are random, rising or falling (rising keeps every sample of the
window in the Globally's monotonic deque, its worst case). At 10 Hz, 10^3
samples fill a tenth of the window; at 1 Hz, all of it.

    python bench/snapshot_size.py
"""

from __future__ import annotations

import pickle

import numpy as np

import pelko_python as pk

FORMULA = "G[0, 1000](x > 0.5)"
COUNTS = (10**3, 10**6)
CHUNK = 100_000


def values(kind: str, start: int, n: int, rng: np.random.Generator) -> np.ndarray:
    index = np.arange(start, start + n, dtype=np.float64)
    if kind == "random":
        return rng.random(n)
    if kind == "rising":
        return index * 1e-6
    return -index * 1e-6


def sizes(semantics: str, rate: float, kind: str) -> list[int]:
    rng = np.random.default_rng(1)
    monitor = pk.Monitor(pk.parse_formula(FORMULA), semantics)
    fed = 0
    out = []
    for count in COUNTS:
        while fed < count:
            n = min(CHUNK, count - fed)
            times = np.arange(fed, fed + n, dtype=np.float64) / rate
            monitor.update_arrays("x", times, values(kind, fed, n, rng))
            fed += n
        out.append(len(pickle.dumps(monitor)))
    return out


def main() -> None:
    print(f"Pickled size of a monitor for {FORMULA} (bytes)\n")
    print("| semantics | rate | values | after 10^3 samples | after 10^6 samples |")
    print("|---|---|---|---:|---:|")
    for semantics in ("DelayedQuantitative", "DelayedQualitative"):
        for rate in (1.0, 10.0):
            for kind in ("random", "rising", "falling"):
                small, large = sizes(semantics, rate, kind)
                print(f"| {semantics} | {rate:g} Hz | {kind} | {small:,} | {large:,} |",
                      flush=True)


if __name__ == "__main__":
    main()
