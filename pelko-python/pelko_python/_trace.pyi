import os
from typing import Any, List, Mapping, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from .pelko_python import Formula, Variables

_Trace = Union[Any, Mapping[str, Tuple[Any, Any]], str, os.PathLike]

class Evaluation:
    """The verdicts of a whole trace, as arrays, with the usual summaries."""

    semantics: str
    timestamps: npt.NDArray[np.float64]
    values: npt.NDArray[Any]
    def __len__(self) -> int: ...
    @property
    def violations(self) -> List[Tuple[float, float]]:
        """Maximal runs of consecutive violated judged time points, as closed
        intervals (first, last violated time point)."""
    @property
    def first_violation(self) -> Optional[float]: ...
    @property
    def satisfied(self) -> bool: ...
    @property
    def worst(self) -> Optional[Tuple[float, float]]: ...
    @property
    def undecided_after(self) -> Optional[float]:
        """The earliest sample time later than the last judged time point."""
    def to_pandas(self) -> Any: ...

def evaluate(
    formula: Union[Formula, str],
    trace: _Trace,
    *,
    semantics: str = "DelayedQuantitative",
    synchronization: str = "ZeroOrderHold",
    algorithm: str = "Incremental",
    variables: Optional[Variables] = None,
    time: str = "time",
) -> Evaluation:
    """Monitors a whole recorded trace (DataFrame, pyarrow Table, mapping of
    signal -> (timestamps, values), or a .csv/.parquet/.jsonl path) in one call."""
