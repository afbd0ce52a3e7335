from typing import Any, Dict, Generic, List, Literal, Mapping, Optional, Set, Tuple, TypedDict, TypeVar, Union, overload

import numpy as np
import numpy.typing as npt

__version__: str

# The verdict value of each semantics: bool (DelayedQualitative,
# EagerQualitative), float robustness (DelayedQuantitative) or the
# (lower, upper) robustness interval (Rosi).
_V = TypeVar("_V", covariant=True)
_Interval = Tuple[float, float]

# The option names the constructor accepts (matched exactly). These aliases
# exist for type checkers only, not at run time.
_Qualitative = Literal["DelayedQualitative", "EagerQualitative"]
_SemanticsName = Literal["DelayedQualitative", "EagerQualitative", "DelayedQuantitative", "Rosi"]
_AlgorithmName = Literal["Incremental", "Naive"]
_SynchronizationName = Literal["ZeroOrderHold", "Linear", "None"]
# Anything with numbers: numpy arrays, array.array('d'), memoryview, lists, ...
_ArrayLike = Any

def parse_formula(formula_str: str) -> Formula: ...

class Formula:
    @staticmethod
    def gt(signal: str, value: float) -> Formula: ...
    @staticmethod
    def lt(signal: str, value: float) -> Formula: ...
    @staticmethod
    def gt_var(signal: str, variable: str) -> Formula: ...
    @staticmethod
    def lt_var(signal: str, variable: str) -> Formula: ...
    @staticmethod
    def true_() -> Formula: ...
    @staticmethod
    def false_() -> Formula: ...
    @staticmethod
    def and_(left: Formula, right: Formula) -> Formula: ...
    @staticmethod
    def or_(left: Formula, right: Formula) -> Formula: ...
    @staticmethod
    def not_(child: Formula) -> Formula: ...
    @staticmethod
    def implies(left: Formula, right: Formula) -> Formula: ...
    @staticmethod
    def always(start: float, end: float, child: Formula) -> Formula: ...
    @staticmethod
    def eventually(start: float, end: float, child: Formula) -> Formula: ...
    @staticmethod
    def until(start: float, end: float, left: Formula, right: Formula) -> Formula: ...
    # pickle support: the formula's nodes in post-order, and back.
    def _structure(self) -> Tuple[Tuple[Any, ...], ...]: ...
    @staticmethod
    def _from_structure(structure: Tuple[Tuple[Any, ...], ...]) -> Formula: ...

class Variables:
    def __init__(self) -> None: ...
    def set(self, name: str, value: float) -> None: ...
    def get(self, name: str) -> Optional[float]: ...
    def contains(self, name: str) -> bool: ...
    def names(self) -> List[str]: ...
    def remove(self, name: str) -> Optional[float]: ...
    def clear(self) -> None: ...

class _OutputStep(TypedDict, Generic[_V]):
    timestamp: float
    value: _V

class _Evaluation(TypedDict, Generic[_V]):
    sync_step_signal: str
    sync_step_timestamp: float
    sync_step_value: float
    outputs: List[_OutputStep[_V]]

class _OutputDict(TypedDict, Generic[_V]):
    input_signal: str
    input_timestamp: float
    input_value: float
    evaluations: List[_Evaluation[_V]]

class MonitorOutput(Generic[_V]):
    @property
    def input_signal(self) -> str: ...
    @property
    def input_timestamp(self) -> float:
        """The sample's time in seconds: the float given to update() whenever
        it has at most nine decimals (times are kept to the nanosecond)."""
    @property
    def input_value(self) -> float: ...
    @property
    def rejected(self) -> Optional[str]:
        """None when every sample given to the call was accepted. Otherwise
        why not, one line per refused sample in the order processed (several
        only from update_batch), e.g. "Ignoring step for signal 'x' at 1s.
        Timestamp must be strictly increasing (last: 2s)." A refused sample
        changes nothing; the same text goes to standard error."""
    def verdicts(self) -> List[Tuple[float, _V]]: ...
    def verdict_arrays(self) -> Tuple[npt.NDArray[np.float64], npt.NDArray[Any]]:
        """The verdicts as columns: a (timestamps, values) pair of numpy arrays with the
        content and order of verdicts(). timestamps is float64 seconds; values is bool
        under DelayedQualitative and EagerQualitative, float64 under
        DelayedQuantitative, and an (n, 2) float64 array of lower and upper bounds
        under Rosi."""
    def to_dict(self) -> _OutputDict[_V]: ...
    def has_verdicts(self) -> bool: ...
    def total_raw_outputs(self) -> int: ...
    def is_pending(self) -> bool: ...
    def has_outputs(self) -> bool:
        """Deprecated: use has_verdicts() instead."""
    def total_outputs(self) -> int:
        """Deprecated: use total_raw_outputs() instead."""
    def is_empty(self) -> bool:
        """Deprecated: use is_pending() instead."""
    def finalize(self) -> List[Tuple[float, _V]]:
        """Deprecated: use verdicts() instead."""
    # pickle support (the output as versioned bytes, and back); it never
    # changes, so copy.copy and copy.deepcopy return the object itself.
    def _state(self) -> bytes: ...
    @staticmethod
    def _from_state(state: bytes) -> MonitorOutput[Any]: ...
    def __copy__(self) -> MonitorOutput[_V]: ...
    def __deepcopy__(self, memo: Any, /) -> MonitorOutput[_V]: ...

class Monitor(Generic[_V]):
    # algorithm: "Incremental" or "Naive". They read until's left operand
    # differently: Incremental needs φ from t through the ψ instant t'
    # included, Naive only on [t + a, t'). For example
    #   (x < 5) U[0, 2] (x > 3) with x = 0, 6, 0 at t = 0, 1, 2 gives
    #   -1 at t = 0 under Incremental and 3 under Naive (DelayedQuantitative).
    # They agree when a = 0 and ψ implies φ (see the README).
    #
    # The semantics literal selects the verdict type; a misspelt option
    # matches no overload. The last overload takes a semantics known only
    # as one of the four names.
    @overload
    def __init__(
        self: Monitor[float],
        formula: Formula,
        semantics: Literal["DelayedQuantitative"] = "DelayedQuantitative",
        algorithm: _AlgorithmName = "Incremental",
        synchronization: _SynchronizationName = "ZeroOrderHold",
        variables: Optional[Variables] = None,
    ) -> None: ...
    @overload
    def __init__(
        self: Monitor[bool],
        formula: Formula,
        semantics: _Qualitative,
        algorithm: _AlgorithmName = "Incremental",
        synchronization: _SynchronizationName = "ZeroOrderHold",
        variables: Optional[Variables] = None,
    ) -> None: ...
    @overload
    def __init__(
        self: Monitor[_Interval],
        formula: Formula,
        semantics: Literal["Rosi"],
        algorithm: _AlgorithmName = "Incremental",
        synchronization: _SynchronizationName = "ZeroOrderHold",
        variables: Optional[Variables] = None,
    ) -> None: ...
    @overload
    def __init__(
        self: Monitor[Union[bool, float, _Interval]],
        formula: Formula,
        semantics: _SemanticsName,
        algorithm: _AlgorithmName = "Incremental",
        synchronization: _SynchronizationName = "ZeroOrderHold",
        variables: Optional[Variables] = None,
    ) -> None: ...
    def update(self, signal: str, value: float, timestamp: float) -> MonitorOutput[_V]: ...
    def update_batch(self, steps: Dict[str, List[Tuple[float, float]]]) -> MonitorOutput[_V]:
        """On a failing sample (a runtime variable that is not set) raises ValueError
        naming it, with `partial_output` (what was computed before it; its input fields
        are the failing sample's) and `unprocessed` (the samples after it, as a dict of
        (value, timestamp) lists: set the variable and send exactly those again)."""
    # update_arrays: one signal, or a mapping of signal -> (timestamps, values).
    @overload
    def update_arrays(self, signal: Mapping[str, Tuple[_ArrayLike, _ArrayLike]]
                      ) -> MonitorOutput[_V]: ...
    @overload
    def update_arrays(self, signal: str, timestamps: _ArrayLike, values: _ArrayLike
                      ) -> MonitorOutput[_V]:
        """Feeds a whole recorded trace from arrays (timestamps in seconds), merged by
        timestamp as update_batch() merges; the result equals update() per sample in
        that order. float64 buffers are read in place, other array-likes converted once;
        bad shapes, non-numeric data and invalid timestamps raise ValueError/TypeError
        before anything is fed. A failing sample raises ValueError with
        `partial_output` and `unprocessed` (a dict of signal -> (timestamps, values)
        numpy arrays: resend with update_arrays(error.unprocessed)); Ctrl-C raises
        KeyboardInterrupt with the same two attributes."""
    def get_signal_identifiers(self) -> Set[str]: ...
    def get_variables(self) -> Variables: ...
    def get_specification(self) -> str: ...
    def get_algorithm(self) -> _AlgorithmName: ...
    def get_semantics(self) -> _SemanticsName: ...
    def get_synchronization_strategy(self) -> _SynchronizationName: ...
    def get_temporal_depth(self) -> float: ...
    def snapshot(self) -> bytes:
        """The whole state as bytes (configuration, formula, the variables' values,
        the samples held for alignment, every window and cache): a checkpoint.
        Monitor.from_snapshot() resumes it; its size follows the windows' contents,
        not the samples seen. pickle and copy use it."""
    @classmethod
    def from_snapshot(cls, data: Union[bytes, bytearray, memoryview],
                      variables: Optional[Variables] = None) -> Monitor[Any]:
        """A monitor in the state of `data` (from snapshot()), bound to the calling
        thread, going on exactly as the monitor that took it would. Without
        `variables` it has its own store holding the snapshot's values; with one it
        shares that store, left as it is. ValueError for bytes that are no
        snapshot, of another format version, or damaged."""
    def __copy__(self) -> Monitor[_V]:
        """Same state; shares the variables store (as a second monitor made with the
        same Variables would)."""
    def __deepcopy__(self, memo: Any) -> Monitor[_V]:
        """Same state, with a variables store of its own holding the same values."""
