"""Collects the verdicts a monitor reports call after call, keeping per time
point the last value reported (Rosi narrows an interval from call to call)."""

from __future__ import annotations

from typing import List, Tuple

import numpy as np


class VerdictLog:
    def __init__(self):
        self._times: List[np.ndarray] = []
        self._values: List[np.ndarray] = []

    def add(self, times: np.ndarray, values: np.ndarray) -> None:
        if not len(times):
            return
        if self._times and self._times[-1][-1] >= times[0]:
            # the new report revisits time points of earlier ones: the tail
            # they overlap is merged, newer values winning
            last_t, last_v = self._times.pop(), self._values.pop()
            cut = int(np.searchsorted(last_t, times[0], side="left"))
            old_t, old_v = last_t[cut:], last_v[cut:]
            if cut:
                self._times.append(last_t[:cut])
                self._values.append(last_v[:cut])
            # only the head of the new report can share time points with it
            head = int(np.searchsorted(times, old_t[-1], side="right"))
            keep = ~np.isin(old_t, times[:head])
            old_t, old_v = old_t[keep], old_v[keep]
            if len(old_t):
                merged_t = np.concatenate((old_t, times[:head]))
                order = np.argsort(merged_t, kind="stable")
                times = np.concatenate((merged_t[order], times[head:]))
                values = np.concatenate(
                    (np.concatenate((old_v, values[:head]))[order], values[head:]))
        self._times.append(times)
        self._values.append(values)

    def arrays(self) -> Tuple[np.ndarray, np.ndarray]:
        if not self._times:
            return np.empty(0), None
        if len(self._times) > 1:
            self._times = [np.concatenate(self._times)]
            self._values = [np.concatenate(self._values)]
        return self._times[0], self._values[0]
