# The native module holds the classes; this package re-exports them and adds
# whole-trace evaluation and pickle support.

from .pelko_python import (
    Formula,
    Monitor,
    MonitorOutput,
    Variables,
    __doc__,
    __version__,
    parse_formula,
)
from ._trace import Evaluation, evaluate
from ._copying import register as _register_copying

# pickle, copy and deepcopy of Formula and Variables (Dask ships formulas to
# its workers this way).
_register_copying()

__all__ = ["Evaluation", "Formula", "Monitor", "MonitorOutput", "Variables", "evaluate",
           "parse_formula"]
