"""Pictures of a judged trace: the signals a formula reads over time, below
them the robustness (or verdict) of each requirement, violation intervals
shaded across all panels and the worst point marked.

Needs matplotlib (``pip install 'pelko-python[plot]'``)."""

from __future__ import annotations

import html
import io
import math
import os
import re
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np

PLOT_HINT = "pip install 'pelko-python[plot]'"
VIOLATION_GID = "violations"
WORST_GID = "worst"
_MAX_POINTS = 4000  # per line: more points than pixels only slow the drawing down
_SIGNAL_COLOURS = ("#1f5fa8", "#2a8a4a", "#8a4fb0", "#b06a1f", "#1f8a8a", "#7a7a20")
_VIOLATION_COLOUR = "#d62728"


class PlotError(Exception):
    pass


def require_matplotlib():
    try:
        import matplotlib
    except ImportError:
        raise PlotError(f"--plot needs matplotlib: {PLOT_HINT}") from None

    matplotlib.use("Agg")  # files only, no window
    import matplotlib.pyplot as plt

    return plt


def _thinned(times: np.ndarray, values: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """At most about _MAX_POINTS points that keep every bucket's minimum and
    maximum, so that spikes stay visible."""
    n = len(times)
    if n <= _MAX_POINTS:
        return times, values
    buckets = _MAX_POINTS // 2
    edges = np.linspace(0, n, buckets + 1).astype(np.int64)
    keep = []
    for lo, hi in zip(edges[:-1], edges[1:]):
        if hi <= lo:
            continue
        part = values[lo:hi]
        if np.isnan(part).all():
            keep.append(lo)
            continue
        a, b = lo + int(np.nanargmin(part)), lo + int(np.nanargmax(part))
        keep.extend((a, b) if a <= b else (b, a))
    keep = np.unique(np.asarray(keep, dtype=np.int64))
    return times[keep], values[keep]


def thresholds(formula_text: str) -> Dict[str, List[float]]:
    """The constants each signal is compared with in a formula's text form."""
    found: Dict[str, List[float]] = {}
    number = r"-?(?:\d+(?:\.\d*)?|\.\d+)(?:e[-+]?\d+)?|-?inf"
    for signal, value in re.findall(r"([^\s()¬∧→]+) [<>] (" + number + r")(?![\w.])",
                                    formula_text):
        found.setdefault(signal, [])
        if float(value) not in found[signal]:
            found[signal].append(float(value))
    return found


def build_figure(traces: Dict[str, Tuple[np.ndarray, np.ndarray]],
                 requirements: Sequence[Tuple[Optional[str], str, object]],
                 title: str = ""):
    """A matplotlib Figure: one panel per signal, then one per requirement.

    traces: signal name to (timestamps, values), only the samples.
    requirements: (name or None, formula text, Evaluation) each.
    Each panel carries one collection with gid "violations" whose rectangles
    span exactly the violation intervals (the requirement's own in its panel,
    those of all requirements in the signal panels), and each requirement
    panel with a worst point a marker with gid "worst"."""
    plt = require_matplotlib()
    signal_names = list(traces)
    panels = len(signal_names) + len(requirements)
    figure, axes = plt.subplots(
        panels, 1, sharex=True, squeeze=False,
        figsize=(9, 1.2 + 1.7 * panels), layout="constrained")
    axes = list(axes[:, 0])
    every_violation = sorted({v for _, _, r in requirements for v in r.violations})
    ends = [float(t[-1]) for t, _ in traces.values() if len(t)]
    trace_end = max(ends) if ends else None
    any_undecided = False
    limits = {}
    for name, text, _ in requirements:
        for signal, values in thresholds(text).items():
            limits.setdefault(signal, [])
            limits[signal] += [v for v in values if v not in limits[signal] and math.isfinite(v)]

    def shade(ax, intervals):
        spans = [(start, end - start) for start, end in intervals]
        # a one-point violation still shows as a hairline
        collection = ax.broken_barh(spans, (0, 1), transform=ax.get_xaxis_transform(),
                                    facecolor=_VIOLATION_COLOUR, edgecolor=_VIOLATION_COLOUR,
                                    alpha=0.18, linewidth=0.8, zorder=0)
        collection.set_gid(VIOLATION_GID)
        return collection

    for index, signal in enumerate(signal_names):
        ax = axes[index]
        times, values = traces[signal]
        t, v = _thinned(np.asarray(times), np.asarray(values))
        colour = _SIGNAL_COLOURS[index % len(_SIGNAL_COLOURS)]
        ax.plot(t, v, color=colour, linewidth=1.1, drawstyle="steps-post" if len(t) < 400
                else "default")
        for limit in limits.get(signal, []):
            ax.axhline(limit, color="#555555", linewidth=0.8, linestyle="--", zorder=1)
            ax.annotate(f"{limit:g}", xy=(1.0, limit), xycoords=("axes fraction", "data"),
                        xytext=(3, 0), textcoords="offset points", va="center",
                        fontsize=8, color="#555555")
        ax.set_ylabel(signal)
        shade(ax, every_violation)

    for offset, (name, text, result) in enumerate(requirements):
        ax = axes[len(signal_names) + offset]
        ax.set_title(f"{name + ': ' if name else ''}{text}", fontsize=9, loc="left")
        times = np.asarray(result.timestamps)
        values = np.asarray(result.values)
        if values.dtype == np.bool_:
            ax.plot(times, values.astype(float), drawstyle="steps-post", color="#333333",
                    linewidth=1.1)
            ax.set_yticks([0, 1], ["false", "true"])
            ax.set_ylim(-0.2, 1.2)
            ax.set_ylabel("verdict")
        elif values.ndim == 2:
            lower, upper = values[:, 0], values[:, 1]
            finite = np.concatenate([lower[np.isfinite(lower)], upper[np.isfinite(upper)]])
            span = (finite.min(), finite.max()) if finite.size else (-1.0, 1.0)
            pad = 0.1 * max(span[1] - span[0], 1e-9)
            # an unbounded side is drawn at the edge of the panel
            low = np.clip(lower, span[0] - pad, None)
            high = np.clip(upper, None, span[1] + pad)
            ax.fill_between(times, low, high, color="#555555", alpha=0.3, linewidth=0)
            # once closed, an interval is one value: the lines show it
            for bound in (low, high):
                t, v = _thinned(times, bound)
                ax.plot(t, v, color="#333333", linewidth=0.9)
            ax.set_ylabel("robustness\n(interval)")
        else:
            t, v = _thinned(times, values)
            ax.plot(t, v, color="#333333", linewidth=1.1)
            ax.set_ylabel("robustness")
        if values.dtype != np.bool_:
            ax.axhline(0, color=_VIOLATION_COLOUR, linewidth=0.8, zorder=1)
        shade(ax, result.violations)
        worst = result.worst
        if worst is not None and math.isfinite(worst[1]):
            marker, = ax.plot([worst[0]], [worst[1]], marker="v", color=_VIOLATION_COLOUR,
                              markersize=8, linestyle="none", zorder=5)
            marker.set_gid(WORST_GID)
            ax.annotate(f"worst {worst[1]:.3g} at {worst[0]:g} s", xy=worst,
                        xytext=(8, 6), textcoords="offset points", fontsize=8,
                        color=_VIOLATION_COLOUR, va="bottom",
                        bbox=dict(boxstyle="round,pad=0.2", facecolor="white",
                                  edgecolor="none", alpha=0.8))
        undecided = result.undecided_after
        if undecided is not None and trace_end is not None and trace_end >= undecided:
            ax.axvspan(undecided, trace_end, facecolor="#bbbbbb", alpha=0.3, zorder=0,
                       linewidth=0).set_gid("undecided")
            any_undecided = True
    for ax in axes:
        ax.grid(True, color="#dddddd", linewidth=0.6)
        ax.set_axisbelow(True)
    axes[-1].set_xlabel("time (s)")
    from matplotlib.patches import Patch

    handles = []
    if every_violation:
        handles.append(Patch(facecolor=_VIOLATION_COLOUR, alpha=0.3, label="violated"))
    if any_undecided:
        handles.append(Patch(facecolor="#bbbbbb", alpha=0.5, label="undecided"))
    if handles:
        axes[0].legend(handles=handles, loc="upper right", fontsize=8, framealpha=0.9)
    if title:
        figure.suptitle(title, fontsize=10, x=0.01, ha="left")
    return figure


def save_figure(figure, path: str) -> None:
    """Writes the figure as .png, .svg or .html (an SVG in a small page)."""
    suffix = os.path.splitext(path)[1].lower()
    if suffix == ".png":
        buffer = io.BytesIO()
        figure.savefig(buffer, format="png", dpi=90)
        buffer.seek(0)
        # a line drawing needs no more than 256 colours: a third of the size
        from PIL import Image

        with Image.open(buffer) as picture:
            picture.convert("RGB").quantize(256, dither=Image.Dither.NONE).save(
                path, format="png", optimize=True)
    elif suffix == ".svg":
        figure.savefig(path)
    elif suffix == ".html":
        buffer = io.StringIO()
        figure.savefig(buffer, format="svg")
        svg = buffer.getvalue()
        svg = svg[svg.index("<svg"):]  # the page needs no XML prolog
        title = figure._suptitle.get_text() if figure._suptitle is not None else "pelko"
        with open(path, "w", encoding="utf-8") as stream:
            stream.write("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                         f"<title>{html.escape(title)}</title>\n"
                         "<style>body{margin:1em;font-family:sans-serif}"
                         "svg{max-width:100%;height:auto}</style>\n</head>\n<body>\n"
                         f"{svg}\n</body>\n</html>\n")
    else:
        raise PlotError(f"cannot write a plot to {path}: use .png, .svg or .html")
    import matplotlib.pyplot as plt

    plt.close(figure)
