"""Quickstart: monitor "x stays above 0.5 for the next 2 seconds" on a sampled
signal that dips once, under three semantics.

Run from the repository root, in a virtual environment:
    python3 -m venv .venv && . .venv/bin/activate
    pip install . && python examples/quickstart.py
"""
import math

import pelko_python

# A slow wave around 1.0 with a dip to about 0.2 near t = 6 s, sampled every 0.5 s.
def x(t):
    return 1.0 + 0.3 * math.sin(t) - 0.8 * math.exp(-((t - 6.0) ** 2))


samples = [(k * 0.5, x(k * 0.5)) for k in range(21)]  # 0 s .. 10 s

# The same formula, written as text and with the builder methods.
phi = pelko_python.parse_formula("G[0, 2](x > 0.5)")
assert str(phi) == str(pelko_python.Formula.always(0, 2, pelko_python.Formula.gt("x", 0.5)))
print("Formula:", phi)
print()

# Verdicts: a time point t is judged once the samples up to t + 2 s are in.
# (Each semantics gets a monitor variable of its own: the verdict type differs.)
qualitative = pelko_python.Monitor(phi, semantics="DelayedQualitative")
print(qualitative)
# The configuration shows the strategy in effect, not the option given: the
# formula reads one signal, so there is nothing to align.
print("Synchronization None is in effect: the formula reads one signal, so there is")
print(f"nothing to align (the option given, {qualitative.get_synchronization_strategy()}, "
      "aligns formulas over several signals).")
print()
for t, value in samples:
    for when, verdict in qualitative.update("x", value, t).verdicts():
        print(f"  t={when:4.1f}s  {'holds' if verdict else 'VIOLATED'}")
print()

# Robustness: how far the window stays above (positive) or dips below (negative) 0.5.
quantitative = pelko_python.Monitor(phi, semantics="DelayedQuantitative")
output = quantitative.update_batch({"x": [(value, t) for t, value in samples]})
print("Robustness (one batch):")
for when, robustness in output.verdicts():
    print(f"  t={when:4.1f}s  {robustness:+.3f}")
print()

# Rosi: an interval of still-possible robustness values for time points whose
# window is not complete yet; it narrows as samples arrive.
rosi = pelko_python.Monitor(phi, semantics="Rosi")
print("Rosi intervals for t = 5 s as samples arrive:")
for t, value in samples:
    for when, (lower, upper) in rosi.update("x", value, t).verdicts():
        if when == 5.0:
            print(f"  after the sample at {t:4.1f}s: [{lower:+.3f}, {upper:+.3f}]")
