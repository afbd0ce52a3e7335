"""Recorded traces: a logged test drive checked in one call.

"Whenever the speed is above 30, the brake must be applied within 2 seconds"
over a CSV log with a speed channel at 10 Hz and a brake channel at 4 Hz.

Run from the repository root:
    python3 -m pip install '.[all]' && python3 examples/recorded_trace.py
"""
import csv
import os
import tempfile

import numpy as np

import pelko_python

# A 60 s drive: speed (10 Hz) goes above 30 twice; the brake (4 Hz) is
# applied from 8.5 s to 12 s and from 48 s to 50 s. One row every 50 ms; an
# empty cell means "no sample of this channel in this row".
time = np.round(np.arange(0, 60, 0.05), 2)
speed_rows = np.isclose(time * 10, np.round(time * 10))
brake_rows = np.isclose(time * 4, np.round(time * 4))
speed = 20 + 15 * np.sin(time / 6.0)
brake = (((time > 8.5) & (time < 12)) | ((time > 48.0) & (time < 50))).astype(float)
path = os.path.join(tempfile.mkdtemp(), "drive.csv")
with open(path, "w", newline="") as log:
    writer = csv.writer(log)
    writer.writerow(["time", "speed", "brake"])
    for i, t in enumerate(time):
        writer.writerow([t, speed[i] if speed_rows[i] else "", brake[i] if brake_rows[i] else ""])

formula = "(speed > 30) -> F[0, 2](brake > 0.5)"

# The whole file in one call: read with pyarrow, monitored without a Python
# object per sample.
result = pelko_python.evaluate(formula, path, semantics="DelayedQuantitative")
print(result)
print("satisfied:", result.satisfied)
for start, end in result.violations:
    print(f"  violated from t={start:.2f}s to t={end:.2f}s")
print("worst robustness:", result.worst)
print("not judged from t =", result.undecided_after, "s (the windows reach past the log's end)")

# The same samples through a Monitor, as arrays: identical values.
monitor = pelko_python.Monitor(pelko_python.parse_formula(formula))
output = monitor.update_arrays({"speed": (time[speed_rows], speed[speed_rows]),
                                "brake": (time[brake_rows], brake[brake_rows])})
timestamps, values = output.verdict_arrays()
assert np.array_equal(timestamps, result.timestamps) and np.array_equal(values, result.values)

# The verdicts as a DataFrame (needs pandas), ready to join back onto the log by time.
verdicts = result.to_pandas()
print(verdicts[verdicts["value"] < 0].head())
