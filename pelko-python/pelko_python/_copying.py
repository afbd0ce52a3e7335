"""pickle and copy support for Formula, Variables, Monitor and MonitorOutput.

A Formula travels as its structure (every node with its exact fields), not as
its display text: the display text is for reading and does not parse back.
A Variables object travels as its entries; the copy is a new store of its
own, bound to the thread that unpickles or copies it.
A Monitor travels as its snapshot (Monitor.snapshot()): the unpickled monitor
has its own variables store, holding the values the original's had, and goes
on exactly as the original would. copy.copy and copy.deepcopy are the
Monitor's own methods.
A MonitorOutput travels as the bytes of its record (versioned, checked when
loaded); it never changes, so copy.copy and copy.deepcopy give the object
itself.
"""

from __future__ import annotations

import copyreg

from .pelko_python import Formula, Monitor, MonitorOutput, Variables


def _formula_from_structure(structure):
    return Formula._from_structure(structure)


def _reduce_formula(formula):
    return _formula_from_structure, (formula._structure(),)


def _variables_from_entries(entries):
    variables = Variables()
    for name, value in entries:
        variables.set(name, value)
    return variables


def _reduce_variables(variables):
    return _variables_from_entries, (tuple((name, variables.get(name))
                                           for name in variables.names()),)


def _monitor_output_from_state(state):
    return MonitorOutput._from_state(state)


def _reduce_monitor_output(output):
    return _monitor_output_from_state, (output._state(),)


def _monitor_from_snapshot(data):
    return Monitor.from_snapshot(data)


def _reduce_monitor(monitor):
    return _monitor_from_snapshot, (monitor.snapshot(),)


def register() -> None:
    copyreg.pickle(Formula, _reduce_formula)
    copyreg.pickle(Variables, _reduce_variables)
    copyreg.pickle(MonitorOutput, _reduce_monitor_output)
    copyreg.pickle(Monitor, _reduce_monitor)
