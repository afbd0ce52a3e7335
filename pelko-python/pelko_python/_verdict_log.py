"""Collects the verdicts a monitor reports call after call, keeping per time
point the last value reported (Rosi narrows an interval from call to call)."""

from __future__ import annotations

from typing import List, Tuple

import numpy as np


class VerdictLog:
    JOIN = 1024  # small reports joined into one block

    def __init__(self):
        self._times: List[np.ndarray] = []
        self._values: List[np.ndarray] = []
        self._joined = 0  # entries before this index are joined blocks

    def add(self, times: np.ndarray, values: np.ndarray) -> None:
        """Adds one call's verdicts (ascending, one per time point)."""
        if not len(times):
            return
        # the stored entries at or after the report's first time point: the
        # report may revisit them, and its values win
        old_t: List[np.ndarray] = []
        old_v: List[np.ndarray] = []
        while self._times and self._times[-1][-1] >= times[0]:
            last_t, last_v = self._times.pop(), self._values.pop()
            cut = int(np.searchsorted(last_t, times[0], side="left"))
            old_t.insert(0, last_t[cut:])
            old_v.insert(0, last_v[cut:])
            if cut:
                self._times.append(last_t[:cut])
                self._values.append(last_v[:cut])
                break
        self._joined = min(self._joined, len(self._times))
        if old_t:
            tail_t, tail_v = np.concatenate(old_t), np.concatenate(old_v)
            # only the head of the report can share time points with them
            head = int(np.searchsorted(times, tail_t[-1], side="right"))
            keep = ~np.isin(tail_t, times[:head])
            tail_t, tail_v = tail_t[keep], tail_v[keep]
            if len(tail_t):
                merged_t = np.concatenate((tail_t, times[:head]))
                order = np.argsort(merged_t, kind="stable")
                times = np.concatenate((merged_t[order], times[head:]))
                values = np.concatenate(
                    (np.concatenate((tail_v, values[:head]))[order], values[head:]))
        self._times.append(times)
        self._values.append(values)
        # a live stream adds a few verdicts at a time: join them in blocks so
        # that the log does not hold a small array per row
        if len(self._times) - self._joined >= self.JOIN:
            self._times[self._joined:] = [np.concatenate(self._times[self._joined:])]
            self._values[self._joined:] = [np.concatenate(self._values[self._joined:])]
            self._joined = len(self._times)

    def latest(self, count: int) -> Tuple[np.ndarray, np.ndarray]:
        """At most the last `count` entries, without joining the log."""
        if not self._times:
            return np.empty(0), None
        return self._times[-1][-count:], self._values[-1][-count:]

    def blocks(self) -> List[Tuple[np.ndarray, np.ndarray]]:
        """The log as it is held: (times, values) blocks in time order."""
        return list(zip(self._times, self._values))

    def arrays(self) -> Tuple[np.ndarray, np.ndarray]:
        if not self._times:
            return np.empty(0), None
        if len(self._times) > 1:
            self._times = [np.concatenate(self._times)]
            self._values = [np.concatenate(self._values)]
            self._joined = 1
        return self._times[0], self._values[0]
