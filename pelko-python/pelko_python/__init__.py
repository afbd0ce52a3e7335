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

__all__ = ["Formula", "Monitor", "MonitorOutput", "Variables", "parse_formula"]
