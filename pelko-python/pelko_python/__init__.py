# The native module holds everything; this package only re-exports it.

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

__all__ = ["Evaluation", "Formula", "Monitor", "MonitorOutput", "Variables", "evaluate",
           "parse_formula"]
