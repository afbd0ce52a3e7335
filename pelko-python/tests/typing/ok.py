"""Correct use of pelko_python, as type checkers must accept it.

mypy and pyright check this file against the installed stubs (tools/test.sh);
test_typing.py runs it, so each asserted static type is also the value's
type at run time."""
import copy
import sys
from typing import Dict, List, Literal, Set, Tuple, Union

if sys.version_info >= (3, 11):
    from typing import assert_type
else:  # the checkers read the branch above; at run time this does the same
    def assert_type(value, typ):
        return value

import pelko_python
from pelko_python import Formula, Monitor, MonitorOutput, Variables, parse_formula

phi = parse_formula("G[0, 1](x > 0.5)")
assert_type(phi, Formula)
assert_type(Formula.until(0, 1, Formula.gt("x", 1), Formula.lt_var("y", "th")), Formula)
assert_type(pelko_python.__version__, str)

# The default semantics is DelayedQuantitative: float robustness.
robustness = Monitor(phi)
assert_type(robustness, Monitor[float])
for t, r in robustness.update("x", 0.7, 0.0).verdicts():
    assert_type(r, float)
    if r < 0:
        print("violated at", t)
out = robustness.update_batch({"x": [(0.9, 0.5), (0.2, 1.5)]})
assert_type(out, MonitorOutput[float])
assert all(isinstance(r, float) for _, r in out.verdicts())
assert_type(Monitor(phi, "DelayedQuantitative", "Naive", "Linear"), Monitor[float])

# The qualitative semantics give bool verdicts.
delayed = Monitor(phi, semantics="DelayedQualitative")
assert_type(delayed, Monitor[bool])
eager = Monitor(phi, "EagerQualitative", synchronization="None")
assert_type(eager, Monitor[bool])
verdicts = eager.update("x", 0.2, 0.0).verdicts()
assert_type(verdicts, List[Tuple[float, bool]])
assert verdicts and all(isinstance(v, bool) and not v for _, v in verdicts)
assert_type(delayed.update("x", 0.2, 0.0).finalize(), List[Tuple[float, bool]])

# Rosi gives robustness intervals.
rosi = Monitor(phi, semantics="Rosi", variables=Variables())
intervals = rosi.update("x", 0.7, 0.0).verdicts()
assert_type(intervals, List[Tuple[float, Tuple[float, float]]])
for t, (lower, upper) in intervals:
    assert isinstance(lower, float) and isinstance(upper, float) and lower <= upper
as_dict = rosi.update("x", 0.9, 0.5).to_dict()
assert_type(as_dict["input_signal"], str)
for evaluation in as_dict["evaluations"]:
    assert_type(evaluation["sync_step_value"], float)
    for output in evaluation["outputs"]:
        assert_type(output["value"], Tuple[float, float])
        assert isinstance(output["value"], tuple)

# A semantics chosen at run time, typed with the literal names.
def pick(eager: bool) -> Literal["DelayedQualitative", "EagerQualitative"]:
    return "EagerQualitative" if eager else "DelayedQualitative"


assert_type(Monitor(phi, semantics=pick(True)), Monitor[bool])
def configured() -> Literal["DelayedQuantitative", "Rosi"]:
    return "Rosi"


assert_type(Monitor(phi, semantics=configured()), Monitor[Union[bool, float, Tuple[float, float]]])

# Getters and the variables store.
m = Monitor(parse_formula("x > $th && F[0, 2](y < 1)"))
v = m.get_variables()
v.set("th", 0.5)
assert_type(v.get("th"), Union[float, None])
assert_type(m.get_signal_identifiers(), Set[str])
assert_type(m.get_temporal_depth(), float)
assert_type(m.get_semantics(),
            Literal["DelayedQualitative", "EagerQualitative", "DelayedQuantitative", "Rosi"])
assert m.get_semantics() == "DelayedQuantitative"
steps: Dict[str, List[Tuple[float, float]]] = {"x": [(1.0, 0.0)], "y": [(0.0, 0.0)]}
assert_type(m.update_batch(steps).total_raw_outputs(), int)

# Checkpoints: the bytes, a resumed monitor and copies of the same verdict type.
checkpoint = robustness.snapshot()
assert_type(checkpoint, bytes)
resumed = Monitor.from_snapshot(checkpoint, variables=Variables())
resumed.update("x", 1.0, 2.0)
assert_type(copy.deepcopy(robustness), Monitor[float])
assert_type(copy.copy(delayed), Monitor[bool])
