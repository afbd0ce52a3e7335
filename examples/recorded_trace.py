"""Recorded traces: a logged test drive checked in one call.

"Whenever the speed is above 30, the brake must be applied within 2 seconds"
over a CSV log with a speed channel at 10 Hz and a brake channel at 4 Hz.

Run from the repository root:
    python3 -m pip install '.[all]' && python3 examples/recorded_trace.py
"""
import os
import tempfile

import numpy as np
import pandas as pd

import pelko_python

# A 60 s drive: speed (10 Hz) goes above 30 twice; the brake (4 Hz) is
# applied from 8.5 s to 12 s and from 48 s to 50 s.
time = np.round(np.arange(0, 60, 0.05), 2)  # 20 Hz rows; each signal uses some of them
speed = 20 + 15 * np.sin(time / 6.0)
brake = ((time > 8.5) & (time < 12)) | ((time > 48.0) & (time < 50))
frame = pd.DataFrame({
    "time": time,
    # NaN means "no sample of this signal in this row": the two channels
    # have their own rates.
    "speed": np.where(np.isclose(time * 10, np.round(time * 10)), speed, np.nan),
    "brake": np.where(np.isclose(time * 4, np.round(time * 4)), brake.astype(float), np.nan),
})
path = os.path.join(tempfile.mkdtemp(), "drive.csv")
frame.to_csv(path, index=False)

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
signals = {name: (frame["time"][frame[name].notna()].to_numpy(),
                  frame[name].dropna().to_numpy()) for name in ("speed", "brake")}
timestamps, values = monitor.update_arrays(signals).verdict_arrays()
assert np.array_equal(timestamps, result.timestamps) and np.array_equal(values, result.values)

# The verdicts as a DataFrame, joined back onto the log by time.
joined = frame.merge(result.to_pandas(), on="time", how="left")
print(joined[joined["value"] < 0].head())
