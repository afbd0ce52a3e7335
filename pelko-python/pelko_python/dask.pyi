from typing import Any, Mapping, Optional, Sequence, Union
import os

from .pelko_python import Formula, Variables

_Formula = Union[Formula, str]
_Requirements = Union[_Formula, Mapping[str, _Formula]]
_Variables = Union[Variables, Mapping[str, float], None]

def evaluate_many(
    formula: _Requirements,
    traces: Union[Any, str, os.PathLike, Sequence[Union[str, os.PathLike]]],
    *,
    trace: str = "trace",
    time: str = "time",
    semantics: str = "DelayedQuantitative",
    synchronization: str = "ZeroOrderHold",
    algorithm: str = "Incremental",
    variables: _Variables = None,
    results: str = "summary",
    traces_per_task: Optional[int] = None,
) -> Any:
    """Judges many traces (files, a glob, or a Dask DataFrame with a trace-id
    column) on the active Dask client; a lazy Dask DataFrame with one row per
    trace and requirement (results="summary") or per judged time point
    (results="full"). traces_per_task: files judged by one task, one after
    another (None: about four tasks per worker thread, at most about 32 MB of
    files each); not for a Dask DataFrame, whose partitions are the tasks."""

def evaluate_long(
    formula: _Formula,
    trace: Any,
    *,
    time: str = "time",
    semantics: str = "DelayedQuantitative",
    synchronization: str = "ZeroOrderHold",
    algorithm: str = "Incremental",
    variables: _Variables = None,
) -> Any:
    """Judges one long trace (a Dask DataFrame partitioned by time), one task
    per partition; identical to evaluate() of the whole trace. Delayed
    semantics only."""
