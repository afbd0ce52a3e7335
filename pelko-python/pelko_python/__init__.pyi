from .pelko_python import (
    Formula as Formula,
    Monitor as Monitor,
    MonitorOutput as MonitorOutput,
    Variables as Variables,
    __version__ as __version__,
    parse_formula as parse_formula,
)

from ._trace import Evaluation as Evaluation, evaluate as evaluate

__all__ = ["Evaluation", "Formula", "Monitor", "MonitorOutput", "Variables", "evaluate",
           "parse_formula"]
