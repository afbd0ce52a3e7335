"""A fleet of recorded drives judged on a Dask cluster.

Writes a few hundred synthetic drives as Parquet files (in a temporary
directory, removed at the end), starts a local cluster of two worker
processes, checks three requirements on every drive (each file read once for
all three) and prints the worst drives.

Run from the repository root:
    python3 -m pip install '.[dask]' && python3 examples/fleet.py
"""
import os
import tempfile

import numpy as np
import pandas as pd  # type: ignore[import-untyped]  # pandas ships no type information
from dask.distributed import Client, LocalCluster

from pelko_python.dask import evaluate_many

DRIVES = 300

REQUIREMENTS = {
    # Never faster than 36 m/s for more than half a second.
    "speed limit": "F[0, 0.5](speed < 36)",
    # Whenever the distance to the car ahead drops below 10 m, braking
    # starts within 1.5 s.
    "brake response": "(gap < 10) -> F[0, 1.5](brake > 0.5)",
    # Lateral acceleration stays within 4 m/s^2 at all times over 2 s windows.
    "comfort": "G[0, 2](lat_acc < 4 && lat_acc > -4)",
}


def write_drives(folder: str) -> None:
    """Drives of 60 to 120 s: lateral acceleration at 50 Hz, speed and gap at
    25 Hz, brake at 10 Hz (NaN where a channel has no sample in a row)."""
    rng = np.random.default_rng(2024)
    for number in range(DRIVES):
        length = rng.uniform(60, 120)
        time = np.round(np.arange(0, length, 0.02), 2)
        row = np.arange(len(time))
        speed = 28 + 5 * np.sin(time / rng.uniform(5, 15)) + rng.normal(0, 0.5, len(time))
        if rng.random() < 0.1:  # a few drives speed for a few seconds
            start = rng.uniform(10, 50)
            speed[(time > start) & (time < start + rng.uniform(0.3, 4))] += 6
        gap = 22 + 15 * np.sin(time / rng.uniform(4, 12) + rng.uniform(0, 6))
        # The driver brakes when the gap is short, after a reaction time.
        delay = rng.uniform(0.2, 2.0)
        brake = (np.interp(time - delay, time, gap) < 10).astype(float)
        lat_acc = rng.normal(0, rng.uniform(0.4, 1.3), len(time))
        frame = pd.DataFrame({
            "time": time,
            "speed": np.where(row % 2 == 0, speed, np.nan),
            "gap": np.where(row % 2 == 0, gap, np.nan),
            "brake": np.where(row % 5 == 0, brake, np.nan),
            "lat_acc": lat_acc,
        })
        frame.to_parquet(os.path.join(folder, f"drive_{number:04d}.parquet"), index=False)


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="fleet-") as folder:
        write_drives(folder)
        print(f"{DRIVES} drives written to {folder}")

        # On a real cluster only this changes: Client("tcp://scheduler:8786")
        # instead of a LocalCluster. The drives then sit where every worker can
        # read them (shared storage, or s3://... paths with s3fs installed), and
        # every worker has pelko-python installed.
        # dashboard_address=None: no dashboard (dask accepts None, though its
        # annotation says str).
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                          dashboard_address=None,  # pyright: ignore[reportArgumentType]
                          ) as cluster, Client(cluster):
            results = evaluate_many(REQUIREMENTS, os.path.join(folder, "*.parquet"),
                                    semantics="DelayedQuantitative")
            # Lazy until here. Each drive is judged whole by one task, a task
            # takes a group of drives (about four tasks per worker thread
            # here; traces_per_task=... sets the group), computed on the
            # cluster.
            summary = results.compute().reset_index(drop=True)

    print(f"\n{len(summary)} verdicts ({summary['trace'].nunique()} drives x "
          f"{summary['formula'].nunique()} requirements)\n")
    per_requirement = summary.groupby("formula").agg(
        drives_failing=("satisfied", lambda ok: int((~ok).sum())),
        violations=("violations", "sum"),
        worst=("worst", "min"))
    print(per_requirement.to_string(float_format=lambda v: f"{v:.2f}"), "\n")

    # The worst drives: most violations over all requirements, then the
    # lowest robustness.
    per_drive = summary.groupby("trace").agg(violations=("violations", "sum"),
                                             worst=("worst", "min"))
    per_drive["failed"] = (summary[~summary["satisfied"]].groupby("trace")["formula"]
                           .agg(", ".join).reindex(per_drive.index, fill_value=""))
    worst = per_drive.sort_values(["violations", "worst"], ascending=[False, True]).head(5)
    print("worst drives:")
    print(worst.to_string(float_format=lambda v: f"{v:.2f}"))

    first = summary[~summary["satisfied"]].sort_values("worst").iloc[0]
    print(f"\nlowest robustness: {first['trace']}, {first['formula']!r}: "
          f"{first['worst']:.2f} at t={first['worst_time']:.2f} s "
          f"(first violated at t={first['first_violation']:.2f} s)")


if __name__ == "__main__":  # worker processes import this file: start nothing then
    main()
